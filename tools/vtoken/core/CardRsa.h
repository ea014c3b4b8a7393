#pragma once
// The card's RSA on OpenSSL's big numbers: raw public and CRT private block
// operations and key generation. Keys are held as fixed-length big-endian
// parts, the way the key files store them.

#include <cstddef>
#include <cstdint>

#include "platform/SecureBuffer.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken::crypto {

// k = 128 or 256 bytes of modulus; the primes and CRT parts are k/2 bytes.
struct SRsaKey {
  Bytes n;  // k bytes
  Bytes e;  // 4 bytes; empty when no public exponent is known
  plat::CSecureBuffer p, q, dp, dq, qinv;

  size_t Size() const { return n.size(); }
  bool HasPrivate() const { return !p.empty(); }
  void Clear();
};

// A generated key with its private exponent (k bytes).
struct SRsaKeyPair {
  SRsaKey key;
  plat::CSecureBuffer d;
};

enum class ERsaResult { Ok, BadInput, Failed };

// Modulus sizes the card serves.
constexpr bool IsRsaSize(size_t k) { return k == 128 || k == 256; }

// m^e mod n of a k-byte block; BadInput when the block is not k bytes or not
// below n, or the key has no exponent.
ERsaResult RsaPublic(const SRsaKey& key, ByteView in, Bytes& out);

// c^d mod n by the CRT parts; BadInput when the block is not k bytes or not
// below n.
ERsaResult RsaPrivate(const SRsaKey& key, ByteView in, Bytes& out);

// Sets n = p·q from the CRT parts; false when the product is not k bytes.
bool RsaModulusFromPrimes(SRsaKey& key);

// A fresh key of 1024 or 2048 bits with e = 65537.
bool RsaGenerate(unsigned bits, SRsaKeyPair& out);

}  // namespace vtoken::crypto
