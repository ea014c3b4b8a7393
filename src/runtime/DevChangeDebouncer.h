#pragma once
// The pacing of device-change scans: one plug or unplug produces a burst of
// notifications, which become a short series of listener calls on a 300 ms
// timer. While several processes run monitors, the cross-process enumeration
// mutex picks the one that scans on every tick; the others scan once, when
// they get the mutex or on their last tick without it.
//
// The series knows nothing of threads, files or clocks: its host gives it
// those, so that it runs the same against fakes. All calls come from one
// thread (the monitor thread), which is also the one that owns the mutex.

#include <cstdint>

// Device events, with the values of the notifications they stand in for.
inline constexpr uint32_t kDevEventArrival = 0x8000;         // a device interface came
inline constexpr uint32_t kDevEventRemoveComplete = 0x8004;  // a device interface left
// Arrival and removal events that come with a first scan of their own; no
// code of this library sends them.
inline constexpr uint32_t kDevEventArrivalScan = 0x0800;
inline constexpr uint32_t kDevEventRemovalScan = 0x0804;

// The pending flags of a series.
inline constexpr uint32_t kDevPendingArrival = 0x1;
inline constexpr uint32_t kDevPendingRemoval = 0x2;

inline constexpr uint32_t kDevTimerPeriodMs = 300;

class CDevChangeDebouncer {
 public:
  class IHost {
   public:
    virtual ~IHost() = default;
    // Milliseconds, wrapping at 2^32 (GetTickCount).
    virtual uint32_t GetTickCount() = 0;
    // A pause of the monitor thread; it may end early when the monitor stops.
    virtual void Sleep(uint32_t dwMilliseconds) = 0;
    // The enumeration mutex: a QV_WAIT_* result (runtime/KernelObjects.h).
    virtual uint32_t WaitEnumMutex(uint32_t dwMilliseconds) = 0;
    virtual void ReleaseEnumMutex() = 0;
    // The periodic timer whose ticks come to OnTimer.
    virtual void StartTimer(uint32_t dwPeriodMs) = 0;
    virtual void StopTimer() = 0;
    // The listener's OnDevChange(1, 1): nonzero when the change is dealt with.
    virtual int32_t OnDevChange() = 0;
  };

  // A low-integrity process never uses the enumeration mutex.
  CDevChangeDebouncer(IHost& host, bool bLowIntegrity) : m_host(host), m_bLowIntegrity(bLowIntegrity) {}
  CDevChangeDebouncer(const CDevChangeDebouncer&) = delete;
  CDevChangeDebouncer& operator=(const CDevChangeDebouncer&) = delete;

  // One device notification; events other than the four above are ignored.
  void OnDeviceChange(uint32_t dwEvent);
  // One timer wake, however many periods it stands for.
  void OnTimer();
  // Ends a running series without another listener call: the timer stops and
  // a held enumeration mutex is released. The monitor thread calls it last.
  void Stop();

  bool IsTimerRunning() const { return m_bTimerRunning; }
  int32_t GetCountdown() const { return m_nCountdown; }
  uint32_t GetPending() const { return m_dwPending; }
  bool OwnsEnumMutex() const { return m_bOwnsMutex; }
  uint32_t GetLastArmTick() const { return m_dwLastArmTick; }

 private:
  void EndSeries();

  IHost& m_host;
  const bool m_bLowIntegrity;
  bool m_bTimerRunning = false;
  int32_t m_nCountdown = 0;  // ticks left
  uint32_t m_dwPending = 0;
  bool m_bOwnsMutex = false;
  uint32_t m_dwLastArmTick = 0;  // tick count of the event that last armed the timer
};
