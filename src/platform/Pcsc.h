#pragma once
// The PC/SC smart-card interface as the PC/SC transport uses it. On Linux
// that is pcsclite, which is never linked: libpcsclite.so.1 is loaded with
// dlopen the first time GetPcscApi is asked, so that the library depends on
// nothing but the C library and works, without PC/SC readers, where
// pcsclite is not installed.
//
// The types are pcsclite's own on this platform: its DWORD and LONG are
// unsigned long and long (64 bits here, not the 32 of the Windows API), and
// every call passes them by pointer, so a 32-bit stand-in would be written
// past. The result and flag values are pcsclite's; they are named here with
// a k prefix because pcsclite's header defines its own names as macros.

#include <cstdint>

namespace plat {

// On Windows they are winscard's: 32-bit LONG and DWORD, pointer-sized
// context and card handles.
using PcscLong = long;
using PcscDword = unsigned long;
#if defined(_WIN32)
using PcscContext = uintptr_t;  // SCARDCONTEXT
using PcscHandle = uintptr_t;   // SCARDHANDLE
#else
using PcscContext = long;  // SCARDCONTEXT
using PcscHandle = long;   // SCARDHANDLE
#endif

// SCARD_IO_REQUEST: the protocol control information of a transmit.
struct SPcscIoRequest {
  PcscDword dwProtocol;
  PcscDword cbPciLength;
};

inline constexpr PcscLong kScardSuccess = 0;
inline constexpr PcscLong kScardEInvalidHandle = static_cast<PcscLong>(0x80100003UL);
inline constexpr PcscLong kScardEInvalidParameter = static_cast<PcscLong>(0x80100004UL);
inline constexpr PcscLong kScardENoMemory = static_cast<PcscLong>(0x80100006UL);
inline constexpr PcscLong kScardEInsufficientBuffer = static_cast<PcscLong>(0x80100008UL);
inline constexpr PcscLong kScardETimeout = static_cast<PcscLong>(0x8010000AUL);
inline constexpr PcscLong kScardENoSmartcard = static_cast<PcscLong>(0x8010000CUL);
inline constexpr PcscLong kScardEProtoMismatch = static_cast<PcscLong>(0x8010000FUL);
inline constexpr PcscLong kScardENoService = static_cast<PcscLong>(0x8010001DUL);
inline constexpr PcscLong kScardEServiceStopped = static_cast<PcscLong>(0x8010001EUL);
inline constexpr PcscLong kScardENoReadersAvailable = static_cast<PcscLong>(0x8010002EUL);
inline constexpr PcscLong kScardWResetCard = static_cast<PcscLong>(0x80100068UL);
inline constexpr PcscLong kScardWRemovedCard = static_cast<PcscLong>(0x80100069UL);

inline constexpr PcscDword kScardScopeUser = 0;
inline constexpr PcscDword kScardScopeSystem = 2;
inline constexpr PcscDword kScardShareShared = 2;
inline constexpr PcscDword kScardProtocolT0 = 1;
inline constexpr PcscDword kScardProtocolT1 = 2;
inline constexpr PcscDword kScardLeaveCard = 0;
inline constexpr PcscDword kScardResetCard = 1;

// The calls of pcsclite that the transport makes, with pcsclite's
// arguments. Tests put a fake in place of the real library. Every buffer
// comes with its room in bytes; a room of all bits set, which would ask the
// service to allocate the buffer itself, is never meant: on Windows, where
// any 32-bit count can reach it, such a call answers kScardEInvalidParameter
// without reaching winscard.
class IPcscApi {
 public:
  virtual PcscLong SCardEstablishContext(PcscDword dwScope, PcscContext* phContext) = 0;
  virtual PcscLong SCardReleaseContext(PcscContext hContext) = 0;
  // mszReaders: a multi-string into a buffer of *pcchReaders bytes; the
  // groups are always all of them.
  virtual PcscLong SCardListReaders(PcscContext hContext, char* mszReaders, PcscDword* pcchReaders) = 0;
  virtual PcscLong SCardConnect(PcscContext hContext, const char* szReader, PcscDword dwShareMode,
                                PcscDword dwPreferredProtocols, PcscHandle* phCard,
                                PcscDword* pdwActiveProtocol) = 0;
  virtual PcscLong SCardReconnect(PcscHandle hCard, PcscDword dwShareMode, PcscDword dwPreferredProtocols,
                                  PcscDword dwInitialization, PcscDword* pdwActiveProtocol) = 0;
  virtual PcscLong SCardDisconnect(PcscHandle hCard, PcscDword dwDisposition) = 0;
  virtual PcscLong SCardStatus(PcscHandle hCard, char* szReaderName, PcscDword* pcchReaderLen,
                               PcscDword* pdwState, PcscDword* pdwProtocol, uint8_t* pbAtr,
                               PcscDword* pcbAtrLen) = 0;
  virtual PcscLong SCardTransmit(PcscHandle hCard, const SPcscIoRequest* pioSendPci, const uint8_t* pbSendBuffer,
                                 PcscDword cbSendLength, SPcscIoRequest* pioRecvPci, uint8_t* pbRecvBuffer,
                                 PcscDword* pcbRecvLength) = 0;

 protected:
  ~IPcscApi() = default;
};

// The library file that is loaded (Windows links winscard.dll).
inline constexpr const char* kPcscLibraryName = "libpcsclite.so.1";

// The replacement a test set, else pcsclite (loaded at the first call, then
// kept); null when pcsclite cannot be loaded. Thread-safe.
IPcscApi* GetPcscApi();
// Puts an implementation in place of pcsclite (null: pcsclite again) and
// returns the one it replaces.
IPcscApi* SetPcscApi(IPcscApi* pApi);

}  // namespace plat
