#include "runtime/ShareMemoryBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>

#include "platform/SharedMemory.h"
#include "support/Child.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace {

// A memory as the derived classes make them: names and size of its own.
class CTestShareMemory : public CShareMemoryBase<CTestShareMemory> {
 public:
  CTestShareMemory(std::string name, std::string mutexName, uint32_t size)
      : m_name(std::move(name)), m_mutexName(std::move(mutexName)), m_size(size) {}

  uint32_t GetSize() override { return m_size; }
  const char* GetName() override { return m_name.c_str(); }
  const char* GetMutexName() override { return m_mutexName.c_str(); }

  uint8_t* View() { return m_pView; }
  bool LockForTest() { return Lock(); }
  void UnlockForTest() { Unlock(); }
  // Reads and writes one byte under the lock, as the derived classes do.
  int Exchange(uint8_t in) {
    CAutoLock lock(*this);
    if (!lock.Locked()) return -1;
    int out = m_pView[0];
    m_pView[0] = in;
    return out;
  }

 private:
  std::string m_name, m_mutexName;
  uint32_t m_size;
};

constexpr uint32_t kSize = 1193;

std::string NameOf(const char* suffix) {
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
}

class ShareMemoryBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_name = NameOf("-mem");
    m_mutexName = m_name + "Mutex";
    m_cleanup.AddName(m_name);
    m_cleanup.AddName(m_mutexName);
  }
  std::string m_name, m_mutexName;
  qvtest::ObjectCleanup m_cleanup;
  qvtest::TempDir m_dir;
};

// args: memory name, mutex name, expected byte, byte to leave.
QV_TEST_CHILD(ShareMemoryExchange) {
  CTestShareMemory memory(args[0], args[1], kSize);
  if (memory.Open() != 1) return 2;
  int seen = memory.Exchange(static_cast<uint8_t>(std::stoi(args[3])));
  return seen == std::stoi(args[2]) ? 0 : 3;
}

TEST_F(ShareMemoryBaseTest, SecondProcessSeesTheFirstOnesDataUntilAllHaveClosed) {
  {
    CTestShareMemory memory(m_name, m_mutexName, kSize);
    ASSERT_EQ(memory.Open(), 1);
    ASSERT_TRUE(memory.IsOpen());
    EXPECT_TRUE(std::all_of(memory.View(), memory.View() + kSize, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(memory.Exchange(0x11), 0);
    EXPECT_EQ(qvtest::RunChild("ShareMemoryExchange", {m_name, m_mutexName, "17", "34"}), 0);
    EXPECT_EQ(memory.Exchange(0), 34);
    memory.Exchange(0x55);
    EXPECT_EQ(memory.Open(), 1);  // already open: unchanged
    EXPECT_EQ(memory.View()[0], 0x55);
  }
  // Both closed: the next process starts from zero.
  EXPECT_EQ(qvtest::RunChild("ShareMemoryExchange", {m_name, m_mutexName, "0", "1"}), 0);
}

TEST_F(ShareMemoryBaseTest, ExistingMemoryOfAnotherSizeDoesNotOpen) {
  CTestShareMemory memory(m_name, m_mutexName, kSize);
  ASSERT_EQ(memory.Open(), 1);
  // Sizes compare as the system keeps them (on Windows in whole pages): the
  // last size is another one everywhere.
  const uint32_t sizes[] = {2692, 352, static_cast<uint32_t>(plat::SharedMemoryExtent(kSize)) + 1};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    const bool bSame = plat::SharedMemoryExtent(size) == plat::SharedMemoryExtent(kSize);
    CTestShareMemory other(m_name, m_mutexName, size);
    EXPECT_EQ(other.Open(), bSame ? 1 : 0);
    EXPECT_EQ(other.IsOpen(), bSame);
    EXPECT_EQ(other.LockForTest(), bSame);
    if (bSame) other.UnlockForTest();
  }
}

TEST_F(ShareMemoryBaseTest, WithoutItsMutexTheMemoryIsNotOpen) {
  CTestShareMemory memory(m_name, std::string(300, 'm'), kSize);
  EXPECT_EQ(memory.Open(), 0);
  EXPECT_FALSE(memory.IsOpen());
  EXPECT_EQ(memory.View(), nullptr);
  EXPECT_FALSE(memory.LockForTest());
  // And the memory is not held behind the caller's back.
  plat::CSharedMemory probe;
  EXPECT_EQ(probe.Open(m_name, 0, false), plat::ObjResult::kNotFound);
}

TEST_F(ShareMemoryBaseTest, LockNestsPerThreadAndExcludesOthers) {
  CTestShareMemory memory(m_name, m_mutexName, kSize);
  ASSERT_EQ(memory.Open(), 1);
  ASSERT_TRUE(memory.LockForTest());
  EXPECT_EQ(memory.Exchange(1), 0);  // nested inside the outer lock
  CTestShareMemory other(m_name, m_mutexName, kSize);
  ASSERT_EQ(other.Open(), 1);
  auto blocked = std::async(std::launch::async, [&] { return other.Exchange(2); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  memory.UnlockForTest();
  EXPECT_EQ(blocked.get(), 1);
}

// args: memory name, mutex name, marker. Locks and waits to be killed.
QV_TEST_CHILD(ShareMemoryLockForever) {
  CTestShareMemory memory(args[0], args[1], kSize);
  if (memory.Open() != 1 || !memory.LockForTest()) return 2;
  memory.View()[0] = 9;
  qvtest::TouchFile(args[2]);
  qvtest::WaitToBeKilled();
}

TEST_F(ShareMemoryBaseTest, LockLeftByAKilledProcessCountsAsAcquired) {
  CTestShareMemory memory(m_name, m_mutexName, kSize);
  ASSERT_EQ(memory.Open(), 1);
  std::string marker = m_dir.Path() + "/locked";
  pid_t pid = qvtest::SpawnChild("ShareMemoryLockForever", {m_name, m_mutexName, marker});
  ASSERT_TRUE(qvtest::WaitForFile(marker));
  EXPECT_TRUE(qvtest::KillChild(pid));
  EXPECT_EQ(memory.Exchange(3), 9);
  EXPECT_EQ(memory.Exchange(4), 3);
}

}  // namespace
