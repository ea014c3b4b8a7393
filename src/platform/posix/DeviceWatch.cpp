#include "platform/DeviceWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/HidDevice.h"
#include "platform/System.h"

namespace plat {
namespace {

constexpr char kHidNodePrefix[] = "hidraw";

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The device event of one folder event: a hidraw node that appeared or
// disappeared. A lost queue may have hidden either, so it counts as an
// arrival, whose series scans every device.
uint32_t ToDeviceEvent(const inotify_event& ev) {
  if ((ev.mask & IN_Q_OVERFLOW) != 0) return kDeviceEventArrival;
  if ((ev.mask & IN_ISDIR) != 0 || ev.len == 0) return 0;
  if (strncmp(ev.name, kHidNodePrefix, sizeof kHidNodePrefix - 1) != 0) return 0;
  if ((ev.mask & IN_CREATE) != 0) return kDeviceEventArrival;
  if ((ev.mask & IN_DELETE) != 0) return kDeviceEventRemoveComplete;
  return 0;
}

timespec FromMilliseconds(uint32_t dwMilliseconds) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
  ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  return ts;
}

}  // namespace

struct CDeviceWatch::SSources {
  int nStopFd = -1;
  int nWatchFd = -1;
  int nTimerFd = -1;
  std::thread thread;
  uint32_t dwThreadProcess = 0;  // the process that started the thread
  IHandler* pHandler = nullptr;

  ~SSources() {
    CloseFd(nStopFd);
    CloseFd(nWatchFd);
    CloseFd(nTimerFd);
  }

  // Hands the folder events read now to the handler; false when the watch
  // can no longer be read.
  bool DispatchWatchEvents(const std::atomic<bool>& bStop) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t nRead = read(nWatchFd, buffer, sizeof buffer);
      if (nRead < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      size_t offset = 0;
      const size_t size = static_cast<size_t>(nRead);
      while (size - offset >= sizeof(inotify_event)) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (ev->len > size - offset - sizeof(inotify_event)) break;
        offset += sizeof(inotify_event) + ev->len;
        const uint32_t dwEvent = ToDeviceEvent(*ev);
        if (dwEvent != 0) pHandler->OnDeviceEvent(dwEvent);
        if (bStop.load()) return true;
      }
    }
  }
};

CDeviceWatch::CDeviceWatch() = default;

CDeviceWatch::~CDeviceWatch() { Stop(); }

bool CDeviceWatch::Start(const char* szName, IHandler* pHandler, uint32_t* pdwError, std::string* pstrWhat) {
  Stop();
  auto fail = [&](const char* szWhat, int nError) {
    if (pdwError != nullptr) *pdwError = static_cast<uint32_t>(nError);
    if (pstrWhat != nullptr) *pstrWhat = szWhat;
    m_pSources.reset();
    return false;
  };
  m_pSources = std::make_unique<SSources>();
  SSources& src = *m_pSources;
  src.pHandler = pHandler;
  src.nStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  src.nWatchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  src.nTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (src.nStopFd < 0 || src.nWatchFd < 0 || src.nTimerFd < 0) return fail("Event sources", errno);
  // The watch is in place before Start returns, so that no device change
  // after it is missed.
  const std::string root = GetHidDeviceRoot();
  if (inotify_add_watch(src.nWatchFd, root.c_str(), IN_CREATE | IN_DELETE | IN_ONLYDIR) < 0) {
    return fail(("Watch of " + root).c_str(), errno);
  }

  const std::string name = szName != nullptr ? szName : "";
  m_bStop.store(false);
  m_bRunning.store(true, std::memory_order_release);
  src.dwThreadProcess = GetCurrentProcessId();
  try {
    src.thread = std::thread([this, name] {
      SSources& s = *m_pSources;
      if (!name.empty()) SetCurrentThreadName(name.c_str());
      s.pHandler->OnWatchStart();
      pollfd fds[] = {{s.nStopFd, POLLIN, 0}, {s.nWatchFd, POLLIN, 0}, {s.nTimerFd, POLLIN, 0}};
      while (!m_bStop.load()) {
        if (poll(fds, 3, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[0].revents != 0) break;
        // Device events before the tick, as a window gets its messages
        // before its timer.
        if (fds[1].revents != 0 && !s.DispatchWatchEvents(m_bStop)) fds[1].fd = -1;
        if (m_bStop.load()) break;
        if (fds[2].revents != 0) {
          uint64_t qwExpirations = 0;
          if (read(s.nTimerFd, &qwExpirations, sizeof qwExpirations) == sizeof qwExpirations) s.pHandler->OnTimer();
        }
      }
      s.pHandler->OnWatchEnd();
      m_bRunning.store(false, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    m_bRunning.store(false, std::memory_order_release);
    return fail("CreateThread", e.code().value());
  }
  return true;
}

void CDeviceWatch::Stop() {
  if (!m_pSources) return;
  SSources& src = *m_pSources;
  if (src.thread.joinable() && src.dwThreadProcess != GetCurrentProcessId()) {
    // A child made by fork: the thread stayed in the parent, and waiting for
    // it would never end. Its copy is merely forgotten.
    ReinitInChild(src.thread);
    m_bRunning.store(false, std::memory_order_release);
  } else if (src.thread.joinable()) {
    m_bStop.store(true);
    const uint64_t qwOne = 1;
    // The flag alone ends the loop at its next wake-up; the signal wakes it.
    [[maybe_unused]] ssize_t n = write(src.nStopFd, &qwOne, sizeof qwOne);
    src.thread.join();
  }
  m_pSources.reset();
}

void CDeviceWatch::SetTimer(uint32_t dwPeriodMs) {
  if (!m_pSources) return;
  itimerspec period{};
  period.it_value = FromMilliseconds(dwPeriodMs);
  period.it_interval = period.it_value;
  timerfd_settime(m_pSources->nTimerFd, 0, &period, nullptr);
}

void CDeviceWatch::StopTimer() {
  if (!m_pSources) return;
  itimerspec none{};
  timerfd_settime(m_pSources->nTimerFd, 0, &none, nullptr);
}

void CDeviceWatch::SleepUnlessStopped(uint32_t dwMilliseconds) {
  if (!m_pSources) return;
  const uint32_t dwStart = GetTickCount();
  for (;;) {
    const uint32_t dwElapsed = GetTickCount() - dwStart;
    if (dwElapsed >= dwMilliseconds || m_bStop.load()) return;
    pollfd stop{m_pSources->nStopFd, POLLIN, 0};
    const int n = poll(&stop, 1, static_cast<int>(dwMilliseconds - dwElapsed));
    if (n != 0 && !(n < 0 && errno == EINTR)) return;
  }
}

}  // namespace plat
