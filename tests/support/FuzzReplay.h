#pragma once
// The driver of the fuzz targets (tests/*/fuzz/*_fuzz.cpp) where libFuzzer
// is not linked: the target's corpus first, then inputs made from it by a
// few mutations each, drawn from a fixed seed, for a fixed time. The
// sanitizer build runs every target this way as a test. A target's entry
// point is libFuzzer's, so a clang build with -fsanitize=fuzzer,address
// (QV_WITH_LIBFUZZER defined) runs it under libFuzzer instead;
// --write-corpus DIR writes the corpus out for such a run.
//
// Options: --seconds S (default 3), --seed N, --write-corpus DIR.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvtest {

using FuzzBytes = std::vector<uint8_t>;
using FuzzTarget = int (*)(const uint8_t*, size_t);

class CFuzzRandom {
 public:
  explicit CFuzzRandom(uint64_t seed) : m_state(seed == 0 ? 1 : seed) {}
  uint64_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    return m_state;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  uint64_t m_state;
};

// A target's own check: a failure names the target and what broke, and
// aborts, which the fuzzer and the sanitizer build both report.
inline void FuzzCheck(const char* szTarget, bool bOk, const char* szWhat) {
  if (bOk) return;
  fprintf(stderr, "%s fuzz: %s\n", szTarget, szWhat);
  abort();
}

// Octets that mean something in tag and length positions of DER.
inline constexpr uint8_t kFuzzInteresting[] = {0x00, 0x01, 0x02, 0x1F, 0x30, 0x7F, 0x80,
                                               0x81, 0x82, 0x83, 0x84, 0x85, 0xA0, 0xFF};

// One mutation: a flipped bit, an interesting octet set or inserted, a run
// cut out, the end cut off, a run copied elsewhere, or a splice with
// another corpus input.
inline void FuzzMutate(FuzzBytes& b, const std::vector<FuzzBytes>& corpus, CFuzzRandom& rnd) {
  switch (rnd.Below(7)) {
    case 0:
      if (!b.empty()) b[rnd.Below(b.size())] ^= static_cast<uint8_t>(1u << rnd.Below(8));
      break;
    case 1:
      if (!b.empty()) b[rnd.Below(b.size())] = kFuzzInteresting[rnd.Below(sizeof kFuzzInteresting)];
      break;
    case 2: {
      const size_t at = rnd.Below(b.size() + 1);
      b.insert(b.begin() + static_cast<ptrdiff_t>(at), rnd.Below(4) + 1,
               kFuzzInteresting[rnd.Below(sizeof kFuzzInteresting)]);
      break;
    }
    case 3:
      if (!b.empty()) {
        const size_t at = rnd.Below(b.size());
        const size_t len = rnd.Below(std::min<size_t>(b.size() - at, 64)) + 1;
        b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + len));
      }
      break;
    case 4:
      b.resize(rnd.Below(b.size() + 1));
      break;
    case 5:
      if (!b.empty()) {
        const size_t at = rnd.Below(b.size());
        const size_t len = std::min<size_t>(b.size() - at, rnd.Below(32) + 1);
        const FuzzBytes copy(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + len));
        b.insert(b.begin() + static_cast<ptrdiff_t>(rnd.Below(b.size() + 1)), copy.begin(), copy.end());
      }
      break;
    default: {
      const FuzzBytes& other = corpus[rnd.Below(corpus.size())];
      const size_t cut = rnd.Below(b.size() + 1);
      const size_t from = rnd.Below(other.size() + 1);
      b.resize(cut);
      b.insert(b.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
      break;
    }
  }
}

inline bool WriteFuzzCorpus(const std::string& dir, const std::vector<FuzzBytes>& corpus) {
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string path = dir + "/seed" + std::to_string(i) + ".der";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool bOk = fwrite(corpus[i].data(), 1, corpus[i].size(), f) == corpus[i].size();
    if (fclose(f) != 0 || !bOk) return false;
  }
  return true;
}

// The main of a target without libFuzzer.
inline int FuzzReplayMain(int argc, char** argv, const char* szName, const std::vector<FuzzBytes>& corpus,
                          FuzzTarget target) {
  double seconds = 3;
  uint64_t seed = 0x5EED0DE2;
  std::string corpusDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--seconds") {
      seconds = atof(argv[i + 1]);
    } else if (opt == "--seed") {
      seed = strtoull(argv[i + 1], nullptr, 0);
    } else if (opt == "--write-corpus") {
      corpusDir = argv[i + 1];
    }
  }
  if (!corpusDir.empty()) return WriteFuzzCorpus(corpusDir, corpus) ? 0 : 1;
  if (corpus.empty()) return 1;

  for (const FuzzBytes& b : corpus) target(b.data(), b.size());
  CFuzzRandom rnd(seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64; ++i, ++runs) {
      FuzzBytes b = corpus[rnd.Below(corpus.size())];
      for (size_t m = rnd.Below(4) + 1; m > 0; --m) FuzzMutate(b, corpus, rnd);
      target(b.data(), b.size());
    }
  }
  printf("%s fuzz: %llu inputs from seed 0x%llx\n", szName, static_cast<unsigned long long>(runs),
         static_cast<unsigned long long>(seed));
  return 0;
}

}  // namespace qvtest
