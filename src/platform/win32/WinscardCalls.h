#pragma once
// The winscard calls of the PC/SC interface on Windows, taken through one
// table so that tests can put fake system functions in place. The table is
// the system's own unless a test replaced it.

#include <windows.h>
#include <winscard.h>

// The interface's names (platform/Pcsc.h), not the 8-bit or wide macros of
// the header.
#undef SCardListReaders
#undef SCardConnect
#undef SCardStatus

namespace plat::win32 {

struct SWinscardCalls {
  decltype(&::SCardEstablishContext) pfnEstablishContext;
  decltype(&::SCardReleaseContext) pfnReleaseContext;
  decltype(&::SCardListReadersA) pfnListReaders;
  decltype(&::SCardConnectA) pfnConnect;
  decltype(&::SCardReconnect) pfnReconnect;
  decltype(&::SCardDisconnect) pfnDisconnect;
  decltype(&::SCardStatusA) pfnStatus;
  decltype(&::SCardTransmit) pfnTransmit;
};

// The table in use.
const SWinscardCalls& WinscardCalls();

// For tests only: puts a table in place of the system's (null: the system's
// again) and returns the replacement it ends. The table must outlive its use.
const SWinscardCalls* SetWinscardCallsForTest(const SWinscardCalls* pCalls);

}  // namespace plat::win32
