/*
 * Keeps login states per serial number and application, and decides which table the process uses.
 * GetIInProcessSharedPreference settles that once, under g_ipspLock: it takes the sibling module's
 * table if LoadSibling finds one, else the local CInProcessSharedPreference, and hands out the
 * same pointer until the release function clears it. The local table guards its entries with a
 * second mutex, m_lock. Where both are needed, as around a fork, g_ipspLock is taken first.
 */
#include "device/InProcessSharedPreference.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "device/Device.h"
#include "platform/Module.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

// Keeps compares and copies of the serial number within the 34 bytes of SEntry::abSN.
bool IsSNUsable(const char* pSN, uint32_t ulSNLen) {
  return pSN != nullptr && ulSNLen != 0 && ulSNLen <= kIpspMaxSNLen;
}

// The Windows error numbers the log lines report for a module that does not
// load and for a missing export.
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;

// Guards the process-wide state below.
std::mutex g_ipspLock;
// The module handle and the function pointer are set together and cleared together. g_pCurrentIPSP
// owns nothing: it points to the local table or to the sibling's, and only g_pLocalIPSP is ever
// deleted.
void* g_hSiblingP11Module = nullptr;
PFN_GetIPSP g_pfnGetIPSP = nullptr;
CInProcessSharedPreference* g_pLocalIPSP = nullptr;
IInProcessSharedPreference* g_pCurrentIPSP = nullptr;

// A fork waits for the process's preference to be made and for a change of
// the local table, so that a child finds both whole.
void ForkPrepare() {
  // Holding g_ipspLock across the fork also keeps g_pLocalIPSP from changing, so the handlers that
  // run afterwards find the same pointer and release exactly the locks taken here.
  g_ipspLock.lock();
  if (g_pLocalIPSP != nullptr) g_pLocalIPSP->EntriesLock().lock();
}
void ForkParent() {
  if (g_pLocalIPSP != nullptr) g_pLocalIPSP->EntriesLock().unlock();
  g_ipspLock.unlock();
}
void ForkChild() {
  if (g_pLocalIPSP != nullptr) plat::ReinitInChild(g_pLocalIPSP->EntriesLock());
  plat::ReinitInChild(g_ipspLock);
}
[[maybe_unused]] const bool g_bForkHandlersRegistered =
    (plat::RegisterForkHandlers(plat::EForkOrder::kSharedPreference, ForkPrepare, ForkParent, ForkChild), true);

// Needs g_ipspLock held. If the allocation fails the current preference stays null, and the next
// call tries again.
IInProcessSharedPreference* UseLocal() {
  if (g_pLocalIPSP == nullptr) g_pLocalIPSP = new (std::nothrow) CInProcessSharedPreference();
  g_pCurrentIPSP = g_pLocalIPSP;
  return g_pCurrentIPSP;
}

// Loads the sibling named by the setting and finds its GetIPSP. False, with
// nothing loaded, when there is none to use.
bool LoadSibling() {
  const std::string path = plat::GetSettingString(kSiblingP11ModuleSetting, "");
  if (path.empty()) return false;
  if (!plat::IsAbsolutePath(path)) {
    QVLOG_WRN("GetIInProcessSharedPreference: %s is not an absolute path; the sibling module is not loaded.",
              path.c_str());
    return false;
  }
  std::string reason;
  void* hModule = plat::LoadModuleFile(path, &reason);
  if (hModule == nullptr) {
    QVLOG_DBG("GetIInProcessSharedPreference: Can't Load %s. LastError:0x%08x", path.c_str(), kErrorModNotFound);
    QVLOG_DBG("GetIInProcessSharedPreference: %s", reason.c_str());
    return false;
  }
  void* pfn = plat::GetModuleFunction(hModule, kGetIPSPExportName);
  if (pfn == nullptr) {
    QVLOG_ERR("GetIInProcessSharedPreference. GetProcAddress GetIPSP [%s] failed. LastError:0x%08x", path.c_str(),
              kErrorProcNotFound);
    // The globals are still untouched at this point, so letting go of the module leaves no handle
    // or function pointer to it behind.
    plat::FreeModuleFile(hModule);
    return false;
  }
  g_hSiblingP11Module = hModule;
  g_pfnGetIPSP = reinterpret_cast<PFN_GetIPSP>(pfn);
  return true;
}

}  // namespace

bool CInProcessSharedPreference::Matches(const SEntry& entry, const char* pSN, uint32_t ulSNLen,
                                         uint16_t wAppID) {
  // Equal lengths are required first, so a serial number that is only the beginning of another
  // does not match: "AB" with length 2 is not "ABC" with length 3.
  return entry.ulSNLen == ulSNLen && entry.wAppID == wAppID && std::memcmp(entry.abSN, pSN, ulSNLen) == 0;
}

QVRESULT CInProcessSharedPreference::GetState(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                              IDevice* pDevice, uint32_t* pdwState) {
  if (pdwState == nullptr) return QVR_INVALID_PARAM;
  *pdwState = QV_IPSP_STATE_NONE;
  if (!IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  uint32_t dwState = QV_IPSP_STATE_NONE;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const SEntry& e) { return Matches(e, pSN, ulSNLen, wAppID); });
    // An unknown token or application is no error: the answer is QVR_OK with the state already set
    // to none.
    if (it == m_entries.end()) return QVR_OK;
    // The state is copied out because the iterator may go stale as soon as the lock is released
    // and another thread adds or removes entries.
    dwState = it->dwState;
  }
  // A user login lasts only while the card still counts the user PIN as
  // verified; the device is asked outside the table's lock.
  if (pDevice != nullptr && dwState != QV_IPSP_STATE_NONE && dwState != QV_IPSP_STATE_ADMIN &&
      pDevice->IsUserPinVerified() == 0) {
    dwState = QV_IPSP_STATE_NONE;
  }
  *pdwState = dwState;
  return QVR_OK;
}

QVRESULT CInProcessSharedPreference::SetState(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                              const uint32_t* pdwState) {
  if (pdwState == nullptr || !IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = std::find_if(m_entries.begin(), m_entries.end(),
                         [&](const SEntry& e) { return Matches(e, pSN, ulSNLen, wAppID); });
  // Changing the entry in place keeps at most one per serial number and application, which lets
  // GetState stop at the first match.
  if (it != m_entries.end()) {
    it->dwState = *pdwState;
    return QVR_OK;
  }
  SEntry entry{};
  entry.ulSNLen = ulSNLen;
  std::memcpy(entry.abSN, pSN, ulSNLen);
  entry.wAppID = wAppID;
  entry.dwState = *pdwState;
  // A failed push_back leaves the list as it was. The exception becomes a result code here, so
  // callers on the other side of the interface see only codes for lack of memory.
  try {
    m_entries.push_back(entry);
  } catch (const std::bad_alloc&) {
    QVLOG_ERR("CInProcessSharedPreference::SetState failed. rv = 0x%08x", QVR_NO_MEMORY);
    return QVR_NO_MEMORY;
  }
  return QVR_OK;
}

QVRESULT CInProcessSharedPreference::Remove(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) {
  if (!IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(m_lock);
  // Matches is not used because it compares the application exactly, while 0 here stands for all
  // of them. Removing nothing also succeeds.
  std::erase_if(m_entries, [&](const SEntry& e) {
    return e.ulSNLen == ulSNLen && std::memcmp(e.abSN, pSN, ulSNLen) == 0 && (wAppID == 0 || e.wAppID == wAppID);
  });
  return QVR_OK;
}

size_t CInProcessSharedPreference::EntryCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_entries.size();
}

IInProcessSharedPreference* GetIInProcessSharedPreference(uint32_t bLocalOnly) {
  std::lock_guard<std::mutex> lock(g_ipspLock);
  // An earlier choice wins over bLocalOnly: once the sibling's table is current, a call with
  // bLocalOnly 1 gets it too.
  if (g_pCurrentIPSP != nullptr) return g_pCurrentIPSP;
  if (bLocalOnly != 0) return UseLocal();
  // The function pointer is already set when an earlier call got a null answer; the test then
  // keeps the module from being loaded a second time.
  if (g_pfnGetIPSP == nullptr && !LoadSibling()) return UseLocal();
  // A null answer leaves no current preference, so the next call asks again.
  g_pCurrentIPSP = g_pfnGetIPSP();
  return g_pCurrentIPSP;
}

void ReleaseIInProcessSharedPreference() {
  std::lock_guard<std::mutex> lock(g_ipspLock);
  delete g_pLocalIPSP;
  g_pLocalIPSP = nullptr;
  g_pCurrentIPSP = nullptr;
  g_pfnGetIPSP = nullptr;
  // Unloading comes last, after the pointers into the module have been cleared. Preferences handed
  // out before, local or the sibling's, must not be used any more.
  if (g_hSiblingP11Module != nullptr) {
    plat::FreeModuleFile(g_hSiblingP11Module);
    g_hSiblingP11Module = nullptr;
  }
}
