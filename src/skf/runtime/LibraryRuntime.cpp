#include "skf/runtime/LibraryRuntime.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "cache/Cache.h"
#include "core/CommonLib.h"
#include "core/TokenMgr.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "runtime/Log.h"
#include "skf/exports/SKFFrame.h"
#include "skf/runtime/KeyDevStateManager.h"
#include "skf/runtime/KeyObjectManager.h"
#include "skf/runtime/ShortDevNameManager.h"

namespace {

// Detach waits this long for threads still inside the device-event wait,
// which may be sleeping out its 3-second spacing.
constexpr uint32_t kWaiterDrainMs = 4000;
constexpr uint32_t kDefaultLockWaitMs = 60000;

std::mutex g_runtimeLock;
bool g_bAttached = false;
std::atomic<CKeyDevStateManager*> g_pKeyDevStateManager{nullptr};
std::mutex g_managerLock;

const void* ModuleHandle() { return reinterpret_cast<const void*>(&LibraryAttach); }

// The outermost locks of the library: a fork waits for an attach or detach
// and for the device-state manager.
void ForkPrepare() {
  g_runtimeLock.lock();
  g_managerLock.lock();
  if (CKeyDevStateManager* p = g_pKeyDevStateManager.load()) p->ForkPrepare();
}

void ForkParent() {
  if (CKeyDevStateManager* p = g_pKeyDevStateManager.load()) p->ForkParent();
  g_managerLock.unlock();
  g_runtimeLock.unlock();
}

void ForkChild() {
  if (CKeyDevStateManager* p = g_pKeyDevStateManager.load()) p->ForkChild();
  g_ulDevEventWaitExports.store(0);
  plat::ReinitInChild(g_managerLock);
  plat::ReinitInChild(g_runtimeLock);
}

[[maybe_unused]] const bool g_bForkHandlersRegistered =
    (plat::RegisterForkHandlers(plat::EForkOrder::kLibrary, ForkPrepare, ForkParent, ForkChild), true);

// A process that ends without unloading the library (exit, from any thread,
// with the library loaded by dlopen) runs the exit handlers registered after
// the attach before those registered earlier, and before the unload's: the
// detach then stops the library's thread and waiters while the log and
// everything else are still there. An unload runs the detach first, and
// this finds nothing left to do.
void DetachAtExit() { LibraryDetach(); }

void ReleaseCache(std::atomic<ICache*>* ppCache) {
  if (ICache* p = ppCache->exchange(nullptr)) p->Release();
}

}  // namespace

CKeyDevStateManager* GetKeyDevStateManager() {
  CKeyDevStateManager* p = g_pKeyDevStateManager.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(g_managerLock);
  p = g_pKeyDevStateManager.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new CKeyDevStateManager();
    g_pKeyDevStateManager.store(p, std::memory_order_release);
  }
  return p;
}

void LibraryAttach() {
  static const bool bDetachAtExit = std::atexit(&DetachAtExit) == 0;
  (void)bDetachAtExit;
  std::lock_guard<std::mutex> lock(g_runtimeLock);
  if (g_bAttached) return;
  g_bAttached = true;
  // The user's own folder: the library's folder is shared by every user,
  // and seldom writable.
  LoadLogConfigFromRegistry(kLogFolderOfUser, ModuleHandle(), "QVK5730_GM");
  LogStartupBanner();
  QVSafeCommonLibInit(ModuleHandle(), QV_DLL_PROCESS_ATTACH, nullptr);
  CTokenMgr* pMgr = CTokenMgr::GetInstance();
  pMgr->Initialize(0);
  g_pTokenMgr.store(pMgr, std::memory_order_release);
  const int64_t llWait = plat::GetSettingInt("SKFLockWaitMs", kDefaultLockWaitMs);
  g_dwSKFLockWait.store(llWait >= 0 && llWait < 0xFFFFFFFF ? static_cast<uint32_t>(llWait) : kDefaultLockWaitMs);
  g_bCheckDevFormat.store(1);
  GetKeyDevStateManager()->Init(ModuleHandle());
  CKeyObjectManager::GetInstance();
  CShortDevNameManager::GetInstance();
}

void LibraryDetach() {
  std::lock_guard<std::mutex> lock(g_runtimeLock);
  if (!g_bAttached) return;
  g_bAttached = false;
  {
    std::lock_guard<std::mutex> managerLock(g_managerLock);
    CKeyDevStateManager* p = g_pKeyDevStateManager.load();
    if (p != nullptr) {
      const bool bDrained = p->StopWaiters(kWaiterDrainMs);
      p->Uninit();
      g_pKeyDevStateManager.store(nullptr);
      // A thread still inside the wait would touch a deleted manager.
      if (bDrained) {
        delete p;
      } else {
        QVLOG_WRN("LibraryDetach: a thread is still in the device-event wait; the manager is kept.");
      }
    }
  }
  CLogManager::DestroyInstance();
  CKeyObjectManager::DestroyInstance();
  CShortDevNameManager::DestroyInstance();
  ReleaseCache(&g_pDeviceInfoCache);
  ReleaseCache(&g_pSessionKeyCache);
  ReleaseCache(&g_pFormatInfoCache);
  QVSafeCommonLibInit(ModuleHandle(), QV_DLL_PROCESS_DETACH, nullptr);
  if (ITokenMgr* pMgr = g_pTokenMgr.exchange(nullptr)) pMgr->Finalize();
  // The next attach reads the settings again; nothing read stays behind an
  // unloaded library.
  plat::ReloadSettings();
}
