#pragma once
// The card digest context of 80 C0: one running SHA-1, SHA-256 or SM3 hash
// over OpenSSL's EVP digests.

#include "vtoken/core/CardTypes.h"
#include "vtoken/core/OsslPtr.h"

namespace vtoken {

enum class EDigest { SHA1, SHA256, SM3 };

class CCardDigest {
 public:
  // Starts a new hash; a running one is dropped.
  bool Init(EDigest alg);
  bool Update(ByteView data);
  // The digest of everything since Init; the context is idle afterwards.
  bool Final(ByteView last, Bytes& digest);
  void Reset() { m_ctx.reset(); }

  bool Active() const { return m_ctx != nullptr; }
  EDigest Algorithm() const { return m_alg; }

 private:
  crypto::MdCtxPtr m_ctx;
  EDigest m_alg = EDigest::SHA1;
};

}  // namespace vtoken
