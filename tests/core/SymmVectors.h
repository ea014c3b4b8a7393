/*
 * Holds known answers as hex text and compares an engine's output with them. The vectors are split
 * into two tables by which engine can run them, and both feed the same check. A caller first makes
 * an engine with the vector's algorithm, key, IV and mode and with padding off; ExpectVector sets
 * none of these and uses only the plaintext and ciphertext. It then runs four operations on that
 * one engine, each begun by its own init call, so an engine passes only if init brings it back to
 * the starting IV.
 */
#pragma once
// Published cipher vectors for the engine tests, and the check every engine
// runs them through: one-shot and in pieces, both directions.

#include <gtest/gtest.h>

#include <cstdint>

#include "CoreTestUtil.h"
#include "SymmTestUtil.h"

namespace symmtest {

// Plain pointers to string literals, so a vector owns nothing and the tables can be constexpr.
struct SVector {
  // ExpectVector does not print it; a caller looping over a table has to trace it to show which
  // vector failed.
  const char* name;
  uint32_t alg;
  uint32_t mode;
  // Its length must suit alg, since no length is stored: 16 digits for DES, 48 for three-key
  // triple DES, 64 for AES-256.
  const char* key;
  const char* iv;  // "" in ECB
  const char* pt;
  // Has as many digits as pt, because nothing is padded; both must be whole blocks, such as 24
  // bytes for DES or 64 for AES.
  const char* ct;
};

namespace vectors {
// The two literals join into 128 digits, which is 64 bytes or four AES blocks, so chaining is
// followed over several blocks.
inline constexpr const char* kSp38aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
inline constexpr const char* kAes128Key = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr const char* kAes192Key = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
inline constexpr const char* kAes256Key =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Serves the 16-byte block ciphers, AES and SM4; the DES vectors carry their own IV of 8 bytes.
inline constexpr const char* kIv16 = "000102030405060708090a0b0c0d0e0f";
// 48 digits, 24 bytes: three DES blocks.
inline constexpr const char* kFips81Plain = "4e6f77206973207468652074696d6520666f7220616c6c20";
// Also the plaintext of the ECB-SM4 vector, so changing it alters both inputs there.
inline constexpr const char* kSm4Key = "0123456789abcdeffedcba9876543210";
inline constexpr const char* kSm4Plain =
    "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffffaaaaaaaabbbbbbbb";
}  // namespace vectors

// DES, triple-DES and SM4, which the card engine runs as well: FIPS 81,
// SP 800-67 (three keys), GB/T 32907, and the CBC and OFB samples of the SM4
// draft of the IETF (draft-ribose-cfrg-sm4).
inline constexpr SVector kCardVectors[] = {
    {"ECB-DES", QV_ALG_DES, kSymmModeECB, "0123456789abcdef", "", vectors::kFips81Plain,
     "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    {"CBC-DES", QV_ALG_DES, kSymmModeCBC, "0123456789abcdef", "1234567890abcdef",
     vectors::kFips81Plain, "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"ECB-3DES", QV_ALG_3DES, kSymmModeECB, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "5468652071756663" "6b2062726f776e20" "666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    {"ECB-SM4", QV_ALG_SM4, kSymmModeECB, vectors::kSm4Key, "", vectors::kSm4Key,
     "681edf34d206965e86b3e94f536e4246"},
    {"CBC-SM4", QV_ALG_SM4, kSymmModeCBC, vectors::kSm4Key, vectors::kIv16, vectors::kSm4Plain,
     "78ebb11cc40b0a48312aaeb2040244cb4cb7016951909226979b0d15dc6a8f6d"},
    {"OFB-SM4", QV_ALG_SM4, kSymmModeOFB, vectors::kSm4Key, vectors::kIv16, vectors::kSm4Plain,
     "ac3236cb861dd316e6413b4e3c7524b71d01aca2487ca582cbf5463e6698539b"},
};

// What only the software engine runs: AES (NIST SP 800-38A F.1, F.2, F.4)
// and DES in OFB (FIPS 81).
inline constexpr SVector kSoftOnlyVectors[] = {
    {"ECB-AES128", QV_ALG_AES128, kSymmModeECB, vectors::kAes128Key, "", vectors::kSp38aPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"ECB-AES192", QV_ALG_AES192, kSymmModeECB, vectors::kAes192Key, "", vectors::kSp38aPlain,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"ECB-AES256", QV_ALG_AES256, kSymmModeECB, vectors::kAes256Key, "", vectors::kSp38aPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"CBC-AES128", QV_ALG_AES128, kSymmModeCBC, vectors::kAes128Key, vectors::kIv16,
     vectors::kSp38aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", QV_ALG_AES192, kSymmModeCBC, vectors::kAes192Key, vectors::kIv16,
     vectors::kSp38aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", QV_ALG_AES256, kSymmModeCBC, vectors::kAes256Key, vectors::kIv16,
     vectors::kSp38aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"OFB-AES128", QV_ALG_AES128, kSymmModeOFB, vectors::kAes128Key, vectors::kIv16,
     vectors::kSp38aPlain,
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    {"OFB-AES192", QV_ALG_AES192, kSymmModeOFB, vectors::kAes192Key, vectors::kIv16,
     vectors::kSp38aPlain,
     "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
     "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
    {"OFB-AES256", QV_ALG_AES256, kSymmModeOFB, vectors::kAes256Key, vectors::kIv16,
     vectors::kSp38aPlain,
     "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
     "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
    {"OFB-DES", QV_ALG_DES, kSymmModeOFB, "0123456789abcdef", "1234567890abcdef",
     vectors::kFips81Plain, "f3096249c7f46e5135f24a242eeb3d3f3d6d5be3255af8c3"},
};

// The engine, set to the vector's key, IV and mode without padding, meets it
// one-shot and in pieces, enciphering and deciphering.
inline void ExpectVector(ISymmBase& e, const SVector& v) {
  using coretest::FromHex;
  using coretest::Hex;
  const Bytes pt = FromHex(v.pt);
  // OneShot is given no result pointer, so it reports a failed call itself and returns no bytes,
  // which then fails this comparison too. The texts must match digit for digit, and the vectors
  // are in lower case.
  EXPECT_EQ(Hex(OneShot(e, true, pt)), v.ct);
  // Starts from the published ciphertext rather than the output above, so two errors that cancel
  // out in a round trip are still caught.
  EXPECT_EQ(Hex(OneShot(e, false, FromHex(v.ct))), v.pt);
  // The cuts fall inside blocks, so input has to be carried between updates: 24 bytes go in as 3,
  // 8 and 13.
  EXPECT_EQ(Hex(Streamed(e, true, pt, {3, 11})), v.ct);
  // Cuts must rise and stay within the input, because Streamed subtracts neighbouring bounds
  // unsigned. The shortest vector, 16 bytes, splits into 1, 8, 6 and 1; one under 15 bytes would
  // wrap the last length. With kPlain no update is told that a final is pending, which suits data
  // without padding to strip.
  EXPECT_EQ(Hex(Streamed(e, false, FromHex(v.ct), {1, 9, 15}, EFinal::kPlain)), v.pt);
}

}  // namespace symmtest
