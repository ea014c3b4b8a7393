// The PC/SC transport over a fake pcsclite and a virtual clock: the listing's
// retries and what it lists, the shared context's lifetime, replies and
// status words, the protocol header, a card reset by another client and the
// raw request. A forked child is tested in DevCCID_fork_test.cpp; what only
// the daemon shows against pcscd with vpcd in DevCCID_pcsc_test.cpp.

#include "device/transport/DevCCID.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePcsc.h"
#include "support/LogCapture.h"

namespace {

using namespace devtest;

const Names kOurReader = {"Quorvant SmartCard Reader 00 00"};
// SCARD_F_INTERNAL_ERROR
const PcscLong kInternalError = static_cast<PcscLong>(0x80100001UL);

TEST_F(DevCCIDTest, FailedListingsAreRetriedTwiceWithTheirContextDropped) {
  qvtest::LogCapture log;
  struct Case {
    const char* what;
    std::deque<PcscLong> script;
    QVRESULT rv;
    Names names;
    std::vector<uint32_t> pauses;
    int nContexts;  // established in all
    size_t nReleased;
    const char* szLog;
  };
  const Case cases[] = {
      {"one time-out", {plat::kScardETimeout}, QVR_OK, kOurReader, {100}, 2, 1, nullptr},
      {"two time-outs", {plat::kScardETimeout, kInternalError}, QVR_OK, kOurReader, {100, 100}, 3, 2, nullptr},
      {"three failures", {plat::kScardETimeout, plat::kScardETimeout, kInternalError}, QVR_FAILED, {}, {100, 100}, 3, 3,
       "EnumCcidReaders SCardListReaders failed. lStatus:0x80100001"},
      {"no service", {plat::kScardENoService}, QVR_OK, {}, {}, 1, 1, "  lStatus:SCARD_E_NO_SERVICE"},
      {"service stopped", {plat::kScardEServiceStopped}, QVR_OK, {}, {}, 1, 1, "  lStatus:SCARD_E_SERVICE_STOPPED"},
      {"no readers: the context stays", {plat::kScardENoReadersAvailable}, QVR_OK, {}, {}, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    CPcscContext::DropShared();
    m_pcsc = FakePcsc{};
    m_pcsc.listScript = c.script;
    m_sleeper.waitsMs.clear();
    Names names;
    EXPECT_EQ(List(names), c.rv) << c.what;
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(m_sleeper.waitsMs, c.pauses) << c.what;
    EXPECT_EQ(m_pcsc.nEstablished, c.nContexts) << c.what;
    EXPECT_EQ(m_pcsc.released.size(), c.nReleased) << c.what;
    if (c.szLog != nullptr) {
      EXPECT_TRUE(log.Contains(c.szLog)) << c.what << "\n" << log.Text();
    }
  }

  CPcscContext::DropShared();
  m_pcsc = FakePcsc{};
  m_pcsc.rvEstablish = plat::kScardENoService;
  Names names;
  EXPECT_EQ(List(names), QVR_FAILED);
  EXPECT_TRUE(log.Contains(" SCardEstablishContext failed. LastError:0x8010001d")) << log.Text();
  EXPECT_TRUE(log.Contains(" Call SCardEstablishContext-")) << log.Text();
}

TEST_F(DevCCIDTest, ListsMatchingReadersThatHoldACardAtMostEight) {
  qvtest::LogCapture log;
  const std::string longName = "Quorvant SmartCard Reader " + std::string(250, 'x');
  m_pcsc.readers = {{"Other Reader 00 00"},
                    {"quorvant smartcard reader 00 01", false},
                    {longName},
                    {"QUORVANT QVK640 SMARTCARD READER 1"}};
  for (int i = 0; i < 9; ++i) m_pcsc.readers.push_back({"Quorvant SmartCard Reader 0" + std::to_string(i)});
  Names names;
  ASSERT_EQ(List(names), QVR_OK);
  Names expected = {"QUORVANT QVK640 SMARTCARD READER 1"};
  for (int i = 0; i < 7; ++i) expected.push_back("Quorvant SmartCard Reader 0" + std::to_string(i));
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(log.Contains(" SCardConnect quorvant smartcard reader 00 01 failed.")) << log.Text();
  EXPECT_EQ(m_pcsc.nDisconnects, 8);  // each connect of the listing is left at once

  // A list cut short is read no further than it goes, and one whose length
  // pcsclite claims beyond the buffer no further than the buffer.
  const std::pair<std::string, Names> lists[] = {
      {std::string("Quorvant SmartCard Reader 00 00\0Quorvant SmartCard Reader 01", 60), kOurReader},
      {std::string("\0Quorvant SmartCard Reader 00 00\0\0", 34), {}},
  };
  m_pcsc.readers = {{"Quorvant SmartCard Reader 00 00"}, {"Quorvant SmartCard Reader 01"}};
  for (const auto& [raw, listed] : lists) {
    m_pcsc.rawList = raw;
    ASSERT_EQ(List(names), QVR_OK);
    EXPECT_EQ(names, listed);
  }
}

TEST_F(DevCCIDTest, StaleContextOfARestartedServiceIsRenewedAndKeptForItsDevices) {
  DevCCIDPtr dev = Opened();
  ASSERT_EQ(m_pcsc.nEstablished, 1);
  Bytes data;
  ASSERT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);

  // The service restarts: one listing finds it again through a new context.
  m_pcsc.Restart();
  Names names;
  ASSERT_EQ(List(names), QVR_OK);
  EXPECT_EQ(names, kOurReader);
  EXPECT_EQ(m_pcsc.nEstablished, 2);
  EXPECT_TRUE(m_sleeper.waitsMs.empty());
  // The old context is still the device's: not released while it is open.
  EXPECT_TRUE(m_pcsc.released.empty());
  ASSERT_EQ(CPcscContext::GetShared()->Handle(), 2);
  dev.reset();
  EXPECT_EQ(m_pcsc.released, std::vector<plat::PcscContext>{1});

  // A new context that finds no service either ends the listing.
  m_pcsc.Restart();
  m_pcsc.dead.push_back(3);  // the next one made is dead as well
  ASSERT_EQ(List(names), QVR_OK);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(m_pcsc.nEstablished, 3);
  EXPECT_EQ(CPcscContext::GetShared(), nullptr);
}

TEST_F(DevCCIDTest, OpenConnectsThroughTheSharedContextOnly) {
  qvtest::LogCapture log;
  DevCCIDPtr dev(CDevCCID::Create());
  EXPECT_EQ(dev->Open("Quorvant SmartCard Reader 00 00"), QVR_DEVICE_ERROR);  // no listing yet
  Names names;
  ASSERT_EQ(List(names), QVR_OK);
  EXPECT_EQ(dev->Open("Quorvant SmartCard Reader 00 07"), QVR_DEVICE_ERROR);
  EXPECT_TRUE(log.Contains("CDevCCID::Open SCardConnect Quorvant SmartCard Reader 00 07 failed. lStatus:0x80100009"))
      << log.Text();
  ASSERT_EQ(dev->Open("Quorvant SmartCard Reader 00 00"), QVR_OK);
  uint32_t dwType = 0;
  EXPECT_EQ(dev->GetDevType(&dwType), QVR_OK);
  EXPECT_EQ(dwType, QV_DEV_TYPE_CCID);

  // Dropped by a failed listing, the context lives on for the device.
  m_pcsc.listScript = {plat::kScardENoService};
  ASSERT_EQ(List(names), QVR_OK);
  EXPECT_TRUE(m_pcsc.released.empty());
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  const int nDisconnects = m_pcsc.nDisconnects;
  EXPECT_EQ(dev->Close(), QVR_OK);
  EXPECT_EQ(m_pcsc.nDisconnects, nDisconnects + 1);
  EXPECT_EQ(m_pcsc.released, std::vector<plat::PcscContext>{1});
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_DEVICE_ERROR);
}

TEST_F(DevCCIDTest, RepliesAndStatusWords) {
  qvtest::LogCapture log;
  struct Case {
    const char* what;
    Bytes reply;
    PcscDword dwClaimed;
    uint32_t ulCapacity;
    QVRESULT rv;
    Bytes data;
  };
  const Case cases[] = {
      {"9000 alone", HexBytes("90 00"), 0, 512, QVR_OK, {}},
      {"other SW", HexBytes("6A 82"), 0, 512, 0xC0006A82, {}},
      {"data and 9000", HexBytes("01 05 90 00"), 0, 512, QVR_OK, {0x01, 0x05}},
      {"data and other SW", HexBytes("01 62 83"), 0, 512, 0xC0006283, {0x01}},
      {"data fills the room", HexBytes("01 02 03 90 00"), 0, 3, QVR_OK, {1, 2, 3}},
      {"no room", HexBytes("01 02 03 90 00"), 0, 2, QVR_BUFFER_TOO_SMALL, {}},
      {"one byte", HexBytes("90"), 0, 512, QVR_DATA_ERROR, {}},
      {"nothing", {}, 0, 512, QVR_DATA_ERROR, {}},
      {"a length beyond the buffer", HexBytes("90 00"), 513, 1024, QVR_DATA_ERROR, {}},
  };
  DevCCIDPtr dev = Opened();
  for (const Case& c : cases) {
    m_pcsc.card = [&](const Bytes&) { return c.reply; };
    m_pcsc.dwClaimedReplyLen = c.dwClaimed;
    Bytes data;
    EXPECT_EQ(Exchange(*dev, kGetVersion, data, c.ulCapacity), c.rv) << c.what;
    EXPECT_EQ(data, c.data) << c.what;
  }
  m_pcsc.transmitScript = {plat::kScardWRemovedCard};
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_DEVICE_ERROR);
  EXPECT_TRUE(log.Contains("__SendAPDU-SCardTransmit failed. lStatus:0x80100069")) << log.Text();
  // Reply bytes are never logged.
  EXPECT_EQ(log.Text().find("6A82"), std::string::npos);
}

TEST_F(DevCCIDTest, HeaderFollowsTheNegotiatedProtocol) {
  for (PcscDword dwProtocol : {plat::kScardProtocolT0, plat::kScardProtocolT1}) {
    m_pcsc = FakePcsc{};
    m_pcsc.readers[0].dwProtocol = dwProtocol;
    CPcscContext::DropShared();
    DevCCIDPtr dev = Opened();
    EXPECT_EQ(dev->GetActiveProtocol(), dwProtocol);
    Bytes data;
    EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK) << dwProtocol;
    EXPECT_EQ(m_pcsc.pciProtocols, std::vector<PcscDword>{dwProtocol});
  }
  // A reset that brings another protocol: the header follows it.
  m_pcsc.dwReconnectProtocol = plat::kScardProtocolT0;
  DevCCIDPtr dev = Opened();
  m_pcsc.pciProtocols.clear();
  m_pcsc.transmitScript = {plat::kScardWResetCard};
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  EXPECT_EQ(m_pcsc.pciProtocols, (std::vector<PcscDword>{plat::kScardProtocolT1, plat::kScardProtocolT0}));
}

TEST_F(DevCCIDTest, CardResetByAnotherClientIsResetAgainAndTheCommandSentOnce) {
  qvtest::LogCapture log;
  DevCCIDPtr dev = Opened();
  m_pcsc.card = [](const Bytes&) { return HexBytes("01 05 90 00"); };
  m_pcsc.transmitScript = {plat::kScardWResetCard};
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  EXPECT_EQ(data, HexBytes("01 05"));
  EXPECT_EQ(m_pcsc.reconnects, std::vector<PcscDword>{plat::kScardResetCard});
  EXPECT_EQ(m_pcsc.transmitted, std::vector<Bytes>{kGetVersion});

  // Reset again before the second try: the exchange fails, with no third.
  m_pcsc.transmitScript = {plat::kScardWResetCard, plat::kScardWResetCard};
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_DEVICE_ERROR);
  EXPECT_EQ(m_pcsc.reconnects.size(), 2u);
  EXPECT_TRUE(m_pcsc.transmitScript.empty());

  m_pcsc.transmitScript = {plat::kScardWResetCard};
  m_pcsc.rvReconnect = plat::kScardWRemovedCard;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_DEVICE_ERROR);
  EXPECT_TRUE(log.Contains("CDevCCID::__SendAPDU SCardReconnect failed. lStatus:0x80100069")) << log.Text();
  EXPECT_EQ(m_pcsc.transmitted.size(), 1u);
}

TEST_F(DevCCIDTest, RawRequestResetsTheCardAndAnswersItsAtr) {
  DevCCIDPtr dev = Opened();
  m_pcsc.card = [](const Bytes&) { return HexBytes("6D 00"); };
  const Bytes raw = {0, 0, 0, 0, 0};
  Bytes data;
  EXPECT_EQ(Exchange(*dev, raw, data), QVR_OK);
  EXPECT_EQ(data, m_pcsc.atr);
  EXPECT_EQ(m_pcsc.reconnects, std::vector<PcscDword>{plat::kScardResetCard});
  EXPECT_EQ(m_pcsc.transmitted, std::vector<Bytes>{raw});  // sent once, its answer unused

  // The ATR must fit the reply buffer.
  EXPECT_EQ(Exchange(*dev, raw, data, 3), QVR_DEVICE_ERROR);
  m_pcsc.rvReconnect = plat::kScardWRemovedCard;
  EXPECT_EQ(Exchange(*dev, raw, data), QVR_DEVICE_ERROR);
  EXPECT_EQ(m_pcsc.transmitted.size(), 1u);
}

}  // namespace
