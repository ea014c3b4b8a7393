// Throughput of the software hashes against OpenSSL's on the same 16 KiB
// buffers, one thread. After the runs a table gives MB/s for both and the
// ratio ours/OpenSSL per algorithm. QVK5730_CRYPTO_PORTABLE=1 measures the
// portable code paths.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/AlgID.h"
#include "crypto/CpuFeatures.h"
#include "crypto/SoftHash.h"

namespace {

// A multiple of the 64-byte block that these hashes share: 16384 bytes make 256 blocks, and
// finishing adds one more for padding and length. Start and finish therefore weigh little in the
// result.
constexpr size_t kBufferLen = 16 * 1024;

// The name is both the label in the table and the middle part of the two benchmark names, as in
// "Hash/SM3/ours". PrintSummary rebuilds those names, so a change of the pattern must be made
// there and in main.
struct Algorithm {
  const char* name;
  uint32_t alg;
  // The EVP getter itself, not its result; BM_OpenSsl calls it once before timing.
  const EVP_MD* (*oracle)();
};
const Algorithm kAlgorithms[] = {
    {"MD5", QV_ALG_MD5, EVP_md5},
    {"SHA-1", QV_ALG_SHA1, EVP_sha1},
    {"SHA-256", QV_ALG_SHA256, EVP_sha256},
    {"SM3", QV_ALG_SM3, EVP_sm3},
    {"SSL3 MD5-SHA-1", QV_ALG_SSL3_SHAMD5, EVP_md5_sha1},
};

// Filled once from a fixed seed, so each run hashes the same bytes, and handed out const to both
// sides.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kBufferLen);
    std::mt19937 rng(7);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return buf;
}

// One object serves all iterations, with Init starting each message anew. Creating and releasing
// it stay outside the timing, while Init and Final are inside, as their counterparts are in
// BM_OpenSsl.
void BM_Ours(benchmark::State& state, uint32_t alg) {
  ISoftHash* h = nullptr;
  if (CreateISoftHash(alg, &h) != QVR_OK) {
    state.SkipWithError("CreateISoftHash failed");
    return;
  }
  const std::vector<uint8_t>& buf = Buffer();
  // The longest standard digest in the table is MD5 and SHA-1 together, 16 + 20 = 36 bytes.
  uint8_t out[64];
  for (auto _ : state) {
    h->Init();
    h->Update(buf.data(), static_cast<uint32_t>(buf.size()));
    h->Final(out);
    benchmark::DoNotOptimize(out);
  }
  h->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferLen);
}

// The context is reused like our object, but the digest is set up again in every iteration to
// match our Init.
void BM_OpenSsl(benchmark::State& state, const EVP_MD* (*oracle)()) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = oracle();
  const std::vector<uint8_t>& buf = Buffer();
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, buf.data(), buf.size());
    EVP_DigestFinal_ex(ctx, out, &outLen);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferLen);
}

// Keeps each benchmark's median throughput over its repetitions (or the one
// run's, without repetitions) for the summary table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Other aggregates, such as mean and standard deviation, are passed over; stored under the
      // same name they would replace the median.
      if (!median && run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      // The function name comes without suffixes such as "/repeats:9", so it equals the registered
      // name. Dividing by 1e6 makes decimal megabytes: 1.5e9 bytes per second become 1500 MB/s.
      if (it == run.counters.end()) continue;
      (median ? m_median : m_single)[run.run_name.function_name] = it->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nSoftware hashes, %zu-byte buffers (SHA instructions %s)\n", kBufferLen,
                GetCpuFeatures().bShaNi ? "used" : "not used");
    std::printf("%-16s %12s %12s %8s\n", "algorithm", "ours MB/s", "OpenSSL MB/s", "ratio");
    for (const Algorithm& a : kAlgorithms) {
      double ours = Find(std::string("Hash/") + a.name + "/ours");
      double theirs = Find(std::string("Hash/") + a.name + "/openssl");
      // Find gives 0 for a benchmark that did not run, for instance under a filter. Such an
      // algorithm gets no row, and the division never meets a zero.
      if (ours <= 0 || theirs <= 0) continue;
      std::printf("%-16s %12.1f %12.1f %8.2f\n", a.name, ours, theirs, ours / theirs);
    }
  }

 private:
  // A median wins over a single run, whichever was reported first.
  double Find(const std::string& name) const {
    if (auto it = m_median.find(name); it != m_median.end()) return it->second;
    if (auto it = m_single.find(name); it != m_single.end()) return it->second;
    return 0;
  }

  std::map<std::string, double> m_median;
  std::map<std::string, double> m_single;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Algorithm& a : kAlgorithms) {
    benchmark::RegisterBenchmark((std::string("Hash/") + a.name + "/ours").c_str(), BM_Ours, a.alg);
    benchmark::RegisterBenchmark((std::string("Hash/") + a.name + "/openssl").c_str(), BM_OpenSsl,
                                 a.oracle);
  }
  // Ours and OpenSSL's run in random order, repeated, so that changes of the
  // clock speed during the run hit both alike. Arguments given later win.
  std::vector<char*> args(argv, argv + argc);
  // Arrays rather than literals, because argv holds pointers to writable characters.
  char repetitions[] = "--benchmark_repetitions=9";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char brief[] = "--benchmark_report_aggregates_only=true";
  // Placed right after the program name and before the user's arguments, so a
  // --benchmark_repetitions=3 on the command line still overrides the 9.
  args.insert(args.begin() + 1, {repetitions, interleave, brief});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The maps are filled during the run, so the summary has to follow it.
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
