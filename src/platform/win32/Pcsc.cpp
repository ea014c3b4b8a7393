// winscard, the system's PC/SC service, through its 8-bit calls.

#include "platform/Pcsc.h"

#include <atomic>

#include "platform/NoDestroy.h"
#include "platform/win32/ReplaceableCalls.h"
#include "platform/win32/WinscardCalls.h"

namespace plat {
namespace win32 {
namespace {

const SWinscardCalls& SystemWinscardCalls() {
  static const SWinscardCalls calls = {&::SCardEstablishContext, &::SCardReleaseContext, &::SCardListReadersA,
                                       &::SCardConnectA,         &::SCardReconnect,      &::SCardDisconnect,
                                       &::SCardStatusA,          &::SCardTransmit};
  return calls;
}

// Replacing this table changes the functions beneath CWinScard, while SetPcscApi further down
// replaces the whole interface object.
constinit CReplaceableCalls<SWinscardCalls, &SystemWinscardCalls> g_winscardCalls;

}  // namespace

const SWinscardCalls& WinscardCalls() { return g_winscardCalls.Get(); }
const SWinscardCalls* SetWinscardCallsForTest(const SWinscardCalls* pCalls) { return g_winscardCalls.Replace(pCalls); }

}  // namespace win32

namespace {

using win32::WinscardCalls;

// Values and pointers pass to winscard without conversion, and the request headers are
// reinterpreted in SCardTransmit, so the sizes must agree. The check covers sizes only; the order
// of the fields must match as well.
static_assert(sizeof(SPcscIoRequest) == sizeof(SCARD_IO_REQUEST) && sizeof(PcscDword) == sizeof(DWORD) &&
              sizeof(PcscLong) == sizeof(LONG) && sizeof(PcscContext) == sizeof(SCARDCONTEXT) &&
              sizeof(PcscHandle) == sizeof(SCARDHANDLE));

// A buffer length of all bits set asks winscard to allocate the buffer and
// write its address where the bytes would go; this interface never asks
// that, and on Windows any 32-bit count can reach the value.
bool AsksToAllocate(const PcscDword* pdwLength) { return pdwLength != nullptr && *pdwLength == SCARD_AUTOALLOCATE; }

// Forwards to winscard and returns its codes unchanged. The object has no state and fetches the
// table at each call, so one instance can serve all callers and a replaced table takes effect with
// the next call.
class CWinScard final : public IPcscApi {
 public:
  PcscLong SCardEstablishContext(PcscDword dwScope, PcscContext* phContext) override {
    // A local handle starting at 0 is copied out whatever the result, so a failed call does not
    // leave the caller's old value looking like a fresh context.
    SCARDCONTEXT h = 0;
    const LONG rc = WinscardCalls().pfnEstablishContext(dwScope, nullptr, nullptr, &h);
    if (phContext != nullptr) *phContext = h;
    return rc;
  }
  PcscLong SCardReleaseContext(PcscContext hContext) override { return WinscardCalls().pfnReleaseContext(hContext); }
  PcscLong SCardListReaders(PcscContext hContext, char* mszReaders, PcscDword* pcchReaders) override {
    // Must come before the call: winscard would otherwise write an address into the caller's
    // character buffer. A null length pointer passes this test and is left to winscard to judge.
    if (AsksToAllocate(pcchReaders)) return kScardEInvalidParameter;
    return WinscardCalls().pfnListReaders(hContext, nullptr, mszReaders, pcchReaders);
  }
  PcscLong SCardConnect(PcscContext hContext, const char* szReader, PcscDword dwShareMode,
                        PcscDword dwPreferredProtocols, PcscHandle* phCard, PcscDword* pdwActiveProtocol) override {
    // Zero-based local as in SCardEstablishContext, so a failed connect does not leave a stale
    // card handle behind.
    SCARDHANDLE h = 0;
    const LONG rc =
        WinscardCalls().pfnConnect(hContext, szReader, dwShareMode, dwPreferredProtocols, &h, pdwActiveProtocol);
    if (phCard != nullptr) *phCard = h;
    return rc;
  }
  PcscLong SCardReconnect(PcscHandle hCard, PcscDword dwShareMode, PcscDword dwPreferredProtocols,
                          PcscDword dwInitialization, PcscDword* pdwActiveProtocol) override {
    return WinscardCalls().pfnReconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, pdwActiveProtocol);
  }
  PcscLong SCardDisconnect(PcscHandle hCard, PcscDword dwDisposition) override {
    return WinscardCalls().pfnDisconnect(hCard, dwDisposition);
  }
  PcscLong SCardStatus(PcscHandle hCard, char* szReaderName, PcscDword* pcchReaderLen, PcscDword* pdwState,
                       PcscDword* pdwProtocol, uint8_t* pbAtr, PcscDword* pcbAtrLen) override {
    // Reader name and ATR have separate lengths, and either one could ask for allocation.
    if (AsksToAllocate(pcchReaderLen) || AsksToAllocate(pcbAtrLen)) return kScardEInvalidParameter;
    return WinscardCalls().pfnStatus(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
  }
  PcscLong SCardTransmit(PcscHandle hCard, const SPcscIoRequest* pioSendPci, const uint8_t* pbSendBuffer,
                         PcscDword cbSendLength, SPcscIoRequest* pioRecvPci, uint8_t* pbRecvBuffer,
                         PcscDword* pcbRecvLength) override {
    // pcbRecvLength carries the capacity of the receive buffer in and the number of bytes received
    // out.
    return WinscardCalls().pfnTransmit(hCard, reinterpret_cast<const SCARD_IO_REQUEST*>(pioSendPci), pbSendBuffer,
                                       cbSendLength, reinterpret_cast<SCARD_IO_REQUEST*>(pioRecvPci), pbRecvBuffer,
                                       pcbRecvLength);
  }
};

// Not owned: whoever sets a replacement keeps it alive while it is in use.
std::atomic<IPcscApi*> g_pReplacement{nullptr};

}  // namespace

// A replacement wins over the built-in object, which is made on the first call that finds none.
// The acquire load pairs with the exchange in SetPcscApi, so a thread that sees the pointer also
// sees the object behind it fully built.
IPcscApi* GetPcscApi() {
  if (IPcscApi* p = g_pReplacement.load(std::memory_order_acquire)) return p;
  static CNoDestroy<CWinScard> scard;
  return scard.Get();
}

// Null brings the built-in object back. The return value is the replacement that ends, or null if
// there was none; callers may still hold that pointer from an earlier GetPcscApi.
IPcscApi* SetPcscApi(IPcscApi* pApi) { return g_pReplacement.exchange(pApi, std::memory_order_acq_rel); }

}  // namespace plat
