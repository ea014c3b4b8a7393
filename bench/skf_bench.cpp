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
// The session-key and digest exports over 1 MiB in 16 KiB updates (software
// SM4-CBC encryption, SM3) beside the bare algorithm as the crypto
// benchmarks run it (SM4_CBC and SM3 over the same 16 KiB pieces) and
// OpenSSL's, in one run; the exports should stay within 10 % of the bare
// algorithm. And the cost of one 16-byte SKF_EncryptUpdate beside one block
// of the bare cipher (target: under 2 us more). A closing table gives the
// ratios.
//
// The token is a vtoken-server of this run, in a temporary folder; without
// /dev/fuse the benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SM3.h"
#include "crypto/SM4.h"
#include "device/Device.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/BestThroughputReporter.h"
#include "support/CipherBuffers.h"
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

constexpr size_t kMessageLen = 1 << 20;
constexpr uint32_t kPieceLen = 16 * 1024;
constexpr uint32_t kSmallLen = 16;

qvbench::SCipherBuffers<kMessageLen, 16>& Message() {
  static qvbench::SCipherBuffers<kMessageLen, 16> s_buffers(0x5EED1234);
  return s_buffers;
}

// One connection for the cipher and digest benchmarks; null without a token.
DEVHANDLE CipherDevice() {
  static DEVHANDLE s_hDev = [] {
    DEVHANDLE h = nullptr;
    if (Server().Path().empty() || SKF_ConnectDev(const_cast<char*>(Server().Path().c_str()), &h) != SAR_OK)
      return static_cast<DEVHANDLE>(nullptr);
    return h;
  }();
  return s_hDev;
}

// An SM4-CBC session key of the message's key; null (with the benchmark
// skipped) when there is none.
HANDLE Sm4CbcKey(benchmark::State& state) {
  HANDLE hKey = nullptr;
  if (CipherDevice() == nullptr || SKF_SetSymmKey(CipherDevice(), Message().key, SGD_SM4_CBC, &hKey) != SAR_OK) {
    state.SkipWithError("no virtual token, or SKF_SetSymmKey failed");
    return nullptr;
  }
  return hKey;
}

BLOCKCIPHERPARAM Sm4CbcParam() {
  BLOCKCIPHERPARAM param = {};
  std::copy(Message().iv, Message().iv + 16, param.IV);
  param.IVLen = 16;
  param.PaddingType = NO_PADDING;
  return param;
}

void BM_Sm4CbcMiB_Exports(benchmark::State& state) {
  HANDLE hKey = Sm4CbcKey(state);
  if (hKey == nullptr) return;
  auto& m = Message();
  for (auto _ : state) {
    bool bOk = SKF_EncryptInit(hKey, Sm4CbcParam()) == SAR_OK;
    for (size_t at = 0; bOk && at < kMessageLen; at += kPieceLen) {
      ULONG ulLen = kPieceLen;
      bOk = SKF_EncryptUpdate(hKey, m.in.data() + at, kPieceLen, m.out.data() + at, &ulLen) == SAR_OK;
    }
    ULONG ulLen = 0;
    if (!bOk || SKF_EncryptFinal(hKey, m.out.data(), &ulLen) != SAR_OK) {
      state.SkipWithError("an SKF_Encrypt call failed");
      break;
    }
    benchmark::DoNotOptimize(m.out.data());
  }
  SKF_CloseHandle(hKey);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageLen);
}
BENCHMARK(BM_Sm4CbcMiB_Exports)->Unit(benchmark::kMicrosecond);

// As the crypto benchmark runs it: the one-shot front end per 16 KiB.
void BM_Sm4CbcMiB_Bare(benchmark::State& state) {
  auto& m = Message();
  for (auto _ : state) {
    uint8_t abIV[16];
    std::copy(m.iv, m.iv + 16, abIV);
    for (size_t at = 0; at < kMessageLen; at += kPieceLen)
      SM4_CBC(1, m.key, m.in.data() + at, kPieceLen, m.out.data() + at, abIV);
    benchmark::DoNotOptimize(m.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageLen);
}
BENCHMARK(BM_Sm4CbcMiB_Bare)->Unit(benchmark::kMicrosecond);

void BM_Sm4CbcMiB_OpenSsl(benchmark::State& state) {
  auto& m = Message();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, m.key, m.iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (size_t at = 0; at < kMessageLen; at += kPieceLen)
      EVP_EncryptUpdate(ctx, m.out.data() + at, &n, m.in.data() + at, static_cast<int>(kPieceLen));
    EVP_EncryptFinal_ex(ctx, m.out.data(), &n);
    benchmark::DoNotOptimize(m.out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageLen);
}
BENCHMARK(BM_Sm4CbcMiB_OpenSsl)->Unit(benchmark::kMicrosecond);

void BM_Sm3MiB_Exports(benchmark::State& state) {
  if (CipherDevice() == nullptr) {
    state.SkipWithError("no virtual token (vtoken-server or /dev/fuse missing)");
    return;
  }
  auto& m = Message();
  for (auto _ : state) {
    HANDLE hHash = nullptr;
    bool bOk = SKF_DigestInit(CipherDevice(), SGD_SM3, nullptr, nullptr, 0, &hHash) == SAR_OK;
    for (size_t at = 0; bOk && at < kMessageLen; at += kPieceLen)
      bOk = SKF_DigestUpdate(hHash, m.in.data() + at, kPieceLen) == SAR_OK;
    ULONG ulLen = 32;
    bOk = bOk && SKF_DigestFinal(hHash, m.out.data(), &ulLen) == SAR_OK;
    SKF_CloseHandle(hHash);
    if (!bOk) {
      state.SkipWithError("an SKF_Digest call failed");
      break;
    }
    benchmark::DoNotOptimize(m.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageLen);
}
BENCHMARK(BM_Sm3MiB_Exports)->Unit(benchmark::kMicrosecond);

void BM_Sm3MiB_Bare(benchmark::State& state) {
  auto& m = Message();
  for (auto _ : state) {
    SM3_CTX ctx;
    SM3Start(&ctx);
    for (size_t at = 0; at < kMessageLen; at += kPieceLen) SM3Update(&ctx, m.in.data() + at, kPieceLen);
    SM3Finish(&ctx, m.out.data());
    benchmark::DoNotOptimize(m.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageLen);
}
BENCHMARK(BM_Sm3MiB_Bare)->Unit(benchmark::kMicrosecond);

void BM_Sm3MiB_OpenSsl(benchmark::State& state) {
  auto& m = Message();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, EVP_sm3(), nullptr);
    for (size_t at = 0; at < kMessageLen; at += kPieceLen) EVP_DigestUpdate(ctx, m.in.data() + at, kPieceLen);
    EVP_DigestFinal_ex(ctx, m.out.data(), &n);
    benchmark::DoNotOptimize(m.out.data());
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageLen);
}
BENCHMARK(BM_Sm3MiB_OpenSsl)->Unit(benchmark::kMicrosecond);

// One SKF_EncryptUpdate of a block: the export frame, the handle lookup, both
// locks, the object and the engine around one block of the cipher.
void BM_EncryptUpdate16_Exports(benchmark::State& state) {
  HANDLE hKey = Sm4CbcKey(state);
  if (hKey == nullptr) return;
  auto& m = Message();
  if (SKF_EncryptInit(hKey, Sm4CbcParam()) != SAR_OK) state.SkipWithError("SKF_EncryptInit failed");
  for (auto _ : state) {
    ULONG ulLen = kSmallLen;
    if (SKF_EncryptUpdate(hKey, m.in.data(), kSmallLen, m.out.data(), &ulLen) != SAR_OK) {
      state.SkipWithError("SKF_EncryptUpdate failed");
      break;
    }
    benchmark::DoNotOptimize(m.out.data());
  }
  SKF_CloseHandle(hKey);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmallLen);
}
BENCHMARK(BM_EncryptUpdate16_Exports)->Unit(benchmark::kNanosecond);

// One block of the bare cipher, its key expanded once, as the engine has it.
void BM_EncryptUpdate16_Bare(benchmark::State& state) {
  auto& m = Message();
  const CSM4Key key(m.key);
  uint8_t abIV[16];
  std::copy(m.iv, m.iv + 16, abIV);
  for (auto _ : state) {
    key.EncryptCBC(m.in.data(), 1, m.out.data(), abIV);
    benchmark::DoNotOptimize(m.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmallLen);
}
BENCHMARK(BM_EncryptUpdate16_Bare)->Unit(benchmark::kNanosecond);

void PrintCipherTable(const qvbench::CBestThroughputReporter& reporter) {
  auto mbps = [&](const char* szName) { return reporter.Find(szName).value_or(0.0); };
  std::printf("\n%-22s %12s %12s %12s %12s %14s\n", "1 MiB, 16 KiB updates", "exports MB/s", "bare MB/s",
              "OpenSSL MB/s", "exports/bare", "bare/OpenSSL");
  for (const char* szRow : {"Sm4CbcMiB", "Sm3MiB"}) {
    const std::string row = szRow;
    const double dExports = mbps(("BM_" + row + "_Exports").c_str());
    const double dBare = mbps(("BM_" + row + "_Bare").c_str());
    const double dOpenSsl = mbps(("BM_" + row + "_OpenSsl").c_str());
    if (dBare <= 0 || dOpenSsl <= 0) continue;
    std::printf("%-22s %12.1f %12.1f %12.1f %12.3f %14.2f\n",
                row == "Sm3MiB" ? "SM3" : "SM4-CBC encrypt", dExports, dBare, dOpenSsl, dExports / dBare,
                dBare / dOpenSsl);
  }
  const double dCall = mbps("BM_EncryptUpdate16_Exports");
  const double dBlock = mbps("BM_EncryptUpdate16_Bare");
  if (dCall > 0 && dBlock > 0) {
    const double dCallNs = kSmallLen * 1e3 / dCall;
    const double dBlockNs = kSmallLen * 1e3 / dBlock;
    std::printf("SKF_EncryptUpdate of 16 bytes: %.0f ns, the bare block %.0f ns, %.0f ns more\n", dCallNs,
                dBlockNs, dCallNs - dBlockNs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qvbench::CBestThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintCipherTable(reporter);
  if (CipherDevice() != nullptr) SKF_DisConnectDev(CipherDevice());
  benchmark::Shutdown();
  return 0;
}
