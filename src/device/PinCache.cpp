/*
 * Makes the process's PIN cache once under the device lock and hands it out through an atomic
 * pointer that GetPinCache loads without locking.
 */
#include "device/PinCache.h"

#include "runtime/Log.h"
#include "runtime/ProcessLocks.h"

void CreatePinCache() {
  CNSAutoLock lock(&GetCsDevice());
  if (g_pPinCache.load(std::memory_order_acquire) != nullptr) return;
  const QVRESULT rv = GetICache(&g_pPinCache, kCachePinShareMemoryName, QV_CACHE_TYPE_PIN);
  if (rv != QVR_OK) QVLOG_WRN("GetICache(%s) failed. rv = 0x%08x", kCachePinShareMemoryName, rv);
}

ICache* GetPinCache() { return g_pPinCache.load(std::memory_order_acquire); }
