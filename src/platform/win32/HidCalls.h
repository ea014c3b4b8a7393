#pragma once
// The system calls of the Windows HID device (kernel32 and hid.dll), taken
// through one table so that tests can put fake system functions in place.
// The table is the system's own unless a test replaced it.

#include <windows.h>
// The HID headers declare C functions without saying so.
extern "C" {
#include <hidsdi.h>
}

namespace plat::win32 {

struct SHidCalls {
  decltype(&::CreateFileW) pfnCreateFile;
  decltype(&::CloseHandle) pfnCloseHandle;
  decltype(&::HidD_GetPreparsedData) pfnGetPreparsedData;
  decltype(&::HidD_FreePreparsedData) pfnFreePreparsedData;
  decltype(&::HidP_GetCaps) pfnGetCaps;
  decltype(&::HidP_GetValueCaps) pfnGetValueCaps;
  decltype(&::HidD_SetFeature) pfnSetFeature;
  decltype(&::HidD_GetFeature) pfnGetFeature;
};

// The table in use.
const SHidCalls& HidCalls();

// For tests only: puts a table in place of the system's (null: the system's
// again) and returns the replacement it ends. The table must outlive its use;
// no device may be open across a change.
const SHidCalls* SetHidCallsForTest(const SHidCalls* pCalls);

}  // namespace plat::win32
