#include "platform/HidDevice.h"

#include <windows.h>
// The HID headers declare C functions without saying so.
extern "C" {
#include <hidsdi.h>
}

#include <cstring>
#include <new>
#include <vector>

#include "platform/NamedMutex.h"
#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/WinText.h"

namespace plat {
namespace {

using win32::kMaxInterfacePath;
constexpr ULONG kMaxValueCaps = 64;

uint32_t FromWindows(DWORD dwError) {
  switch (dwError) {
    case ERROR_SUCCESS:
      return kErrorSuccess;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return kErrorFileNotFound;
    case ERROR_ACCESS_DENIED:
      return kErrorAccessDenied;
    case ERROR_INVALID_HANDLE:
      return kErrorInvalidHandle;
    case ERROR_SEM_TIMEOUT:
      return kErrorSemTimeout;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:  // what the class driver answers once the device is gone
      return kErrorDeviceNotConnected;
    default:
      return kErrorGenFailure;
  }
}

class CWinHidDevice final : public IHidDevice {
 public:
  ~CWinHidDevice() override { Close(); }

  uint32_t Open(const char* szPath) override {
    Close();
    if (szPath == nullptr || szPath[0] == '\0' || std::strlen(szPath) > kMaxInterfacePath) return kErrorFileNotFound;
    const std::wstring path = win32::ToWide(szPath);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FromWindows(GetLastError());
    // The exchange lock: one named mutex per interface path, for every
    // opener on the machine.
    CNamedMutex lock;
    if (lock.Open(std::string("QV_HID_EXCHANGE_") + szPath) != ObjResult::kOk) {
      CloseHandle(h);
      return kErrorGenFailure;
    }
    m_hDevice = h;
    m_path = path;
    m_lock = std::move(lock);
    m_bEverOpened = true;
    return kErrorSuccess;
  }

  void Close() override {
    if (m_bLocked) Unlock();
    if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
    m_lock.Close();
  }

  bool IsOpen() const override { return m_hDevice != INVALID_HANDLE_VALUE; }

  bool IsPresent() const override {
    if (!m_bEverOpened) return false;
    HANDLE h = CreateFileW(m_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED;
    CloseHandle(h);
    return true;
  }

  uint32_t GetFeatureValueCaps(std::vector<SHidValueCaps>& caps) override {
    caps.clear();
    if (!IsOpen()) return kErrorInvalidHandle;
    PHIDP_PREPARSED_DATA pData = nullptr;
    if (!HidD_GetPreparsedData(m_hDevice, &pData)) return FromWindows(GetLastError());
    uint32_t dwResult = kErrorInvalidData;
    HIDP_CAPS hidCaps{};
    if (HidP_GetCaps(pData, &hidCaps) == HIDP_STATUS_SUCCESS && hidCaps.NumberFeatureValueCaps <= kMaxValueCaps) {
      USHORT count = hidCaps.NumberFeatureValueCaps;
      std::vector<HIDP_VALUE_CAPS> values(count > 0 ? count : 1);
      if (count == 0 || HidP_GetValueCaps(HidP_Feature, values.data(), &count, pData) == HIDP_STATUS_SUCCESS) {
        for (USHORT i = 0; i < count && i < values.size(); ++i) {
          caps.push_back({static_cast<uint8_t>(values[i].ReportID), values[i].ReportCount});
        }
        dwResult = kErrorSuccess;
      }
    }
    HidD_FreePreparsedData(pData);
    return dwResult;
  }

  uint32_t SetFeature(std::span<uint8_t> report) override {
    if (!IsOpen()) return kErrorInvalidHandle;
    if (report.empty() || report.size() > kHidMaxReportLength) return kErrorInvalidParameter;
    if (!HidD_SetFeature(m_hDevice, report.data(), static_cast<ULONG>(report.size()))) {
      return FromWindows(GetLastError());
    }
    return kErrorSuccess;
  }

  uint32_t GetFeature(std::span<uint8_t> report, uint32_t* pulRead) override {
    if (pulRead != nullptr) *pulRead = 0;
    if (!IsOpen()) return kErrorInvalidHandle;
    if (report.empty() || report.size() > kHidMaxReportLength || pulRead == nullptr) return kErrorInvalidParameter;
    if (!HidD_GetFeature(m_hDevice, report.data(), static_cast<ULONG>(report.size()))) {
      return FromWindows(GetLastError());
    }
    // The class driver fills the whole buffer.
    *pulRead = static_cast<uint32_t>(report.size());
    return kErrorSuccess;
  }

  uint32_t TryLock() override {
    if (!IsOpen()) return kErrorInvalidHandle;
    const uint32_t rc = m_lock.Wait(0);
    if (rc == kWaitObject0 || rc == kWaitAbandoned) {
      m_bLocked = true;
      return kErrorSuccess;
    }
    return rc == kWaitTimeout ? kErrorLockViolation : kErrorGenFailure;
  }

  void Unlock() override {
    if (m_bLocked) m_lock.Release();
    m_bLocked = false;
  }

 private:
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  std::wstring m_path;
  CNamedMutex m_lock;
  bool m_bLocked = false;
  bool m_bEverOpened = false;
};

}  // namespace

uint32_t EnumHidDeviceInterfaces(std::vector<std::string>& paths) {
  GUID hidClass{};
  HidD_GetHidGuid(&hidClass);
  return FromWindows(win32::ListDeviceInterfaces(hidClass, paths));
}

std::unique_ptr<IHidDevice> CreateHidDevice() { return std::unique_ptr<IHidDevice>(new (std::nothrow) CWinHidDevice()); }

}  // namespace plat
