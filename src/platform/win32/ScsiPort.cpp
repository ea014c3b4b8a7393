#include "platform/ScsiPort.h"

#include <windows.h>
#include <devguid.h>
#include <initguid.h>
#include <ntddscsi.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <algorithm>
#include <new>
#include <vector>

#include "platform/win32/WinText.h"

namespace plat {
namespace {

constexpr DWORD kMaxInterfacePath = 1024;
constexpr UCHAR kMaxCdbLength = 16;

int ToErrno(DWORD dwError) {
  switch (dwError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EPERM;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

// One pass-through request with its sense area behind it.
struct SPassThrough {
  SCSI_PASS_THROUGH_DIRECT spt;
  ULONG ulFiller;
  UCHAR abSense[kScsiSenseSize];
};

class CWinScsiPort final : public IScsiPort {
 public:
  ~CWinScsiPort() override { Close(); }

  int Open(const char* szName) override {
    Close();
    if (szName == nullptr || std::strlen(szName) > kMaxInterfacePath) return ENOENT;
    std::vector<SScsiDevice> devices;
    if (EnumScsiDevices(devices) != 0) return ENOENT;
    // Only a name that a listing gives now is opened.
    const SScsiDevice* pFound = nullptr;
    for (const SScsiDevice& d : devices) {
      if (_stricmp(d.name.c_str(), szName) == 0) pFound = &d;
    }
    if (pFound == nullptr) return ENOENT;
    HANDLE h = CreateFileW(win32::ToWide(szName).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ToErrno(GetLastError());
    m_hDevice = h;
    m_dwType = pFound->dwScsiType;
    return 0;
  }

  void Close() override {
    if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
  }

  bool IsOpen() const override { return m_hDevice != INVALID_HANDLE_VALUE; }
  uint32_t GetScsiType() const override { return m_dwType; }

  int PassThrough(SScsiRequest& request) override {
    if (!IsOpen()) return EBADF;
    if (request.pbCdb == nullptr || request.byCdbLen == 0 || request.byCdbLen > kMaxCdbLength) return EINVAL;
    SPassThrough pt{};
    pt.spt.Length = sizeof pt.spt;
    pt.spt.CdbLength = request.byCdbLen;
    pt.spt.SenseInfoLength = static_cast<UCHAR>(kScsiSenseSize);
    pt.spt.SenseInfoOffset = offsetof(SPassThrough, abSense);
    pt.spt.DataIn = request.direction == EScsiDirection::FromDevice ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    if (request.ulDataLen == 0) pt.spt.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    pt.spt.DataTransferLength = request.ulDataLen;
    pt.spt.DataBuffer = request.pbData;
    pt.spt.TimeOutValue = (request.ulTimeoutMs + 999) / 1000;
    std::memcpy(pt.spt.Cdb, request.pbCdb, request.byCdbLen);
    DWORD dwReturned = 0;
    if (!DeviceIoControl(m_hDevice, IOCTL_SCSI_PASS_THROUGH_DIRECT, &pt, sizeof pt, &pt, sizeof pt, &dwReturned,
                         nullptr)) {
      return ToErrno(GetLastError());
    }
    request.byStatus = pt.spt.ScsiStatus;
    request.wHostStatus = 0;
    request.wDriverStatus = 0;
    request.bySenseLen = pt.spt.ScsiStatus != kScsiStatusGood
                             ? static_cast<uint8_t>(std::min<size_t>(pt.spt.SenseInfoLength, kScsiSenseSize))
                             : 0;
    std::memcpy(request.abSense, pt.abSense, request.bySenseLen);
    return 0;
  }

 private:
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  uint32_t m_dwType = kScsiTypeDisk;
};

void AddInterfaces(const GUID& interfaceClass, uint32_t dwType, std::vector<SScsiDevice>& devices) {
  HDEVINFO hInfo = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (hInfo == INVALID_HANDLE_VALUE) return;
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
    const size_t nMaxChars = (dwNeeded - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
    std::string name = win32::ToUtf8(std::wstring_view(pDetail->DevicePath, wcsnlen(pDetail->DevicePath, nMaxChars)));
    // USB storage only: "\\?\usbstor#disk&ven_...#...".
    if (_strnicmp(name.c_str(), "\\\\?\\usbstor#", 12) == 0) devices.push_back({name, dwType});
  }
  SetupDiDestroyDeviceInfoList(hInfo);
}

}  // namespace

int EnumScsiDevices(std::vector<SScsiDevice>& devices) {
  devices.clear();
  AddInterfaces(GUID_DEVINTERFACE_DISK, kScsiTypeDisk, devices);
  AddInterfaces(GUID_DEVINTERFACE_CDROM, kScsiTypeCdrom, devices);
  return 0;
}

std::unique_ptr<IScsiPort> CreateScsiPort() { return std::unique_ptr<IScsiPort>(new (std::nothrow) CWinScsiPort()); }

}  // namespace plat
