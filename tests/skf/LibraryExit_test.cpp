// A process that ends with the library loaded and a token connected, in the
// three ways a generic client ends: returning from main with the library
// linked, calling exit with the library loaded by dlopen and never unloaded,
// and calling exit from a thread while the main thread waits in the
// library. The detach runs in each, and nothing it uses may be gone by
// then: the program exits with 0 and no sanitizer says anything.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Child.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"

namespace {

// Runs the program with the settings file in the environment; its exit code,
// its standard error in *pErrors.
int RunProgram(const std::vector<std::string>& argv, const std::string& errorsPath, std::string* pErrors) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  const int nCode = qvtest::WaitChildFor(pid, 60000);
  std::ifstream in(errorsPath);
  pErrors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return nCode;
}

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
    std::string errors;
    EXPECT_EQ(RunProgram(c.argv, settings.Dir() + "/errors", &errors), 0) << errors;
    EXPECT_EQ(errors, "");
  }
}

}  // namespace
