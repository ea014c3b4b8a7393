/*
 * Implements the named mutex on a kernel mutex, with OpenNamedObject choosing the name that is
 * finally used. The entry exists exactly while the mutex is open, so a null entry makes the other
 * methods report failure or empty values.
 */
#include "platform/NamedMutex.h"

#include <windows.h>

#include <new>

#include "platform/win32/ObjectNames.h"

namespace plat {

// A Windows mutex is all that the header promises: owned by a thread,
// recursive, released only by its owner and handed on as abandoned.
struct CNamedMutex::SEntry {
  HANDLE h = nullptr;
  std::string objectName;
  bool bRedirected = false;
};

namespace {
// ObjectName returns a reference, so a closed mutex needs a string that outlives the call.
const std::string& EmptyName() {
  static const std::string empty;
  return empty;
}
}  // namespace

ObjResult CNamedMutex::Open(std::string_view name, bool bInitialOwner) {
  Close();
  win32::SOpenedObject opened;
  const ObjResult r = win32::OpenNamedObject(
      name,
      [&](const std::wstring& kernelName, SECURITY_ATTRIBUTES* pSa, bool& bExisted) {
        // Windows ignores the initial-owner flag when the mutex exists already, so the caller owns
        // it at once only if it was newly created.
        HANDLE h = CreateMutexW(pSa, bInitialOwner ? TRUE : FALSE, kernelName.c_str());
        bExisted = h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
        return h;
      },
      opened);
  if (r != ObjResult::kOk) return r;
  auto* pEntry = new (std::nothrow) SEntry{opened.h, opened.objectName, opened.bRedirected};
  if (pEntry == nullptr) {
    // Nothing owns the handle yet, so it must be closed here.
    CloseHandle(opened.h);
    return ObjResult::kNoResources;
  }
  m_pEntry = pEntry;
  m_bCreated = opened.bCreated;
  return ObjResult::kOk;
}

void CNamedMutex::Close() {
  if (m_pEntry == nullptr) return;
  // This does not release a mutex the thread still owns; call Release first.
  CloseHandle(m_pEntry->h);
  delete m_pEntry;
  m_pEntry = nullptr;
  m_bCreated = false;
}

// Both kWaitObject0 and kWaitAbandoned make the thread the owner and call for a Release.
uint32_t CNamedMutex::Wait(uint32_t dwMilliseconds) {
  if (m_pEntry == nullptr) return kWaitFailed;
  const DWORD rc = WaitForSingleObject(m_pEntry->h, dwMilliseconds);
  switch (rc) {
    case WAIT_OBJECT_0:
      return kWaitObject0;
    case WAIT_ABANDONED:
      return kWaitAbandoned;
    case WAIT_TIMEOUT:
      return kWaitTimeout;
    default:
      return kWaitFailed;
  }
}

bool CNamedMutex::Release() { return m_pEntry != nullptr && ReleaseMutex(m_pEntry->h) != FALSE; }

bool CNamedMutex::Redirected() const { return m_pEntry != nullptr && m_pEntry->bRedirected; }

const std::string& CNamedMutex::ObjectName() const { return m_pEntry != nullptr ? m_pEntry->objectName : EmptyName(); }

}  // namespace plat
