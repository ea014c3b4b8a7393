#pragma once
// The waits of the transports' poll schedules and retries. Replaceable, so
// that tests run the schedules and time limits on a virtual clock.

#include <cstdint>

class ITransportSleeper {
 public:
  virtual void Sleep(uint32_t dwMilliseconds) = 0;
  // At least dwMicroseconds, also below a millisecond.
  virtual void SleepMicroseconds(uint32_t dwMicroseconds) = 0;

 protected:
  ~ITransportSleeper() = default;
};

// The operating system's clock; lives until exit.
ITransportSleeper& GetSystemSleeper();
