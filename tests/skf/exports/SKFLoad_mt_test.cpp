// The exports under load: listing tokens that other threads and processes
// hold or hammer, and the mixed load (support/SKFLoadCalls.h) of two
// processes with several threads each.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skf.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/Child.h"
#include "support/LogCapture.h"
#include "support/SKFLoadCalls.h"
#include "support/SKFTokenTest.h"
#include "support/TempSettings.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kShortName = "QUORVANT_HKEY0";
// Generous: a load that stalls on a lock fails the test instead of hanging it.
constexpr int kChildTimeoutMs = 120000;

// nThreads workers, each with its own connection, run nRounds passes over
// the load's calls. Empty when every call answered SAR_OK, else what failed.
std::string RunLoadWorkers(int nThreads, int nRounds, const std::string& name, bool bWithEnumeration) {
  std::mutex lock;
  std::string failure;
  std::vector<std::thread> workers;
  for (int t = 0; t < nThreads; ++t) {
    workers.emplace_back([&] {
      qvtest::SLoadWorker worker;
      ULONG ulResult = qvtest::BeginLoadWorker(worker, name);
      const qvtest::SLoadCall* pFailed = nullptr;
      for (int r = 0; r < nRounds && ulResult == SAR_OK; ++r)
        ulResult = qvtest::RunLoadRound(worker, bWithEnumeration, &pFailed);
      const ULONG ulEnd = qvtest::EndLoadWorker(worker);
      if (ulResult == SAR_OK && ulEnd == SAR_OK) return;
      std::lock_guard<std::mutex> guard(lock);
      char szText[128];
      snprintf(szText, sizeof(szText), "%s answered 0x%08x; ",
               pFailed != nullptr ? pFailed->szName : "connect or disconnect",
               ulResult != SAR_OK ? ulResult : ulEnd);
      failure += szText;
    });
  }
  for (std::thread& w : workers) w.join();
  return failure;
}

// A process of its own that runs args[1] workers of args[2] rounds on the
// token of the short name args[0].
QV_TEST_CHILD(SKFLoadWorkers) {
  LibraryAttach();
  const std::string failure = RunLoadWorkers(std::stoi(args[1]), std::stoi(args[2]), args[0], true);
  LibraryDetach();
  if (!failure.empty()) fprintf(stderr, "SKFLoadWorkers: %s\n", failure.c_str());
  return failure.empty() ? 0 : 1;
}

// A fresh process that lists the tokens args[1] times and asks for the
// state of args[0]: 0 when every listing and the state name the token.
QV_TEST_CHILD(SKFFreshLister) {
  LibraryAttach();
  int nResult = 0;
  for (int i = 0; i < std::stoi(args[1]) && nResult == 0; ++i) {
    char szList[512];
    ULONG ulSize = sizeof(szList);
    if (SKF_EnumDev(TRUE, szList, &ulSize) != SAR_OK) {
      nResult = 10;
    } else if (qvtest::SplitNameList(szList) != std::vector<std::string>{args[0]}) {
      nResult = 11;
    }
  }
  ULONG ulState = 0;
  if (nResult == 0 && (SKF_GetDevState(const_cast<char*>(args[0].c_str()), &ulState) != SAR_OK || ulState != DEV_PRESENT_STATE))
    nResult = 12;
  LibraryDetach();
  return nResult;
}

class SKFLoadTest : public qvtest::SKFTokenTest {
 protected:
  // A thread that holds the token with SKF_LockDev until Release.
  void HoldToken(DEVHANDLE h) {
    std::atomic<bool> bLocked{false};
    m_holder = std::thread([this, h, &bLocked] {
      m_ulLock = SKF_LockDev(h, 0);
      bLocked = true;
      while (!m_bRelease.load()) std::this_thread::sleep_for(1ms);
      if (m_ulLock == SAR_OK) SKF_UnlockDev(h);
    });
    while (!bLocked.load()) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(m_ulLock, SAR_OK);
  }
  // Threads that send GET CHALLENGE on connections of their own until Release.
  void HammerToken(int nThreads) {
    for (int i = 0; i < nThreads; ++i) {
      DEVHANDLE h = Connect(m_paths[0]);
      m_hammers.emplace_back([this, h] {
        while (!m_bRelease.load()) {
          qvtest::SLoadWorker worker;
          worker.hDev = h;
          if (qvtest::LoadCalls()[0].pfnRun(worker) != SAR_OK) ++m_nHammerFailures;
          ++m_nHammered;
        }
      });
    }
    while (m_nHammered.load() < 10) std::this_thread::sleep_for(1ms);
  }
  void Release() {
    m_bRelease = true;
    if (m_holder.joinable()) m_holder.join();
    for (std::thread& t : m_hammers) t.join();
    m_hammers.clear();
  }
  void TearDown() override {
    Release();
    SKFTokenTest::TearDown();
  }

  qvtest::TempDir m_logDir;  // outlives the detach of TearDown
  std::thread m_holder;
  std::vector<std::thread> m_hammers;
  std::atomic<bool> m_bRelease{false};
  std::atomic<ULONG> m_ulLock{0xFFFFFFFF};
  std::atomic<int> m_nHammered{0};
  std::atomic<int> m_nHammerFailures{0};
};

// The listing holds the API lock, which the exports take after the token's
// device mutex: it must never wait for that mutex, and must send nothing to
// a token someone holds that could come between the holder's commands.
TEST_F(SKFLoadTest, ListingATokenAnotherThreadHoldsNeitherWaitsNorSelects) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1, {{"LogFolder", m_logDir.Path()}, {"MaxLogLevel", "5"}});
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  HoldToken(h);
  const long nSelects = m_server.CommandCount(0, 0x00, 0xA4);
  const long nReads = m_server.CommandCount(0, 0x00, 0xB0);
  EXPECT_EQ(ListNames(), std::vector<std::string>{kShortName});
  EXPECT_EQ(m_server.CommandCount(0, 0x00, 0xA4), nSelects);
  EXPECT_EQ(m_server.CommandCount(0, 0x00, 0xB0), nReads);
  EXPECT_NE(qvtest::LogCapture::TextIn(m_logDir.Path()).find("is in use; not waited for"), std::string::npos);
  Release();
  // Free again, the token is probed as before.
  EXPECT_EQ(ListNames(), std::vector<std::string>{kShortName});
}

// A new process knows nothing of the token yet: it lists what the probe
// finds, whoever holds or hammers the token meanwhile.
TEST_F(SKFLoadTest, FreshProcessesListATokenOthersHoldOrHammer) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ListNames(), std::vector<std::string>{kShortName});
  const struct {
    const char* szWhat;
    bool bHold;
  } cases[] = {{"held with SKF_LockDev", true}, {"hammered with SKF_Transmit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    m_bRelease = false;
    if (c.bHold) {
      HoldToken(h);
    } else {
      HammerToken(2);
    }
    for (int i = 0; i < 3; ++i) {
      const pid_t pid = qvtest::SpawnChild("SKFFreshLister", {kShortName, "3"});
      EXPECT_EQ(qvtest::WaitChildFor(pid, kChildTimeoutMs), 0) << "child " << i;
    }
    Release();
  }
  EXPECT_EQ(m_nHammerFailures.load(), 0);
}

TEST_F(SKFLoadTest, MixedLoadOfTwoProcessesAnswersEveryCall) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  ASSERT_EQ(ListNames(), std::vector<std::string>{kShortName});
  const pid_t pid = qvtest::SpawnChild("SKFLoadWorkers", {kShortName, "3", "8"});
  EXPECT_EQ(RunLoadWorkers(3, 8, kShortName, true), "");
  EXPECT_EQ(qvtest::WaitChildFor(pid, kChildTimeoutMs), 0);
}

}  // namespace
