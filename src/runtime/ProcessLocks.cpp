#include "runtime/ProcessLocks.h"

#include "platform/NoDestroy.h"

CNSMutexInProcess& GetCsDevice() {
  static plat::CNoDestroy<CNSMutexInProcess> cs;
  return *cs;
}

CNSMutexInProcess& GetCsCacheFactory() {
  static plat::CNoDestroy<CNSMutexInProcess> cs;
  return *cs;
}
