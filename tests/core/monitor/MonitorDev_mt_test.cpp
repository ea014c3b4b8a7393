// The core's device monitor: its event queue and wait on a clock of the
// test's own, over in-process virtual tokens; the records a removal clears;
// listeners called with none of its locks held; and arrivals, removals and
// re-plugs of virtual tokens served through their HID face, also under
// device changes, slot lists and shutdowns from other threads.

#include "core/monitor/MonitorDev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor/DevChangeListener.h"
#include "platform/Settings.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"
#include "../token/TokenTestKit.h"

namespace {

using namespace std::chrono_literals;
using namespace tokentest;

struct SEvent {
  QVRESULT rv = 0;
  uint32_t ulEvent = 0;
  uint32_t ulSlot = 0;
  std::string name;
};

SEvent WaitOn(CMonitorDev& monitor, uint32_t bBlock, uint32_t ulBuffer = QV_DEV_NAME_SIZE) {
  SEvent e;
  char szName[QV_DEV_NAME_SIZE] = {};
  uint32_t ulLen = ulBuffer;
  e.rv = monitor.WaitForDevEvent(szName, &ulLen, &e.ulSlot, &e.ulEvent, bBlock);
  if (e.rv == QVR_OK) e.name.assign(szName, ulLen - 1);
  return e;
}

// A clock that only the monitor's sleeps move, in milliseconds.
class CTestClock {
 public:
  void Install(CMonitorDev& monitor) {
    monitor.SetClock([this] { return m_llMs.load() / 1000; },
                     [this](uint32_t ms) {
                       m_llMs.fetch_add(ms);
                       if (ms == kSlotEventQueuedPauseMs) m_nPauses.fetch_add(1);
                       std::this_thread::yield();
                     });
  }
  void Advance(int64_t ms) { m_llMs.fetch_add(ms); }
  uint32_t Pauses() const { return m_nPauses.load(); }

 private:
  std::atomic<int64_t> m_llMs{100000};
  std::atomic<uint32_t> m_nPauses{0};
};

class MonitorTest : public CoreTokenTest {
 protected:
  void SetUp() override {
    CoreTokenTest::SetUp();
    m_monitor.SetWatchDevices(false);
    m_clock.Install(m_monitor);
    ASSERT_EQ(m_monitor.Init(nullptr), QVR_OK);
    // The first enumeration, with no token present, sets the slots up.
    uint32_t ulLen = 0;
    ASSERT_EQ(m_monitor.GetDevNameList(nullptr, &ulLen), QVR_OK);
    EXPECT_EQ(ulLen, 1u);
  }
  void TearDown() override {
    m_monitor.Uninit();
    CoreTokenTest::TearDown();
  }

  std::string PlugCard(uint8_t bTail) {
    m_cards.push_back(std::make_unique<CCard>(CardOptions(bTail)));
    return BusOf().Plug(*m_cards.back(), "vt" + std::to_string(bTail));
  }

  SEvent Wait(uint32_t bBlock = 0, uint32_t ulBuffer = QV_DEV_NAME_SIZE) { return WaitOn(m_monitor, bBlock, ulBuffer); }

  CTestClock m_clock;
  std::vector<std::unique_ptr<CCard>> m_cards;
  CMonitorDev m_monitor;
};

TEST_F(MonitorTest, AQueuedEventIsHandedOverAfterAPauseAndGoneAfterSixSeconds) {
  EXPECT_EQ(Wait().rv, QVR_FAILED);  // nothing queued: at once
  EXPECT_EQ(m_clock.Pauses(), 0u);
  const std::string a = PlugCard(1);
  EXPECT_EQ(m_monitor.OnDevChange(1, 1), 1);
  EXPECT_EQ(m_monitor.OnDevChange(1, 1), 0);  // nothing new
  m_clock.Advance(5999);
  SEvent e = Wait();
  EXPECT_EQ(e.rv, QVR_OK);
  EXPECT_EQ(e.ulEvent, QV_SLOT_EVENT_INSERTED);
  EXPECT_EQ(e.name, a);
  EXPECT_EQ(e.ulSlot, 1u);
  EXPECT_EQ(m_clock.Pauses(), 1u);  // it was waiting already

  BusOf().Unplug(a);
  EXPECT_EQ(m_monitor.OnDevChange(1, 1), 1);
  m_clock.Advance(6000);
  EXPECT_EQ(Wait().rv, QVR_FAILED);  // dropped, uncollected
}

TEST_F(MonitorTest, ANameBufferTooSmallConsumesTheEvent) {
  PlugCard(1);
  PlugCard(2);
  ASSERT_EQ(m_monitor.OnDevChange(1, 1), 1);
  EXPECT_EQ(Wait(0, 4).rv, QVR_BUFFER_TOO_SMALL);
  const SEvent e = Wait();
  EXPECT_EQ(e.rv, QVR_OK);
  EXPECT_EQ(e.ulSlot, 2u);  // the first one is gone
  EXPECT_EQ(Wait().rv, QVR_FAILED);
}

TEST_F(MonitorTest, ArgumentsStateAndOneWaiterAtATime) {
  char szName[8];
  uint32_t ulLen = sizeof(szName), ulSlot = 0, ulEvent = 0;
  uint32_t ulZero = 0;
  EXPECT_EQ(m_monitor.WaitForDevEvent(nullptr, &ulLen, &ulSlot, &ulEvent, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_monitor.WaitForDevEvent(szName, nullptr, &ulSlot, &ulEvent, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_monitor.WaitForDevEvent(szName, &ulZero, &ulSlot, &ulEvent, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_monitor.WaitForDevEvent(szName, &ulLen, nullptr, &ulEvent, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_monitor.WaitForDevEvent(szName, &ulLen, &ulSlot, nullptr, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_monitor.Init(nullptr), QVR_ALREADY_INITIALIZED);
  CMonitorDev fresh;
  EXPECT_EQ(fresh.WaitForDevEvent(szName, &ulLen, &ulSlot, &ulEvent, 1), QVR_FAILED);

  // A second caller is refused rather than handed the first one's event.
  auto first = std::async(std::launch::async, [this] { return Wait(1); });
  while (!m_monitor.IsWaiting()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Wait(1).rv, QVR_FAILED);
  const std::string a = PlugCard(1);
  ASSERT_EQ(m_monitor.OnDevChange(1, 1), 1);
  const SEvent e = first.get();
  EXPECT_EQ(e.rv, QVR_OK);
  EXPECT_EQ(e.name, a);
  EXPECT_EQ(e.ulEvent, QV_SLOT_EVENT_INSERTED);
  EXPECT_EQ(m_clock.Pauses(), 0u);  // handed on arrival: no pause

  // Uninit lets a blocked caller go with a cancel.
  auto second = std::async(std::launch::async, [this] { return Wait(1); });
  while (!m_monitor.IsWaiting()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(m_monitor.Uninit(), QVR_OK);
  EXPECT_EQ(second.get().rv, QVR_WAIT_CANCELLED);
  EXPECT_EQ(Wait().rv, QVR_FAILED);  // not initialised any more
}

TEST_F(MonitorTest, TheNameListHoldsEveryNameWithItsZeroAndOneMore) {
  CCard a(CardOptions(1)), b(CardOptions(2));
  BusOf().PlugAs(a, "0123456789");
  BusOf().PlugAs(b, "0123456789AB");
  uint32_t ulLen = 0;
  EXPECT_EQ(m_monitor.GetDevNameList(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 25u);
  char szList[32];
  ulLen = 24;
  EXPECT_EQ(m_monitor.GetDevNameList(szList, &ulLen), QVR_BUFFER_TOO_SMALL);
  ulLen = sizeof(szList);
  ASSERT_EQ(m_monitor.GetDevNameList(szList, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 25u);
  EXPECT_EQ(std::string(szList, 25), std::string("0123456789\0" "0123456789AB\0\0", 25));
}

TEST_F(MonitorTest, EveryEnumerationHasAStampOfItsOwn) {
  // Enumerations within one millisecond still tell the token manager that
  // its list may be stale, and none reads as "never enumerated".
  uint32_t dwLast = m_monitor.GetEnumStamp();
  for (int i = 0; i < 50; ++i) {
    uint32_t ulLen = 0;
    ASSERT_EQ(m_monitor.GetDevNameList(nullptr, &ulLen), QVR_OK);
    const uint32_t dwStamp = m_monitor.GetEnumStamp();
    EXPECT_NE(dwStamp, dwLast);
    EXPECT_NE(dwStamp, 0xFFFFFFFFu);
    dwLast = dwStamp;
  }
}

TEST_F(MonitorTest, ARemovalClearsTheTokensRecordsEverywhere) {
  const std::string a = PlugCard(1), b = PlugCard(2);
  ASSERT_EQ(m_monitor.OnDevChange(1, 1), 1);
  const std::string sn = SerialText(CardOptions(1)), other = SerialText(CardOptions(2));
  const auto ulSN = static_cast<uint32_t>(sn.size());

  // What the token left in every store, and the other token's beside it.
  ASSERT_EQ(GetICache(&g_pTokenSessionKeyCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY), QVR_OK);
  ASSERT_EQ(GetICache(&g_pFormatInfoCache, kCacheFormatInfoShareMemoryName, QV_CACHE_TYPE_FORMAT_INFO), QVR_OK);
  ASSERT_EQ(GetICache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV), QVR_OK);
  const SessionKeyInfo keys{};
  const uint8_t abFormat[kCacheFormatInfoSize] = {1};
  const uint32_t dwValid = 1;
  for (const std::string& s : {sn, other}) {
    ASSERT_EQ(g_pTokenSessionKeyCache.load()->SetInfo(s.c_str(), ulSN, &keys, 0), QVR_OK);
    ASSERT_EQ(g_pFormatInfoCache.load()->SetInfo(s.c_str(), ulSN, abFormat, 0), QVR_OK);
    ASSERT_EQ(g_pDeviceInfoCache.load()->SetInfo(s.c_str(), ulSN, &dwValid, QV_CACHE_INFO_VALID), QVR_OK);
    GetPKCSObjectChangeEventShareMemory()->SetChangeTime(s.c_str(), 7);
    const uint32_t dwState = QV_IPSP_STATE_USER;
    ASSERT_EQ(g_pIInProcessSharedPreference.load()->SetState(s.c_str(), ulSN, 0x4F02, &dwState), QVR_OK);
  }
  // Card files in both file memories, read through a device of the card's.
  m_cleanup.AddName(MutexName("vtoken-files"));
  vtoken::CDevVirtualPtr dev;
  ASSERT_EQ(vtoken::CDevVirtual::OpenNew(*m_cards[0], "vtoken-files", 0, dev), QVR_OK);
  vtoken::CCardImage image = m_cards[0]->GetImage();
  image.MF()->AddChild(vtoken::SFileNode::MakeEF(0x5E00, vtoken::EF_BINARY, kLargeFileInAppAtSize));
  m_cards[0]->SetImage(std::move(image));
  const auto readBoth = [&] {
    uint8_t abSmall[kFileInAppMaxFileLen];
    uint32_t ulLen = 768, ulFile = 768;
    EXPECT_EQ(GetFileInAppShareMemory()->ReadFile(dev.get(), sn.c_str(), ulSN, 0x3F00, 0x000A, abSmall, 0, &ulLen, &ulFile),
              QVR_OK);
    uint8_t abLarge[kLargeFileInAppAtSize];
    ulLen = sizeof(abLarge);
    EXPECT_EQ(GetLargeFileInAppShareMemory()->ReadFileAt(dev.get(), sn.c_str(), ulSN, 0x3F00, 0x5E00, abLarge, &ulLen),
              QVR_OK);
  };
  readBoth();
  m_cards[0]->ClearTrace();
  readBoth();
  ASSERT_EQ(CountCommands(*m_cards[0], "00B0"), 0u);  // both served from the memories

  uint32_t ulSlot = 0;
  ASSERT_EQ(CSlotInfoShareMemory::GetInstance()->FindByDevName(a.c_str(), &ulSlot), 1u);
  BusOf().Unplug(a);
  ASSERT_EQ(m_monitor.OnDevChange(1, 1), 1);

  uint32_t ulOffset = 0;
  for (ICache* pCache : {g_pTokenSessionKeyCache.load(), g_pFormatInfoCache.load(), g_pDeviceInfoCache.load()}) {
    EXPECT_EQ(pCache->FindOffset(sn.c_str(), ulSN, &ulOffset), 0);
    EXPECT_EQ(pCache->FindOffset(other.c_str(), ulSN, &ulOffset), 1);
  }
  EXPECT_EQ(GetPKCSObjectChangeEventShareMemory()->Exists(sn.c_str()), 0u);
  EXPECT_EQ(GetPKCSObjectChangeEventShareMemory()->Exists(other.c_str()), 1u);
  uint32_t dwState = 0xFF;
  g_pIInProcessSharedPreference.load()->GetState(sn.c_str(), ulSN, 0x4F02, nullptr, &dwState);
  EXPECT_EQ(dwState, QV_IPSP_STATE_NONE);
  g_pIInProcessSharedPreference.load()->GetState(other.c_str(), ulSN, 0x4F02, nullptr, &dwState);
  EXPECT_EQ(dwState, QV_IPSP_STATE_USER);
  EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(ulSlot), 0u);
  m_cards[0]->ClearTrace();
  readBoth();
  EXPECT_NE(CountCommands(*m_cards[0], "00B0"), 0u);  // read from the card again
}

// A listener that, told of a removal, waits until another thread has been
// through the monitor: the monitor must hold none of its locks meanwhile.
class CWaitingListener final : public IDevChangeListener {
 public:
  QVRESULT OnDevChange(const char* szDevName, uint32_t ulNameLen, const uint8_t*, uint32_t ulSNLen, uint32_t ulSlotID,
                       uint32_t bRemoved) override {
    std::unique_lock<std::mutex> lock(m_lock);
    m_calls.push_back({bRemoved, ulSlotID, std::string(szDevName, ulNameLen - 1), ulSNLen});
    if (bRemoved != 0) {
      m_bInside = true;
      m_cond.notify_all();
      m_bReleased = m_cond.wait_for(lock, 10s, [this] { return m_bDone; });
    }
    return QVR_OK;
  }
  void WaitInside() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_cond.wait_for(lock, 10s, [this] { return m_bInside; });
  }
  void Done() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bDone = true;
    m_cond.notify_all();
  }

  struct SCall {
    uint32_t bRemoved;
    uint32_t ulSlot;
    std::string name;
    uint32_t ulSNLen;
  };
  std::vector<SCall> m_calls;
  bool m_bReleased = false;

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_bInside = false;
  bool m_bDone = false;
};

TEST_F(MonitorTest, ListenersAreToldWithNoneOfTheMonitorsLocksHeld) {
  CWaitingListener listener, other;
  other.Done();  // never waits
  ASSERT_EQ(m_monitor.AddDevChangeListener(&listener), QVR_OK);
  ASSERT_EQ(m_monitor.AddDevChangeListener(&other), QVR_OK);
  EXPECT_EQ(m_monitor.AddDevChangeListener(nullptr), QVR_INVALID_PARAM);
  const std::string a = PlugCard(1);
  std::thread scans([&] {
    m_monitor.OnDevChange(1, 1);
    BusOf().Unplug(a);
    m_monitor.OnDevChange(1, 1);
  });
  listener.WaitInside();
  // Everything another caller may do while a listener runs.
  uint32_t ulLen = 0;
  EXPECT_EQ(m_monitor.GetDevNameList(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(m_monitor.RemoveDevChangeListener(&other), QVR_OK);
  EXPECT_EQ(Wait().rv, QVR_OK);  // the arrival
  listener.Done();
  scans.join();
  EXPECT_TRUE(listener.m_bReleased);
  ASSERT_EQ(listener.m_calls.size(), 2u);
  EXPECT_EQ(listener.m_calls[0].bRemoved, 0u);
  EXPECT_EQ(listener.m_calls[1].bRemoved, 1u);
  EXPECT_EQ(listener.m_calls[1].name, a);
  EXPECT_EQ(listener.m_calls[1].ulSlot, 1u);
  EXPECT_EQ(listener.m_calls[1].ulSNLen, 16u);
  // The other one, removed meanwhile, is told of no later change.
  const size_t nOther = other.m_calls.size();
  m_monitor.OnDevChange(1, 1);
  PlugCard(2);
  EXPECT_EQ(m_monitor.OnDevChange(1, 1), 1);
  EXPECT_EQ(other.m_calls.size(), nOther);
  EXPECT_EQ(listener.m_calls.size(), 3u);
}

// ---- Through the HID face ----

class MonitorHidTest : public CoreObjectsTest {
 protected:
  void SetUp() override {
    CoreObjectsTest::SetUp();
    if (!qvtest::VTokenServer::UnusableReason().empty()) return;
    ASSERT_TRUE(m_server.Start(0)) << m_server.Error();
    m_settings.Set({{"HidSysfsRoot", m_server.SysDir()}, {"HidDeviceRoot", m_server.DevDir()}});
    plat::ReloadSettings();
    ForgetDevNames();
    for (int i = 0; i < 8; ++i) m_cleanup.AddName(MutexName(HidName(i)));
  }
  void TearDown() override {
    CoreObjectsTest::TearDown();
    ForgetDevNames();
    m_settings.Set({});
    plat::ReloadSettings();
  }

  static std::string HidName(int n) { return "\\\\?\\hid#vid_5e3a&pid_1011#hidraw" + std::to_string(n); }

  // An image of a token with the serial number's last byte.
  std::string Image(uint8_t bTail) {
    const std::string path = m_dir.Path() + "/token" + std::to_string(bTail) + ".img";
    CCard card(CardOptions(bTail));
    EXPECT_EQ(card.SaveImage(path), QVR_OK);
    return path;
  }

  qvtest::TempDir m_dir;
  qvtest::TempSettings m_settings;
  qvtest::VTokenServer m_server;
};

TEST_F(MonitorHidTest, ArrivalsRemovalsReplugsAndNewPaths) {
  QV_REQUIRE_VTOKEN_SERVER();
  CMonitorDev monitor;
  monitor.SetWatchDevices(false);
  CTestClock clock;
  clock.Install(monitor);
  ASSERT_EQ(monitor.Init(nullptr), QVR_OK);
  uint32_t ulLen = 0;
  ASSERT_EQ(monitor.GetDevNameList(nullptr, &ulLen), QVR_OK);
  // Serial numbers apart from those the server gives its own tokens.
  const std::string a = Image(0xA1), b = Image(0xA2);

  struct SStep {
    const char* what;
    std::function<void()> act;
    std::vector<std::pair<uint32_t, std::string>> events;  // event and device, in any order
  };
  int na = -1, nb = -1, nc = -1;
  const std::vector<SStep> steps = {
      {"a arrives", [&] { na = m_server.Plug(a); }, {{QV_SLOT_EVENT_INSERTED, HidName(0)}}},
      {"a pulled and plugged again", [&] {
         m_server.Unplug(na);
         na = m_server.Plug(a);
       }, {}},
      {"b arrives", [&] { nb = m_server.Plug(b); }, {{QV_SLOT_EVENT_INSERTED, HidName(1)}}},
      {"a comes back at a new path while another takes its old one", [&] {
         m_server.Unplug(na);
         nc = m_server.Plug();
         na = m_server.Plug(a);
       }, {{QV_SLOT_EVENT_INSERTED, HidName(0)}}},
      {"b and the other leave", [&] {
         m_server.Unplug(nb);
         m_server.Unplug(nc);
       }, {{QV_SLOT_EVENT_REMOVED, HidName(0)}, {QV_SLOT_EVENT_REMOVED, HidName(1)}}},
  };
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(monitor.OnDevChange(1, 1), step.events.empty() ? 0 : 1);
    std::vector<std::pair<uint32_t, std::string>> events;
    for (SEvent e = WaitOn(monitor, 0); e.rv == QVR_OK; e = WaitOn(monitor, 0)) events.emplace_back(e.ulEvent, e.name);
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, step.events);
  }
  EXPECT_EQ(na, 2);  // a at its new path, never reported
  monitor.Uninit();
}

// Device changes on the monitor's own thread while other threads scan and
// list the slots, and the manager is finalised right after each removal
// and initialised again: a listener called under a lock of the monitor, or
// a monitor stopped under the manager's lock, would hang here.
TEST_F(MonitorHidTest, DeviceChangesAgainstSlotListsAndFinalize) {
  QV_REQUIRE_VTOKEN_SERVER();
  // A slow token that stays: every scan takes a while opening it.
  const int nSlow = m_server.Plug();
  ASSERT_GE(nSlow, 0);
  ASSERT_TRUE(m_server.SetLatency(nSlow, 5));
  CMonitorDev monitor;
  CTokenMgr mgr;
  mgr.SetMonitor(&monitor);
  ASSERT_EQ(mgr.Initialize(1), QVR_OK);
  std::atomic<bool> bStop{false};
  std::atomic<uint32_t> nLists{0}, nScans{0};
  auto lists = std::async(std::launch::async, [&] {
    while (!bStop.load()) {
      uint32_t ulCount = 0;
      mgr.GetDevList(QV_TOKEN_MASK_PKCS11, 1, nullptr, &ulCount);
      nLists.fetch_add(1);
    }
  });
  auto scans = std::async(std::launch::async, [&] {
    while (!bStop.load()) {
      monitor.OnDevChange(1, 1);
      nScans.fetch_add(1);
    }
  });
  auto changes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 6; ++i) {
      const int n = m_server.Plug();
      if (n < 0) return false;
      std::this_thread::sleep_for(350ms);  // the arrival's scans
      if (!m_server.Unplug(n)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + 3 * i));  // into the removal's scan
      mgr.Finalize();
      mgr.Initialize(1);
    }
    return true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  EXPECT_EQ(changes.wait_until(deadline), std::future_status::ready) << "Finalize or Initialize hangs";
  bStop = true;
  EXPECT_EQ(lists.wait_until(deadline), std::future_status::ready) << "a slot list hangs";
  EXPECT_EQ(scans.wait_until(deadline), std::future_status::ready) << "a scan hangs";
  EXPECT_TRUE(changes.get());
  EXPECT_GT(nLists.load(), 0u);
  EXPECT_GT(nScans.load(), 0u);
  mgr.Finalize();
}

}  // namespace
