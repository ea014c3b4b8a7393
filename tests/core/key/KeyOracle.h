#pragma once
// OpenSSL beside the key classes: the public key a key exports as an
// OpenSSL key, and PKCS#1 v1.5 encryption with it.

#include <gtest/gtest.h>

#include "core/key/Key.h"
#include "vtoken/CardKeyKit.h"

namespace keytest {

using vtkit::Bytes;

// The items of an RSA key's exported public key: n and e.
struct SRsaPublic {
  Bytes n, e;
};
inline SRsaPublic RsaItems(const Bytes& form) {
  SRsaPublic out;
  size_t at = 0;
  while (at + 3 <= form.size()) {
    const size_t len = static_cast<size_t>(form[at + 1] << 8 | form[at + 2]);
    if (at + 3 + len > form.size()) break;
    Bytes value(form.begin() + static_cast<long>(at + 3), form.begin() + static_cast<long>(at + 3 + len));
    if (form[at] == 'n') out.n = value;
    if (form[at] == 'e') out.e = value;
    at += 3 + len;
  }
  return out;
}

inline Bytes ExportPublic(IKey& k) {
  uint32_t n = 0;
  EXPECT_EQ(k.Export(QV_BLOB_PUBLIC, nullptr, &n), QVR_OK);
  Bytes out(n);
  EXPECT_EQ(k.Export(QV_BLOB_PUBLIC, out.data(), &n), QVR_OK);
  out.resize(n);
  return out;
}

// The OpenSSL key of an RSA key's public key.
inline vtkit::Ossl<EVP_PKEY> RsaPkeyOf(IKey& k) {
  const SRsaPublic items = RsaItems(ExportPublic(k));
  return vtkit::RsaPublicKey(items.n, items.e);
}

inline Bytes Pkcs1Type1(const Bytes& data, size_t k) {
  Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - data.size() - 1] = 0x00;
  std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
  return block;
}

inline Bytes OpenSslEncryptPkcs1(EVP_PKEY* key, const Bytes& m) {
  vtkit::Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m.data(), m.size()), 1);
  Bytes out(len);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, m.data(), m.size()), 1);
  out.resize(len);
  return out;
}

}  // namespace keytest
