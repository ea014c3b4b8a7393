/*
 * Opens or creates a named shared memory section and maps all of it into the process until Close.
 * Open first drops what the object held, then lets OpenNamedObject run the callback that makes or
 * opens the mapping. The members are filled only after the view is mapped and its size checked, so
 * a failed Open leaves the object closed.
 */
#include "platform/SharedMemory.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/ObjectNames.h"

namespace plat {

struct CSharedMemory::SHold {
  HANDLE hMapping = nullptr;
};


// Rounds up to whole 4096-byte pages: 1 gives 4096, 4097 gives 8192, and 0 stays 0.
uint64_t SharedMemoryExtent(uint64_t nSize) {
  constexpr uint64_t kPage = 4096;
  return (nSize + kPage - 1) / kPage * kPage;
}

CSharedMemory::CSharedMemory() = default;

CSharedMemory::~CSharedMemory() { Close(); }

ObjResult CSharedMemory::Open(std::string_view name, size_t nSize, bool bCreate) {
  Close();
  if (bCreate && nSize == 0) return ObjResult::kInvalidParam;
  win32::SOpenedObject opened;
  const uint64_t qwSize = nSize;
  const ObjResult r = win32::OpenNamedObject(
      name,
      [&](const std::wstring& kernelName, SECURITY_ATTRIBUTES* pSa, bool& bExisted) -> HANDLE {
        if (!bCreate) {
          bExisted = true;
          HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, kernelName.c_str());
          // Another user's object that refuses us counts as taken, not as
          // a namespace we may not use.
          return h;
        }
        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, pSa, PAGE_READWRITE, static_cast<DWORD>(qwSize >> 32),
                                      static_cast<DWORD>(qwSize & 0xFFFFFFFFu), kernelName.c_str());
        // Creating a name that exists still returns a valid handle; only the last error tells, so
        // it is read before any other call.
        bExisted = h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
        return h;
      },
      opened);
  if (r != ObjResult::kOk) return r;

  // The whole mapping, whose size the view's region gives in pages: sizes
  // compare in whole pages.
  void* pView = MapViewOfFile(opened.h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (pView == nullptr) {
    const DWORD dwError = GetLastError();
    CloseHandle(opened.h);
    return win32::FromWindowsError(dwError);
  }
  MEMORY_BASIC_INFORMATION region{};
  // A size of 0 accepts whatever is mapped. Asking for 5000 bytes matches a region of 8192, since
  // both round to 8192.
  if (VirtualQuery(pView, &region, sizeof region) != sizeof region || region.RegionSize == 0 ||
      (nSize != 0 && SharedMemoryExtent(region.RegionSize) != SharedMemoryExtent(qwSize))) {
    UnmapViewOfFile(pView);
    CloseHandle(opened.h);
    return ObjResult::kWrongSize;
  }
  // The caller's exact size is kept when given, not the page-rounded one.
  const uint64_t qwActual = nSize != 0 ? qwSize : region.RegionSize;
  m_pHold = std::make_unique<SHold>();
  m_pHold->hMapping = opened.h;
  m_pView = pView;
  m_nSize = static_cast<size_t>(qwActual);
  m_bCreated = opened.bCreated;
  m_bRedirected = opened.bRedirected;
  m_objectName = opened.objectName;
  return ObjResult::kOk;
}

void CSharedMemory::Close() {
  if (m_pView != nullptr) UnmapViewOfFile(m_pView);
  if (m_pHold && m_pHold->hMapping != nullptr) CloseHandle(m_pHold->hMapping);
  m_pHold.reset();
  m_pView = nullptr;
  m_nSize = 0;
  m_bCreated = false;
  m_bRedirected = false;
  m_objectName.clear();
}

}  // namespace plat
