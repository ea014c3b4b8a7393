#include "BenchMain.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/NamedObject.h"

namespace qvbench {
namespace {

// Function-local, so that AtEnd works from any static initialiser.
std::vector<void (*)()>& EndHooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}

}  // namespace

bool AtEnd(void (*fn)()) {
  EndHooks().push_back(fn);
  return true;
}

}  // namespace qvbench

int main(int argc, char** argv) {
  // Objects of this run get names of their own.
  if (std::getenv(plat::kNamePrefixEnv) == nullptr) {
    std::string prefix = "qvb-" + std::to_string(getpid()) + "-";
    setenv(plat::kNamePrefixEnv, prefix.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (void (*fn)() : qvbench::EndHooks()) fn();
  return 0;
}
