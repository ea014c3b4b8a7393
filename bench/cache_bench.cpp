// Costs of the record caches on their hot paths: a hit must cost
// microseconds where the card read it replaces costs a millisecond. A
// device-cache item is read on every application switch (target: under
// 5 us uncontended); the PIN cache's login flag on every login-state check,
// at the cost of its record key and the deciphering of the item's blocks.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cache/Cache.h"
#include "crypto/DES.h"
#include "crypto/SeedKey.h"
#include "platform/NamedObject.h"
#include "support/BenchMain.h"

namespace {

std::string Sn(unsigned i) {
  char text[17];
  std::snprintf(text, sizeof text, "%016X", 0x2A5F0000u + i);
  return text;
}

// A cache of its own name, filled with nRecords tokens; removed at the end.
class CBenchCache {
 public:
  CBenchCache(const char* szName, uint32_t dwType, unsigned nRecords) : m_name(szName) {
    GetICache(&m_pCache, szName, dwType);
    if (m_pCache == nullptr) return;
    for (unsigned i = 0; i < nRecords; ++i) {
      const std::string sn = Sn(i);
      uint8_t item[352] = {1};
      uint32_t ulItem = dwType == QV_CACHE_TYPE_DEV   ? QV_CACHE_INFO_VALID
                        : dwType == QV_CACHE_TYPE_PIN ? QV_CACHE_PIN_LOGIN
                                                      : 0;
      m_pCache->SetInfo(sn.data(), 16, item, ulItem);
      if (dwType == QV_CACHE_TYPE_DEV) {
        uint16_t wDf = 0x4F02;
        m_pCache->SetInfo(sn.data(), 16, &wDf, QV_CACHE_INFO_CURRENT_DF);
      }
    }
  }
  ~CBenchCache() {
    if (m_pCache != nullptr) m_pCache->Release();
    plat::RemoveNamedObject(plat::NamedObjectName(m_name));
    plat::RemoveNamedObject(plat::NamedObjectName(kCacheMutexName));
  }
  ICache* Get() const { return m_pCache; }

 private:
  std::string m_name;
  ICache* m_pCache = nullptr;
};

// range(0): the record's place, 0 the first and 7 the last of eight.
void BM_DevCacheGetInfoHit(benchmark::State& state) {
  CBenchCache cache("bench-cache-dev", QV_CACHE_TYPE_DEV, 8);
  if (cache.Get() == nullptr) return state.SkipWithError("open failed");
  const std::string sn = Sn(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    uint16_t wDf = 0;
    QVRESULT rv = cache.Get()->GetInfo(sn.data(), 16, &wDf, QV_CACHE_INFO_CURRENT_DF);
    benchmark::DoNotOptimize(rv);
    benchmark::DoNotOptimize(wDf);
  }
}
BENCHMARK(BM_DevCacheGetInfoHit)->Arg(0)->Arg(7);

void BM_DevCacheGetInfoExHit(benchmark::State& state) {
  CBenchCache cache("bench-cache-dev", QV_CACHE_TYPE_DEV, 8);
  if (cache.Get() == nullptr) return state.SkipWithError("open failed");
  const std::string sn = Sn(7);
  uint32_t dwOffset = 0;
  cache.Get()->FindOffset(sn.data(), 16, &dwOffset);
  for (auto _ : state) {
    uint16_t wDf = 0;
    QVRESULT rv = cache.Get()->GetInfoEx(dwOffset, &wDf, QV_CACHE_INFO_CURRENT_DF);
    benchmark::DoNotOptimize(rv);
    benchmark::DoNotOptimize(wDf);
  }
}
BENCHMARK(BM_DevCacheGetInfoExHit);

void BM_DevCacheSetInfo(benchmark::State& state) {
  CBenchCache cache("bench-cache-dev", QV_CACHE_TYPE_DEV, 8);
  if (cache.Get() == nullptr) return state.SkipWithError("open failed");
  const std::string sn = Sn(7);
  uint16_t wDf = 0x4F03;
  for (auto _ : state) {
    QVRESULT rv = cache.Get()->SetInfo(sn.data(), 16, &wDf, QV_CACHE_INFO_CURRENT_DF);
    benchmark::DoNotOptimize(rv);
  }
}
BENCHMARK(BM_DevCacheSetInfo);

// The login flag of the last of 32 tokens.
void BM_PinCacheGetLogin(benchmark::State& state) {
  CBenchCache cache("bench-cache-pin", QV_CACHE_TYPE_PIN, 32);
  if (cache.Get() == nullptr) return state.SkipWithError("open failed");
  const std::string sn = Sn(31);
  for (auto _ : state) {
    uint8_t bLogin = 0;
    QVRESULT rv = cache.Get()->GetInfo(sn.data(), 16, &bLogin, QV_CACHE_PIN_LOGIN);
    benchmark::DoNotOptimize(rv);
    benchmark::DoNotOptimize(bLogin);
  }
}
BENCHMARK(BM_PinCacheGetLogin);

void BM_PinCacheSetLogin(benchmark::State& state) {
  CBenchCache cache("bench-cache-pin", QV_CACHE_TYPE_PIN, 32);
  if (cache.Get() == nullptr) return state.SkipWithError("open failed");
  const std::string sn = Sn(31);
  uint8_t bLogin = 1;
  for (auto _ : state) {
    QVRESULT rv = cache.Get()->SetInfo(sn.data(), 16, &bLogin, QV_CACHE_PIN_LOGIN);
    benchmark::DoNotOptimize(rv);
  }
}
BENCHMARK(BM_PinCacheSetLogin);

// For comparison: what one record costs when all 512 bytes are deciphered
// (the record key, then 64 triple-DES blocks).
void BM_PinRecordWholeDecipher(benchmark::State& state) {
  const std::string sn = Sn(31);
  uint8_t data[512] = {};
  for (auto _ : state) {
    uint8_t key[24] = {};
    DeriveSeedKey(reinterpret_cast<const uint8_t*>(sn.data()), 16, nullptr, 0, kSeedKeySelectorRecord, key,
                  16, kSeedKeyMode);
    std::memcpy(key + 16, key, 8);
    CTDESKey tdes(key);
    uint8_t iv[8] = {};
    tdes.DecryptCBC(data, 64, data, iv);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_PinRecordWholeDecipher);

void BM_SessionKeyCompareAndSet(benchmark::State& state) {
  CBenchCache cache("bench-cache-sk", QV_CACHE_TYPE_SESSION_KEY, 8);
  if (cache.Get() == nullptr) return state.SkipWithError("open failed");
  const std::string sn = Sn(7);
  uint32_t dwOffset = 0;
  cache.Get()->FindOffset(sn.data(), 16, &dwOffset);
  const uint32_t values[4] = {0, 0, 0, 3};
  for (auto _ : state) {
    QVRESULT rv =
        cache.Get()->SetInfoEx(dwOffset, QV_CACHE_SETEX_COMPARE, values,
                               QV_CACHE_CMP_PROCESS_ID | QV_CACHE_CMP_OBJECT_TAG, QV_CACHE_STORE_STATE, 1);
    benchmark::DoNotOptimize(rv);
  }
}
BENCHMARK(BM_SessionKeyCompareAndSet);

}  // namespace
