// The device-state manager's event queue on a clock of the test's own, and
// device events from virtual tokens plugged into a vtoken-server.

#include "skf/runtime/KeyDevStateManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/runtime/LibraryRuntime.h"
#include "skf/runtime/ShortDevNameManager.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"

namespace {

using namespace std::chrono_literals;

// Builds one entry of a scan result. The serial number is copied as raw bytes with its length
// beside it, so it must fit szSN. Record("A", "SN-A") gives the path "/virtual/A" and a serial
// length of 4.
KeyDevInfoPtr Record(const std::string& name, const std::string& sn) {
  auto p = std::make_shared<KeyDevInfo>();
  p->longName = "/virtual/" + name;
  p->shortName = name;
  p->ulSNLen = static_cast<uint32_t>(sn.size());
  memcpy(p->szSN, sn.data(), sn.size());
  return p;
}

// A manager on a millisecond clock that only the sleeps move.
class ManagerClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first callback reports whole seconds, the second replaces the sleep and just advances
    // the counter. A wait that sleeps in the manager therefore costs no real time, and 100999 ms
    // still reads as second 100.
    m_manager.SetClock([this] { return m_llMs.load() / 1000; },
                       [this](uint32_t ms) { m_llMs.fetch_add(ms); });
    m_manager.Init(nullptr);
  }
  void TearDown() override { m_manager.Uninit(); }

  struct SResult {
    uint32_t ulResult = 0;
    uint32_t ulEvent = 0;
    std::string name;
  };
  // ulBuffer is merely the size the manager is told. The real buffer stays at 64 zeroed bytes, so
  // a test can claim 1 byte to provoke a refusal and still read the name as a C string.
  SResult Wait(uint32_t ulBuffer = 64) {
    SResult r;
    char buf[64] = {};
    uint32_t ulLen = ulBuffer;
    r.ulResult = m_manager.WaitForDevEvent(buf, &ulLen, &r.ulEvent);
    r.name = buf;
    return r;
  }

  // Starts at second 100. It is atomic because a waiter thread advances it through the sleep
  // callback while the test thread reads or moves it.
  std::atomic<int64_t> m_llMs{100000};
  CKeyDevStateManager m_manager;
};

// Each list passed in is the complete set of present tokens, and the manager derives the events
// from the difference to the previous list. Going from {A} to {B, C} queues B and C as inserts and
// then A as a removal, which is the order the waits see.
TEST_F(ManagerClockTest, InsertsBeforeRemovesAndASmallBufferConsumesTheEvent) {
  const KeyDevInfoPtr a = Record("A", "SN-A"), b = Record("B", "SN-B"), c = Record("C", "SN-C");
  m_manager.LoadDevList(nullptr);
  m_manager.ProcessDevListChange({a}, 1, 1);  // the first scan: A came
  SResult r = Wait();
  EXPECT_EQ(r.ulResult, SAR_OK);
  EXPECT_EQ(r.name, "A");
  EXPECT_EQ(r.ulEvent, DEV_EVENT_INSERT);
  m_llMs.store(103000);
  m_manager.ProcessDevListChange({b, c}, 1, 1);  // B and C came, A went
  r = Wait(1);  // "B" needs 2 bytes: refused, and the event is gone
  EXPECT_EQ(r.ulResult, SAR_BUFFER_TOO_SMALL);
  // Taken after the refused wait, because that return counts for the spacing too: the next event
  // may come no sooner than 3 whole seconds later. Dividing by 1000 matches the seconds the
  // manager sees.
  const int64_t llReturned = m_llMs.load() / 1000;
  r = Wait();
  EXPECT_EQ(r.ulResult, SAR_OK);
  EXPECT_EQ(r.name, "C");
  EXPECT_EQ(r.ulEvent, DEV_EVENT_INSERT);
  EXPECT_GE(m_llMs.load() / 1000 - llReturned, 3);  // returns 3 whole seconds apart
  r = Wait();
  EXPECT_EQ(r.ulResult, SAR_OK);
  EXPECT_EQ(r.name, "A");
  EXPECT_EQ(r.ulEvent, DEV_EVENT_REMOVE);
}

// The event is queued at second 100 and the wait begins at second 106, so it has expired before
// anyone asks for it. The waiter then behaves as on an empty queue and stays until it is
// cancelled.
TEST_F(ManagerClockTest, EventsOlderThanSixSecondsAreDropped) {
  m_manager.LoadDevList(nullptr);
  m_manager.ProcessDevListChange({Record("A", "SN-A")}, 1, 1);
  m_llMs.fetch_add(6000);
  std::atomic<bool> bDone{false};
  SResult r;
  std::thread waiter([&] {
    r = Wait();
    bDone = true;
  });
  while (!m_manager.IsWaiting()) std::this_thread::sleep_for(1ms);
  // These 100 ms are real time, unlike the manager's sleeps, and give the waiter a chance to
  // return wrongly before bDone is read. The result r itself is read after the join.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(bDone.load());  // nothing left to hand over
  EXPECT_EQ(m_manager.CancelWait(), SAR_OK);
  waiter.join();
  EXPECT_EQ(r.ulResult, SAR_FAIL);
}

// One thread may wait at a time. A second call fails at once instead of queueing, and must leave
// the first waiter able to receive the next event.
TEST_F(ManagerClockTest, SecondWaiterRefusedAndCancelWithoutWaiterChangesNothing) {
  m_manager.LoadDevList(nullptr);
  EXPECT_EQ(m_manager.CancelWait(), SAR_OK);  // nobody waits
  SResult first;
  std::thread waiter([&] { first = Wait(); });
  while (!m_manager.IsWaiting()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Wait().ulResult, SAR_FAIL);  // refused, the first one still waits
  EXPECT_TRUE(m_manager.IsWaiting());
  m_manager.ProcessDevListChange({Record("A", "SN-A")}, 1, 1);
  waiter.join();
  EXPECT_EQ(first.ulResult, SAR_OK);
  EXPECT_EQ(first.name, "A");
}

TEST_F(ManagerClockTest, ArgumentChecksAndUninitialisedManager) {
  // A claimed size of 0 is an invalid argument and is checked before any event is taken. A size of
  // 1 is a valid argument that can still end in SAR_BUFFER_TOO_SMALL, as the first test shows.
  char buf[8];
  uint32_t ulLen = 0, ulEvent = 0;
  EXPECT_EQ(m_manager.WaitForDevEvent(buf, &ulLen, &ulEvent), SAR_INVALIDPARAMERR);
  ulLen = sizeof(buf);
  EXPECT_EQ(m_manager.WaitForDevEvent(nullptr, &ulLen, &ulEvent), SAR_INVALIDPARAMERR);
  EXPECT_EQ(m_manager.WaitForDevEvent(buf, &ulLen, nullptr), SAR_INVALIDPARAMERR);
  CKeyDevStateManager fresh;
  EXPECT_EQ(fresh.WaitForDevEvent(buf, &ulLen, &ulEvent), SAR_NOTINITIALIZEERR);
}

// Tokens are told apart by serial number, not by path. "/virtual/A" becoming "/virtual/A2" with
// the serial "SN-A" is the same token, so the call returns false.
TEST_F(ManagerClockTest, SameSerialNumberOnANewPathIsNoEvent) {
  m_manager.LoadDevList(nullptr);
  m_manager.ProcessDevListChange({Record("A", "SN-A")}, 1, 1);
  EXPECT_EQ(Wait().name, "A");
  KeyDevInfoPtr moved = Record("A2", "SN-A");
  EXPECT_FALSE(m_manager.ProcessDevListChange({moved}, 1, 1));
}

// Device events through the library's exports from tokens plugged into a
// server; the monitor thread of the attach finds them.
class DevEventTest : public ::testing::Test {
 protected:
  // The short-name slots are released before the detach, while the name manager can still be
  // reached; the instance may be null, hence the test. Paths ending in hidraw0 to hidraw7 are
  // covered.
  void TearDown() override {
    if (CShortDevNameManager* pNames = CShortDevNameManager::GetInstance()) {
      for (int i = 0; i < 8; ++i) pNames->ReleaseSlot("\\\\?\\hid#vid_5e3a&pid_1011#hidraw" + std::to_string(i));
    }
    LibraryDetach();
  }
  qvtest::VTokenServer m_server;
  qvtest::TempSettings m_settings;
};

// One blocking wait on its own thread. 0xFFFFFFFF in ulResult means the call has not returned yet.
// The thread writes into this object through its this pointer, so the object must stay in place
// until the thread is joined.
struct SWaiter {
  char szName[64] = {};
  ULONG ulLen = sizeof(szName);
  ULONG ulEvent = 0;
  std::atomic<ULONG> ulResult{0xFFFFFFFF};
  std::thread thread;
  void Start() {
    thread = std::thread([this] { ulResult = SKF_WaitForDevEvent(szName, &ulLen, &ulEvent); });
  }
};

TEST_F(DevEventTest, PlugAndUnplugInOrderAndRemovalClosesHandles) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_TRUE(m_server.Start(1)) << m_server.Error();
  // Both HID roots must point at the server's directories before the attach, since the attach
  // starts the monitor thread that scans them.
  m_settings.Set({{"HidSysfsRoot", m_server.SysDir()}, {"HidDeviceRoot", m_server.DevDir()}});
  plat::ReloadSettings();
  LibraryAttach();
  ULONG ulSize = 0;
  // Lists tokens whatever their format record says: the plugged ones are fresh.
  ASSERT_EQ(SKF_EnumDev(0x6B4E2D58, nullptr, &ulSize), SAR_OK);
  // One token is listed: a name of 14 characters, its terminating zero and the zero that closes
  // the list make 16 bytes.
  ASSERT_EQ(ulSize, 16u);

  SWaiter plug;
  plug.Start();
  const int n = m_server.Plug();
  ASSERT_GE(n, 0);
  plug.thread.join();
  EXPECT_EQ(plug.ulResult.load(), SAR_OK);
  EXPECT_EQ(std::string(plug.szName), "QUORVANT_HKEY1");
  EXPECT_EQ(plug.ulEvent, 1u);

  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(plug.szName, &h), SAR_OK);
  SWaiter unplug;
  unplug.Start();
  ASSERT_TRUE(m_server.Unplug(n));
  unplug.thread.join();
  EXPECT_EQ(unplug.ulResult.load(), SAR_OK);
  EXPECT_EQ(std::string(unplug.szName), "QUORVANT_HKEY1");
  EXPECT_EQ(unplug.ulEvent, 2u);
  BYTE abCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  BYTE abReply[16];
  ULONG ulLen = sizeof(abReply);
  EXPECT_EQ(SKF_Transmit(h, abCommand, sizeof(abCommand), abReply, &ulLen), SAR_DEVICE_REMOVED);
  // Removal does not invalidate the handle: commands answer that the device is gone, but the
  // handle still has to be closed once. The second close finds nothing.
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_INVALIDHANDLEERR);
  // The short name is free again, and only one token is listed.
  ulSize = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &ulSize), SAR_OK);
  EXPECT_EQ(ulSize, 16u);
}

TEST_F(DevEventTest, CancelWakesTheWaiterAndDetachWakesItToo) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_TRUE(m_server.Start(0)) << m_server.Error();
  m_settings.Set({{"HidSysfsRoot", m_server.SysDir()}, {"HidDeviceRoot", m_server.DevDir()}});
  plat::ReloadSettings();
  LibraryAttach();
  SWaiter waiter;
  waiter.Start();
  // A cancel with nobody waiting also returns SAR_OK and has no effect, so a single call could
  // come before the thread has reached its wait. Cancelling is repeated until the waiter reports a
  // result.
  while (waiter.ulResult.load() == 0xFFFFFFFF && SKF_CancelWaitForDevEvent() == SAR_OK &&
         waiter.ulResult.load() == 0xFFFFFFFF) {
    std::this_thread::sleep_for(10ms);
  }
  waiter.thread.join();
  EXPECT_EQ(waiter.ulResult.load(), SAR_FAIL);

  SWaiter second;
  second.Start();
  while (!GetKeyDevStateManager()->IsWaiting()) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  LibraryDetach();  // wakes it and waits for it to leave
  EXPECT_NE(second.ulResult.load(), 0xFFFFFFFFu);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  second.thread.join();
  EXPECT_EQ(second.ulResult.load(), SAR_FAIL);
}

}  // namespace
