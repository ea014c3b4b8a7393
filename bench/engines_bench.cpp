// Symmetric engine throughput: the software engine through ISymmBase against
// the bare cipher under the same kept key, on 16 KiB updates, in one run.
// After the usual benchmark output a table gives MB/s of both, the ratio
// engine / bare per row, and OFB against ECB through the engine.
//
// The bare ECB and CBC rows call the key object's multi-block functions; the
// bare OFB row is the plain loop of one block encryption per block and an
// XOR.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/SymmBase.h"
#include "crypto/AES.h"
#include "crypto/AlgID.h"
#include "crypto/CpuFeatures.h"
#include "crypto/SM4.h"
#include "support/BestThroughputReporter.h"
#include "support/CipherBuffers.h"

namespace {

constexpr uint32_t kBufferSize = 16 * 1024;

using Buffers = qvbench::SCipherBuffers<kBufferSize, 16>;

Buffers& Shared() {
  static Buffers buffers(0x9E3779B9);
  return buffers;
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

// One encryption operation; every iteration is one 16 KiB update.
void RunEngine(benchmark::State& state, uint32_t alg, uint32_t mode) {
  Buffers& b = Shared();
  SymmBasePtr e(ISymmBase::CreateISymmBase(kSymmUsageSKF, alg));
  if (!e || e->SetKey(alg, b.key) != QVR_OK || e->SetIV(b.iv, 16) != QVR_OK ||
      e->SetMode(mode) != QVR_OK || e->EncryptInit() != QVR_OK) {
    state.SkipWithError("engine setup failed");
    return;
  }
  for (auto _ : state) {
    uint32_t len = kBufferSize;
    if (e->EncryptUpdate(b.in.data(), kBufferSize, b.out.data(), &len) != QVR_OK) {
      state.SkipWithError("update failed");
      break;
    }
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

template <class K>
void RunBare(benchmark::State& state, const K& key, uint32_t mode) {
  Buffers& b = Shared();
  uint8_t iv[16];
  std::copy(b.iv, b.iv + 16, iv);
  constexpr size_t nBlocks = kBufferSize / 16;
  for (auto _ : state) {
    if (mode == kSymmModeECB) {
      key.EncryptECB(b.in.data(), nBlocks, b.out.data());
    } else if (mode == kSymmModeCBC) {
      key.EncryptCBC(b.in.data(), nBlocks, b.out.data(), iv);
    } else {
      uint8_t ks[16];
      for (size_t i = 0; i < nBlocks; ++i) {
        key.EncryptBlock(iv, ks);
        std::copy(ks, ks + 16, iv);
        for (size_t j = 0; j < 16; ++j) b.out[16 * i + j] = b.in[16 * i + j] ^ ks[j];
      }
    }
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

struct Row {
  std::string name;  // e.g. "SM4-OFB"
  uint32_t alg;
  uint32_t mode;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"SM4-ECB", QV_ALG_SM4, kSymmModeECB},        {"SM4-CBC", QV_ALG_SM4, kSymmModeCBC},
      {"SM4-OFB", QV_ALG_SM4, kSymmModeOFB},        {"AES-128-ECB", QV_ALG_AES128, kSymmModeECB},
      {"AES-128-CBC", QV_ALG_AES128, kSymmModeCBC}, {"AES-128-OFB", QV_ALG_AES128, kSymmModeOFB},
  };
  return rows;
}

// The closing table: engine against bare cipher per row.
class RatioReporter : public qvbench::CBestThroughputReporter {
 public:
  double Get(const std::string& name) const { return Find(name).value_or(0.0); }

  void PrintTable() const {
    std::printf("\n%-14s %12s %12s %8s %10s\n", "encrypt 16 KiB", "engine MB/s", "bare MB/s",
                "ratio", "vs ECB");
    for (const Row& row : Rows()) {
      const double engine = Get(row.name + "/engine");
      const double bare = Get(row.name + "/bare");
      if (engine <= 0 || bare <= 0) continue;
      const std::string ecb = row.name.substr(0, row.name.size() - 3) + "ECB/engine";
      const double vsEcb = Get(ecb) > 0 ? engine / Get(ecb) : 0.0;
      std::printf("%-14s %12.1f %12.1f %8.2f %10.2f\n", row.name.c_str(), engine, bare,
                  engine / bare, vsEcb);
    }
    std::printf("AES instructions %s\n", GetCpuFeatures().bAesNi ? "used" : "not used");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const Buffers& b = Shared();
  static CSM4Key sm4(b.key);
  static CAESKey aes;
  if (!aes.SetKey(b.key, 16)) return 1;
  for (const Row& row : Rows()) {
    const Row* r = &row;
    benchmark::RegisterBenchmark((row.name + "/engine").c_str(),
                                 [r](benchmark::State& st) { RunEngine(st, r->alg, r->mode); });
    benchmark::RegisterBenchmark((row.name + "/bare").c_str(), [r](benchmark::State& st) {
      if (r->alg == QV_ALG_SM4)
        RunBare(st, sm4, r->mode);
      else
        RunBare(st, aes, r->mode);
    });
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
