// A process that ends with the library loaded and a token connected, in the
// three ways a generic client ends: returning from main with the library
// linked, calling exit with the library loaded by dlopen and never unloaded,
// and calling exit from a thread while the main thread waits in the
// library. The detach runs in each, and nothing it uses may be gone by
// then: the program exits with 0 and no sanitizer says anything.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Child.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"

namespace {

TEST(LibraryExit, EveryWayOfEndingRunsTheDetachOnLiveObjects) {
  QV_REQUIRE_VTOKEN_SERVER();
  qvtest::VTokenServer server;
  ASSERT_TRUE(server.Start(1)) << server.Error();
  qvtest::TempSettings settings({{"HidSysfsRoot", server.SysDir()}, {"HidDeviceRoot", server.DevDir()}});
  const struct {
    const char* szWhat;
    std::vector<std::string> argv;
  } cases[] = {
      {"linked, main returns", {QV_EXIT_CHECK_LINKED_PROGRAM, "return"}},
      {"linked, exit from a thread", {QV_EXIT_CHECK_LINKED_PROGRAM, "thread"}},
      {"dlopen, exit without dlclose", {QV_EXIT_CHECK_DLOPEN_PROGRAM, QV_SKF_LIBRARY}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    std::string output, errors;
    EXPECT_EQ(qvtest::RunProgram(c.argv, 60000, &output, &errors), 0) << errors;
    EXPECT_EQ(errors, "");
  }
}

}  // namespace
