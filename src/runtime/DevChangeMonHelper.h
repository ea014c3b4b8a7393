#pragma once
// The device-change monitor: a thread of its own tells one listener when HID
// tokens may have come or gone.
//
// The thread (plat::CDeviceWatch: on Linux a watch of the device folder for
// hidraw nodes that appear or disappear, on Windows a message-only window
// with HID device-interface notifications) turns each burst of device events
// into a paced series of listener calls (runtime/DevChangeDebouncer.h)
// on a 300 ms timer. The monitors of all processes share the enumeration
// mutex kDevMonMutexName, which decides who scans on each tick.
//
// Init and Uninit run on the owner's thread; every listener call runs on the
// monitor thread, so the listener takes its own locks. Uninit asks the thread
// to stop and waits for it: a listener call under way finishes first, and no
// call follows.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/DeviceWatch.h"
#include "runtime/KernelObjects.h"
#include "runtime/QvErrors.h"

class CDevChangeDebouncer;

inline constexpr const char* kDevMonMutexName = "QVNT09F13C65-AB0C-456a-B637-AA52B586DB29-DEV_MON_MUTEX";

class CDevChangeMonHelper {
 public:
  class IMonListener {
   public:
    // For implementers; this monitor never calls it.
    virtual int32_t OnMonitorStart() = 0;
    // Scan the devices now; the monitor always passes (1, 1). Nonzero: the
    // change is dealt with, no further call for it. Zero: call again on the
    // next tick while the change is pending.
    virtual int32_t OnDevChange(uint32_t dwArrival, uint32_t dwRemoval) = 0;
    virtual ~IMonListener() = default;
  };

  CDevChangeMonHelper();
  // Stops a monitor that is still running (the owner should Uninit first).
  virtual ~CDevChangeMonHelper();
  CDevChangeMonHelper(const CDevChangeMonHelper&) = delete;
  CDevChangeMonHelper& operator=(const CDevChangeMonHelper&) = delete;

  // Starts the monitor thread, named szName. QVR_ALREADY_INITIALIZED,
  // QVR_INVALID_PARAM without a listener, QVR_FAILED when the enumeration
  // mutex cannot be made. A thread that cannot start is logged, and the
  // monitor is initialised without it.
  QVRESULT Init(const void* hModule, IMonListener* pListener, const char* szName);
  // Stops and joins the thread and closes the mutex; 0 when not initialised.
  // From a listener call, on the monitor thread, it refuses with QVR_FAILED:
  // the thread cannot wait for itself. In a child made by fork, which has no
  // monitor thread, it only closes what the child holds.
  QVRESULT Uninit();

  // Gives a USB mass-storage device path ("\\?\usbstor#...") the low
  // integrity label unless it has it, on a system with integrity levels in a
  // process that is not low-integrity. Listeners call it with the paths they
  // find, on any thread, whether or not the monitor runs. Returns 0.
  QVRESULT FixUsbStorageIntegrity(const char* szDevicePath);

  bool IsInitialized() const { return m_dwInitialized != 0; }
  // True while no monitor thread runs.
  bool IsThreadEnded() const { return !m_watch.IsRunning(); }

 private:
  class CThreadHost;

  QVRESULT StartMonitorThread(const char* szName);

  uint32_t m_dwInitialized = 0;
  const void* m_hModule = nullptr;
  QVHANDLE m_hEnumMutex = nullptr;
  IMonListener* m_pListener = nullptr;
  // The thread's host and series, made on the thread; the watch last, so
  // that it stops before they go.
  std::unique_ptr<CThreadHost> m_pHost;
  plat::CDeviceWatch m_watch;
};
