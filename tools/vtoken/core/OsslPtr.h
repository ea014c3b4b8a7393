#pragma once
// Owning pointers for the OpenSSL objects the card's cryptography uses.
// Big numbers that may hold secrets are cleared when they are freed.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

namespace vtoken::crypto {

struct SBnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct SBnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct SEcGroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct SEcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct SPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

using BnPtr = std::unique_ptr<BIGNUM, SBnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, SBnCtxFree>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, SEcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, SEcPointFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, SPkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, SPkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, SMdCtxFree>;

inline BnPtr NewBn() { return BnPtr(BN_new()); }
// A number read from big-endian bytes; null on failure.
inline BnPtr BnFrom(const uint8_t* p, size_t n) {
  return BnPtr(BN_bin2bn(p, static_cast<int>(n), nullptr));
}
// Writes b as exactly n big-endian bytes; false when it does not fit.
inline bool BnTo(const BIGNUM* b, uint8_t* p, size_t n) {
  return BN_bn2binpad(b, p, static_cast<int>(n)) == static_cast<int>(n);
}

}  // namespace vtoken::crypto
