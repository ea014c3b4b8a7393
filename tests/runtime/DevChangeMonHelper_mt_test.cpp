// The device-change monitor end to end: its thread watches a folder of the
// test's own, in which the test makes and removes hidraw nodes (plain files,
// or a virtual token's node), and calls a recording listener.

#include "runtime/DevChangeMonHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/HidDevice.h"
#include "platform/System.h"
#include "support/Child.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kThreadName = "QVGM_DLG";
// Enough for any series to show one more call, were there one.
constexpr auto kQuietTime = 700ms;

class RecordingListener final : public CDevChangeMonHelper::IMonListener {
 public:
  // Each call is also appended to this file, one tick count a line, when set.
  explicit RecordingListener(std::string strCallFile = {}) : m_strCallFile(std::move(strCallFile)) {}

  int32_t OnMonitorStart() override {
    ++m_nStarts;
    return 1;
  }

  int32_t OnDevChange(uint32_t dwArrival, uint32_t dwRemoval) override {
    if (m_pMonitorToUninit != nullptr) m_rvUninitOnCall = m_pMonitorToUninit->Uninit();
    const uint32_t dwNow = plat::GetTickCount();
    if (dwArrival != 1 || dwRemoval != 1) ++m_nBadArguments;
    if (!m_strCallFile.empty()) std::ofstream(m_strCallFile, std::ios::app) << dwNow << "\n";
    size_t n = 0;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_calls.push_back(dwNow);
      n = m_calls.size();
    }
    m_cond.notify_all();
    if (n == 1 && m_dwFirstCallMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(m_dwFirstCallMs));
      m_dwFirstCallEnd = plat::GetTickCount();
    }
    return 0;
  }

  bool WaitForCalls(size_t n, std::chrono::milliseconds limit = 8000ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_cond.wait_for(guard, limit, [&] { return m_calls.size() >= n; });
  }
  std::vector<uint32_t> Calls() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
  }

  // The first call lasts this long.
  uint32_t m_dwFirstCallMs = 0;
  // Each call tries to Uninit this monitor, and keeps the result.
  CDevChangeMonHelper* m_pMonitorToUninit = nullptr;
  std::atomic<QVRESULT> m_rvUninitOnCall{QVR_OK};
  std::atomic<uint32_t> m_dwFirstCallEnd{0};
  std::atomic<int> m_nStarts{0};
  std::atomic<int> m_nBadArguments{0};

 private:
  const std::string m_strCallFile;
  std::mutex m_lock;
  std::condition_variable m_cond;
  std::vector<uint32_t> m_calls;
};

void MakeNode(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

// Threads of this process that carry the name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(dir);
  return n;
}

// The thread names itself once it runs, and its entry goes a moment after
// the join: waits a little for the count.
int ThreadsNamedSoon(const std::string& name, int nExpected) {
  int n = ThreadsNamed(name);
  for (int i = 0; i < 100 && n != nExpected; ++i) {
    std::this_thread::sleep_for(10ms);
    n = ThreadsNamed(name);
  }
  return n;
}

// Tick k of a series armed at dwArmed comes k periods later at the earliest
// (a little less for the clock's rounding); calls[i] is tick i + nFirstTick.
void ExpectPaced(const std::vector<uint32_t>& calls, uint32_t dwArmed, uint32_t nFirstTick) {
  for (size_t i = 0; i < calls.size(); ++i) {
    const uint32_t dwEarliest = 300u * (static_cast<uint32_t>(i) + nFirstTick);
    EXPECT_GE(calls[i] - dwArmed + 10u, dwEarliest) << "call " << i;
  }
}

class DevChangeMonHelperTest : public ::testing::Test {
 protected:
  DevChangeMonHelperTest() { m_cleanup.AddName(kDevMonMutexName); }

  std::string Node(const char* name) const { return m_dev.Path() + "/" + name; }

  qvtest::TempDir m_dev;
  qvtest::TempSettings m_settings{{{plat::kHidDeviceRootSetting, m_dev.Path()}}};
  qvtest::ObjectCleanup m_cleanup;
};

TEST_F(DevChangeMonHelperTest, ArrivalGivesTenPacedCallsThenSilence) {
  RecordingListener listener;
  CDevChangeMonHelper monitor;
  ASSERT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_OK);
  EXPECT_EQ(ThreadsNamedSoon(kThreadName, 1), 1);

  // Nodes of other kinds, and folders, start nothing.
  MakeNode(Node("event3"));
  ASSERT_EQ(mkdir(Node("hidraw9").c_str(), 0700), 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(listener.Calls().empty());

  const uint32_t dwEvent = plat::GetTickCount();
  MakeNode(Node("hidraw7"));
  ASSERT_TRUE(listener.WaitForCalls(10));
  std::this_thread::sleep_for(kQuietTime);
  const auto calls = listener.Calls();
  ASSERT_EQ(calls.size(), 10u);
  ExpectPaced(calls, dwEvent, 1);

  EXPECT_EQ(monitor.Uninit(), QVR_OK);
  EXPECT_EQ(listener.m_nStarts, 0);
  EXPECT_EQ(listener.m_nBadArguments, 0);
}

TEST_F(DevChangeMonHelperTest, RemovalGivesOneCallAtOnceThenThree) {
  MakeNode(Node("hidraw3"));
  RecordingListener listener;
  CDevChangeMonHelper monitor;
  ASSERT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_OK);

  ASSERT_EQ(unlink(Node("hidraw3").c_str()), 0);
  ASSERT_TRUE(listener.WaitForCalls(4));
  std::this_thread::sleep_for(kQuietTime);
  const auto calls = listener.Calls();
  ASSERT_EQ(calls.size(), 4u);
  // The first call comes with the event, before the timer is armed.
  ExpectPaced(calls, calls[0], 0);
  EXPECT_EQ(monitor.Uninit(), QVR_OK);
}

TEST_F(DevChangeMonHelperTest, UninitLetsTheCallUnderWayFinishThenJoins) {
  RecordingListener listener;
  listener.m_dwFirstCallMs = 500;
  CDevChangeMonHelper monitor;
  ASSERT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_OK);
  EXPECT_FALSE(monitor.IsThreadEnded());

  MakeNode(Node("hidraw0"));
  ASSERT_TRUE(listener.WaitForCalls(1));
  EXPECT_EQ(monitor.Uninit(), QVR_OK);
  const uint32_t dwReturned = plat::GetTickCount();
  const uint32_t dwCallEnd = listener.m_dwFirstCallEnd;
  EXPECT_NE(dwCallEnd, 0u) << "Uninit returned before the call ended";
  EXPECT_GE(dwReturned, dwCallEnd);
  EXPECT_TRUE(monitor.IsThreadEnded());
  EXPECT_FALSE(monitor.IsInitialized());
  EXPECT_EQ(ThreadsNamedSoon(kThreadName, 0), 0);

  std::this_thread::sleep_for(kQuietTime);
  EXPECT_EQ(listener.Calls().size(), 1u);
  // The thread gave the enumeration mutex back before it ended: taken here
  // it is neither held nor abandoned.
  QVHANDLE hMutex = QVCreateMutexAdv(nullptr, 0, kDevMonMutexName);
  ASSERT_NE(hMutex, nullptr);
  EXPECT_EQ(QVWaitForSingleObject(hMutex, 0), QV_WAIT_OBJECT_0);
  EXPECT_NE(QVReleaseMutex(hMutex), 0);
  QVCloseHandle(hMutex);
}

TEST_F(DevChangeMonHelperTest, InitChecksAndRestarts) {
  RecordingListener listener;
  RecordingListener stopper;  // outlives the monitor, whose destructor stops it
  CDevChangeMonHelper monitor;
  EXPECT_EQ(monitor.Uninit(), QVR_OK);  // not initialised: nothing to do
  EXPECT_EQ(monitor.Init(nullptr, nullptr, kThreadName), QVR_INVALID_PARAM);
  EXPECT_FALSE(monitor.IsInitialized());
  EXPECT_TRUE(monitor.IsThreadEnded());

  ASSERT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_OK);
  EXPECT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_ALREADY_INITIALIZED);
  EXPECT_EQ(ThreadsNamedSoon(kThreadName, 1), 1);
  EXPECT_EQ(monitor.Uninit(), QVR_OK);
  EXPECT_EQ(monitor.Uninit(), QVR_OK);
  EXPECT_EQ(ThreadsNamedSoon(kThreadName, 0), 0);

  // A second life of the same object watches again. Its listener cannot
  // stop it from inside a call: the thread would wait for itself.
  stopper.m_pMonitorToUninit = &monitor;
  ASSERT_EQ(monitor.Init(nullptr, &stopper, kThreadName), QVR_OK);
  MakeNode(Node("hidraw1"));
  ASSERT_EQ(unlink(Node("hidraw1").c_str()), 0);
  ASSERT_TRUE(stopper.WaitForCalls(1));
  EXPECT_EQ(stopper.m_rvUninitOnCall, QVR_FAILED);
  EXPECT_TRUE(monitor.IsInitialized());
  // Destroyed while running: the destructor stops and joins the thread.
}

TEST_F(DevChangeMonHelperTest, WithoutItsFolderTheMonitorRunsNoThread) {
  m_settings.Set({{plat::kHidDeviceRootSetting, m_dev.Path() + "/absent"}});
  RecordingListener listener;
  CDevChangeMonHelper monitor;
  EXPECT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_OK);
  EXPECT_TRUE(monitor.IsInitialized());
  EXPECT_TRUE(monitor.IsThreadEnded());
  EXPECT_EQ(ThreadsNamedSoon(kThreadName, 0), 0);
  EXPECT_EQ(monitor.Uninit(), QVR_OK);
}

// Listeners hand their paths over on any thread, also while the owner starts
// and stops the monitor: the race detector sees whether a start rewrites
// what those calls read.
TEST_F(DevChangeMonHelperTest, PathsAreFixedOnAnyThreadWhileTheMonitorRestarts) {
  RecordingListener listener;
  CDevChangeMonHelper monitor;
  std::atomic<bool> bStop{false};
  std::atomic<int> nFixes{0};
  std::vector<std::thread> fixers;
  for (int t = 0; t < 2; ++t) {
    fixers.emplace_back([&] {
      while (!bStop.load()) {
        EXPECT_EQ(monitor.FixUsbStorageIntegrity("\\\\?\\USBSTOR#Disk&Ven_QV#0001"), QVR_OK);
        EXPECT_EQ(monitor.FixUsbStorageIntegrity(nullptr), QVR_OK);
        nFixes.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_OK);
    ASSERT_EQ(monitor.Uninit(), QVR_OK);
  }
  // Both threads have called at least once before they stop.
  while (nFixes.load() < 2) std::this_thread::yield();
  bStop = true;
  for (std::thread& t : fixers) t.join();
  EXPECT_TRUE(listener.Calls().empty());
}

// ---------------------------------------------------------------------------
// Two processes

// args: call file, ready marker, done marker.
QV_TEST_CHILD(DevMonitorProcess) {
  if (args.size() != 3) return 2;
  RecordingListener listener(args[0]);
  CDevChangeMonHelper monitor;
  if (monitor.Init(nullptr, &listener, kThreadName) != QVR_OK || monitor.IsThreadEnded()) return 3;
  qvtest::TouchFile(args[1]);
  if (!qvtest::WaitForFile(args[2], 20000)) return 4;
  return monitor.Uninit() == QVR_OK ? 0 : 5;
}

std::vector<uint32_t> ReadCalls(const std::string& path) {
  std::vector<uint32_t> calls;
  std::ifstream in(path);
  uint32_t dw = 0;
  while (in >> dw) calls.push_back(dw);
  return calls;
}

TEST_F(DevChangeMonHelperTest, TwoProcessesTheMutexOwnerScansOnEveryTickTheOtherOnceAfter) {
  qvtest::TempDir work;
  const std::string done = work.Path() + "/done";
  const std::string files[2] = {work.Path() + "/calls0", work.Path() + "/calls1"};
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    const std::string ready = work.Path() + "/ready" + std::to_string(i);
    pids[i] = qvtest::SpawnChild("DevMonitorProcess", {files[i], ready, done});
    ASSERT_GT(pids[i], 0);
    ASSERT_TRUE(qvtest::WaitForFile(ready));
  }

  MakeNode(Node("hidraw5"));
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (ReadCalls(files[0]).size() + ReadCalls(files[1]).size() < 11 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(kQuietTime);
  qvtest::TouchFile(done);
  EXPECT_EQ(qvtest::WaitChild(pids[0]), 0);
  EXPECT_EQ(qvtest::WaitChild(pids[1]), 0);

  std::vector<uint32_t> owner = ReadCalls(files[0]);
  std::vector<uint32_t> other = ReadCalls(files[1]);
  if (owner.size() < other.size()) std::swap(owner, other);
  ASSERT_EQ(owner.size(), 10u);
  ASSERT_EQ(other.size(), 1u);
  // The other process got the mutex when the owner's series gave it back,
  // well before its own last tick (twenty periods).
  EXPECT_GE(other[0] - owner.front(), owner.back() - owner.front());
  EXPECT_LT(other[0] - owner.back(), 1500u);
}

// args: ready marker. Holds the enumeration mutex until killed.
QV_TEST_CHILD(HoldEnumMutexForever) {
  QVHANDLE hMutex = QVCreateMutexAdv(nullptr, 0, kDevMonMutexName);
  if (hMutex == nullptr || QVWaitForSingleObject(hMutex, QV_INFINITE) != QV_WAIT_OBJECT_0) return 2;
  qvtest::TouchFile(args[0]);
  for (;;) pause();
}

TEST_F(DevChangeMonHelperTest, MutexOfAHolderThatDiesComesToTheWaitingMonitor) {
  qvtest::TempDir work;
  const std::string held = work.Path() + "/held";
  const pid_t pid = qvtest::SpawnChild("HoldEnumMutexForever", {held});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(qvtest::WaitForFile(held));

  RecordingListener listener;
  CDevChangeMonHelper monitor;
  ASSERT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_OK);
  MakeNode(Node("hidraw2"));
  // The monitor now waits 200 ms per tick for the mutex, without calls.
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(listener.Calls().empty());
  kill(pid, SIGKILL);
  EXPECT_EQ(qvtest::WaitChild(pid), 128 + SIGKILL);

  // Abandoned, it counts as acquired: one call, and the series ends.
  ASSERT_TRUE(listener.WaitForCalls(1, 3000ms));
  std::this_thread::sleep_for(kQuietTime);
  EXPECT_EQ(listener.Calls().size(), 1u);
  EXPECT_EQ(monitor.Uninit(), QVR_OK);
  // Given back at the end of the series, it is free, and no longer abandoned.
  QVHANDLE hMutex = QVCreateMutexAdv(nullptr, 0, kDevMonMutexName);
  ASSERT_NE(hMutex, nullptr);
  EXPECT_EQ(QVWaitForSingleObject(hMutex, 0), QV_WAIT_OBJECT_0);
  EXPECT_NE(QVReleaseMutex(hMutex), 0);
  QVCloseHandle(hMutex);
}

// ---------------------------------------------------------------------------
// A virtual token

TEST_F(DevChangeMonHelperTest, PluggedVirtualTokenGivesTenCallsUnpluggedOnePlusThree) {
  QV_REQUIRE_VTOKEN_SERVER();
  qvtest::VTokenServer server;
  ASSERT_TRUE(server.Start(0)) << server.Error();
  m_settings.Set({{plat::kHidDeviceRootSetting, server.DevDir()}});
  RecordingListener listener;
  CDevChangeMonHelper monitor;
  ASSERT_EQ(monitor.Init(nullptr, &listener, kThreadName), QVR_OK);

  const int n = server.Plug();
  ASSERT_GE(n, 0);
  ASSERT_TRUE(listener.WaitForCalls(10));
  std::this_thread::sleep_for(kQuietTime);
  EXPECT_EQ(listener.Calls().size(), 10u);

  ASSERT_TRUE(server.Unplug(n));
  ASSERT_TRUE(listener.WaitForCalls(14));
  std::this_thread::sleep_for(kQuietTime);
  EXPECT_EQ(listener.Calls().size(), 14u);
  EXPECT_EQ(monitor.Uninit(), QVR_OK);
}

}  // namespace
