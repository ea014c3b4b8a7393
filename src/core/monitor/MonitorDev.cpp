/*
 * Turns rescans of the HID tokens into insertion and removal events and hands them, one at a time,
 * to a single waiting caller. EnumDevices builds a fresh list of records, OnDevChange compares it
 * with m_previous, and each difference goes first to the listeners and then into m_events.
 * WaitForDevEvent publishes its caller's buffer pointers under the hand-over lock; DispatchEvent
 * writes through them, called either by the waiter itself for an event already queued or at the
 * end of a scan. The comparison needs a baseline, which OnMonitorStart, GetDevNameList or a
 * blocking wait takes, whichever runs first.
 */
#include "core/monitor/MonitorDev.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "cache/Cache.h"
#include "core/CommonLib.h"
#include "core/PKCSObjectChangeEventShareMemory.h"
#include "core/ProcessInstance.h"
#include "core/SlotInfoShareMemory.h"
#include "core/monitor/DevChangeListener.h"
#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "device/FileInAppShareMemory.h"
#include "device/InProcessSharedPreference.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

std::atomic<CMonitorDev*> g_pMonitorDev{nullptr};

constexpr uint32_t kUninitPolls = 10;
constexpr uint32_t kUninitPollMs = 200;
constexpr uint32_t kNoStamp = 0xFFFFFFFF;

// Used in both directions: a new record missing from m_previous is an arrival, an old record
// missing from the new list is a removal.
bool ContainsSN(const std::vector<MonitorDevRecordPtr>& list, const SMonitorDevRecord& record) {
  return std::any_of(list.begin(), list.end(), [&](const MonitorDevRecordPtr& p) { return p->SameSN(record); });
}

// The slot of a device path, given one in the memory when it has none.
uint32_t SlotOfDevice(CSlotInfoShareMemory* pSlots, const std::string& name) {
  uint32_t ulSlotID = 0;
  if (pSlots->FindByDevName(name.c_str(), &ulSlotID) != 0) return ulSlotID;
  // The result of adding is judged by the second lookup, so a device that got no slot answers 0.
  // Callers hold the slot memory's lock across the whole lookup and addition.
  pSlots->AddDevice(name.c_str());
  return pSlots->FindByDevName(name.c_str(), &ulSlotID) != 0 ? ulSlotID : 0;
}

}  // namespace

bool SMonitorDevRecord::SameSN(const SMonitorDevRecord& other) const {
  // The bound on ulSNLen comes before memcmp so that the comparison stays inside szSN; a record
  // never filled in has length 33, exactly the array's size.
  return ulSNLen == other.ulSNLen && ulSNLen <= sizeof(szSN) && std::memcmp(szSN, other.szSN, ulSNLen) == 0;
}

CMonitorDev* CMonitorDev::GetInstance() {
  // The static initialiser registers the handlers once, even with several threads arriving
  // together; the comma expression only supplies a value for it.
  static const bool bForkHandlers =
      (plat::RegisterForkHandlers(plat::EForkOrder::kCoreMonitor, &CMonitorDev::ForkPrepare, &CMonitorDev::ForkParent,
                                  &CMonitorDev::ForkChild),
       true);
  (void)bForkHandlers;
  return InstanceMadeOnFirstUse(g_pMonitorDev);
}

// The instance is made and destroyed only by the library's attach and
// detach, which a fork never runs beside.
void CMonitorDev::ForkPrepare() {
  // Taken in the order the normal paths nest them (DispatchEvent takes the queue lock before the
  // hand-over lock); another order could deadlock a fork against a running dispatch.
  if (CMonitorDev* p = g_pMonitorDev.load(std::memory_order_acquire)) {
    p->m_listLock.Lock(0xFFFFFFFF);
    p->m_queueLock.Lock(0xFFFFFFFF);
    p->m_handLock.Lock(0xFFFFFFFF);
    p->m_listenerLock.Lock(0xFFFFFFFF);
  }
}

void CMonitorDev::ForkParent() {
  if (CMonitorDev* p = g_pMonitorDev.load(std::memory_order_acquire)) {
    p->m_listenerLock.Unlock();
    p->m_handLock.Unlock();
    p->m_queueLock.Unlock();
    p->m_listLock.Unlock();
  }
}

void CMonitorDev::ForkChild() {
  if (CMonitorDev* p = g_pMonitorDev.load(std::memory_order_acquire)) {
    // The locks were taken by the parent's thread in ForkPrepare, so the child resets them instead
    // of unlocking them.
    p->m_listenerLock.ReinitInChild();
    p->m_handLock.ReinitInChild();
    p->m_queueLock.ReinitInChild();
    p->m_listLock.ReinitInChild();
    // Constructed over the old event without destroying it, because a parent thread may have been
    // blocked in it at the moment of the fork.
    new (&p->m_devChangeNotifyEvent) plat::CEvent(false, false);
    // The parent's waiting caller did not come along.
    p->ClearWaitLocked();
    // ClearWaitLocked does not touch the cancel flag, so it is reset separately.
    p->m_bCancel = false;
  }
}

// The pointer is emptied before the delete, so whoever loads it while the destructor runs finds
// null.
void CMonitorDev::DestroyInstance() { delete g_pMonitorDev.exchange(nullptr); }

CMonitorDev::CMonitorDev() = default;

// After an explicit Uninit this call returns early, because the initialised flag is already false.
CMonitorDev::~CMonitorDev() { Uninit(); }

void CMonitorDev::SetClock(ClockFn clock, SleepFn sleep) {
  // An empty function brings back the real clock or sleep, since Now and SleepMs test for one on
  // each call.
  m_clock = std::move(clock);
  m_sleep = std::move(sleep);
}

int64_t CMonitorDev::Now() const { return m_clock ? m_clock() : static_cast<int64_t>(time(nullptr)); }

void CMonitorDev::SleepMs(uint32_t dwMilliseconds) const {
  if (m_sleep) {
    m_sleep(dwMilliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}

QVRESULT CMonitorDev::Init(const void* hModule) {
  {
    CNSAutoLock hand(&m_handLock);
    if (m_bInitialized.load()) return QVR_ALREADY_INITIALIZED;
    ClearWaitLocked();
    m_bCancel = false;
    m_devChangeNotifyEvent.Reset();
    m_bInitialized = true;
  }
  // Started after the hand-over lock is released, because a scan ends in DispatchEvent, which
  // takes that lock.
  if (m_bWatchDevices) m_monitor.Init(hModule, this, "SafeHelperDlg");
  return QVR_OK;
}

QVRESULT CMonitorDev::Uninit() {
  {
    // Under the hand-over lock, so that a caller either sees the monitor
    // gone before it waits or is told to give up while it waits.
    CNSAutoLock hand(&m_handLock);
    // The exchange lets one call do the shutdown; a repeated or concurrent one returns QVR_OK at
    // once.
    if (!m_bInitialized.exchange(false)) return QVR_OK;
    if (m_bWaiting.load()) {
      // The reason is set before the signal, and the waiter reads it under this same lock, so it
      // wakes to find the cancel flag set.
      m_bCancel = true;
      m_devChangeNotifyEvent.Set();
    }
  }
  // Polls without the hand-over lock, which the waiter needs in order to clear m_bWaiting. At most
  // 10 polls of 200 ms, 2 seconds in all, then the shutdown goes on.
  for (uint32_t i = 0; i < kUninitPolls && m_bWaiting.load(); ++i) SleepMs(kUninitPollMs);
  // No lock is held here, since a scan still in progress takes the list, queue, hand-over and
  // listener locks.
  m_monitor.Uninit();
  CNSAutoLock listeners(&m_listenerLock);
  m_listeners.clear();
  return QVR_OK;
}

QVRESULT CMonitorDev::AddDevChangeListener(IDevChangeListener* pListener) {
  if (pListener == nullptr) return QVR_INVALID_PARAM;
  CNSAutoLock listeners(&m_listenerLock);
  // Duplicates are accepted: a listener added twice is told twice about each change.
  m_listeners.push_back(pListener);
  return QVR_OK;
}

QVRESULT CMonitorDev::RemoveDevChangeListener(IDevChangeListener* pListener) {
  CNSAutoLock listeners(&m_listenerLock);
  // A listener that is not in the list, or a null one, leaves it unchanged and still answers
  // QVR_OK.
  std::erase(m_listeners, pListener);
  return QVR_OK;
}

void CMonitorDev::NotifyListeners(const SMonitorDevRecord& record, uint32_t ulSlotID, uint32_t bRemoved) {
  std::vector<IDevChangeListener*> listeners;
  {
    CNSAutoLock lock(&m_listenerLock);
    listeners = m_listeners;
  }
  const auto ulNameLen = static_cast<uint32_t>(record.name.size() + 1);
  for (IDevChangeListener* pListener : listeners) {
    // The listener's result is not looked at, so one that fails does not keep the later ones from
    // being told.
    pListener->OnDevChange(record.name.c_str(), ulNameLen, reinterpret_cast<const uint8_t*>(record.szSN),
                           record.ulSNLen, ulSlotID, bRemoved);
  }
}

// ---- Enumeration ----

bool CMonitorDev::ReadDevSN(SMonitorDevRecord& record) {
  IDevice* pDevice = nullptr;
  QVRESULT rv = IDevice::CreateIDevice(record.name.c_str(), 0, 0, &pDevice);
  if (rv != QVR_OK || pDevice == nullptr) {
    QVLOG_ERR("CMonitorDev-IDevice::CreateIDevice failed. szDevName:%s, qvrv = 0x%08x", record.name.c_str(), rv);
    return false;
  }
  char szSN[QV_SN_TEXT_SIZE] = {};
  rv = pDevice->GetSN(szSN);
  // Released before the result is checked, so the failure path gives the device back too.
  pDevice->Release();
  if (rv != QVR_OK) {
    QVLOG_ERR("CMonitorDev-GetSN failed. szDevName:%s, qvrv = 0x%08x", record.name.c_str(), rv);
    return false;
  }
  record.ulSlotID = 0;
  // Counts the text without its terminating zero: a serial number of 16 characters gives 16,
  // replacing the default of 33.
  record.ulSNLen = static_cast<uint32_t>(strnlen(szSN, sizeof(szSN) - 1));
  std::memset(record.szSN, 0, sizeof(record.szSN));
  std::memcpy(record.szSN, szSN, record.ulSNLen);
  return true;
}

bool CMonitorDev::EnumDevices(std::vector<MonitorDevRecordPtr>& list) {
  // A stamp of its own for every enumeration: two in one millisecond must
  // not look like one to the token manager, nor one like "never".
  uint32_t dwStamp = plat::GetTickCount();
  const uint32_t dwLast = m_dwEnumStamp.load();
  // With the last stamp 5000 and the tick count still 5000, the new stamp is 5001. If that step,
  // or the tick count itself, gives 0xFFFFFFFF, the stamp becomes 0, or 1 when the last one was 0.
  if (dwStamp == dwLast) ++dwStamp;
  if (dwStamp == kNoStamp) dwStamp = dwLast == 0 ? 1 : 0;
  m_dwEnumStamp.store(dwStamp);

  std::vector<char> names(size_t{QV_MAX_DEV_SUM} * QV_DEV_NAME_SIZE, '\0');
  uint32_t ulCount = 0;
  const QVRESULT rv = IDevice::EnumDevice(QV_DEV_TYPE_HID, names.data(), &ulCount);
  if (rv != QVR_OK) {
    QVLOG_ERR("IDevice::EnumDevice failed.(DevType:0x%08x)", QV_DEV_TYPE_HID);
    // The caller's list is swapped only on success, so a failed enumeration leaves it as it was.
    return false;
  }
  std::vector<MonitorDevRecordPtr> found;
  // The buffer has QV_MAX_DEV_SUM rows, so a larger count is cut to that.
  for (uint32_t i = 0; i < std::min(ulCount, QV_MAX_DEV_SUM); ++i) {
    const char* szName = &names[size_t{i} * QV_DEV_NAME_SIZE];
    auto pRecord = std::make_shared<SMonitorDevRecord>();
    pRecord->name.assign(szName, strnlen(szName, QV_DEV_NAME_SIZE - 1));
    m_monitor.FixUsbStorageIntegrity(pRecord->name.c_str());
    // A token whose serial number cannot be read is left out of the list. To a removal scan, a
    // known token left out this way counts as gone.
    if (ReadDevSN(*pRecord)) found.push_back(std::move(pRecord));
  }
  list.swap(found);
  return true;
}

bool CMonitorDev::SyncSlotInfo(std::vector<MonitorDevRecordPtr>& list) {
  CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
  // One hold covers the initialised test, the initialisation and the lookups, so no other holder
  // of this lock can change the slots in between.
  CSlotInfoShareMemory::CAutoLock hold(*pSlots);
  if (pSlots->IsInitialized() == 0) {
    std::vector<std::string> paths;
    for (const MonitorDevRecordPtr& p : list) paths.push_back(p->name);
    if (pSlots->InitSlotInfos(paths) == 0) return false;
  }
  for (const MonitorDevRecordPtr& p : list) {
    // Slot 0 means none was found, and the record then keeps the value it had.
    if (const uint32_t ulSlotID = SlotOfDevice(pSlots, p->name); ulSlotID != 0) p->ulSlotID = ulSlotID;
  }
  return true;
}

QVRESULT CMonitorDev::GetDevNameList(char* pszNames, uint32_t* pulLen) {
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  std::vector<MonitorDevRecordPtr> list;
  if (!EnumDevices(list)) return QVR_OK;
  // Starts at 1 for the closing zero: two names of 5 and 7 characters need 1 + 6 + 8 = 15 bytes.
  uint32_t ulNeeded = 1;
  for (const MonitorDevRecordPtr& p : list) ulNeeded += static_cast<uint32_t>(p->name.size()) + 1;
  QVRESULT rv = QVR_OK;
  if (pszNames == nullptr) {
    *pulLen = ulNeeded;
  } else if (*pulLen < ulNeeded) {
    rv = QVR_BUFFER_TOO_SMALL;
  } else {
    char* pOut = pszNames;
    for (const MonitorDevRecordPtr& p : list) {
      std::memcpy(pOut, p->name.c_str(), p->name.size() + 1);
      pOut += p->name.size() + 1;
    }
    *pOut = '\0';
    *pulLen = ulNeeded;
  }
  // Reached by a length query and a short buffer too, so the first successful enumeration here
  // syncs the slots whatever the caller asked for.
  CNSAutoLock lock(&m_listLock);
  if (!m_bSlotInfoSynced) {
    m_bSlotInfoSynced = true;
    SyncSlotInfo(list);
  }
  if (!m_bFirstEnumDone) {
    // The copied list shares its records, so slots that SyncSlotInfo has just filled in are also
    // seen through m_previous.
    m_previous = list;
    m_bFirstEnumDone = true;
  }
  return rv;
}

int32_t CMonitorDev::OnMonitorStart() {
  CNSAutoLock lock(&m_listLock);
  // Without this baseline the first arrival scan would report every token already connected as
  // newly inserted.
  if (!m_bFirstEnumDone) {
    EnumDevices(m_previous);
    m_bFirstEnumDone = true;
  }
  return 1;
}

// ---- Changes ----

void CMonitorDev::RemoveDevInfoFromShareMemory(const SMonitorDevRecord& record) {
  const char* pSN = record.szSN;
  const uint32_t ulSNLen = record.ulSNLen;
  // Each store is optional, and a failure is only logged, so one store cannot stop the others from
  // being cleared. An ICache answers 0 for failure, whereas the file memories below answer QVR_OK
  // for success.
  if (ICache* p = g_pTokenSessionKeyCache.load(); p != nullptr && p->Remove(pSN, ulSNLen) == 0)
    QVLOG_INF("Remove SessionKeyInfo from ShareMemory return FALSE.");
  if (ICache* p = g_pFormatInfoCache.load(); p != nullptr && p->Remove(pSN, ulSNLen) == 0)
    QVLOG_INF("Remove FormatInfo from ShareMemory return FALSE.");
  if (ICache* p = g_pDeviceInfoCache.load(); p != nullptr && p->Remove(pSN, ulSNLen) == 0)
    QVLOG_INF("Remove DevInfo from ShareMemory return FALSE.");
  if (IFileInAppShareMemory* p = GetFileInAppShareMemory(); p != nullptr && p->RemoveDevice(pSN, ulSNLen, 0) != QVR_OK)
    QVLOG_INF("Remove CacheFileInApp from ShareMemory failed.");
  if (ILargeFileInAppShareMemory* p = GetLargeFileInAppShareMemory();
      p != nullptr && p->RemoveDevice(pSN, ulSNLen, 0) != QVR_OK)
    QVLOG_INF("Remove CacheFileInApp from ShareMemory failed.");
}

int32_t CMonitorDev::OnDevChange(uint32_t bArrival, uint32_t bRemoval) {
  std::vector<MonitorDevRecordPtr> list;
  // Leaves m_previous alone on failure, so the next scan compares with the same baseline and can
  // still find the change.
  if (!EnumDevices(list)) return 0;

  // The changes in the order they are found; told and queued once the
  // device list is let go.
  struct SChange {
    // The shared pointer keeps a removed token's record alive after m_previous is replaced below.
    MonitorDevRecordPtr pRecord;
    uint32_t ulSlotID;
    uint32_t bRemoved;
  };
  std::vector<SChange> changes;
  {
    CNSAutoLock lock(&m_listLock);
    for (const MonitorDevRecordPtr& p : list) {
      auto known = std::find_if(m_previous.begin(), m_previous.end(),
                                [&](const MonitorDevRecordPtr& q) { return q->SameSN(*p); });
      // Records from EnumDevices start with slot 0, so a token that stayed takes its slot over
      // from its old record.
      if (known != m_previous.end()) p->ulSlotID = (*known)->ulSlotID;
    }
    CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
    if (bArrival != 0) {
      for (const MonitorDevRecordPtr& p : list) {
        if (ContainsSN(m_previous, *p)) continue;
        {
          CSlotInfoShareMemory::CAutoLock hold(*pSlots);
          p->ulSlotID = SlotOfDevice(pSlots, p->name);
        }
        changes.push_back({p, p->ulSlotID, 0});
      }
    }
    if (bRemoval != 0) {
      for (const MonitorDevRecordPtr& p : m_previous) {
        if (ContainsSN(list, *p)) continue;
        // Bounded by both the stored length and the array, so the string ends properly even for a
        // record with the default length of 33.
        const std::string sn(p->szSN, strnlen(p->szSN, std::min<size_t>(p->ulSNLen, sizeof(p->szSN))));
        GetPKCSObjectChangeEventShareMemory()->Remove(sn.c_str());
        if (IInProcessSharedPreference* pPref = g_pIInProcessSharedPreference.load())
          pPref->Remove(p->szSN, p->ulSNLen, 0);
        uint32_t ulSlotID = 0;
        {
          CSlotInfoShareMemory::CAutoLock hold(*pSlots);
          // The slot memory is asked first, by the token's old path; the slot in the record is
          // used when the path is no longer there.
          if (pSlots->FindByDevName(p->name.c_str(), &ulSlotID) == 0) ulSlotID = p->ulSlotID;
          pSlots->FreeSlot(ulSlotID);
        }
        changes.push_back({p, ulSlotID, 1});
      }
    }
    // The new list is the baseline of the next scan, so a change reported now is not found again.
    m_previous = list;
  }

  for (const SChange& change : changes) {
    // Listeners run before the token's cache records are removed and before its event is queued.
    // Arrivals come before removals when one scan finds both.
    NotifyListeners(*change.pRecord, change.ulSlotID, change.bRemoved);
    if (change.bRemoved != 0) RemoveDevInfoFromShareMemory(*change.pRecord);
    CNSAutoLock queue(&m_queueLock);
    m_events.push_back(
        {change.pRecord, change.bRemoved != 0 ? QV_SLOT_EVENT_REMOVED : QV_SLOT_EVENT_INSERTED, Now()});
  }
  if (changes.empty()) return 0;
  // One call hands over at most one event, as there is at most one waiter; further events stay
  // queued for later waits.
  DispatchEvent(1);
  return 1;
}

// ---- The wait ----

void CMonitorDev::ClearWaitLocked() {
  // The pointers lead into the caller's own variables, which may be gone once its wait returns, so
  // they must not outlive it.
  m_bWaiting = false;
  m_bHanded = false;
  m_rvHanded = QVR_OK;
  m_pulSlotID = nullptr;
  m_szName = nullptr;
  m_pulNameLen = nullptr;
  m_pulEvent = nullptr;
}

bool CMonitorDev::DispatchEvent(uint32_t bSetEvent) {
  CNSAutoLock queue(&m_queueLock);
  const int64_t llNow = Now();
  // With a lifetime of 6, an event queued at second 100 is still delivered at 105 and dropped from
  // 106 on.
  std::erase_if(m_events, [llNow](const SEvent& e) { return llNow - e.llTime >= kSlotEventLifetime; });
  if (m_events.empty()) return false;
  CNSAutoLock hand(&m_handLock);
  // An event already handed over but not yet collected must not be overwritten; the next one stays
  // in the queue.
  if (!m_bWaiting.load() || m_bHanded) return false;
  const SEvent& front = m_events.front();
  const auto ulNeeded = static_cast<uint32_t>(front.pRecord->name.size() + 1);
  if (*m_pulNameLen >= ulNeeded) {
    std::memcpy(m_szName, front.pRecord->name.c_str(), ulNeeded);
    *m_pulNameLen = ulNeeded;
    *m_pulEvent = front.ulEvent;
    *m_pulSlotID = front.pRecord->ulSlotID;
    m_rvHanded = QVR_OK;
  } else {
    m_rvHanded = QVR_BUFFER_TOO_SMALL;
  }
  m_bHanded = true;
  // Not signalled when the waiter dispatches for itself: it has not begun to wait and reads the
  // result directly.
  if (bSetEvent != 0) m_devChangeNotifyEvent.Set();
  m_events.pop_front();
  return true;
}

QVRESULT CMonitorDev::WaitForDevEvent(char* szDevName, uint32_t* pulNameLen, uint32_t* pulSlotID, uint32_t* pulEvent,
                                      uint32_t bBlock) {
  if (!m_bInitialized.load()) return QVR_FAILED;
  if (szDevName == nullptr || pulNameLen == nullptr || *pulNameLen == 0 || pulSlotID == nullptr || pulEvent == nullptr)
    return QVR_INVALID_PARAM;
  {
    CNSAutoLock hand(&m_handLock);
    // Tested again under the lock, because Uninit may have run since the first test. Once
    // m_bWaiting is set under this lock, Uninit sees the waiter and cancels it.
    if (!m_bInitialized.load()) return QVR_FAILED;
    if (m_bWaiting.load()) {
      QVLOG_WRN("CMonitorDev::WaitForDevEvent. Another thread is waiting.");
      return QVR_FAILED;
    }
    m_bCancel = false;
    m_bHanded = false;
    m_rvHanded = QVR_OK;
    m_szName = szDevName;
    m_pulNameLen = pulNameLen;
    m_pulSlotID = pulSlotID;
    m_pulEvent = pulEvent;
    // A signal left from an earlier wait is not this wait's.
    m_devChangeNotifyEvent.Reset();
    m_bWaiting = true;
  }

  // Events queued before the caller came are served first, without waiting on the signal.
  if (DispatchEvent(0)) {
    CNSAutoLock hand(&m_handLock);
    const QVRESULT rv = m_rvHanded;
    ClearWaitLocked();
    SleepMs(kSlotEventQueuedPauseMs);
    return rv;
  }
  if (bBlock == 0) {
    CNSAutoLock hand(&m_handLock);
    ClearWaitLocked();
    return QVR_FAILED;
  }
  {
    CNSAutoLock lock(&m_listLock);
    // A caller may block before anything else has enumerated, so the baseline is taken here if it
    // is still missing.
    if (!m_bFirstEnumDone) {
      EnumDevices(m_previous);
      m_bFirstEnumDone = true;
    }
  }
  // Waits with no lock held, as DispatchEvent and Uninit both need the hand-over lock to wake it.
  // A signal sent since the reset above ends the wait at once.
  const uint32_t dwWait = m_devChangeNotifyEvent.Wait(plat::kInfinite);
  CNSAutoLock hand(&m_handLock);
  QVRESULT rv = QVR_FAILED;
  if (dwWait != plat::kWaitObject0) {
    rv = QVR_FAILED;
  } else if (m_bCancel) {
    // Cancellation is tested first, so it wins when an event was handed over as well.
    rv = QVR_WAIT_CANCELLED;
  } else if (m_bHanded) {
    rv = m_rvHanded;
  }
  // Clearing m_bWaiting ends the polling in Uninit and admits the next waiter, so it comes after
  // the result has been read.
  ClearWaitLocked();
  return rv;
}
