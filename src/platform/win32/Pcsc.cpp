// winscard, the system's PC/SC service, through its 8-bit calls.

#include "platform/Pcsc.h"

#include <windows.h>
#include <winscard.h>

// The interface's names, not the 8-bit or wide macros of the header.
#undef SCardListReaders
#undef SCardConnect
#undef SCardStatus

#include <atomic>

#include "platform/NoDestroy.h"

namespace plat {
namespace {

static_assert(sizeof(SPcscIoRequest) == sizeof(SCARD_IO_REQUEST) && sizeof(PcscDword) == sizeof(DWORD) &&
              sizeof(PcscLong) == sizeof(LONG) && sizeof(PcscContext) == sizeof(SCARDCONTEXT) &&
              sizeof(PcscHandle) == sizeof(SCARDHANDLE));

class CWinScard final : public IPcscApi {
 public:
  PcscLong SCardEstablishContext(PcscDword dwScope, PcscContext* phContext) override {
    SCARDCONTEXT h = 0;
    const LONG rc = ::SCardEstablishContext(dwScope, nullptr, nullptr, &h);
    if (phContext != nullptr) *phContext = h;
    return rc;
  }
  PcscLong SCardReleaseContext(PcscContext hContext) override { return ::SCardReleaseContext(hContext); }
  PcscLong SCardListReaders(PcscContext hContext, char* mszReaders, PcscDword* pcchReaders) override {
    return ::SCardListReadersA(hContext, nullptr, mszReaders, pcchReaders);
  }
  PcscLong SCardConnect(PcscContext hContext, const char* szReader, PcscDword dwShareMode,
                        PcscDword dwPreferredProtocols, PcscHandle* phCard, PcscDword* pdwActiveProtocol) override {
    SCARDHANDLE h = 0;
    const LONG rc = ::SCardConnectA(hContext, szReader, dwShareMode, dwPreferredProtocols, &h, pdwActiveProtocol);
    if (phCard != nullptr) *phCard = h;
    return rc;
  }
  PcscLong SCardReconnect(PcscHandle hCard, PcscDword dwShareMode, PcscDword dwPreferredProtocols,
                          PcscDword dwInitialization, PcscDword* pdwActiveProtocol) override {
    return ::SCardReconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, pdwActiveProtocol);
  }
  PcscLong SCardDisconnect(PcscHandle hCard, PcscDword dwDisposition) override {
    return ::SCardDisconnect(hCard, dwDisposition);
  }
  PcscLong SCardStatus(PcscHandle hCard, char* szReaderName, PcscDword* pcchReaderLen, PcscDword* pdwState,
                       PcscDword* pdwProtocol, uint8_t* pbAtr, PcscDword* pcbAtrLen) override {
    return ::SCardStatusA(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
  }
  PcscLong SCardTransmit(PcscHandle hCard, const SPcscIoRequest* pioSendPci, const uint8_t* pbSendBuffer,
                         PcscDword cbSendLength, SPcscIoRequest* pioRecvPci, uint8_t* pbRecvBuffer,
                         PcscDword* pcbRecvLength) override {
    return ::SCardTransmit(hCard, reinterpret_cast<const SCARD_IO_REQUEST*>(pioSendPci), pbSendBuffer, cbSendLength,
                           reinterpret_cast<SCARD_IO_REQUEST*>(pioRecvPci), pbRecvBuffer, pcbRecvLength);
  }
};

std::atomic<IPcscApi*> g_pReplacement{nullptr};

}  // namespace

IPcscApi* GetPcscApi() {
  if (IPcscApi* p = g_pReplacement.load(std::memory_order_acquire)) return p;
  static CNoDestroy<CWinScard> scard;
  return scard.Get();
}

IPcscApi* SetPcscApi(IPcscApi* pApi) { return g_pReplacement.exchange(pApi, std::memory_order_acq_rel); }

}  // namespace plat
