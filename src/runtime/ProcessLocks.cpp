/*
 * Hands out two process-wide locks and holds both across fork, so no other thread is inside their
 * guarded sections when the child's memory is copied.
 */
#include "runtime/ProcessLocks.h"

#include "platform/NoDestroy.h"
#include "platform/System.h"

CNSMutexInProcess& GetCsDevice() {
  // Initialisation of a local static is thread-safe, so racing first callers get the same lock.
  static plat::CNoDestroy<CNSMutexInProcess> cs;
  return *cs;
}

CNSMutexInProcess& GetCsCacheFactory() {
  static plat::CNoDestroy<CNSMutexInProcess> cs;
  return *cs;
}

namespace {

void DeviceForkPrepare() { GetCsDevice().Lock(0xFFFFFFFF); }
void DeviceForkParent() { GetCsDevice().Unlock(); }
void DeviceForkChild() { GetCsDevice().ReinitInChild(); }
void CacheFactoryForkPrepare() { GetCsCacheFactory().Lock(0xFFFFFFFF); }
void CacheFactoryForkParent() { GetCsCacheFactory().Unlock(); }
void CacheFactoryForkChild() { GetCsCacheFactory().ReinitInChild(); }

// The initialiser runs for its side effect, registering both handler sets; the value is not read.
[[maybe_unused]] const bool g_bForkHandlersRegistered = [] {
  plat::RegisterForkHandlers(plat::EForkOrder::kDeviceMap, DeviceForkPrepare, DeviceForkParent, DeviceForkChild);
  plat::RegisterForkHandlers(plat::EForkOrder::kCacheFactory, CacheFactoryForkPrepare, CacheFactoryForkParent,
                             CacheFactoryForkChild);
  return true;
}();

}  // namespace
