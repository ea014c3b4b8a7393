/*
 * Records in shared memory which process and engine last set a token's symmetric context, and
 * answers whether a given pair is still that one. Open must succeed first; without an entry
 * SetOwner does nothing and IsOwner answers false.
 */
#include "core/CardSymmContext.h"

#include <string>

#include "device/Device.h"
#include "runtime/Log.h"

bool CCardSymmContext::Open(const char* szDevName) {
  // Closed before the name is checked, so a failed Open cannot leave the entry of an earlier token
  // in use.
  m_memory.Close();
  char szMutexName[CDevice::kDeviceMutexNameSize] = {};
  if (szDevName == nullptr ||
      CDevice::_FormatDeviceMutexName(szDevName, szMutexName, sizeof szMutexName) != QVR_OK)
    return false;
  const std::string name = std::string(szMutexName) + "-SymmContext";
  const plat::ObjResult res = m_memory.Open(name, sizeof(SEntry), true);
  if (res != plat::ObjResult::kOk) {
    QVLOG_WRN("CCardSymmContext::Open %s failed (%u); every data command re-sends its init.",
              name.c_str(), static_cast<uint32_t>(res));
    return false;
  }
  return true;
}

bool CCardSymmContext::IsOwner(uint32_t dwProcessID, uint32_t dwEngineTag) const {
  const SEntry* pEntry = Entry();
  // Process id 0 marks an entry that Clear has emptied, so it never counts as an owner, even when
  // the caller passes 0 too.
  return pEntry != nullptr && dwProcessID != 0 && pEntry->dwProcessID == dwProcessID &&
         pEntry->dwEngineTag == dwEngineTag;
}

void CCardSymmContext::SetOwner(uint32_t dwProcessID, uint32_t dwEngineTag) {
  if (SEntry* pEntry = Entry()) {
    pEntry->dwProcessID = dwProcessID;
    pEntry->dwEngineTag = dwEngineTag;
  }
}
