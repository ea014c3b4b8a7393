/*
 * Checks that the in-process locks nest within one thread and keep other threads out. While the
 * test thread holds a lock, a Contender thread tries to take it; the test expects its flag to stay
 * unset for a short while, releases the lock, then waits for the flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "runtime/NSMutexInProcess.h"
#include "runtime/NSRecMutexInProcess.h"
#include "runtime/ProcessLocks.h"

namespace {

// Starts a thread that takes the lock; Got() tells whether it has it yet.
class Contender {
 public:
  explicit Contender(CNSMutex& lock)
      : m_thread([this, &lock] {
          lock.Lock(2000);
          m_bGot = true;
          lock.Unlock();
        }) {}
  // Joins so that the thread cannot outlive the flag and the lock it refers to.
  ~Contender() { m_thread.join(); }
  bool Got() const { return m_bGot; }
  bool GotWithin(std::chrono::milliseconds ms) const {
    auto deadline = std::chrono::steady_clock::now() + ms;
    while (!m_bGot && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return m_bGot;
  }

 private:
  // Declared before m_thread: members are initialised in declaration order, and the new thread may
  // write this flag at once.
  std::atomic<bool> m_bGot{false};
  std::thread m_thread;
};

template <typename T>
class NSMutexTest : public ::testing::Test {};
using LockTypes = ::testing::Types<CNSMutexInProcess, CNSRecMutexInProcess>;
TYPED_TEST_SUITE(NSMutexTest, LockTypes);

TYPED_TEST(NSMutexTest, OnlyTheLastOfNestedUnlocksLetsAnotherThreadIn) {
  TypeParam lock;
  EXPECT_NE(lock.Lock(0xFFFFFFFF), 0);
  EXPECT_NE(lock.Lock(2000), 0);
  EXPECT_NE(lock.Lock(0), 0);
  // Three holds less two leave one, so the contender must wait for the third Unlock.
  lock.Unlock();
  lock.Unlock();
  Contender other(lock);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(other.Got());
  lock.Unlock();
  EXPECT_TRUE(other.GotWithin(std::chrono::seconds(5)));
}

TYPED_TEST(NSMutexTest, AutoLockHoldsForItsBlock) {
  TypeParam lock;
  // The optional lets the guard end at reset() while the lock and the contender live on.
  std::optional<CNSAutoLock> guard(std::in_place, &lock);
  EXPECT_TRUE(guard->Locked());
  Contender other(lock);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other.Got());
  guard.reset();
  EXPECT_TRUE(other.GotWithin(std::chrono::seconds(5)));
}

TEST(NSAutoLock, NullLockDoesNothing) {
  CNSAutoLock guard(nullptr);
  EXPECT_FALSE(guard.Locked());
}

TEST(NSMutexInProcess, UnlockWithoutLockIsACallerError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CNSMutexInProcess lock;
  // With NDEBUG the macro merely runs the statement and expects no death.
  EXPECT_DEBUG_DEATH(lock.Unlock(), "without Lock");
}

#ifdef NDEBUG
// Without the debug check the stray Unlock changes nothing.
TEST(NSMutexInProcess, StrayUnlockLeavesTheHolderAlone) {
  CNSMutexInProcess lock;
  lock.Lock(0xFFFFFFFF);
  // join() ensures the stray call has finished before the contender starts.
  std::thread([&] { lock.Unlock(); }).join();
  Contender other(lock);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other.Got());
  lock.Unlock();
  EXPECT_TRUE(other.GotWithin(std::chrono::seconds(5)));
}
#endif

TEST(ProcessLocks, SameLockEveryTime) {
  EXPECT_EQ(&GetCsDevice(), &GetCsDevice());
  EXPECT_EQ(&GetCsCacheFactory(), &GetCsCacheFactory());
  // Casting to the common base lets addresses of different lock types compare.
  EXPECT_NE(static_cast<CNSMutex*>(&GetCsDevice()), static_cast<CNSMutex*>(&GetCsCacheFactory()));
  CNSAutoLock a(&GetCsDevice());
  CNSAutoLock b(&GetCsCacheFactory());
  EXPECT_TRUE(a.Locked() && b.Locked());
}

}  // namespace
