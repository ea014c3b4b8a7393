// The token manager's lookup: a token by slot, display name or device path,
// found open, found cached, or opened afresh with its format record and
// application table read into the shared caches and its application
// selected as the format record's application model says.

#include <algorithm>
#include <cstring>
#include <utility>

#include "cache/Cache.h"
#include "core/SlotInfoShareMemory.h"
#include "core/TokenMgr.h"
#include "core/token/Token.h"
#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kFormatApiFlagsOffset = 2;
constexpr uint8_t kFormatAppModelOffset = 3;
constexpr uint8_t kFormatCompanionOffset = 4;
constexpr uint32_t kAppTableSize = QV_APP_ENTRY_SIZE * QV_APP_ENTRY_COUNT;
static_assert(kAppTableSize == kCacheAppTableSize);
// Interface flags below this name no application model: the legacy
// application serves.
constexpr uint8_t kFirstModelFlags = 4;

// Only one combination fails: byte 0 is not 1 and byte 1 is non-zero. Bytes {0, 0} and {1, 5} both
// pass, {0, 1} does not.
bool IsFormatted(const uint8_t* pbRecord) { return pbRecord[0] == 1 || pbRecord[1] == 0; }

// Creates the cache on first use and loads the pointer again afterwards. The result of GetICache
// is not looked at, so callers must test for null instead.
ICache* FormatCache() {
  if (g_pFormatInfoCache.load(std::memory_order_acquire) == nullptr)
    GetICache(&g_pFormatInfoCache, kCacheFormatInfoShareMemoryName, QV_CACHE_TYPE_FORMAT_INFO);
  return g_pFormatInfoCache.load(std::memory_order_acquire);
}

ICache* DeviceCache() {
  if (g_pDeviceInfoCache.load(std::memory_order_acquire) == nullptr)
    GetICache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV);
  return g_pDeviceInfoCache.load(std::memory_order_acquire);
}

// Releases a device unless it was handed on.
class CDeviceHold {
 public:
  // An empty hold releases nothing, so a failed CreateIDevice that left the pointer null needs no
  // special case.
  CDeviceHold() = default;
  ~CDeviceHold() {
    if (m_pDevice != nullptr) m_pDevice->Release();
  }
  // Not copyable, since two holds on one device would each release it.
  CDeviceHold(const CDeviceHold&) = delete;
  CDeviceHold& operator=(const CDeviceHold&) = delete;
  // For an empty hold only: a pointer written through here replaces the held one without releasing
  // it.
  IDevice** Out() { return &m_pDevice; }
  IDevice* Get() const { return m_pDevice; }
  // Clears the member as it returns the pointer, so the destructor no longer releases the device
  // and the receiver must.
  IDevice* HandOn() { return std::exchange(m_pDevice, nullptr); }

 private:
  IDevice* m_pDevice = nullptr;
};

// The application named in the format record: the first table entry of the
// same name, both compared inside their fields (card data may lack its
// zero). The used test is not applied. -1 when none.
int FindConfigApp(const uint8_t* pbRecord, const uint8_t* pbTable) {
  const char* szName = reinterpret_cast<const char*>(pbRecord + QV_FORMAT_APP_NAME_OFFSET);
  const size_t nName = strnlen(szName, QV_FORMAT_APP_NAME_SIZE);
  for (uint32_t i = 0; i < QV_APP_ENTRY_COUNT; ++i) {
    const char* szEntry = reinterpret_cast<const char*>(pbTable + i * QV_APP_ENTRY_SIZE);
    // The lengths are compared before the bytes, so that a name is not matched by an entry it
    // merely begins: "APP" (3) and "APP2" (4) differ already by length.
    if (strnlen(szEntry, QV_APP_ENTRY_SIZE) == nName && std::memcmp(szEntry, szName, nName) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// A device path from the slot memory is opened only when the discovery
// lists it now, with its form.
bool IsListedDevicePath(const char* szPath) {
  uint32_t ulCount = 0;
  // Runs before the lookup of the path. The count is not used; only a failed enumeration matters,
  // and it makes the path count as not listed.
  if (IDevice::EnumDevice(QV_DEV_TYPE_HID, nullptr, &ulCount) != QVR_OK) return false;
  const uint32_t dwType = LookupDevNameType(szPath);
  // Type 0 stands for a path the lookup does not know.
  return dwType != 0 && IsSupportedDevice(szPath, dwType);
}

}  // namespace

// Unused entries are uniformly 0xFF or uniformly zero. One deviating byte makes the entry used, so
// 0xFF throughout with a single 0x00 counts as an application.
bool CTokenMgr::IsAppEntryUsed(const uint8_t* pbEntry) {
  const uint8_t* pEnd = pbEntry + QV_APP_ENTRY_SIZE;
  const bool bAllFF = std::all_of(pbEntry, pEnd, [](uint8_t b) { return b == 0xFF; });
  const bool bAllZero = std::all_of(pbEntry, pEnd, [](uint8_t b) { return b == 0x00; });
  return !bAllFF && !bAllZero;
}

QVRESULT CTokenMgr::GetToken(const void* pID, uint32_t dwIDType, IToken** ppToken) {
  if (pID == nullptr || ppToken == nullptr) return QVR_INVALID_PARAM;
  // m_lock comes first, then the slot memory's lock inside __GetToken, then the caches' holds.
  // __GetSlotList also runs with m_lock held before it locks the slot memory; new code must keep
  // this order or risk a deadlock.
  CNSAutoLock lock(&m_lock);
  return __GetToken(pID, dwIDType, ppToken);
}

// Expects m_lock to be held, as it reads and changes both token tables. On success the caller owns
// one reference to *ppToken; on failure *ppToken is not written.
QVRESULT CTokenMgr::__GetToken(const void* pID, uint32_t dwIDType, IToken** ppToken) {
  // Held for the whole lookup, card reads included, so that no other
  // process fills or frees the slot meanwhile.
  CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
  CSlotInfoShareMemory::CAutoLock slots(*pSlots);

  uint32_t ulSlotID = 0;
  bool bFound = false;
  // dwIDType decides how pID is read: as a pointer to a 32-bit slot number, or as a
  // zero-terminated string. An unknown type ends like an unknown token, with QVR_FAILED.
  switch (dwIDType) {
    case QV_TOKEN_ID_SLOT:
      ulSlotID = *static_cast<const uint32_t*>(pID);
      bFound = pSlots->IsSlotUsed(ulSlotID) != 0;
      break;
    case QV_TOKEN_ID_DISPLAY_NAME:
      bFound = pSlots->FindByDisplayName(static_cast<const char*>(pID), &ulSlotID) != 0;
      break;
    case QV_TOKEN_ID_DEV_PATH:
      bFound = pSlots->FindByDevName(static_cast<const char*>(pID), &ulSlotID) != 0;
      break;
    default:
      break;
  }
  if (!bFound) return QVR_FAILED;

  // The open token, else the cached one, if its application can still be
  // selected; a stale one gives its slot up to a token opened afresh.
  for (std::map<uint32_t, IToken*>* pTable : {&m_openTokens, &m_cachedTokens}) {
    auto it = pTable->find(ulSlotID);
    if (it == pTable->end()) continue;
    IToken* pToken = it->second;
    // This reference goes to the caller if the switch succeeds and is given back below if it does
    // not.
    pToken->AddRef();
    if (pToken->SwitchToCurrentApp(1, 0, 0) == QVR_OK) {
      // A token found only in the cached table becomes an open one again, so the next lookup meets
      // it in the first table.
      if (pTable == &m_cachedTokens) InsertOpenToken(ulSlotID, pToken);
      *ppToken = pToken;
      return QVR_OK;
    }
    // The break that follows matters when the open table held the stale token: the cached table is
    // then not tried, and the lookup goes on to open the device.
    ReleaseTokenRef(pToken, nullptr, 0);
    RemoveCachedToken(ulSlotID);
    break;
  }

  char szPath[kSlotInfoRecordSize] = {};
  if (pSlots->GetDevName(ulSlotID, szPath, sizeof(szPath)) == 0) return QVR_FAILED;
  if (!IsListedDevicePath(szPath)) {
    QVLOG_ERR("__GetToken: the device of slot %u is not present. rv = 0x%08x", ulSlotID, QVR_DEVICE_REMOVED);
    return QVR_DEVICE_REMOVED;
  }
  // From here on, each early return releases the device through this hold.
  CDeviceHold device;
  QVRESULT rv = IDevice::CreateIDevice(szPath, ulSlotID, 0, device.Out());
  if (rv != QVR_OK) {
    QVLOG_ERR("__GetToken:Call IDevice::CreateIDevice failed. rv = 0x%08x", rv);
    return rv;
  }
  char szSN[QV_SN_TEXT_SIZE] = {};
  rv = device.Get()->GetSN(szSN);
  if (rv != QVR_OK) return rv;
  // The serial number is the key under which both shared caches file this device.
  const auto ulSNLen = static_cast<uint32_t>(strnlen(szSN, sizeof(szSN) - 1));

  // Both steps must precede __OpenApp, which reads the format record and the application table
  // from the caches and does not create them. A device whose record names neither interface stops
  // here with QVR_NOT_SUPPORTED.
  rv = __UpdateFormatShareMem(device.Get(), szSN, ulSNLen, nullptr);
  if (rv == QVR_OK) rv = __UpdateAllShareMem(device.Get(), szSN, ulSNLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("__GetToken:Call __UpdateAllShareMem failed. rv = 0x%08x", rv);
    return rv;
  }

  uint8_t bFormatFlags = 0;
  uint32_t bAppSelected = 0;
  uint16_t wAppFID = 0;
  uint32_t bTokenInit = 1;
  rv = __OpenApp(device.Get(), szSN, ulSNLen, &bFormatFlags, &bAppSelected, &wAppFID);
  // wAppFID is 0 in this case: __OpenApp either has not written it yet or has set it to 0 before
  // reporting the device as not formatted.
  if (rv == QVR_NOT_FORMATTED) {
    // No usable application: a token all the same, so that the PKCS#11
    // side can initialise it.
    bFormatFlags = QV_FORMAT_FLAGS_NONE;
    bAppSelected = 1;
    bTokenInit = 0;
  } else if (rv != QVR_OK) {
    QVLOG_ERR("__GetToken:Open App failed. rv = 0x%08x", rv);
    return rv;
  }

  IToken* pToken = nullptr;
  rv = IToken::CreateIToken(device.Get(), &pToken, szSN, ulSNLen, bFormatFlags, bAppSelected, wAppFID, bTokenInit);
  // On failure the hold still owns the device and releases it; ownership passes only after this
  // test.
  if (rv != QVR_OK) {
    QVLOG_ERR("__GetToken:IToken::CreateIToken failed. rv = 0x%08x", rv);
    return rv;
  }
  (void)device.HandOn();  // the token owns it now
  // Entered in both tables, so that a later lookup can find the token in the cached one after
  // __GetSlotList has dropped it from the open one.
  InsertOpenToken(ulSlotID, pToken);
  CacheToken(ulSlotID, pToken);
  *ppToken = pToken;
  return QVR_OK;
}

// pbRecord may be null. If given, it is filled on QVR_OK and also on QVR_NOT_SUPPORTED, which
// judges a complete record and is no read failure.
QVRESULT CTokenMgr::__UpdateFormatShareMem(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint8_t* pbRecord) {
  ICache* pCache = FormatCache();
  if (pCache == nullptr) return QVR_FAILED;
  // Held from the first look to the last store, so that two processes taking this hold do not both
  // find the record missing and read the card.
  CCacheHold hold(pCache);
  if (hold.Result() != QVR_OK) return hold.Result();

  uint8_t abRecord[kCacheFormatInfoSize] = {};
  QVRESULT rv = QVR_OK;
  // A missing record and one still marked as not read are treated alike: both are read from the
  // card.
  if (pCache->GetInfo(pSN, ulSNLen, abRecord, 0) != QVR_OK || abRecord[QV_FORMAT_READ_MARK_OFFSET] == 0) {
    // The record is reserved as not read first, so that a failure below
    // leaves nothing half filled behind.
    abRecord[QV_FORMAT_READ_MARK_OFFSET] = 0;
    rv = pCache->SetInfo(pSN, ulSNLen, abRecord, 0);
    if (rv == QVR_OK) rv = pDevice->SelectFile(QV_MF_FILE_ID);
    if (rv == QVR_OK) {
      // Every process trusts the cached current DF: it is the MF now.
      ICache* pDevCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
      uint32_t ulOffset = kCacheNoOffset;
      // Only an existing entry is updated. A device without one gets its current DF from
      // __UpdateAllShareMem when that fills the entry.
      if (pDevCache != nullptr && pDevCache->FindOffset(pSN, ulSNLen, &ulOffset) == 1)
        pDevCache->SetInfo(pSN, ulSNLen, &QV_MF_FILE_ID, QV_CACHE_INFO_CURRENT_DF);
      uint32_t ulLen = sizeof(abRecord);
      rv = pDevice->ReadFile(QV_FORMAT_FILE_ID, 0, abRecord, &ulLen, QV_FILE_MODE_PLAIN);
      // A short read counts as a failure, as the rest of the record would be stale zeros.
      if (rv == QVR_OK && ulLen < sizeof(abRecord)) rv = QVR_DATA_LEN_RANGE;
    }
    if (rv == QVR_OK) {
      // The read has overwritten the mark's byte along with the rest, so the mark is set after it
      // and before the store.
      abRecord[QV_FORMAT_READ_MARK_OFFSET] = 1;
      rv = pCache->SetInfo(pSN, ulSNLen, abRecord, 0);
    }
  }
  if (rv == QVR_OK) {
    if (pbRecord != nullptr) std::memcpy(pbRecord, abRecord, sizeof(abRecord));
    if ((abRecord[kFormatApiFlagsOffset] & (API_TYPE_PKCS11 | API_TYPE_CSP)) == 0) rv = QVR_NOT_SUPPORTED;
  }
  // A failed record is removed so that the next call starts over. An unsupported one is kept,
  // which spares later calls the card read.
  if (rv != QVR_OK && rv != QVR_NOT_SUPPORTED) pCache->Remove(pSN, ulSNLen);
  return rv;
}

QVRESULT CTokenMgr::__UpdateAllShareMem(IDevice* pDevice, const char* pSN, uint32_t ulSNLen) {
  ICache* pCache = DeviceCache();
  if (pCache == nullptr) return QVR_FAILED;
  CCacheHold hold(pCache);
  if (hold.Result() != QVR_OK) return hold.Result();

  uint32_t dwValid = 0;
  QVRESULT rv = pCache->GetInfo(pSN, ulSNLen, &dwValid, QV_CACHE_INFO_VALID);
  // A valid entry ends the call without touching the card, so the current DF stays as it is.
  if (rv == QVR_OK && dwValid == 1) return QVR_OK;
  // Without an entry, one is created marked invalid. An entry found invalid is already reserved
  // and goes straight to the read.
  if (rv != QVR_OK) {
    dwValid = 0;
    rv = pCache->SetInfo(pSN, ulSNLen, &dwValid, QV_CACHE_INFO_VALID);
  }
  if (rv == QVR_OK) rv = pDevice->SelectFile(QV_MF_FILE_ID);
  uint8_t abTable[kAppTableSize] = {};
  if (rv == QVR_OK) {
    uint32_t ulLen = sizeof(abTable);
    rv = pDevice->ReadFile(QV_APP_TABLE_FILE_ID, 0, abTable, &ulLen, QV_FILE_MODE_PLAIN);
    if (rv == QVR_OK && ulLen < sizeof(abTable)) rv = QVR_DATA_LEN_RANGE;
  }
  if (rv == QVR_OK) rv = pCache->SetInfo(pSN, ulSNLen, abTable, QV_CACHE_INFO_APP_TABLE);
  // Matches the SelectFile(MF) above: the card stands in the MF after the table is read.
  if (rv == QVR_OK) rv = pCache->SetInfo(pSN, ulSNLen, &QV_MF_FILE_ID, QV_CACHE_INFO_CURRENT_DF);
  if (rv == QVR_OK) {
    // The valid mark goes in last, so that an entry is taken as filled only once table and current
    // DF are stored.
    dwValid = 1;
    rv = pCache->SetInfo(pSN, ulSNLen, &dwValid, QV_CACHE_INFO_VALID);
  }
  if (rv != QVR_OK) pCache->Remove(pSN, ulSNLen);
  return rv;
}

// Compares the device's current DF with the application wanted and selects only on a difference.
// *pbAppSelected becomes 1 after a select in the first-application and configured models, and in
// the current-DF model; the legacy path leaves it 0.
QVRESULT CTokenMgr::__OpenApp(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint8_t* pbFormatFlags,
                              uint32_t* pbAppSelected, uint16_t* pwAppFID) {
  *pbAppSelected = 0;
  ICache* pFormat = g_pFormatInfoCache.load(std::memory_order_acquire);
  ICache* pDevCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  if (pFormat == nullptr || pDevCache == nullptr) return QVR_FAILED;

  uint8_t abRecord[kCacheFormatInfoSize] = {};
  QVRESULT rv = pFormat->GetInfo(pSN, ulSNLen, abRecord, 0);
  if (rv != QVR_OK) return rv;
  if (abRecord[QV_FORMAT_READ_MARK_OFFSET] == 0) return QVR_OK;
  uint8_t abTable[kAppTableSize] = {};
  rv = pDevCache->GetInfo(pSN, ulSNLen, abTable, QV_CACHE_INFO_APP_TABLE);
  if (rv != QVR_OK) return rv;
  uint16_t wCurrent = 0;
  rv = pDevice->GetCurrentDFFid(&wCurrent);
  if (rv != QVR_OK) return rv;
  // Tested only after the table and the current DF were obtained, so that a failure there is
  // reported as itself and not as an unformatted device.
  if (!IsFormatted(abRecord)) return QVR_NOT_FORMATTED;

  // To follow a successful select, so that the shared current DF keeps matching the card.
  const auto storeCurrent = [&](uint16_t wDF) {
    return pDevCache->SetInfo(pSN, ulSNLen, &wDF, QV_CACHE_INFO_CURRENT_DF);
  };
  *pbFormatFlags = abRecord[kFormatApiFlagsOffset];
  // Flags 3 go to the legacy application and the model byte is ignored; flags 4 or 5 let the model
  // byte decide.
  bool bLegacy = *pbFormatFlags < kFirstModelFlags;
  if (!bLegacy) {
    switch (abRecord[kFormatAppModelOffset]) {
      case COMMON_MODEL_LEGACY:
        if (abRecord[kFormatCompanionOffset] != 1) {
          *pwAppFID = 0;
          return QVR_NOT_FORMATTED;
        }
        bLegacy = true;
        break;
      case COMMON_MODEL_FIRSTAPP: {
        // The position in the table gives the file ID: with entries 0 and 1 unused and entry 2
        // used, the target is QV_FIRST_APP_FID + 2.
        uint32_t i = 0;
        while (i < QV_APP_ENTRY_COUNT && !IsAppEntryUsed(abTable + i * QV_APP_ENTRY_SIZE)) ++i;
        if (i == QV_APP_ENTRY_COUNT) {
          *pwAppFID = 0;
          QVLOG_ERR("CommonAppModel=COMMON_MODEL_FIRSTAPP. But No Application is created.");
          return QVR_NOT_FORMATTED;
        }
        const auto wTarget = static_cast<uint16_t>(QV_FIRST_APP_FID + i);
        if (wCurrent == wTarget) {
          *pwAppFID = wCurrent;
          return QVR_OK;
        }
        rv = pDevice->SelectFile(wTarget);
        if (rv != QVR_OK) return rv;
        rv = storeCurrent(wTarget);
        *pbAppSelected = 1;
        *pwAppFID = wTarget;
        return rv;
      }
      case COMMON_MODEL_CONFIG: {
        const int i = FindConfigApp(abRecord, abTable);
        if (i < 0) {
          *pwAppFID = 0;
          char szName[QV_FORMAT_APP_NAME_SIZE + 1] = {};
          // The array has one byte more than the field, so a name that fills the field is still
          // terminated for the log.
          std::memcpy(szName, abRecord + QV_FORMAT_APP_NAME_OFFSET, QV_FORMAT_APP_NAME_SIZE);
          QVLOG_ERR("CommonAppModel=COMMON_MODEL_CONFIG. Application %s is not found.", szName);
          return QVR_NOT_FORMATTED;
        }
        const auto wTarget = static_cast<uint16_t>(QV_FIRST_APP_FID + i);
        if (wCurrent == wTarget) {
          *pwAppFID = wCurrent;
          return QVR_OK;
        }
        // Goes by way of the MF, whichever DF was current, and then down to the application.
        rv = pDevice->SelectFile(QV_MF_FILE_ID);
        if (rv == QVR_OK) rv = pDevice->SelectFile(wTarget);
        if (rv == QVR_OK) rv = storeCurrent(wTarget);
        *pbAppSelected = 1;
        *pwAppFID = wTarget;
        return rv;
      }
      // Takes the DF the card stands in, whichever it is, and selects nothing.
      case COMMON_MODEL_CURRENTDF:
        *pbAppSelected = 1;
        *pwAppFID = wCurrent;
        return QVR_OK;
      default:
        *pwAppFID = 0;
        return QVR_NOT_FORMATTED;
    }
  }

  // The legacy application.
  if (wCurrent == QV_LEGACY_APP_FID) {
    *pwAppFID = QV_LEGACY_APP_FID;
    return QVR_OK;
  }
  // Only another DF needs the step back to the MF; from 0 or the MF itself the legacy application
  // is selected directly.
  if (wCurrent != 0 && wCurrent != QV_MF_FILE_ID) {
    rv = pDevice->SelectFile(QV_MF_FILE_ID);
    if (rv != QVR_OK) {
      QVLOG_ERR("__OpenApp. SelectFile(MF) failed. rv = 0x%08x", rv);
      storeCurrent(QV_MF_FILE_ID);
      return rv;
    }
  }
  rv = pDevice->SelectFile(QV_LEGACY_APP_FID);
  if (rv != QVR_OK) {
    QVLOG_ERR("__OpenApp. SelectFile(FID_SAFEAPP) failed. rv = 0x%08x", rv);
    return rv;
  }
  rv = storeCurrent(QV_LEGACY_APP_FID);
  *pwAppFID = QV_LEGACY_APP_FID;
  return rv;
}

// The outputs are only ever set to 1, never cleared, so the caller must zero them first. Either
// may be null.
QVRESULT CTokenMgr::CheckDeviceSupportPKCS11AndCSP(const char* szDevPath, uint32_t* pulPKCS11, uint32_t* pulCSP) {
  CDeviceHold device;
  QVRESULT rv = IDevice::CreateIDevice(szDevPath, 0, 0, device.Out());
  if (rv != QVR_OK) {
    QVLOG_ERR("CheckDeviceSupportPKCS11AndCSP:Call IDevice::CreateIDevice failed. qvrv = 0x%08x", rv);
    return rv;
  }
  char szSN[QV_SN_TEXT_SIZE] = {};
  rv = device.Get()->GetSN(szSN);
  if (rv != QVR_OK) return rv;
  uint8_t abRecord[kCacheFormatInfoSize] = {};
  rv = __UpdateFormatShareMem(device.Get(), szSN, static_cast<uint32_t>(strnlen(szSN, sizeof(szSN) - 1)), abRecord);
  // QVR_NOT_SUPPORTED passes because the record is filled then too, which lets an unformatted
  // device be reported as such. Otherwise the code is returned at the end with both outputs
  // untouched.
  if (rv != QVR_OK && rv != QVR_NOT_SUPPORTED) {
    QVLOG_ERR("CheckDeviceSupportPKCS11AndCSP:__UpdateFormatShareMem failed. qvrv = 0x%08x", rv);
    return rv;
  }
  if (!IsFormatted(abRecord)) {
    QVLOG_ERR("CheckDeviceSupportPKCS11AndCSP. Device is not formated. qvrv = 0x%08x", QVR_NOT_FORMATTED);
    return QVR_NOT_FORMATTED;
  }
  if (pulPKCS11 != nullptr && (abRecord[kFormatApiFlagsOffset] & API_TYPE_PKCS11) != 0) *pulPKCS11 = 1;
  if (pulCSP != nullptr && (abRecord[kFormatApiFlagsOffset] & API_TYPE_CSP) != 0) *pulCSP = 1;
  return rv;
}
