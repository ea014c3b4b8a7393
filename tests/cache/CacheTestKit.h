#pragma once
// Helpers of the cache tests: caches held by a smart pointer, a raw view of
// a cache's memory as another process sees it, names of each test's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cache/Cache.h"
#include "platform/SharedMemory.h"
#include "support/CachePtr.h"
#include "support/Rendezvous.h"

namespace cachetest {

using qvtest::CachePtr;

inline CachePtr OpenCache(const std::string& name, uint32_t dwType) {
  ICache* pCache = nullptr;
  GetICache(&pCache, name.c_str(), dwType);
  return CachePtr(pCache);
}

inline uint32_t MemorySizeOfType(uint32_t dwType) {
  return CacheMemorySize(dwType == QV_CACHE_TYPE_PIN ? kCachePinRecords : kCacheDevRecords);
}

// The serial number text of token i: 16 upper-case hex digits.
inline std::string Sn(unsigned i) {
  char text[17];
  std::snprintf(text, sizeof text, "%016X", 0x2A5F0000u + i);
  return text;
}

// A cache's memory, held open beside the cache objects. It opens only when
// the memory has nSize bytes as the platform compares sizes (exactly on
// Linux, in whole pages on Windows), and shows those nSize bytes.
class CRawMemory {
 public:
  bool Open(const std::string& name, size_t nSize) {
    return m_memory.Open(name, nSize, false) == plat::ObjResult::kOk;
  }
  uint8_t* Data() const { return static_cast<uint8_t*>(m_memory.Data()); }
  size_t Size() const { return m_memory.Size(); }
  uint32_t Word(size_t offset) const {
    uint32_t w;
    std::memcpy(&w, Data() + offset, sizeof w);
    return w;
  }
  void SetWord(size_t offset, uint32_t w) { std::memcpy(Data() + offset, &w, sizeof w); }
  uint32_t Count() const { return Word(0); }
  uint32_t RecordSize() const { return Word(4); }
  uint8_t* Record(uint32_t i) const { return Data() + kCacheHeaderSize + i * kCacheRecordSize; }
  uint8_t* DataOf(uint32_t i) const { return Record(i) + kCacheRecordDataOffset; }

 private:
  plat::CSharedMemory m_memory;
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { m_cleanup.AddName(kCacheMutexName); }
  // A mapping name of this test's own, removed after it.
  std::string Name(const char* what) {
    std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + what;
    m_cleanup.AddName(name);
    return name;
  }
  qvtest::ObjectCleanup m_cleanup;
};

}  // namespace cachetest
