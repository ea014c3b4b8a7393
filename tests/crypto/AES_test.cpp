/*
 * Checks AES in ECB and CBC mode for 128, 192 and 256-bit keys, first against fixed vectors, then
 * against OpenSSL on random messages. One table pairs each key size with its ECB and CBC function,
 * and most tests loop over it; the first argument of those functions is the direction, 1 to
 * encrypt and 0 to decrypt. CBC also writes to the IV buffer, so a test has to reload it before
 * starting a new message. The key object is tested for the lengths it accepts, then goes through
 * the same OpenSSL comparison as the functions, by way of two adapters that give both the same
 * call shape.
 */
#include "crypto/AES.h"

#include <gtest/gtest.h>

#include "crypto/CipherOracle.h"

namespace {

using qvtest::Bytes;
using qvtest::Hex;

using EcbFn = QVRESULT (*)(uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*);
using CbcFn = QVRESULT (*)(uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint8_t*);

// The functions take no key length, so keySize, in bytes, is what tells a test how long a key
// buffer the paired functions need.
struct Variant {
  size_t keySize;
  EcbFn ecb;
  CbcFn cbc;
};

const Variant kVariants[] = {
    {16, AES128_ECB, AES128_CBC},
    {24, AES192_ECB, AES192_CBC},
    {32, AES256_ECB, AES256_CBC},
};

TEST(AES, Fips197ExamplesEncryptAndDecryptBack) {
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  // Indexed together with kVariants, so the order must stay 16, 24, 32-byte keys.
  const char* expect[] = {"69c4e0d86a7b0430d8cdb78070b4c55a", "dda97ca4864cdfe06eaf70a0ec0d7191",
                          "8ea2b7ca516745bfeafc49904b496089"};
  for (int v = 0; v < 3; ++v) {
    Bytes key(kVariants[v].keySize);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    Bytes out(16);
    ASSERT_EQ(kVariants[v].ecb(1, key.data(), plain.data(), 16, out.data()), QVR_OK);
    EXPECT_EQ(out, Hex(expect[v])) << key.size();
    // Input and output are the same buffer, so this also requires decryption to work in place.
    ASSERT_EQ(kVariants[v].ecb(0, key.data(), out.data(), 16, out.data()), QVR_OK);
    EXPECT_EQ(out, plain) << key.size();
  }
}

// SP 800-38A F.1 and F.2: four blocks per key size. CBC runs once as one
// call and once as four calls over one IV buffer, in both directions, the
// decryption in place; the IV buffer ends as the last ciphertext block.
TEST(AES, Sp800_38aEcbAndCbcVectors) {
  const Bytes plain =
      Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  struct Vector {
    const char* key;
    const char* ecb;
    const char* cbc;
  };
  const Vector vectors[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4",
       "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
       "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e",
       "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (int v = 0; v < 3; ++v) {
    const Variant& var = kVariants[v];
    const Bytes key = Hex(vectors[v].key);
    const Bytes ecb = Hex(vectors[v].ecb), cbc = Hex(vectors[v].cbc);
    // Bytes 48 to 63 of the 64, the value each CBC pass must leave in the IV buffer.
    const Bytes lastBlock(cbc.end() - 16, cbc.end());
    SCOPED_TRACE(key.size());

    Bytes out(64);
    ASSERT_EQ(var.ecb(1, key.data(), plain.data(), 64, out.data()), QVR_OK);
    EXPECT_EQ(out, ecb);
    ASSERT_EQ(var.ecb(0, key.data(), out.data(), 64, out.data()), QVR_OK);
    EXPECT_EQ(out, plain);

    // Work on a copy: the call overwrites its IV buffer, and iv is needed again for the three
    // passes below.
    Bytes chain = iv;
    ASSERT_EQ(var.cbc(1, key.data(), plain.data(), 64, out.data(), chain.data()), QVR_OK);
    EXPECT_EQ(out, cbc);
    EXPECT_EQ(chain, lastBlock);

    chain = iv;
    // Offsets 0, 16, 32 and 48. The chain is deliberately not reset between calls, since each one
    // starts from the ciphertext block the one before left there.
    for (uint32_t off = 0; off < 64; off += 16)
      ASSERT_EQ(var.cbc(1, key.data(), plain.data() + off, 16, out.data() + off, chain.data()),
                QVR_OK);
    EXPECT_EQ(out, cbc);
    EXPECT_EQ(chain, lastBlock);

    chain = iv;
    ASSERT_EQ(var.cbc(0, key.data(), out.data(), 64, out.data(), chain.data()), QVR_OK);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(chain, lastBlock);

    // The in-place pass above turned out into plaintext, so the ciphertext has to be put back
    // before decrypting again.
    out = cbc;
    chain = iv;
    // Each call overwrites the ciphertext block that the next one needs for chaining, so it has to
    // reach the IV buffer intact.
    for (uint32_t off = 0; off < 64; off += 16)
      ASSERT_EQ(var.cbc(0, key.data(), out.data() + off, 16, out.data() + off, chain.data()),
                QVR_OK);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(chain, lastBlock);
  }
}

// Refusals touch nothing: not the output, not the IV. A bad length and a
// null pointer are both QVR_INVALID_PARAM. A length of 0 succeeds and
// touches nothing either.
TEST(AES, RefusalsAndEmptyCallsLeaveBuffersAlone) {
  struct Case {
    uint32_t ulLen;
    int nullArg;  // 0 none, 1 key, 2 input, 3 output, 4 IV
    QVRESULT expect;
  };
  const Case cases[] = {
      {17, 0, QVR_INVALID_PARAM},
      {1, 0, QVR_INVALID_PARAM},
      {15, 0, QVR_INVALID_PARAM},
      {33, 0, QVR_INVALID_PARAM},
      {0, 0, QVR_OK},
      {16, 1, QVR_INVALID_PARAM},
      {16, 2, QVR_INVALID_PARAM},
      {16, 3, QVR_INVALID_PARAM},
      {16, 4, QVR_INVALID_PARAM},
  };
  // One 32-byte key is long enough for all three variants, and 64 bytes of input cover the longest
  // length, 33. The sentinel differs from the input, so even a plain copy to the output would
  // show.
  const Bytes key(32, 0x42), in(64, 0x11), sentinel(64, 0x5C);
  for (const Variant& var : kVariants) {
    for (const Case& c : cases) {
      for (uint32_t dir : {0u, 1u}) {
        for (bool bCbc : {false, true}) {
          // ECB has no IV, so this case would be a valid 16-byte call that writes its output and
          // fails the sentinel check.
          if (c.nullArg == 4 && !bCbc) continue;
          SCOPED_TRACE(testing::Message() << var.keySize << (bCbc ? " CBC" : " ECB") << " dir "
                                          << dir << " len " << c.ulLen << " null " << c.nullArg);
          Bytes out = sentinel, iv = sentinel;
          const uint8_t* pKey = c.nullArg == 1 ? nullptr : key.data();
          const uint8_t* pIn = c.nullArg == 2 ? nullptr : in.data();
          uint8_t* pOut = c.nullArg == 3 ? nullptr : out.data();
          uint8_t* pIV = c.nullArg == 4 ? nullptr : iv.data();
          const QVRESULT rv = bCbc ? var.cbc(dir, pKey, pIn, c.ulLen, pOut, pIV)
                                   : var.ecb(dir, pKey, pIn, c.ulLen, pOut);
          EXPECT_EQ(rv, c.expect);
          EXPECT_EQ(out, sentinel);
          EXPECT_EQ(iv, sentinel);
        }
      }
    }
  }
}

TEST(AES, KeyObjectRefusesOtherKeyLengths) {
  // 33 bytes, so that the longest refused length still lies inside the buffer.
  const Bytes key(33, 0x42);
  CAESKey k;
  for (size_t n : {0u, 8u, 15u, 17u, 20u, 31u, 33u}) {
    EXPECT_FALSE(k.SetKey(key.data(), n)) << n;
    // Zero rounds marks an object without a key, both after a refusal and after Clear.
    EXPECT_EQ(k.Rounds(), 0);
  }
  EXPECT_FALSE(k.SetKey(nullptr, 16));
  for (size_t n : {16u, 24u, 32u}) {
    ASSERT_TRUE(k.SetKey(key.data(), n));
    // 16 bytes give 10 rounds, 24 give 12 and 32 give 14.
    EXPECT_EQ(k.Rounds(), static_cast<int>(n / 4 + 6));
  }
  k.Clear();
  EXPECT_EQ(k.Rounds(), 0);
}

// Adapts a variant's functions to the comparison runner. The variant is captured by value, so the
// returned callable does not depend on the caller's reference. ASSERT_EQ leaves only the lambda on
// failure, not the calling test.
qvtest::OurCrypt FrontEnd(const Variant& var, bool bCbc) {
  return [var, bCbc](bool bEncrypt, const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out,
                     uint8_t* iv) {
    const uint32_t ulLen = static_cast<uint32_t>(len);
    ASSERT_EQ(
        bCbc ? var.cbc(bEncrypt, key, in, ulLen, out, iv) : var.ecb(bEncrypt, key, in, ulLen, out),
        QVR_OK);
  };
}

qvtest::OurCrypt KeyObject(size_t keySize, bool bCbc) {
  return [keySize, bCbc](bool bEncrypt, const uint8_t* key, const uint8_t* in, size_t len,
                         uint8_t* out, uint8_t* iv) {
    CAESKey k;
    ASSERT_TRUE(k.SetKey(key, keySize));
    // The object counts blocks where the functions count bytes: 64 bytes become 4 blocks. A
    // remainder would be dropped by the division.
    const size_t n = len / kAESBlockSize;
    if (bCbc)
      bEncrypt ? k.EncryptCBC(in, n, out, iv) : k.DecryptCBC(in, n, out, iv);
    else
      bEncrypt ? k.EncryptECB(in, n, out) : k.DecryptECB(in, n, out);
  };
}

TEST(AES, MatchesOpenSslOnRandomMessages) {
  // Twelve runs take the seeds 0xAE500001 to 0xAE50000C in order, so adding or moving a run
  // changes the messages of those after it.
  uint64_t seed = 0xAE500001;
  for (const Variant& var : kVariants) {
    const std::string bits = std::to_string(var.keySize * 8);
    qvtest::RunDifferential({"AES-" + bits + "-ECB", var.keySize, false}, 16, FrontEnd(var, false),
                            500, seed++);
    qvtest::RunDifferential({"AES-" + bits + "-CBC", var.keySize, true}, 16, FrontEnd(var, true),
                            500, seed++);
    qvtest::RunDifferential({"AES-" + bits + "-ECB", var.keySize, false}, 16,
                            KeyObject(var.keySize, false), 200, seed++);
    qvtest::RunDifferential({"AES-" + bits + "-CBC", var.keySize, true}, 16,
                            KeyObject(var.keySize, true), 200, seed++);
  }
}

}  // namespace
