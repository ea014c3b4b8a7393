// The export frame's share of a raw command: SKF_Transmit of a 5-byte GET
// CHALLENGE against a virtual token served through its HID face, beside the
// bare IDevice::SendAPDU of the same command to the same token through the
// same face. The difference is the frame: handle lookup, the SKF device
// mutex and the API mutex, the cached current DF marked unknown, and log
// gates that write nothing (target under 10 us).
//
// The mixed load: two processes of kLoadThreads threads each run the calls of
// tests/support/SKFLoadCalls.h (transmit, device information, enumeration,
// connect and disconnect, device state) against the token for a fixed time,
// once with the enumeration and once without it; calls_per_s counts the calls
// of both processes. The two figures should stay close: a listing must never
// hold up the others.
//
// The token is a vtoken-server of this run, in a temporary folder; without
// /dev/fuse the benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/LibraryRuntime.h"
#include "support/SKFLoadCalls.h"

namespace {

using namespace std::chrono_literals;

// One server for the whole run.
class CServer {
 public:
  CServer() {
#ifdef QV_VTOKEN_SERVER
    if (access("/dev/fuse", R_OK | W_OK) != 0) return;
    char szTemplate[] = "/tmp/qv-skf-bench.XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) return;
    m_dir = szTemplate;
    const std::string root = m_dir + "/root";
    m_pid = fork();
    if (m_pid == 0) {
      execl(QV_VTOKEN_SERVER, QV_VTOKEN_SERVER, root.c_str(), "--tokens", "1", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && access((root + "/dev/hidraw0").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(100ms);
    std::ofstream(m_dir + "/qvk5730.conf") << "HidSysfsRoot=" << root << "/sys\nHidDeviceRoot=" << root
                                           << "/dev\nNamedObjectPrefix=qv-skf-bench-" << getpid() << "-\n";
    setenv("QVK5730_CONFIG", (m_dir + "/qvk5730.conf").c_str(), 1);
    plat::ReloadSettings();
    LibraryAttach();
    std::vector<char> names(QV_MAX_DEV_SUM * QV_DEV_NAME_SIZE, '\0');
    uint32_t ulCount = QV_MAX_DEV_SUM;
    if (IDevice::EnumDevice(4, names.data(), &ulCount) == QVR_OK && ulCount > 0) m_path = names.data();
#endif
  }
  ~CServer() {
    LibraryDetach();
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    std::system(("rm -f /dev/shm/qv-skf-bench-" + std::to_string(getpid()) + "-*").c_str());
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_dir;
  std::string m_path;
  pid_t m_pid = -1;
};

CServer& Server() {
  static CServer s_server;
  return s_server;
}

uint8_t g_abChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};

void BM_SKF_Transmit(benchmark::State& state) {
  if (Server().Path().empty()) {
    state.SkipWithError("no virtual token (vtoken-server or /dev/fuse missing)");
    return;
  }
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(Server().Path().c_str()), &h) != SAR_OK) {
    state.SkipWithError("SKF_ConnectDev failed");
    return;
  }
  uint8_t abReply[64];
  for (auto _ : state) {
    ULONG ulLen = sizeof(abReply);
    if (SKF_Transmit(h, g_abChallenge, sizeof(g_abChallenge), abReply, &ulLen) != SAR_OK) {
      state.SkipWithError("SKF_Transmit failed");
      break;
    }
    benchmark::DoNotOptimize(abReply);
  }
  SKF_DisConnectDev(h);
}
BENCHMARK(BM_SKF_Transmit)->Unit(benchmark::kMicrosecond);

void BM_SendAPDU_SameFace(benchmark::State& state) {
  if (Server().Path().empty()) {
    state.SkipWithError("no virtual token (vtoken-server or /dev/fuse missing)");
    return;
  }
  IDevice* pDevice = nullptr;
  if (IDevice::CreateIDevice(Server().Path().c_str(), 0, 0, &pDevice) != QVR_OK) {
    state.SkipWithError("CreateIDevice failed");
    return;
  }
  uint8_t abReply[64];
  for (auto _ : state) {
    uint32_t ulLen = sizeof(abReply) - 2;
    if (pDevice->SendAPDU(g_abChallenge, sizeof(g_abChallenge), abReply, &ulLen, 1) != QVR_OK) {
      state.SkipWithError("SendAPDU failed");
      break;
    }
    benchmark::DoNotOptimize(abReply);
  }
  pDevice->Release();
}
BENCHMARK(BM_SendAPDU_SameFace)->Unit(benchmark::kMicrosecond);

constexpr int kLoadThreads = 4;

// The token's short name, as the listing gives it.
std::string ShortName() {
  char szList[512];
  ULONG ulSize = sizeof(szList);
  if (SKF_EnumDev(TRUE, szList, &ulSize) != SAR_OK || szList[0] == '\0') return {};
  return szList;
}

// kLoadThreads workers of this process run the load until the deadline: the
// calls they made, or -1 when one failed.
long RunLoadFor(const std::string& name, bool bWithEnumeration, std::chrono::steady_clock::time_point deadline) {
  std::atomic<long> nCalls{0};
  std::atomic<bool> bFailed{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kLoadThreads; ++i) {
    workers.emplace_back([&] {
      qvtest::SLoadWorker worker;
      if (qvtest::BeginLoadWorker(worker, name) != SAR_OK) {
        bFailed = true;
        return;
      }
      unsigned nMine = 0;
      while (std::chrono::steady_clock::now() < deadline && !bFailed.load()) {
        if (qvtest::RunLoadRound(worker, bWithEnumeration, nullptr, &nMine) != SAR_OK) bFailed = true;
      }
      qvtest::EndLoadWorker(worker);
      nCalls += nMine;
    });
  }
  for (std::thread& w : workers) w.join();
  return bFailed.load() ? -1 : nCalls.load();
}

void BM_SKF_MixedLoad(benchmark::State& state) {
  const std::string name = Server().Path().empty() ? std::string() : ShortName();
  if (name.empty()) {
    state.SkipWithError("no virtual token (vtoken-server or /dev/fuse missing)");
    return;
  }
  const bool bWithEnumeration = state.range(0) != 0;
  const auto duration = std::chrono::milliseconds(getenv("QV_BENCH_FULL") != nullptr ? 3000 : 300);
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const long nChild = RunLoadFor(name, bWithEnumeration, start + duration);
      _exit(write(fds[1], &nChild, sizeof(nChild)) == sizeof(nChild) ? 0 : 1);
    }
    close(fds[1]);
    const long nParent = RunLoadFor(name, bWithEnumeration, start + duration);
    long nChild = -1;
    if (pid < 0 || read(fds[0], &nChild, sizeof(nChild)) != sizeof(nChild)) nChild = -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(dSeconds);
    if (nParent < 0 || nChild < 0) {
      state.SkipWithError("a call of the load failed");
      break;
    }
    state.counters["calls_per_s"] = static_cast<double>(nParent + nChild) / dSeconds;
  }
}
BENCHMARK(BM_SKF_MixedLoad)
    ->ArgName("enumeration")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
