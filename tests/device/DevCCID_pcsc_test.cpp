// The PC/SC transport against a real pcscd: a pcscd of the test's own with
// vpcd readers (tools/vtoken/pcsc), and the virtual token's card in a slot,
// served by vtoken-server. The library reaches them through its own dlopen
// of pcsclite, the test's second client through the linked one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestKit.h"
#include "TokenScript.h"
#include "device/DeviceFactory.h"
#include "device/transport/DevCCID.h"
#include "device/transport/PcscContext.h"
#include "support/Child.h"
#include "support/LogCapture.h"
#include "support/RequirePcscd.h"
#include "support/VTokenServer.h"
#include "vtoken/pcsc/PcscClient.h"
#include "vtoken/pcsc/PcscdRunner.h"

namespace {

using Names = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

struct ReleaseDevice {
  void operator()(IDevice* p) const {
    if (p != nullptr) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, ReleaseDevice>;

const char kOurReader[] = "Quorvant SmartCard Reader";
const uint8_t kGetVersion[] = {0x80, 0x32, 0x00, 0x04, 0x00};
const uint8_t kGetDate[] = {0x80, 0x32, 0x00, 0x05, 0x00};

// A T=1 card: T0 8A (TD1 and ten historical bytes), TD1 01, the default
// image's historical bytes, and the check byte over T0 to the end.
std::string T1AtrHex() {
  const std::vector<uint8_t> body = {0x8A, 0x01, 0x51, 0x56, 0x4B, 0x35, 0x37, 0x33, 0x30, 0x56, 0x54, 0x31};
  uint8_t tck = 0;
  for (uint8_t b : body) tck ^= b;
  char sz[64];
  std::string hex = "3B";
  for (uint8_t b : body) {
    snprintf(sz, sizeof sz, "%02X", b);
    hex += sz;
  }
  snprintf(sz, sizeof sz, "%02X", tck);
  return hex + sz;
}

// Whether the events hold these, in this order (others in between).
bool InOrder(const std::vector<std::string>& events, const std::vector<std::string>& wanted) {
  auto it = events.begin();
  for (const std::string& w : wanted) {
    it = std::find(it, events.end(), w);
    if (it == events.end()) return false;
    ++it;
  }
  return true;
}

// Another PC/SC client resets the card in the slot and leaves.
QV_TEST_CHILD(ResetCardInReader) {
  vtoken::CPcscClient client;
  if (!client.Connect(args.at(0))) return 2;
  return client.Reset() ? 0 : 3;
}

class CcidOnPcscd : public ::testing::Test {
 protected:
  // The server with no HID token, and pcscd with a vpcd reader.
  void Start(const std::string& reader = kOurReader) {
    ASSERT_TRUE(m_server.Start(0)) << m_server.Error();
    std::string error;
    ASSERT_TRUE(m_pcscd.Start(reader, error)) << error;
    m_log = std::make_unique<qvtest::LogCapture>();
  }
  void TearDown() override {
    uint32_t ulCount = 0;
    IDevice::EnumDevice(0, nullptr, &ulCount);
    CPcscContext::DropShared();
  }

  // A card of the server's own in slot 00 00.
  int Insert(const std::string& atrHex = {}) {
    const int n = m_server.VpcdConnect(m_pcscd.Port(), atrHex);
    EXPECT_GE(n, 0);
    return n;
  }
  // Started, with card m_card (of that ATR) listed in m_ours.
  void StartListed(const std::string& atrHex = {}) {
    ASSERT_NO_FATAL_FAILURE(Start());
    m_card = Insert(atrHex);
    m_ours = m_pcscd.SlotName();
    ASSERT_EQ(WaitForListing({m_ours}), Names{m_ours}) << m_log->Text();
  }
  // Listed, and opened by the factory.
  DevicePtr StartOpened(const std::string& atrHex = {}) {
    StartListed(atrHex);
    if (HasFatalFailure()) return nullptr;
    DevicePtr dev = Create(m_ours);
    EXPECT_NE(dev, nullptr);
    return dev;
  }
  Names ListCcid() {
    char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
    uint32_t ulCount = 0;
    EXPECT_EQ(IDevice::EnumDevice(QV_DEV_TYPE_CCID, &list[0][0], &ulCount), QVR_OK);
    return Names(&list[0], &list[0] + std::min(ulCount, QV_MAX_DEV_SUM));
  }
  // pcscd notices a card come or go on its next poll of the slot.
  Names WaitForListing(const Names& expected) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    Names names = ListCcid();
    while (names != expected && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      names = ListCcid();
    }
    return names;
  }
  // Whether a connect of the test's own to the slot works, within 10 s.
  static bool WaitForCard(const std::string& reader, bool bPresent) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (vtoken::CPcscClient::HasCard(reader) != bPresent) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  DevicePtr Create(const std::string& name, QVRESULT expected = QVR_OK) {
    m_cleanup.AddName(devtest::MutexName(name));
    IDevice* p = nullptr;
    EXPECT_EQ(IDevice::CreateIDevice(name.c_str(), 0, 0, &p), expected) << name << "\n" << m_log->Text();
    return DevicePtr(p);
  }
  static QVRESULT Send(IDevice& dev, const uint8_t* pbApdu, uint32_t ulLen) {
    uint8_t reply[512];
    uint32_t ulReplyLen = sizeof reply;
    return dev.SendAPDU(pbApdu, ulLen, reply, &ulReplyLen, 1);
  }

  qvtest::VTokenServer m_server;
  vtoken::CPcscdRunner m_pcscd;
  std::unique_ptr<qvtest::LogCapture> m_log;
  qvtest::ObjectCleanup m_cleanup;
  int m_card = -1;
  std::string m_ours;
};

TEST_F(CcidOnPcscd, ReaderOfAnotherNameIsNotListed) {
  QV_REQUIRE_VTOKEN_SERVER();
  QV_REQUIRE_PCSCD();
  ASSERT_NO_FATAL_FAILURE(Start("Other Reader"));
  Insert();
  ASSERT_TRUE(WaitForCard(m_pcscd.SlotName(), true));
  EXPECT_EQ(ListCcid(), Names{});
}

TEST_F(CcidOnPcscd, ListsOurReaderWithACardAndRunsTheTokenScript) {
  QV_REQUIRE_VTOKEN_SERVER();
  QV_REQUIRE_PCSCD();
  ASSERT_NO_FATAL_FAILURE(Start());
  Insert();
  const std::string ours = m_pcscd.SlotName();
  ASSERT_TRUE(WaitForCard(ours, true));
  // Slot 00 01 has no card: not listed, but there.
  EXPECT_EQ(ListCcid(), Names{ours}) << m_log->Text();
  const Names readers = vtoken::CPcscClient::ListReaders();
  EXPECT_NE(std::find(readers.begin(), readers.end(), m_pcscd.SlotName(1)), readers.end());

  DevicePtr dev = Create(ours);
  ASSERT_NE(dev, nullptr);
  devtest::RunTokenScript(*dev, ours, QV_DEV_TYPE_CCID);
  EXPECT_EQ(dynamic_cast<CDevCCID&>(*dev).GetActiveProtocol(), plat::kScardProtocolT0);
  EXPECT_EQ(dev->Uninit(), QVR_OK);
}

TEST_F(CcidOnPcscd, CardWithAT1AtrIsSpokenToInT1) {
  QV_REQUIRE_VTOKEN_SERVER();
  QV_REQUIRE_PCSCD();
  const std::string atr = T1AtrHex();
  DevicePtr dev = StartOpened(atr);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dynamic_cast<CDevCCID&>(*dev).GetActiveProtocol(), plat::kScardProtocolT1);
  devtest::RunTokenScript(*dev, m_ours, QV_DEV_TYPE_CCID, nullptr, atr.c_str());
}

TEST_F(CcidOnPcscd, RawRequestResetsTheCardAndAnswersItsAtr) {
  QV_REQUIRE_VTOKEN_SERVER();
  QV_REQUIRE_PCSCD();
  DevicePtr dev = StartOpened();
  ASSERT_NE(dev, nullptr);
  m_server.VpcdEvents(m_card);
  char szATR[QV_ATR_TEXT_SIZE] = {};
  ASSERT_EQ(dev->GetATR(szATR), QVR_OK);
  EXPECT_STREQ(szATR, devtest::kDefaultAtrHex);
  const std::vector<std::string> events = m_server.VpcdEvents(m_card);
  EXPECT_TRUE(InOrder(events, {"reset", "atr", "0000000000"})) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "0000000000"), 1);
}

TEST_F(CcidOnPcscd, ResetByAnotherClientIsRecoveredWithTheCommandSentOnce) {
  QV_REQUIRE_VTOKEN_SERVER();
  QV_REQUIRE_PCSCD();
  DevicePtr dev = StartOpened();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(Send(*dev, kGetVersion, sizeof kGetVersion), QVR_OK);

  ASSERT_EQ(qvtest::RunChild("ResetCardInReader", {m_ours}), 0);
  m_server.VpcdEvents(m_card);
  EXPECT_EQ(Send(*dev, kGetDate, sizeof kGetDate), QVR_OK) << m_log->Text();
  const std::vector<std::string> events = m_server.VpcdEvents(m_card);
  // Our reset of the card, then the command, once.
  EXPECT_TRUE(InOrder(events, {"reset", "8032000500"})) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "8032000500"), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(Send(*dev, kGetVersion, sizeof kGetVersion), QVR_OK);
}

TEST_F(CcidOnPcscd, CardThatLeavesDropsOutAndIsListedAgainWhenItReturns) {
  QV_REQUIRE_VTOKEN_SERVER();
  QV_REQUIRE_PCSCD();
  DevicePtr dev = StartOpened();
  ASSERT_NE(dev, nullptr);

  ASSERT_TRUE(m_server.VpcdLeave(m_card));
  EXPECT_EQ(WaitForListing({}), Names{});
  const Names readers = vtoken::CPcscClient::ListReaders();
  EXPECT_NE(std::find(readers.begin(), readers.end(), m_ours), readers.end());  // the reader stays
  EXPECT_EQ(Send(*dev, kGetVersion, sizeof kGetVersion), QVR_DEVICE_ERROR);
  dev.reset();
  DevicePtr gone = Create(m_ours, QVR_DEVICE_REMOVED);

  ASSERT_TRUE(m_server.VpcdReturn(m_card));
  ASSERT_EQ(WaitForListing({m_ours}), Names{m_ours});
  dev = Create(m_ours);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(Send(*dev, kGetVersion, sizeof kGetVersion), QVR_OK);
}

TEST_F(CcidOnPcscd, RestartedServiceIsFoundByTheNextListing) {
  QV_REQUIRE_VTOKEN_SERVER();
  QV_REQUIRE_PCSCD();
  ASSERT_NO_FATAL_FAILURE(StartListed());

  ASSERT_TRUE(m_server.VpcdLeave(m_card));
  std::string error;
  ASSERT_TRUE(m_pcscd.Restart(error)) << error;
  ASSERT_TRUE(m_server.VpcdReturn(m_card));
  ASSERT_TRUE(WaitForCard(m_ours, true));
  // One listing: the context made before the restart is dead, a new one
  // finds the reader.
  EXPECT_EQ(ListCcid(), Names{m_ours}) << m_log->Text();
  DevicePtr dev = Create(m_ours);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(Send(*dev, kGetVersion, sizeof kGetVersion), QVR_OK);
}

}  // namespace
