#include "runtime/DevChangeDebouncer.h"

#include <algorithm>

#include "runtime/KernelObjects.h"

namespace {

constexpr int32_t kArrivalTicks = 10;
constexpr int32_t kRemovalTicks = 3;
// Ticks added when another process holds the enumeration mutex at the event.
constexpr int32_t kBusyExtraTicks = 10;
// An event this soon after the last armed one, in a process without the
// mutex, waits kRearmPauseMs before it arms the timer.
constexpr uint32_t kRearmWindowMs = 2001;
constexpr uint32_t kRearmPauseMs = 1000;
constexpr uint32_t kTickMutexWaitMs = 200;

constexpr uint32_t kPendingAny = kDevPendingArrival | kDevPendingRemoval;

// A mutex whose holder died is ours as well; refusing it would leave it held
// by this thread for good, without a series that ever releases it.
bool Acquired(uint32_t dwWait) { return dwWait == QV_WAIT_OBJECT_0 || dwWait == QV_WAIT_ABANDONED; }

}  // namespace

void CDevChangeDebouncer::OnDeviceChange(uint32_t dwEvent) {
  const uint32_t dwNow = m_host.GetTickCount();
  switch (dwEvent) {
    case kDevEventArrival:
      m_nCountdown = std::max(m_nCountdown, kArrivalTicks);
      m_dwPending |= kDevPendingArrival;
      break;
    case kDevEventArrivalScan: {
      const int32_t nHandled = m_host.OnDevChange();
      m_nCountdown = std::max(m_nCountdown, nHandled != 0 ? 1 : kArrivalTicks);
      m_dwPending |= kDevPendingArrival;
      break;
    }
    case kDevEventRemoveComplete:
    case kDevEventRemovalScan:
      if (m_host.OnDevChange() != 0) return;
      m_nCountdown = std::max(m_nCountdown, kRemovalTicks);
      m_dwPending |= kPendingAny;
      break;
    default:
      return;
  }
  // A running series takes the event in without a new start.
  if (m_bTimerRunning) return;

  if (!m_bOwnsMutex && !m_bLowIntegrity) {
    if (dwNow - m_dwLastArmTick < kRearmWindowMs) {
      m_host.Sleep(kRearmPauseMs);
      m_bOwnsMutex = false;
    } else if (Acquired(m_host.WaitEnumMutex(0))) {
      m_bOwnsMutex = true;
    } else {
      m_nCountdown += kBusyExtraTicks;
      m_bOwnsMutex = false;
    }
  }
  m_bTimerRunning = true;
  m_dwLastArmTick = dwNow;
  m_host.StartTimer(kDevTimerPeriodMs);
}

void CDevChangeDebouncer::OnTimer() {
  // A wake that was under way when the series ended.
  if (!m_bTimerRunning) return;

  if (!m_bOwnsMutex && !m_bLowIntegrity && Acquired(m_host.WaitEnumMutex(kTickMutexWaitMs))) {
    m_bOwnsMutex = true;
    m_nCountdown = 1;
  }
  if ((m_bOwnsMutex || m_nCountdown == 1 || m_bLowIntegrity) && (m_dwPending & kPendingAny) != 0) {
    if (m_host.OnDevChange() != 0) m_dwPending &= ~kPendingAny;
  }
  --m_nCountdown;
  if (m_nCountdown > 0 && m_dwPending != 0) return;
  EndSeries();
}

void CDevChangeDebouncer::Stop() {
  if (m_bTimerRunning || m_bOwnsMutex) EndSeries();
}

void CDevChangeDebouncer::EndSeries() {
  m_host.StopTimer();
  m_bTimerRunning = false;
  m_nCountdown = 0;
  m_dwPending = 0;
  if (m_bOwnsMutex) {
    m_host.ReleaseEnumMutex();
    m_bOwnsMutex = false;
  }
}
