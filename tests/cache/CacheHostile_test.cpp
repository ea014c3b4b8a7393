// Contents another process wrote into a cache memory are never trusted as
// bounds: oversized counts, odd record sizes and key lengths stay harmless
// (this suite runs under AddressSanitizer too).

#include <gtest/gtest.h>

#include <algorithm>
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

// Every count here is above the records of any cache.
struct HostileHeader {
  uint32_t dwCount;
  uint32_t dwRecordSize;
};
const HostileHeader kHeaders[] = {
    {0xFFFFFFFF, 0}, {0xFFFFFFFF, 1}, {0x80000000, 545}, {33, 545}, {33, 0xFFFFFFFF}, {40, 7},
};
const uint32_t kTypes[] = {QV_CACHE_TYPE_DEV, QV_CACHE_TYPE_PIN, QV_CACHE_TYPE_SESSION_KEY,
                           QV_CACHE_TYPE_FORMAT_INFO};

class CacheHostileTest : public cachetest::CacheTest {};

// Every record is taken, with the key bytes of sn but a key length no key
// can have, and junk data.
void FillWithJunk(CRawMemory& raw, const std::string& sn, HostileHeader header) {
  for (size_t i = 0; i < raw.Size(); ++i) raw.Data()[i] = static_cast<uint8_t>(i * 131 + 7);
  const uint32_t nRecords = static_cast<uint32_t>((raw.Size() - kCacheHeaderSize) / kCacheRecordSize);
  for (uint32_t i = 0; i < nRecords; ++i) {
    std::memcpy(raw.Record(i), sn.data(), sn.size());
    raw.Record(i)[kCacheRecordKeyLenOffset] = static_cast<uint8_t>(0xF0 + i % 16);
  }
  raw.SetWord(0, header.dwCount);
  raw.SetWord(4, header.dwRecordSize);
}

TEST_F(CacheHostileTest, ForgedHeadersAndKeyLengthsStayInsideTheMemory) {
  const std::string sn = Sn(1);
  for (uint32_t dwType : kTypes) {
    static const char* const kWhat[] = {"", "dev", "pin", "sk", "fmt"};
    const std::string name = Name(kWhat[dwType]);
    CachePtr cache = OpenCache(name, dwType);
    ASSERT_NE(cache, nullptr);
    CRawMemory raw;
    ASSERT_TRUE(raw.Open(name, cachetest::MemorySizeOfType(dwType)));
    const uint32_t nRecords = static_cast<uint32_t>((raw.Size() - kCacheHeaderSize) / kCacheRecordSize);
    const uint32_t dwLast = kCacheHeaderSize + (nRecords - 1) * kCacheRecordSize;
    for (const HostileHeader& header : kHeaders) {
      SCOPED_TRACE(testing::Message()
                   << "type " << dwType << " count " << header.dwCount << " size " << header.dwRecordSize);
      FillWithJunk(raw, sn, header);
      std::array<uint8_t, 512> buffer{};
      buffer[0] = 1;
      const QVRESULT full = dwType == QV_CACHE_TYPE_FORMAT_INFO ? QVR_INVALID_PARAM : QVR_OBJECT_ERROR;
      const uint32_t item = dwType == QV_CACHE_TYPE_PIN ? QV_CACHE_PIN_LOGIN : QV_CACHE_INFO_VALID;
      EXPECT_EQ(cache->GetInfo(sn.data(), 16, buffer.data(), item), QVR_INVALID_PARAM);
      EXPECT_EQ(cache->SetInfo(sn.data(), 16, buffer.data(), item), full);
      uint32_t dwOffset = 0;
      EXPECT_EQ(cache->FindOffset(sn.data(), 16, &dwOffset), 0);
      EXPECT_EQ(cache->Remove(sn.data(), 16), 0);
      // By offset: the last record is read in place, the next one refused.
      const uint32_t values[4] = {1, 2, 3, 4};
      if (dwType == QV_CACHE_TYPE_DEV) {
        EXPECT_EQ(cache->GetInfoEx(dwLast, buffer.data(), QV_CACHE_INFO_APP_TABLE), QVR_OK);
        EXPECT_EQ(cache->GetInfoEx(dwLast + kCacheRecordSize, buffer.data(), QV_CACHE_INFO_APP_TABLE),
                  QVR_INVALID_PARAM);
      }
      if (dwType == QV_CACHE_TYPE_SESSION_KEY) {
        EXPECT_EQ(cache->GetInfoEx(dwLast, buffer.data(), 0), QVR_OK);
        EXPECT_EQ(cache->SetInfoEx(dwLast, QV_CACHE_SETEX_WRITE, values, 0, 0, 2), QVR_OK);
        EXPECT_EQ(cache->SetInfoEx(dwLast + kCacheRecordSize, QV_CACHE_SETEX_WRITE, values, 0, 0, 2),
                  QVR_OBJECT_ERROR);
      }
      EXPECT_EQ(raw.Count(), header.dwCount);

      // A free record is taken and cleaned of what lay there; the forged
      // header is not extended.
      raw.Record(nRecords - 1)[kCacheRecordKeyLenOffset] = 0;
      buffer.fill(0);
      buffer[0] = 1;
      EXPECT_EQ(cache->SetInfo(sn.data(), 16, buffer.data(), item), QVR_OK);
      EXPECT_EQ(cache->FindOffset(sn.data(), 16, &dwOffset), 1);
      EXPECT_EQ(dwOffset, dwLast);
      EXPECT_EQ(raw.Count(), header.dwCount);
      if (dwType != QV_CACHE_TYPE_PIN) {
        EXPECT_TRUE(std::all_of(raw.DataOf(nRecords - 1) + 4, raw.DataOf(nRecords - 1) + 512,
                                [](uint8_t b) { return b == 0; }));
      }
      buffer.fill(0);
      EXPECT_EQ(cache->GetInfo(sn.data(), 16, buffer.data(), item), QVR_OK);
      EXPECT_EQ(buffer[0], 1);
    }
    EXPECT_EQ(cache->Clear(), QVR_OK);
    EXPECT_TRUE(std::all_of(raw.Data(), raw.Data() + raw.Size(), [](uint8_t b) { return b == 0; }));
  }
}

// A count below the records in use hides them; the next new key is
// appended at the count and the junk it lands on is cleared first.
TEST_F(CacheHostileTest, ShortCountAppendsOverCleanedJunk) {
  const std::string name = Name("dev");
  CachePtr cache = OpenCache(name, QV_CACHE_TYPE_DEV);
  ASSERT_NE(cache, nullptr);
  CRawMemory raw;
  ASSERT_TRUE(raw.Open(name, 4368));
  FillWithJunk(raw, Sn(9), {0, 0});
  uint16_t wDf = 0x3F00;
  ASSERT_EQ(cache->SetInfo(Sn(1).data(), 16, &wDf, QV_CACHE_INFO_CURRENT_DF), QVR_OK);
  EXPECT_EQ(raw.Count(), 1u);
  EXPECT_EQ(raw.RecordSize(), 545u);
  uint8_t expected[512] = {};
  expected[4] = 0x00;
  expected[5] = 0x3F;
  EXPECT_EQ(std::memcmp(raw.DataOf(0), expected, sizeof expected), 0);
  EXPECT_TRUE(std::all_of(raw.Record(0) + 16, raw.Record(0) + 32, [](uint8_t b) { return b == 0; }));
}

}  // namespace
