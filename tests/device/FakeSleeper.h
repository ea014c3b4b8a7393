#pragma once
// A virtual clock for the transports' schedules: every wait is recorded and
// none is slept.

#include <cstdint>
#include <numeric>
#include <vector>

#include "device/transport/TransportSleeper.h"

class FakeSleeper final : public ITransportSleeper {
 public:
  void Sleep(uint32_t dwMilliseconds) override { waitsMs.push_back(dwMilliseconds); }
  void SleepMicroseconds(uint32_t dwMicroseconds) override { waitsUs.push_back(dwMicroseconds); }
  uint64_t TotalMs() const { return std::accumulate(waitsMs.begin(), waitsMs.end(), uint64_t{0}); }

  std::vector<uint32_t> waitsMs;
  std::vector<uint32_t> waitsUs;
};
