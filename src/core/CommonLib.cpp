/*
 * Builds and tears down the process-wide objects of the token core in two halves, which
 * QVSafeCommonLibInit runs in opposite orders for attach and detach. The objects are reached
 * through global atomic pointers, and teardown swaps or sets each of these to null before the
 * object behind it is freed. A repeated detach therefore finds null there and frees nothing twice.
 */
#include "core/CommonLib.h"

#include "cache/Cache.h"
#include "core/PKCSObjectChangeEventShareMemory.h"
#include "core/SlotInfoShareMemory.h"
#include "core/TokenMgr.h"
#include "core/monitor/MonitorDev.h"
#include "device/DeviceFactory.h"
#include "device/FileInAppShareMemory.h"
#include "device/InProcessSharedPreference.h"
#include "device/LargeFileInAppShareMemory.h"
#include "runtime/Log.h"
#include "runtime/ProcessLocks.h"

std::atomic<const void*> g_hModule{nullptr};
std::atomic<IInProcessSharedPreference*> g_pIInProcessSharedPreference{nullptr};

namespace {

template <typename Memory>
void OpenMemory(Memory* pMemory, const char* szWhat) {
  // Open answers 1 for success. A failure is only logged and the attach goes on, so one missing
  // memory does not stop the library from loading.
  if (pMemory->Open() != 1) QVLOG_ERR("CommonLibProcessAttach2 %s::Open failed.", szWhat);
}

template <typename Memory>
void DeleteMemory(std::atomic<Memory*>& global) {
  // The exchange hands the old pointer to one caller only, and deleting null does nothing, so this
  // may run when the memory was never made.
  delete global.exchange(nullptr);
}

// Cleared before the release, so that nothing after the detach (another
// attach, a late caller) reaches a cache that is gone.
void ReleaseCache(std::atomic<ICache*>& global) {
  if (ICache* pCache = global.exchange(nullptr)) pCache->Release();
}

}  // namespace

int CommonLibProcessDetachHelper(uint32_t dwReason) {
  if (dwReason != QV_DLL_PROCESS_DETACH) return 1;
  ReleaseFileInAppShareMemory();
  ReleaseLargeFileInAppShareMemory();
  // The global pointer is cleared before the object is released, so a caller that loads it from
  // here on gets null and not an object being taken down.
  g_pIInProcessSharedPreference.store(nullptr);
  ReleaseIInProcessSharedPreference();
  return 1;
}

int CommonLibProcessAttach(uint32_t dwReason) {
  if (dwReason == QV_DLL_PROCESS_ATTACH) {
    CommonLibProcessDetachHelper(dwReason);
    // Made now, in this order, and kept until exit.
    GetCsDevice();
    GetCsCacheFactory();
  } else if (dwReason == QV_DLL_PROCESS_DETACH) {
    CommonLibProcessDetachHelper(dwReason);
    ReleaseCache(g_pPinCache);
    ForgetDevNames();
  }
  return 1;
}

int CommonLibProcessAttach2(const void* hModule, uint32_t dwReason, void*) {
  if (dwReason == QV_DLL_PROCESS_ATTACH) {
    OpenMemory(CSlotInfoShareMemory::GetInstance(), "CSlotInfoShareMemory");
    OpenMemory(GetPKCSObjectChangeEventShareMemory(), "CPKCSObjectChangeEventShareMemory");
    g_hModule.store(hModule);
    g_pIInProcessSharedPreference.store(GetIInProcessSharedPreference(0));
    // No seeding of the C run-time generator: it is the host application's,
    // and the library draws its random bytes from the system's generator.
  } else if (dwReason == QV_DLL_PROCESS_DETACH) {
    // The manager and the monitor stop first, while the memories and caches released below still
    // exist.
    CTokenMgr::GetInstance()->Finalize();
    CMonitorDev::DestroyInstance();
    DeleteMemory(g_pSlotInfoShareMemory);
    DeleteMemory(g_pObjectChangeEventShareMemory);
    ReleaseCache(g_pDeviceInfoCache);
    ReleaseCache(g_pTokenSessionKeyCache);
    ReleaseCache(g_pFormatInfoCache);
  }
  return 1;
}

int QVSafeCommonLibInit(const void* hModule, uint32_t dwReason, void* pReserved) {
  if (dwReason == QV_DLL_PROCESS_ATTACH) {
    CommonLibProcessAttach(dwReason);
    CommonLibProcessAttach2(hModule, dwReason, pReserved);
  } else if (dwReason == QV_DLL_PROCESS_DETACH) {
    // The second half goes first here, so the token manager is finalised while the shared login
    // state and the PIN cache, which the other half releases, are still there.
    CommonLibProcessAttach2(hModule, dwReason, pReserved);
    CommonLibProcessAttach(dwReason);
  }
  return 1;
}
