// Software RSA against OpenSSL in one run: the private (CRT) and public
// operations on RSA-1024 and RSA-2048 keys, and RSA-2048 key generation
// (median over several keys). A table of time ratios ours / OpenSSL closes
// the run.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/AlgID.h"
#include "crypto/SoftAsymCrypt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only the exact value "1" asks for the full run: 9 repetitions instead of 1, and 11 generated
// keys instead of 3. Unset or any other value means the short one.
bool FullRun() {
  const char* full = std::getenv("QV_BENCH_FULL");
  return full != nullptr && std::strcmp(full, "1") == 0;
}

// OpenSSL allocates the number because b starts as null, so it is freed here, and cleared first
// since private parts of the key pass through. The bytes are big-endian without leading zeros: an
// exponent of 65537 gives 01 00 01.
Bytes Param(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_clear_free(b);
  return out;
}

// Writes a tag byte, the length in two bytes, high byte first, then the value. A 256-byte modulus
// begins 'n' 01 00, and the exponent 65537 becomes 'e' 00 03 01 00 01. Two length bytes limit a
// value to 65535 bytes.
void AppendItem(Bytes& list, char tag, const Bytes& value) {
  list.push_back(static_cast<uint8_t>(tag));
  list.push_back(static_cast<uint8_t>(value.size() >> 8));
  list.push_back(static_cast<uint8_t>(value.size()));
  list.insert(list.end(), value.begin(), value.end());
}

// One OpenSSL key per size, with our object holding the same key.
struct KeyFixture {
  // Both objects are owned by the fixture and freed in its destructor.
  EVP_PKEY* key = nullptr;
  ISoftAsymCrypt* ours = nullptr;
  Bytes input;
  size_t len = 0;

  // Generates the key with OpenSSL and hands its parts to our object as one tagged list. Case
  // matters in the tags: 'p' and 'q' are the primes, 'P' and 'Q' their CRT exponents, 'I' the
  // coefficient.
  explicit KeyFixture(unsigned bits) {
    key = EVP_RSA_gen(bits);
    len = bits / 8;
    Bytes list;
    AppendItem(list, 'n', Param(key, OSSL_PKEY_PARAM_RSA_N));
    AppendItem(list, 'e', Param(key, OSSL_PKEY_PARAM_RSA_E));
    AppendItem(list, 'p', Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
    AppendItem(list, 'q', Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
    AppendItem(list, 'P', Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
    AppendItem(list, 'Q', Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
    AppendItem(list, 'I', Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    CreateIAsymCrypt(bits == 1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048, &ours);
    ours->ImportKey(list.data(), static_cast<uint32_t>(list.size()));
    // Raw RSA needs an input below the modulus. The modulus has its top bit set, so its first byte
    // is at least 0x80, and a first byte of 0x01 keeps the input smaller for every key.
    input.assign(len, 0x5A);
    input[0] = 0x01;
  }
  ~KeyFixture() {
    ours->Release();
    EVP_PKEY_free(key);
  }
};

// The first call generates both keys, whichever size is asked for. The benchmarks call it before
// their loops, so this is not timed. Any size but 1024 yields the 2048-bit key.
KeyFixture& Fixture(unsigned bits) {
  static KeyFixture k1024(1024);
  static KeyFixture k2048(2048);
  return bits == 1024 ? k1024 : k2048;
}

// Times Sign on a block as long as the modulus; its counterpart below is OpenSSL's unpadded
// decryption of the same block with the same key.
void BM_PrivateOurs(benchmark::State& state) {
  KeyFixture& k = Fixture(static_cast<unsigned>(state.range(0)));
  Bytes out(k.len);
  for (auto _ : state) {
    if (k.ours->Sign(k.input.data(), static_cast<uint32_t>(k.len), out.data()) != 0) {
      state.SkipWithError("Sign failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_PrivateOpenSsl(benchmark::State& state) {
  KeyFixture& k = Fixture(static_cast<unsigned>(state.range(0)));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  // Without padding the decryption is the bare private operation, with no time spent on checking
  // or removing a padding.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes out(k.len);
  for (auto _ : state) {
    // In and out: the buffer's size going in, the result's length coming back. It is therefore set
    // anew before each call.
    size_t outLen = out.size();
    if (EVP_PKEY_decrypt(ctx, out.data(), &outLen, k.input.data(), k.len) <= 0) {
      state.SkipWithError("EVP_PKEY_decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

// The public counterpart of BM_PrivateOurs, on the same input.
void BM_PublicOurs(benchmark::State& state) {
  KeyFixture& k = Fixture(static_cast<unsigned>(state.range(0)));
  Bytes out(k.len);
  for (auto _ : state) {
    if (k.ours->Encrypt(k.input.data(), static_cast<uint32_t>(k.len), out.data()) != 0) {
      state.SkipWithError("Encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// Set up like BM_PrivateOpenSsl, with the context made once and only the bare public operation in
// the loop.
void BM_PublicOpenSsl(benchmark::State& state) {
  KeyFixture& k = Fixture(static_cast<unsigned>(state.range(0)));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes out(k.len);
  for (auto _ : state) {
    size_t outLen = out.size();
    if (EVP_PKEY_encrypt(ctx, out.data(), &outLen, k.input.data(), k.len) <= 0) {
      state.SkipWithError("EVP_PKEY_encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

// Each iteration makes a new key in the same object. The search for primes takes a different time
// for each key, so one result says little; main repeats the benchmark and the median is compared.
void BM_KeyGen2048Ours(benchmark::State& state) {
  ISoftAsymCrypt* asym = nullptr;
  CreateIAsymCrypt(QV_ALG_RSA2048, &asym);
  for (auto _ : state) {
    if (asym->GenerateKeyPair(2048) != 0) {
      state.SkipWithError("GenerateKeyPair failed");
      break;
    }
  }
  asym->Release();
}

void BM_KeyGen2048OpenSsl(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) {
      state.SkipWithError("EVP_RSA_gen failed");
      break;
    }
    EVP_PKEY_free(key);
  }
}

// Collects the time per iteration of every run (the median of repeated
// ones) and prints ours / OpenSSL for each pair at the end.
class CRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A failed run has no usable time.
      if (run.error_occurred || run.iterations == 0) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      // The full name, with the argument and suffixes such as "/repeats:9", so the two key sizes
      // stay apart.
      std::string name = run.run_name.str();
      if (!aggregate && m_times.count(name) != 0) continue;  // keep a median once known
      // The reported time is in the run's own unit; dividing by the units per second gives
      // seconds, and 1e9 makes nanoseconds. For a run in milliseconds, 250 / 1e3 * 1e9 = 2.5e8.
      m_times[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    }
  }

  // The library calls this once the last benchmark is done, so main does not print the table
  // itself. The ratio is one of times: below 1 ours is faster. The target is only printed beside
  // it, not compared.
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Pair {
      const char* label;
      const char* ours;
      const char* openssl;
      double target;
    };
    const Pair pairs[] = {
        {"RSA-1024 private (CRT)", "BM_PrivateOurs/1024", "BM_PrivateOpenSsl/1024", 2.0},
        {"RSA-2048 private (CRT)", "BM_PrivateOurs/2048", "BM_PrivateOpenSsl/2048", 1.3},
        {"RSA-1024 public", "BM_PublicOurs/1024", "BM_PublicOpenSsl/1024", 2.0},
        {"RSA-2048 public", "BM_PublicOurs/2048", "BM_PublicOpenSsl/2048", 1.3},
        {"RSA-2048 key generation (median)", "BM_KeyGen2048Ours", "BM_KeyGen2048OpenSsl", 3.0},
    };
    std::printf("\n%-34s %14s %14s %8s %8s\n", "operation", "ours", "OpenSSL", "ratio", "target");
    for (const Pair& p : pairs) {
      auto ours = Find(p.ours), theirs = Find(p.openssl);
      // Find returns -1 for a benchmark without a result, and the pair is left out.
      if (ours <= 0 || theirs <= 0) continue;
      std::printf("%-34s %11.1f us %11.1f us %8.2f %8.1f\n", p.label, ours / 1e3, theirs / 1e3,
                  ours / theirs, p.target);
    }
  }

 private:
  // Nanoseconds per iteration of the first run whose name starts so.
  double Find(const std::string& prefix) const {
    // A prefix is enough because the stored names carry suffixes: "BM_PrivateOurs/1024" finds
    // "BM_PrivateOurs/1024/repeats:9". A new benchmark whose name begins with one of the pairs'
    // names could be picked instead.
    for (const auto& [name, t] : m_times) {
      if (name.rfind(prefix, 0) == 0) return t;
    }
    return -1;
  }
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of ours and OpenSSL's run interleaved, so that a change in
  // the machine's load between them does not skew the ratios; the medians
  // are compared.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Ahead of the user's arguments, so that a contrary flag on the command line wins.
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  const bool full = FullRun();
  const int repetitions = full ? 9 : 1;
  const int keys = full ? 11 : 3;
  // Each function is registered once per size under the same name; the argument tells the two
  // apart.
  for (int bits : {1024, 2048}) {
    for (auto* b : {benchmark::RegisterBenchmark("BM_PrivateOurs", BM_PrivateOurs),
                    benchmark::RegisterBenchmark("BM_PrivateOpenSsl", BM_PrivateOpenSsl),
                    benchmark::RegisterBenchmark("BM_PublicOurs", BM_PublicOurs),
                    benchmark::RegisterBenchmark("BM_PublicOpenSsl", BM_PublicOpenSsl)}) {
      // One repetition yields no aggregates, so the short run has to report its plain result; the
      // full run reports only its aggregates, the median among them.
      b->Arg(bits)->Repetitions(repetitions)->ReportAggregatesOnly(full);
      if (full) b->MinTime(0.2);
    }
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_KeyGen2048Ours", BM_KeyGen2048Ours),
                  benchmark::RegisterBenchmark("BM_KeyGen2048OpenSsl", BM_KeyGen2048OpenSsl)}) {
    // One iteration per repetition times a single key, so the median is taken over 3 or 11 keys.
    // Both counts are odd, which makes it the time of an actual key.
    b->Iterations(1)->Repetitions(keys)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  }
  CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
