#pragma once
// The kernel32 calls of the Windows SCSI port, which tests replace with
// fakes; the system's own unless a test replaced them.

#include <windows.h>

namespace plat::win32 {

struct SScsiCalls {
  decltype(&::CreateFileW) pfnCreateFile;
  decltype(&::CloseHandle) pfnCloseHandle;
  decltype(&::DeviceIoControl) pfnDeviceIoControl;
};

// For tests only: puts a table in place of the system's (null: the system's
// again) and returns the replacement it ends. No port may be open across a
// change.
const SScsiCalls* SetScsiCallsForTest(const SScsiCalls* pCalls);

}  // namespace plat::win32
