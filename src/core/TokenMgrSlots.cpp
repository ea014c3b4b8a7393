// The token manager's slot numbering: the supported devices present, kept
// in step with the slot-information memory that every process shares, and
// the slot list, name lists and slot status answered from that memory.

#include <algorithm>
#include <cstring>

#include "core/SlotInfoShareMemory.h"
#include "core/TokenMgr.h"
#include "core/monitor/MonitorDev.h"
#include "core/token/Token.h"
#include "device/Device.h"
#include "runtime/Log.h"

namespace {

// 8 names of 260 bytes.
constexpr uint32_t kDevNameListSize = QV_MAX_DEV_SUM * QV_DEV_NAME_SIZE;

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Rebuilds m_devList, which costs a device open and possibly a card read for each name. With
// monitoring on, an unchanged stamp avoids this; with it off, each call enumerates.
QVRESULT CTokenMgr::__RefreshDevList() {
  CMonitorDev* pMonitor = Monitor();
  if (m_bMonitoring != 0 && pMonitor->GetEnumStamp() == m_dwLastEnumStamp) return QVR_OK;
  m_devList.clear();
  std::vector<char> names(kDevNameListSize, '\0');
  uint32_t ulLen = kDevNameListSize;
  const QVRESULT rv = pMonitor->GetDevNameList(names.data(), &ulLen);
  if (rv != QVR_OK) return rv;
  // Taken over only after the names were obtained. A failed query keeps the old stamp, so a change
  // not yet handled still shows at the next call.
  m_dwLastEnumStamp = pMonitor->GetEnumStamp();
  const char* p = names.data();
  const char* pEnd = names.data() + std::min<size_t>(ulLen, names.size());
  // The names lie end to end, each with its zero, and an empty one ends the list. In "ab\0cd\0\0"
  // the first name moves p from 0 to 3, the second to 6, where the zero stops the loop.
  while (p < pEnd && *p != '\0') {
    const std::string name(p, strnlen(p, static_cast<size_t>(pEnd - p)));
    p += name.size() + 1;
    uint32_t bPKCS11 = 0;
    uint32_t bCSP = 0;
    // A device that cannot be read, is not formatted or offers neither interface is left out.
    // While monitoring is on it is not tried again until the stamp changes.
    if (CheckDeviceSupportPKCS11AndCSP(name.c_str(), &bPKCS11, &bCSP) == QVR_OK)
      m_devList.push_back({name, bPKCS11, bCSP});
  }
  return QVR_OK;
}

// Expects m_lock to be held. A null pulSlotIDs asks for the count alone; a list too small gets
// QVR_BUFFER_TOO_SMALL with the needed count in *pulCount.
QVRESULT CTokenMgr::__GetSlotList(uint32_t* pulSlotIDs, uint32_t dwMask, uint32_t* pulCount, uint32_t bDynamic) {
  if (pulCount == nullptr) return QVR_INVALID_PARAM;
  // The fixed list is the numbers from 1 up, whatever is plugged in; neither the mask nor the slot
  // memory plays a part.
  if (bDynamic == 0) {
    if (pulSlotIDs != nullptr && *pulCount < QV_FIXED_SLOT_COUNT) {
      *pulCount = QV_FIXED_SLOT_COUNT;
      return QVR_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; pulSlotIDs != nullptr && i < QV_FIXED_SLOT_COUNT; ++i) pulSlotIDs[i] = i + 1;
    *pulCount = QV_FIXED_SLOT_COUNT;
    return QVR_OK;
  }

  // Done before the slot memory is locked, so other processes need not wait for the card reads
  // made here.
  QVRESULT rv = __RefreshDevList();
  if (rv != QVR_OK) {
    QVLOG_ERR("IDevice::EnumDevice failed. qvrv = 0x%08x", rv);
    return rv;
  }
  std::vector<std::string> present;
  for (const TokenMgrDevEntry& entry : m_devList) {
    // One interface both asked for and offered is enough. A device with PKCS#11 only is dropped
    // under a mask of CSP only.
    const bool bAdmitted = ((dwMask & QV_TOKEN_MASK_CSP) != 0 && entry.bCSP != 0) ||
                           ((dwMask & QV_TOKEN_MASK_PKCS11) != 0 && entry.bPKCS11 != 0);
    if (bAdmitted && !Contains(present, entry.name)) present.push_back(entry.name);
  }

  std::vector<uint32_t> slotIDs;
  {
    CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
    CSlotInfoShareMemory::CAutoLock hold(*pSlots);
    // The first process to get here fills the memory with its own list; later ones compare theirs
    // with what is recorded.
    if (pSlots->IsInitialized() == 0 && pSlots->InitSlotInfos(present) == 0) {
      QVLOG_ERR("CSlotInfoShareMemory::GetInstance()->InitSlotInfos failed.");
      return QVR_FAILED;
    }
    std::vector<std::string> recorded;
    pSlots->GetDevNames(recorded);
    // One call either adds or frees. Present {A, B} against recorded {A} adds B; present {A}
    // against {A, B} frees B. At equal counts it frees what is gone.
    if (present.size() > recorded.size()) {
      for (const std::string& name : present) {
        if (!Contains(recorded, name)) pSlots->AddDevice(name.c_str());
      }
    } else {
      for (const std::string& name : recorded) {
        uint32_t ulSlotID = 0;
        if (!Contains(present, name) && pSlots->FindByDevName(name.c_str(), &ulSlotID) != 0)
          pSlots->FreeSlot(ulSlotID);
      }
    }
    // Read back under the same lock, so the list shows the memory just as this call left it.
    if (pSlots->GetSlotIDs(slotIDs) == 0) {
      QVLOG_ERR("CSlotInfoShareMemory::GetInstance()->GetSlotIDs failed.");
      return QVR_FAILED;
    }
  }

  // An open token whose slot went loses the open table's reference.
  for (auto it = m_openTokens.begin(); it != m_openTokens.end();) {
    if (std::find(slotIDs.begin(), slotIDs.end(), it->first) != slotIDs.end()) {
      ++it;
      continue;
    }
    IToken* pToken = it->second;
    // The entry leaves the table before the reference is released, so the table does not hold a
    // pointer to a destroyed token. Erasing also yields the next valid iterator.
    it = m_openTokens.erase(it);
    ReleaseTokenRef(pToken, nullptr, 0);
  }
  // Tells GetSlotStatus that it need not build the list itself.
  m_bSlotListBuilt = 1;

  const auto ulCount = static_cast<uint32_t>(slotIDs.size());
  if (pulSlotIDs != nullptr && *pulCount < ulCount) rv = QVR_BUFFER_TOO_SMALL;
  if (pulSlotIDs != nullptr && rv == QVR_OK) std::copy(slotIDs.begin(), slotIDs.end(), pulSlotIDs);
  *pulCount = ulCount;
  return rv;
}

QVRESULT CTokenMgr::GetDevList(uint32_t dwMask, uint32_t bDynamic, uint32_t* pulSlotIDs, uint32_t* pulCount) {
  CNSAutoLock lock(&m_lock);
  const QVRESULT rv = __GetSlotList(pulSlotIDs, dwMask, pulCount, bDynamic);
  if (rv != QVR_OK) QVLOG_ERR("CTokenMgr:GetDevList#__GetSlotList failed. qvrv=0x%08x", rv);
  return rv;
}

// A null pszNames asks for the count. *pulCount counts names, not bytes, and each name takes
// QV_NAME_LIST_ENTRY_SIZE bytes of the buffer.
QVRESULT CTokenMgr::GetNameList(uint32_t dwType, uint32_t dwMask, const void* /*pReserved*/, char* pszNames,
                                uint32_t* pulCount) {
  if (pulCount == nullptr) return QVR_INVALID_PARAM;
  CNSAutoLock lock(&m_lock);
  if (dwType == QV_NAME_LIST_DISPLAY) return GetNamesByDisplayName(pszNames, pulCount, dwMask);
  if (dwType == QV_NAME_LIST_DEV_PATH) return GetNamesByDevName(pszNames, pulCount, dwMask);
  return QVR_INVALID_PARAM;
}

QVRESULT CTokenMgr::GetNamesByDevName(char* pszNames, uint32_t* pulCount, uint32_t dwMask) {
  return GetNamesOfSlots(pszNames, pulCount, dwMask, false);
}

QVRESULT CTokenMgr::GetNamesByDisplayName(char* pszNames, uint32_t* pulCount, uint32_t dwMask) {
  return GetNamesOfSlots(pszNames, pulCount, dwMask, true);
}

QVRESULT CTokenMgr::GetNamesOfSlots(char* pszNames, uint32_t* pulCount, uint32_t dwMask, bool bDisplayNames) {
  uint32_t ulNeeded = 0;
  // Called for two things: to bring the slot memory in step with the devices, and to learn how
  // many slots are used.
  __GetSlotList(nullptr, dwMask, &ulNeeded, 1);
  if (pszNames == nullptr) {
    *pulCount = ulNeeded;
    return QVR_OK;
  }
  if (*pulCount < ulNeeded) {
    *pulCount = ulNeeded;
    return QVR_BUFFER_TOO_SMALL;
  }
  // Every used slot, whatever the mask: the list may have changed in
  // another process since the slot list was built.
  CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
  std::vector<std::string> names;
  const uint32_t bListed = bDisplayNames ? pSlots->GetDisplayNames(names) : pSlots->GetDevNames(names);
  if (bListed == 0) return QVR_FAILED;
  // Bounded by the caller's room and not by the earlier count: with room for 3 and 4 slots used by
  // now, 3 names are copied.
  const auto ulCopied = static_cast<uint32_t>(std::min<size_t>(names.size(), *pulCount));
  for (uint32_t i = 0; i < ulCopied; ++i) {
    char* pEntry = pszNames + size_t{i} * QV_NAME_LIST_ENTRY_SIZE;
    // Zeroed first and filled to one byte short of its size, so the entry ends in a zero; a longer
    // name is cut.
    std::memset(pEntry, 0, QV_NAME_LIST_ENTRY_SIZE);
    std::memcpy(pEntry, names[i].data(), std::min<size_t>(names[i].size(), QV_NAME_LIST_ENTRY_SIZE - 1));
  }
  *pulCount = ulCopied;
  return QVR_OK;
}

QVRESULT CTokenMgr::GetSlotStatus(uint32_t ulSlotID, uint32_t* pdwState) {
  if (pdwState == nullptr) return QVR_INVALID_PARAM;
  CNSAutoLock lock(&m_lock);
  // Only the first call without a list enumerates devices. Later ones answer from the shared
  // memory, as the last slot list built by this or another process left it.
  if (m_bSlotListBuilt == 0) {
    m_bSlotListBuilt = 1;
    uint32_t ulCount = 0;
    __GetSlotList(nullptr, QV_TOKEN_MASK_PKCS11, &ulCount, 1);
  }
  *pdwState = CSlotInfoShareMemory::GetInstance()->IsSlotUsed(ulSlotID) != 0 ? QV_SLOT_PRESENT : QV_SLOT_EMPTY;
  return QVR_OK;
}
