/*
 * Compares what GetCpuFeatures reports with the text of /proc/cpuinfo. One helper takes a single
 * field out of that text, and a second splits the flags field into a set of words that the test
 * looks features up in. With the portable paths forced, the test expects every listed feature to
 * be off and returns before it reads the kernel's text.
 */
#include "crypto/CpuFeatures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The value of the first "<name> : value" line of /proc/cpuinfo.
std::string KernelCpuField(const std::string& name) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) != 0 || line.find(':') == std::string::npos) continue;
    std::string value = line.substr(line.find(':') + 1);
    // For a blank value the search gives npos, and erasing that many characters leaves an empty
    // string.
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return {};
}

std::set<std::string> KernelCpuFlags() {
  std::istringstream words(KernelCpuField("flags"));
  std::set<std::string> flags;
  for (std::string w; words >> w;) flags.insert(w);
  return flags;
}

// The detection agrees with the kernel's view of the CPU, unless the portable
// paths are forced, in which case nothing is used.
TEST(CpuFeatures, AgreeWithTheKernelOrAreOffWhenPortableIsForced) {
  const CpuFeatures& f = GetCpuFeatures();
  if (CryptoPortableForced()) {
    EXPECT_FALSE(f.bSsse3 || f.bSse41 || f.bAvx2 || f.bBmi1 || f.bBmi2 || f.bAdx ||
                 f.bFastBitDeposit || f.bAesNi || f.bShaNi);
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
  const std::string vendor = KernelCpuField("vendor_id");
  // The kernel prints the family in decimal: 23 is below 0x19 (25) and counts as old, 25 does not.
  // PDEP and PEXT are slow on those older families, so bmi2 alone does not decide.
  const bool oldAmd = (vendor == "AuthenticAMD" || vendor == "HygonGenuine") &&
                      std::stoi(KernelCpuField("cpu family")) < 0x19;
  EXPECT_EQ(f.bFastBitDeposit, flags.count("bmi2") == 1 && !oldAmd);
  EXPECT_EQ(f.bAesNi, flags.count("aes") == 1 && flags.count("pclmulqdq") == 1);
  EXPECT_EQ(f.bShaNi, flags.count("sha_ni") == 1);
#endif
}

}  // namespace
