/*
 * Converts RSA keys between OpenSSL's form and fixed-size key blocks, and runs OpenSSL's own RSA
 * so that results can be compared. A key from GenerateOpenSslKey is read number by number through
 * GetBn into KeyParts, which PublicBlockOf and PrivateBlockOf lay out right-aligned in zeroed
 * blocks. PkeyOf goes the other way, and OpenSslRaw computes the expected output for either kind
 * of key. Failures show as a null Pkey or empty Bytes, so callers have to test for them.
 */
#pragma once
// OpenSSL RSA keys and raw operations as the oracle of the RSA tests: keys
// made by OpenSSL turned into our key blocks and key lists, and our key
// blocks turned into OpenSSL keys.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "BnOracle.h"
#include "crypto/Rsa.h"

namespace rsatest {

// Deleters that let unique_ptr own OpenSSL objects, so that early returns do not leak them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

using Bytes = std::vector<uint8_t>;

// The result is null if OpenSSL fails to generate the key.
inline Pkey GenerateOpenSslKey(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }

// Starting from a null b makes OpenSSL allocate the number, which the returned Bn then owns. It
// stays null when the key has no parameter of that name.
inline bntest::Bn GetBn(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  return bntest::Bn(b);
}

// b as exactly len big-endian bytes.
inline Bytes BnBytes(const BIGNUM* b, size_t len) {
  Bytes out(len);
  // len must be at least the byte length of b; shorter numbers get leading zeros.
  BN_bn2binpad(b, out.data(), static_cast<int>(len));
  return out;
}
// b in its minimal length.
inline Bytes BnBytes(const BIGNUM* b) { return BnBytes(b, static_cast<size_t>(BN_num_bytes(b))); }

// Leading zeros do not change the value, so a whole fixed-size key field can be passed as it is.
inline bntest::Bn BytesBn(const uint8_t* p, size_t n) {
  return bntest::Bn(BN_bin2bn(p, static_cast<int>(n), nullptr));
}

// The parts of an OpenSSL key, minimal-length big-endian.
struct KeyParts {
  Bytes n, e, d, p, q, dP, dQ, qInv;
  unsigned bits = 0;
};

// The key must be a private one that holds its primes and CRT numbers, because BnBytes reads each
// number without testing for null.
inline KeyParts PartsOf(const EVP_PKEY* key) {
  KeyParts k;
  k.n = BnBytes(GetBn(key, OSSL_PKEY_PARAM_RSA_N).get());
  k.e = BnBytes(GetBn(key, OSSL_PKEY_PARAM_RSA_E).get());
  k.d = BnBytes(GetBn(key, OSSL_PKEY_PARAM_RSA_D).get());
  k.p = BnBytes(GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1).get());
  k.q = BnBytes(GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2).get());
  k.dP = BnBytes(GetBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1).get());
  k.dQ = BnBytes(GetBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2).get());
  k.qInv = BnBytes(GetBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1).get());
  k.bits = static_cast<unsigned>(EVP_PKEY_get_bits(key));
  return k;
}

// Right-aligns a big-endian number: 01 00 01 in an 8-byte field becomes five zeros, then 01 00 01.
// v must not be longer than the field, or the copy would start in front of it. An empty v gives a
// field of zeros.
inline void PutRight(uint8_t* field, size_t fieldLen, const Bytes& v) {
  std::fill(field, field + fieldLen, 0);
  std::copy(v.begin(), v.end(), field + fieldLen - v.size());
}

inline SoftRsaPublicKey PublicBlockOf(const KeyParts& k) {
  SoftRsaPublicKey key{};
  key.bits = k.bits;
  PutRight(key.modulus, sizeof(key.modulus), k.n);
  PutRight(key.exponent, sizeof(key.exponent), k.e);
  return key;
}

inline SoftRsaPrivateKey PrivateBlockOf(const KeyParts& k) {
  SoftRsaPrivateKey key{};
  key.bits = k.bits;
  PutRight(key.modulus, sizeof(key.modulus), k.n);
  PutRight(key.publicExponent, sizeof(key.publicExponent), k.e);
  PutRight(key.exponent, sizeof(key.exponent), k.d);
  // Index 0 belongs to p and index 1 to q, in the primes and in their exponents alike. The
  // coefficient is the inverse of q modulo p, so swapping the primes would call for a new one.
  PutRight(key.prime[0], sizeof(key.prime[0]), k.p);
  PutRight(key.prime[1], sizeof(key.prime[1]), k.q);
  PutRight(key.primeExponent[0], sizeof(key.primeExponent[0]), k.dP);
  PutRight(key.primeExponent[1], sizeof(key.primeExponent[1]), k.dQ);
  PutRight(key.coefficient, sizeof(key.coefficient), k.qInv);
  return key;
}

// An OpenSSL key from our private block (all eight numbers).
inline Pkey PkeyOf(const SoftRsaPrivateKey& key) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                     OSSL_PARAM_BLD_free);
  bntest::Bn n = BytesBn(key.modulus, sizeof(key.modulus));
  bntest::Bn e = BytesBn(key.publicExponent, sizeof(key.publicExponent));
  bntest::Bn d = BytesBn(key.exponent, sizeof(key.exponent));
  bntest::Bn p = BytesBn(key.prime[0], sizeof(key.prime[0]));
  bntest::Bn q = BytesBn(key.prime[1], sizeof(key.prime[1]));
  bntest::Bn dP = BytesBn(key.primeExponent[0], sizeof(key.primeExponent[0]));
  bntest::Bn dQ = BytesBn(key.primeExponent[1], sizeof(key.primeExponent[1]));
  bntest::Bn qInv = BytesBn(key.coefficient, sizeof(key.coefficient));
  // The builder only refers to the numbers until OSSL_PARAM_BLD_to_param copies them, so n to qInv
  // must live until then.
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dP.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* out = nullptr;
  // If any step fails, out stays null and so does the returned key.
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
    EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params);
  // EVP_PKEY_fromdata has copied what it needs, so the parameters can go before the key is used.
  OSSL_PARAM_free(params);
  return Pkey(out);
}

// OpenSSL's raw (unpadded) public or private operation on a modulus-sized
// block; empty on failure.
inline Bytes OpenSslRaw(EVP_PKEY* key, const Bytes& in, bool privateOp,
                        int padding = RSA_NO_PADDING) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return {};
  // Decryption is the private operation and encryption the public one. Without padding the input
  // must be exactly as long as the modulus.
  int ok = privateOp ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
  if (ok <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return {};
  size_t len = 0;
  // The first call has no output buffer and only asks for the largest possible length; the second
  // does the work and sets len to the real one. With a padding mode the private result can be
  // shorter, hence the resize at the end.
  ok = privateOp ? EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size())
                 : EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size());
  if (ok <= 0) return {};
  Bytes out(len);
  ok = privateOp ? EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                 : EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size());
  if (ok <= 0) return {};
  out.resize(len);
  return out;
}

}  // namespace rsatest
