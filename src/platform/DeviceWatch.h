#pragma once
// The thread of the device-change monitor and its event sources: device
// notifications of HID interfaces that come and go, a periodic timer, and a
// stop request.
//
// On Linux the thread watches the HID device folder (GetHidDeviceRoot()) for
// hidraw nodes that appear or disappear; the watch is in place before Start
// returns. On Windows the thread owns a message-only window registered for
// device-interface notifications of the HID class; Start does not wait for
// the window, so that it may run while the loader lock is held.
//
// Every handler call runs on the watch thread. Start and Stop run on the
// owner's thread; Stop never runs on the watch thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// The device events a handler gets (the Windows broadcast values).
inline constexpr uint32_t kDeviceEventArrival = 0x8000;
inline constexpr uint32_t kDeviceEventRemoveComplete = 0x8004;

class CDeviceWatch {
 public:
  class IHandler {
   public:
    // First and last on the watch thread.
    virtual void OnWatchStart() = 0;
    virtual void OnWatchEnd() = 0;
    virtual void OnDeviceEvent(uint32_t dwEvent) = 0;
    virtual void OnTimer() = 0;

   protected:
    ~IHandler() = default;
  };

  CDeviceWatch();
  // Stops a watch that still runs.
  ~CDeviceWatch();
  CDeviceWatch(const CDeviceWatch&) = delete;
  CDeviceWatch& operator=(const CDeviceWatch&) = delete;

  // Starts the thread, named szName, which calls the handler until Stop.
  // False (with the system's error, and no thread) when the sources or the
  // thread cannot be made; *pstrWhat then names the step that failed.
  bool Start(const char* szName, IHandler* pHandler, uint32_t* pdwError, std::string* pstrWhat);
  // Asks the thread to stop and waits until it no longer runs any of the
  // handler's code. In a child made by fork, which has no watch thread, it
  // only closes what the child holds.
  void Stop();

  // While the thread runs.
  bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }

  // For the handler, on the watch thread: the periodic timer, and a sleep
  // that ends early when Stop is asked for.
  void SetTimer(uint32_t dwPeriodMs);
  void StopTimer();
  void SleepUnlessStopped(uint32_t dwMilliseconds);
  bool StopRequested() const { return m_bStop.load(std::memory_order_acquire); }

  struct SSources;  // the operating system's side

 private:
  std::unique_ptr<SSources> m_pSources;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStop{false};
};

}  // namespace plat
