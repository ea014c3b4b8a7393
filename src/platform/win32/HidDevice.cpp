/*
 * Opens a HID interface through the replaceable table of system calls, exchanges feature reports
 * with it and offers a named mutex that keeps exchanges of different openers apart. Open gains
 * both the device handle and the mutex or neither, and the report calls and TryLock answer
 * kErrorInvalidHandle while the device is closed. The report calls do not check that the lock is
 * held, so holding it around an exchange is the caller's part. Windows errors are folded into the
 * platform's own codes before they are returned.
 */
#include "platform/HidDevice.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/NamedMutex.h"
#include "platform/win32/DeviceInterfaces.h"
#include "platform/win32/HidCalls.h"
#include "platform/win32/ReplaceableCalls.h"
#include "platform/win32/WinText.h"

namespace plat {
namespace win32 {
namespace {

const SHidCalls& SystemHidCalls() {
  static const SHidCalls calls = {&::CreateFileW,      &::CloseHandle,   &::HidD_GetPreparsedData,
                                  &::HidD_FreePreparsedData, &::HidP_GetCaps, &::HidP_GetValueCaps,
                                  &::HidD_SetFeature, &::HidD_GetFeature};
  return calls;
}

// Constant initialisation makes the table usable even from constructors of other static objects.
constinit CReplaceableCalls<SHidCalls, &SystemHidCalls> g_hidCalls;

}  // namespace

const SHidCalls& HidCalls() { return g_hidCalls.Get(); }
const SHidCalls* SetHidCallsForTest(const SHidCalls* pCalls) { return g_hidCalls.Replace(pCalls); }

}  // namespace win32

namespace {

using win32::HidCalls;
using win32::kMaxInterfacePath;
constexpr ULONG kMaxValueCaps = 64;
// Every HID interface path SetupAPI gives starts so, whatever the bus.
constexpr char kHidPathPrefix[] = "\\\\?\\hid#";
// Leaves out the terminating zero: the array holds 9 bytes and the prefix is 8 characters, so the
// comparison ends at the '#'.
constexpr size_t kHidPathPrefixLength = sizeof kHidPathPrefix - 1;

// Several Windows codes share one result, and a code not listed becomes kErrorGenFailure, so the
// exact cause cannot be recovered from the result.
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

// The result of a call that failed: never success, also when the call left
// no error behind.
uint32_t LastFailure() {
  // The thread's last error must be read straight after the failed call, before a clean-up call
  // such as CloseHandle can overwrite it.
  const uint32_t dwError = FromWindows(GetLastError());
  return dwError == kErrorSuccess ? kErrorGenFailure : dwError;
}

class CWinHidDevice final : public IHidDevice {
 public:
  ~CWinHidDevice() override { Close(); }

  uint32_t Open(const char* szPath) override {
    // An earlier device is given up first, so a failed Open leaves the object closed, not on the
    // old device.
    Close();
    // Only a HID interface path is opened, never another file or device.
    if (szPath == nullptr || std::strlen(szPath) > kMaxInterfacePath ||
        _strnicmp(szPath, kHidPathPrefix, kHidPathPrefixLength) != 0) {
      return kErrorFileNotFound;
    }
    const std::wstring path = win32::ToWide(szPath);
    // Sharing for read and write lets other openers hold the same interface, which is why
    // exchanges need the mutex below.
    HANDLE h = HidCalls().pfnCreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastFailure();
    // The exchange lock: one named mutex per interface path, for every
    // opener on the machine.
    CNamedMutex lock;
    if (lock.Open(std::string("QV_HID_EXCHANGE_") + szPath) != ObjResult::kOk) {
      HidCalls().pfnCloseHandle(h);
      return kErrorGenFailure;
    }
    // The members change only once handle and mutex are both in hand, so the early returns above
    // leave nothing half open.
    m_hDevice = h;
    m_path = path;
    m_lock = std::move(lock);
    m_bEverOpened = true;
    return kErrorSuccess;
  }

  void Close() override {
    // Closing a mutex handle does not release ownership, so the lock has to go before m_lock is
    // closed. As only the owning thread can release it, this belongs on the thread that took the
    // lock.
    if (m_bLocked) Unlock();
    if (m_hDevice != INVALID_HANDLE_VALUE) HidCalls().pfnCloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
    m_lock.Close();
  }

  bool IsOpen() const override { return m_hDevice != INVALID_HANDLE_VALUE; }

  // Probes by opening the last opened path anew, so it also works after Close and notices a device
  // that was unplugged while m_hDevice is still held. An access of 0 asks for neither reading nor
  // writing.
  bool IsPresent() const override {
    if (!m_bEverOpened) return false;
    HANDLE h = HidCalls().pfnCreateFile(m_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr);
    // A refusal still proves that the interface exists.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED;
    HidCalls().pfnCloseHandle(h);
    return true;
  }

  uint32_t GetFeatureValueCaps(std::vector<SHidValueCaps>& caps) override {
    // Entries are added only on the way to success, so a failure leaves the list empty.
    caps.clear();
    if (!IsOpen()) return kErrorInvalidHandle;
    const win32::SHidCalls& calls = HidCalls();
    PHIDP_PREPARSED_DATA pData = nullptr;
    if (!calls.pfnGetPreparsedData(m_hDevice, &pData)) return LastFailure();
    uint32_t dwResult = kErrorInvalidData;
    HIDP_CAPS hidCaps{};
    // More than 64 value capabilities are refused as kErrorInvalidData before anything is
    // allocated for them.
    if (calls.pfnGetCaps(pData, &hidCaps) == HIDP_STATUS_SUCCESS && hidCaps.NumberFeatureValueCaps <= kMaxValueCaps) {
      USHORT count = hidCaps.NumberFeatureValueCaps;
      std::vector<HIDP_VALUE_CAPS> values(count > 0 ? count : 1);
      // With no feature values the query is skipped and the empty list counts as success.
      // Otherwise count goes in as the capacity and comes back as the number filled in, hence the
      // two bounds of the loop.
      if (count == 0 || calls.pfnGetValueCaps(HidP_Feature, values.data(), &count, pData) == HIDP_STATUS_SUCCESS) {
        for (USHORT i = 0; i < count && i < values.size(); ++i) {
          caps.push_back({static_cast<uint8_t>(values[i].ReportID), values[i].ReportCount});
        }
        dwResult = kErrorSuccess;
      }
    }
    calls.pfnFreePreparsedData(pData);
    return dwResult;
  }

  // The first byte is the report ID and counts towards the length, so even the shortest report has
  // one byte.
  uint32_t SetFeature(std::span<uint8_t> report) override {
    if (!IsOpen()) return kErrorInvalidHandle;
    if (report.empty() || report.size() > kHidMaxReportLength) return kErrorInvalidParameter;
    if (!HidCalls().pfnSetFeature(m_hDevice, report.data(), static_cast<ULONG>(report.size()))) return LastFailure();
    return kErrorSuccess;
  }

  // On entry the first byte of the buffer names the report ID wanted. The count is zeroed before
  // the checks, so it reads 0 after a failure.
  uint32_t GetFeature(std::span<uint8_t> report, uint32_t* pulRead) override {
    if (pulRead != nullptr) *pulRead = 0;
    if (!IsOpen()) return kErrorInvalidHandle;
    if (report.empty() || report.size() > kHidMaxReportLength || pulRead == nullptr) return kErrorInvalidParameter;
    if (!HidCalls().pfnGetFeature(m_hDevice, report.data(), static_cast<ULONG>(report.size()))) return LastFailure();
    // The class driver fills the whole buffer.
    *pulRead = static_cast<uint32_t>(report.size());
    return kErrorSuccess;
  }

  uint32_t TryLock() override {
    if (!IsOpen()) return kErrorInvalidHandle;
    const uint32_t rc = m_lock.Wait(0);
    // An abandoned mutex is owned by the waiter too; treating it as a failure would leave it held
    // with nobody to release it.
    if (rc == kWaitObject0 || rc == kWaitAbandoned) {
      m_bLocked = true;
      return kErrorSuccess;
    }
    return rc == kWaitTimeout ? kErrorLockViolation : kErrorGenFailure;
  }

  void Unlock() override {
    // The flag turns an Unlock without a lock, or a second one, into a no-op.
    if (m_bLocked) m_lock.Release();
    m_bLocked = false;
  }

 private:
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  // Kept past Close for IsPresent, until the next successful Open replaces it.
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

// Yields a null pointer when memory runs out, so the result needs a check.
std::unique_ptr<IHidDevice> CreateHidDevice() { return std::unique_ptr<IHidDevice>(new (std::nothrow) CWinHidDevice()); }

}  // namespace plat
