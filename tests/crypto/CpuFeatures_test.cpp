#include "crypto/CpuFeatures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> KernelCpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  return flags;
}

// The detection agrees with the kernel's view of the CPU, unless the portable
// paths are forced, in which case nothing is used.
TEST(CpuFeatures, AgreeWithTheKernelOrAreOffWhenPortableIsForced) {
  const CpuFeatures& f = GetCpuFeatures();
  if (CryptoPortableForced()) {
    EXPECT_FALSE(f.bSsse3 || f.bSse41 || f.bAvx2 || f.bBmi1 || f.bBmi2 || f.bAdx || f.bAesNi ||
                 f.bShaNi);
    return;
  }
#if defined(__x86_64__)
  std::set<std::string> flags = KernelCpuFlags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  EXPECT_EQ(f.bSsse3, flags.count("ssse3") == 1);
  EXPECT_EQ(f.bSse41, flags.count("sse4_1") == 1);
  EXPECT_EQ(f.bAvx2, flags.count("avx2") == 1);
  EXPECT_EQ(f.bBmi1, flags.count("bmi1") == 1);
  EXPECT_EQ(f.bBmi2, flags.count("bmi2") == 1);
  EXPECT_EQ(f.bAdx, flags.count("adx") == 1);
  EXPECT_EQ(f.bAesNi, flags.count("aes") == 1 && flags.count("pclmulqdq") == 1);
  EXPECT_EQ(f.bShaNi, flags.count("sha_ni") == 1);
#endif
}

}  // namespace
