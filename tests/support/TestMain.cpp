// Test main shared by every test binary: runs a registered child process when
// asked to, otherwise the tests, each process under its own object names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/System.h"
#include "support/Child.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  if (qvtest::DispatchChild(argc, argv, &exitCode)) return exitCode;

  // Children inherit the prefix, so a test and its children share names while
  // parallel test processes never do.
  const char* run = std::getenv("QVK5730_TEST_RUN");
  std::string prefix = std::string("qvt-") + (run != nullptr ? run : "x") + "-" + std::to_string(plat::GetCurrentProcessId()) + "-";
#if defined(_WIN32)
  _putenv_s("QVK5730_NAME_PREFIX", prefix.c_str());
#else
  setenv("QVK5730_NAME_PREFIX", prefix.c_str(), 1);
#endif

  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  qvtest::RemoveOwnNamedObjects();
  return rc;
}
