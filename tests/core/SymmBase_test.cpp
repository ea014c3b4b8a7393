/*
 * Checks the state that CSymmBase keeps for an engine: key, IV, mode and padding, and the length
 * markers that tell an unset key or IV from a set one. A small subclass answers the cipher
 * operations with stubs that do no work, so the results come from the base's own setters, getters
 * and destructor. Keys enter through the subclass, while IV, mode and padding go through the
 * public setters. No object is shared between tests, so they can run in any order.
 */
#include "core/SymmBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

// The base alone: the engine operations are not what is tested here.
class CTestSymm final : public CSymmBase {
 public:
  // Writes the base's fields directly, bypassing SetKey. There is no bounds check: ulLen must fit
  // m_abKey, and the tests pass 16 and 32.
  void GiveKey(const uint8_t* pbKey, uint32_t ulLen) {
    std::memcpy(m_abKey, pbKey, ulLen);
    m_ulKeyLen = ulLen;
  }
  QVRESULT DestroyKey() override { return QVR_OK; }
  // The length alone decides, so a key of all zero bytes still counts as set.
  bool IsKeySet() const override { return m_ulKeyLen != kSymmUnset; }
  QVRESULT EncryptInit() override { return QVR_OK; }
  QVRESULT EncryptUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return QVR_OK; }
  QVRESULT EncryptFinal(uint8_t*, uint32_t*) override { return QVR_OK; }
  QVRESULT Encrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return QVR_OK; }
  QVRESULT DecryptInit() override { return QVR_OK; }
  QVRESULT DecryptUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) override {
    return QVR_OK;
  }
  QVRESULT DecryptFinal(uint8_t*, uint32_t*, uint32_t) override { return QVR_OK; }
  QVRESULT Decrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return QVR_OK; }

 private:
  void EndOperation() override {}
  uint8_t* WorkBuffer() override { return nullptr; }
  QVRESULT CipherHeldAndInput(bool, const uint8_t*, uint32_t, uint8_t*, uint32_t) override {
    return QVR_OK;
  }
  QVRESULT EncipherPadded(uint8_t*, uint32_t, uint8_t*) override { return QVR_OK; }
  QVRESULT DecipherHeldBlock() override { return QVR_OK; }
  QVRESULT CipherStream(bool, bool, const uint8_t*, uint32_t, uint8_t*) override { return QVR_OK; }
  uint8_t* FinalScratch(uint32_t) override { return nullptr; }
  QVRESULT DecryptWhole(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return QVR_OK; }
};

TEST(SymmBase, FreshEngineHasNothingSet) {
  CTestSymm e;
  EXPECT_EQ(e.GetKeyLen(), 65535u);
  EXPECT_EQ(e.GetBlockLen(), 65535u);
  EXPECT_EQ(e.GetIVLen(), 65535u);
  EXPECT_EQ(e.GetMode(), kSymmModeECB);
  EXPECT_EQ(e.GetPadding(), kSymmPaddingNone);
  EXPECT_EQ(e.GetBufferedLen(), 0u);
  EXPECT_EQ(e.SetIDeviceAndSessionKeyCache(nullptr, nullptr), QVR_OK);
  const uint8_t key[16] = {};
  EXPECT_EQ(e.SetKey(0x010A, key), QVR_ALG_INVALID);
  // Same algorithm as the line before but a null key, and the answer changes: the pointer is
  // checked before the algorithm.
  EXPECT_EQ(e.SetKey(0x010A, nullptr), QVR_INVALID_PARAM);
}

TEST(SymmBase, GetKeyChecksInOrder) {
  CTestSymm e;
  uint32_t len = 0;
  // The buffer is null and the length 0 as well, so this result shows that the missing key is
  // reported first.
  EXPECT_EQ(e.GetKey(nullptr, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  e.GiveKey(key, 16);
  uint8_t out[32] = {};
  len = 16;
  EXPECT_EQ(e.GetKey(nullptr, &len), QVR_INVALID_PARAM);
  EXPECT_EQ(e.GetKey(out, nullptr), QVR_INVALID_PARAM);
  len = 15;
  EXPECT_EQ(e.GetKey(out, &len), QVR_BUFFER_TOO_SMALL);
  // The length goes in as capacity and comes back as size: 32 in, 16 out.
  len = 32;
  ASSERT_EQ(e.GetKey(out, &len), QVR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::memcmp(out, key, 16), 0);
}

TEST(SymmBase, SettersRefuseOutOfRangeAndKeepTheOldValue) {
  CTestSymm e;
  // One byte more than the longest IV accepted, so the refused call with 33 still points at
  // readable memory.
  std::vector<uint8_t> iv(33);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(e.SetIV(iv.data(), 32), QVR_OK);
  EXPECT_EQ(e.GetIVLen(), 32u);
  EXPECT_EQ(e.SetIV(iv.data(), 33), QVR_INVALID_PARAM);
  EXPECT_EQ(e.SetIV(nullptr, 16), QVR_INVALID_PARAM);
  EXPECT_EQ(e.GetIVLen(), 32u);
  uint8_t out[32];
  uint32_t len = 32;
  ASSERT_EQ(e.GetIV(out, &len), QVR_OK);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(std::memcmp(out, iv.data(), 32), 0);

  struct Case {
    uint32_t value;
    bool padOk;
    bool modeOk;
  };
  // Zero is a valid padding but not a valid mode. 4 is the first value past both ranges, and
  // 0xFFFFFFFF would slip under an upper limit compared as signed, where it is -1.
  const Case cases[] = {{0, true, false}, {1, true, true}, {2, true, true},
                        {3, true, true},  {4, false, false}, {0xFFFFFFFF, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CTestSymm s;
    // Known values to fall back on: after a refused 4, padding must still read 2 and mode 1.
    ASSERT_EQ(s.SetPadding(2), QVR_OK);
    ASSERT_EQ(s.SetMode(1), QVR_OK);
    EXPECT_EQ(s.SetPadding(c.value), c.padOk ? QVR_OK : QVR_INVALID_PARAM);
    EXPECT_EQ(s.GetPadding(), c.padOk ? c.value : 2u);
    EXPECT_EQ(s.SetMode(c.value), c.modeOk ? QVR_OK : QVR_INVALID_PARAM);
    EXPECT_EQ(s.GetMode(), c.modeOk ? c.value : 1u);
  }
}

TEST(SymmBase, GetIVReportsExactlyWhatWasSetAndNeverReadsPastTheField) {
  CTestSymm e;
  uint8_t out[64];
  uint32_t len = sizeof(out);
  // No IV yet: the length is the marker 65535, nothing to copy.
  EXPECT_EQ(e.GetIV(out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // Unlike GetKey, the null buffer is reported ahead of the missing value, as no IV is set yet.
  EXPECT_EQ(e.GetIV(nullptr, &len), QVR_INVALID_PARAM);
  const uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(e.SetIV(iv, 8), QVR_OK);
  len = 7;
  EXPECT_EQ(e.GetIV(out, &len), QVR_BUFFER_TOO_SMALL);
  len = 8;
  ASSERT_EQ(e.GetIV(out, &len), QVR_OK);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(std::memcmp(out, iv, 8), 0);
  // An IV of length 0 is set, not unset: GetIV then succeeds even with a capacity of 0.
  const uint8_t none = 0;
  ASSERT_EQ(e.SetIV(&none, 0), QVR_OK);
  len = 0;
  EXPECT_EQ(e.GetIV(out, &len), QVR_OK);
  EXPECT_EQ(len, 0u);
}

// The key and IV must not survive in the engine's memory once it is gone.
TEST(SymmBase, DestructionWipesKeyAndIV) {
  // The test owns these bytes, so they can still be searched after the destructor has run; alignas
  // makes them fit for placement new.
  alignas(CTestSymm) unsigned char storage[sizeof(CTestSymm)];
  uint8_t key[32], iv[32];
  for (int i = 0; i < 32; ++i) {
    // Key bytes fall in 0x40 to 0x5F and IV bytes in 0xC0 to 0xDF, without repeats, so a match
    // tells which of the two survived and zeroed memory matches neither.
    key[i] = static_cast<uint8_t>(0x5A ^ i);
    iv[i] = static_cast<uint8_t>(0xC3 ^ i);
  }
  auto* e = new (storage) CTestSymm();
  e->GiveKey(key, 32);
  ASSERT_EQ(e->SetIV(iv, 32), QVR_OK);
  e->~CTestSymm();
  auto contains = [&](const uint8_t* needle) {
    // Slides byte by byte, as the fields' offsets are not assumed; the bound keeps the last 8-byte
    // window inside storage.
    for (size_t i = 0; i + 8 <= sizeof(storage); ++i)
      if (std::memcmp(storage + i, needle, 8) == 0) return true;
    return false;
  };
  // Looks for each quarter by itself, so a partial wipe shows too: clearing just the first 16
  // bytes would leave the quarters at 16 and 24 to be found.
  for (int off = 0; off < 32; off += 8) {
    EXPECT_FALSE(contains(key + off)) << off;
    EXPECT_FALSE(contains(iv + off)) << off;
  }
}

}  // namespace
