// The fuzz target of the RSA private-key reader: any input, as the reader
// meets a deciphered key, must be read without touching an octet outside
// it, with every element record inside it, and converted the same way twice.
//
// The entry point is libFuzzer's, so a clang build links it with
// -fsanitize=fuzzer,address (define QV_WITH_LIBFUZZER). Without libFuzzer
// the main below replays a corpus of keys OpenSSL makes, with mutations
// from a fixed seed, for a fixed time; the sanitizer build runs it as a
// test. --write-corpus DIR writes that corpus out for a libFuzzer run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "skf/DerReader.h"
#include "support/RsaKeyKit.h"

namespace {

void Check(bool bOk, const char* what) {
  if (bOk) return;
  fprintf(stderr, "DerReader fuzz: %s\n", what);
  abort();
}

// Every record handed out lies inside the input, and so does what it says
// is there.
void CheckTree(const DerNodePool& pool, const uint8_t* pb, size_t n) {
  for (uint32_t i = 0; i < pool.ulUsed; ++i) {
    const DerNode& node = pool.nodes[i];
    if (node.pbContents == nullptr) continue;
    Check(node.pbContents >= pb && node.pbContents <= pb + n, "contents outside the input");
    Check(node.ulAvailable <= static_cast<size_t>(pb + n - node.pbContents), "available past the input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  // A buffer of exactly the input's size, so that the sanitizer sees any
  // octet read past it.
  std::vector<uint8_t> in(data, data + size);
  const auto n = static_cast<uint32_t>(size);

  DerNodePool pool;
  DerNode* pRoot = nullptr;
  DerParse(&pool, in.data(), n, &pRoot);
  CheckTree(pool, in.data(), size);

  for (int repaired = 0; repaired < 2; ++repaired) {
    if (repaired) RepairDerOuterLength(in.data(), n);
    RSAPRIVATEKEYBLOB first, second;
    uint32_t ulFirst = 0, ulSecond = 0;
    const uint32_t rv = GetRsaPriKeyFromAsn1(in.data(), n, &first, &ulFirst);
    Check(GetRsaPriKeyFromAsn1(in.data(), n, &second, &ulSecond) == rv, "a second conversion answers otherwise");
    if (rv == SAR_OK) {
      Check(ulFirst == 1024 || ulFirst == 2048, "a key size of neither 1024 nor 2048");
      Check(first.BitLen == ulFirst && first.AlgID == SGD_RSA, "a blob of another size or algorithm");
      Check(memcmp(&first, &second, sizeof first) == 0, "a second conversion gives another blob");
    } else {
      Check(rv == SAR_FAIL || rv == SAR_INDATAERR, "an answer of neither refusal");
    }
  }
  return 0;
}

#ifndef QV_WITH_LIBFUZZER

namespace {

using qvtest::DerBytes;

class CRandom {
 public:
  explicit CRandom(uint64_t seed) : m_state(seed) {}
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

// Valid keys in the forms the reader takes, and a few that it refuses.
std::vector<DerBytes> Corpus() {
  std::vector<DerBytes> corpus;
  for (unsigned bits : {1024u, 2048u}) {
    const EVP_PKEY* pkey = qvtest::TestRsaKey(bits);
    const qvtest::SRsaNumbers k = qvtest::NumbersOf(pkey);
    corpus.push_back(qvtest::Pkcs1Der(pkey));
    corpus.push_back(qvtest::Pkcs8Der(pkey));
    qvtest::SBerForm form;
    form.bIndefinite = true;
    corpus.push_back(qvtest::RsaPrivateKeyBer(k, form));
    form.bLeadingZeros = false;
    form.extraLengthOctets = 1;
    form.trailing = {0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00};
    corpus.push_back(qvtest::RsaPrivateKeyBer(k, form));
  }
  corpus.push_back({0x30, 0x80, 0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00});
  corpus.push_back({0x1F, 0x81, 0x80, 0x01, 0x82, 0x00, 0x02, 0x05, 0x00});
  return corpus;
}

const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x1F, 0x30, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0xA0, 0xFF};

void Mutate(DerBytes& b, const std::vector<DerBytes>& corpus, CRandom& rnd) {
  switch (rnd.Below(7)) {
    case 0:
      if (!b.empty()) b[rnd.Below(b.size())] ^= static_cast<uint8_t>(1u << rnd.Below(8));
      break;
    case 1:
      if (!b.empty()) b[rnd.Below(b.size())] = kInteresting[rnd.Below(sizeof kInteresting)];
      break;
    case 2: {
      const size_t at = rnd.Below(b.size() + 1);
      b.insert(b.begin() + static_cast<ptrdiff_t>(at), rnd.Below(4) + 1,
               kInteresting[rnd.Below(sizeof kInteresting)]);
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
        const DerBytes copy(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + len));
        b.insert(b.begin() + static_cast<ptrdiff_t>(rnd.Below(b.size() + 1)), copy.begin(), copy.end());
      }
      break;
    default: {
      const DerBytes& other = corpus[rnd.Below(corpus.size())];
      const size_t cut = rnd.Below(b.size() + 1);
      const size_t from = rnd.Below(other.size() + 1);
      b.resize(cut);
      b.insert(b.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
      break;
    }
  }
}

bool WriteCorpus(const std::string& dir, const std::vector<DerBytes>& corpus) {
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string path = dir + "/seed" + std::to_string(i) + ".der";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool bOk = fwrite(corpus[i].data(), 1, corpus[i].size(), f) == corpus[i].size();
    if (fclose(f) != 0 || !bOk) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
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
  const std::vector<DerBytes> corpus = Corpus();
  if (!corpusDir.empty()) return WriteCorpus(corpusDir, corpus) ? 0 : 1;

  for (const DerBytes& b : corpus) LLVMFuzzerTestOneInput(b.data(), b.size());
  CRandom rnd(seed == 0 ? 1 : seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64; ++i, ++runs) {
      DerBytes b = corpus[rnd.Below(corpus.size())];
      for (size_t m = rnd.Below(4) + 1; m > 0; --m) Mutate(b, corpus, rnd);
      LLVMFuzzerTestOneInput(b.data(), b.size());
    }
  }
  printf("DerReader fuzz: %llu inputs from seed 0x%llx\n", static_cast<unsigned long long>(runs),
         static_cast<unsigned long long>(seed));
  return 0;
}

#endif  // QV_WITH_LIBFUZZER
