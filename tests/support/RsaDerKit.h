#pragma once
// RSA keys made by OpenSSL and their PKCS #1 RSAPrivateKey encodings: the
// DER OpenSSL writes, and the BER forms a producer may send instead (an
// indefinite-length SEQUENCE, numbers without their leading zero octet,
// long-form lengths), put together here apart from the reader under test.
//
// Header-only and free of the test framework, so that the fuzz driver uses
// it too.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qvtest {

using DerBytes = std::vector<uint8_t>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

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

}  // namespace qvtest
