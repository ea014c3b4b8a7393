/*
 * Finds attached tokens by device type and turns a device name into an opened device object.
 * Enumeration runs the discovery function registered for each requested type and records which
 * type each name belongs to; creation looks the name up there, picks that type's maker, opens the
 * device and sets up its command builder. The name map and the table of type functions are shared
 * by the whole process and are used under the lock from GetCsDevice. A name therefore has to be
 * enumerated before it can be opened, except that creation makes one HID pass itself for a name it
 * does not know.
 */
#include "device/DeviceFactory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "device/transport/DevCCID.h"
#include "device/transport/DevHID.h"
#include "device/transport/DevSD.h"
#include "device/transport/DevUdk.h"
#include "device/transport/PcscContext.h"
#include "platform/NoDestroy.h"
#include "runtime/Log.h"
#include "runtime/ProcessLocks.h"

namespace {

// Enumeration walks the types in this order.
constexpr std::array<uint32_t, 5> kWalkOrder = {QV_DEV_TYPE_UDK_DISK, QV_DEV_TYPE_UDK_CDROM, QV_DEV_TYPE_CCID,
                                                QV_DEV_TYPE_HID, QV_DEV_TYPE_SD};

// These give the table plain functions of one signature, whichever class does the creating.
CDevice* MakeDevHID() { return CDevHID::Create(); }
CDevice* MakeDevCCID() { return CDevCCID::Create(); }
CDevice* MakeDevSD() { return CDevSD::Create(); }
CDevice* MakeDevUdk() { return CDevUdk::Create(); }

// By type bit: 1, 2, 4, 8, 16.
struct SDevTypeTable {
  // The position of an entry must match what TypeIndex returns for its type. Both UDK types share
  // a maker and differ only in how they are discovered.
  std::array<SDevTypeOps, 5> ops = {{
      {EnumUdkDisks, MakeDevUdk},
      {EnumUdkCdroms, MakeDevUdk},
      {EnumHidDevices, MakeDevHID},
      {EnumCcidReaders, MakeDevCCID},
      {DiscoverSdDrives, MakeDevSD},
  }};
};

// The index of a single type bit, or -1.
int TypeIndex(uint32_t dwType) {
  // Only an exact single type matches: a mask combining types, such as 1 | 4, falls to the default
  // and gives -1.
  switch (dwType) {
    case QV_DEV_TYPE_UDK_DISK: return 0;
    case QV_DEV_TYPE_UDK_CDROM: return 1;
    case QV_DEV_TYPE_HID: return 2;
    case QV_DEV_TYPE_CCID: return 3;
    case QV_DEV_TYPE_SD: return 4;
    default: return -1;
  }
}

// Everything below lives until exit (exit-time destructors may still
// enumerate) and is guarded by g_csDevice.
SDevTypeTable& TypeTable() {
  static plat::CNoDestroy<SDevTypeTable> table;
  return *table;
}

// g_DevNameTypeMap: device name (byte-wise, case-sensitive) to type bit.
std::map<std::string, uint32_t>& DevNameTypeMap() {
  static plat::CNoDestroy<std::map<std::string, uint32_t>> map;
  return *map;
}

// The match lists. Constants that nothing builds or destroys, so that a
// caller at any time (several threads at first, a thread still working while
// the process exits) finds them whole.
constexpr std::string_view kUdkDiskMatches = "PROD_QUORVANT_KEY|PROD_USB_KEY";
constexpr std::string_view kUdkCdromMatches = "PROD_QUORVANT_KEY|PROD_QVK640_KEY";
constexpr std::string_view kHidMatches = "VID_5E3A&PID_1011";
constexpr std::string_view kCcidMatches = "QUORVANT SMARTCARD READER|QUORVANT QVK640 SMARTCARD READER";

// Calls fn with every entry of a "|"-separated list: each '|' ends an entry
// (so empty entries between bars are kept); a non-empty tail is the last.
template <class F>
void ForEachListEntry(std::string_view list, F&& fn) {
  // "A||B" yields "A", an empty entry and "B", while "A|" yields only "A", since nothing follows
  // the last bar.
  size_t nStart = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != '|') continue;
    fn(list.substr(nStart, i - nStart));
    nStart = i + 1;
  }
  if (nStart < list.size()) fn(list.substr(nStart));
}

// The type is copied out while the lock is held, so no iterator outlives it and a later
// enumeration may clear the map freely.
QVRESULT LookupLocked(const char* szDevName, uint32_t* pdwType) {
  CNSAutoLock lock(&GetCsDevice());
  const auto& map = DevNameTypeMap();
  auto it = map.find(szDevName);
  if (it == map.end()) return QVR_DEVICE_REMOVED;
  *pdwType = it->second;
  return QVR_OK;
}

}  // namespace

// The old entries go first, so a null or empty list leaves the vector empty.
void SplitString(std::vector<std::string>& entries, const char* szList) {
  entries.clear();
  if (szList == nullptr) return;
  ForEachListEntry(szList, [&](std::string_view entry) { entries.emplace_back(entry); });
}

bool IsSupportedDevice(const char* szPath, uint32_t dwType, uint32_t /*dwReserved*/) {
  if (szPath == nullptr) return false;
  char szText[QV_DEV_NAME_SIZE] = {};
  // Only the first QV_DEV_NAME_SIZE - 1 characters take part in the match; an identifier further
  // along the path is not seen.
  const size_t nLen = strnlen(szPath, QV_DEV_NAME_SIZE - 1);
  for (size_t i = 0; i < nLen; ++i) {
    // Both changes make the comparison independent of how the path is spelled:
    // \\?\hid#vid_5e3a&pid_1011 becomes ##?#HID#VID_5E3A&PID_1011, which contains the HID entry.
    // Only ASCII letters are changed, whatever the locale.
    char c = szPath[i] == '\\' ? '#' : szPath[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    szText[i] = c;
  }
  std::string_view list;
  switch (dwType) {
    // No list applies to this type; any path that is not null is accepted.
    case QV_DEV_TYPE_SD: return true;
    case QV_DEV_TYPE_UDK_DISK: list = kUdkDiskMatches; break;
    case QV_DEV_TYPE_UDK_CDROM: list = kUdkCdromMatches; break;
    case QV_DEV_TYPE_HID: list = kHidMatches; break;
    case QV_DEV_TYPE_CCID: list = kCcidMatches; break;
    default: return false;
  }
  const std::string_view text(szText, nLen);
  bool bFound = false;
  ForEachListEntry(list, [&](std::string_view entry) { bFound = bFound || text.find(entry) != std::string_view::npos; });
  return bFound;
}

// Returns a copy, so the caller can run the functions after the lock is released. An unknown type
// gives an empty record, which CreateDeviceByType detects by its null maker.
SDevTypeOps GetDevTypeOps(uint32_t dwType) {
  const int i = TypeIndex(dwType);
  if (i < 0) return {};
  CNSAutoLock lock(&GetCsDevice());
  return TypeTable().ops[static_cast<size_t>(i)];
}

// Hands back the previous functions so that a caller can put them back later. A null discovery
// function makes enumeration skip the type; a null maker makes creation fail with
// QVR_DEVICE_TYPE_INVALID.
SDevTypeOps SetDevTypeOps(uint32_t dwType, const SDevTypeOps& ops) {
  const int i = TypeIndex(dwType);
  if (i < 0) return {};
  CNSAutoLock lock(&GetCsDevice());
  return std::exchange(TypeTable().ops[static_cast<size_t>(i)], ops);
}

// 0 stands for a null or unknown name, which works because no type bit is 0.
uint32_t LookupDevNameType(const char* szDevName) {
  uint32_t dwType = 0;
  if (szDevName == nullptr || LookupLocked(szDevName, &dwType) != QVR_OK) return 0;
  return dwType;
}

void ForgetDevNames() {
  {
    // The inner block releases the lock before the shared card context is dropped, so that call
    // does not run under it.
    CNSAutoLock lock(&GetCsDevice());
    DevNameTypeMap().clear();
  }
  CPcscContext::DropShared();
}

QVRESULT IDevice::EnumDevice(uint32_t dwTypeMask, char* pszNameList, uint32_t* pulCount, uint32_t dwReserved) {
  return _EnumDevice(dwTypeMask, nullptr, pszNameList, pulCount, dwReserved);
}

QVRESULT IDevice::_EnumDevice(uint32_t dwTypeMask, DevEnumInfo* pRecords, char* pszNameList, uint32_t* pulCount,
                              uint32_t /*dwReserved*/) {
  CNSAutoLock lock(&GetCsDevice());
  auto& map = DevNameTypeMap();
  // Every enumeration replaces the known names, and this happens before the mask is checked, so
  // even a call with an invalid mask forgets them.
  map.clear();
  if ((dwTypeMask & QV_DEV_TYPE_ALL) == 0) return QVR_DEVICE_TYPE_INVALID;

  // Each type adds at most QV_MAX_DEV_SUM names, so the output never runs
  // past the 8 slots per type bit of the mask that the caller provides.
  uint32_t ulCount = 0;
  for (uint32_t dwType : kWalkOrder) {
    if ((dwTypeMask & dwType) == 0) continue;
    // The reference into the table stays valid because the lock is held for the whole walk,
    // including the discovery call; SetDevTypeOps on another thread waits until it ends.
    const SDevTypeOps& ops = TypeTable().ops[static_cast<size_t>(TypeIndex(dwType))];
    if (ops.pfnDiscover == nullptr) continue;
    char names[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE] = {};
    uint32_t ulFound = 0;
    ops.pfnDiscover(names, &ulFound, 0);  // what it reports is taken, whatever it returns
    // The clamp keeps the loop inside names and the output inside its slots, even if a discovery
    // function reports more.
    ulFound = std::min(ulFound, QV_MAX_DEV_SUM);
    for (uint32_t i = 0; i < ulFound; ++i) {
      names[i][QV_DEV_NAME_SIZE - 1] = '\0';
      // Numbering runs on across types: after two disks, the first HID device gets index 2 and the
      // third name slot.
      const uint32_t ulIndex = ulCount + i;
      // With records requested, the name list is not written and nothing enters the map, which
      // this call has already cleared.
      if (pRecords != nullptr) {
        DevEnumInfo& record = pRecords[ulIndex];
        std::memcpy(record.szName, names[i], QV_DEV_NAME_SIZE);
        record.dwDevType = dwType;
        record.dwIndex = ulIndex;
        continue;
      }
      if (pszNameList != nullptr) {
        std::memcpy(pszNameList + size_t{ulIndex} * QV_DEV_NAME_SIZE, names[i], QV_DEV_NAME_SIZE);
      }
      map.emplace(names[i], dwType);  // a name listed twice keeps its first type
    }
    ulCount += ulFound;
  }
  if (pulCount != nullptr) *pulCount = ulCount;
  return QVR_OK;
}

QVRESULT IDevice::CreateIDevice(const char* szDevName, uint32_t ulSlotID, uint32_t ulFlags, IDevice** ppDevice) {
  if (szDevName == nullptr || ppDevice == nullptr) return QVR_INVALID_PARAM;
  uint32_t dwType = 0;
  if (LookupLocked(szDevName, &dwType) != QVR_OK) {
    uint32_t ulCount = 0;
    // Only the map is wanted from this pass, so no output list is given. It clears the map first,
    // so afterwards only HID names are known. The second lookup decides the outcome, whatever the
    // pass returned.
    _EnumDevice(QV_DEV_TYPE_HID, nullptr, nullptr, &ulCount, 0);
    if (LookupLocked(szDevName, &dwType) != QVR_OK) {
      QVLOG_ERR("CreateIDevice %s is not exist.", szDevName);
      return QVR_DEVICE_REMOVED;
    }
  }
  return CreateDeviceByType(szDevName, dwType, ulSlotID, ulFlags, ppDevice, 1);
}

// Makes, opens and initialises a device in that order. *ppDevice is written only after all three
// succeed; from then on the caller holds the object. On an earlier failure it is released here and
// *ppDevice keeps its old value.
QVRESULT CreateDeviceByType(const char* szDevName, uint32_t dwType, uint32_t ulSlotID, uint32_t /*ulFlags*/,
                            IDevice** ppDevice, uint32_t ulOpenMode) {
  if (szDevName == nullptr || ppDevice == nullptr) return QVR_INVALID_PARAM;
  const PFN_DEV_MAKE pfnMake = GetDevTypeOps(dwType).pfnMake;
  if (pfnMake == nullptr) return QVR_DEVICE_TYPE_INVALID;
  CDevice* pDevice = pfnMake();
  if (pDevice == nullptr) return QVR_NO_MEMORY;

  QVRESULT rv = pDevice->OpenDevice(szDevName, ulSlotID, ulOpenMode);
  if (rv != QVR_OK) {
    QVLOG_ERR("Open %s failed. rv = 0x%08lx", szDevName, static_cast<unsigned long>(rv));
    pDevice->Release();
    return rv;
  }
  // This follows the open, once the device can be talked to; if it fails, the opened device is
  // given up as well.
  rv = pDevice->InitCommandBuilder();
  if (rv != QVR_OK) {
    QVLOG_ERR("Init %s failed. rv = 0x%08lx", szDevName, static_cast<unsigned long>(rv));
    pDevice->Release();
    return rv;
  }
  *ppDevice = pDevice;
  return QVR_OK;
}
