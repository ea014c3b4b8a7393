/*
 * Exercises a recursive mutex that is shared by name and owned by a thread, not by a handle or a
 * process. A typical test takes the mutex on its own thread and then asks from a different thread,
 * a spawned child or a forked child what a wait returns. Spawned children report through their
 * exit code, where zero is success and the other values name the step that failed. A hold ends
 * after one Release per successful wait, made on the owning thread; if that thread or its process
 * ends first, the next waiter is told the mutex was abandoned.
 */
#include "platform/NamedMutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/SharedMemory.h"
#include "support/Child.h"
#include "support/NamedObjectTest.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace {

using plat::CNamedMutex;
using plat::kInfinite;
using plat::kWaitAbandoned;
using plat::kWaitObject0;
using plat::kWaitTimeout;
using plat::ObjResult;
using Clock = std::chrono::steady_clock;

// What another thread gets from Wait(ms) on the mutex of this name.
uint32_t WaitFromOtherThread(const std::string& name, uint32_t ms, bool bRelease = true) {
  // A separate thread is needed because a wait on the owner's thread would nest and succeed. The
  // call blocks in get() until that thread is done, so capturing the arguments by reference is
  // fine. An abandoned result also means ownership and needs a Release, or the thread would end
  // holding the mutex and abandon it again.
  return std::async(std::launch::async, [&] {
           CNamedMutex m;
           if (m.Open(name) != ObjResult::kOk) return plat::kWaitFailed;
           uint32_t r = m.Wait(ms);
           if (bRelease && (r == kWaitObject0 || r == kWaitAbandoned)) m.Release();
           return r;
         })
      .get();
}

class NamedMutexTest : public qvtest::NamedObjectTest {
 protected:
  qvtest::TempDir m_dir;
};

TEST_F(NamedMutexTest, OwnerThreadNestsAndOthersWaitUntilTheLastRelease) {
  std::string name = Name("-m");
  CNamedMutex m;
  ASSERT_EQ(m.Open(name), ObjResult::kOk);
  EXPECT_TRUE(m.Created());
  // Three waits with different time limits bring this thread to depth three. Two releases
  // therefore leave the mutex held, and the third frees it.
  ASSERT_EQ(m.Wait(kInfinite), kWaitObject0);
  ASSERT_EQ(m.Wait(0), kWaitObject0);
  ASSERT_EQ(m.Wait(200), kWaitObject0);
  EXPECT_TRUE(m.Release());
  EXPECT_TRUE(m.Release());
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitTimeout);
  EXPECT_TRUE(m.Release());
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitObject0);
  EXPECT_FALSE(m.Release());  // nothing left to release
}

TEST_F(NamedMutexTest, TwoHandlesOfOneNameAreOneMutex) {
  std::string name = Name("-m");
  CNamedMutex a, b;
  ASSERT_EQ(a.Open(name), ObjResult::kOk);
  ASSERT_EQ(b.Open(name), ObjResult::kOk);
  EXPECT_FALSE(b.Created());
  EXPECT_EQ(a.ObjectName(), b.ObjectName());

  // Recursion through both handles on one thread, released through either.
  ASSERT_EQ(a.Wait(0), kWaitObject0);
  ASSERT_EQ(b.Wait(0), kWaitObject0);
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitTimeout);
  EXPECT_TRUE(a.Release());
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitTimeout);
  EXPECT_TRUE(b.Release());
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitObject0);

  // Exclusion between threads using different handles.
  ASSERT_EQ(a.Wait(0), kWaitObject0);
  // Handle b was used for a hold on the main thread above, yet here it has to time out: the thread
  // counts, not the handle.
  std::thread([&] { EXPECT_EQ(b.Wait(0), kWaitTimeout); }).join();
  EXPECT_TRUE(a.Release());
}

TEST_F(NamedMutexTest, HeldMutexSurvivesClosingEveryHandle) {
  std::string name = Name("-m");
  auto m = std::make_unique<CNamedMutex>();
  ASSERT_EQ(m->Open(name), ObjResult::kOk);
  ASSERT_EQ(m->Wait(0), kWaitObject0);
  m.reset();  // still held by this thread
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitTimeout);
  CNamedMutex again;
  ASSERT_EQ(again.Open(name), ObjResult::kOk);
  ASSERT_EQ(again.Wait(0), kWaitObject0);  // the same mutex, nested
  // The first of these releases undoes the nested wait, the second the hold taken through the
  // handle that no longer exists.
  EXPECT_TRUE(again.Release());
  EXPECT_TRUE(again.Release());
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitObject0);
}

TEST_F(NamedMutexTest, ReleaseByAnotherThreadFailsAndKeepsTheHold) {
  std::string name = Name("-m");
  CNamedMutex m;
  ASSERT_EQ(m.Open(name), ObjResult::kOk);
  ASSERT_EQ(m.Wait(0), kWaitObject0);
  // Tries both a handle of its own and the very handle the owner used; neither may end a hold that
  // belongs to a different thread.
  std::thread([&] {
    CNamedMutex other;
    ASSERT_EQ(other.Open(name), ObjResult::kOk);
    EXPECT_FALSE(other.Release());
    EXPECT_FALSE(m.Release());
  }).join();
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitTimeout);
  EXPECT_TRUE(m.Release());
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitObject0);
}

TEST_F(NamedMutexTest, TimedWaitsWhileHeld) {
  std::string name = Name("-m");
  CNamedMutex m;
  ASSERT_EQ(m.Open(name), ObjResult::kOk);
  ASSERT_EQ(m.Wait(0), kWaitObject0);

  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitTimeout);
  auto start = Clock::now();
  EXPECT_EQ(WaitFromOtherThread(name, 200), kWaitTimeout);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Allows 20 ms below the requested 200 for clock and rounding differences. The wide upper limit
  // leaves room for starting the thread on a busy machine.
  EXPECT_GE(waited, 180);
  EXPECT_LT(waited, 1000);

  // The long waits end as soon as the holder lets go.
  for (uint32_t ms : {10000u, 60000u, kInfinite}) {
    SCOPED_TRACE(ms);
    auto waiter = std::async(std::launch::async, [&] { return WaitFromOtherThread(name, ms); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    start = Clock::now();
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(waiter.get(), kWaitObject0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // Takes the mutex back for the next round. The waiter released it before its result arrived,
    // so no time limit is needed.
    ASSERT_EQ(m.Wait(0), kWaitObject0);
  }
  EXPECT_TRUE(m.Release());
}

TEST_F(NamedMutexTest, ThreadThatEndsHoldingAbandonsTheMutex) {
  std::string name = Name("-m");
  CNamedMutex m;
  ASSERT_EQ(m.Open(name), ObjResult::kOk);
  // The join makes sure the owner has ended before the next wait begins.
  std::thread([&] { ASSERT_EQ(m.Wait(0), kWaitObject0); }).join();
  EXPECT_EQ(m.Wait(1000), kWaitAbandoned);
  EXPECT_TRUE(m.Release());
  EXPECT_EQ(m.Wait(0), kWaitObject0);  // abandoned is reported once
  EXPECT_TRUE(m.Release());
}

TEST_F(NamedMutexTest, InitialOwnerOwnsOnlyAMutexItCreated) {
  std::string name = Name("-m");
  CNamedMutex m;
  // Asks for ownership as part of creating the mutex, which counts as one wait and so takes one
  // Release. The second opener below asks for the same, but since the mutex already exists it gets
  // a handle and no hold.
  ASSERT_EQ(m.Open(name, true), ObjResult::kOk);
  ASSERT_TRUE(m.Created());
  EXPECT_EQ(WaitFromOtherThread(name, 0), kWaitTimeout);
  std::thread([&] {
    CNamedMutex other;
    ASSERT_EQ(other.Open(name, true), ObjResult::kOk);
    EXPECT_FALSE(other.Created());
    EXPECT_FALSE(other.Release());
  }).join();
  EXPECT_TRUE(m.Release());
  EXPECT_FALSE(m.Release());
}

TEST_F(NamedMutexTest, ClosedOrUnopenedHandleFailsEveryCall) {
  CNamedMutex m;
  EXPECT_EQ(m.Wait(0), plat::kWaitFailed);
  EXPECT_FALSE(m.Release());
  EXPECT_EQ(m.Open(""), ObjResult::kInvalidName);
  // Nothing is left once the "Global\" part is taken off, so this counts as an empty name. The 300
  // characters of the next one exceed the 255 bytes Linux allows in a file name.
  EXPECT_EQ(m.Open("Global\\"), ObjResult::kInvalidName);
  EXPECT_EQ(m.Open(std::string(300, 'x')), ObjResult::kInvalidName);
  EXPECT_FALSE(m.IsOpen());
}

// ---- across processes ----

// args: mutex name, memory name, rounds. Adds 1 to a counter in shared
// memory per round under the mutex, reading and writing it apart.
QV_TEST_CHILD(MutexCounter) {
  CNamedMutex m;
  plat::CSharedMemory memory;
  if (m.Open(args[0]) != ObjResult::kOk) return 2;
  if (memory.Open(args[1], 4096, true) != ObjResult::kOk) return 3;
  auto* counter = static_cast<volatile uint32_t*>(memory.Data());
  int rounds = std::stoi(args[2]);
  for (int i = 0; i < rounds; ++i) {
    if (m.Wait(kInfinite) != kWaitObject0) return 4;
    // The yield between read and write invites a switch to a sibling process. If two of them were
    // inside at once, both would store the same value and the final sum would come out short.
    uint32_t v = *counter;
    std::this_thread::yield();
    *counter = v + 1;
    if (!m.Release()) return 5;
  }
  return 0;
}

TEST_F(NamedMutexTest, ProcessesExcludeEachOther) {
  std::string mutexName = Name("-m");
  std::string memoryName = Name("-mem");
  plat::CSharedMemory memory;
  ASSERT_EQ(memory.Open(memoryName, 4096, true), ObjResult::kOk);
  // The children race to create the mutex, too.
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) children.push_back(qvtest::SpawnChild("MutexCounter", {mutexName, memoryName, "400"}));
  for (pid_t pid : children) EXPECT_EQ(qvtest::WaitChild(pid), 0);
  // Four children with 400 rounds each give 1600 if no increment was lost.
  EXPECT_EQ(*static_cast<uint32_t*>(memory.Data()), 1600u);
}

// args: mutex name. Expects the mutex held by someone else.
QV_TEST_CHILD(MutexExpectHeld) {
  CNamedMutex m;
  if (m.Open(args[0]) != ObjResult::kOk) return 2;
  if (m.Created()) return 3;
  if (m.Wait(0) != kWaitTimeout) return 4;
  auto start = Clock::now();
  if (m.Wait(200) != kWaitTimeout) return 5;
  auto waited = Clock::now() - start;
  if (waited < std::chrono::milliseconds(180) || waited > std::chrono::milliseconds(1000)) return 6;
  // A process that does not hold the mutex must not be able to release it.
  if (m.Release()) return 7;
  return 0;
}

// args: mutex name. Expects to get the mutex at once.
QV_TEST_CHILD(MutexExpectFree) {
  CNamedMutex m;
  if (m.Open(args[0]) != ObjResult::kOk) return 2;
  uint32_t r = m.Wait(0);
  // An abandoned mutex is a failure here as well, so this child also checks that the previous
  // holder let go properly.
  if (r != kWaitObject0) return 3;
  return m.Release() ? 0 : 4;
}

TEST_F(NamedMutexTest, HolderInOneProcessBlocksAnother) {
  std::string name = Name("-m");
  CNamedMutex m;
  ASSERT_EQ(m.Open(name), ObjResult::kOk);
  ASSERT_EQ(m.Wait(0), kWaitObject0);
  EXPECT_EQ(qvtest::RunChild("MutexExpectHeld", {name}), 0);
  EXPECT_TRUE(m.Release());
  EXPECT_EQ(qvtest::RunChild("MutexExpectFree", {name}), 0);
}

// args: mutex name, marker file. Holds the mutex until killed.
QV_TEST_CHILD(MutexHoldForever) {
  CNamedMutex m;
  if (m.Open(args[0]) != ObjResult::kOk) return 2;
  if (m.Wait(kInfinite) != kWaitObject0) return 3;
  // Written after the wait succeeded, so the parent knows the mutex is held as soon as the file
  // appears. The loop below is there because pause() returns after a handled signal.
  qvtest::TouchFile(args[1]);
  for (;;) pause();
}

TEST_F(NamedMutexTest, KilledHolderHandsTheMutexOnAsAbandoned) {
  std::string name = Name("-m");
  std::string marker = m_dir.Path() + "/held";
  CNamedMutex m;
  ASSERT_EQ(m.Open(name), ObjResult::kOk);
  pid_t pid = qvtest::SpawnChild("MutexHoldForever", {name, marker});
  ASSERT_TRUE(qvtest::WaitForFile(marker));
  EXPECT_EQ(m.Wait(0), kWaitTimeout);
  // A waiter already blocked gets it as soon as the holder dies.
  auto waiter = std::async(std::launch::async, [&] { return WaitFromOtherThread(name, 10000); });
  kill(pid, SIGKILL);
  // WaitChild reports death by a signal as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(qvtest::WaitChild(pid), 128 + SIGKILL);
  EXPECT_EQ(waiter.get(), kWaitAbandoned);
  // The waiter was told about the abandonment and released the mutex, so this wait gives the
  // ordinary result.
  EXPECT_EQ(m.Wait(0), kWaitObject0);
  EXPECT_TRUE(m.Release());
}

// ---- fork ----

// Runs fn in a forked child (no exec) and gives its exit code.
template <typename Fn>
int InForkedChild(Fn fn) {
  pid_t pid = fork();
  // Leaves with _exit so that the child runs none of the exit handlers and does not flush output
  // buffers copied from the test process.
  if (pid == 0) _exit(fn());
  return qvtest::WaitChild(pid);
}

TEST_F(NamedMutexTest, ForkedChildDoesNotInheritTheHold) {
  std::string name = Name("-m");
  CNamedMutex m;
  ASSERT_EQ(m.Open(name), ObjResult::kOk);
  ASSERT_EQ(m.Wait(0), kWaitObject0);
  ASSERT_EQ(m.Wait(0), kWaitObject0);
  // The fork copies the parent's memory, including whatever it records about the two holds. The
  // child must still count as a stranger: it can neither nest nor release.
  EXPECT_EQ(InForkedChild([&] {
              if (m.Wait(0) != kWaitTimeout) return 1;
              if (m.Release()) return 2;
              if (m.Wait(100) != kWaitTimeout) return 3;
              return 0;
            }),
            0);
  // The parent's hold is whole: both levels, then no more.
  EXPECT_TRUE(m.Release());
  EXPECT_EQ(qvtest::RunChild("MutexExpectHeld", {name}), 0);
  EXPECT_TRUE(m.Release());
  EXPECT_FALSE(m.Release());

  // A child uses the handles it inherited like any other process.
  EXPECT_EQ(InForkedChild([&] {
              if (m.Wait(0) != kWaitObject0 || !m.Release()) return 1;
              CNamedMutex again;
              if (again.Open(name) != ObjResult::kOk || again.Created()) return 2;
              return again.Wait(0) == kWaitObject0 && again.Release() ? 0 : 3;
            }),
            0);
  // The child released what it took before it ended, so the parent gets the mutex without an
  // abandoned report.
  EXPECT_EQ(m.Wait(0), kWaitObject0);
  EXPECT_TRUE(m.Release());
}

}  // namespace
