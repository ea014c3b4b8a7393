#pragma once
// SetupAPI's interface listing as a fake: the interface paths of each class,
// each with the detail size it claims and whether its path ends. Put in
// place for the life of the object.
//
//   qvtest::FakeSetupApi setup;
//   setup.classes[GUID_DEVINTERFACE_DISK] = {{L"\\\\?\\usbstor#disk&ven_x&prod_y#1&2&0#{...}"}};

#include <windows.h>
#include <gtest/gtest.h>
#include <setupapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/DeviceInterfaces.h"

namespace qvtest {

struct SFakeInterface {
  std::wstring path;
  DWORD dwClaimedSize = 0;     // the detail size the first call gives (0: what the path needs)
  bool bUnterminated = false;  // the path fills the buffer without a terminator
};

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

class FakeSetupApi {
 public:
  FakeSetupApi() {
    s_pThis = this;
    m_pSaved = plat::win32::SetSetupCallsForTest(&kCalls);
  }
  ~FakeSetupApi() {
    plat::win32::SetSetupCallsForTest(m_pSaved);
    s_pThis = nullptr;
  }
  FakeSetupApi(const FakeSetupApi&) = delete;
  FakeSetupApi& operator=(const FakeSetupApi&) = delete;

  std::map<GUID, std::vector<SFakeInterface>, GuidLess> classes;
  std::optional<DWORD> listFailure;  // the last error of a listing that cannot be made

  std::vector<DWORD> flags;  // of each listing
  int nOpenLists = 0;        // made and not destroyed

 private:
  static constexpr size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

  struct SList {
    GUID cls;
  };

  static const SFakeInterface* Find(HDEVINFO h, const SP_DEVICE_INTERFACE_DATA* pIface) {
    const auto* pList = static_cast<const SList*>(h);
    const auto& list = s_pThis->classes[pList->cls];
    return pIface->Reserved < list.size() ? &list[pIface->Reserved] : nullptr;
  }

  static size_t NeededSize(const SFakeInterface& i) {
    if (i.dwClaimedSize != 0) return i.dwClaimedSize;
    return kPathOffset + (i.path.size() + (i.bUnterminated ? 0 : 1)) * sizeof(wchar_t);
  }

  static inline FakeSetupApi* s_pThis = nullptr;
  static inline const plat::win32::SSetupCalls kCalls = {
      [](const GUID* pClass, PCWSTR, HWND, DWORD dwFlags) -> HDEVINFO {
        s_pThis->flags.push_back(dwFlags);
        if (s_pThis->listFailure) {
          SetLastError(*s_pThis->listFailure);
          return INVALID_HANDLE_VALUE;
        }
        ++s_pThis->nOpenLists;
        return new SList{*pClass};
      },
      [](HDEVINFO h, PSP_DEVINFO_DATA, const GUID* pClass, DWORD dwIndex, PSP_DEVICE_INTERFACE_DATA pIface) -> BOOL {
        EXPECT_EQ(pIface->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA));
        EXPECT_EQ(std::memcmp(pClass, &static_cast<SList*>(h)->cls, sizeof(GUID)), 0);
        if (dwIndex >= s_pThis->classes[*pClass].size()) {
          SetLastError(ERROR_NO_MORE_ITEMS);
          return FALSE;
        }
        pIface->Reserved = dwIndex;
        return TRUE;
      },
      [](HDEVINFO h, PSP_DEVICE_INTERFACE_DATA pIface, PSP_DEVICE_INTERFACE_DETAIL_DATA_W pDetail, DWORD dwSize,
         PDWORD pdwRequired, PSP_DEVINFO_DATA) -> BOOL {
        const SFakeInterface* pEntry = Find(h, pIface);
        if (pEntry == nullptr) return FALSE;
        const size_t nNeeded = NeededSize(*pEntry);
        if (pDetail == nullptr) {
          *pdwRequired = static_cast<DWORD>(nNeeded);
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return FALSE;
        }
        EXPECT_EQ(pDetail->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
        if (dwSize < nNeeded) {
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return FALSE;
        }
        // Never more than the buffer holds, whatever the path's length.
        const size_t nChars = std::min(pEntry->path.size(), (dwSize - kPathOffset) / sizeof(wchar_t));
        std::memcpy(pDetail->DevicePath, pEntry->path.data(), nChars * sizeof(wchar_t));
        if (!pEntry->bUnterminated && nChars < (dwSize - kPathOffset) / sizeof(wchar_t)) {
          pDetail->DevicePath[nChars] = L'\0';
        }
        return TRUE;
      },
      [](HDEVINFO h) -> BOOL {
        --s_pThis->nOpenLists;
        delete static_cast<SList*>(h);
        return TRUE;
      },
  };

  const plat::win32::SSetupCalls* m_pSaved = nullptr;
};

}  // namespace qvtest
