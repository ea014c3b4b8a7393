/*
 * Forwards the transports' waits to the platform's sleep functions through one stateless object
 * shared by the whole process.
 */
#include "device/transport/TransportSleeper.h"

#include "platform/NoDestroy.h"
#include "platform/System.h"

namespace {

class CSystemSleeper final : public ITransportSleeper {
 public:
  void Sleep(uint32_t dwMilliseconds) override { plat::Sleep(dwMilliseconds); }
  void SleepMicroseconds(uint32_t dwMicroseconds) override { plat::SleepMicroseconds(dwMicroseconds); }
};

}  // namespace

ITransportSleeper& GetSystemSleeper() {
  // Built on the first call; C++ makes that initialization thread-safe.
  static plat::CNoDestroy<CSystemSleeper> sleeper;
  return *sleeper;
}
