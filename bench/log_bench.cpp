// The log on the hot path: every export logs Enter and Exit at DBG, which the
// default maximum (ERR) turns away at the gate; failures are written.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Settings.h"
#include "runtime/Log.h"

namespace {

// A log folder and settings file of the benchmark's own, attached for its
// lifetime.
class BenchLog {
 public:
  explicit BenchLog(const std::string& extra) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvlogbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    m_dir = tmpl;
    const std::string config = m_dir + "/qvk5730.conf";
    std::ofstream(config) << "LogFolder=" << m_dir << "\nMaxLogLevel=2\n" << extra;
    setenv(plat::kSettingsPathEnv, config.c_str(), 1);
    plat::ReloadSettings();
    LoadLogConfigFromRegistry(kLogFolderOfUser, nullptr, "QVK5730_GM");
  }
  ~BenchLog() {
    CLogManager::DestroyInstance();
    unsetenv(plat::kSettingsPathEnv);
    plat::ReloadSettings();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

 private:
  std::string m_dir;
};

void BM_LogAboveMaximum(benchmark::State& state) {
  BenchLog log("");
  const char* name = "SKF_EnumDev";
  for (auto _ : state) {
    QVLOG_DBG("Enter %s", name);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogAboveMaximum);

void BM_LogDetached(benchmark::State& state) {
  CLogManager::DestroyInstance();
  for (auto _ : state) {
    QVLOG_ERR("after detach %d", 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogDetached);

void BM_LogWrittenEntry(benchmark::State& state) {
  // Two files of 1 MB, so that the run also rotates.
  BenchLog log("MaxFileSize=1048576\nMaxFileNumber=2\nIsLogFileInfo=1\n");
  uint32_t rv = 0xE2000002;
  for (auto _ : state) {
    QVLOG_ERR("SKF_ConnectDev failed. rv = 0x%08x", rv);
  }
  if (g_nLogMissingLines.load() != 0) state.SkipWithError("entries were lost");
}
BENCHMARK(BM_LogWrittenEntry);

}  // namespace

BENCHMARK_MAIN();
