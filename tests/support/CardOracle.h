#pragma once
// The card's cryptography computed with OpenSSL, apart from the library's
// own ciphers and from the virtual token's code: PIN keys, two-key
// triple-DES, SM4 and the 4-byte secure-messaging MAC, and the byte
// helpers that put APDUs together.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

using OracleBytes = std::vector<uint8_t>;

inline OracleBytes Cat(std::initializer_list<OracleBytes> parts) {
  OracleBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// cla ins p1 p2 Lc data.
inline OracleBytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const OracleBytes& data) {
  OracleBytes cmd;
  cmd.reserve(5 + data.size());
  for (uint8_t b : {cla, ins, p1, p2, static_cast<uint8_t>(data.size())}) cmd.push_back(b);
  cmd.insert(cmd.end(), data.begin(), data.end());
  return cmd;
}

inline OracleBytes Be16(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline OracleBytes Cipher(const EVP_CIPHER* c, const OracleBytes& key, const OracleBytes* iv,
                          const OracleBytes& in, bool enc) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  OracleBytes out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(
      EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv ? iv->data() : nullptr, enc ? 1 : 0),
      1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m), 1);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Two-key triple-DES (K1 K2 K1), ECB.
inline OracleBytes Des3(const OracleBytes& key, const OracleBytes& in, bool enc = true) {
  return Cipher(EVP_des_ede_ecb(), key, nullptr, in, enc);
}

inline OracleBytes Sm4(const OracleBytes& key, const OracleBytes& in) {
  return Cipher(EVP_sm4_ecb(), key, nullptr, in, true);
}

// 0x80 then zeros to a multiple of 8, always added; 3DES2-CBC; first 4 bytes of the last block.
inline OracleBytes Mac4(const OracleBytes& key, const OracleBytes& iv, OracleBytes msg) {
  msg.push_back(0x80);
  while (msg.size() % 8 != 0) msg.push_back(0);
  OracleBytes c = Cipher(EVP_des_ede_cbc(), key, &iv, msg, true);
  return OracleBytes(c.end() - 8, c.end() - 4);
}

inline OracleBytes Sha1(const std::string& text) {
  OracleBytes d(20);
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha1(), nullptr);
  return d;
}

// The first 16 bytes of SHA-1 of the PIN text.
inline OracleBytes PinKey(const std::string& pin) {
  OracleBytes d = Sha1(pin);
  d.resize(16);
  return d;
}

}  // namespace qvtest
