// fork while other threads are inside the token core: in token lookups and
// slot lists, in a token's sessions, in scans of the core device monitor and
// blocked in its event wait. Every child can use the token manager, the
// token and the monitor at once, and the parent's threads go on.
//
// The child starts no thread (ThreadSanitizer does not follow threads of a
// child made by a process with several).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor/MonitorDev.h"
#include "platform/Settings.h"
#include "support/Child.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"
#include "token/TokenTestKit.h"

namespace {

using namespace std::chrono_literals;
using namespace tokentest;

constexpr int kForks = 8;
constexpr int kChildTimeoutMs = 60000;

// One pass over the token core; the exit code says which step failed.
[[noreturn]] void RunForkedChild() {
  CTokenMgr* pMgr = CTokenMgr::GetInstance();
  int nCode = 0;
  const uint32_t ulSlot = 1;
  IToken* pToken = nullptr;
  ISession* pSession = nullptr;
  uint32_t ulCount = 0;
  uint32_t ulLen = 0;
  if (CMonitorDev::GetInstance()->IsWaiting()) {
    nCode = 9;  // the parent's waiter did not come along
  } else if (pMgr->GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken) != QVR_OK) {
    nCode = 10;
  } else if (pToken->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &pSession) != CKR_OK) {
    nCode = 11;
  } else if (pToken->CloseSession(pSession) != QVR_OK) {
    nCode = 12;
  } else if (pMgr->GetDevList(QV_TOKEN_MASK_PKCS11, 1, nullptr, &ulCount) != QVR_OK || ulCount != 1) {
    nCode = 13;
  } else if (CMonitorDev::GetInstance()->GetDevNameList(nullptr, &ulLen) != QVR_OK) {
    nCode = 14;
  }
  if (pToken != nullptr) pMgr->ReleaseToken(pToken);
  _exit(nCode);
}

class CoreForkTest : public CoreObjectsTest {
 protected:
  void TearDown() override {
    CoreObjectsTest::TearDown();
    ForgetDevNames();
    m_settings.Set({});
    plat::ReloadSettings();
  }
  qvtest::TempDir m_dir;
  qvtest::TempSettings m_settings;
  qvtest::VTokenServer m_server;
};

TEST_F(CoreForkTest, ChildrenForkedWhileThreadsAreInsideTheTokenCoreUseItAndNoneHangs) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_TRUE(m_server.Start(0)) << m_server.Error();
  m_settings.Set({{"HidSysfsRoot", m_server.SysDir()}, {"HidDeviceRoot", m_server.DevDir()}});
  plat::ReloadSettings();
  ForgetDevNames();
  const std::string name = "\\\\?\\hid#vid_5e3a&pid_1011#hidraw0";
  m_cleanup.AddName(MutexName(name));
  {
    CCard card(CardOptions(0xB1));
    CreateApp(card, m_cleanup, 0x4F02);
    SetAppEntry(card, 0, AppEntry("APP"));
    SetFormat(card, {1, 0, 5, 2, 0, ""});
    ASSERT_EQ(card.SaveImage(m_dir.Path() + "/token.img"), QVR_OK);
  }
  ASSERT_EQ(m_server.Plug(m_dir.Path() + "/token.img"), 0);
  CFakeTokenParts parts;
  CPartsInstall install(&parts);
  CTokenMgr* pMgr = CTokenMgr::GetInstance();
  ASSERT_EQ(pMgr->Initialize(1), QVR_OK);

  std::atomic<bool> bStop{false};
  std::atomic<int> nFailures{0};
  std::vector<std::atomic<unsigned>> calls(3);
  std::vector<std::thread> workers;
  workers.emplace_back([&] {  // a token's sessions
    const uint32_t ulSlot = 1;
    IToken* pToken = nullptr;
    if (pMgr->GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken) != QVR_OK) {
      ++nFailures;
      return;
    }
    while (!bStop.load()) {
      ISession* pSession = nullptr;
      if (pToken->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &pSession) != CKR_OK ||
          pToken->CloseSession(pSession) != QVR_OK) {
        ++nFailures;
      }
      ++calls[0];
    }
    pMgr->ReleaseToken(pToken);
  });
  workers.emplace_back([&] {  // slot lists and lookups
    while (!bStop.load()) {
      uint32_t ulCount = 0;
      const uint32_t ulSlot = 1;
      IToken* pToken = nullptr;
      if (pMgr->GetDevList(QV_TOKEN_MASK_PKCS11, 1, nullptr, &ulCount) != QVR_OK ||
          pMgr->GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken) != QVR_OK) {
        ++nFailures;
      } else {
        pMgr->ReleaseToken(pToken);
      }
      ++calls[1];
    }
  });
  workers.emplace_back([&] {  // the monitor's scans
    while (!bStop.load()) {
      CMonitorDev::GetInstance()->OnDevChange(1, 1);
      ++calls[2];
    }
  });
  std::atomic<QVRESULT> rvWait{0xFFFFFFFF};
  std::thread waiter([&] {
    uint32_t ulSlot = 0;
    rvWait = pMgr->WaitForSlotEvent(0, &ulSlot);
  });
  while (!CMonitorDev::GetInstance()->IsWaiting()) std::this_thread::sleep_for(1ms);
  for (const auto& n : calls) {
    while (n.load() < 3 && nFailures.load() == 0) std::this_thread::sleep_for(1ms);
  }

  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = fork();
    if (pid == 0) RunForkedChild();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(qvtest::WaitChildFor(pid, kChildTimeoutMs), 0) << "child " << i;
  }

  std::vector<unsigned> afterForks;
  for (const auto& n : calls) afterForks.push_back(n.load());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool bWentOn = false;
  while (!bWentOn && std::chrono::steady_clock::now() < deadline) {
    bWentOn = true;
    for (size_t t = 0; t < calls.size(); ++t) bWentOn = bWentOn && calls[t].load() > afterForks[t];
    if (!bWentOn) std::this_thread::sleep_for(1ms);
  }
  bStop = true;
  for (std::thread& w : workers) w.join();
  EXPECT_TRUE(bWentOn);
  EXPECT_EQ(nFailures.load(), 0);
  EXPECT_EQ(rvWait.load(), 0xFFFFFFFFu);  // still waiting in the parent
  EXPECT_EQ(pMgr->Finalize(), QVR_OK);  // stops the monitor, which lets the waiter go
  waiter.join();
  EXPECT_EQ(rvWait.load(), QVR_WAIT_CANCELLED);
}

}  // namespace
