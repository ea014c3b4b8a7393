#include "runtime/DevChangeMonHelper.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "platform/System.h"
#include "runtime/DevChangeDebouncer.h"
#include "runtime/Log.h"

namespace {

constexpr char kUsbStoragePrefix[] = "\\\\?\\usbstor#";

static_assert(kDevEventArrival == plat::kDeviceEventArrival &&
              kDevEventRemoveComplete == plat::kDeviceEventRemoveComplete);

// The monitor whose thread this is, so that its Uninit knows a call from its
// own listener.
thread_local const CDevChangeMonHelper* t_pThreadMonitor = nullptr;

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

}  // namespace

// What the series gets on the monitor thread: the real clock, the
// enumeration mutex, the watch's timer and the listener; its pause ends
// early when the monitor is asked to stop.
class CDevChangeMonHelper::CThreadHost final : public CDevChangeDebouncer::IHost,
                                               public plat::CDeviceWatch::IHandler {
 public:
  CThreadHost(CDevChangeMonHelper& monitor, bool bLowIntegrity)
      : m_monitor(monitor), m_bLowIntegrity(bLowIntegrity) {}

  // The watch's side.
  void OnWatchStart() override {
    t_pThreadMonitor = &m_monitor;
    m_series.emplace(*this, m_bLowIntegrity);
  }
  void OnWatchEnd() override {
    m_series->Stop();
    m_series.reset();
    t_pThreadMonitor = nullptr;
  }
  void OnDeviceEvent(uint32_t dwEvent) override { m_series->OnDeviceChange(dwEvent); }
  void OnTimer() override { m_series->OnTimer(); }

  // The series' side.
  uint32_t GetTickCount() override { return plat::GetTickCount(); }
  void Sleep(uint32_t dwMilliseconds) override { m_monitor.m_watch.SleepUnlessStopped(dwMilliseconds); }

  uint32_t WaitEnumMutex(uint32_t dwMilliseconds) override {
    return QVWaitForSingleObject(m_monitor.m_hEnumMutex, dwMilliseconds);
  }

  void ReleaseEnumMutex() override {
    if (QVReleaseMutex(m_monitor.m_hEnumMutex) == 0) {
      QVLOG_ERR("CDevChangeMonHelper. ReleaseMutex EnumDeviceMutex failed. rv = 0x%08x", QVGetLastError());
    }
  }

  void StartTimer(uint32_t dwPeriodMs) override { m_monitor.m_watch.SetTimer(dwPeriodMs); }
  void StopTimer() override { m_monitor.m_watch.StopTimer(); }

  int32_t OnDevChange() override { return m_monitor.m_pListener->OnDevChange(1, 1); }

 private:
  CDevChangeMonHelper& m_monitor;
  const bool m_bLowIntegrity;
  std::optional<CDevChangeDebouncer> m_series;
};

CDevChangeMonHelper::CDevChangeMonHelper() = default;

CDevChangeMonHelper::~CDevChangeMonHelper() {
  // A thread left running would go on using this object.
  if (m_dwInitialized != 0) Uninit();
}

QVRESULT CDevChangeMonHelper::Init(const void* hModule, IMonListener* pListener, const char* szName) {
  if (m_dwInitialized != 0) return QVR_ALREADY_INITIALIZED;
  if (pListener == nullptr) return QVR_INVALID_PARAM;

  m_hModule = hModule;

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
  m_pHost = std::make_unique<CThreadHost>(*this, (IntegrityFacts() & kIntegrityLowProcess) != 0);
  uint32_t dwError = 0;
  std::string what;
  if (!m_watch.Start(szName, m_pHost.get(), &dwError, &what)) {
    QVLOG_ERR("CDevChangeMonHelper::StartMonitorThread. %s failed. rv = 0x%08x", what.c_str(), dwError);
    m_pHost.reset();
    return QVR_FAILED;
  }
  return QVR_OK;
}

QVRESULT CDevChangeMonHelper::Uninit() {
  // The thread cannot wait for itself to end.
  if (t_pThreadMonitor == this) {
    QVLOG_ERR("CDevChangeMonHelper::Uninit. Called on the monitor thread. rv = 0x%08x", QVR_FAILED);
    return QVR_FAILED;
  }
  if (m_dwInitialized == 0) return QVR_OK;
  m_watch.Stop();
  m_pHost.reset();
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
      GetFileIntegrityLevel(szDevicePath) != plat::kLowIntegrityLevel) {
    SetFileLowIntegrity(szDevicePath);
  }
  return QVR_OK;
}
