// The session-key cache: whole records by key, entries by offset, and the
// compare-and-set that keeps engines from taking each other's card slots.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "CacheTestKit.h"
#include "cache/Cache.h"

namespace {

using cachetest::CachePtr;
using cachetest::CRawMemory;
using cachetest::OpenCache;
using cachetest::Sn;

// Every field of every entry differs, so a swapped field or entry cannot pass. Entry 1, for
// example, is 1001, 0xA0B0C001, 0x11, 0x55667701.
SessionKeyInfo SampleInfo() {
  SessionKeyInfo info{};
  for (uint32_t i = 0; i < kSessionKeyEntryCount; ++i) {
    info.entry[i] = {1000 + i, 0xA0B0C000 + i, 0x10 + i, 0x55667700 + i};
  }
  return info;
}

class CacheSessionKeyTest : public cachetest::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    m_name = Name("sk");
    m_cache = OpenCache(m_name, QV_CACHE_TYPE_SESSION_KEY);
    ASSERT_NE(m_cache, nullptr);
    // The size is the 8-byte header plus 8 records of 545 bytes, 8 + 4360 = 4368.
    ASSERT_TRUE(m_raw.Open(m_name, 4368));
    const SessionKeyInfo info = SampleInfo();
    // The record must be stored before FindOffset, as a key without a record has no offset to
    // find.
    ASSERT_EQ(m_cache->SetInfo(m_sn.data(), 16, &info, 0), QVR_OK);
    ASSERT_EQ(m_cache->FindOffset(m_sn.data(), 16, &m_dwOffset), 1);
  }
  // Reads the record back by the offset found in SetUp, which stays valid because storing again
  // under the same key reuses the record.
  SessionKeyInfo Stored() {
    SessionKeyInfo info{};
    EXPECT_EQ(m_cache->GetInfoEx(m_dwOffset, &info, 0), QVR_OK);
    return info;
  }
  std::string m_name;
  const std::string m_sn = Sn(3);
  CachePtr m_cache;
  CRawMemory m_raw;
  uint32_t m_dwOffset = 0;
};

TEST_F(CacheSessionKeyTest, WholeRecordByKeyAndByOffset) {
  const SessionKeyInfo info = SampleInfo();
  SessionKeyInfo byKey{};
  ASSERT_EQ(m_cache->GetInfo(m_sn.data(), 16, &byKey, 0), QVR_OK);
  EXPECT_EQ(std::memcmp(&byKey, &info, sizeof info), 0);
  SessionKeyInfo byOffset = Stored();
  EXPECT_EQ(std::memcmp(&byOffset, &info, sizeof info), 0);
  // Little-endian fields from data offset 0, nothing after the 48 bytes.
  EXPECT_EQ(m_raw.Word(m_dwOffset + kCacheRecordDataOffset), 1000u);
  // Entries take 16 bytes, so 44 is 2 * 16 + 12: the state of entry 2, the last one.
  EXPECT_EQ(m_raw.Word(m_dwOffset + kCacheRecordDataOffset + 44), 0x55667702u);
  EXPECT_EQ(m_raw.Word(m_dwOffset + kCacheRecordDataOffset + 48), 0u);
  EXPECT_EQ(m_cache->GetInfoEx(kCacheNoOffset, &byOffset, 0), QVR_INVALID_PARAM);
  // An offset must be exactly where a record starts. One byte further is refused even though it
  // lies inside a record.
  EXPECT_EQ(m_cache->GetInfoEx(m_dwOffset + 1, &byOffset, 0), QVR_INVALID_PARAM);
}

TEST_F(CacheSessionKeyTest, SetInfoExWritesOrComparesAndSets) {
  const SessionKeyInfo base = SampleInfo();
  const SSessionKeyEntry& e1 = base.entry[1];
  struct Case {
    const char* what;
    uint32_t ulMode;
    // In the order of the entry's fields: process ID, object tag, key ID, state.
    std::array<uint32_t, 4> values;
    // A bit mask of the fields that must match: 1 is the process ID, 2 the object tag, 4 the key
    // ID. A value whose bit is clear is ignored, so 1 passes with a tag and key ID of 0.
    uint32_t ulCompare;
    // Bit 8 stores the state, and only its low byte. State 0x55667701 with value 0x1234AB becomes
    // 0x556677AB. Without the bit, a match still answers QVR_OK and changes nothing.
    uint32_t ulStore;
    uint32_t ulEntry;
    QVRESULT expected;
    uint32_t dwStateAfter;  // entry 1's state; other fields never change in mode 2
  };
  // The entry index is checked as well: the record has entries 0 to 2, so 3 answers
  // QVR_KEY_NOT_FOUND in both modes. A failed comparison answers QVR_OBJECT_ERROR.
  const Case cases[] = {
      {"pid differs", 2, {999, e1.dwObjectTag, e1.dwKeyID, 0x03}, 1, 8, 1, QVR_OBJECT_ERROR, e1.dwState},
      {"pid matches", 2, {e1.dwProcessID, 0, 0, 0x1234AB}, 1, 8, 1, QVR_OK, (e1.dwState & ~0xFFu) | 0xAB},
      {"tag differs", 2, {e1.dwProcessID, 1, e1.dwKeyID, 0x03}, 3, 8, 1, QVR_OBJECT_ERROR, e1.dwState},
      {"key id differs", 2, {e1.dwProcessID, e1.dwObjectTag, 7, 0x03}, 7, 8, 1, QVR_OBJECT_ERROR, e1.dwState},
      {"all match",
       2,
       {e1.dwProcessID, e1.dwObjectTag, e1.dwKeyID, 0x03},
       7,
       8,
       1,
       QVR_OK,
       (e1.dwState & ~0xFFu) | 0x03},
      {"nothing compared", 2, {0, 0, 0, 0x04}, 0, 8, 1, QVR_OK, (e1.dwState & ~0xFFu) | 0x04},
      {"match without store", 2, {e1.dwProcessID, 0, 0, 0x05}, 1, 0, 1, QVR_OK, e1.dwState},
      {"entry 3", 2, {e1.dwProcessID, 0, 0, 0x05}, 1, 8, 3, QVR_KEY_NOT_FOUND, e1.dwState},
      {"entry 3, write", 3, {1, 2, 3, 4}, 0, 0, 3, QVR_KEY_NOT_FOUND, e1.dwState},
      {"mode 1", 1, {1, 2, 3, 4}, 0, 0, 1, QVR_INVALID_PARAM, e1.dwState},
      {"mode 4", 4, {1, 2, 3, 4}, 0, 0, 1, QVR_INVALID_PARAM, e1.dwState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the whole record back before each case, so one case's store does not reach the next.
    ASSERT_EQ(m_cache->SetInfo(m_sn.data(), 16, &base, 0), QVR_OK);
    EXPECT_EQ(m_cache->SetInfoEx(m_dwOffset, c.ulMode, c.values.data(), c.ulCompare, c.ulStore, c.ulEntry),
              c.expected);
    SessionKeyInfo expected = base;
    expected.entry[1].dwState = c.dwStateAfter;
    // The whole record is compared, which also shows that entries 0 and 2 and the other fields of
    // entry 1 are unchanged.
    SessionKeyInfo after = Stored();
    EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
  }

  // Mode 3 writes the whole entry and only it.
  const uint32_t values[4] = {41, 42, 43, 44};
  ASSERT_EQ(m_cache->SetInfoEx(m_dwOffset, 3, values, 0, 0, 2), QVR_OK);
  // The last case was refused, so the record still equalled base before this write.
  SessionKeyInfo expected = base;
  expected.entry[2] = {41, 42, 43, 44};
  SessionKeyInfo after = Stored();
  EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
}

TEST_F(CacheSessionKeyTest, SetInfoExRefusesOffsetsWithoutARecord) {
  const uint32_t values[4] = {1, 2, 3, 4};
  // The no-offset value and a null buffer answer QVR_INVALID_PARAM. The other bad offsets below
  // get QVR_OBJECT_ERROR.
  EXPECT_EQ(m_cache->SetInfoEx(kCacheNoOffset, 3, values, 0, 0, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_cache->SetInfoEx(m_dwOffset, 3, nullptr, 0, 0, 0), QVR_INVALID_PARAM);
  // In order: the header's start, a byte inside the header, the data part of the record, the end
  // of the memory (8 + 4360 = 4368), and a value so high that adding a record size would wrap
  // around 32 bits.
  for (uint32_t bad : {0u, 7u, m_dwOffset + 33, 8u + 8 * 545u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(m_cache->SetInfoEx(bad, 3, values, 0, 0, 0), QVR_OBJECT_ERROR);
  }
  SessionKeyInfo after = Stored();
  const SessionKeyInfo base = SampleInfo();
  EXPECT_EQ(std::memcmp(&after, &base, sizeof after), 0);
}

// The SKF layer's and the token core's pointers are two objects on one
// memory: each sees the other's writes at the same offset.
TEST_F(CacheSessionKeyTest, ProcessWidePointersShareTheMemory) {
  // This is the shared name rather than one made by Name(), so it has to be registered for
  // clean-up by hand.
  m_cleanup.AddName(kCacheSessionKeyShareMemoryName);
  ASSERT_EQ(GetICache(&g_pSessionKeyCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY),
            QVR_OK);
  ASSERT_EQ(GetICache(&g_pTokenSessionKeyCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY),
            QVR_OK);
  ICache* pSkf = g_pSessionKeyCache.load();
  ICache* pCore = g_pTokenSessionKeyCache.load();
  ASSERT_TRUE(pSkf != nullptr && pCore != nullptr && pSkf != pCore);
  // Set already: left as it is.
  EXPECT_EQ(GetICache(&g_pSessionKeyCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY),
            QVR_OK);
  EXPECT_EQ(g_pSessionKeyCache.load(), pSkf);

  const SessionKeyInfo info = SampleInfo();
  ASSERT_EQ(pSkf->SetInfo(m_sn.data(), 16, &info, 0), QVR_OK);
  uint32_t dwOffset = 0;
  // The lookup goes through the other object, and the offset it gives is then used through both.
  // That works because offsets count from the start of the memory and are not addresses.
  ASSERT_EQ(pCore->FindOffset(m_sn.data(), 16, &dwOffset), 1);
  const uint32_t values[4] = {7, 8, 9, 3};
  ASSERT_EQ(pCore->SetInfoEx(dwOffset, 3, values, 0, 0, 0), QVR_OK);
  SessionKeyInfo seen{};
  ASSERT_EQ(pSkf->GetInfoEx(dwOffset, &seen, 0), QVR_OK);
  EXPECT_EQ(seen.entry[0].dwProcessID, 7u);
  EXPECT_EQ(seen.entry[0].dwState, 3u);

  // Emptied as well as released: GetICache keeps a pointer that is set, so a stale one would be
  // handed on to the next caller.
  g_pSessionKeyCache.exchange(nullptr)->Release();
  g_pTokenSessionKeyCache.exchange(nullptr)->Release();
}

}  // namespace
