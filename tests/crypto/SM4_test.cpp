#include "crypto/SM4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crypto/CipherOracle.h"

namespace {

using qvtest::Bytes;
using qvtest::Hex;

const Bytes kGmtKey = Hex("0123456789abcdeffedcba9876543210");

TEST(SM4, StandardExampleEncryptsAndDecryptsBack) {
  Bytes out(16);
  ASSERT_EQ(SM4_ECB(1, kGmtKey.data(), kGmtKey.data(), 16, out.data()), QVR_OK);
  EXPECT_EQ(out, Hex("681edf34d206965e86b3e94f536e4246"));
  ASSERT_EQ(SM4_ECB(0, kGmtKey.data(), out.data(), 16, out.data()), QVR_OK);
  EXPECT_EQ(out, kGmtKey);
}

// The second example of the standard: one block enciphered a million times
// under one key. It catches slips in the S-box or the key schedule that the
// single block misses, and shows a key object serving many calls.
TEST(SM4, MillionFoldEncryptionOfTheStandardExample) {
  CSM4Key key(kGmtKey.data());
  Bytes block = kGmtKey;
  for (int i = 0; i < 1000000; ++i) key.EncryptBlock(block.data(), block.data());
  EXPECT_EQ(block, Hex("595298c7c6fd271f0402f804c33d3f66"));
  for (int i = 0; i < 1000000; ++i) key.DecryptBlock(block.data(), block.data());
  EXPECT_EQ(block, kGmtKey);
}

// Refusals touch nothing: not the output, not the IV, not the input of an
// in-place call. A bad length is SM4's QVR_FAILED; a null pointer is
// QVR_INVALID_PARAM. A length of 0 succeeds and touches nothing either.
TEST(SM4, RefusalsAndEmptyCallsLeaveBuffersAlone) {
  struct Case {
    bool bCbc;
    uint32_t dwEncrypt;
    uint32_t ulLen;
    bool bNullKey, bNullIn, bNullOut, bNullIV;
    QVRESULT expect;
  };
  const Case cases[] = {
      {false, 1, 20, false, false, false, false, QVR_FAILED},
      {false, 0, 20, false, false, false, false, QVR_FAILED},
      {true, 1, 20, false, false, false, false, QVR_FAILED},
      {true, 0, 20, false, false, false, false, QVR_FAILED},
      {true, 0, 1, false, false, false, false, QVR_FAILED},
      {true, 1, 47, false, false, false, false, QVR_FAILED},
      {false, 1, 0, false, false, false, false, QVR_OK},
      {true, 1, 0, false, false, false, false, QVR_OK},
      {true, 0, 0, false, false, false, false, QVR_OK},
      {false, 1, 16, true, false, false, false, QVR_INVALID_PARAM},
      {false, 1, 16, false, true, false, false, QVR_INVALID_PARAM},
      {false, 0, 16, false, false, true, false, QVR_INVALID_PARAM},
      {true, 1, 16, true, false, false, false, QVR_INVALID_PARAM},
      {true, 0, 16, false, true, false, false, QVR_INVALID_PARAM},
      {true, 1, 16, false, false, true, false, QVR_INVALID_PARAM},
      {true, 0, 16, false, false, false, true, QVR_INVALID_PARAM},
      {true, 1, 20, false, false, false, true, QVR_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.bCbc ? "CBC" : "ECB") << " dir " << c.dwEncrypt << " len " << c.ulLen);
    const Bytes sentinel(64, 0x5C);
    Bytes in(64, 0x11), out = sentinel, iv = sentinel;
    const uint8_t* key = c.bNullKey ? nullptr : kGmtKey.data();
    const uint8_t* pIn = c.bNullIn ? nullptr : in.data();
    uint8_t* pOut = c.bNullOut ? nullptr : out.data();
    uint8_t* pIV = c.bNullIV ? nullptr : iv.data();
    QVRESULT rv = c.bCbc ? SM4_CBC(c.dwEncrypt, key, pIn, c.ulLen, pOut, pIV)
                         : SM4_ECB(c.dwEncrypt, key, pIn, c.ulLen, pOut);
    EXPECT_EQ(rv, c.expect);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(iv, sentinel);
    EXPECT_EQ(in, Bytes(64, 0x11));

    // The same call in place.
    Bytes buf = sentinel;
    iv = sentinel;
    rv = c.bCbc ? SM4_CBC(c.dwEncrypt, key, c.bNullIn ? nullptr : buf.data(), c.ulLen,
                          c.bNullOut ? nullptr : buf.data(), pIV == nullptr ? nullptr : iv.data())
                : SM4_ECB(c.dwEncrypt, key, c.bNullIn ? nullptr : buf.data(), c.ulLen,
                          c.bNullOut ? nullptr : buf.data());
    EXPECT_EQ(rv, c.expect);
    EXPECT_EQ(buf, sentinel);
    EXPECT_EQ(iv, sentinel);
  }
}

qvtest::OurCrypt FrontEnd(bool bCbc) {
  return [bCbc](bool bEncrypt, const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out,
                uint8_t* iv) {
    const uint32_t ulLen = static_cast<uint32_t>(len);
    ASSERT_EQ(
        bCbc ? SM4_CBC(bEncrypt, key, in, ulLen, out, iv) : SM4_ECB(bEncrypt, key, in, ulLen, out),
        QVR_OK);
  };
}

qvtest::OurCrypt KeyObject(bool bCbc) {
  return [bCbc](bool bEncrypt, const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out,
                uint8_t* iv) {
    CSM4Key k(key);
    const size_t n = len / kSM4BlockSize;
    if (bCbc)
      bEncrypt ? k.EncryptCBC(in, n, out, iv) : k.DecryptCBC(in, n, out, iv);
    else
      bEncrypt ? k.EncryptECB(in, n, out) : k.DecryptECB(in, n, out);
  };
}

// CBC encryption runs its own chain of rounds on x86-64; single blocks take
// the word tables. One key object, re-keyed between messages, must give the
// chaining of its own single blocks, for random keys and messages and for the
// extreme bytes 00 and ff in key, IV and data.
TEST(SM4, CbcEncryptionChainsLikeSingleBlocksAcrossRekeying) {
  std::mt19937_64 rng(0x534d3405);
  CSM4Key key;
  for (int c = 0; c < 64; ++c) {
    SCOPED_TRACE(testing::Message() << "case " << c);
    const int fill = c % 4;  // 0, 1: random; 2: all 00; 3: all ff
    auto make = [&](size_t n) {
      return fill < 2 ? qvtest::RandomBytesFrom(rng, n) : Bytes(n, fill == 2 ? 0x00 : 0xff);
    };
    const Bytes k = make(16);
    const Bytes iv = make(16);
    const size_t nBlocks = rng() % 70;
    const Bytes in = make(16 * nBlocks);
    key.SetKey(k.data());

    Bytes out(in.size() + 1, 0xA5), chain = iv;
    key.EncryptCBC(in.data(), nBlocks, out.data(), chain.data());

    Bytes expect(in.size() + 1, 0xA5), expectChain = iv;
    for (size_t b = 0; b < nBlocks; ++b) {
      for (size_t j = 0; j < 16; ++j) expectChain[j] ^= in[16 * b + j];
      key.EncryptBlock(expectChain.data(), expectChain.data());
      std::copy(expectChain.begin(), expectChain.end(), expect.begin() + 16 * b);
    }
    EXPECT_EQ(out, expect);
    EXPECT_EQ(chain, expectChain);
  }
}

TEST(SM4, MatchesOpenSslOnRandomMessages) {
  qvtest::RunDifferential({"SM4-ECB", 16, false}, 16, FrontEnd(false), 1000, 0x534d3401);
  qvtest::RunDifferential({"SM4-CBC", 16, true}, 16, FrontEnd(true), 1000, 0x534d3402);
  qvtest::RunDifferential({"SM4-ECB", 16, false}, 16, KeyObject(false), 500, 0x534d3403);
  qvtest::RunDifferential({"SM4-CBC", 16, true}, 16, KeyObject(true), 500, 0x534d3404);
}

}  // namespace
