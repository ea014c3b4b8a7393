#pragma once
// The process-wide in-process locks. Made on first use and never destroyed,
// so exit-time destructors and late callers can still take them.

#include "runtime/NSMutexInProcess.h"

// g_csDevice: the device layer's device map and PIN-cache creation.
CNSMutexInProcess& GetCsDevice();
// g_csCacheFactory: the cache factory.
CNSMutexInProcess& GetCsCacheFactory();
