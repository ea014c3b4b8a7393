/*
 * Makes a SetupAPI set of the present interfaces of a class and walks it by index, getting a path
 * in two calls, first for its size and then for its text. The table of calls is taken from
 * g_setupCalls once per listing, so the set is made, walked and destroyed through the same table.
 * An interface whose path cannot be had is skipped and the walk goes on.
 */
#include "platform/win32/DeviceInterfaces.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/win32/ReplaceableCalls.h"
#include "platform/win32/WinText.h"

namespace plat::win32 {
namespace {

const SSetupCalls& SystemSetupCalls() {
  static const SSetupCalls calls = {&::SetupDiGetClassDevsW, &::SetupDiEnumDeviceInterfaces,
                                    &::SetupDiGetDeviceInterfaceDetailW, &::SetupDiDestroyDeviceInfoList};
  return calls;
}

constinit CReplaceableCalls<SSetupCalls, &SystemSetupCalls> g_setupCalls;

}  // namespace

const SSetupCalls* SetSetupCallsForTest(const SSetupCalls* pCalls) { return g_setupCalls.Replace(pCalls); }

DWORD ListDeviceInterfaces(const GUID& interfaceClass, std::vector<std::string>& paths) {
  paths.clear();
  const SSetupCalls& calls = g_setupCalls.Get();
  HDEVINFO hInfo = calls.pfnGetClassDevs(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (hInfo == INVALID_HANDLE_VALUE) return GetLastError();
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  std::vector<uint8_t> detail;
  for (DWORD i = 0; calls.pfnEnumDeviceInterfaces(hInfo, nullptr, &interfaceClass, i, &iface); ++i) {
    DWORD dwNeeded = 0;
    calls.pfnGetDeviceInterfaceDetail(hInfo, &iface, nullptr, 0, &dwNeeded, nullptr);
    // The first call has no buffer and is expected to fail; only the byte count it leaves matters.
    // A count still at 0 falls under the lower bound.
    if (dwNeeded < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
        dwNeeded > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + kMaxInterfacePath * sizeof(wchar_t)) {
      continue;
    }
    detail.assign(dwNeeded, 0);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
    // SetupAPI wants the size of the fixed structure here, not that of the buffer, and refuses the
    // call otherwise.
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!calls.pfnGetDeviceInterfaceDetail(hInfo, &iface, pDetail, dwNeeded, nullptr, nullptr)) continue;
    // The path ends within the buffer whatever the driver wrote.
    const size_t nMaxChars = (dwNeeded - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
    // With dwNeeded 104 and the path at offset 4, at most 50 characters are searched for the end.
    std::string path = ToUtf8(std::wstring_view(pDetail->DevicePath, wcsnlen(pDetail->DevicePath, nMaxChars)));
    // The bound is the one opening applies, in the path's own bytes.
    if (!path.empty() && path.size() <= kMaxInterfacePath) paths.push_back(std::move(path));
  }
  calls.pfnDestroyDeviceInfoList(hInfo);
  return ERROR_SUCCESS;
}

}  // namespace plat::win32
