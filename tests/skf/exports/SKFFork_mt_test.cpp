// fork while other threads are inside the library: every child can use the
// library at once, and the parent's threads go on. Each child makes one pass
// over the mixed load (support/SKFLoadCalls.h) on a connection of its own,
// so every export group that joins the load is forked under too.
//
// The child starts no thread (ThreadSanitizer does not follow threads of a
// child made by a process with several), and the library starts none in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "skf.h"
#include "skf/runtime/KeyDevStateManager.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/Child.h"
#include "support/SKFLoadCalls.h"
#include "support/SKFTokenTest.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kShortName = "QUORVANT_HKEY0";
constexpr int kParentThreads = 4;
constexpr int kForks = 12;
// Generous: a child that hangs is killed and fails the test.
constexpr int kChildTimeoutMs = 60000;

class SKFForkTest : public qvtest::SKFTokenTest {};

// In the child: one pass with a connection of its own, then the detach a
// process that exits runs. Its exit code says which step failed.
[[noreturn]] void RunForkedChild() {
  qvtest::SLoadWorker worker;
  int nCode = 0;
  // The parent's waiter did not come along.
  CKeyDevStateManager* pManager = GetKeyDevStateManager();
  if (pManager->IsWaiting() || pManager->ThreadsInside() != 0) {
    nCode = 9;
  } else if (qvtest::BeginLoadWorker(worker, kShortName) != SAR_OK) {
    nCode = 10;
  } else if (qvtest::RunLoadRound(worker, true) != SAR_OK) {
    nCode = 11;
  }
  if (qvtest::EndLoadWorker(worker) != SAR_OK && nCode == 0) nCode = 12;
  LibraryDetach();
  _exit(nCode);
}

TEST_F(SKFForkTest, ChildrenForkedWhileThreadsAreInsideTheLibraryUseItAndNoneHangs) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  ASSERT_EQ(ListNames(), std::vector<std::string>{kShortName});

  std::atomic<bool> bStop{false};
  std::atomic<int> nFailures{0};
  std::vector<std::atomic<unsigned>> calls(kParentThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kParentThreads; ++t) {
    workers.emplace_back([&, t] {
      qvtest::SLoadWorker worker;
      if (qvtest::BeginLoadWorker(worker, kShortName) != SAR_OK) {
        ++nFailures;
        return;
      }
      while (!bStop.load()) {
        unsigned nCalls = 0;
        if (qvtest::RunLoadRound(worker, true, nullptr, &nCalls) != SAR_OK) ++nFailures;
        calls[t] += nCalls;
      }
      if (qvtest::EndLoadWorker(worker) != SAR_OK) ++nFailures;
    });
  }
  const auto allBusy = [&](unsigned nAtLeast) {
    for (const auto& n : calls) {
      if (n.load() < nAtLeast) return false;
    }
    return true;
  };
  while (!allBusy(5) && nFailures.load() == 0) std::this_thread::sleep_for(1ms);
  // And one blocked waiting for a device event, which the child's detach
  // must not wait for.
  std::atomic<ULONG> ulWaitResult{0xFFFFFFFF};
  std::thread waiter([&] {
    char szName[64];
    ULONG ulLen = sizeof(szName);
    ULONG ulEvent = 0;
    ulWaitResult = SKF_WaitForDevEvent(szName, &ulLen, &ulEvent);
  });
  while (!GetKeyDevStateManager()->IsWaiting()) std::this_thread::sleep_for(1ms);

  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = fork();
    if (pid == 0) RunForkedChild();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(qvtest::WaitChildFor(pid, kChildTimeoutMs), 0) << "child " << i;
  }

  // The parent's threads go on after the forks.
  std::vector<unsigned> afterForks;
  for (const auto& n : calls) afterForks.push_back(n.load());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool bWentOn = false;
  while (!bWentOn && std::chrono::steady_clock::now() < deadline) {
    bWentOn = true;
    for (int t = 0; t < kParentThreads; ++t) bWentOn = bWentOn && calls[t].load() > afterForks[t];
    if (!bWentOn) std::this_thread::sleep_for(1ms);
  }
  bStop = true;
  for (std::thread& w : workers) w.join();
  EXPECT_TRUE(bWentOn);
  EXPECT_EQ(nFailures.load(), 0);
  // Still waiting in the parent, until cancelled.
  EXPECT_EQ(ulWaitResult.load(), 0xFFFFFFFFu);
  while (ulWaitResult.load() == 0xFFFFFFFF) {
    SKF_CancelWaitForDevEvent();
    std::this_thread::sleep_for(10ms);
  }
  waiter.join();
  EXPECT_EQ(ulWaitResult.load(), SAR_FAIL);
}

}  // namespace
