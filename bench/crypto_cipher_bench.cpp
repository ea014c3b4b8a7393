// Block-cipher throughput: our one-shot front ends against OpenSSL's EVP on
// the same 16 KiB buffers, in one run. After the usual benchmark output a
// table gives MB/s of both, the ratio ours / OpenSSL per row and, where a row
// has one, the least ratio it is meant to reach.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/AES.h"
#include "crypto/CpuFeatures.h"
#include "crypto/DES.h"
#include "crypto/SM4.h"
#include "support/BestThroughputReporter.h"
#include "support/CipherBuffers.h"

namespace {

// 16384 bytes are 1024 blocks of 16 bytes or 2048 DES blocks of 8, so each cipher here gets whole
// blocks and neither side needs padding. A size that is no multiple of 16 would break that.
constexpr size_t kBufferSize = 16 * 1024;

using Buffers = qvbench::SCipherBuffers<kBufferSize, 32>;

// Built on the first call and then shared, so both sides work on the same key, IV and input and
// write to the same output buffer. The input is never the output, so a run leaves it as it was for
// the next.
Buffers& Shared() {
  static Buffers buffers(0x12345678);
  return buffers;
}

// Our side: one front-end call over the whole buffer.
using OurCall = std::function<QVRESULT(const uint8_t* key, const uint8_t* in, uint32_t len,
                                       uint8_t* out, uint8_t* iv)>;

// The front ends take a writable IV, so they get a local copy made once before the loop. The
// shared IV stays the starting value for the runs that follow.
void RunOurs(benchmark::State& state, const OurCall& call) {
  Buffers& b = Shared();
  uint8_t iv[16];
  std::copy(b.iv, b.iv + 16, iv);
  for (auto _ : state) {
    // The raw key goes in with each call, so whatever the front end does to prepare it is timed.
    // RunOpenSsl sets its key once, before its loop.
    if (call(b.key, b.in.data(), kBufferSize, b.out.data(), iv) != QVR_OK) {
      state.SkipWithError("cipher failed");
      break;
    }
    // These two keep the compiler from dropping the writes to the output buffer, which nothing
    // here reads.
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

// Key and IV are set once, and the updates then run on in one stream. Padding is off, so each
// update puts out all 16384 bytes and no final call is needed; with padding on, decryption would
// hold back the last block.
void RunOpenSsl(benchmark::State& state, const EVP_CIPHER* cipher, bool bEncrypt) {
  Buffers& b = Shared();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex2(ctx, cipher, b.key, b.iv, bEncrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    state.SkipWithError("OpenSSL init failed");
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  for (auto _ : state) {
    int n = 0;
    EVP_CipherUpdate(ctx, b.out.data(), &n, b.in.data(), static_cast<int>(kBufferSize));
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

// One row gives two benchmarks, named by its name with "/ours" and "/openssl" added. PrintTable
// looks the results up by the same two names, so the suffixes must stay alike there and in main.
struct Row {
  std::string name;     // e.g. "SM4-CBC encrypt"
  std::string openssl;  // OpenSSL cipher name
  // Steers OpenSSL only. The direction of our call is already bound inside the function below, and
  // the two must agree, as nothing compares them.
  bool bEncrypt;
  OurCall ours;
  double minRatio = 0;  // target; 0: none
};

// Each helper takes a direction, 1 to encrypt and 0 to decrypt, and returns a call with it bound.
// The direction is captured by value because the helper's parameter is gone by the time the call
// runs.
std::vector<Row> Rows() {
  auto sm4Ecb = [](uint32_t dir) {
    return [dir](const uint8_t* k, const uint8_t* in, uint32_t len, uint8_t* out, uint8_t*) {
      return SM4_ECB(dir, k, in, len, out);
    };
  };
  auto sm4Cbc = [](uint32_t dir) {
    return [dir](const uint8_t* k, const uint8_t* in, uint32_t len, uint8_t* out, uint8_t* iv) {
      return SM4_CBC(dir, k, in, len, out, iv);
    };
  };
  auto aes128Cbc = [](uint32_t dir) {
    return [dir](const uint8_t* k, const uint8_t* in, uint32_t len, uint8_t* out, uint8_t* iv) {
      return AES128_CBC(dir, k, in, len, out, iv);
    };
  };
  auto aes256Cbc = [](uint32_t dir) {
    return [dir](const uint8_t* k, const uint8_t* in, uint32_t len, uint8_t* out, uint8_t* iv) {
      return AES256_CBC(dir, k, in, len, out, iv);
    };
  };
  // TDES_CBC takes the length by pointer. It gets the address of the lambda's own copy, so a
  // change to it cannot reach the next call.
  auto tdesCbc = [](uint32_t dir) {
    return [dir](const uint8_t* k, const uint8_t* in, uint32_t len, uint8_t* out, uint8_t* iv) {
      return TDES_CBC(dir, k, in, &len, out, iv);
    };
  };
  return {
      {"SM4-ECB encrypt", "SM4-ECB", true, sm4Ecb(1)},
      {"SM4-ECB decrypt", "SM4-ECB", false, sm4Ecb(0)},
      {"SM4-CBC encrypt", "SM4-CBC", true, sm4Cbc(1), 1.5},
      {"SM4-CBC decrypt", "SM4-CBC", false, sm4Cbc(0)},
      {"AES-128-CBC encrypt", "AES-128-CBC", true, aes128Cbc(1)},
      {"AES-128-CBC decrypt", "AES-128-CBC", false, aes128Cbc(0)},
      {"AES-256-CBC encrypt", "AES-256-CBC", true, aes256Cbc(1)},
      {"AES-256-CBC decrypt", "AES-256-CBC", false, aes256Cbc(0)},
      {"DES-EDE3-CBC encrypt", "DES-EDE3-CBC", true, tdesCbc(1)},
      {"DES-EDE3-CBC decrypt", "DES-EDE3-CBC", false, tdesCbc(0)},
  };
}

// The closing table: ours against OpenSSL per row.
class RatioReporter : public qvbench::CBestThroughputReporter {
 public:
  // Call it after the run, when the results are in. With 300 MB/s for ours and 200 for OpenSSL the
  // ratio is 1.50, so above 1 ours is faster.
  void PrintTable(const std::vector<Row>& rows) const {
    std::printf("\n%-22s %12s %12s %8s %8s\n", "cipher (16 KiB)", "ours MB/s", "OpenSSL MB/s", "ratio",
                "target");
    for (const Row& row : rows) {
      const std::optional<double> ours = Find(row.name + "/ours");
      const std::optional<double> theirs = Find(row.name + "/openssl");
      // A side has no result when its benchmark was filtered out, failed or was never registered;
      // the row is then left out. The test for zero guards the division below.
      if (!ours || !theirs || *theirs <= 0) continue;
      std::printf("%-22s %12.1f %12.1f %8.2f", row.name.c_str(), *ours, *theirs, *ours / *theirs);
      if (row.minRatio > 0)
        std::printf(" %8.2f\n", row.minRatio);
      else
        std::printf("\n");
    }
    const CpuFeatures& cpu = GetCpuFeatures();
    std::printf("AES instructions %s\n", cpu.bAesNi ? "used" : "not used");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The registered lambdas keep references to these rows, so the vector must outlive the run and
  // must not grow after registration.
  const std::vector<Row> rows = Rows();
  std::vector<EVP_CIPHER*> fetched;
  for (const Row& row : rows) {
    benchmark::RegisterBenchmark((row.name + "/ours").c_str(),
                                 [&row](benchmark::State& st) { RunOurs(st, row.ours); });
    // Fetched once here, outside the timing. It is null when the loaded OpenSSL providers lack the
    // cipher; then only our side runs and the table omits the row.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, row.openssl.c_str(), nullptr);
    if (cipher == nullptr) continue;
    fetched.push_back(cipher);
    benchmark::RegisterBenchmark(
        (row.name + "/openssl").c_str(),
        [cipher, &row](benchmark::State& st) { RunOpenSsl(st, cipher, row.bEncrypt); });
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable(rows);
  // Only now, since the benchmarks used these pointers until the run ended.
  for (EVP_CIPHER* cipher : fetched) EVP_CIPHER_free(cipher);
  benchmark::Shutdown();
  return 0;
}
