/*
 * Checks SoftSymmEncrypt and SoftSymmDecrypt, which pick a block cipher by numeric id and take the
 * mode from the IV pointer: null means ECB, a buffer means CBC. Fixed vectors pin the results in
 * both directions, and a differential run then compares the same calls with OpenSSL. Another test
 * compares ciphertexts under related triple-DES keys, and the last expects exact error codes and
 * untouched buffers from refused calls. In CBC the IV buffer is both input and output, so a test
 * that needs the starting value again must keep its own copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/CipherOracle.h"
#include "device/SoftSymm.h"
#include "support/HexBytes.h"

namespace {

using qvtest::HexBytes;

// Returns as many bytes as it was given, since no padding is added. A buffer passed as pbIV is
// overwritten with the next chaining value, so the caller must not reuse it as the original IV.
std::vector<uint8_t> Encrypt(uint32_t ulAlgId, const std::vector<uint8_t>& key,
                             const std::vector<uint8_t>& in, uint8_t* pbIV = nullptr) {
  // Filled with 0xEE so that a byte the cipher fails to write shows up when the caller compares
  // the result.
  std::vector<uint8_t> out(in.size(), 0xEE);
  // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and can't be
  // used in a function that returns one. After a failure the buffer is still returned.
  EXPECT_EQ(SoftSymmEncrypt(ulAlgId, key.data(), key.size(), in.data(), in.size(), out.data(),
                            pbIV),
            QVR_OK);
  return out;
}

std::vector<uint8_t> Decrypt(uint32_t ulAlgId, const std::vector<uint8_t>& key,
                             const std::vector<uint8_t>& in, uint8_t* pbIV = nullptr) {
  std::vector<uint8_t> out(in.size(), 0xEE);
  EXPECT_EQ(SoftSymmDecrypt(ulAlgId, key.data(), key.size(), in.data(), in.size(), out.data(),
                            pbIV),
            QVR_OK);
  return out;
}

// Published vectors, through the dispatch by id, both directions.
TEST(SoftSymm, PublishedVectors) {
  struct {
    const char* szWhat;
    uint32_t ulAlgId;
    const char* szKey;
    const char* szIV;  // empty: ECB
    const char* szPlain;
    const char* szCipher;
  } const cases[] = {
      // Two-key triple DES (K1 K2 K1) as both triple-DES ids take a 16-byte key.
      {"3DES-112 id 258", 258, "0123456789ABCDEF FEDCBA9876543210", "", "0123456789ABCDE7",
       "7F1D0A77826B8AFF"},
      {"3DES-112 id 259", 259, "0123456789ABCDEF FEDCBA9876543210", "", "0123456789ABCDE7",
       "7F1D0A77826B8AFF"},
      // SP 800-67 three-key example, "The qufck brown fox jump".
      {"3DES-168", 259, "0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123", "",
       "54686520717566636B2062726F776E20666F78206A756D70",
       "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"},
      // FIPS 81, "Now is the time for all ".
      {"DES ECB", 257, "0123456789ABCDEF", "", "4E6F77206973207468652074696D6520666F7220616C6C20",
       "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"},
      {"DES CBC", 257, "0123456789ABCDEF", "1234567890ABCDEF",
       "4E6F77206973207468652074696D6520666F7220616C6C20",
       "E5C7CDDE872BF27C 43E934008C389C0F 683788499A7C05F6"},
      // FIPS 197 appendix C.
      {"AES-128", 260, "000102030405060708090A0B0C0D0E0F", "", "00112233445566778899AABBCCDDEEFF",
       "69C4E0D86A7B0430D8CDB78070B4C55A"},
      {"AES-192", 261, "000102030405060708090A0B0C0D0E0F1011121314151617", "",
       "00112233445566778899AABBCCDDEEFF", "DDA97CA4864CDFE06EAF70A0EC0D7191"},
      {"AES-256", 262, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "",
       "00112233445566778899AABBCCDDEEFF", "8EA2B7CA516745BFEAFC49904B496089"},
      // GM/T 0002 example.
      {"SM4", 266, "0123456789ABCDEFFEDCBA9876543210", "", "0123456789ABCDEFFEDCBA9876543210",
       "681EDF34D206965E86B3E94F536E4246"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    const std::vector<uint8_t> key = HexBytes(c.szKey), plain = HexBytes(c.szPlain),
                               cipher = HexBytes(c.szCipher), iv = HexBytes(c.szIV);
    // Each direction gets its own copy: encryption moves ivEnc on, and decryption has to start
    // from the original IV.
    std::vector<uint8_t> ivEnc = iv, ivDec = iv;
    // The null is chosen explicitly because data() of an empty vector need not be null, and a
    // non-null pointer would select CBC.
    EXPECT_EQ(Encrypt(c.ulAlgId, key, plain, iv.empty() ? nullptr : ivEnc.data()), cipher);
    EXPECT_EQ(Decrypt(c.ulAlgId, key, cipher, iv.empty() ? nullptr : ivDec.data()), plain);
    if (!iv.empty()) {
      // The chaining value ends as the last cipher block, in both directions.
      const std::vector<uint8_t> last(cipher.end() - iv.size(), cipher.end());
      // For the DES CBC vector this is the last 8 of 24 bytes, 683788499A7C05F6. Decryption must
      // keep the cipher block, not the plain one, or a message split over several calls would go
      // wrong at the split.
      EXPECT_EQ(ivEnc, last);
      EXPECT_EQ(ivDec, last);
    }
  }
}

// The triple-DES ids read the key length, not the id: 16 bytes are K1 K2 K1,
// 24 bytes K1 K2 K3, and bytes past 24 are not read.
TEST(SoftSymm, TripleDesKeyLengthDecides) {
  const std::vector<uint8_t> k16 = HexBytes("0123456789ABCDEF FEDCBA9876543210");
  // K3 repeats K1 here, so the three-key form must give the same result as the 16-byte key.
  const std::vector<uint8_t> k24 = HexBytes("0123456789ABCDEF FEDCBA9876543210 0123456789ABCDEF");
  std::vector<uint8_t> k32 = k24;
  // Adds 8 bytes of 0x5A at offsets 24 to 31; if they entered the key schedule, the ciphertext
  // would differ from c16.
  k32.resize(32, 0x5A);
  const std::vector<uint8_t> plain = HexBytes("0123456789ABCDE7 0011223344556677");
  for (uint32_t ulAlgId : {258u, 259u}) {
    SCOPED_TRACE(ulAlgId);
    const std::vector<uint8_t> c16 = Encrypt(ulAlgId, k16, plain);
    EXPECT_EQ(Encrypt(ulAlgId, k24, plain), c16);
    EXPECT_EQ(Encrypt(ulAlgId, k32, plain), c16);
  }
}

// Against OpenSSL through the dispatch by id: random keys, IVs and lengths,
// in place or not, split over calls that chain through the IV buffer.
TEST(SoftSymm, AgreesWithOpenSSL) {
  struct {
    uint32_t ulAlgId;
    const char* szOracle;  // OpenSSL's name without the mode
    size_t nKeyLen;
    size_t nBlock;
  } const algs[] = {
      {257, "DES", 8, 8},          {258, "DES-EDE", 16, 8},     {259, "DES-EDE", 16, 8},
      {259, "DES-EDE3", 24, 8},    {260, "AES-128", 16, 16},    {261, "AES-192", 24, 16},
      {262, "AES-256", 32, 16},    {266, "SM4", 16, 16},
  };
  uint64_t seed = 0x5730;
  for (const auto& a : algs) {
    SCOPED_TRACE(a.ulAlgId);
    // Asks for the ECB name only, but skips both modes of this algorithm when the oracle lacks it.
    if (!qvtest::OracleHas(std::string(a.szOracle) + "-ECB")) continue;  // DES without legacy
    const uint32_t ulAlgId = a.ulAlgId;
    const size_t nKeyLen = a.nKeyLen;
    // The mode isn't passed to our side: it follows from pbIV alone. The id and key length are
    // captured by value, as the callback's signature has no room for them.
    const qvtest::OurCrypt ours = [ulAlgId, nKeyLen](bool bEncrypt, const uint8_t* pbKey,
                                                     const uint8_t* pbIn, size_t nLen,
                                                     uint8_t* pbOut, uint8_t* pbIV) {
      const uint32_t ulLen = static_cast<uint32_t>(nLen);
      const uint32_t ulKeyLen = static_cast<uint32_t>(nKeyLen);
      // ASSERT is allowed here since the lambda returns void, but a failure leaves only the
      // lambda, not the test.
      ASSERT_EQ(bEncrypt ? SoftSymmEncrypt(ulAlgId, pbKey, ulKeyLen, pbIn, ulLen, pbOut, pbIV)
                         : SoftSymmDecrypt(ulAlgId, pbKey, ulKeyLen, pbIn, ulLen, pbOut, pbIV),
                QVR_OK);
    };
    for (bool bCbc : {false, true}) {
      const std::string name = std::string(a.szOracle) + (bCbc ? "-CBC" : "-ECB");
      // Each run made gets the next seed, starting at 0x5731. A skipped algorithm uses none up: if
      // DES is missing, the first DES-EDE run gets 0x5731 instead of 0x5733.
      qvtest::RunDifferential({name, a.nKeyLen, bCbc}, a.nBlock, ours, 100, ++seed);
    }
  }
}

TEST(SoftSymm, Refusals) {
  // Key and input are larger than any length in the table (at most 32 and 20), so every case stays
  // inside its buffers.
  const std::vector<uint8_t> key(40, 0x11);
  const std::vector<uint8_t> in(64, 0x22);
  // Each row has one thing wrong. Unsupported ids come with 16-byte lengths, key cases with whole
  // blocks, and block cases with a valid key. A 24-byte key is refused for AES-128, whereas triple
  // DES accepts surplus bytes.
  struct {
    const char* szWhat;
    uint32_t ulAlgId;
    uint32_t ulKeyLen;
    uint32_t ulLen;
    QVRESULT rv;
  } const cases[] = {
      {"id 0", 0, 16, 16, QVR_NOT_SUPPORTED},
      {"id 256", 256, 16, 16, QVR_NOT_SUPPORTED},
      {"id 263", 263, 16, 16, QVR_NOT_SUPPORTED},
      {"id 264", 264, 16, 16, QVR_NOT_SUPPORTED},
      {"SM1 265", 265, 16, 16, QVR_NOT_SUPPORTED},
      {"SSF33 267", 267, 16, 16, QVR_NOT_SUPPORTED},
      {"id 513", 513, 16, 16, QVR_NOT_SUPPORTED},
      {"DES key 7", 257, 7, 8, QVR_INVALID_PARAM},
      {"3DES-112 key 15", 258, 15, 8, QVR_INVALID_PARAM},
      {"3DES key 8", 259, 8, 8, QVR_INVALID_PARAM},
      {"AES-128 key 15", 260, 15, 16, QVR_INVALID_PARAM},
      {"AES-128 key 24", 260, 24, 16, QVR_INVALID_PARAM},
      {"AES-192 key 16", 261, 16, 16, QVR_INVALID_PARAM},
      {"AES-256 key 16", 262, 16, 16, QVR_INVALID_PARAM},
      {"AES-256 key 31", 262, 31, 16, QVR_INVALID_PARAM},
      {"SM4 key 15", 266, 15, 16, QVR_INVALID_PARAM},
      {"key 0", 260, 0, 16, QVR_INVALID_PARAM},
      // Lengths that are not whole blocks: the cipher's own codes.
      {"DES 12 bytes", 257, 8, 12, QVR_INVALID_PARAM},
      {"3DES 15 bytes", 258, 16, 15, QVR_INVALID_PARAM},
      {"AES 15 bytes", 260, 16, 15, QVR_INVALID_PARAM},
      {"AES-256 17 bytes", 262, 32, 17, QVR_INVALID_PARAM},
      {"SM4 20 bytes", 266, 16, 20, QVR_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    for (bool bCbc : {false, true}) {
      std::vector<uint8_t> out(in.size(), 0xEE);
      // Made anew for each pass. 16 bytes cover the largest block here; the DES family needs 8.
      std::vector<uint8_t> iv(16, 0x33);
      uint8_t* pbIV = bCbc ? iv.data() : nullptr;
      EXPECT_EQ(SoftSymmEncrypt(c.ulAlgId, key.data(), c.ulKeyLen, in.data(), c.ulLen, out.data(),
                                pbIV),
                c.rv);
      EXPECT_EQ(SoftSymmDecrypt(c.ulAlgId, key.data(), c.ulKeyLen, in.data(), c.ulLen, out.data(),
                                pbIV),
                c.rv);
      // Refusal must come before any output: with 17 bytes for AES-256, not even the first whole
      // block may be written.
      EXPECT_EQ(out, std::vector<uint8_t>(in.size(), 0xEE));
      // Says something only in the CBC pass, where the buffer was handed over: a refused call must
      // not move the chain on.
      EXPECT_EQ(iv, std::vector<uint8_t>(16, 0x33));
    }
  }
  // The null checks use otherwise valid AES-128 arguments, so the pointer alone causes the
  // refusal. The closing SM4 call shows that null buffers are accepted when the length is 0.
  std::vector<uint8_t> out(16);
  EXPECT_EQ(SoftSymmEncrypt(260, nullptr, 16, in.data(), 16, out.data(), nullptr),
            QVR_INVALID_PARAM);
  EXPECT_EQ(SoftSymmEncrypt(260, key.data(), 16, nullptr, 16, out.data(), nullptr),
            QVR_INVALID_PARAM);
  EXPECT_EQ(SoftSymmDecrypt(260, key.data(), 16, in.data(), 16, nullptr, nullptr),
            QVR_INVALID_PARAM);
  // Nothing to cipher is not an error.
  EXPECT_EQ(SoftSymmEncrypt(266, key.data(), 16, nullptr, 0, nullptr, nullptr), QVR_OK);
}

}  // namespace
