// An application export's share of its card commands: SKF_OpenApplication
// and SKF_GetPINInfo on a connected virtual token whose shared records are
// warm, beside the bare IDevice::SendAPDU of the commands they send, timed
// in the same iterations. The two exports need two commands (the card's
// current DF for the forced switch of the open, then the PIN information);
// card_commands counts what they sent. library_us_per_export is the median
// time of the two exports less the median time of the bare commands, halved
// (target: under 10 us); medians, since the commands' own time varies by
// far more than the difference. The close of each opened application sends
// nothing and is not timed.
//
// SKF_ReadFile of a 4 KiB file of the application, beside the bare
// IDevice::ReadFile of the same file through the same face, in the same
// iterations: with warm shared records (cold 0: the file directory from the
// shared memory, the application current) and from the card (cold 1: this
// process's copies and the shared ones dropped and the current DF unknown
// before each read, which is not timed). card_commands counts the commands
// of one read; library_us_per_read is the median time of the export less
// the median of the bare read.
//
// The token is a vtoken-server of this run (through its HID face), in a
// temporary folder; without /dev/fuse the benchmark is skipped.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "device/Device.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/BenchMain.h"
#include "support/Child.h"
#include "support/ServedToken.h"
#include "support/VTokenServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAppName = "BENCH";
char g_szAdminPin[] = "12345678";
char g_szUserPin[] = "87654321";
// The application's first file.
constexpr const char* kFileName = "read4k";
constexpr ULONG kReadFileSize = 4096;
constexpr uint16_t kDataFileID = 0x5E01;

// The card commands the exports could send, by class and instruction.
constexpr std::pair<uint8_t, uint8_t> kCounted[] = {{0x80, 0xA6}, {0x00, 0xA4}, {0x80, 0x32}, {0x00, 0x20}, {0x00, 0x84},
                                                    {0x80, 0x34}, {0x00, 0xB0}, {0x00, 0xD6}, {0x80, 0xC2}};

qvbench::CServedToken& Token() {
  static qvbench::CServedToken s_token;
  return s_token;
}

const bool kObjectsRemovedAtEnd = qvbench::AtEnd(&qvtest::RemoveOwnNamedObjects);


// One open and PIN information, then the close; false when one fails.
bool OpenAndGetPINInfo(DEVHANDLE hDev, Clock::duration* pTimed) {
  const Clock::time_point start = Clock::now();
  HAPPLICATION hApp = nullptr;
  ULONG ulMax = 0, ulLeft = 0;
  BOOL bDefault = FALSE;
  bool bOk = SKF_OpenApplication(hDev, const_cast<char*>(kAppName), &hApp) == SAR_OK &&
             SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault) == SAR_OK;
  if (pTimed != nullptr) *pTimed = Clock::now() - start;
  if (hApp != nullptr) bOk = SKF_CloseApplication(hApp) == SAR_OK && bOk;
  return bOk;
}

void BM_SKF_OpenApplicationAndGetPINInfo(benchmark::State& state) {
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
  const ULONG ulCreate = SKF_CreateApplication(hDev, const_cast<char*>(kAppName), g_szAdminPin, 5, g_szUserPin, 5,
                                               SECURE_ANYONE_ACCOUNT, &hApp);
  if (ulCreate == SAR_OK) SKF_CloseApplication(hApp);
  // Warm, then the commands of a round.
  bool bOk = ulCreate == SAR_OK || ulCreate == SAR_APPLICATION_EXISTS;
  for (int i = 0; i < 3 && bOk; ++i) bOk = OpenAndGetPINInfo(hDev, nullptr);
  constexpr int kCountedRounds = 20;
  const long lBefore = Token().Commands(kCounted);
  for (int i = 0; i < kCountedRounds && bOk; ++i) bOk = OpenAndGetPINInfo(hDev, nullptr);
  const double dCommands = static_cast<double>(Token().Commands(kCounted) - lBefore) / kCountedRounds;

  const uint8_t abCurrentDF[] = {0x80, 0xA6, 0x00, 0x00, 0x02};
  const uint8_t abPinInfo[] = {0x00, 0x20, 0x00, 0x00, 0x00};
  std::vector<double> exportsUs, bareUs;
  for (auto _ : state) {
    if (!bOk) break;
    Clock::duration timed{};
    bOk = OpenAndGetPINInfo(hDev, &timed);
    const Clock::time_point bareStart = Clock::now();
    for (const uint8_t* pCommand : {abCurrentDF, abPinInfo}) {
      uint8_t abReply[64];
      uint32_t ulLen = sizeof(abReply);
      bOk = bOk && pBare->SendAPDU(pCommand, 5, abReply, &ulLen, 1) == QVR_OK;
    }
    const double dBare = std::chrono::duration<double, std::micro>(Clock::now() - bareStart).count();
    const double dExports = std::chrono::duration<double, std::micro>(timed).count();
    state.SetIterationTime(dExports / 1e6);
    exportsUs.push_back(dExports);
    bareUs.push_back(dBare);
  }
  if (!bOk) state.SkipWithError("an export or a bare command failed");
  if (!exportsUs.empty()) {
    state.counters["card_commands"] = dCommands;
    state.counters["bare_commands_us"] = qvbench::Median(bareUs);
    state.counters["library_us_per_export"] = (qvbench::Median(exportsUs) - qvbench::Median(bareUs)) / 2;
  }
  pBare->Release();
  SKF_DisConnectDev(hDev);
}
BENCHMARK(BM_SKF_OpenApplicationAndGetPINInfo)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The card files of one application read through the shared memories: this
// process's copies dropped and the current DF unknown before each read when
// bCold, so that the read starts from the card.
void ForgetTokenState(const std::string& sn) {
  const uint32_t ulLen = static_cast<uint32_t>(sn.size());
  GetLargeFileInAppShareMemory()->RemoveDevice(sn.data(), ulLen, 0);
  GetFileInAppShareMemory()->RemoveDevice(sn.data(), ulLen, 0);
  const uint16_t wUnknown = SKEY_CURRENT_DF_UNKNOWN;
  if (ICache* pCache = g_pDeviceInfoCache.load()) pCache->SetInfo(sn.data(), ulLen, &wUnknown, QV_CACHE_INFO_CURRENT_DF);
}

void BM_SKF_ReadFile4KiB(benchmark::State& state) {
  const bool bCold = state.range(0) != 0;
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
  char szSN[QV_SN_TEXT_SIZE] = {};
  pBare->GetSN(szSN);
  const std::string sn = szSN;
  HAPPLICATION hApp = nullptr;
  ULONG ulResult = SKF_CreateApplication(hDev, const_cast<char*>(kAppName), g_szAdminPin, 5, g_szUserPin, 5,
                                         SECURE_ANYONE_ACCOUNT, &hApp);
  if (ulResult == SAR_APPLICATION_EXISTS) ulResult = SKF_OpenApplication(hDev, const_cast<char*>(kAppName), &hApp);
  std::vector<BYTE> content(kReadFileSize);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i * 13);
  if (ulResult == SAR_OK) {
    ulResult = SKF_CreateFile(hApp, const_cast<char*>(kFileName), kReadFileSize, SECURE_ANYONE_ACCOUNT,
                              SECURE_ANYONE_ACCOUNT);
    if (ulResult == SAR_FILE_ALREADY_EXIST) ulResult = SAR_OK;
  }
  if (ulResult == SAR_OK)
    ulResult = SKF_WriteFile(hApp, const_cast<char*>(kFileName), 0, content.data(), kReadFileSize);
  std::vector<BYTE> buffer(kReadFileSize);
  const auto readFile = [&] {
    ULONG ulLen = kReadFileSize;
    return SKF_ReadFile(hApp, const_cast<char*>(kFileName), 0, kReadFileSize, buffer.data(), &ulLen) == SAR_OK &&
           ulLen == kReadFileSize && buffer == content;
  };
  bool bOk = ulResult == SAR_OK && readFile();
  constexpr int kCountedRounds = 10;
  long lCommands = 0;
  for (int i = 0; i < kCountedRounds && bOk; ++i) {
    if (bCold) ForgetTokenState(sn);
    const long lBefore = Token().Commands(kCounted);
    bOk = readFile();
    lCommands += Token().Commands(kCounted) - lBefore;
  }

  std::vector<double> exportUs, bareUs;
  for (auto _ : state) {
    if (!bOk) break;
    if (bCold) ForgetTokenState(sn);
    const Clock::time_point start = Clock::now();
    bOk = readFile();
    const Clock::time_point bareStart = Clock::now();
    uint32_t ulLen = kReadFileSize;
    bOk = bOk && pBare->ReadFile(kDataFileID, 0, buffer.data(), &ulLen, 1) == QVR_OK && ulLen == kReadFileSize;
    const Clock::time_point end = Clock::now();
    const double dExport = std::chrono::duration<double, std::micro>(bareStart - start).count();
    state.SetIterationTime(dExport / 1e6);
    exportUs.push_back(dExport);
    bareUs.push_back(std::chrono::duration<double, std::micro>(end - bareStart).count());
  }
  if (!bOk) state.SkipWithError("a read failed or gave other bytes");
  if (!exportUs.empty()) {
    state.counters["card_commands"] = static_cast<double>(lCommands) / kCountedRounds;
    state.counters["bare_read_us"] = qvbench::Median(bareUs);
    state.counters["library_us_per_read"] = qvbench::Median(exportUs) - qvbench::Median(bareUs);
  }
  if (hApp != nullptr) SKF_CloseApplication(hApp);
  pBare->Release();
  SKF_DisConnectDev(hDev);
}
BENCHMARK(BM_SKF_ReadFile4KiB)->ArgName("cold")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
