#pragma once
// Shared pieces of the block-cipher tests: hex fixtures, OpenSSL as the
// reference, and the randomised differential run every cipher family uses.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/HexBytes.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view hex) { return HexBytes(hex); }

inline Bytes RandomBytesFrom(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One cipher of one family as OpenSSL sees it (no padding).
struct OracleCipher {
  std::string name;  // OpenSSL name, e.g. "SM4-CBC"
  size_t keySize;
  bool bCbc;
};

// The cipher from the default provider, or from the legacy one (single DES);
// null when neither has it.
inline EVP_CIPHER* FetchOracleCipher(const std::string& name) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)deflt;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  if (cipher == nullptr) cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), "provider=legacy");
  return cipher;
}

// Enciphers or deciphers the whole of in with OpenSSL in one call.
inline Bytes OracleCrypt(const std::string& name, bool bEncrypt, const Bytes& key, const Bytes& iv,
                         const Bytes& in) {
  EVP_CIPHER* cipher = FetchOracleCipher(name);
  EXPECT_NE(cipher, nullptr) << name;
  if (cipher == nullptr) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                               bEncrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok) << name;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

inline bool OracleHas(const std::string& name) {
  EVP_CIPHER* cipher = FetchOracleCipher(name);
  EVP_CIPHER_free(cipher);
  return cipher != nullptr;
}

// Our side of one call: runs len bytes from in to out (possibly the same
// buffer) with iv (empty for ECB) as the chaining buffer.
using OurCrypt = std::function<void(bool bEncrypt, const uint8_t* key, const uint8_t* in,
                                    size_t len, uint8_t* out, uint8_t* iv)>;

// The differential run: random keys, IVs, lengths, directions, in-place or
// separate buffers and split points; each message goes through our cipher in
// up to four calls over one IV buffer and must equal OpenSSL's one call, in
// output and in the IV left behind (the last ciphertext block).
inline void RunDifferential(const OracleCipher& oc, size_t blockSize, const OurCrypt& ours,
                            int nCases, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int c = 0; c < nCases; ++c) {
    const bool bEncrypt = (rng() & 1) != 0;
    const bool bInPlace = (rng() & 1) != 0;
    const size_t nBlocks = rng() % (4096 / blockSize + 1);
    const Bytes key = RandomBytesFrom(rng, oc.keySize);
    const Bytes iv = oc.bCbc ? RandomBytesFrom(rng, blockSize) : Bytes{};
    const Bytes in = RandomBytesFrom(rng, nBlocks * blockSize);
    const Bytes expect = OracleCrypt(oc.name, bEncrypt, key, iv, in);

    // Spare capacity keeps data() non-null for empty messages.
    Bytes buf = in;
    buf.reserve(in.size() + blockSize);
    Bytes out(in.size(), 0xA5);
    out.reserve(in.size() + blockSize);
    Bytes chain = iv;
    size_t done = 0;
    for (int call = 0; call < 4 && done < nBlocks; ++call) {
      size_t take = call == 3 ? nBlocks - done : rng() % (nBlocks - done + 1);
      uint8_t* dst = bInPlace ? buf.data() + done * blockSize : out.data() + done * blockSize;
      ours(bEncrypt, key.data(), buf.data() + done * blockSize, take * blockSize, dst,
           chain.empty() ? nullptr : chain.data());
      done += take;
    }
    ours(bEncrypt, key.data(), buf.data() + done * blockSize, (nBlocks - done) * blockSize,
         (bInPlace ? buf.data() : out.data()) + done * blockSize,
         chain.empty() ? nullptr : chain.data());
    const Bytes& got = bInPlace ? buf : out;
    ASSERT_EQ(got, expect) << oc.name << " case " << c << (bEncrypt ? " enc" : " dec")
                           << (bInPlace ? " in place" : "") << " blocks " << nBlocks;
    if (oc.bCbc) {
      const Bytes& cipherText = bEncrypt ? expect : in;
      Bytes lastBlock =
          nBlocks == 0 ? iv
                       : Bytes(cipherText.end() - static_cast<long>(blockSize), cipherText.end());
      ASSERT_EQ(chain, lastBlock) << oc.name << " IV after case " << c;
    }
  }
}

}  // namespace qvtest
