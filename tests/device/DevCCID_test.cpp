// The PC/SC transport over a fake pcsclite and a virtual clock: the listing's
// retries and what it lists, the shared context's lifetime, replies and
// status words, the protocol header, a card reset by another client, the raw
// request, and a forked child that must leave the parent's connection alone.
// What only the daemon shows is tested against pcscd with vpcd in
// DevCCID_pcsc_test.cpp.

#include "device/transport/DevCCID.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeSleeper.h"
#include "TransportExchange.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
using plat::PcscDword;
using plat::PcscLong;
using qvtest::HexBytes;

struct FakeReader {
  std::string name;
  bool bCard = true;
  PcscDword dwProtocol = plat::kScardProtocolT0;
};

// pcsclite as the transport sees it: readers with or without a card, and
// answers scripted ahead of the ones it computes.
class FakePcsc final : public plat::IPcscApi {
 public:
  std::vector<FakeReader> readers = {{"Quorvant SmartCard Reader 00 00"}};
  std::deque<PcscLong> listScript;      // SCardListReaders answers before the real ones
  std::deque<PcscLong> transmitScript;  // SCardTransmit answers that never reach the card
  PcscLong rvEstablish = plat::kScardSuccess;
  PcscLong rvReconnect = plat::kScardSuccess;
  PcscDword dwReconnectProtocol = 0;  // the protocol after a reconnect; 0 keeps it
  Bytes atr = HexBytes("3B 02 14 50");
  std::function<Bytes(const Bytes&)> card = [](const Bytes&) { return Bytes{0x90, 0x00}; };
  PcscDword dwClaimedReplyLen = 0;  // a reply length said to be this (0: the true one)
  std::string rawList;              // the multi-string as given, when not empty

  int nEstablished = 0;
  std::vector<plat::PcscContext> released;
  std::vector<plat::PcscContext> dead;  // a restart of the service killed these
  std::vector<PcscDword> pciProtocols;
  std::vector<Bytes> transmitted;
  std::vector<PcscDword> reconnects;  // their initialisation
  int nDisconnects = 0;
  int nConnects = 0;

  bool IsDead(plat::PcscContext h) const { return std::find(dead.begin(), dead.end(), h) != dead.end(); }
  // The service restarts: every context made so far is gone.
  void Restart() {
    for (int i = 1; i <= nEstablished; ++i) dead.push_back(i);
  }

  PcscLong SCardEstablishContext(PcscDword, plat::PcscContext* phContext) override {
    if (rvEstablish != plat::kScardSuccess) return rvEstablish;
    *phContext = ++nEstablished;
    return plat::kScardSuccess;
  }
  PcscLong SCardReleaseContext(plat::PcscContext hContext) override {
    released.push_back(hContext);
    return plat::kScardSuccess;
  }
  PcscLong SCardListReaders(plat::PcscContext hContext, char* mszReaders, PcscDword* pcchReaders) override {
    if (IsDead(hContext)) return plat::kScardENoService;
    if (!listScript.empty()) {
      const PcscLong rv = listScript.front();
      listScript.pop_front();
      return rv;
    }
    std::string list = rawList;
    if (list.empty()) {
      for (const FakeReader& r : readers) list += r.name + '\0';
      list += '\0';
    }
    if (list.size() > *pcchReaders) return plat::kScardEInsufficientBuffer;
    std::memcpy(mszReaders, list.data(), list.size());
    *pcchReaders = list.size();
    return plat::kScardSuccess;
  }
  PcscLong SCardConnect(plat::PcscContext hContext, const char* szReader, PcscDword, PcscDword,
                        plat::PcscHandle* phCard, PcscDword* pdwActiveProtocol) override {
    if (IsDead(hContext)) return plat::kScardENoService;
    for (const FakeReader& r : readers) {
      if (r.name != szReader) continue;
      if (!r.bCard) return plat::kScardENoSmartcard;
      ++nConnects;
      *phCard = 100 + nConnects;
      *pdwActiveProtocol = r.dwProtocol;
      m_protocols[*phCard] = r.dwProtocol;
      return plat::kScardSuccess;
    }
    return 0x80100009;  // SCARD_E_UNKNOWN_READER
  }
  PcscLong SCardReconnect(plat::PcscHandle hCard, PcscDword, PcscDword, PcscDword dwInitialization,
                          PcscDword* pdwActiveProtocol) override {
    reconnects.push_back(dwInitialization);
    if (rvReconnect != plat::kScardSuccess) return rvReconnect;
    if (dwReconnectProtocol != 0) m_protocols[hCard] = dwReconnectProtocol;
    *pdwActiveProtocol = m_protocols[hCard];
    return plat::kScardSuccess;
  }
  PcscLong SCardDisconnect(plat::PcscHandle, PcscDword) override {
    ++nDisconnects;
    return plat::kScardSuccess;
  }
  PcscLong SCardStatus(plat::PcscHandle hCard, char*, PcscDword*, PcscDword*, PcscDword* pdwProtocol,
                       uint8_t* pbAtr, PcscDword* pcbAtrLen) override {
    *pdwProtocol = m_protocols[hCard];
    if (atr.size() > *pcbAtrLen) return plat::kScardEInsufficientBuffer;
    std::memcpy(pbAtr, atr.data(), atr.size());
    *pcbAtrLen = atr.size();
    return plat::kScardSuccess;
  }
  PcscLong SCardTransmit(plat::PcscHandle hCard, const plat::SPcscIoRequest* pioSendPci,
                         const uint8_t* pbSendBuffer, PcscDword cbSendLength, plat::SPcscIoRequest*,
                         uint8_t* pbRecvBuffer, PcscDword* pcbRecvLength) override {
    pciProtocols.push_back(pioSendPci->dwProtocol);
    if (!transmitScript.empty()) {
      const PcscLong rv = transmitScript.front();
      transmitScript.pop_front();
      return rv;
    }
    // pcsclite's own check: the header must be the card's protocol.
    if (pioSendPci->dwProtocol != m_protocols[hCard] || pioSendPci->cbPciLength != sizeof(plat::SPcscIoRequest)) {
      return plat::kScardEProtoMismatch;
    }
    const Bytes command(pbSendBuffer, pbSendBuffer + cbSendLength);
    transmitted.push_back(command);
    const Bytes reply = card(command);
    if (reply.size() > *pcbRecvLength) return plat::kScardEInsufficientBuffer;
    if (!reply.empty()) std::memcpy(pbRecvBuffer, reply.data(), reply.size());
    *pcbRecvLength = dwClaimedReplyLen != 0 ? dwClaimedReplyLen : reply.size();
    return plat::kScardSuccess;
  }

 private:
  std::map<plat::PcscHandle, PcscDword> m_protocols;
};

struct ReleaseDevice {
  void operator()(CDevCCID* p) const { p->Release(); }
};
using DevCCIDPtr = std::unique_ptr<CDevCCID, ReleaseDevice>;

class DevCCIDTest : public ::testing::Test {
 protected:
  void SetUp() override { m_pSaved = plat::SetPcscApi(&m_pcsc); }
  void TearDown() override {
    CPcscContext::DropShared();
    plat::SetPcscApi(m_pSaved);
  }

  QVRESULT List(Names& names) {
    char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
    uint32_t ulCount = 0xDEAD;
    const QVRESULT rv = EnumCcidReadersWith(m_sleeper, list, &ulCount, 0);
    names.assign(&list[0], &list[0] + std::min(ulCount, QV_MAX_DEV_SUM));
    return rv;
  }
  // A transport connected to the first reader (after a listing).
  DevCCIDPtr Opened() {
    Names names;
    EXPECT_EQ(List(names), QVR_OK);
    DevCCIDPtr dev(CDevCCID::Create());
    EXPECT_EQ(dev->Open(m_pcsc.readers[0].name.c_str()), QVR_OK);
    return dev;
  }
  QVRESULT Exchange(CDevCCID& dev, const Bytes& apdu, Bytes& data, uint32_t ulCapacity = 512) {
    return devtest::TransportExchange(dev, apdu, data, ulCapacity);
  }

  FakePcsc m_pcsc;
  FakeSleeper m_sleeper;
  plat::IPcscApi* m_pSaved = nullptr;
};

const Bytes kGetVersion = {0x80, 0x32, 0x00, 0x04, 0x00};
const Names kOurReader = {"Quorvant SmartCard Reader 00 00"};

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
      {"two time-outs", {plat::kScardETimeout, 0x80100001}, QVR_OK, kOurReader, {100, 100}, 3, 2, nullptr},
      {"three failures", {plat::kScardETimeout, plat::kScardETimeout, 0x80100001}, QVR_FAILED, {}, {100, 100}, 3, 3,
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

TEST_F(DevCCIDTest, ForkedChildNeitherUsesNorReleasesTheParentsConnection) {
  DevCCIDPtr dev = Opened();
  const pid_t pid = fork();
  if (pid == 0) {
    // Each failed check is one bit of the exit code.
    int code = 0;
    Bytes data(512);
    uint32_t ulLen = 512;
    if (dev->__SendAPDU(kGetVersion.data(), 5, data.data(), &ulLen, 1) != QVR_DEVICE_ERROR) code |= 1;
    if (CPcscContext::GetShared() != nullptr) code |= 2;
    const size_t nTransmitted = m_pcsc.transmitted.size();
    const int nDisconnects = m_pcsc.nDisconnects;
    dev.reset();
    if (m_pcsc.transmitted.size() != nTransmitted || m_pcsc.nDisconnects != nDisconnects) code |= 4;
    if (!m_pcsc.released.empty()) code |= 8;
    // The child makes a context of its own.
    char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
    uint32_t ulCount = 0;
    if (EnumCcidReadersWith(m_sleeper, list, &ulCount, 0) != QVR_OK || ulCount != 1 || m_pcsc.nEstablished != 2) {
      code |= 16;
    }
    _exit(code);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
}

}  // namespace
