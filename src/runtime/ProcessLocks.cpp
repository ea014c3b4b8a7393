#include "runtime/ProcessLocks.h"

CNSMutexInProcess& GetCsDevice() {
  static CNSMutexInProcess* cs = new CNSMutexInProcess;  // never destroyed
  return *cs;
}

CNSMutexInProcess& GetCsCacheFactory() {
  static CNSMutexInProcess* cs = new CNSMutexInProcess;  // never destroyed
  return *cs;
}
