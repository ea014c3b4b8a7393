// The registry of child functions and the dispatch of "--qv-child NAME",
// the same for every system; starting and waiting for the process is the
// system's (Child.cpp, win32/Child.cpp).

#include <cstdlib>
#include <cstring>
#include <map>

#include "support/Child.h"

namespace qvtest {
namespace {

std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain fn) { Registry()[name] = fn; }

int RunChild(const std::string& name, const std::vector<std::string>& args) {
  return WaitChild(SpawnChild(name, args));
}

bool DispatchChild(int argc, char** argv, int* exitCode) {
  if (argc < 3 || std::strcmp(argv[1], "--qv-child") != 0) return false;
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    *exitCode = 126;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *exitCode = it->second(args);
  return true;
}

std::string NamePrefix() {
  const char* p = std::getenv("QVK5730_NAME_PREFIX");
  return p != nullptr ? p : "";
}

}  // namespace qvtest
