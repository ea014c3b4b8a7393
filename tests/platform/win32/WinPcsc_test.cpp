// The Windows PC/SC interface over fake winscard calls: handles, lengths and
// protocol headers pass unchanged both ways, and a length that would ask
// winscard to allocate the buffer never reaches it.

#include <windows.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Pcsc.h"
#include "platform/win32/WinscardCalls.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::PcscDword;
using plat::PcscLong;

// Handles above 32 bits, so that a cut would show.
constexpr SCARDCONTEXT kContext = 0x123456789A;
// Both handle types are pointer-sized, so these values need a 64-bit build. The two differ, so a
// context passed where a card belongs shows up as well.
constexpr SCARDHANDLE kCard = 0x2233445566;

// What the fake service answers and what it was handed.
struct FakeWinscard {
  // The one result behind the whole table: setting it to a failure makes each fake call fail with
  // that code.
  LONG rv = SCARD_S_SUCCESS;
  // The length is given because a plain C string would end at the first NUL. Each name takes 8
  // characters and its NUL, so 9 + 9 = 18.
  std::string readers = std::string("Reader A\0Reader B\0", 18);
  // The ATR has as many bytes as the reply below, four, so one room value in the length test is
  // roomy, exact or short for both.
  Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  Bytes reply = {0x01, 0x05, 0x90, 0x00};
  DWORD dwActiveProtocol = SCARD_PROTOCOL_T1;

  // Raised first thing by each fake call, so it stays 0 only when the interface turned a request
  // away by itself.
  int nCalls = 0;
  // Starts at a value no test expects. SCARD_SCOPE_USER is 0, so a zero here would look right even
  // if the scope never arrived; dwDisposition starts at 99 for the same reason, as
  // SCARD_LEAVE_CARD is 0 too.
  DWORD dwScope = 99;
  // Filled by Give, in call order. A status call adds two entries, the name's room and then the
  // ATR's, but only one if the name already failed.
  std::vector<DWORD> lengthsIn;  // the in/out lengths as they came
  std::string connectedReader;
  DWORD dwShare = 0;
  DWORD dwPreferred = 0;
  DWORD dwInitialization = 0;
  DWORD dwDisposition = 99;
  SCARDHANDLE hCardSeen = 0;
  SCARDCONTEXT hContextSeen = 0;
  SCARD_IO_REQUEST sendPci{};
  // Starts true, so that the test's expectation of false holds only after a transmit really passed
  // a null receive header.
  bool bRecvPci = true;
  Bytes sent;
};

// The lambdas of kFakeCalls capture nothing and reach the current test's state through this
// pointer. It is set from SetUp to TearDown only, and a fake call outside that span would go
// through null.
FakeWinscard* g_pFake = nullptr;

// Copies a reply into a buffer of *pdwLength bytes as winscard does: too
// small a buffer takes nothing and learns the length.
LONG Give(const void* pData, size_t nLen, void* pBuffer, LPDWORD pdwLength) {
  // Recorded before anything can fail, so refused and short calls leave their length behind too.
  g_pFake->lengthsIn.push_back(*pdwLength);
  // A set failure leaves both the buffer and the length as the caller had them.
  if (g_pFake->rv != SCARD_S_SUCCESS) return g_pFake->rv;
  // Kept aside because the next line overwrites the caller's length. With room 3 and a 4-byte
  // reply the length becomes 4, the error is returned and the buffer stays untouched.
  const DWORD dwRoom = *pdwLength;
  *pdwLength = static_cast<DWORD>(nLen);
  if (nLen > dwRoom) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
  std::memcpy(pBuffer, pData, nLen);
  return SCARD_S_SUCCESS;
}

// The entries are matched to the members of SWinscardCalls by position, so their order must follow
// that struct.
const plat::win32::SWinscardCalls kFakeCalls = {
    [](DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) -> LONG {
      ++g_pFake->nCalls;
      g_pFake->dwScope = dwScope;
      *phContext = kContext;
      // The context is written even when rv is a failure, unlike the lengths in Give.
      return g_pFake->rv;
    },
    [](SCARDCONTEXT hContext) -> LONG {
      ++g_pFake->nCalls;
      g_pFake->hContextSeen = hContext;
      return g_pFake->rv;
    },
    [](SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders) -> LONG {
      ++g_pFake->nCalls;
      g_pFake->hContextSeen = hContext;
      // The interface's own reader call takes no groups, so this null has to be supplied by the
      // code under test. A mismatch is reported as a failure of the running test.
      EXPECT_EQ(mszGroups, nullptr);
      return Give(g_pFake->readers.data(), g_pFake->readers.size(), mszReaders, pcchReaders);
    },
    [](SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShare, DWORD dwPreferred, LPSCARDHANDLE phCard,
       LPDWORD pdwActiveProtocol) -> LONG {
      FakeWinscard& f = *g_pFake;
      ++f.nCalls;
      f.hContextSeen = hContext;
      // Copied into a string, since the pointer need not outlive the call.
      f.connectedReader = szReader;
      f.dwShare = dwShare;
      f.dwPreferred = dwPreferred;
      *phCard = kCard;
      *pdwActiveProtocol = f.dwActiveProtocol;
      return f.rv;
    },
    [](SCARDHANDLE hCard, DWORD dwShare, DWORD dwPreferred, DWORD dwInitialization,
       LPDWORD pdwActiveProtocol) -> LONG {
      FakeWinscard& f = *g_pFake;
      ++f.nCalls;
      f.hCardSeen = hCard;
      f.dwShare = dwShare;
      f.dwPreferred = dwPreferred;
      f.dwInitialization = dwInitialization;
      *pdwActiveProtocol = f.dwActiveProtocol;
      return f.rv;
    },
    [](SCARDHANDLE hCard, DWORD dwDisposition) -> LONG {
      ++g_pFake->nCalls;
      g_pFake->hCardSeen = hCard;
      g_pFake->dwDisposition = dwDisposition;
      return g_pFake->rv;
    },
    [](SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
       LPBYTE pbAtr, LPDWORD pcbAtrLen) -> LONG {
      FakeWinscard& f = *g_pFake;
      ++f.nCalls;
      f.hCardSeen = hCard;
      // The count of 9 takes in the NUL that ends the name, because winscard's lengths include it.
      const std::string name("Reader A", 9);
      const LONG rv = Give(name.data(), name.size(), szReaderName, pcchReaderLen);
      // A name that does not fit ends the call here, with state, protocol and ATR untouched.
      if (rv != SCARD_S_SUCCESS) return rv;
      *pdwState = SCARD_SPECIFIC;
      *pdwProtocol = f.dwActiveProtocol;
      return Give(f.atr.data(), f.atr.size(), pbAtr, pcbAtrLen);
    },
    [](SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
       LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) -> LONG {
      FakeWinscard& f = *g_pFake;
      ++f.nCalls;
      f.hCardSeen = hCard;
      // The header is copied by value, so the test can look at it after the caller's struct is
      // gone.
      f.sendPci = *pioSendPci;
      f.bRecvPci = pioRecvPci != nullptr;
      f.sent.assign(pbSendBuffer, pbSendBuffer + cbSendLength);
      return Give(f.reply.data(), f.reply.size(), pbRecvBuffer, pcbRecvLength);
    },
};

// Puts the fake table in place of the current one for one test and puts the old one back
// afterwards. The tests then go through the public interface and read what arrived from m_fake.
class WinPcscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pFake = &m_fake;
    // g_pFake is set before the table goes in, so no fake call can find it null; TearDown undoes
    // the two in reverse order.
    m_pSaved = plat::win32::SetWinscardCallsForTest(&kFakeCalls);
    m_pApi = plat::GetPcscApi();
    ASSERT_NE(m_pApi, nullptr);
  }
  void TearDown() override {
    plat::win32::SetWinscardCallsForTest(m_pSaved);
    g_pFake = nullptr;
  }

  // GoogleTest builds a new fixture for each test, so counters and recorded arguments start from
  // their defaults.
  FakeWinscard m_fake;
  plat::IPcscApi* m_pApi = nullptr;
  const plat::win32::SWinscardCalls* m_pSaved = nullptr;
};

// Follows one card from context to release. Arguments go in as the platform's constants and are
// compared with the SCARD_ ones on the fake's side, so a constant with a different value fails
// here.
TEST_F(WinPcscTest, HandlesAndArgumentsPassUnchanged) {
  plat::PcscContext hContext = 0;
  ASSERT_EQ(m_pApi->SCardEstablishContext(plat::kScardScopeUser, &hContext), plat::kScardSuccess);
  EXPECT_EQ(hContext, kContext);
  EXPECT_EQ(m_fake.dwScope, static_cast<DWORD>(SCARD_SCOPE_USER));

  plat::PcscHandle hCard = 0;
  PcscDword dwProtocol = 0;
  ASSERT_EQ(m_pApi->SCardConnect(hContext, "Reader B", plat::kScardShareShared,
                                 plat::kScardProtocolT0 | plat::kScardProtocolT1, &hCard, &dwProtocol),
            plat::kScardSuccess);
  EXPECT_EQ(m_fake.hContextSeen, kContext);
  EXPECT_EQ(m_fake.connectedReader, "Reader B");
  EXPECT_EQ(m_fake.dwShare, static_cast<DWORD>(SCARD_SHARE_SHARED));
  EXPECT_EQ(m_fake.dwPreferred, static_cast<DWORD>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
  EXPECT_EQ(hCard, kCard);
  EXPECT_EQ(dwProtocol, static_cast<PcscDword>(SCARD_PROTOCOL_T1));

  // Connect left T1 in dwProtocol. Switching the answer to T0 shows that the reconnect writes the
  // protocol anew.
  m_fake.dwActiveProtocol = SCARD_PROTOCOL_T0;
  ASSERT_EQ(m_pApi->SCardReconnect(hCard, plat::kScardShareShared, plat::kScardProtocolT0, plat::kScardResetCard,
                                   &dwProtocol),
            plat::kScardSuccess);
  EXPECT_EQ(m_fake.hCardSeen, kCard);
  EXPECT_EQ(m_fake.dwInitialization, static_cast<DWORD>(SCARD_RESET_CARD));
  EXPECT_EQ(dwProtocol, static_cast<PcscDword>(SCARD_PROTOCOL_T0));

  ASSERT_EQ(m_pApi->SCardDisconnect(hCard, plat::kScardLeaveCard), plat::kScardSuccess);
  EXPECT_EQ(m_fake.dwDisposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
  ASSERT_EQ(m_pApi->SCardReleaseContext(hContext), plat::kScardSuccess);
  EXPECT_EQ(m_fake.hContextSeen, kContext);

  // Failures come back as winscard gave them.
  m_fake.rv = static_cast<LONG>(SCARD_E_NO_SERVICE);
  EXPECT_EQ(m_pApi->SCardEstablishContext(plat::kScardScopeSystem, &hContext), plat::kScardENoService);
  EXPECT_EQ(m_pApi->SCardConnect(hContext, "Reader A", plat::kScardShareShared, plat::kScardProtocolT0, &hCard,
                                 &dwProtocol),
            plat::kScardENoService);
}

// Each buffer's room goes to winscard as it was given, and the length that
// comes back is winscard's: the callers bound it against their buffers.
TEST_F(WinPcscTest, BufferLengthsPassUnchangedBothWays) {
  struct Case {
    PcscDword dwRoom;
    PcscLong rv;
  };
  // A 4-byte answer meets ample room, an exact fit and one byte too few.
  const Case cases[] = {{512, plat::kScardSuccess}, {4, plat::kScardSuccess}, {3, plat::kScardEInsufficientBuffer}};
  for (const Case& c : cases) {
    // The list grows with each call, and the check at the end of the round expects the lengths of
    // this round alone.
    m_fake.lengthsIn.clear();
    // The length field holds the size of the platform's struct, while the check below wants the
    // size of winscard's own struct to arrive.
    const plat::SPcscIoRequest pci = {plat::kScardProtocolT1, sizeof(plat::SPcscIoRequest)};
    const Bytes command = {0x80, 0x32, 0x00, 0x04, 0x00};
    Bytes reply(c.dwRoom, 0xEE);
    PcscDword dwReplyLen = c.dwRoom;
    EXPECT_EQ(m_pApi->SCardTransmit(kCard, &pci, command.data(), static_cast<PcscDword>(command.size()), nullptr,
                                    reply.data(), &dwReplyLen),
              c.rv)
        << c.dwRoom;
    EXPECT_EQ(m_fake.sent, command);
    EXPECT_EQ(m_fake.sendPci.dwProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(m_fake.sendPci.cbPciLength, static_cast<DWORD>(sizeof(SCARD_IO_REQUEST)));
    EXPECT_FALSE(m_fake.bRecvPci);
    // Holds in the short case as well: room 3 comes back as 4, which tells the caller what to
    // allocate.
    EXPECT_EQ(dwReplyLen, m_fake.reply.size());
    if (c.rv == plat::kScardSuccess) {
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), m_fake.reply);
    }

    char readers[64];
    // The reader list is 14 bytes longer than the ATR, so the room is shifted to keep the three
    // cases: 4 becomes 18, an exact fit; 3 becomes 17, one short; 512 is capped at the buffer's
    // 64.
    PcscDword dwReadersLen = c.dwRoom < sizeof readers ? c.dwRoom + 14 : sizeof readers;
    const PcscDword dwReadersRoom = dwReadersLen;
    EXPECT_EQ(m_pApi->SCardListReaders(kContext, readers, &dwReadersLen), c.rv);
    EXPECT_EQ(dwReadersLen, m_fake.readers.size());
    if (c.rv == plat::kScardSuccess) {
      EXPECT_EQ(std::string(readers, dwReadersLen), m_fake.readers);
    }

    char name[32];
    // The name needs 9 of its 32 bytes and fits in each round, so the result of the status call
    // depends on the ATR's room alone.
    PcscDword dwNameLen = sizeof name, dwState = 0, dwProtocol = 0;
    Bytes atr(c.dwRoom, 0xEE);
    PcscDword dwAtrLen = c.dwRoom;
    EXPECT_EQ(m_pApi->SCardStatus(kCard, name, &dwNameLen, &dwState, &dwProtocol, atr.data(), &dwAtrLen), c.rv);
    EXPECT_EQ(dwAtrLen, m_fake.atr.size());
    // In call order: transmit, reader list, name, ATR. For room 3 that is 3, 17, 32, 3.
    EXPECT_EQ(m_fake.lengthsIn, (std::vector<DWORD>{c.dwRoom, dwReadersRoom, sizeof name, c.dwRoom}));
  }
}

// A length of all bits set would have winscard allocate the buffer and write
// its address into the caller's bytes.
TEST_F(WinPcscTest, ALengthThatAsksWinscardToAllocateIsRefused) {
  const PcscDword dwAllocate = SCARD_AUTOALLOCATE;
  char readers[64];
  PcscDword dwLen = dwAllocate;
  EXPECT_EQ(m_pApi->SCardListReaders(kContext, readers, &dwLen), plat::kScardEInvalidParameter);
  // The refusal leaves the caller's length as it was.
  EXPECT_EQ(dwLen, dwAllocate);

  struct Case {
    PcscDword dwNameLen;
    PcscDword dwAtrLen;
  };
  // Each length is tried alone beside a valid one and then both together, so a check of only one
  // of them would fail. 32 and 33 are the true sizes of the buffers below.
  for (const Case& c : {Case{dwAllocate, 33}, Case{32, dwAllocate}, Case{dwAllocate, dwAllocate}}) {
    char name[32];
    uint8_t atr[33];
    PcscDword dwNameLen = c.dwNameLen, dwAtrLen = c.dwAtrLen, dwState = 0, dwProtocol = 0;
    EXPECT_EQ(m_pApi->SCardStatus(kCard, name, &dwNameLen, &dwState, &dwProtocol, atr, &dwAtrLen),
              plat::kScardEInvalidParameter);
  }
  // Counts over the reader list and all three status calls: the refusals came from the interface
  // and not from the fake.
  EXPECT_EQ(m_fake.nCalls, 0);
}

}  // namespace
