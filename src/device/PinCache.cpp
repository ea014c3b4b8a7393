#include "device/PinCache.h"

#include <atomic>

#include "runtime/ProcessLocks.h"

namespace {

std::atomic<ICache*> g_pPinCache{nullptr};
bool g_bPinCacheTried = false;  // under g_csDevice

}  // namespace

void CreatePinCache() {
  CNSAutoLock lock(&GetCsDevice());
  if (g_bPinCacheTried) return;
  g_bPinCacheTried = true;
  // The record caches are not part of the library yet: the device layer runs
  // without login memory until GetICache(kPinCacheName, kPinCacheType) is
  // there to make the cache here.
}

ICache* GetPinCache() { return g_pPinCache.load(std::memory_order_acquire); }
