#pragma once
// CKeyDevStateManager: the tokens this process knows, the insert and remove
// events for SKF_WaitForDevEvent, and the device list of SKF_EnumDev.
//
// A token is known by its device path, its short name and its serial number;
// lists are compared by serial number only. A scan opens every HID token the
// device layer enumerates, reads its serial number and, while
// g_bCheckDevFormat is set, its format record, and lists only tokens
// formatted for this interface. The device-change monitor calls OnDevChange
// on its thread; the scan then queues insert events before remove events,
// clears the shared records of a removed token and hands the front event to
// a waiter. Events older than 6 whole seconds are dropped; two returns of the
// wait are at least 3 whole seconds apart.
//
// One waiter at a time: a second caller is refused with SAR_FAIL rather than
// overwrite the first one's buffers. Every thread inside WaitForDevEvent is
// counted, so that the detach can wait for it to leave before the manager
// goes.
//
// Locks, outermost first: the API lock (where the caller holds it), the
// device-list lock, the queue lock, the wait lock; the short-name table, the
// caches and the handle table are taken inside them. The per-token probe of
// a scan holds the token's SKF device mutex while it reads the format record
// from the card, so it never comes between the commands of an export on that
// token; it only tries the mutex, never waits for it (it may run under the
// API lock), and lists a token someone holds from the format cache.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/DevChangeMonHelper.h"

// 1 while tokens are listed only when formatted for this interface;
// SKF_EnumDev's service value clears it for the rest of the process.
extern std::atomic<uint32_t> g_bCheckDevFormat;
// Threads inside SKF_WaitForDevEvent, from its entry log to its exit log:
// the detach waits for them before it closes the log and the manager.
extern std::atomic<uint32_t> g_ulDevEventWaitExports;

struct KeyDevInfo {
  std::string longName;
  std::string shortName;
  uint32_t ulSNLen = 33;
  char szSN[33] = {};

  const std::string& DisplayName() const { return shortName.empty() ? longName : shortName; }
  bool SameSN(const KeyDevInfo& other) const;
};
using KeyDevInfoPtr = std::shared_ptr<KeyDevInfo>;

inline constexpr uint32_t DEV_EVENT_INSERT = 1;
inline constexpr uint32_t DEV_EVENT_REMOVE = 2;

struct DevEventEntry {
  KeyDevInfoPtr pRecord;
  uint32_t ulEvent = 0;
  int64_t llTime = 0;  // whole seconds
};

class CKeyDevStateManager final : public CDevChangeMonHelper::IMonListener {
 public:
  // Whole seconds since 1970, and the sleep of the wait's spacing,
  // replaceable by tests.
  using ClockFn = std::function<int64_t()>;
  using SleepFn = std::function<void(uint32_t dwMilliseconds)>;

  CKeyDevStateManager();
  ~CKeyDevStateManager() override;
  CKeyDevStateManager(const CKeyDevStateManager&) = delete;
  CKeyDevStateManager& operator=(const CKeyDevStateManager&) = delete;

  void SetClock(ClockFn clock, SleepFn sleep);

  // Starts the device-change monitor ("QVGM_DLG") with this manager as its
  // listener and makes the wait usable. A child made by fork has no monitor
  // thread: the manager of a forked child sees no device changes.
  void Init(const void* hModule);
  // Stops the monitor (a listener call under way finishes first); the wait
  // is unusable from then on.
  void Uninit();
  bool IsInited() const { return m_bInited.load(); }

  // The monitor's listener operations.
  int32_t OnMonitorStart() override;
  int32_t OnDevChange(uint32_t bInsert, uint32_t bRemove) override;

  bool EnumCurrentDevices(std::vector<KeyDevInfoPtr>* pOut);
  bool CheckDeviceSupportGM(KeyDevInfo& record);
  bool ProcessDevListChange(const std::vector<KeyDevInfoPtr>& list, uint32_t bInsert, uint32_t bRemove);
  void RemoveDeviceInfo(const KeyDevInfo& record);
  bool DeliverPendingEvent(uint32_t bSignal);

  uint32_t WaitForDevEvent(char* szDevName, uint32_t* pulDevNameLen, uint32_t* pulEvent);
  uint32_t CancelWait();
  uint32_t EnumDev(char* szNameList, uint32_t* pulSize);
  void LoadDevList(const std::vector<KeyDevInfoPtr>* pList);
  bool IsListLoaded();

  // Detach: wakes a waiter and waits up to dwMilliseconds until no thread
  // is inside WaitForDevEvent. False when one still is.
  bool StopWaiters(uint32_t dwMilliseconds);
  bool IsWaiting() const { return m_bWaiting.load(); }
  uint32_t ThreadsInside() const { return m_ulInside.load(); }

  // Fork handlers of the process's manager: a fork waits until the device
  // list, the event queue and the wait state are free (in this order); the
  // child starts with free locks and no waiter, since no thread of its
  // parent came with it.
  void ForkPrepare();
  void ForkParent();
  void ForkChild();

 private:
  int64_t Now() const;
  void SleepMs(uint32_t dwMilliseconds) const;
  // No waiter, nothing delivered or cancelled (m_waitLock held, or no other
  // thread).
  void ClearWaitState();

  std::atomic<bool> m_bInited{false};

  // Wait state (m_waitLock).
  std::mutex m_waitLock;
  std::condition_variable m_event;
  bool m_bSignalled = false;  // auto-reset: one waiter consumes it
  bool m_bDelivered = false;
  uint32_t m_ulDeliveryResult = 0;
  char* m_szName = nullptr;
  uint32_t* m_pulNameLen = nullptr;
  uint32_t* m_pulEvent = nullptr;
  std::atomic<bool> m_bWaiting{false};
  bool m_bCancelled = false;
  std::atomic<uint32_t> m_ulInside{0};

  std::mutex m_queueLock;
  std::deque<DevEventEntry> m_queue;

  std::recursive_mutex m_listLock;
  bool m_bListLoaded = false;
  std::vector<KeyDevInfoPtr> m_known;

  std::atomic<int64_t> m_llLastReturn{0};
  ClockFn m_clock;
  SleepFn m_sleep;
  CDevChangeMonHelper m_monitor;
};

// The process's manager; made without Init when an export finds none.
CKeyDevStateManager* GetKeyDevStateManager();
