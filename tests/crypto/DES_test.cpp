/*
 * Checks single and triple DES, in ECB and CBC, through the DES_* and TDES_* functions and through
 * the key classes. Fixed vectors and key identities go through two small wrappers that size the
 * output and pass the length by pointer. The random comparisons with OpenSSL go through adapters
 * that give each interface the one call shape RunDifferential expects. In CBC the caller's IV
 * buffer carries the chain from call to call, so the tests check its contents as well as the
 * output.
 */
#include "crypto/DES.h"

#include <gtest/gtest.h>

#include "crypto/CipherOracle.h"

namespace {

using qvtest::Bytes;
using qvtest::Hex;

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Sizes out to match the input, since the cipher writes as many bytes as it reads. In ECB mode iv
// is not passed on, so callers may hand in an empty one.
QVRESULT Des(bool bCbc, uint32_t dir, const Bytes& key, const Bytes& in, Bytes& out, Bytes& iv) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  out.resize(in.size());
  return bCbc ? DES_CBC(dir, key.data(), in.data(), &len, out.data(), iv.data())
              : DES_ECB(dir, key.data(), in.data(), &len, out.data());
}

QVRESULT Tdes(bool bCbc, uint32_t dir, const Bytes& key, const Bytes& in, Bytes& out, Bytes& iv) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  out.resize(in.size());
  return bCbc ? TDES_CBC(dir, key.data(), in.data(), &len, out.data(), iv.data())
              : TDES_ECB(dir, key.data(), in.data(), &len, out.data());
}

// The classic worked example, the FIPS 81 examples and the SP 800-67
// three-key example, each enciphered and deciphered back.
TEST(DES, PublishedVectors) {
  struct Vector {
    bool bTriple, bCbc;
    Bytes key, iv, plain, cipher;
  };
  const Bytes fips81Key = Hex("0123456789abcdef");
  const Bytes nowIsTheTime = Text("Now is the time for all ");
  const Vector vectors[] = {
      {false, false, Hex("133457799bbcdff1"), {}, Hex("0123456789abcdef"), Hex("85e813540f0ab405")},
      {false,
       false,
       fips81Key,
       {},
       nowIsTheTime,
       Hex("3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53")},
      {false, true, fips81Key, Hex("1234567890abcdef"), nowIsTheTime,
       Hex("e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6")},
      {true,
       false,
       Hex("0123456789abcdef 23456789abcdef01 456789abcdef0123"),
       {},
       Text("The qufck brown fox jump"),
       Hex("a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900")},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(testing::Message() << (v.bTriple ? "TDES" : "DES") << (v.bCbc ? " CBC" : " ECB"));
    // Both wrappers have the same signature, so the conditional yields one function pointer type
    // for either cipher.
    auto run = v.bTriple ? Tdes : Des;
    Bytes out, back, iv = v.iv;
    ASSERT_EQ(run(v.bCbc, 1, v.key, v.plain, out, iv), QVR_OK);
    EXPECT_EQ(out, v.cipher);
    if (v.bCbc) {
      // CBC encryption leaves the last ciphertext block in the IV buffer, which is what a
      // following call would chain from.
      EXPECT_EQ(iv, Bytes(v.cipher.end() - 8, v.cipher.end()));
    }
    // The first run overwrote the IV, and deciphering has to start from the original one or the
    // first block comes out wrong.
    iv = v.iv;
    ASSERT_EQ(run(v.bCbc, 0, v.key, out, back, iv), QVR_OK);
    EXPECT_EQ(back, v.plain);
    if (v.bCbc) {
      // Deciphering also leaves the last ciphertext block, this time taken from its input, so the
      // expected value is the same in both directions.
      EXPECT_EQ(iv, Bytes(v.cipher.end() - 8, v.cipher.end()));
    }
  }
}

// Parity bits play no part; triple-DES with K || K || K is single DES.
TEST(DES, ParityIgnoredAndTripleOfOneKeyIsSingle) {
  std::mt19937_64 rng(0xDE5001);
  for (int i = 0; i < 200; ++i) {
    const Bytes key = qvtest::RandomBytesFrom(rng, 8);
    const Bytes plain = qvtest::RandomBytesFrom(rng, 32);
    Bytes flipped = key;
    // The lowest bit of each key byte is the parity bit, so this changes all eight of them and
    // none of the 56 bits that DES uses.
    for (auto& b : flipped) b ^= 1;
    Bytes triple;
    // Triple DES enciphers with K1, deciphers with K2 and enciphers with K3. With three equal keys
    // the first two steps cancel and one encipherment remains.
    for (int k = 0; k < 3; ++k) triple.insert(triple.end(), key.begin(), key.end());
    for (bool bCbc : {false, true}) {
      for (uint32_t dir : {0u, 1u}) {
        // Each call gets its own copy of the IV, because a CBC call changes the buffer it is
        // given.
        Bytes iv1 = Hex("0011223344556677"), iv2 = iv1, iv3 = iv1, a, b, c;
        ASSERT_EQ(Des(bCbc, dir, key, plain, a, iv1), QVR_OK);
        ASSERT_EQ(Des(bCbc, dir, flipped, plain, b, iv2), QVR_OK);
        ASSERT_EQ(Tdes(bCbc, dir, triple, plain, c, iv3), QVR_OK);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
        EXPECT_EQ(iv1, iv3);
      }
    }
  }
}

// Refusals touch nothing: not the output, not the IV. A bad length and a
// null pointer are both QVR_INVALID_PARAM. A length of 0 succeeds and
// touches nothing either.
TEST(DES, RefusalsAndEmptyCallsLeaveBuffersAlone) {
  struct Case {
    uint32_t ulLen;
    int nullArg;  // 0 none, 1 key, 2 input, 3 length, 4 output, 5 IV
    QVRESULT expect;
  };
  // The 12-byte case with a null IV is wrong in two ways at once and must still give the same
  // code.
  const Case cases[] = {
      {12, 0, QVR_INVALID_PARAM},
      {1, 0, QVR_INVALID_PARAM},
      {7, 0, QVR_INVALID_PARAM},
      {17, 0, QVR_INVALID_PARAM},
      {0, 0, QVR_OK},
      {8, 1, QVR_INVALID_PARAM},
      {8, 2, QVR_INVALID_PARAM},
      {8, 3, QVR_INVALID_PARAM},
      {8, 4, QVR_INVALID_PARAM},
      {8, 5, QVR_INVALID_PARAM},
      {12, 5, QVR_INVALID_PARAM},
  };
  // 24 key bytes are enough for either cipher, and 32-byte buffers are longer than the largest
  // length in the table, 17.
  const Bytes key(24, 0x42), in(32, 0x11), sentinel(32, 0x5C);
  for (bool bTriple : {false, true}) {
    for (bool bCbc : {false, true}) {
      for (uint32_t dir : {0u, 1u}) {
        for (const Case& c : cases) {
          // The ECB functions take no IV, so this case would be a valid call there and not a
          // refusal.
          if (c.nullArg == 5 && !bCbc) continue;
          SCOPED_TRACE(testing::Message()
                       << (bTriple ? "TDES" : "DES") << (bCbc ? " CBC" : " ECB") << " dir " << dir
                       << " len " << c.ulLen << " null " << c.nullArg);
          Bytes out = sentinel, iv = sentinel;
          const uint8_t* pKey = c.nullArg == 1 ? nullptr : key.data();
          const uint8_t* pIn = c.nullArg == 2 ? nullptr : in.data();
          const uint32_t* pLen = c.nullArg == 3 ? nullptr : &c.ulLen;
          uint8_t* pOut = c.nullArg == 4 ? nullptr : out.data();
          uint8_t* pIV = c.nullArg == 5 ? nullptr : iv.data();
          QVRESULT rv;
          if (bTriple)
            rv = bCbc ? TDES_CBC(dir, pKey, pIn, pLen, pOut, pIV)
                      : TDES_ECB(dir, pKey, pIn, pLen, pOut);
          else
            rv = bCbc ? DES_CBC(dir, pKey, pIn, pLen, pOut, pIV)
                      : DES_ECB(dir, pKey, pIn, pLen, pOut);
          EXPECT_EQ(rv, c.expect);
          // A write made before the arguments were fully checked would show up here, as would one
          // made for a length of 0.
          EXPECT_EQ(out, sentinel);
          EXPECT_EQ(iv, sentinel);
        }
      }
    }
  }
}

// Our side for a key of oracleKeySize bytes: single DES (8), two-key
// triple-DES (16, run as K1 || K2 || K1) or three-key triple-DES (24).
qvtest::OurCrypt FrontEnd(size_t oracleKeySize, bool bCbc) {
  // The returned function converts bEncrypt to the direction argument, true to 1 for enciphering
  // and false to 0. It captures its settings by value, so it stays valid after FrontEnd returns.
  return [oracleKeySize, bCbc](bool bEncrypt, const uint8_t* key, const uint8_t* in, size_t len,
                               uint8_t* out, uint8_t* iv) {
    const uint32_t ulLen = static_cast<uint32_t>(len);
    QVRESULT rv;
    if (oracleKeySize == 8) {
      rv = bCbc ? DES_CBC(bEncrypt, key, in, &ulLen, out, iv)
                : DES_ECB(bEncrypt, key, in, &ulLen, out);
    } else {
      uint8_t k3[24];
      std::memcpy(k3, key, 16);
      // With a 16-byte key the third part is K1 again, from offset 0; reading at offset 16 would
      // run past the end of that key.
      std::memcpy(k3 + 16, oracleKeySize == 16 ? key : key + 16, 8);
      rv = bCbc ? TDES_CBC(bEncrypt, k3, in, &ulLen, out, iv)
                : TDES_ECB(bEncrypt, k3, in, &ulLen, out);
    }
    // The assertion returns from this lambda only, so after a failure RunDifferential carries on
    // and compares the buffers too.
    ASSERT_EQ(rv, QVR_OK);
  };
}

// The same adapter for the key classes, which count in blocks instead of bytes. The key object is
// rebuilt from the raw key on every call, so between the parts of a split message only the IV
// buffer carries state.
template <class Key>
qvtest::OurCrypt KeyObject(bool bCbc) {
  return [bCbc](bool bEncrypt, const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out,
                uint8_t* iv) {
    Key k(key);
    const size_t n = len / kDESBlockSize;
    if (bCbc)
      bEncrypt ? k.EncryptCBC(in, n, out, iv) : k.DecryptCBC(in, n, out, iv);
    else
      bEncrypt ? k.EncryptECB(in, n, out) : k.DecryptECB(in, n, out);
  };
}

TEST(DES, TripleDesMatchesOpenSslOnRandomMessages) {
  // The arguments are the OpenSSL cipher, the block size, our side, the number of cases and the
  // seed. With 8-byte blocks a message has 0 to 512 blocks, and the fixed seed makes a failing
  // case repeatable.
  qvtest::RunDifferential({"DES-EDE3-ECB", 24, false}, 8, FrontEnd(24, false), 500, 0xDE5101);
  qvtest::RunDifferential({"DES-EDE3-CBC", 24, true}, 8, FrontEnd(24, true), 500, 0xDE5102);
  qvtest::RunDifferential({"DES-EDE-ECB", 16, false}, 8, FrontEnd(16, false), 300, 0xDE5103);
  qvtest::RunDifferential({"DES-EDE-CBC", 16, true}, 8, FrontEnd(16, true), 300, 0xDE5104);
  qvtest::RunDifferential({"DES-EDE3-ECB", 24, false}, 8, KeyObject<CTDESKey>(false), 200,
                          0xDE5105);
  qvtest::RunDifferential({"DES-EDE3-CBC", 24, true}, 8, KeyObject<CTDESKey>(true), 200, 0xDE5106);
}

TEST(DES, SingleDesMatchesOpenSslOnRandomMessages) {
  // Without this check OracleCrypt would record a failure for every case when OpenSSL cannot
  // supply single DES.
  if (!qvtest::OracleHas("DES-ECB")) GTEST_SKIP() << "OpenSSL's legacy provider is not available";
  qvtest::RunDifferential({"DES-ECB", 8, false}, 8, FrontEnd(8, false), 800, 0xDE5201);
  qvtest::RunDifferential({"DES-CBC", 8, true}, 8, FrontEnd(8, true), 800, 0xDE5202);
  qvtest::RunDifferential({"DES-ECB", 8, false}, 8, KeyObject<CDESKey>(false), 300, 0xDE5203);
  qvtest::RunDifferential({"DES-CBC", 8, true}, 8, KeyObject<CDESKey>(true), 300, 0xDE5204);
}

}  // namespace
