// The library's own time around SKF_ECCSignData: the export signing a
// digest with a container's SM2 key on a connected virtual token, beside
// the bare device-layer signature (IDevice::EccSignData with the same key
// file) in the same iterations. library_us is the median, over the
// iterations, of the export's time less the bare signature's beside it
// (target: under 20 us); a median, since the card's own time varies by far
// more than the difference. card_commands counts what one export sent.
//
// The token is a vtoken-server of this run (through its HID face), in a
// temporary folder; without /dev/fuse the benchmark is skipped.

#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>
#include <vector>

#include "device/Device.h"
#include "skf.h"
#include "support/BenchMain.h"
#include "support/Child.h"
#include "support/ServedToken.h"

namespace {

using Clock = std::chrono::steady_clock;

char g_szAppName[] = "ECCBENCH";
char g_szContainerName[] = "SIGNER";
char g_szAdminPin[] = "12345678";
char g_szUserPin[] = "87654321";
// The signature private key of the application's first container.
constexpr uint16_t kSignPriKeyFile = 0x2F12;

// The commands an SM2 signature could take, by class and instruction.

qvbench::CServedToken& Token() {
  static qvbench::CServedToken s_token;
  return s_token;
}

// The card commands the exports could send, by class and instruction.
constexpr std::pair<uint8_t, uint8_t> kCounted[] = {{0x00, 0xCB}, {0x80, 0xCA}, {0x80, 0xA6}, {0x00, 0xA4},
                                                    {0x00, 0xB0}, {0x80, 0x34}, {0x00, 0x20}, {0x80, 0x32}};
const bool kObjectsRemovedAtEnd = qvbench::AtEnd(&qvtest::RemoveOwnNamedObjects);

// The token's application with the user logged in and a container with an
// SM2 signature pair; false when a step fails.
bool Prepare(DEVHANDLE hDev, HAPPLICATION* phApp, HCONTAINER* phCon) {
  ULONG ulResult =
      SKF_CreateApplication(hDev, g_szAppName, g_szAdminPin, 5, g_szUserPin, 5, SECURE_ANYONE_ACCOUNT, phApp);
  if (ulResult == SAR_APPLICATION_EXISTS) ulResult = SKF_OpenApplication(hDev, g_szAppName, phApp);
  ULONG ulRetry = 0;
  if (ulResult != SAR_OK || SKF_VerifyPIN(*phApp, USER_TYPE, g_szUserPin, &ulRetry) != SAR_OK) return false;
  ulResult = SKF_CreateContainer(*phApp, g_szContainerName, phCon);
  if (ulResult == SAR_FILE_ALREADY_EXIST) ulResult = SKF_OpenContainer(*phApp, g_szContainerName, phCon);
  ECCPUBLICKEYBLOB blob;
  return ulResult == SAR_OK && SKF_GenECCKeyPair(*phCon, SGD_SM2_1, &blob) == SAR_OK;
}

void BM_SKF_ECCSignData(benchmark::State& state) {
  if (Token().Path().empty()) {
    state.SkipWithError("no virtual token (vtoken-server or /dev/fuse missing)");
    return;
  }
  DEVHANDLE hDev = nullptr;
  IDevice* pBare = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(Token().Path().c_str()), &hDev) != SAR_OK ||
      IDevice::CreateIDevice(Token().Path().c_str(), 0, 0, &pBare) != QVR_OK) {
    state.SkipWithError("the token does not connect");
    if (hDev != nullptr) SKF_DisConnectDev(hDev);
    return;
  }
  HAPPLICATION hApp = nullptr;
  HCONTAINER hCon = nullptr;
  bool bOk = Prepare(hDev, &hApp, &hCon);
  BYTE abDigest[32];
  for (size_t i = 0; i < sizeof(abDigest); ++i) abDigest[i] = static_cast<BYTE>(i * 9 + 1);
  ECCSIGNATUREBLOB sig;
  // Warm, then the commands of one export.
  for (int i = 0; i < 3 && bOk; ++i) bOk = SKF_ECCSignData(hCon, abDigest, 32, &sig) == SAR_OK;
  constexpr int kCountedRounds = 10;
  const long lBefore = Token().Commands(kCounted);
  for (int i = 0; i < kCountedRounds && bOk; ++i) bOk = SKF_ECCSignData(hCon, abDigest, 32, &sig) == SAR_OK;
  const double dCommands = static_cast<double>(Token().Commands(kCounted) - lBefore) / kCountedRounds;

  std::vector<double> exportUs, bareUs, ownUs;
  for (auto _ : state) {
    if (!bOk) break;
    const Clock::time_point start = Clock::now();
    bOk = SKF_ECCSignData(hCon, abDigest, 32, &sig) == SAR_OK;
    const Clock::time_point middle = Clock::now();
    // The export left the application current and the user logged in on
    // the card, so the bare command signs with the same key.
    uint8_t abRS[64];
    bOk = bOk && pBare->EccSignData(kSignPriKeyFile, abDigest, 32, abRS) == QVR_OK;
    const Clock::time_point end = Clock::now();
    const double dExport = std::chrono::duration<double, std::micro>(middle - start).count();
    state.SetIterationTime(dExport / 1e6);
    exportUs.push_back(dExport);
    bareUs.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    ownUs.push_back(dExport - bareUs.back());
  }
  if (!bOk) state.SkipWithError("an export or a bare signature failed");
  if (!exportUs.empty()) {
    state.counters["card_commands"] = dCommands;
    state.counters["bare_sign_us"] = qvbench::Median(bareUs);
    state.counters["library_us"] = qvbench::Median(ownUs);
  }
  pBare->Release();
  if (hCon != nullptr) SKF_CloseContainer(hCon);
  if (hApp != nullptr) SKF_CloseApplication(hApp);
  SKF_DisConnectDev(hDev);
}
BENCHMARK(BM_SKF_ECCSignData)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
