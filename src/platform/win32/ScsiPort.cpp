/*
 * Lists USB storage devices and sends SCSI commands to them through the Windows pass-through
 * request. Open accepts only a name found in a fresh listing, which also supplies the device type,
 * and PassThrough then works on the handle it keeps. Errors come back as errno values, while a
 * command that the device itself rejects is a success with its SCSI status and sense data filled
 * in. The system functions come from a replaceable table.
 */
#include "platform/ScsiPort.h"

#include <windows.h>
#include <devguid.h>
#include <initguid.h>
#include <ntddscsi.h>
#include <winioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <algorithm>
#include <new>
#include <vector>

#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/ReplaceableCalls.h"
#include "platform/win32/ScsiCalls.h"
#include "platform/win32/WinText.h"

namespace plat {
namespace win32 {
namespace {

const SScsiCalls& SystemScsiCalls() {
  static const SScsiCalls calls = {&::CreateFileW, &::CloseHandle, &::DeviceIoControl};
  return calls;
}

constinit CReplaceableCalls<SScsiCalls, &SystemScsiCalls> g_scsiCalls;

}  // namespace

const SScsiCalls* SetScsiCallsForTest(const SScsiCalls* pCalls) { return g_scsiCalls.Replace(pCalls); }

}  // namespace win32

namespace {

const win32::SScsiCalls& Calls() { return win32::g_scsiCalls.Get(); }

using win32::kMaxInterfacePath;
constexpr UCHAR kMaxCdbLength = 16;

// Codes not listed become EIO, so an unplugged device and a failed transfer look alike to the
// caller.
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
  // The driver finds this area through SenseInfoOffset, which offsetof computes, so the members
  // before it can change without touching PassThrough.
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
      // Case is ignored, as device paths are not case-sensitive. pFound points into devices, so
      // the list must stay unchanged until the type is read below.
      if (_stricmp(d.name.c_str(), szName) == 0) pFound = &d;
    }
    if (pFound == nullptr) return ENOENT;
    HANDLE h = Calls().pfnCreateFile(win32::ToWide(szName).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ToErrno(GetLastError());
    m_hDevice = h;
    // The type tells which interface class listed the device; it is not asked of the device. Close
    // leaves it in place.
    m_dwType = pFound->dwScsiType;
    return 0;
  }

  void Close() override {
    if (m_hDevice != INVALID_HANDLE_VALUE) Calls().pfnCloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
  }

  bool IsOpen() const override { return m_hDevice != INVALID_HANDLE_VALUE; }
  uint32_t GetScsiType() const override { return m_dwType; }

  // Sends one command and waits for it. The command block must have 1 to 16 bytes, and the data
  // buffer must stay valid until the call returns, since the request carries only its address.
  int PassThrough(SScsiRequest& request) override {
    if (!IsOpen()) return EBADF;
    if (request.pbCdb == nullptr || request.byCdbLen == 0 || request.byCdbLen > kMaxCdbLength) return EINVAL;
    SPassThrough pt{};
    // The size of the inner structure alone, without the filler and sense area behind it.
    pt.spt.Length = sizeof pt.spt;
    pt.spt.CdbLength = request.byCdbLen;
    pt.spt.SenseInfoLength = static_cast<UCHAR>(kScsiSenseSize);
    pt.spt.SenseInfoOffset = offsetof(SPassThrough, abSense);
    pt.spt.DataIn = request.direction == EScsiDirection::FromDevice ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    // Without data the direction has no meaning, so this overrides the choice made above.
    if (request.ulDataLen == 0) pt.spt.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    pt.spt.DataTransferLength = request.ulDataLen;
    pt.spt.DataBuffer = request.pbData;
    // Whole seconds, rounded up without overflowing.
    pt.spt.TimeOutValue = request.ulTimeoutMs / 1000 + (request.ulTimeoutMs % 1000 != 0 ? 1 : 0);
    std::memcpy(pt.spt.Cdb, request.pbCdb, request.byCdbLen);
    DWORD dwReturned = 0;
    // The same structure serves as input and output, so status and sense arrive in pt.
    if (!Calls().pfnDeviceIoControl(m_hDevice, IOCTL_SCSI_PASS_THROUGH_DIRECT, &pt, sizeof pt, &pt, sizeof pt,
                                    &dwReturned, nullptr)) {
      // The request's result fields are left untouched here, so they mean something only after a
      // return of 0.
      return ToErrno(GetLastError());
    }
    request.byStatus = pt.spt.ScsiStatus;
    request.wHostStatus = 0;
    request.wDriverStatus = 0;
    // Sense data is taken only for a status other than good, and the cap keeps the copy within
    // pt.abSense. With a length of 0 the caller's old sense bytes remain, so readers must go by
    // bySenseLen.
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
  std::vector<std::string> paths;
  win32::ListDeviceInterfaces(interfaceClass, paths);
  for (std::string& path : paths) {
    // USB storage only: "\\?\usbstor#disk&ven_...#...".
    if (_strnicmp(path.c_str(), "\\\\?\\usbstor#", 12) == 0) devices.push_back({std::move(path), dwType});
  }
}

}  // namespace

// Rebuilds the list from nothing, disks before CD-ROM drives, so a device's position may change
// between calls.
int EnumScsiDevices(std::vector<SScsiDevice>& devices) {
  devices.clear();
  AddInterfaces(GUID_DEVINTERFACE_DISK, kScsiTypeDisk, devices);
  AddInterfaces(GUID_DEVINTERFACE_CDROM, kScsiTypeCdrom, devices);
  return 0;
}

// Yields a null pointer when memory runs out.
std::unique_ptr<IScsiPort> CreateScsiPort() { return std::unique_ptr<IScsiPort>(new (std::nothrow) CWinScsiPort()); }

}  // namespace plat
