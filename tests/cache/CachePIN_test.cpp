// The PIN cache: enciphered records the sibling modules can read, checked
// against OpenSSL's two-key triple-DES.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "CacheTestKit.h"
#include "cache/Cache.h"
#include "crypto/SeedKey.h"
#include "support/Child.h"

namespace {

using cachetest::CachePtr;
using cachetest::CRawMemory;
using cachetest::OpenCache;
using cachetest::Sn;
using Data = std::array<uint8_t, 512>;

// DES-EDE-CBC (K1 K2 K1) with a zero IV under the record key of sn.
Data OracleCipher(const std::string& sn, const Data& in, bool bEncrypt) {
  // Sixteen bytes are the two DES keys K1 and K2. The serial number is the seed, so each token
  // gets its own key.
  uint8_t key[16] = {};
  EXPECT_EQ(DeriveSeedKey(reinterpret_cast<const uint8_t*>(sn.data()), static_cast<uint32_t>(sn.size()),
                          nullptr, 0, 64, key, 16, 1),
            QVR_OK);
  const uint8_t iv[8] = {};
  Data out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key, iv, bEncrypt ? 1 : 0), 1);
  // The data is whole blocks, 64 of 8 bytes. With padding on, deciphering would hold back the last
  // block and n would be 504 instead of 512. It also makes a final call unnecessary.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(n, 512);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class CachePINTest : public cachetest::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // The name is kept because the raw view has to open the same memory as the cache. Both close
    // before the base class's m_cleanup is destroyed, since derived members go first.
    m_name = Name("pin");
    m_cache = OpenCache(m_name, QV_CACHE_TYPE_PIN);
    ASSERT_NE(m_cache, nullptr);
    // 32 records of 545 bytes after the header.
    ASSERT_TRUE(m_raw.Open(m_name, 17448));
  }
  QVRESULT SetLogin(const std::string& sn, uint8_t bFlag) {
    return m_cache->SetInfo(sn.data(), static_cast<uint32_t>(sn.size()), &bFlag, QV_CACHE_PIN_LOGIN);
  }
  uint8_t GetLogin(const std::string& sn, QVRESULT* pRv = nullptr) {
    // A value no test stores, so a read that fails without writing is not taken for a flag of 0 or
    // 1.
    uint8_t bFlag = 0xEE;
    QVRESULT rv = m_cache->GetInfo(sn.data(), static_cast<uint32_t>(sn.size()), &bFlag, QV_CACHE_PIN_LOGIN);
    if (pRv != nullptr) *pRv = rv;
    return bFlag;
  }
  // Copies the 512 bytes as they lie in memory, still enciphered, so a later write does not change
  // what a test compares.
  Data StoredData(uint32_t i) const {
    Data d;
    std::copy(m_raw.DataOf(i), m_raw.DataOf(i) + 512, d.begin());
    return d;
  }
  std::string m_name;
  CachePtr m_cache;
  CRawMemory m_raw;
};

TEST_F(CachePINTest, ItemsRoundTripAndStayApart) {
  const std::string sn = Sn(1);
  // The state fills plaintext bytes 0 to 16 and the login flag is byte 17. Bytes 16 and 17 share
  // the third cipher block, so writing one item has to decipher and keep part of the other.
  std::array<uint8_t, 17> state;
  for (size_t i = 0; i < state.size(); ++i) state[i] = static_cast<uint8_t>(0xC0 + i);
  ASSERT_EQ(m_cache->SetInfo(sn.data(), 16, state.data(), QV_CACHE_PIN_STATE), QVR_OK);
  ASSERT_EQ(SetLogin(sn, 1), QVR_OK);
  std::array<uint8_t, 18> out{};  // one byte more than the item
  ASSERT_EQ(m_cache->GetInfo(sn.data(), 16, out.data(), QV_CACHE_PIN_STATE), QVR_OK);
  EXPECT_TRUE(std::equal(state.begin(), state.end(), out.begin()));
  EXPECT_EQ(out[17], 0);
  EXPECT_EQ(GetLogin(sn), 1);
  // Clearing the flag rewrites the shared block. The state is read again below to show that its
  // last byte, 0xD0, came through.
  ASSERT_EQ(SetLogin(sn, 0), QVR_OK);
  EXPECT_EQ(GetLogin(sn), 0);
  ASSERT_EQ(m_cache->GetInfo(sn.data(), 16, out.data(), QV_CACHE_PIN_STATE), QVR_OK);
  EXPECT_TRUE(std::equal(state.begin(), state.end(), out.begin()));

  QVRESULT rv = QVR_OK;
  // No record was made for this serial number. The answer is the same as for the removed one
  // below.
  GetLogin(Sn(2), &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);
  EXPECT_EQ(m_cache->Remove(sn.data(), 16), 1);
  GetLogin(sn, &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);
}

TEST_F(CachePINTest, RecordHoldsKeyInClearAndDataUnderTheRecordCipher) {
  const std::string sn = Sn(1);
  ASSERT_EQ(SetLogin(sn, 1), QVR_OK);
  // The record starts with a 32-byte key field: 16 characters, 16 zero bytes, then the length at
  // byte 32. The data follows at byte 33.
  EXPECT_TRUE(std::equal(sn.begin(), sn.end(), m_raw.Record(0)));
  EXPECT_TRUE(std::all_of(m_raw.Record(0) + 16, m_raw.Record(0) + 32, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(m_raw.Record(0)[32], 16);
  // A new record starts from all-zero plaintext, so after one login write only byte 17 differs
  // from zero.
  Data plain{};
  plain[17] = 1;
  EXPECT_EQ(StoredData(0), OracleCipher(sn, plain, true));
}

TEST_F(CachePINTest, SameDataUnderTwoSerialNumbersDiffers) {
  ASSERT_EQ(SetLogin(Sn(1), 1), QVR_OK);
  ASSERT_EQ(SetLogin(Sn(2), 1), QVR_OK);
  // Plaintext bytes 0 to 7 are zero in both records and the IV is zero too, so a difference in the
  // first block can only come from the key.
  const Data a = StoredData(0), b = StoredData(1);
  EXPECT_NE(a, b);
  // Not a shared block either: the first blocks differ already.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 8, b.begin()));
}

// Reading deciphers only the blocks of the item: on any ciphertext it gives
// what deciphering the whole record gives.
TEST_F(CachePINTest, ItemReadsMatchTheWholeRecordDecipheredOnAnyCiphertext) {
  const std::string sn = Sn(7);
  // Makes the record with a valid key and length. Only its data is replaced below, so the lookup
  // still finds it.
  ASSERT_EQ(SetLogin(sn, 1), QVR_OK);
  Data cipher;
  // Gives 11, 48, 85 and so on modulo 256. Since 37 is odd, no value repeats within 256 bytes and
  // neighbouring blocks differ.
  for (size_t i = 0; i < cipher.size(); ++i) cipher[i] = static_cast<uint8_t>(i * 37 + 11);
  std::copy(cipher.begin(), cipher.end(), m_raw.DataOf(0));
  const Data plain = OracleCipher(sn, cipher, false);
  std::array<uint8_t, 17> state{};
  ASSERT_EQ(m_cache->GetInfo(sn.data(), 16, state.data(), QV_CACHE_PIN_STATE), QVR_OK);
  EXPECT_TRUE(std::equal(state.begin(), state.end(), plain.begin()));
  // Byte 17 lies in the third block, so reading it needs the second ciphertext block for the CBC
  // chaining. A wrong chaining value would show here.
  EXPECT_EQ(GetLogin(sn), plain[17]);
  // A write keeps every other plaintext byte.
  ASSERT_EQ(SetLogin(sn, 0x5A), QVR_OK);
  // The comparison is made on plaintext because, in CBC, changing byte 17 changes the ciphertext
  // of its own block and of those after it.
  Data expected = plain;
  expected[17] = 0x5A;
  EXPECT_EQ(OracleCipher(sn, StoredData(0), false), expected);
}

TEST_F(CachePINTest, KeysOutsideTheSeedLengthsAndOtherItemsAreRefused) {
  struct Case {
    uint32_t ulLen;
    QVRESULT expected;
  };
  const std::string key(33, 'S');
  // The lengths sit on both sides of the limits: 8 and 32 are the shortest and longest accepted, 7
  // and 33 are just outside.
  const Case cases[] = {
      {0, QVR_INVALID_PARAM}, {7, QVR_INVALID_PARAM}, {8, QVR_OK}, {32, QVR_OK}, {33, QVR_INVALID_PARAM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ulLen);
    uint8_t bFlag = 1;
    EXPECT_EQ(m_cache->SetInfo(key.data(), c.ulLen, &bFlag, QV_CACHE_PIN_LOGIN), c.expected);
    // Reset so that a refused read must leave 0, while an accepted one brings back the 1 stored
    // above.
    bFlag = 0;
    EXPECT_EQ(m_cache->GetInfo(key.data(), c.ulLen, &bFlag, QV_CACHE_PIN_LOGIN), c.expected);
    EXPECT_EQ(bFlag, c.expected == QVR_OK ? 1 : 0);
  }
  // The 8-byte and the 32-byte key are runs of the same letter but count as two keys. The refused
  // lengths made no record.
  EXPECT_EQ(m_raw.Count(), 2u);
  uint8_t buffer[32] = {1};
  // A key of valid length, so the refusals below are due to the item number or the null buffer.
  const std::string sn = Sn(9);
  for (uint32_t ulItem : {0u, 2u, 7u, 9u, 13u}) {
    EXPECT_EQ(m_cache->SetInfo(sn.data(), 16, buffer, ulItem), QVR_INVALID_PARAM) << ulItem;
  }
  EXPECT_EQ(m_cache->SetInfo(sn.data(), 16, nullptr, QV_CACHE_PIN_LOGIN), QVR_INVALID_PARAM);
  // This key has a record, so the null buffer alone is the reason for the refusal.
  EXPECT_EQ(m_cache->GetInfo(key.data(), 8, nullptr, QV_CACHE_PIN_LOGIN), QVR_INVALID_PARAM);
  EXPECT_EQ(m_raw.Count(), 2u);
}

TEST_F(CachePINTest, ThirtyTwoTokensFit) {
  // Each token stores its own index, so a record mixed up with another shows when they are read
  // back.
  for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(SetLogin(Sn(i), static_cast<uint8_t>(i)), QVR_OK) << i;
  // The table does not evict: the 33rd key is refused, and the loop below shows the 32 records
  // unchanged.
  EXPECT_EQ(SetLogin(Sn(32), 1), QVR_OBJECT_ERROR);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(GetLogin(Sn(i)), i);
}

// args: PIN memory name, serial number.
QV_TEST_CHILD(CacheSetLogin) {
  CachePtr cache = OpenCache(args[0], QV_CACHE_TYPE_PIN);
  if (!cache) return 2;
  uint8_t bFlag = 1;
  return cache->SetInfo(args[1].data(), static_cast<uint32_t>(args[1].size()), &bFlag, QV_CACHE_PIN_LOGIN) ==
                 0
             ? 0
             : 3;
}

TEST_F(CachePINTest, LoginOfAnotherProcessIsSeen) {
  const std::string sn = Sn(4);
  // The child has exited when its code is compared. The fixture's own hold on the memory keeps the
  // record alive until the read.
  ASSERT_EQ(qvtest::RunChild("CacheSetLogin", {m_name, sn}), 0);
  EXPECT_EQ(GetLogin(sn), 1);
}

}  // namespace
