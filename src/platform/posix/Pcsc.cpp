// pcsclite through dlopen. The function types below are those of pcsclite's
// winscard.h on this platform, written with its own integer types.

#include "platform/Pcsc.h"

#include <dlfcn.h>

#include <atomic>

#include "platform/NoDestroy.h"

namespace plat {
namespace {

using PFN_ESTABLISH = PcscLong (*)(PcscDword, const void*, const void*, PcscContext*);
using PFN_RELEASE = PcscLong (*)(PcscContext);
using PFN_LIST = PcscLong (*)(PcscContext, const char*, char*, PcscDword*);
using PFN_CONNECT = PcscLong (*)(PcscContext, const char*, PcscDword, PcscDword, PcscHandle*, PcscDword*);
using PFN_RECONNECT = PcscLong (*)(PcscHandle, PcscDword, PcscDword, PcscDword, PcscDword*);
using PFN_DISCONNECT = PcscLong (*)(PcscHandle, PcscDword);
using PFN_STATUS = PcscLong (*)(PcscHandle, char*, PcscDword*, PcscDword*, PcscDword*, uint8_t*, PcscDword*);
using PFN_TRANSMIT = PcscLong (*)(PcscHandle, const SPcscIoRequest*, const uint8_t*, PcscDword, SPcscIoRequest*,
                                  uint8_t*, PcscDword*);

// Forwards each call to a function pointer looked up in the constructor. The forwarding methods do
// not test these pointers, so an instance may be called only when IsLoaded is true; GetPcscApi
// keeps that rule by handing out null otherwise.
class CPcscLite final : public IPcscApi {
 public:
  // Loads the library; IsLoaded tells whether every call was found. The
  // library is never unloaded: contexts may live until exit.
  CPcscLite() {
    // RTLD_NOW resolves the library's own undefined symbols here, so a broken installation fails
    // at load and not in the middle of a card call. RTLD_LOCAL keeps its symbols out of the global
    // scope; they are reached through this handle alone.
    m_pLib = dlopen(kPcscLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (m_pLib == nullptr) return;
    // The chain stops at the first name that is not found. The pointers after it stay null and
    // m_bLoaded stays false, so a library with only some of the calls counts as not loaded.
    m_bLoaded = Bind(m_pfnEstablish, "SCardEstablishContext") && Bind(m_pfnRelease, "SCardReleaseContext") &&
                Bind(m_pfnList, "SCardListReaders") && Bind(m_pfnConnect, "SCardConnect") &&
                Bind(m_pfnReconnect, "SCardReconnect") && Bind(m_pfnDisconnect, "SCardDisconnect") &&
                Bind(m_pfnStatus, "SCardStatus") && Bind(m_pfnTransmit, "SCardTransmit");
  }
  bool IsLoaded() const { return m_bLoaded; }

  PcscLong SCardEstablishContext(PcscDword dwScope, PcscContext* phContext) override {
    // The two nulls are the reserved arguments of the pcsclite call, which the interface leaves
    // out.
    return m_pfnEstablish(dwScope, nullptr, nullptr, phContext);
  }
  PcscLong SCardReleaseContext(PcscContext hContext) override { return m_pfnRelease(hContext); }
  PcscLong SCardListReaders(PcscContext hContext, char* mszReaders, PcscDword* pcchReaders) override {
    // The null stands for the reader groups: the list is not narrowed to a group.
    return m_pfnList(hContext, nullptr, mszReaders, pcchReaders);
  }
  PcscLong SCardConnect(PcscContext hContext, const char* szReader, PcscDword dwShareMode,
                        PcscDword dwPreferredProtocols, PcscHandle* phCard, PcscDword* pdwActiveProtocol) override {
    return m_pfnConnect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
  }
  PcscLong SCardReconnect(PcscHandle hCard, PcscDword dwShareMode, PcscDword dwPreferredProtocols,
                          PcscDword dwInitialization, PcscDword* pdwActiveProtocol) override {
    return m_pfnReconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, pdwActiveProtocol);
  }
  PcscLong SCardDisconnect(PcscHandle hCard, PcscDword dwDisposition) override {
    return m_pfnDisconnect(hCard, dwDisposition);
  }
  PcscLong SCardStatus(PcscHandle hCard, char* szReaderName, PcscDword* pcchReaderLen, PcscDword* pdwState,
                       PcscDword* pdwProtocol, uint8_t* pbAtr, PcscDword* pcbAtrLen) override {
    return m_pfnStatus(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
  }
  PcscLong SCardTransmit(PcscHandle hCard, const SPcscIoRequest* pioSendPci, const uint8_t* pbSendBuffer,
                         PcscDword cbSendLength, SPcscIoRequest* pioRecvPci, uint8_t* pbRecvBuffer,
                         PcscDword* pcbRecvLength) override {
    return m_pfnTransmit(hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci, pbRecvBuffer, pcbRecvLength);
  }

 private:
  // Casts the untyped address to the type of the member passed in. Nothing checks that type
  // against the library, so the PFN_ types must match its ABI exactly.
  template <typename PFN>
  bool Bind(PFN& pfn, const char* szName) {
    pfn = reinterpret_cast<PFN>(dlsym(m_pLib, szName));
    return pfn != nullptr;
  }

  void* m_pLib = nullptr;
  bool m_bLoaded = false;
  PFN_ESTABLISH m_pfnEstablish = nullptr;
  PFN_RELEASE m_pfnRelease = nullptr;
  PFN_LIST m_pfnList = nullptr;
  PFN_CONNECT m_pfnConnect = nullptr;
  PFN_RECONNECT m_pfnReconnect = nullptr;
  PFN_DISCONNECT m_pfnDisconnect = nullptr;
  PFN_STATUS m_pfnStatus = nullptr;
  PFN_TRANSMIT m_pfnTransmit = nullptr;
};

// Not owned here; null means that pcsclite is used.
std::atomic<IPcscApi*> g_pReplacement{nullptr};

}  // namespace

// A replacement wins, and while one is set the library is not even loaded. Otherwise the first
// call builds the one CPcscLite; initialisation of a local static is thread-safe and happens once,
// so a failed load is not tried again and later calls return null too.
IPcscApi* GetPcscApi() {
  if (IPcscApi* p = g_pReplacement.load(std::memory_order_acquire)) return p;
  static CNoDestroy<CPcscLite> lite;
  return lite->IsLoaded() ? lite.Get() : nullptr;
}

// Returns the previous replacement so that a caller can put it back; passing null returns to
// pcsclite. The release half of the exchange pairs with the acquire load in GetPcscApi, so a
// thread that sees the new pointer also sees the object set up behind it.
IPcscApi* SetPcscApi(IPcscApi* pApi) { return g_pReplacement.exchange(pApi, std::memory_order_acq_rel); }

}  // namespace plat
