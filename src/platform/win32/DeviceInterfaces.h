#pragma once
// The present device interfaces of a class, through SetupAPI, for the HID
// and the storage discovery.

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

namespace plat::win32 {

// An interface path longer than this is never taken or opened.
inline constexpr DWORD kMaxInterfacePath = 1024;

// The paths (UTF-8) of the present interfaces of the class, in SetupAPI's
// order; a path longer than kMaxInterfacePath is left out. ERROR_SUCCESS,
// or the error of the list that could not be made.
DWORD ListDeviceInterfaces(const GUID& interfaceClass, std::vector<std::string>& paths);

// The SetupAPI calls of the listing, which tests replace with fakes.
struct SSetupCalls {
  decltype(&::SetupDiGetClassDevsW) pfnGetClassDevs;
  decltype(&::SetupDiEnumDeviceInterfaces) pfnEnumDeviceInterfaces;
  decltype(&::SetupDiGetDeviceInterfaceDetailW) pfnGetDeviceInterfaceDetail;
  decltype(&::SetupDiDestroyDeviceInfoList) pfnDestroyDeviceInfoList;
};

// For tests only: puts a table in place of the system's (null: the system's
// again) and returns the replacement it ends.
const SSetupCalls* SetSetupCallsForTest(const SSetupCalls* pCalls);

}  // namespace plat::win32
