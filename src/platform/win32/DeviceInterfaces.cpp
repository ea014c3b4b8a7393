#include "platform/win32/DeviceInterfaces.h"

#include <setupapi.h>

#include <cstddef>
#include <cstdint>

#include "platform/win32/WinText.h"

namespace plat::win32 {

DWORD ListDeviceInterfaces(const GUID& interfaceClass, std::vector<std::string>& paths) {
  paths.clear();
  HDEVINFO hInfo = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (hInfo == INVALID_HANDLE_VALUE) return GetLastError();
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  std::vector<uint8_t> detail;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(hInfo, nullptr, &interfaceClass, i, &iface); ++i) {
    DWORD dwNeeded = 0;
    SetupDiGetDeviceInterfaceDetailW(hInfo, &iface, nullptr, 0, &dwNeeded, nullptr);
    if (dwNeeded < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
        dwNeeded > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + kMaxInterfacePath * sizeof(wchar_t)) {
      continue;
    }
    detail.assign(dwNeeded, 0);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(hInfo, &iface, pDetail, dwNeeded, nullptr, nullptr)) continue;
    // The path ends within the buffer whatever the driver wrote.
    const size_t nMaxChars = (dwNeeded - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
    paths.push_back(ToUtf8(std::wstring_view(pDetail->DevicePath, wcsnlen(pDetail->DevicePath, nMaxChars))));
  }
  SetupDiDestroyDeviceInfoList(hInfo);
  return ERROR_SUCCESS;
}

}  // namespace plat::win32
