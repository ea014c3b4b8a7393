#pragma once
// CMonitorDev: the token core's own device monitor, for a token manager
// initialised with monitoring (the PKCS#11 and CSP sides; the SKF layer runs
// its device-state manager instead).
//
// The device-change monitor (runtime/DevChangeMonHelper.h) calls OnDevChange
// on its thread when HID tokens may have come or gone. A scan lists the HID
// tokens with their serial numbers and compares the list with the previous
// one by serial number only (a token at a new path keeps its slot and makes
// no event). For an arrival it gives the token a slot in the slot-information
// memory; for a removal it clears the token's object-change record, its
// shared login states and its slot, and afterwards its records in the
// session-key, format and device caches and in both file-in-app memories.
// Each change is told to the listeners (the token manager) and queued as an
// event, insert 1 or remove 2, which a caller blocked in WaitForDevEvent
// (the PKCS#11 slot-event wait) receives; events older than 6 whole seconds
// are dropped.
//
// Locks, outermost first: the device-list lock, then the slot-information
// memory's lock; the event-queue lock, then the hand-over lock; the listener
// lock alone. Listeners are called with none of these held, on a copy of
// the listener list, in the order of the changes: a listener may take its
// own locks (the token manager takes its manager lock) while its callers,
// holding those, call into this monitor. One thread at a time may wait for
// an event; another is refused rather than given the first one's buffers.
//
// One instance per process (GetInstance, DestroyInstance at detach); tests
// make their own. A fork waits until the process's instance has none of its
// locks taken; the child starts with them free and no waiting caller.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "runtime/DevChangeMonHelper.h"
#include "runtime/NSMutexInProcess.h"
#include "runtime/QvErrors.h"

class IDevChangeListener;

inline constexpr uint32_t QV_SLOT_EVENT_INSERTED = 1;
inline constexpr uint32_t QV_SLOT_EVENT_REMOVED = 2;
// How long a queued event waits for a caller, in whole seconds.
inline constexpr int64_t kSlotEventLifetime = 6;
// The pause after an event that was waiting when the caller came.
inline constexpr uint32_t kSlotEventQueuedPauseMs = 2000;

// A token the monitor knows.
struct SMonitorDevRecord {
  std::string name;
  uint32_t ulSNLen = 33;
  char szSN[33] = {};
  uint32_t ulSlotID = 0;

  bool SameSN(const SMonitorDevRecord& other) const;
};
using MonitorDevRecordPtr = std::shared_ptr<SMonitorDevRecord>;

class CMonitorDev final : public CDevChangeMonHelper::IMonListener {
 public:
  // Whole seconds since 1970, and the sleep of the waits, replaceable by
  // tests.
  using ClockFn = std::function<int64_t()>;
  using SleepFn = std::function<void(uint32_t dwMilliseconds)>;

  // The process's monitor, made on first use.
  static CMonitorDev* GetInstance();
  // Stops and deletes it.
  static void DestroyInstance();

  CMonitorDev();
  ~CMonitorDev() override;
  CMonitorDev(const CMonitorDev&) = delete;
  CMonitorDev& operator=(const CMonitorDev&) = delete;

  void SetClock(ClockFn clock, SleepFn sleep);
  // Tests: without the watch, Init starts no change monitor and only direct
  // OnDevChange calls scan.
  void SetWatchDevices(bool bWatch) { m_bWatchDevices = bWatch; }

  // Starts the change monitor ("SafeHelperDlg") and makes the wait usable.
  // QVR_ALREADY_INITIALIZED when it is.
  QVRESULT Init(const void* hModule);
  // Cancels a waiting caller (who answers QVR_WAIT_CANCELLED), stops the
  // change monitor and forgets the listeners. 0.
  QVRESULT Uninit();
  bool IsInitialized() const { return m_bInitialized.load(); }

  QVRESULT AddDevChangeListener(IDevChangeListener* pListener);
  // Removes every entry of the listener.
  QVRESULT RemoveDevChangeListener(IDevChangeListener* pListener);

  // The next event: the device name with its zero (*pulNameLen holds the
  // buffer's size in and the length written out), its slot and its event.
  // Without bBlock, QVR_FAILED when no event is queued. QVR_BUFFER_TOO_SMALL
  // when the name does not fit (the event is gone); QVR_WAIT_CANCELLED when
  // Uninit ended the wait; QVR_FAILED when not initialised or another thread
  // waits; QVR_INVALID_PARAM for a missing argument.
  QVRESULT WaitForDevEvent(char* szDevName, uint32_t* pulNameLen, uint32_t* pulSlotID, uint32_t* pulEvent,
                           uint32_t bBlock);
  // The names of the connected HID tokens, each with its zero, then one
  // more zero. A null buffer asks for the length; a short one answers
  // QVR_BUFFER_TOO_SMALL.
  QVRESULT GetDevNameList(char* pszNames, uint32_t* pulLen);
  // Changes with every enumeration; never 0xFFFFFFFF.
  uint32_t GetEnumStamp() const { return m_dwEnumStamp.load(); }
  bool IsWaiting() const { return m_bWaiting.load(); }

  // The change monitor's calls.
  int32_t OnMonitorStart() override;
  // 1 when an event was queued.
  int32_t OnDevChange(uint32_t bArrival, uint32_t bRemoval) override;

 private:
  // The fork handlers of the process's instance.
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  struct SEvent {
    MonitorDevRecordPtr pRecord;
    uint32_t ulEvent = 0;
    int64_t llTime = 0;
  };

  bool EnumDevices(std::vector<MonitorDevRecordPtr>& list);
  bool ReadDevSN(SMonitorDevRecord& record);
  void RemoveDevInfoFromShareMemory(const SMonitorDevRecord& record);
  bool SyncSlotInfo(std::vector<MonitorDevRecordPtr>& list);
  bool DispatchEvent(uint32_t bSetEvent);
  void NotifyListeners(const SMonitorDevRecord& record, uint32_t ulSlotID, uint32_t bRemoved);
  // With the hand-over lock held.
  void ClearWaitLocked();
  int64_t Now() const;
  void SleepMs(uint32_t dwMilliseconds) const;

  std::atomic<bool> m_bInitialized{false};
  bool m_bWatchDevices = true;
  bool m_bFirstEnumDone = false;  // device-list lock
  bool m_bSlotInfoSynced = false;  // device-list lock
  plat::CEvent m_devChangeNotifyEvent{false, false};
  std::atomic<uint32_t> m_dwEnumStamp{0};

  CNSMutexInProcess m_handLock;
  bool m_bHanded = false;
  QVRESULT m_rvHanded = QVR_OK;
  uint32_t* m_pulSlotID = nullptr;
  char* m_szName = nullptr;
  uint32_t* m_pulNameLen = nullptr;
  uint32_t* m_pulEvent = nullptr;
  std::atomic<bool> m_bWaiting{false};
  bool m_bCancel = false;

  CNSMutexInProcess m_queueLock;
  std::deque<SEvent> m_events;

  CNSMutexInProcess m_listLock;
  std::vector<MonitorDevRecordPtr> m_previous;

  CNSMutexInProcess m_listenerLock;
  std::vector<IDevChangeListener*> m_listeners;

  ClockFn m_clock;
  SleepFn m_sleep;
  CDevChangeMonHelper m_monitor;
};
