// Cost of the PC/SC transport: one short command (80 32 00 04 00, the COS
// version) to the virtual token's card in a vpcd slot of a pcscd of the run's
// own, through the library's SendAPDU (command mutex, CDevCCID, its loaded
// pcsclite) and straight through SCardTransmit of a client of its own.
// pcscd and vpcd take a few hundred microseconds a round trip; the library
// must add under 10 us.
//
//   BM_Pcsc_Interleaved  one of each per iteration, timed apart: the counters
//                        direct_us, library_us and added_us (their difference)
//                        come from the same stretch of time
//   BM_Pcsc_Direct       SCardTransmit alone
//   BM_Pcsc_Library      SendAPDU alone
//
// Without pcscd or the vpcd driver the benchmarks are skipped.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"
#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "device/transport/PcscContext.h"
#include "platform/NamedObject.h"
#include "support/BenchMain.h"
#include "vtoken/core/Card.h"
#include "vtoken/pcsc/PcscClient.h"
#include "vtoken/pcsc/PcscdRunner.h"
#include "vtoken/pcsc/VpcdLink.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> kCommand = {0x80, 0x32, 0x00, 0x04, 0x00};

struct SReleaseDevice {
  void operator()(IDevice* p) const {
    if (p != nullptr) p->Release();
  }
};

// pcscd, the card in its slot, the library's device and a direct client,
// made once for the run.
class CRig {
 public:
  static CRig& Get() {
    static CRig rig;
    return rig;
  }
  const std::string& Error() const { return m_error; }
  IDevice* Device() { return m_pDevice.get(); }
  vtoken::CPcscClient& Client() { return m_client; }

  void Close() {
    if (!m_name.empty()) {
      char sz[CDevice::kDeviceMutexNameSize];
      if (CDevice::_FormatDeviceMutexName(m_name.c_str(), sz, sizeof sz) == QVR_OK) {
        m_pDevice.reset();
        plat::RemoveNamedObject(plat::NamedObjectName(sz));
      }
    }
    m_pDevice.reset();
    CPcscContext::DropShared();
    m_client.Disconnect();
    m_link.Leave();
    m_pcscd.Stop();
  }

 private:
  CRig() : m_link(m_card) {
    m_card.SetTraceEnabled(false);
    if (const std::string why = vtoken::CPcscdRunner::UnusableReason(); !why.empty()) {
      m_error = "pcscd unusable: " + why;
      return;
    }
    if (!m_pcscd.Start("Quorvant SmartCard Reader", m_error) || !m_link.Connect(m_pcscd.Port(), m_error)) return;
    m_name = m_pcscd.SlotName();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!m_client.Connect(m_name)) {
      if (Clock::now() > deadline) {
        m_error = "the card did not show in " + m_name;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    char names[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
    uint32_t ulCount = 0;
    IDevice* pDevice = nullptr;
    if (IDevice::EnumDevice(QV_DEV_TYPE_CCID, &names[0][0], &ulCount) != QVR_OK || ulCount != 1 ||
        IDevice::CreateIDevice(names[0], 0, 0, &pDevice) != QVR_OK) {
      m_error = "the library did not open " + m_name;
      return;
    }
    m_pDevice.reset(pDevice);
  }

  vtoken::CCard m_card;
  vtoken::CVpcdLink m_link;
  vtoken::CPcscdRunner m_pcscd;
  vtoken::CPcscClient m_client;
  std::unique_ptr<IDevice, SReleaseDevice> m_pDevice;
  std::string m_name;
  std::string m_error;
};

bool SendDirect(CRig& rig, std::vector<uint8_t>& reply) {
  return rig.Client().Transmit(kCommand, reply) && reply.size() >= 2 && reply[reply.size() - 2] == 0x90 &&
         reply.back() == 0x00;
}

bool SendLibrary(CRig& rig) {
  uint8_t abReply[64];
  uint32_t ulLen = sizeof abReply;
  return rig.Device()->SendAPDU(kCommand.data(), static_cast<uint32_t>(kCommand.size()), abReply, &ulLen, 1) ==
         QVR_OK;
}

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_Pcsc_Interleaved(benchmark::State& state) {
  CRig& rig = CRig::Get();
  if (rig.Device() == nullptr) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  std::vector<uint8_t> reply;
  double dDirect = 0;
  double dLibrary = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!SendDirect(rig, reply)) state.SkipWithError("direct exchange failed");
    const auto t1 = Clock::now();
    if (!SendLibrary(rig)) state.SkipWithError("library exchange failed");
    const auto t2 = Clock::now();
    dDirect += Microseconds(t1 - t0);
    dLibrary += Microseconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_us"] = dDirect / n;
  state.counters["library_us"] = dLibrary / n;
  state.counters["added_us"] = (dLibrary - dDirect) / n;
}
BENCHMARK(BM_Pcsc_Interleaved)->Unit(benchmark::kMicrosecond);

void BM_Pcsc_Direct(benchmark::State& state) {
  CRig& rig = CRig::Get();
  if (rig.Device() == nullptr) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    if (!SendDirect(rig, reply)) state.SkipWithError("direct exchange failed");
  }
}
BENCHMARK(BM_Pcsc_Direct)->Unit(benchmark::kMicrosecond);

void BM_Pcsc_Library(benchmark::State& state) {
  CRig& rig = CRig::Get();
  if (rig.Device() == nullptr) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!SendLibrary(rig)) state.SkipWithError("library exchange failed");
  }
}
BENCHMARK(BM_Pcsc_Library)->Unit(benchmark::kMicrosecond);

// pcscd goes, and the open's PIN cache with the run's other named objects.
void CloseRig() {
  CRig::Get().Close();
  plat::RemoveNamedObject(plat::NamedObjectName(kCachePinShareMemoryName));
  plat::RemoveNamedObject(plat::NamedObjectName(kCacheMutexName));
}
const bool kRigClosedAtEnd = qvbench::AtEnd(&CloseRig);

}  // namespace
