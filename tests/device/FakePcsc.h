/*
 * Answers the transport's PC/SC calls from plain fields, so that a test decides which readers,
 * cards and failures it meets and can look afterwards at what was sent. The fixture installs the
 * fake before each test and puts the earlier API back after it. Connecting gives out a handle, the
 * handle keys the active protocol, and a transmit has its header checked against that protocol
 * before the card function computes the reply. Scripted answers go first, one per call, and leave
 * the output buffers untouched.
 */
#pragma once
// pcsclite as the PC/SC transport sees it, and a fixture that puts the fake
// in its place over a virtual clock.

#include <gtest/gtest.h>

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
#include "device/transport/DevCCID.h"
#include "platform/Pcsc.h"
#include "support/HexBytes.h"

namespace devtest {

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
  // Listing and connecting check this list; calls on a card handle do not, so a handle outlives a
  // restart here.
  std::vector<plat::PcscContext> dead;  // a restart of the service killed these
  std::vector<PcscDword> pciProtocols;
  std::vector<Bytes> transmitted;
  std::vector<PcscDword> reconnects;  // their initialisation
  int nDisconnects = 0;
  int nConnects = 0;

  bool IsDead(plat::PcscContext h) const { return std::find(dead.begin(), dead.end(), h) != dead.end(); }
  // The service restarts: every context made so far is gone.
  void Restart() {
    // Contexts are numbered 1 to nEstablished, so this covers them all. After two contexts and a
    // restart 1 and 2 are dead, and the next one, 3, works. A second restart adds duplicates,
    // which the search in IsDead tolerates.
    for (int i = 1; i <= nEstablished; ++i) dead.push_back(i);
  }

  PcscLong SCardEstablishContext(PcscDword, plat::PcscContext* phContext) override {
    // Leaves before the counter moves, so nEstablished counts successes only and Restart never
    // lists a context that was not given out.
    if (rvEstablish != plat::kScardSuccess) return rvEstablish;
    *phContext = ++nEstablished;
    return plat::kScardSuccess;
  }
  PcscLong SCardReleaseContext(plat::PcscContext hContext) override {
    released.push_back(hContext);
    return plat::kScardSuccess;
  }
  PcscLong SCardListReaders(plat::PcscContext hContext, char* mszReaders, PcscDword* pcchReaders) override {
    // Comes before the script, so a call on a dead context does not use up a scripted answer.
    if (IsDead(hContext)) return plat::kScardENoService;
    if (!listScript.empty()) {
      const PcscLong rv = listScript.front();
      listScript.pop_front();
      return rv;
    }
    std::string list = rawList;
    if (list.empty()) {
      // A multi-string: each name ends in a zero and one more zero ends the list. Readers "AB" and
      // "C" take 3 + 2 + 1 = 6 bytes; no readers at all gives a single zero.
      for (const FakeReader& r : readers) list += r.name + '\0';
      list += '\0';
    }
    // The count is the buffer's capacity on entry and the length used on return, so the caller
    // must set it before each call.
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
      // Counted only once a card is found. The first handle is 101, and since the count never goes
      // down no handle is given out twice.
      ++nConnects;
      *phCard = 100 + nConnects;
      *pdwActiveProtocol = r.dwProtocol;
      // SCardTransmit compares the request header with this entry, so every later protocol change
      // has to go through the map.
      m_protocols[*phCard] = r.dwProtocol;
      return plat::kScardSuccess;
    }
    return static_cast<PcscLong>(0x80100009UL);  // SCARD_E_UNKNOWN_READER
  }
  PcscLong SCardReconnect(plat::PcscHandle hCard, PcscDword, PcscDword, PcscDword dwInitialization,
                          PcscDword* pdwActiveProtocol) override {
    // Recorded before the scripted failure, so failed attempts show in the list too.
    reconnects.push_back(dwInitialization);
    if (rvReconnect != plat::kScardSuccess) return rvReconnect;
    // Changes the protocol under an existing handle. A transport that goes on sending the header
    // chosen at connect time then gets a protocol mismatch.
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
    // Recorded for every attempt, including scripted and mismatched ones, whereas transmitted
    // holds only commands that reached the card. Comparing the two sizes shows how many attempts
    // were stopped before it.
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
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!reply.empty()) std::memcpy(pbRecvBuffer, reply.data(), reply.size());
    *pcbRecvLength = dwClaimedReplyLen != 0 ? dwClaimedReplyLen : reply.size();
    return plat::kScardSuccess;
  }

 private:
  std::map<plat::PcscHandle, PcscDword> m_protocols;
};

struct ReleaseCCID {
  void operator()(CDevCCID* p) const { p->Release(); }
};
using DevCCIDPtr = std::unique_ptr<CDevCCID, ReleaseCCID>;

class DevCCIDTest : public ::testing::Test {
 protected:
  void SetUp() override { m_pSaved = plat::SetPcscApi(&m_pcsc); }
  void TearDown() override {
    // Must run while the fake is still installed: the shared context came from it, and a release
    // after the swap would go to the restored API.
    CPcscContext::DropShared();
    plat::SetPcscApi(m_pSaved);
  }

  QVRESULT List(Names& names) {
    char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
    // Starts at a nonsense value, so a listing that forgets to set the count is not mistaken for
    // one that found nothing.
    uint32_t ulCount = 0xDEAD;
    const QVRESULT rv = EnumCcidReadersWith(m_sleeper, list, &ulCount, 0);
    names.assign(&list[0], &list[0] + std::min(ulCount, QV_MAX_DEV_SUM));
    return rv;
  }
  // A transport connected to the first reader (after a listing).
  DevCCIDPtr Opened() {
    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
    // that returns a pointer.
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

inline const Bytes kGetVersion = {0x80, 0x32, 0x00, 0x04, 0x00};

}  // namespace devtest
