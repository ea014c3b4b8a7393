/*
 * Lists PC/SC readers that hold a card and exchanges APDUs with the card in one of them. Listing
 * makes the shared context if needed; Open only borrows it, so a context must exist before Open is
 * called. Once connected, a command goes out through SCardTransmit, and the reply's trailing
 * status word is cut off and turned into the return value. A command starting with four zero bytes
 * instead resets the card and answers with its ATR. The held context reference doubles as the
 * connected flag, and a context from before a fork is not used in the child.
 */
#include "device/transport/DevCCID.h"

#include <cstring>
#include <new>

#include "platform/System.h"
#include "runtime/Log.h"

namespace {

using plat::PcscDword;
using plat::PcscLong;

constexpr uint32_t kListBufferSize = 2048;
constexpr uint32_t kListings = 3;
constexpr uint32_t kListingPauseMs = 100;

// The shapes of the transmit header pcsclite takes.
constexpr plat::SPcscIoRequest kPciT0 = {plat::kScardProtocolT0, sizeof(plat::SPcscIoRequest)};
constexpr plat::SPcscIoRequest kPciT1 = {plat::kScardProtocolT1, sizeof(plat::SPcscIoRequest)};

const plat::SPcscIoRequest* PciOf(PcscDword dwProtocol) {
  return dwProtocol == plat::kScardProtocolT1 ? &kPciT1 : &kPciT0;
}

// pcsclite's codes fit 32 bits; the log lines show them so.
unsigned int Code(PcscLong rv) { return static_cast<unsigned int>(rv); }

bool IsRawRequest(const uint8_t* pbCommand, uint32_t ulCommandLen) {
  // The length test comes first, so a shorter command is never read past its end and is never raw.
  return ulCommandLen >= 4 && pbCommand[0] == 0 && pbCommand[1] == 0 && pbCommand[2] == 0 && pbCommand[3] == 0;
}

// The shared context, made when there is none. bFresh tells whether it was
// made here.
QVRESULT TakeContext(plat::IPcscApi& api, CRefPtr<CPcscContext>& pContext, bool& bFresh) {
  pContext = CPcscContext::GetShared();
  bFresh = false;
  // A context made before a fork belongs to the parent process and is replaced here instead of
  // used.
  if (pContext != nullptr && pContext->IsOwnedHere()) return QVR_OK;
  const bool bSystem = plat::IsSystemAccount();
  if (bSystem) {
    QVLOG_INF(" Call SCardEstablishContext-S");
  } else {
    QVLOG_INF(" Call SCardEstablishContext-U");
  }
  const PcscLong rv = CPcscContext::EstablishShared(
      api, bSystem ? plat::kScardScopeSystem : plat::kScardScopeUser, pContext);
  if (rv != plat::kScardSuccess) {
    QVLOG_WRN(" SCardEstablishContext failed. LastError:0x%08x", Code(rv));
    return QVR_FAILED;
  }
  bFresh = true;
  return QVR_OK;
}

}  // namespace

QVRESULT EnumCcidReaders(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended) {
  return EnumCcidReadersWith(GetSystemSleeper(), pNames, pulCount, ulExtended);
}

QVRESULT EnumCcidReadersWith(ITransportSleeper& sleeper, char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount,
                             uint32_t ulExtended) {
  if (pulCount != nullptr) *pulCount = 0;
  if (pNames == nullptr || pulCount == nullptr) return QVR_INVALID_PARAM;
  // The whole table is cleared however few readers are found, so the caller's array must have all
  // QV_MAX_DEV_SUM rows.
  std::memset(pNames, 0, size_t{QV_MAX_DEV_SUM} * QV_DEV_NAME_SIZE);
  plat::IPcscApi* pApi = plat::GetPcscApi();
  if (pApi == nullptr) {
    QVLOG_INF("EnumCcidReaders: %s cannot be loaded; no PC/SC readers are listed.", plat::kPcscLibraryName);
    return QVR_NOT_SUPPORTED;
  }

  char list[kListBufferSize];
  PcscDword dwListLen = 0;
  CRefPtr<CPcscContext> pContext;
  bool bRenewed = false;
  // ulFailed counts only listing errors that mean neither an absent reader nor an absent service;
  // the renewal round adds nothing to it and does not sleep.
  for (uint32_t ulFailed = 0;;) {
    bool bFresh = false;
    const QVRESULT rvContext = TakeContext(*pApi, pContext, bFresh);
    if (rvContext != QVR_OK) return rvContext;
    dwListLen = sizeof list;
    const PcscLong rv = pApi->SCardListReaders(pContext->Handle(), list, &dwListLen);
    if (rv == plat::kScardSuccess) break;
    if (rv == plat::kScardENoReadersAvailable) return QVR_OK;
    // DropShared needs the pointer, so it comes before Reset. The next round's TakeContext then
    // looks for a shared context again and makes one if there is none.
    CPcscContext::DropShared(pContext.Get());
    pContext.Reset();
    if (rv == plat::kScardENoService || rv == plat::kScardEServiceStopped) {
      // A context from before a restart of the service stays dead: one
      // more listing through a new one finds the service if it is back.
      if (!bFresh && !bRenewed) {
        // Once set, this flag ends the loop if the service fails again, even when the next context
        // was not made here.
        bRenewed = true;
        continue;
      }
      QVLOG_WRN("  lStatus:%s", rv == plat::kScardENoService ? "SCARD_E_NO_SERVICE" : "SCARD_E_SERVICE_STOPPED");
      return QVR_OK;
    }
    // The count is tested before the pause: failures one and two each sleep 100 ms, the third
    // returns at once.
    if (++ulFailed == kListings) {
      QVLOG_ERR("EnumCcidReaders SCardListReaders failed. lStatus:0x%08x", Code(rv));
      return QVR_FAILED;
    }
    sleeper.Sleep(kListingPauseMs);
  }

  // The multi-string ends at an empty name; nothing past what pcsclite
  // said it wrote, nor past the buffer, is read.
  const char* p = list;
  const char* const pEnd = list + (dwListLen < sizeof list ? dwListLen : sizeof list);
  while (p < pEnd && *p != '\0' && *pulCount < QV_MAX_DEV_SUM) {
    const char* pNul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(pEnd - p)));
    if (pNul == nullptr) break;
    const char* szReader = p;
    const size_t nLen = static_cast<size_t>(pNul - p);
    p = pNul + 1;
    // A name of exactly QV_DEV_NAME_SIZE characters is skipped because its terminator would not
    // fit. Unsupported readers are passed over before the connect, so their cards are left alone.
    if (nLen >= QV_DEV_NAME_SIZE || !IsSupportedDevice(szReader, QV_DEV_TYPE_CCID, ulExtended)) continue;
    plat::PcscHandle hCard = 0;
    PcscDword dwProtocol = 0;
    if (pApi->SCardConnect(pContext->Handle(), szReader, plat::kScardShareShared, CDevCCID::kProtocols, &hCard,
                           &dwProtocol) != plat::kScardSuccess) {
      QVLOG_ERR(" SCardConnect %s failed.", szReader);
      continue;
    }
    // The connect was only a test for a card; leaving the card as it is avoids resetting it under
    // another client.
    pApi->SCardDisconnect(hCard, plat::kScardLeaveCard);
    std::memcpy(pNames[*pulCount], szReader, nLen + 1);
    ++*pulCount;
  }
  return QVR_OK;
}

CDevCCID* CDevCCID::Create() { return new (std::nothrow) CDevCCID(); }

CDevCCID::~CDevCCID() { Close(); }

QVRESULT CDevCCID::GetDevType(uint32_t* pdwType) {
  if (pdwType == nullptr) return QVR_INVALID_PARAM;
  *pdwType = QV_DEV_TYPE_CCID;
  return QVR_OK;
}

QVRESULT CDevCCID::Open(const char* szReaderName) {
  if (IsConnected()) Close();
  if (szReaderName == nullptr) return QVR_INVALID_PARAM;
  CRefPtr<CPcscContext> pContext = CPcscContext::GetShared();
  // Open makes no context of its own; it relies on a shared one this process already has, such as
  // a listing leaves behind.
  if (pContext == nullptr || !pContext->IsOwnedHere()) {
    QVLOG_ERR("CDevCCID::Open %s: no PC/SC context. rv = 0x%08x", szReaderName, QVR_DEVICE_ERROR);
    return QVR_DEVICE_ERROR;
  }
  plat::PcscHandle hCard = 0;
  PcscDword dwProtocol = 0;
  const PcscLong rv = pContext->Api().SCardConnect(pContext->Handle(), szReaderName, plat::kScardShareShared,
                                                   kProtocols, &hCard, &dwProtocol);
  if (rv != plat::kScardSuccess) {
    QVLOG_ERR("CDevCCID::Open SCardConnect %s failed. lStatus:0x%08x", szReaderName, Code(rv));
    return QVR_DEVICE_ERROR;
  }
  // The members change only after the connect has succeeded, so a failed Open leaves the object
  // unconnected.
  m_pContext = std::move(pContext);
  m_hCard = hCard;
  m_dwActiveProtocol = dwProtocol;
  return QVR_OK;
}

QVRESULT CDevCCID::Close() {
  if (!IsConnected()) return QVR_OK;
  // A card connected before a fork belongs to the parent.
  if (m_pContext->IsOwnedHere()) m_pContext->Api().SCardDisconnect(m_hCard, plat::kScardLeaveCard);
  m_hCard = 0;
  m_dwActiveProtocol = 0;
  m_pContext.Reset();
  return QVR_OK;
}

PcscLong CDevCCID::ResetCard() {
  PcscDword dwProtocol = 0;
  const PcscLong rv =
      m_pContext->Api().SCardReconnect(m_hCard, plat::kScardShareShared, kProtocols, plat::kScardResetCard, &dwProtocol);
  // A reset may end in another protocol, and the transmit header is chosen from this value. A
  // failed reconnect keeps the old one.
  if (rv == plat::kScardSuccess) m_dwActiveProtocol = dwProtocol;
  return rv;
}

QVRESULT CDevCCID::SendRaw(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                           uint32_t* pulResponseLen) {
  PcscLong rv = ResetCard();
  if (rv != plat::kScardSuccess) {
    QVLOG_ERR("CDevCCID::__SendAPDU SCardReconnect failed. lStatus:0x%08x", Code(rv));
    return QVR_DEVICE_ERROR;
  }
  char szReader[kReaderNameSize];
  PcscDword dwReaderLen = sizeof szReader;
  PcscDword dwState = 0;
  PcscDword dwProtocol = 0;
  PcscDword dwAtrLen = *pulResponseLen;
  rv = m_pContext->Api().SCardStatus(m_hCard, szReader, &dwReaderLen, &dwState, &dwProtocol, pbResponse, &dwAtrLen);
  if (rv != plat::kScardSuccess) {
    QVLOG_ERR("CDevCCID::__SendAPDU SCardStatus failed. lStatus:0x%08x", Code(rv));
    return QVR_DEVICE_ERROR;
  }
  if (dwAtrLen > *pulResponseLen) return QVR_DATA_ERROR;
  *pulResponseLen = static_cast<uint32_t>(dwAtrLen);
  uint8_t abIgnored[kRecvBufferSize];
  PcscDword dwIgnoredLen = sizeof abIgnored;
  m_pContext->Api().SCardTransmit(m_hCard, PciOf(m_dwActiveProtocol), pbCommand, ulCommandLen, nullptr, abIgnored,
                                  &dwIgnoredLen);
  return QVR_OK;
}

QVRESULT CDevCCID::__SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                              uint32_t* pulResponseLen, uint32_t /*dwTimeMode*/) {
  if (pbCommand == nullptr || ulCommandLen == 0 || pulResponseLen == nullptr) return QVR_INVALID_PARAM;
  if (!IsConnected() || !m_pContext->IsOwnedHere()) {
    QVLOG_ERR("CDevCCID::__SendAPDU: not connected. rv = 0x%08x", QVR_DEVICE_ERROR);
    return QVR_DEVICE_ERROR;
  }
  if (IsRawRequest(pbCommand, ulCommandLen)) {
    if (pbResponse == nullptr && *pulResponseLen != 0) return QVR_INVALID_PARAM;
    return SendRaw(pbCommand, ulCommandLen, pbResponse, pulResponseLen);
  }

  plat::IPcscApi& api = m_pContext->Api();
  // The reply goes to a local buffer first because it ends in a status word, for which the caller
  // need not leave room.
  uint8_t abReply[kRecvBufferSize];
  PcscDword dwReplyLen = sizeof abReply;
  PcscLong rv = api.SCardTransmit(m_hCard, PciOf(m_dwActiveProtocol), pbCommand, ulCommandLen, nullptr, abReply,
                                  &dwReplyLen);
  if (rv == plat::kScardWResetCard) {
    // Another client reset the card: the command never reached it.
    const PcscLong rvReset = ResetCard();
    if (rvReset != plat::kScardSuccess) {
      QVLOG_ERR("CDevCCID::__SendAPDU SCardReconnect failed. lStatus:0x%08x", Code(rvReset));
      return QVR_DEVICE_ERROR;
    }
    // The failed transmit may have changed the length, so the full capacity is set again. There is
    // one repeat only; a second reset is reported as a device error.
    dwReplyLen = sizeof abReply;
    rv = api.SCardTransmit(m_hCard, PciOf(m_dwActiveProtocol), pbCommand, ulCommandLen, nullptr, abReply,
                           &dwReplyLen);
  }
  if (rv != plat::kScardSuccess) {
    QVLOG_ERR("__SendAPDU-SCardTransmit failed. lStatus:0x%08x", Code(rv));
    return QVR_DEVICE_ERROR;
  }
  if (dwReplyLen < 2 || dwReplyLen > sizeof abReply) {
    QVLOG_ERR("CDevCCID::__SendAPDU: a reply of %lu bytes. rv = 0x%08x", dwReplyLen, QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  const uint32_t ulDataLen = static_cast<uint32_t>(dwReplyLen) - 2;
  // The card has already answered the command at this point; calling again with more room sends it
  // a second time.
  if (*pulResponseLen < ulDataLen) return QVR_BUFFER_TOO_SMALL;
  if (ulDataLen != 0) {
    if (pbResponse == nullptr) return QVR_INVALID_PARAM;
    std::memcpy(pbResponse, abReply, ulDataLen);
  }
  *pulResponseLen = ulDataLen;
  // A 10-byte reply has 8 data bytes and its status word at 8 and 9; 6A 82 there becomes 0x6A82
  // for QvCardStatus. The data is handed over in that case too.
  const uint16_t wSW = static_cast<uint16_t>((abReply[ulDataLen] << 8) | abReply[ulDataLen + 1]);
  return wSW == 0x9000 ? QVR_OK : QvCardStatus(wSW);
}
