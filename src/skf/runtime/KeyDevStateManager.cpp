/*
 * Scans HID tokens, compares each scan with the known list by serial number, and queues the
 * differences for one blocked caller. The monitor thread runs EnumCurrentDevices,
 * ProcessDevListChange and DeliverPendingEvent in turn. A waiter publishes its buffer pointers
 * under the wait lock, and the thread that delivers writes straight into them, so they must stay
 * registered until the waiter clears them. EnumDev uses the same scan and can seed the known list,
 * but only while no list is loaded. Init has to come before WaitForDevEvent.
 */
#include "skf/runtime/KeyDevStateManager.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "cache/Cache.h"
#include "core/TokenMgr.h"
#include "device/Device.h"
#include "device/FileInAppShareMemory.h"
#include "device/InProcessSharedPreference.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/NamedMutex.h"
#include "platform/System.h"
#include "runtime/Log.h"
#include "skf.h"
#include "skf/exports/SKFFrame.h"
#include "skf/format/FormatInfo.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/KeyObjectManager.h"
#include "skf/runtime/ShortDevNameManager.h"

std::atomic<uint32_t> g_bCheckDevFormat{1};
std::atomic<uint32_t> g_ulDevEventWaitExports{0};

namespace {

constexpr uint32_t kHidType = 4;
constexpr uint32_t kMaxDevices = QV_MAX_DEV_SUM;
// An event queued at second 100 can still be delivered at 105 and is dropped at 106, because the
// age test is >=.
constexpr int64_t kEventLifetime = 6;  // whole seconds
// With a last return at second 100, the wait sleeps in 500 ms steps while the clock reads 100 to
// 102 and returns at 103.
constexpr int64_t kReturnSpacing = 2;  // returns closer than this many seconds wait

}  // namespace

// The bound on ulSNLen is tested before memcmp, so a length above the 33-byte buffer never causes
// a read past it.
bool KeyDevInfo::SameSN(const KeyDevInfo& other) const {
  return ulSNLen == other.ulSNLen && ulSNLen <= sizeof(szSN) && memcmp(szSN, other.szSN, ulSNLen) == 0;
}

CKeyDevStateManager::CKeyDevStateManager() = default;
CKeyDevStateManager::~CKeyDevStateManager() = default;

void CKeyDevStateManager::SetClock(ClockFn clock, SleepFn sleep) {
  m_clock = std::move(clock);
  m_sleep = std::move(sleep);
}

int64_t CKeyDevStateManager::Now() const {
  return m_clock ? m_clock() : static_cast<int64_t>(time(nullptr));
}

void CKeyDevStateManager::SleepMs(uint32_t dwMilliseconds) const {
  if (m_sleep) {
    m_sleep(dwMilliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}

// m_bInited is set last, so WaitForDevEvent refuses callers until the wait state has been reset. A
// repeated call returns at once.
void CKeyDevStateManager::Init(const void* hModule) {
  if (m_bInited.load()) return;
  m_monitor.Init(hModule, this, "QVGM_DLG");
  std::lock_guard<std::mutex> lock(m_waitLock);
  ClearWaitState();
  m_llLastReturn = 0;
  m_bInited = true;
}

void CKeyDevStateManager::ClearWaitState() {
  m_bWaiting = false;
  m_bCancelled = false;
  m_bDelivered = false;
  m_bSignalled = false;
  m_ulDeliveryResult = 0;
  m_szName = nullptr;
  m_pulNameLen = nullptr;
  m_pulEvent = nullptr;
}

// This does not wake a thread already blocked in WaitForDevEvent; CancelWait or StopWaiters does
// that.
void CKeyDevStateManager::Uninit() {
  m_monitor.Uninit();
  m_bInited.store(false);
}

int32_t CKeyDevStateManager::OnMonitorStart() {
  CSKFApiLock apiLock(nullptr);
  // EnumCurrentDevices locks m_listLock again to copy m_known, so the mutex has to stay recursive.
  // Filling m_known directly queues no events: tokens plugged in before the start are not reported
  // as inserted.
  std::lock_guard<std::recursive_mutex> lock(m_listLock);
  if (!m_bListLoaded) {
    EnumCurrentDevices(&m_known);
    m_bListLoaded = true;
  }
  return 1;
}

// A failed scan is ignored as a whole; treating it as an empty list would report the known tokens
// as removed.
int32_t CKeyDevStateManager::OnDevChange(uint32_t bInsert, uint32_t bRemove) {
  std::vector<KeyDevInfoPtr> list;
  if (EnumCurrentDevices(&list)) ProcessDevListChange(list, bInsert, bRemove);
  return 0;
}

// *pOut is replaced only by the final swap, so it may be m_known itself and keeps its contents
// when the enumeration fails. True with an empty list means that no usable token was found.
bool CKeyDevStateManager::EnumCurrentDevices(std::vector<KeyDevInfoPtr>* pOut) {
  std::vector<char> names(static_cast<size_t>(kMaxDevices) * QV_DEV_NAME_SIZE, '\0');
  uint32_t ulCount = kMaxDevices;
  const QVRESULT rv = IDevice::EnumDevice(kHidType, names.data(), &ulCount);
  if (rv != QVR_OK) {
    QVLOG_ERR("IDevice::EnumDevice failed. qvrv = 0x%08x, (DevType:0x%08x)", rv, kHidType);
    return false;
  }
  if (ulCount > kMaxDevices) ulCount = kMaxDevices;

  std::vector<KeyDevInfoPtr> previous;
  {
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    // Copying the pointers keeps this function from holding the list lock through the slow device
    // calls below, though a caller such as OnMonitorStart may hold it anyway.
    previous = m_known;
  }
  std::vector<KeyDevInfoPtr> out;
  CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
  for (uint32_t i = 0; i < ulCount; ++i) {
    const char* szName = &names[static_cast<size_t>(i) * QV_DEV_NAME_SIZE];
    KeyDevInfoPtr pRecord;
    try {
      pRecord = std::make_shared<KeyDevInfo>();
      pRecord->longName.assign(szName, strnlen(szName, QV_DEV_NAME_SIZE));
    } catch (...) {
      continue;  // no memory for this token: skipped in this scan
    }
    if (!CheckDeviceSupportGM(*pRecord)) {
      // A refused token still has length 33 here and is left out. Length 0 means its format is
      // unknown for now, so the record from the last list is reused; without that fallback a busy
      // token would look removed.
      if (pRecord->ulSNLen != 0) continue;
      // Held by someone and not in the cache: keep what the last comparison
      // knew of it.
      for (const KeyDevInfoPtr& p : previous) {
        if (p->longName == pRecord->longName) {
          pRecord = p;
          break;
        }
      }
      if (pRecord->ulSNLen == 0) continue;
    }
    if (pNames == nullptr || !pNames->GetShortDevName(pRecord->longName, &pRecord->shortName))
      pRecord->shortName.clear();
    QVLOG_DBG("   ##%d: EnumDev:[%s]", static_cast<int>(i), pRecord->DisplayName().c_str());
    out.push_back(pRecord);
  }
  pOut->swap(out);
  return true;
}

// False with ulSNLen 0 when the token is held by someone else and the
// format cache has no copy of its record.
//
// The probe runs under the API lock (SKF_EnumDev, SKF_ConnectDev, the
// monitor's start), which every export takes after the token's SKF device
// mutex: waiting for that mutex here could deadlock, and under load it
// starves the listing. So the mutex is only tried. A token someone holds is
// still listed: opening it and reading its serial number leave its current
// DF alone, and its format record comes from the cache, so nothing is sent
// that could come between the holder's commands.
bool CKeyDevStateManager::CheckDeviceSupportGM(KeyDevInfo& record) {
  memset(record.szSN, 0, sizeof(record.szSN));
  record.ulSNLen = 33;

  plat::CNamedMutex mutex;
  bool bHeld = false;
  bool bInUse = false;
  if (mutex.Open(CSKeyDevice::SKFDeviceMutexName(record.longName)) == plat::ObjResult::kOk) {
    const uint32_t dwWait = mutex.Wait(0);
    // An abandoned mutex also belongs to this thread now and must be released. If the mutex cannot
    // be opened, both flags stay false and the format is looked up through the device.
    bHeld = dwWait == plat::kWaitObject0 || dwWait == plat::kWaitAbandoned;
    bInUse = dwWait == plat::kWaitTimeout;
  }
  struct SRelease {
    plat::CNamedMutex* p;
    bool b;
    ~SRelease() {
      if (b) p->Release();
    }
  } release{&mutex, bHeld};
  if (bInUse) {
    QVLOG_DBG("CKeyDevStateManager-CheckDeviceSupportGM: %s is in use; not waited for, its format record "
              "comes from the cache.",
              record.longName.c_str());
  }

  IDevice* pDevice = nullptr;
  QVRESULT rv = IDevice::CreateIDevice(record.longName.c_str(), 0, 0, &pDevice);
  if (rv != QVR_OK || pDevice == nullptr) {
    QVLOG_ERR("CKeyDevStateManager-IDevice::CreateIDevice failed. szDevName:%s, qvrv = 0x%08x",
              record.longName.c_str(), rv);
    return false;
  }
  // Declared after the mutex guard and therefore destroyed before it: the device is released while
  // the token's mutex is still held.
  struct SDeviceRelease {
    IDevice* p;
    ~SDeviceRelease() { p->Release(); }
  } deviceRelease{pDevice};

  char szSN[33] = {};
  rv = pDevice->GetSN(szSN);
  if (rv != QVR_OK) {
    QVLOG_ERR("CKeyDevStateManager-GetSN failed. qvrv = 0x%08x", rv);
    return false;
  }
  // The forced terminator limits strlen to 32, which keeps ulSNLen inside the bound SameSN checks.
  szSN[32] = '\0';
  const uint32_t ulSNLen = static_cast<uint32_t>(strlen(szSN));
  if (g_bCheckDevFormat.load() != 0) {
    FormatInfo info{};
    rv = CSKeyDevice::UpdateFormatInfoShareMem(bInUse ? nullptr : pDevice, szSN, ulSNLen, &info, 0);
    if (rv == QVR_NOT_IN_CACHE) {
      record.ulSNLen = 0;
      return false;
    }
    if (rv != QVR_OK || !IsGMSupported(info)) {
      if (rv != QVR_OK && rv != QVR_NOT_SUPPORTED)
        QVLOG_ERR("CheckDeviceSupportGM:__UpdateFormatShareMem failed. qvrv = 0x%08x", rv);
      QVLOG_WRN("CKeyDevStateManager-CheckDeviceSupportGM return FALSE");
      return false;
    }
  }
  memcpy(record.szSN, szSN, sizeof(record.szSN));
  record.ulSNLen = ulSNLen;
  return true;
}

// The comparison runs under the list lock. With A and B known and a scan of B and C, it queues an
// insert for C, then a remove for A. A token that moved to another path between two scans keeps
// its serial number and causes no event.
bool CKeyDevStateManager::ProcessDevListChange(const std::vector<KeyDevInfoPtr>& list, uint32_t bInsert,
                                               uint32_t bRemove) {
  bool bChanged = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    const int64_t now = Now();
    if (bInsert != 0) {
      for (const KeyDevInfoPtr& p : list) {
        bool bKnown = false;
        for (const KeyDevInfoPtr& k : m_known) bKnown = bKnown || k->SameSN(*p);
        if (!bKnown) {
          bChanged = true;
          std::lock_guard<std::mutex> q(m_queueLock);
          m_queue.push_back(DevEventEntry{p, DEV_EVENT_INSERT, now});
        }
      }
    }
    if (bRemove != 0) {
      for (const KeyDevInfoPtr& k : m_known) {
        bool bPresent = false;
        for (const KeyDevInfoPtr& p : list) bPresent = bPresent || p->SameSN(*k);
        if (bPresent) continue;
        // The shared records go before the event is queued, because another thread may deliver the
        // event as soon as it is in the queue.
        RemoveDeviceInfo(*k);
        if (!k->shortName.empty()) {
          if (CShortDevNameManager* pNames = CShortDevNameManager::GetInstance())
            pNames->ReleaseSlot(k->longName);
        }
        bChanged = true;
        std::lock_guard<std::mutex> q(m_queueLock);
        m_queue.push_back(DevEventEntry{k, DEV_EVENT_REMOVE, now});
      }
    }
    if (&list != &m_known) m_known = list;
  }
  // One call delivers at most one event. If two tokens arrive together, the second event stays
  // queued for the next WaitForDevEvent, provided it has not expired by then.
  if (bChanged) DeliverPendingEvent(1);
  return bChanged;
}

// The stores are independent: one that is absent is skipped, and a failed removal is only logged
// so that the remaining ones are still cleared.
void CKeyDevStateManager::RemoveDeviceInfo(const KeyDevInfo& record) {
  const char* pSN = record.szSN;
  const uint32_t ulSNLen = record.ulSNLen;
  if (ICache* p = g_pDeviceInfoCache.load(); p != nullptr && !p->Remove(pSN, ulSNLen))
    QVLOG_INF("Remove DeviceInfo from ShareMemory return FALSE.");
  if (ICache* p = g_pSessionKeyCache.load(); p != nullptr && !p->Remove(pSN, ulSNLen))
    QVLOG_INF("Remove SessionKeyInfo from ShareMemory return FALSE.");
  if (ICache* p = g_pFormatInfoCache.load(); p != nullptr && !p->Remove(pSN, ulSNLen))
    QVLOG_INF("Remove FormatInfo from ShareMemory return FALSE.");
  if (IFileInAppShareMemory* p = GetFileInAppShareMemory(); p != nullptr &&
                                                                  p->RemoveDevice(pSN, ulSNLen, 0) != QVR_OK)
    QVLOG_INF("Remove CacheFileInApp from ShareMemory failed.");
  if (ILargeFileInAppShareMemory* p = GetLargeFileInAppShareMemory();
      p != nullptr && p->RemoveDevice(pSN, ulSNLen, 0) != QVR_OK)
    QVLOG_INF("Remove LargeCacheFileInApp from ShareMemory failed.");

  std::vector<CSKeyDevicePtr> devices;
  CKeyObjectManager::GetInstance()->GetDeviceObjectsBySN(reinterpret_cast<const uint8_t*>(pSN), ulSNLen,
                                                         &devices);
  // GetDeviceObjectsBySN has released the handle table's lock by now; the counted pointers in the
  // vector keep the objects alive during these calls.
  for (const CSKeyDevicePtr& pDevice : devices) pDevice->MarkRemoved();

  std::string sn(pSN, ulSNLen);
  CTokenMgr* pMgr = CTokenMgr::GetInstance();
  pMgr->RemoveObjectChangeEvent(sn.c_str());
  if (IInProcessSharedPreference* pPref = pMgr->GetIPSP()) pPref->Remove(pSN, ulSNLen, 0);
}

// Returns false and leaves the event queued when nobody waits or when the waiter has not yet
// collected an earlier delivery. The waiter itself passes bSignal 0, since it is not blocked and
// needs no wake-up.
bool CKeyDevStateManager::DeliverPendingEvent(uint32_t bSignal) {
  std::lock_guard<std::mutex> q(m_queueLock);
  const int64_t now = Now();
  // Expiry runs before the check for a waiter, so the queue is trimmed even when nobody waits.
  std::erase_if(m_queue, [now](const DevEventEntry& e) { return now - e.llTime >= kEventLifetime; });
  if (m_queue.empty()) return false;

  std::lock_guard<std::mutex> w(m_waitLock);
  if (!m_bWaiting.load() || m_bDelivered) return false;
  const DevEventEntry& front = m_queue.front();
  const std::string& name = front.pRecord->DisplayName();
  // The length includes the terminator: a name of 5 characters needs a buffer of 6.
  const uint32_t n = static_cast<uint32_t>(name.size()) + 1;
  if (*m_pulNameLen >= n) {
    memcpy(m_szName, name.c_str(), n);
    *m_pulNameLen = n;
    *m_pulEvent = front.ulEvent;
    m_ulDeliveryResult = SAR_OK;
  } else {
    m_ulDeliveryResult = SAR_BUFFER_TOO_SMALL;
  }
  m_bDelivered = true;
  if (bSignal != 0) {
    // The flag outlives the notification, so a waiter that has registered but not yet reached
    // m_event.wait still sees the signal.
    m_bSignalled = true;
    m_event.notify_all();
  }
  m_queue.pop_front();
  return true;
}

// Blocks without a timeout until an event or a cancellation. *pulDevNameLen holds the buffer size
// on entry and the name's length with its terminator after a successful delivery.
uint32_t CKeyDevStateManager::WaitForDevEvent(char* szDevName, uint32_t* pulDevNameLen, uint32_t* pulEvent) {
  if (!m_bInited.load()) return SAR_NOTINITIALIZEERR;
  if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr || *pulDevNameLen == 0)
    return SAR_INVALIDPARAMERR;

  m_ulInside.fetch_add(1);
  uint32_t ulResult = SAR_FAIL;
  bool bRefused = false;
  {
    std::lock_guard<std::mutex> w(m_waitLock);
    // Testing m_bWaiting and storing the pointers under one hold of the lock keeps two callers
    // from both registering.
    if (m_bWaiting.load()) {
      bRefused = true;
    } else {
      m_bCancelled = false;
      m_bDelivered = false;
      m_bSignalled = false;
      m_bWaiting = true;
      m_szName = szDevName;
      m_pulNameLen = pulDevNameLen;
      m_pulEvent = pulEvent;
    }
  }
  if (bRefused) {
    QVLOG_WRN("CKeyDevStateManager::WaitForDevEvent. Another thread is waiting.");
    m_ulInside.fetch_sub(1);
    return SAR_FAIL;
  }

  // Call with m_waitLock held. The pointers must be dropped before this function returns, because
  // the buffers belong to the caller.
  const auto clearWait = [this] {
    m_bWaiting = false;
    m_bDelivered = false;
    m_ulDeliveryResult = 0;
    m_szName = nullptr;
    m_pulNameLen = nullptr;
    m_pulEvent = nullptr;
  };
  if (DeliverPendingEvent(0)) {
    std::lock_guard<std::mutex> w(m_waitLock);
    ulResult = m_ulDeliveryResult;
    clearWait();
  } else {
    // Without a loaded list, the next insert scan would report the tokens already present as new.
    // The wait lock is not held here, because the scan takes the list lock, which comes before it.
    if (!IsListLoaded()) LoadDevList(nullptr);
    std::unique_lock<std::mutex> w(m_waitLock);
    m_event.wait(w, [this] { return m_bSignalled; });
    m_bSignalled = false;
    if (m_bCancelled) {
      QVLOG_WRN("CKeyDevStateManager::WaitForDevEvent. Cancelled.");
      ulResult = SAR_FAIL;
    } else if (m_bDelivered) {
      ulResult = m_ulDeliveryResult;
    }
    // Clearing comes before the spacing sleep, so CancelWait sees the waiter gone while m_ulInside
    // still counts the thread.
    clearWait();
  }

  while (Now() - m_llLastReturn.load() <= kReturnSpacing) SleepMs(500);
  m_llLastReturn = Now();
  // This is the last use of a member; once the count is zero, StopWaiters may let the manager go.
  m_ulInside.fetch_sub(1);
  return ulResult;
}

// Returns SAR_OK when nobody waits or the waiter clears its state within two 50 ms steps.
// SAR_UNKNOWNERR means that it has not done so yet; the cancellation stays set.
uint32_t CKeyDevStateManager::CancelWait() {
  {
    std::lock_guard<std::mutex> w(m_waitLock);
    if (!m_bWaiting.load()) return SAR_OK;
    m_bCancelled = true;
    m_bSignalled = true;
    m_event.notify_all();
  }
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!m_bWaiting.load()) return SAR_OK;
  }
  return SAR_UNKNOWNERR;
}

// The order matches the nesting in ProcessDevListChange and DeliverPendingEvent; another order
// could deadlock with them.
void CKeyDevStateManager::ForkPrepare() {
  m_listLock.lock();
  m_queueLock.lock();
  m_waitLock.lock();
}

void CKeyDevStateManager::ForkParent() {
  m_waitLock.unlock();
  m_queueLock.unlock();
  m_listLock.unlock();
}

void CKeyDevStateManager::ForkChild() {
  plat::ReinitInChild(m_waitLock);
  plat::ReinitInChild(m_event);
  plat::ReinitInChild(m_queueLock);
  plat::ReinitInChild(m_listLock);
  // The copied pointers refer to buffers of a waiter that does not exist in the child. m_known and
  // m_queue are kept.
  ClearWaitState();
  m_ulInside = 0;
}

bool CKeyDevStateManager::StopWaiters(uint32_t dwMilliseconds) {
  if (m_bWaiting.load()) CancelWait();
  const auto inside = [this] { return m_ulInside.load() != 0 || g_ulDevEventWaitExports.load() != 0; };
  // Only these sleeps count towards the limit, not the time spent in CancelWait. A limit of 25
  // gives up to three sleeps, at 0, 10 and 20.
  for (uint32_t waited = 0; inside() && waited < dwMilliseconds; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !inside();
}

uint32_t CKeyDevStateManager::EnumDev(char* szNameList, uint32_t* pulSize) {
  std::vector<KeyDevInfoPtr> list;
  // A failed enumeration is reported as an empty list with SAR_OK, and the known list is not
  // loaded from it.
  if (!EnumCurrentDevices(&list)) {
    if (szNameList != nullptr) szNameList[0] = '\0';
    *pulSize = 1;
    return SAR_OK;
  }
  std::vector<std::string> names;
  CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
  const bool bLocked = pNames != nullptr && pNames->Lock();
  // Records can be shared with the known list, so the names are copied under the short-name lock
  // and the rest works on the copies.
  for (const KeyDevInfoPtr& p : list) names.push_back(p->DisplayName());
  if (bLocked) pNames->Unlock();

  // The list is a run of terminated names closed by one more zero byte: "AB" and "CDE" need 1 + 3
  // + 4 = 8 bytes, an empty list 1.
  uint32_t ulTotal = 1;
  for (const std::string& s : names) ulTotal += static_cast<uint32_t>(s.size()) + 1;
  uint32_t ulResult = SAR_OK;
  if (szNameList == nullptr) {
    *pulSize = ulTotal;
  } else if (*pulSize >= ulTotal) {
    char* p = szNameList;
    for (const std::string& s : names) {
      memcpy(p, s.c_str(), s.size() + 1);
      p += s.size() + 1;
    }
    *p = '\0';
    *pulSize = ulTotal;
    QVLOG_DBG("CKeyDevStateManager::EnumDev. DevCount:%d. size:%d", static_cast<int>(names.size()),
              static_cast<int>(ulTotal));
  } else {
    ulResult = SAR_BUFFER_TOO_SMALL;
  }
  // This takes effect only while no list is loaded. Later calls leave m_known alone, so listing
  // devices cannot swallow an insert event that the monitor has yet to find.
  LoadDevList(&list);
  return ulResult;
}

void CKeyDevStateManager::LoadDevList(const std::vector<KeyDevInfoPtr>* pList) {
  std::lock_guard<std::recursive_mutex> lock(m_listLock);
  if (m_bListLoaded) return;
  if (pList != nullptr) {
    m_known = *pList;
  } else {
    EnumCurrentDevices(&m_known);
  }
  m_bListLoaded = true;
}

bool CKeyDevStateManager::IsListLoaded() {
  std::lock_guard<std::recursive_mutex> lock(m_listLock);
  return m_bListLoaded;
}
