#include "runtime/DevChangeMonHelper.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/HidDevice.h"
#include "platform/System.h"
#include "runtime/DevChangeDebouncer.h"
#include "runtime/Log.h"

namespace {

constexpr char kHidNodePrefix[] = "hidraw";
constexpr char kUsbStoragePrefix[] = "\\\\?\\usbstor#";
constexpr uint32_t kLowIntegrityLevel = 0x1000;

// The monitor whose thread this is, so that its Uninit knows a call from its
// own listener.
thread_local const CDevChangeMonHelper* t_pThreadMonitor = nullptr;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The device event of one folder event: a hidraw node that appeared or
// disappeared. A lost queue may have hidden either, so it counts as an
// arrival, whose series scans every device.
uint32_t ToDevEvent(const inotify_event& ev) {
  if ((ev.mask & IN_Q_OVERFLOW) != 0) return kDevEventArrival;
  if ((ev.mask & IN_ISDIR) != 0 || ev.len == 0) return 0;
  if (strncmp(ev.name, kHidNodePrefix, sizeof kHidNodePrefix - 1) != 0) return 0;
  if ((ev.mask & IN_CREATE) != 0) return kDevEventArrival;
  if ((ev.mask & IN_DELETE) != 0) return kDevEventRemoveComplete;
  return 0;
}

// Whether the system has integrity levels, and whether this process runs at
// the low one: facts of the process that no monitor start changes. Read
// once, without a lock (the reading is idempotent, so two first readers
// agree), so that a listener's call on any thread needs nothing of Init and
// a fork never leaves the child a lock half taken.
constexpr uint32_t kIntegrityKnown = 1;
constexpr uint32_t kIntegrityLevels = 2;
constexpr uint32_t kIntegrityLowProcess = 4;
std::atomic<uint32_t> g_dwIntegrityFacts{0};

uint32_t IntegrityFacts() {
  uint32_t dwFacts = g_dwIntegrityFacts.load(std::memory_order_acquire);
  if (dwFacts == 0) {
    dwFacts = kIntegrityKnown;
    if (IsVistaOrLater() != 0) {
      dwFacts |= kIntegrityLevels;
      if (IsLowIntegrityProcess() != 0) dwFacts |= kIntegrityLowProcess;
    }
    g_dwIntegrityFacts.store(dwFacts, std::memory_order_release);
  }
  return dwFacts;
}

timespec FromMilliseconds(uint32_t dwMilliseconds) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
  ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  return ts;
}

}  // namespace

// What the series gets on the monitor thread: the real clock, the
// enumeration mutex, the timerfd and the listener; its pause ends early when
// the monitor is asked to stop.
class CDevChangeMonHelper::CThreadHost final : public CDevChangeDebouncer::IHost {
 public:
  explicit CThreadHost(CDevChangeMonHelper& monitor) : m_monitor(monitor) {}

  uint32_t GetTickCount() override { return plat::GetTickCount(); }

  void Sleep(uint32_t dwMilliseconds) override {
    const uint32_t dwStart = plat::GetTickCount();
    for (;;) {
      const uint32_t dwElapsed = plat::GetTickCount() - dwStart;
      if (dwElapsed >= dwMilliseconds || m_monitor.m_bQuit.load()) return;
      pollfd stop{m_monitor.m_nStopFd, POLLIN, 0};
      const int n = poll(&stop, 1, static_cast<int>(dwMilliseconds - dwElapsed));
      if (n != 0 && !(n < 0 && errno == EINTR)) return;
    }
  }

  uint32_t WaitEnumMutex(uint32_t dwMilliseconds) override {
    return QVWaitForSingleObject(m_monitor.m_hEnumMutex, dwMilliseconds);
  }

  void ReleaseEnumMutex() override {
    if (QVReleaseMutex(m_monitor.m_hEnumMutex) == 0) {
      QVLOG_ERR("CDevChangeMonHelper. ReleaseMutex EnumDeviceMutex failed. rv = 0x%08x", QVGetLastError());
    }
  }

  void StartTimer(uint32_t dwPeriodMs) override {
    itimerspec period{};
    period.it_value = FromMilliseconds(dwPeriodMs);
    period.it_interval = period.it_value;
    SetTimer(period);
  }

  void StopTimer() override { SetTimer(itimerspec{}); }

  int32_t OnDevChange() override { return m_monitor.m_pListener->OnDevChange(1, 1); }

 private:
  void SetTimer(const itimerspec& value) {
    if (timerfd_settime(m_monitor.m_nTimerFd, 0, &value, nullptr) != 0) {
      QVLOG_ERR("CDevChangeMonHelper. timerfd_settime failed. rv = 0x%08x", static_cast<uint32_t>(errno));
    }
  }

  CDevChangeMonHelper& m_monitor;
};

CDevChangeMonHelper::~CDevChangeMonHelper() {
  // A thread left running would go on using this object.
  if (m_dwInitialized != 0) Uninit();
}

QVRESULT CDevChangeMonHelper::Init(const void* hModule, IMonListener* pListener, const char* szName) {
  if (m_dwInitialized != 0) return QVR_ALREADY_INITIALIZED;
  if (pListener == nullptr) return QVR_INVALID_PARAM;

  m_hModule = hModule;
  m_bQuit.store(false);

  m_hEnumMutex = QVCreateMutexAdv(nullptr, 0, kDevMonMutexName);
  if (m_hEnumMutex == nullptr) {
    QVLOG_ERR("Exit CDevChangeMonHelper::Init. QVCreateMutexAdv EnumDeviceMutex failed.");
    return QVR_FAILED;
  }
  m_pListener = pListener;
  StartMonitorThread(szName);
  m_dwInitialized = 1;
  return QVR_OK;
}

QVRESULT CDevChangeMonHelper::StartMonitorThread(const char* szName) {
  m_strThreadName = szName != nullptr ? szName : "";

  // The watch is in place before Init returns, so that no device change
  // after it is missed.
  const std::string root = plat::GetHidDeviceRoot();
  m_nStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_nWatchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  m_nTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (m_nStopFd < 0 || m_nWatchFd < 0 || m_nTimerFd < 0) {
    QVLOG_ERR("CDevChangeMonHelper::StartMonitorThread. Event sources failed. rv = 0x%08x",
              static_cast<uint32_t>(errno));
    CloseEventSources();
    return QVR_FAILED;
  }
  if (inotify_add_watch(m_nWatchFd, root.c_str(), IN_CREATE | IN_DELETE | IN_ONLYDIR) < 0) {
    QVLOG_ERR("CDevChangeMonHelper::StartMonitorThread. Watch of %s failed. rv = 0x%08x", root.c_str(),
              static_cast<uint32_t>(errno));
    CloseEventSources();
    return QVR_FAILED;
  }

  m_dwThreadEnded.store(0, std::memory_order_release);
  m_dwThreadProcess = plat::GetCurrentProcessId();
  try {
    m_thread = std::thread(&CDevChangeMonHelper::MonitorDeviceChangeThread, this);
  } catch (const std::system_error& e) {
    m_dwThreadEnded.store(1, std::memory_order_release);
    QVLOG_ERR("CDevChangeMonHelper::StartMonitorThread. CreateThread failed. rv = 0x%08x",
              static_cast<uint32_t>(e.code().value()));
    CloseEventSources();
    return QVR_FAILED;
  }
  return QVR_OK;
}

void CDevChangeMonHelper::MonitorDeviceChangeThread() {
  t_pThreadMonitor = this;
  if (!m_strThreadName.empty()) plat::SetCurrentThreadName(m_strThreadName.c_str());
  CThreadHost host(*this);
  CDevChangeDebouncer series(host, (IntegrityFacts() & kIntegrityLowProcess) != 0);

  pollfd fds[] = {{m_nStopFd, POLLIN, 0}, {m_nWatchFd, POLLIN, 0}, {m_nTimerFd, POLLIN, 0}};
  while (!m_bQuit.load()) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      QVLOG_ERR("CDevChangeMonHelper::MonitorDeviceChangeThread. poll failed. rv = 0x%08x",
                static_cast<uint32_t>(errno));
      break;
    }
    if (fds[0].revents != 0) break;
    // Device events before the tick, as a window gets its messages before
    // its timer.
    if (fds[1].revents != 0 && !DispatchWatchEvents(series)) fds[1].fd = -1;
    if (m_bQuit.load()) break;
    if (fds[2].revents != 0) {
      uint64_t qwExpirations = 0;
      if (read(m_nTimerFd, &qwExpirations, sizeof qwExpirations) == sizeof qwExpirations) series.OnTimer();
    }
  }
  series.Stop();
  m_dwThreadEnded.store(1, std::memory_order_release);
}

bool CDevChangeMonHelper::DispatchWatchEvents(CDevChangeDebouncer& series) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t nRead = read(m_nWatchFd, buffer, sizeof buffer);
    if (nRead < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      QVLOG_ERR("CDevChangeMonHelper::MonitorDeviceChangeThread. Reading the watch failed. rv = 0x%08x",
                static_cast<uint32_t>(errno));
      return false;
    }
    size_t offset = 0;
    const size_t size = static_cast<size_t>(nRead);
    while (size - offset >= sizeof(inotify_event)) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (ev->len > size - offset - sizeof(inotify_event)) break;
      offset += sizeof(inotify_event) + ev->len;
      const uint32_t dwEvent = ToDevEvent(*ev);
      if (dwEvent != 0) series.OnDeviceChange(dwEvent);
      if (m_bQuit.load()) return true;
    }
  }
}

QVRESULT CDevChangeMonHelper::Uninit() {
  // The thread cannot wait for itself to end.
  if (t_pThreadMonitor == this) {
    QVLOG_ERR("CDevChangeMonHelper::Uninit. Called on the monitor thread. rv = 0x%08x", QVR_FAILED);
    return QVR_FAILED;
  }
  if (m_dwInitialized == 0) return QVR_OK;
  if (m_thread.joinable() && m_dwThreadProcess != plat::GetCurrentProcessId()) {
    // A child made by fork: the thread stayed in the parent, and waiting for
    // it would never end. Its copy is merely forgotten.
    plat::ReinitInChild(m_thread);
    m_dwThreadEnded.store(1, std::memory_order_release);
  } else if (m_thread.joinable()) {
    m_bQuit.store(true);
    const uint64_t qwOne = 1;
    if (write(m_nStopFd, &qwOne, sizeof qwOne) != sizeof qwOne) {
      QVLOG_ERR("CDevChangeMonHelper::Uninit. Stop signal failed. rv = 0x%08x", static_cast<uint32_t>(errno));
    }
    m_thread.join();
  }
  CloseEventSources();
  QVCloseHandle(m_hEnumMutex);
  m_hEnumMutex = nullptr;
  m_hModule = nullptr;
  m_dwInitialized = 0;
  return QVR_OK;
}

QVRESULT CDevChangeMonHelper::FixUsbStorageIntegrity(const char* szDevicePath) {
  const uint32_t dwFacts = IntegrityFacts();
  if ((dwFacts & kIntegrityLevels) != 0 && (dwFacts & kIntegrityLowProcess) == 0 && szDevicePath != nullptr &&
      strncasecmp(szDevicePath, kUsbStoragePrefix, sizeof kUsbStoragePrefix - 1) == 0 &&
      GetFileIntegrityLevel(szDevicePath) != kLowIntegrityLevel) {
    SetFileLowIntegrity(szDevicePath);
  }
  return QVR_OK;
}

void CDevChangeMonHelper::CloseEventSources() {
  CloseFd(m_nStopFd);
  CloseFd(m_nWatchFd);
  CloseFd(m_nTimerFd);
}
