/*
 * Checks the platform layer's clock, ids, process and module queries and its events against what
 * the kernel and the C library report directly. Where one process or thread is not enough, a test
 * starts a child process or a second thread and compares what it saw. The event tests cover the
 * two reset modes and the timeout, and their time limits leave room for a busy machine.
 */
#include "platform/System.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "support/Child.h"
#include "support/TempSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

// args: file. Writes the child's tick count into it.
QV_TEST_CHILD(WriteTick) {
  std::ofstream(args[0]) << plat::GetTickCount();
  return 0;
}

TEST(System, TickCountAdvancesAndAgreesAcrossProcesses) {
  qvtest::TempDir dir;
  std::string file = dir.Path() + "/tick";
  uint32_t before = plat::GetTickCount();
  ASSERT_EQ(qvtest::RunChild("WriteTick", {file}), 0);
  uint32_t after = plat::GetTickCount();
  uint32_t child = 0;
  std::ifstream(file) >> child;
  // With before 0xFFFFFFF0, child 0x10 and after 0x20 the differences are 0x20 and 0x30, so the
  // check holds although child is the smaller number.
  EXPECT_LE(child - before, after - before);  // unsigned: wrap-around safe

  uint32_t t0 = plat::GetTickCount();
  plat::Sleep(50);
  uint32_t slept = plat::GetTickCount() - t0;
  EXPECT_GE(slept, 49u);
  EXPECT_LT(slept, 1000u);
}

TEST(System, ProcessAndThreadIds) {
  EXPECT_EQ(plat::GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(plat::GetCurrentThreadId(), static_cast<uint32_t>(gettid()));
  // The async policy forces a new thread; a deferred call would run on this one and return the
  // same id.
  uint32_t other = std::async(std::launch::async, [] { return plat::GetCurrentThreadId(); }).get();
  EXPECT_NE(other, plat::GetCurrentThreadId());
}

QV_TEST_CHILD(ExitAtOnce) { return 0; }

// A process counts as alive until it is gone (reaped); 0 is never one.
TEST(System, IsProcessAliveUntilTheProcessIsGone) {
  EXPECT_TRUE(plat::IsProcessAlive(plat::GetCurrentProcessId()));
  EXPECT_TRUE(plat::IsProcessAlive(1));  // init: another user's, still alive
  EXPECT_FALSE(plat::IsProcessAlive(0));
  // As a pid_t this is -1. To kill(), -1 means every process it may signal and 0 the caller's own
  // group, so neither may pass for a live process.
  EXPECT_FALSE(plat::IsProcessAlive(0xFFFFFFFF));
  const pid_t child = qvtest::SpawnChild("ExitAtOnce");
  ASSERT_EQ(qvtest::WaitChild(child), 0);
  EXPECT_FALSE(plat::IsProcessAlive(static_cast<uint32_t>(child)));
}

TEST(System, ThreadNameIsSetAndCutTo15Characters) {
  // Runs on a thread of its own so that the test runner's thread keeps its name.
  std::thread([] {
    char name[32] = {};
    plat::SetCurrentThreadName("QVGM_DLG");
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "QVGM_DLG");
    plat::SetCurrentThreadName("a-rather-long-thread-name");
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "a-rather-long-t");
  }).join();
}

TEST(System, ModuleAndExecutable) {
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed array and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // The tests link the platform layer into the executable itself.
  EXPECT_EQ(plat::GetModulePath(), exe);
  std::string dir = exe;
  EXPECT_EQ(plat::GetModuleDirectory(), dir.substr(0, dir.rfind('/')));
  EXPECT_EQ(plat::GetExecutableName(), "test_platform_mt");
}

TEST(System, OsVersionFromTheKernelRelease) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  plat::OsVersion v = plat::GetOsVersion();
  // The closing dot keeps a minor version of 1 from matching a release such as 5.15.
  std::string expected = std::to_string(v.dwMajor) + "." + std::to_string(v.dwMinor) + ".";
  EXPECT_EQ(std::string(u.release).substr(0, expected.size()), expected);
  EXPECT_GE(v.dwMajor, 3u);
}

TEST(Event, ManualResetStaysSetUntilReset) {
  plat::CEvent event(true, false);
  EXPECT_EQ(event.Wait(0), plat::kWaitTimeout);
  event.Set();
  EXPECT_EQ(event.Wait(0), plat::kWaitObject0);
  // Returns at once because the event is still set; had the wait before it consumed the signal,
  // this would hang.
  EXPECT_EQ(event.Wait(plat::kInfinite), plat::kWaitObject0);
  event.Reset();
  EXPECT_EQ(event.Wait(0), plat::kWaitTimeout);
}

TEST(Event, AutoResetLetsOneWaiterThrough) {
  plat::CEvent event(false, true);
  EXPECT_EQ(event.Wait(0), plat::kWaitObject0);
  EXPECT_EQ(event.Wait(0), plat::kWaitTimeout);
  auto first = std::async(std::launch::async, [&] { return event.Wait(5000); });
  auto second = std::async(std::launch::async, [&] { return event.Wait(300); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  event.Set();
  uint32_t a = first.get(), b = second.get();
  // Either waiter may win. The other runs out its own time, 300 or 5000 ms.
  EXPECT_EQ((a == plat::kWaitObject0) + (b == plat::kWaitObject0), 1);
  EXPECT_EQ(event.Wait(0), plat::kWaitTimeout);
}

TEST(Event, TimedWaitLastsItsTime) {
  plat::CEvent event(false, false);
  auto start = Clock::now();
  EXPECT_EQ(event.Wait(200), plat::kWaitTimeout);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(180));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

}  // namespace
