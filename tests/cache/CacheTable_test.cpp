// The record table every cache shares, shown through the device cache (and
// the format cache where it answers differently).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "CacheTestKit.h"
#include "cache/Cache.h"
#include "support/Child.h"
#include "support/TempSettings.h"

namespace {

using cachetest::CachePtr;
using cachetest::CRawMemory;
using cachetest::OpenCache;
using cachetest::Sn;

// Each test gets a device cache on a memory of its own and a raw view of the same bytes. Calls go
// in through the cache, and the layout they leave is checked through the view.
class CacheTableTest : public cachetest::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    m_name = Name("dev");
    m_cache = OpenCache(m_name, QV_CACHE_TYPE_DEV);
    ASSERT_NE(m_cache, nullptr);
    // The device cache's memory: 8 records of 545 bytes after the header.
    ASSERT_TRUE(m_raw.Open(m_name, 4368));
  }
  QVRESULT SetDf(const std::string& sn, uint16_t wDf) {
    return m_cache->SetInfo(sn.data(), static_cast<uint32_t>(sn.size()), &wDf, QV_CACHE_INFO_CURRENT_DF);
  }
  // Gives 0 when the read fails without writing, so callers that must tell a miss from a stored 0
  // pass pRv.
  uint16_t GetDf(const std::string& sn, QVRESULT* pRv = nullptr) {
    uint16_t wDf = 0;
    QVRESULT rv =
        m_cache->GetInfo(sn.data(), static_cast<uint32_t>(sn.size()), &wDf, QV_CACHE_INFO_CURRENT_DF);
    if (pRv != nullptr) *pRv = rv;
    return wDf;
  }
  // The result of the lookup is dropped, so this is meant for keys known to have a record. For a
  // missing key it returns kCacheNoOffset.
  uint32_t OffsetOf(const std::string& sn) {
    uint32_t dwOffset = 0;
    m_cache->FindOffset(sn.data(), static_cast<uint32_t>(sn.size()), &dwOffset);
    return dwOffset;
  }
  std::string m_name;
  CachePtr m_cache;
  CRawMemory m_raw;
};

TEST_F(CacheTableTest, FirstKeyOfANewMemoryGoesToOffset8) {
  // A new memory is all zero. The count and the record size are written with the first record, not
  // when the cache is opened.
  EXPECT_EQ(m_raw.Count(), 0u);
  EXPECT_EQ(m_raw.RecordSize(), 0u);
  ASSERT_EQ(SetDf(Sn(1), 0x4F02), QVR_OK);
  EXPECT_EQ(m_raw.Count(), 1u);
  EXPECT_EQ(m_raw.RecordSize(), 545u);
  EXPECT_EQ(OffsetOf(Sn(1)), 8u);
  // Key zero-filled without terminator, its length, the item at data offset 4.
  std::array<uint8_t, 32> key{};
  const std::string sn = Sn(1);
  std::copy(sn.begin(), sn.end(), key.begin());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), m_raw.Record(0)));
  EXPECT_EQ(m_raw.Record(0)[32], 16);
  // The DF is stored low byte first: 0x4F02 lies as 02 4F.
  EXPECT_EQ(m_raw.DataOf(0)[4], 0x02);
  EXPECT_EQ(m_raw.DataOf(0)[5], 0x4F);
  EXPECT_EQ(GetDf(Sn(1)), 0x4F02);
}

TEST_F(CacheTableTest, RemovedRecordIsReusedAndTheCountStays) {
  ASSERT_EQ(SetDf(Sn(1), 0x3F00), QVR_OK);
  ASSERT_EQ(SetDf(Sn(2), 0x4F03), QVR_OK);
  EXPECT_EQ(m_cache->Remove(Sn(1).data(), 16), 1);
  // Removing a key that has no record is not an error, it just removes nothing.
  EXPECT_EQ(m_cache->Remove(Sn(1).data(), 16), 0);
  // The range covers all 545 bytes of the first record, so the key and the length are wiped with
  // the data.
  EXPECT_TRUE(std::all_of(m_raw.Record(0), m_raw.Record(1), [](uint8_t b) { return b == 0; }));
  QVRESULT rv = QVR_OK;
  GetDf(Sn(1), &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);

  ASSERT_EQ(SetDf(Sn(3), 0x4F04), QVR_OK);
  // The new key takes the first free record, not the next one at the end.
  EXPECT_EQ(OffsetOf(Sn(3)), 8u);
  // The count tells how far records have been used, not how many are live. Lowering it on Remove
  // would put Sn(2) in the second record out of reach.
  EXPECT_EQ(m_raw.Count(), 2u);
  EXPECT_EQ(GetDf(Sn(2)), 0x4F03);
  EXPECT_EQ(GetDf(Sn(3)), 0x4F04);
}

TEST_F(CacheTableTest, NinthKeyIsRefusedAndTheEightStayReadable) {
  for (unsigned i = 0; i < 8; ++i) ASSERT_EQ(SetDf(Sn(i), static_cast<uint16_t>(0x4F00 + i)), QVR_OK);
  // All 8 records are taken and none is evicted for the new key.
  EXPECT_EQ(SetDf(Sn(8), 0x4F08), QVR_OBJECT_ERROR);
  EXPECT_EQ(m_raw.Count(), 8u);
  for (unsigned i = 0; i < 8; ++i) {
    // Starts as something other than QVR_OK, so the check below needs GetInfo to have answered.
    QVRESULT rv = 1;
    EXPECT_EQ(GetDf(Sn(i), &rv), 0x4F00 + i);
    EXPECT_EQ(rv, QVR_OK);
  }
  // An existing key still takes new items, and a freed record the new key.
  EXPECT_EQ(SetDf(Sn(7), 0x3F00), QVR_OK);
  ASSERT_EQ(m_cache->Remove(Sn(4).data(), 16), 1);
  EXPECT_EQ(SetDf(Sn(8), 0x4F08), QVR_OK);
  // Sn(4) was the fifth record, at 8 + 4 * 545 = 2188, and the new key takes exactly that place.
  EXPECT_EQ(OffsetOf(Sn(8)), 8u + 4 * 545);
}

TEST_F(CacheTableTest, FullFormatCacheAnswersInvalidParam) {
  CachePtr format = OpenCache(Name("fmt"), QV_CACHE_TYPE_FORMAT_INFO);
  ASSERT_NE(format, nullptr);
  std::array<uint8_t, 168> record{};
  for (unsigned i = 0; i < 8; ++i) {
    // One byte carries the index, enough to tell the eight records apart when one is read back.
    record[7] = static_cast<uint8_t>(i);
    ASSERT_EQ(format->SetInfo(Sn(i).data(), 16, record.data(), 0), QVR_OK);
  }
  // The device cache answers QVR_OBJECT_ERROR in the same situation, so callers cannot test for a
  // full table with one code for both types.
  EXPECT_EQ(format->SetInfo(Sn(8).data(), 16, record.data(), 0), QVR_INVALID_PARAM);
  std::array<uint8_t, 168> out{};
  ASSERT_EQ(format->GetInfo(Sn(5).data(), 16, out.data(), 0), QVR_OK);
  EXPECT_EQ(out[7], 5);
}

TEST_F(CacheTableTest, ReadsAndRefusedWritesLeaveTheMemoryAlone) {
  QVRESULT rv = QVR_OK;
  GetDf(Sn(1), &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);
  uint32_t dwValue = 1;
  // Items 7 and 14 are just outside the device cache's range of 8 to 13.
  EXPECT_EQ(m_cache->SetInfo(Sn(1).data(), 16, &dwValue, 7), QVR_INVALID_PARAM);
  EXPECT_EQ(m_cache->SetInfo(Sn(1).data(), 16, &dwValue, 14), QVR_INVALID_PARAM);
  EXPECT_EQ(m_cache->Remove(Sn(1).data(), 16), 0);
  uint32_t dwOffset = 0;
  EXPECT_EQ(m_cache->FindOffset(Sn(1).data(), 16, &dwOffset), 0);
  // A miss overwrites the caller's offset, so an old value is not left to be used by mistake.
  EXPECT_EQ(dwOffset, kCacheNoOffset);
  // Even the header is still zero, which shows that the arguments are checked before a record is
  // taken.
  EXPECT_TRUE(std::all_of(m_raw.Data(), m_raw.Data() + m_raw.Size(), [](uint8_t b) { return b == 0; }));
}

TEST_F(CacheTableTest, EveryDeviceItemHasItsPlace) {
  struct Case {
    uint32_t ulItem;
    uint32_t ulOffset;
    uint32_t ulSize;
  };
  // Each row is the item, its offset in the data and its size. Item 9 ends at 6 and item 10 starts
  // at 8, so two bytes between them are unused. Item 13 ends at 56 + 352 = 408.
  const Case cases[] = {{8, 0, 4}, {9, 4, 2}, {10, 8, 4}, {11, 12, 4}, {12, 16, 40}, {13, 56, 352}};
  const std::string sn = Sn(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ulItem);
    // One byte longer than the largest item, so that a read running past its item can be seen.
    std::array<uint8_t, 353> in{}, out{};
    // The first byte depends on the item: item 8 starts with 0x81, item 9 with 0x91. Data landing
    // in another item's place would not match.
    for (uint32_t i = 0; i < c.ulSize; ++i) in[i] = static_cast<uint8_t>(c.ulItem * 16 + i + 1);
    ASSERT_EQ(m_cache->SetInfo(sn.data(), 16, in.data(), c.ulItem), QVR_OK);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + c.ulSize, m_raw.DataOf(0) + c.ulOffset));
    ASSERT_EQ(m_cache->GetInfo(sn.data(), 16, out.data(), c.ulItem), QVR_OK);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + c.ulSize, out.begin()));
    // The item ends where it should: the byte after it is the next item's.
    EXPECT_EQ(out[c.ulSize], 0);
  }
  // Nothing past the application table was touched.
  EXPECT_TRUE(std::all_of(m_raw.DataOf(0) + 408, m_raw.DataOf(0) + 512, [](uint8_t b) { return b == 0; }));
}

// The flag guards reads by offset only. GetInfo by key returns items whether or not it is set, as
// the other tests here rely on.
TEST_F(CacheTableTest, GetInfoExNeedsTheCachedFlagExceptForTheFlagItself) {
  const std::string sn = Sn(1);
  uint16_t wDf = 0x4F02;
  ASSERT_EQ(m_cache->SetInfo(sn.data(), 16, &wDf, QV_CACHE_INFO_CURRENT_DF), QVR_OK);
  const uint32_t dwOffset = OffsetOf(sn);
  // Neither 0 nor 1, so the 0 expected below must have been written by the call.
  uint32_t dwFlag = 7;
  EXPECT_EQ(m_cache->GetInfoEx(dwOffset, &dwFlag, QV_CACHE_INFO_VALID), QVR_OK);
  EXPECT_EQ(dwFlag, 0u);
  uint8_t out[352] = {};
  EXPECT_EQ(m_cache->GetInfoEx(dwOffset, out, QV_CACHE_INFO_CURRENT_DF), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // Item 14 does not exist, but the missing flag is reported first. Once the flag is set, the same
  // call answers QVR_INVALID_PARAM.
  EXPECT_EQ(m_cache->GetInfoEx(dwOffset, out, 14), QVR_KEY_OPERATION_NOT_INITIALIZED);

  // Storing the flag in the same record opens its other items to reads by offset. The DF stored
  // earlier is still there.
  dwFlag = 1;
  ASSERT_EQ(m_cache->SetInfo(sn.data(), 16, &dwFlag, QV_CACHE_INFO_VALID), QVR_OK);
  uint16_t wOut = 0;
  EXPECT_EQ(m_cache->GetInfoEx(dwOffset, &wOut, QV_CACHE_INFO_CURRENT_DF), QVR_OK);
  EXPECT_EQ(wOut, 0x4F02);
  EXPECT_EQ(m_cache->GetInfoEx(dwOffset, out, QV_CACHE_INFO_APP_TABLE), QVR_OK);
  EXPECT_EQ(m_cache->GetInfoEx(dwOffset, out, 14), QVR_INVALID_PARAM);
  EXPECT_EQ(m_cache->GetInfoEx(dwOffset, out, 7), QVR_INVALID_PARAM);

  // Offsets that no record starts at.
  for (uint32_t bad : {kCacheNoOffset, 0u, 4u, 9u, 8u + 544u, 8u + 8 * 545u, 0x7FFFFFFFu}) {
    // Offsets 0 and 4 are the header's two words, 9 is one byte into the first record, 552 is its
    // last byte and 4368 is the end of the memory. The item read is the flag, which needs no flag
    // set, so the offset alone causes the refusal.
    SCOPED_TRACE(bad);
    EXPECT_EQ(m_cache->GetInfoEx(bad, out, QV_CACHE_INFO_VALID), QVR_INVALID_PARAM);
  }
  EXPECT_EQ(m_cache->GetInfoEx(dwOffset, nullptr, QV_CACHE_INFO_VALID), QVR_INVALID_PARAM);
}

TEST_F(CacheTableTest, BadArgumentsAreRefused) {
  const std::string sn = Sn(1);
  const std::string longKey(33, 'A');
  uint32_t dwValue = 1;
  struct Case {
    const char* pKey;
    uint32_t ulLen;
    bool bBuffer;
  };
  // Each case has one fault: a null key, an empty key, a key one byte too long, and a null buffer.
  const Case cases[] = {
      {nullptr, 16, true}, {sn.data(), 0, true}, {longKey.data(), 33, true}, {sn.data(), 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ulLen);
    void* pBuffer = c.bBuffer ? &dwValue : nullptr;
    EXPECT_EQ(m_cache->SetInfo(c.pKey, c.ulLen, pBuffer, QV_CACHE_INFO_VALID), QVR_INVALID_PARAM);
    EXPECT_EQ(m_cache->GetInfo(c.pKey, c.ulLen, pBuffer, QV_CACHE_INFO_VALID), QVR_INVALID_PARAM);
  }
  // Remove and FindOffset return a count of records, so bad arguments give 0 here and not an error
  // code.
  EXPECT_EQ(m_cache->Remove(nullptr, 16), 0);
  EXPECT_EQ(m_cache->FindOffset(sn.data(), 16, nullptr), 0);
  // Writing by offset is not offered by the device cache, even with a well-formed offset and mode.
  EXPECT_EQ(m_cache->SetInfoEx(8, QV_CACHE_SETEX_WRITE, &dwValue, 0, 0, 0), QVR_NOT_SUPPORTED);
  EXPECT_EQ(m_raw.Count(), 0u);

  // A 32-byte key is the longest and is kept whole.
  const std::string key32(32, 'K');
  ASSERT_EQ(m_cache->SetInfo(key32.data(), 32, &dwValue, QV_CACHE_INFO_VALID), QVR_OK);
  // The longest key leaves no zero byte behind it, so its end is known only from the length byte.
  EXPECT_EQ(m_raw.Record(0)[32], 32);
  // Keys match by length and bytes: a prefix is another key.
  EXPECT_EQ(m_cache->GetInfo(key32.data(), 31, &dwValue, QV_CACHE_INFO_VALID), QVR_INVALID_PARAM);
}

TEST_F(CacheTableTest, ClearZeroesHeaderAndRecords) {
  ASSERT_EQ(SetDf(Sn(1), 0x3F00), QVR_OK);
  // A second record, so that the check covers more than the header and the first record.
  ASSERT_EQ(SetDf(Sn(2), 0x3F00), QVR_OK);
  EXPECT_EQ(m_cache->Clear(), QVR_OK);
  EXPECT_TRUE(std::all_of(m_raw.Data(), m_raw.Data() + m_raw.Size(), [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(SetDf(Sn(2), 0x3F00), QVR_OK);
  // Sn(2) was at 8 + 545 = 553 before. After Clear the table fills from the start again, and the
  // header is set up anew by this write.
  EXPECT_EQ(OffsetOf(Sn(2)), 8u);
}

TEST_F(CacheTableTest, FactoryMakesOnceAndRefusesWhatItCannotOpen) {
  ICache* pCache = nullptr;
  const std::string name = Name("factory");
  ASSERT_EQ(GetICache(&pCache, name.c_str(), QV_CACHE_TYPE_DEV), QVR_OK);
  ASSERT_NE(pCache, nullptr);
  // Kept to show that the second call makes no new object: the pointer stays the same, and one
  // Release is enough.
  ICache* pFirst = pCache;
  EXPECT_EQ(GetICache(&pCache, name.c_str(), QV_CACHE_TYPE_DEV), QVR_OK);
  EXPECT_EQ(pCache, pFirst);
  pCache->Release();

  ICache* pOther = nullptr;
  EXPECT_EQ(GetICache(&pOther, name.c_str(), 0), QVR_INVALID_PARAM);
  EXPECT_EQ(GetICache(&pOther, name.c_str(), 5), QVR_INVALID_PARAM);
  EXPECT_EQ(GetICache(&pOther, nullptr, QV_CACHE_TYPE_DEV), QVR_INVALID_PARAM);
  EXPECT_EQ(GetICache(&pOther, "", QV_CACHE_TYPE_DEV), QVR_INVALID_PARAM);
  // A name of 260 characters is refused as an argument, before any memory is opened.
  EXPECT_EQ(GetICache(&pOther, std::string(260, 'n').c_str(), QV_CACHE_TYPE_DEV), QVR_INVALID_PARAM);
  // GetICache takes plain pointers as well as the process-wide ones, so the cast says which kind
  // of null is meant.
  EXPECT_EQ(GetICache(static_cast<ICache**>(nullptr), name.c_str(), QV_CACHE_TYPE_DEV), QVR_INVALID_PARAM);
  EXPECT_EQ(pOther, nullptr);
  // The device cache's memory is held (by the fixture) at 4368 bytes: a PIN
  // cache of 17448 bytes on the same name is refused, never mapped past its end.
  EXPECT_EQ(GetICache(&pOther, m_name.c_str(), QV_CACHE_TYPE_PIN), QVR_FAILED);
  // A failed open leaves the caller's pointer null, so there is nothing to release.
  EXPECT_EQ(pOther, nullptr);

  // Operations a typed cache does not give.
  CachePtr pin = OpenCache(Name("pin"), QV_CACHE_TYPE_PIN);
  CachePtr format = OpenCache(Name("fmt"), QV_CACHE_TYPE_FORMAT_INFO);
  ASSERT_TRUE(pin && format);
  uint8_t out[168];
  const uint32_t values[4] = {};
  // The answer is about the type of cache, not the offset: no record was ever stored in these two
  // memories.
  EXPECT_EQ(pin->GetInfoEx(8, out, QV_CACHE_PIN_LOGIN), QVR_NOT_SUPPORTED);
  EXPECT_EQ(format->GetInfoEx(8, out, 0), QVR_NOT_SUPPORTED);
  EXPECT_EQ(pin->SetInfoEx(8, QV_CACHE_SETEX_WRITE, values, 0, 0, 0), QVR_NOT_SUPPORTED);
  EXPECT_EQ(format->SetInfoEx(8, QV_CACHE_SETEX_WRITE, values, 0, 0, 0), QVR_NOT_SUPPORTED);
}

// args: memory name, serial number, DF to store; optionally a marker to
// touch once stored and one to wait for before leaving.
QV_TEST_CHILD(CacheStoreDf) {
  CachePtr cache = OpenCache(args[0], QV_CACHE_TYPE_DEV);
  if (!cache) return 2;
  // The text is read as hexadecimal, so "4F05" becomes 0x4F05.
  uint16_t wDf = static_cast<uint16_t>(std::stoi(args[2], nullptr, 16));
  if (cache->SetInfo(args[1].data(), static_cast<uint32_t>(args[1].size()), &wDf, QV_CACHE_INFO_CURRENT_DF) !=
      0)
    return 3;
  // The two markers are used only when both are given. With three arguments the child stores and
  // leaves at once.
  if (args.size() > 4) {
    qvtest::TouchFile(args[3]);
    // The cache stays open during this wait, which keeps the memory alive until the parent has
    // looked at it.
    if (!qvtest::WaitForFile(args[4])) return 4;
  }
  return 0;
}

TEST_F(CacheTableTest, RecordOfAnotherProcessIsSeenAndGoesWithTheLastHolder) {
  // The fixture holds this memory too, so the record outlives the child that wrote it.
  ASSERT_EQ(qvtest::RunChild("CacheStoreDf", {m_name, Sn(1), "4F05"}), 0);
  EXPECT_EQ(GetDf(Sn(1)), 0x4F05);

  // A memory held by no process but a child: once the child is gone, the
  // next opener finds no record (no stale current DF survives a replug).
  const std::string lone = Name("lone");
  qvtest::TempDir dir;
  const std::string stored = dir.Path() + "/stored", marker = dir.Path() + "/go";
  pid_t pid = qvtest::SpawnChild("CacheStoreDf", {lone, Sn(2), "4F06", stored, marker});
  // Opening earlier could make this process the first holder, or find the memory before the record
  // is in it.
  ASSERT_TRUE(qvtest::WaitForFile(stored));
  {
    // Closed at the end of this block, before the child is told to go. Otherwise this process
    // would still be a holder and the memory would not go away.
    CachePtr seen = OpenCache(lone, QV_CACHE_TYPE_DEV);
    ASSERT_NE(seen, nullptr);
    uint16_t wDf = 0;
    EXPECT_EQ(seen->GetInfo(Sn(2).data(), 16, &wDf, QV_CACHE_INFO_CURRENT_DF), QVR_OK);
    EXPECT_EQ(wDf, 0x4F06);
  }
  qvtest::TouchFile(marker);
  // The child must have exited before the next open, or its hold could still carry the old record
  // over.
  ASSERT_EQ(qvtest::WaitChild(pid), 0);
  CachePtr after = OpenCache(lone, QV_CACHE_TYPE_DEV);
  ASSERT_NE(after, nullptr);
  uint32_t dwOffset = 0;
  EXPECT_EQ(after->FindOffset(Sn(2).data(), 16, &dwOffset), 0);
  CRawMemory raw;
  ASSERT_TRUE(raw.Open(lone, 4368));
  // The count is 0 too, so this is a fresh memory and not the old one with its record removed,
  // which would have kept its count.
  EXPECT_EQ(raw.Count(), 0u);
}

}  // namespace
