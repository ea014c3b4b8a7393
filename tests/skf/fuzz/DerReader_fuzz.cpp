// The fuzz target of the RSA private-key reader: any input, as the reader
// meets a deciphered key, must be read without touching an octet outside
// it, with every element record inside it, and converted the same way twice.
//
// Its corpus is keys OpenSSL makes; support/FuzzReplay.h runs it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "skf/convert/DerReader.h"
#include "support/FuzzReplay.h"
#include "support/RsaKeyKit.h"

namespace {

void Check(bool bOk, const char* what) { qvtest::FuzzCheck("DerReader", bOk, what); }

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

}  // namespace

int main(int argc, char** argv) {
  return qvtest::FuzzReplayMain(argc, argv, "DerReader", Corpus(), LLVMFuzzerTestOneInput);
}

#endif  // QV_WITH_LIBFUZZER
