#pragma once
// Real second processes for cross-process tests.
//
// A test binary re-executes itself as "<exe> --qv-child NAME ARGS..." and the
// test main runs the child function registered under NAME instead of the
// tests. The child inherits the environment, so it shares the parent's object
// name prefix and settings file.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain fn);
};

// Starts the registered child NAME as a new process (fork then exec).
pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args = {});

// Waits for the child: its exit code, or 128 + signal number when killed.
int WaitChild(pid_t pid);

// Runs the child and waits for it.
int RunChild(const std::string& name, const std::vector<std::string>& args = {});

// What WaitChildFor answers for a child that did not end in time.
inline constexpr int kChildTimedOut = -2;
// Waits at most nTimeoutMs for the child: its exit code as WaitChild gives
// it, or kChildTimedOut once the child was killed for taking longer.
int WaitChildFor(pid_t pid, int nTimeoutMs);

// A child's last step when its test ends it with KillChild: it sleeps until
// then.
[[noreturn]] inline void WaitToBeKilled() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Ends the child at once, as a crash would (nothing of it runs after), and
// waits for it: true when it was still running.
inline bool KillChild(pid_t pid) { return WaitChildFor(pid, 0) == kChildTimedOut; }

// Runs a program (argv[0] is its path) with this process's environment and
// waits for it at most nTimeoutMs: its exit code as WaitChildFor gives it.
// What it wrote to its standard output and standard error goes to *pOutput
// and *pErrors.
int RunProgram(const std::vector<std::string>& argv, int nTimeoutMs, std::string* pOutput, std::string* pErrors);

// Called by the test main; returns true (with *exitCode set) when argv asks
// for a child.
bool DispatchChild(int argc, char** argv, int* exitCode);

// The object-name prefix of this test process (set by the test main).
std::string NamePrefix();

// Removes every /dev/shm object whose name starts with this process's prefix.
void RemoveOwnNamedObjects();

}  // namespace qvtest

#define QV_TEST_CHILD(name)                                              \
  static int name##_ChildMain(const std::vector<std::string>& args);    \
  static ::qvtest::ChildRegistrar name##_ChildRegistrar(#name, name##_ChildMain); \
  static int name##_ChildMain([[maybe_unused]] const std::vector<std::string>& args)
