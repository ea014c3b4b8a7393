/*
 * Keeps the process's open and cached tokens by slot, hands out session and object handles, and
 * guards exported calls with a named mutex shared between processes. The first Initialize creates
 * that mutex and, when asked, starts the device monitor; the matching last Finalize empties both
 * token tables, closes the mutex and then stops the monitor. In between, tokens enter through
 * InsertOpenToken and CacheToken, and leave through ReleaseToken, CloseToken or a removal reported
 * to OnDevChange. The token tables are guarded by m_lock, which methods holding it take again
 * through their helpers, so it must be recursive; the handle tables have their own lock.
 */
#include "core/TokenMgr.h"

#include <cstring>
#include <vector>

#include "cache/Cache.h"
#include "core/CommonLib.h"
#include "core/PKCSObjectChangeEventShareMemory.h"
#include "core/monitor/MonitorDev.h"
#include "core/token/Token.h"
#include "device/DeviceFactory.h"
#include "platform/NoDestroy.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

// One generator for session and object handles, process-wide. Until the
// counter wraps, handles are handed out without looking at the tables.
std::atomic<uint32_t> g_dwHandleCounter{0};
// Set once the counter has passed 0xFFFFFFFF. From then on an old handle may still be live under
// the next number, so GenerateHandle checks each candidate against both tables.
std::atomic<uint32_t> g_bHandleWrapped{0};

// Candidates examined after the wrap before giving up: the first and 100 more.
constexpr uint32_t kHandleSearchLimit = 101;

// The token tables are keyed by slot, so finding one by its pointer is a linear walk. Values are
// compared as pointers and never dereferenced.
template <typename Map>
typename Map::iterator FindValue(Map& map, const typename Map::mapped_type& value) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second == value) return it;
  }
  return map.end();
}

}  // namespace

CTokenMgr* CTokenMgr::GetInstance() {
  // Never destroyed: the library's detach uses it whenever the process ends,
  // also after the exit-time destructors of a library that was never unloaded.
  static CTokenMgr* const pInstance = [] {
    static plat::CNoDestroy<CTokenMgr> instance;
    // Registered inside the static's initialiser, so that it happens once however many threads ask
    // for the instance. The handlers act on this instance only; a manager constructed separately
    // gets no fork handling.
    plat::RegisterForkHandlers(plat::EForkOrder::kTokenManager, &CTokenMgr::ForkPrepare, &CTokenMgr::ForkParent,
                               &CTokenMgr::ForkChild);
    return instance.Get();
  }();
  return pInstance;
}

// Takes all three locks in the documented order, outermost first, so that no other thread is
// halfway through a table change when the process is copied.
void CTokenMgr::ForkPrepare() {
  CTokenMgr* p = GetInstance();
  p->m_monitorStartLock.Lock(0xFFFFFFFF);
  p->m_lock.Lock(0xFFFFFFFF);
  p->m_handleLock.lock();
}

void CTokenMgr::ForkParent() {
  CTokenMgr* p = GetInstance();
  p->m_handleLock.unlock();
  p->m_lock.Unlock();
  p->m_monitorStartLock.Unlock();
}

// Only the forking thread exists in the child, so the locks are made anew there instead of being
// unlocked as in the parent. The tables themselves are kept as copied.
void CTokenMgr::ForkChild() {
  CTokenMgr* p = GetInstance();
  plat::ReinitInChild(p->m_handleLock);
  p->m_lock.ReinitInChild();
  p->m_monitorStartLock.ReinitInChild();
}

CTokenMgr::~CTokenMgr() {
  QVHANDLE hMutex = m_hApiMutex.exchange(nullptr);
  if (hMutex != nullptr) QVCloseHandle(hMutex);
}

CMonitorDev* CTokenMgr::Monitor() { return m_pMonitor != nullptr ? m_pMonitor : CMonitorDev::GetInstance(); }

QVRESULT CTokenMgr::Initialize(uint32_t bMonitor) {
  // Held for the whole call because Finalize stops the monitor after leaving m_lock. Without it,
  // an Initialize could start the monitor in that gap and have it stopped again underneath it.
  CNSAutoLock start(&m_monitorStartLock);
  CNSAutoLock lock(&m_lock);
  // Only the step from 0 to 1 sets anything up, so bMonitor has no effect on a nested call.
  if (m_nRefCount.fetch_add(1) + 1 == 1) {
    QVHANDLE hMutex = QVCreateMutexAdv(nullptr, 0, kTokenMgrApiMutexName);
    if (hMutex == nullptr) {
      QVLOG_ERR("CTokenMgr::Initialize QVCreateMutexAdv %s failed. rv = 0x%08x", kTokenMgrApiMutexName,
                QVGetLastError());
    }
    // A failed creation stores null and initialisation carries on; Lock and Unlock then answer
    // QVR_INVALID_HANDLE.
    m_hApiMutex.store(hMutex);
    if (bMonitor != 0) {
      CMonitorDev* pMonitor = Monitor();
      pMonitor->Init(g_hModule.load());
      uint32_t ulLen = 0;
      pMonitor->GetDevNameList(nullptr, &ulLen);  // the first enumeration
      pMonitor->AddDevChangeListener(this);
      m_bMonitoring = 1;
    }
  }
  // Done on every call, nested ones too, so that the device list counts as not yet refreshed.
  m_dwLastEnumStamp = 0xFFFFFFFF;
  m_bInitialized.store(1);
  return QVR_OK;
}

QVRESULT CTokenMgr::Finalize() {
  CNSAutoLock start(&m_monitorStartLock);
  bool bStopMonitor = false;
  {
    CNSAutoLock lock(&m_lock);
    // Refusing here keeps the count from going below 0, which would stop the next Initialize from
    // seeing 1 and doing the setup.
    if (m_nRefCount.load() <= 0) return QVR_TOKENMGR_NOT_INITIALIZED;
    // After two Initialize calls the first Finalize takes the count from 2 to 1 and leaves
    // everything running; the second reaches 0 and tears down.
    if (m_nRefCount.fetch_sub(1) - 1 != 0) return QVR_OK;
    m_bInitialized.store(0);
    bStopMonitor = m_bMonitoring != 0;
    ClearCachedTokens();
    ClearOpenTokens();
    QVHANDLE hMutex = m_hApiMutex.exchange(nullptr);
    if (hMutex != nullptr) QVCloseHandle(hMutex);
  }
  // Outside the manager lock: a removal under way on the monitor thread
  // takes it, and stopping the monitor waits for that call to end.
  if (bStopMonitor) {
    CMonitorDev* pMonitor = Monitor();
    pMonitor->RemoveDevChangeListener(this);
    pMonitor->Uninit();
  }
  return QVR_OK;
}

uint32_t CTokenMgr::IsInitialized() { return m_bInitialized.load(); }

QVRESULT CTokenMgr::Lock(uint32_t dwMilliseconds) {
  QVHANDLE hMutex = m_hApiMutex.load();
  if (hMutex == nullptr) return QVR_INVALID_HANDLE;
  uint32_t dwWait = QVWaitForSingleObject(hMutex, dwMilliseconds);
  if (dwWait == QV_WAIT_OBJECT_0) return QVR_OK;
  if (dwWait == QV_WAIT_ABANDONED) {
    QVLOG_WRN("CTokenMgr::Lock: the API mutex was abandoned by its holder; now owned.");
  }
  return QVR_FAILED;
}

QVRESULT CTokenMgr::Unlock() {
  QVHANDLE hMutex = m_hApiMutex.load();
  if (hMutex == nullptr) return QVR_INVALID_HANDLE;
  return QVReleaseMutex(hMutex) != 0 ? QVR_OK : QVR_FAILED;
}

// ---- Devices ----

uint32_t CTokenMgr::IsSupportedDevice(const char* szDevPath, uint32_t dwDevType) {
  // The leading :: is needed: without it the name would find this two-argument member instead of
  // the global function.
  return ::IsSupportedDevice(szDevPath, dwDevType, 0) ? 1 : 0;
}

// The device monitor learns of arrivals and removals from its watch on the
// device folder, so no recipient needs a registration of its own.
QVRESULT CTokenMgr::RegisterDevNotification(void* /*hRecipient*/, void** /*pNotifications*/, uint32_t* pulCount) {
  if (pulCount != nullptr) *pulCount = 0;
  return QVR_OK;
}

QVRESULT CTokenMgr::UnregisterDevNotification(void** /*pNotifications*/, uint32_t /*ulCount*/) { return QVR_OK; }

QVRESULT CTokenMgr::AddDevChangeListener(IDevChangeListener* pListener) {
  return Monitor()->AddDevChangeListener(pListener);
}

QVRESULT CTokenMgr::RemoveDevChangeListener(IDevChangeListener* pListener) {
  return Monitor()->RemoveDevChangeListener(pListener);
}

QVRESULT CTokenMgr::WaitForSlotEvent(uint32_t dwFlags, uint32_t* pulSlotID) {
  if (pulSlotID == nullptr) return QVR_INVALID_PARAM;
  char szName[QV_NAME_LIST_ENTRY_SIZE] = {};
  uint32_t ulNameLen = sizeof(szName);
  uint32_t ulSlotID = 0;
  uint32_t ulEvent = 0;
  constexpr uint32_t kDontBlock = 1;
  // Only the exact value 1 makes the call non-blocking; any other flag value waits. The caller's
  // slot id is written on success alone.
  const QVRESULT rv = Monitor()->WaitForDevEvent(szName, &ulNameLen, &ulSlotID, &ulEvent, dwFlags != kDontBlock);
  if (rv == QVR_OK) *pulSlotID = ulSlotID;
  return rv;
}

// ---- Handles ----

void CTokenMgr::SetHandleCounterForTest(uint32_t dwCounter, bool bWrapped) {
  g_dwHandleCounter.store(dwCounter);
  g_bHandleWrapped.store(bWrapped ? 1 : 0);
}

// Before the wrap each new number is free by construction. With the counter at 0xFFFFFFFF the sum
// becomes 0, which is no valid handle, so the flag is set and the search starts: 0 is rejected,
// then 1 is tried, and so on past live handles. After 101 candidates it gives up with 0.
uint32_t CTokenMgr::GenerateHandle() {
  uint32_t h = g_dwHandleCounter.fetch_add(1) + 1;
  if (g_bHandleWrapped.load() == 0) {
    if (h != 0) return h;
    g_bHandleWrapped.store(1);
  }
  for (uint32_t nTries = 1;; ++nTries) {
    if (h != 0 && m_sessions.count(h) == 0 && m_objects.count(h) == 0) return h;
    if (nTries == kHandleSearchLimit) return 0;
    h = g_dwHandleCounter.fetch_add(1) + 1;
  }
}

uint32_t CTokenMgr::AddSession(ISession* pSession) {
  // One lock spans the search and the insertion; otherwise two threads could both find the same
  // free handle after the wrap.
  std::lock_guard<std::mutex> guard(m_handleLock);
  uint32_t h = GenerateHandle();
  if (h != 0) m_sessions[h] = pSession;
  return h;
}

// The lock covers the lookup only, and the table holds a bare pointer, so a session must be taken
// out with RemoveSession before it is destroyed.
ISession* CTokenMgr::GetSession(uint32_t hSession) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  auto it = m_sessions.find(hSession);
  return it != m_sessions.end() ? it->second : nullptr;
}

QVRESULT CTokenMgr::RemoveSession(uint32_t hSession) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  return m_sessions.erase(hSession) != 0 ? QVR_OK : QVR_FAILED;
}

uint32_t CTokenMgr::AddObject(IObject* pObject) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  uint32_t h = GenerateHandle();
  if (h != 0) m_objects[h] = pObject;
  return h;
}

IObject* CTokenMgr::GetObject(uint32_t hObject) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  auto it = m_objects.find(hObject);
  return it != m_objects.end() ? it->second : nullptr;
}

QVRESULT CTokenMgr::RemoveObject(uint32_t hObject) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  return m_objects.erase(hObject) != 0 ? QVR_OK : QVR_FAILED;
}

// ---- Tokens ----

QVRESULT CTokenMgr::ReleaseTokenRef(IToken* pToken, uint32_t* pulRemaining, uint32_t bMarkRemoved) {
  // Must come before Release, which may delete the token.
  if (bMarkRemoved != 0) pToken->SetRemoved();
  uint32_t ulRemaining = pToken->Release();
  if (pulRemaining != nullptr) *pulRemaining = ulRemaining;
  return QVR_OK;
}

void CTokenMgr::InsertOpenToken(uint32_t ulSlotID, IToken* pToken) {
  if (pToken == nullptr) return;
  CNSAutoLock lock(&m_lock);
  auto it = m_openTokens.find(ulSlotID);
  // Entering the same token again takes no second reference, keeping to one per entry.
  if (it != m_openTokens.end() && it->second == pToken) return;
  pToken->AddRef();
  if (it == m_openTokens.end()) {
    m_openTokens.emplace(ulSlotID, pToken);
    return;
  }
  IToken* pOld = it->second;
  it->second = pToken;
  ReleaseTokenRef(pOld, nullptr, 0);
}

// Gives back the caller's reference and closes the slot's entry when no caller is left. This
// happens even when QVR_INVALID_HANDLE is returned for a token that is not open, so the caller
// must not release again after that answer.
QVRESULT CTokenMgr::ReleaseToken(IToken* pToken) {
  if (pToken == nullptr) return QVR_INVALID_HANDLE;
  CNSAutoLock lock(&m_lock);
  auto it = FindValue(m_openTokens, pToken);
  if (it == m_openTokens.end()) {
    // Still the caller's reference to give back.
    ReleaseTokenRef(pToken, nullptr, 0);
    return QVR_INVALID_HANDLE;
  }
  auto cached = m_cachedTokens.find(it->first);
  // Counts 1 for the open entry and 1 more if the same slot caches this very token. With both
  // entries and two callers the count is 4: the first release leaves 3 and the token stays open,
  // the second leaves 2, so the open entry goes and the cache keeps the last reference.
  const uint32_t ulTableRefs = 1 + (cached != m_cachedTokens.end() && cached->second == pToken ? 1 : 0);
  uint32_t ulRemaining = 0;
  ReleaseTokenRef(pToken, &ulRemaining, 0);
  // Only the tables' references left: the token is no longer in use.
  if (ulRemaining == ulTableRefs) {
    m_openTokens.erase(it);
    ReleaseTokenRef(pToken, nullptr, 0);
  }
  return QVR_OK;
}

QVRESULT CTokenMgr::CloseTokenLocked(uint32_t ulSlotID) {
  auto it = m_openTokens.find(ulSlotID);
  if (it == m_openTokens.end()) return QVR_INVALID_HANDLE;
  IToken* pToken = it->second;
  m_openTokens.erase(it);
  // Marked as removed, since callers may still hold references: their token object lives on but
  // answers QVR_DEVICE_REMOVED.
  ReleaseTokenRef(pToken, nullptr, 1);
  return QVR_OK;
}

QVRESULT CTokenMgr::CloseToken(uint32_t ulSlotID) {
  CNSAutoLock lock(&m_lock);
  return CloseTokenLocked(ulSlotID);
}

// Compares the pointer without touching the token, so a pointer to a token already deleted can be
// asked about. A token that is only cached does not count as valid.
QVRESULT CTokenMgr::IsValidToken(IToken* pToken) {
  if (pToken == nullptr) return QVR_INVALID_HANDLE;
  CNSAutoLock lock(&m_lock);
  return FindValue(m_openTokens, pToken) != m_openTokens.end() ? QVR_OK : QVR_INVALID_HANDLE;
}

void CTokenMgr::CacheToken(uint32_t ulSlotID, IToken* pToken) {
  if (pToken == nullptr) return;
  CNSAutoLock lock(&m_lock);
  // An earlier token stays even when pToken is a different one; replacing it takes
  // RemoveCachedToken first.
  if (m_cachedTokens.count(ulSlotID) != 0) return;
  pToken->AddRef();
  m_cachedTokens.emplace(ulSlotID, pToken);
}

void CTokenMgr::RemoveCachedToken(uint32_t ulSlotID) {
  CNSAutoLock lock(&m_lock);
  auto it = m_cachedTokens.find(ulSlotID);
  if (it == m_cachedTokens.end()) return;
  IToken* pToken = it->second;
  m_cachedTokens.erase(it);
  ReleaseTokenRef(pToken, nullptr, 0);
}

void CTokenMgr::RemoveTokenBySN(const uint8_t* pbSN, uint32_t ulLen) {
  if (pbSN == nullptr) return;
  CNSAutoLock lock(&m_lock);
  for (auto it = m_cachedTokens.begin(); it != m_cachedTokens.end(); ++it) {
    char szSN[33] = {};
    uint32_t ulSNLen = sizeof(szSN);
    // The lengths must agree before the bytes are compared, so a serial number that merely begins
    // with the given bytes does not match. One longer than 33 characters does not fit the buffer
    // and is passed over.
    if (it->second->GetSerialNumber(szSN, &ulSNLen) != QVR_OK || ulSNLen != ulLen ||
        std::memcmp(szSN, pbSN, ulLen) != 0) {
      continue;
    }
    IToken* pToken = it->second;
    m_cachedTokens.erase(it);
    ReleaseTokenRef(pToken, nullptr, 0);
    return;
  }
}

void CTokenMgr::ClearCachedTokens() {
  CNSAutoLock lock(&m_lock);
  std::map<uint32_t, IToken*> tokens;
  tokens.swap(m_cachedTokens);
  for (auto& [ulSlotID, pToken] : tokens) ReleaseTokenRef(pToken, nullptr, 0);
}

void CTokenMgr::ClearOpenTokens() {
  CNSAutoLock lock(&m_lock);
  std::map<uint32_t, IToken*> tokens;
  // Swapping first leaves the member table empty before any token code runs, so a call back into
  // the manager from there cannot disturb this loop.
  tokens.swap(m_openTokens);
  for (auto& [ulSlotID, pToken] : tokens) {
    pToken->CloseAllSessions();
    ReleaseTokenRef(pToken, nullptr, 0);
  }
}

void CTokenMgr::Destroy() {
  // No monitor call may reach the manager once it is gone.
  if (m_bMonitoring != 0) Monitor()->RemoveDevChangeListener(this);
  {
    CNSAutoLock lock(&m_lock);
    ClearCachedTokens();
    ClearOpenTokens();
  }
  // The block above has ended, so the auto lock has already let go of m_lock, which is a member
  // and dies here.
  delete this;
}

QVRESULT CTokenMgr::OnDevChange(const char* szDevName, uint32_t, const uint8_t* pbSN, uint32_t ulSNLen,
                                uint32_t ulSlotID, uint32_t bRemoved) {
  QVLOG_DBG("TokenMgr. devRemoved:%d, DevName:%s, slotID:%d", static_cast<int>(bRemoved),
            szDevName != nullptr ? szDevName : "", static_cast<int>(ulSlotID));
  if (bRemoved == 0) return QVR_OK;
  if (ICache* pPinCache = g_pPinCache.load()) pPinCache->Remove(reinterpret_cast<const char*>(pbSN), ulSNLen);
  // Held across both steps so that no other thread sees the token gone from one table and still in
  // the other. The cached entry is found by serial number, the open one by slot, so the result
  // tells only whether the slot had an open token.
  CNSAutoLock lock(&m_lock);
  RemoveTokenBySN(pbSN, ulSNLen);
  return CloseTokenLocked(ulSlotID);
}

// ---- Front doors ----

void CTokenMgr::SetObjectChangeTime(const char* szSN, uint32_t ulTicks) {
  if (ulTicks == 0) ulTicks = plat::GetTickCount();
  GetPKCSObjectChangeEventShareMemory()->SetChangeTime(szSN, ulTicks);
}

uint32_t CTokenMgr::RemoveObjectChangeEvent(const char* szSN) {
  return GetPKCSObjectChangeEventShareMemory()->Remove(szSN);
}

IInProcessSharedPreference* CTokenMgr::GetIPSP() { return g_pIInProcessSharedPreference.load(); }
