#pragma once
// RSA keys made by OpenSSL as the oracle of the RSA tests: their numbers,
// their PKCS #1 RSAPrivateKey encodings (the DER OpenSSL writes, and the BER
// forms a producer may send instead: an indefinite-length SEQUENCE, numbers
// without their leading zero octet, long-form lengths, put together here
// apart from the reader under test), the GM/T 0016 blobs of a key and keys
// made from blobs, the software RSA's key blocks of a key and back, and the
// PKCS#1 v1.5 (or raw) operations OpenSSL does with them.
//
// Header-only and free of the test framework, so that the fuzz driver uses
// it too.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/Rsa.h"
#include "skf.h"

namespace qvtest {

using DerBytes = std::vector<uint8_t>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// The numbers of a key, big-endian in their minimal length.
struct SRsaNumbers {
  unsigned bits = 0;
  DerBytes n, e, d, p, q, dP, dQ, qInv;
  // In the order RSAPrivateKey carries them.
  std::vector<const DerBytes*> InOrder() const { return {&n, &e, &d, &p, &q, &dP, &dQ, &qInv}; }
};

inline DerBytes BnParam(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return {};
  DerBytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

inline SRsaNumbers NumbersOf(const EVP_PKEY* pkey) {
  SRsaNumbers k;
  k.bits = static_cast<unsigned>(EVP_PKEY_get_bits(pkey));
  k.n = BnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
  k.e = BnParam(pkey, OSSL_PKEY_PARAM_RSA_E);
  k.d = BnParam(pkey, OSSL_PKEY_PARAM_RSA_D);
  k.p = BnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
  k.q = BnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
  k.dP = BnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  k.dQ = BnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  k.qInv = BnParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return k;
}

// Key generation is slow: each size is made once per process (index picks
// one of several keys of a size).
inline const EVP_PKEY* TestRsaKey(unsigned bits, unsigned index = 0) {
  static std::mutex mutex;
  static std::map<std::pair<unsigned, unsigned>, PkeyPtr> keys;
  std::lock_guard<std::mutex> lock(mutex);
  PkeyPtr& key = keys[{bits, index}];
  if (!key) key.reset(EVP_RSA_gen(bits));
  return key.get();
}

// The DER OpenSSL writes: PKCS #1 RSAPrivateKey, and PKCS #8 PrivateKeyInfo.
inline DerBytes Pkcs1Der(const EVP_PKEY* pkey) {
  unsigned char* p = nullptr;
  const int n = i2d_PrivateKey(pkey, &p);
  DerBytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_clear_free(p, n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
inline DerBytes Pkcs8Der(const EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  unsigned char* p = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &p);
  DerBytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_clear_free(p, n > 0 ? static_cast<size_t>(n) : 0);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

// Length octets: the short form below 128, else the long form with
// extraOctets leading zero octets more than needed.
inline DerBytes BerLength(size_t len, unsigned extraOctets = 0) {
  if (len < 0x80 && extraOctets == 0) return {static_cast<uint8_t>(len)};
  DerBytes digits;
  for (size_t v = len; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v));
  digits.insert(digits.begin(), extraOctets, 0x00);
  if (digits.empty()) digits.push_back(0x00);
  DerBytes out{static_cast<uint8_t>(0x80 | digits.size())};
  out.insert(out.end(), digits.begin(), digits.end());
  return out;
}

inline DerBytes BerElement(uint8_t tag, const DerBytes& contents, unsigned extraLengthOctets = 0) {
  DerBytes out{tag};
  const DerBytes len = BerLength(contents.size(), extraLengthOctets);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// An INTEGER of a non-negative magnitude: with the zero octet DER puts in
// front of a set top bit, unless bLeadingZero is false (readers of keys
// meet both).
inline DerBytes BerInteger(const DerBytes& magnitude, bool bLeadingZero = true, unsigned extraLengthOctets = 0) {
  DerBytes v = magnitude;
  if (v.empty() || (bLeadingZero && (v[0] & 0x80) != 0)) v.insert(v.begin(), 0x00);
  return BerElement(0x02, v, extraLengthOctets);
}

struct SBerForm {
  bool bIndefinite = false;       // SEQUENCE 30 80 ... 00 00
  bool bLeadingZeros = true;      // INTEGERs with their zero octet
  unsigned extraLengthOctets = 0; // every INTEGER's length in a longer form
  DerBytes trailing;              // inside the SEQUENCE after the coefficient
};

// The RSAPrivateKey of these numbers in that form.
inline DerBytes RsaPrivateKeyBer(const SRsaNumbers& k, const SBerForm& form = {}) {
  DerBytes contents = BerInteger({0x00}, true, form.extraLengthOctets);
  for (const DerBytes* v : k.InOrder()) {
    const DerBytes item = BerInteger(*v, form.bLeadingZeros, form.extraLengthOctets);
    contents.insert(contents.end(), item.begin(), item.end());
  }
  contents.insert(contents.end(), form.trailing.begin(), form.trailing.end());
  if (!form.bIndefinite) return BerElement(0x30, contents);
  DerBytes out{0x30, 0x80};
  out.insert(out.end(), contents.begin(), contents.end());
  out.push_back(0x00);
  out.push_back(0x00);
  return out;
}

// The blobs of a key: numbers right-aligned in their fields.
inline void PutRight(uint8_t* field, size_t size, const DerBytes& v) {
  std::fill(field, field + size, 0);
  std::copy(v.begin(), v.end(), field + size - v.size());
}
inline RSAPUBLICKEYBLOB PublicBlobOf(const SRsaNumbers& k) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = k.bits;
  PutRight(blob.Modulus, sizeof blob.Modulus, k.n);
  PutRight(blob.PublicExponent, sizeof blob.PublicExponent, k.e);
  return blob;
}
inline RSAPRIVATEKEYBLOB PrivateBlobOf(const SRsaNumbers& k) {
  RSAPRIVATEKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = k.bits;
  PutRight(blob.Modulus, sizeof blob.Modulus, k.n);
  PutRight(blob.PublicExponent, sizeof blob.PublicExponent, k.e);
  PutRight(blob.PrivateExponent, sizeof blob.PrivateExponent, k.d);
  PutRight(blob.Prime1, sizeof blob.Prime1, k.p);
  PutRight(blob.Prime2, sizeof blob.Prime2, k.q);
  PutRight(blob.Prime1Exponent, sizeof blob.Prime1Exponent, k.dP);
  PutRight(blob.Prime2Exponent, sizeof blob.Prime2Exponent, k.dQ);
  PutRight(blob.Coefficient, sizeof blob.Coefficient, k.qInv);
  return blob;
}

// An OpenSSL key from the numbers of a blob (all eight for a private key).
inline PkeyPtr PkeyFromParts(const std::vector<std::pair<const char*, DerBytes>>& parts) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::vector<BIGNUM*> bns;
  for (const auto& [name, value] : parts) {
    bns.push_back(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
    OSSL_PARAM_BLD_push_BN(bld.get(), name, bns.back());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  const int selection = parts.size() > 2 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, selection, params) != 1) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  for (BIGNUM* bn : bns) BN_clear_free(bn);
  return PkeyPtr(pkey);
}
inline DerBytes FieldBytes(const uint8_t* field, size_t size) { return DerBytes(field, field + size); }
inline PkeyPtr PkeyFromBlob(const RSAPUBLICKEYBLOB& b) {
  return PkeyFromParts({{OSSL_PKEY_PARAM_RSA_N, FieldBytes(b.Modulus, sizeof b.Modulus)},
                        {OSSL_PKEY_PARAM_RSA_E, FieldBytes(b.PublicExponent, sizeof b.PublicExponent)}});
}
inline PkeyPtr PkeyFromBlob(const RSAPRIVATEKEYBLOB& b) {
  return PkeyFromParts({{OSSL_PKEY_PARAM_RSA_N, FieldBytes(b.Modulus, sizeof b.Modulus)},
                        {OSSL_PKEY_PARAM_RSA_E, FieldBytes(b.PublicExponent, sizeof b.PublicExponent)},
                        {OSSL_PKEY_PARAM_RSA_D, FieldBytes(b.PrivateExponent, sizeof b.PrivateExponent)},
                        {OSSL_PKEY_PARAM_RSA_FACTOR1, FieldBytes(b.Prime1, sizeof b.Prime1)},
                        {OSSL_PKEY_PARAM_RSA_FACTOR2, FieldBytes(b.Prime2, sizeof b.Prime2)},
                        {OSSL_PKEY_PARAM_RSA_EXPONENT1, FieldBytes(b.Prime1Exponent, sizeof b.Prime1Exponent)},
                        {OSSL_PKEY_PARAM_RSA_EXPONENT2, FieldBytes(b.Prime2Exponent, sizeof b.Prime2Exponent)},
                        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, FieldBytes(b.Coefficient, sizeof b.Coefficient)}});
}

// The software RSA's key blocks of the numbers, and an OpenSSL key from a
// private block (all eight numbers).
inline SoftRsaPublicKey SoftPublicKeyOf(const SRsaNumbers& k) {
  SoftRsaPublicKey key{};
  key.bits = k.bits;
  PutRight(key.modulus, sizeof key.modulus, k.n);
  PutRight(key.exponent, sizeof key.exponent, k.e);
  return key;
}
inline SoftRsaPrivateKey SoftPrivateKeyOf(const SRsaNumbers& k) {
  SoftRsaPrivateKey key{};
  key.bits = k.bits;
  PutRight(key.modulus, sizeof key.modulus, k.n);
  PutRight(key.publicExponent, sizeof key.publicExponent, k.e);
  PutRight(key.exponent, sizeof key.exponent, k.d);
  PutRight(key.prime[0], sizeof key.prime[0], k.p);
  PutRight(key.prime[1], sizeof key.prime[1], k.q);
  PutRight(key.primeExponent[0], sizeof key.primeExponent[0], k.dP);
  PutRight(key.primeExponent[1], sizeof key.primeExponent[1], k.dQ);
  PutRight(key.coefficient, sizeof key.coefficient, k.qInv);
  return key;
}
inline PkeyPtr PkeyFromSoftKey(const SoftRsaPrivateKey& b) {
  return PkeyFromParts({{OSSL_PKEY_PARAM_RSA_N, FieldBytes(b.modulus, sizeof b.modulus)},
                        {OSSL_PKEY_PARAM_RSA_E, FieldBytes(b.publicExponent, sizeof b.publicExponent)},
                        {OSSL_PKEY_PARAM_RSA_D, FieldBytes(b.exponent, sizeof b.exponent)},
                        {OSSL_PKEY_PARAM_RSA_FACTOR1, FieldBytes(b.prime[0], sizeof b.prime[0])},
                        {OSSL_PKEY_PARAM_RSA_FACTOR2, FieldBytes(b.prime[1], sizeof b.prime[1])},
                        {OSSL_PKEY_PARAM_RSA_EXPONENT1, FieldBytes(b.primeExponent[0], sizeof b.primeExponent[0])},
                        {OSSL_PKEY_PARAM_RSA_EXPONENT2, FieldBytes(b.primeExponent[1], sizeof b.primeExponent[1])},
                        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, FieldBytes(b.coefficient, sizeof b.coefficient)}});
}

// The key's numbers agree with each other (n = pq, d, the CRT numbers).
inline bool PairConsistent(const EVP_PKEY* pkey) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pkey), nullptr);
  const bool bOk = ctx != nullptr && EVP_PKEY_pairwise_check(ctx) == 1 && EVP_PKEY_private_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return bOk;
}

// One PKCS#1 v1.5 (or, with RSA_NO_PADDING, raw) operation of OpenSSL's:
// encryption with the public key, decryption with the private key,
// signing of the given bytes as they are (a DigestInfo), and its check.
enum class ERsaOp { kEncrypt, kDecrypt, kSign, kVerify };
inline DerBytes RsaOp(const EVP_PKEY* pkey, ERsaOp op, const DerBytes& in, int padding = RSA_PKCS1_PADDING,
                      const DerBytes& signature = {}) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pkey), nullptr);
  DerBytes out(512);
  size_t n = out.size();
  int rc = 0;
  switch (op) {
    case ERsaOp::kEncrypt:
      rc = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
           EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
      break;
    case ERsaOp::kDecrypt:
      rc = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
           EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
      break;
    case ERsaOp::kSign:
      rc = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
           EVP_PKEY_sign(ctx, out.data(), &n, in.data(), in.size()) == 1;
      break;
    case ERsaOp::kVerify:
      rc = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
           EVP_PKEY_verify(ctx, signature.data(), signature.size(), in.data(), in.size()) == 1;
      n = rc ? 1 : 0;
      break;
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(rc ? n : 0);
  return out;
}
// OpenSSL's raw (unpadded unless padding says otherwise) public or private
// operation on a modulus-sized block; empty on failure.
inline DerBytes RsaRaw(const EVP_PKEY* pkey, const DerBytes& in, bool bPrivate, int padding = RSA_NO_PADDING) {
  return RsaOp(pkey, bPrivate ? ERsaOp::kDecrypt : ERsaOp::kEncrypt, in, padding);
}
inline bool RsaVerifies(const EVP_PKEY* pkey, const DerBytes& signedBytes, const DerBytes& signature) {
  return !RsaOp(pkey, ERsaOp::kVerify, signedBytes, RSA_PKCS1_PADDING, signature).empty();
}

// The DER DigestInfo of the SHA-256 digest of a message: what a PKCS#1
// v1.5 signature with SHA-256 signs.
inline DerBytes Sha256DigestInfo(const DerBytes& message) {
  DerBytes out = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                  0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  uint8_t digest[32];
  unsigned n = 0;
  EVP_Digest(message.data(), message.size(), digest, &n, EVP_sha256(), nullptr);
  out.insert(out.end(), digest, digest + 32);
  return out;
}

}  // namespace qvtest
