// CSKeyDevice: the applications of a token. The card's application table
// (MF 0x000A) is read from and written to the card; the copy every process
// reads is item 13 of the token's shared device record, refreshed after
// every change of the file.

#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "cache/Cache.h"
#include "core/TokenMgr.h"
#include "device/Device.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "runtime/Log.h"
#include "skf/convert/ResultConvert.h"
#include "skf/format/FormatInfo.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyDevice.h"

namespace {

// The ISO 7816 status for a file that does not exist. _DeleteApplication counts it as success, so
// a delete can be repeated and a failed creation cleaned up even when no DF was made.
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);
// Byte offsets inside a 44-byte entry: the name fills 0 to 31, then three 4-byte numbers follow at
// 32, 36 and 40.
constexpr uint32_t kEntrySizeAt = 32;
constexpr uint32_t kEntryFixedAt = 36;
constexpr uint32_t kEntryRightsAt = 40;
constexpr uint32_t kEntryFixedValue = 255;

using AppTable = std::array<uint8_t, SKEY_APP_TABLE_SIZE>;

// No range check: i must be below SKEY_APP_TABLE_ENTRIES. Entry 2, for example, starts at byte 88.
uint8_t* Entry(AppTable& table, uint32_t i) { return table.data() + i * SKEY_APP_ENTRY_SIZE; }
const uint8_t* Entry(const AppTable& table, uint32_t i) { return table.data() + i * SKEY_APP_ENTRY_SIZE; }

// Both patterns are tested over all 44 bytes, so a single differing byte makes the entry used, and
// so does a mix of 0x00 and 0xFF bytes.
bool IsFreeEntry(const uint8_t* pEntry) {
  bool bZero = true;
  bool bOnes = true;
  for (uint32_t k = 0; k < SKEY_APP_ENTRY_SIZE; ++k) {
    bZero = bZero && pEntry[k] == 0x00;
    bOnes = bOnes && pEntry[k] == 0xFF;
  }
  return bZero || bOnes;
}

// The name of an entry: up to its terminator, and never past its field (a
// free entry of 0xFF bytes has no terminator).
std::string_view EntryName(const uint8_t* pEntry) {
  // The view points into the table itself, so it holds only while that table lives and the entry
  // is not rewritten. An all-zero entry gives an empty name, an all-0xFF entry one of 32
  // characters.
  const char* p = reinterpret_cast<const char*>(pEntry);
  return {p, strnlen(p, SKEY_APP_NAME_FIELD)};
}

// Says nothing about whether the entry is in use; callers that care test IsFreeEntry as well.
bool EntryHasName(const uint8_t* pEntry, std::string_view name) { return EntryName(pEntry) == name; }

// The index of the first used entry of that name, or SKEY_APP_TABLE_ENTRIES.
uint32_t FindUsedEntry(const AppTable& table, std::string_view name) {
  for (uint32_t i = 0; i < SKEY_APP_TABLE_ENTRIES; ++i) {
    const uint8_t* pEntry = Entry(table, i);
    if (!IsFreeEntry(pEntry) && EntryHasName(pEntry, name)) return i;
  }
  return SKEY_APP_TABLE_ENTRIES;
}

// Byte by byte, so the result depends neither on the host's byte order nor on the alignment of p:
// 255 becomes FF 00 00 00.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A caller's name, which is never longer than its field can hold.
bool CallerName(const char* szName, std::string_view* pName) {
  if (szName == nullptr) return false;
  // Looks at 32 bytes at most, so a longer string is not read to its end. 31 characters pass and
  // 32 are refused, which leaves room for the terminator in the field. An empty name passes.
  const size_t n = strnlen(szName, SKEY_APP_NAME_FIELD);
  if (n >= SKEY_APP_NAME_FIELD) return false;
  *pName = {szName, n};
  return true;
}

// The whole table from the card; a file that ends before the eighth entry
// is not a table this interface can keep.
QVRESULT ReadCardTable(IDevice* pDevice, AppTable* pTable) {
  pTable->fill(0);
  // Capacity going in, bytes read coming out; the comparison below relies on the second meaning.
  uint32_t ulLen = SKEY_APP_TABLE_SIZE;
  const QVRESULT rv = pDevice->ReadFile(SKEY_APP_TABLE_FILE_ID, 0, pTable->data(), &ulLen, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) return rv;
  return ulLen == SKEY_APP_TABLE_SIZE ? QVR_OK : QVR_FILE_ERROR;
}


}  // namespace

// Turns an allocation failure into a null reference, which CreateApplication and OpenApplication
// answer as QVR_NO_MEMORY; other exceptions pass through.
CRefPtr<CSKeyApplication> CSKeyDevice::MakeApplication(const char* szAppName, uint16_t wAppFID,
                                                       uint32_t ulCreateFileRights, bool bCommonApp) {
  try {
    return MakeRef<CSKeyApplication>(this, szAppName, wAppFID, ulCreateFileRights, bCommonApp);
  } catch (const std::bad_alloc&) {
    QVLOG_ERR("Alloc Object failed.");
    return nullptr;
  }
}

QVRESULT CSKeyDevice::GetCurrentDFFromCache(uint16_t* pwFileId) {
  if (pwFileId == nullptr) return QVR_INVALID_PARAM;
  // Loaded once into a local, so the pointer tested for null is the one that is used.
  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  if (pCache == nullptr) return QVR_INVALID_HANDLE;
  // Records in the shared cache are found by serial number, so without one there is nothing to
  // look up.
  if (m_ulSNLen == 0) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  return pCache->GetInfo(m_szSN, m_ulSNLen, pwFileId, QV_CACHE_INFO_CURRENT_DF);
}

namespace {

// GetInfo is given no buffer size: the item it copies out has to fit the 352 bytes of AppTable.
QVRESULT ReadCachedTable(const char* pSN, uint32_t ulSNLen, AppTable* pTable) {
  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  if (pCache == nullptr) return QVR_INVALID_HANDLE;
  return pCache->GetInfo(pSN, ulSNLen, pTable->data(), QV_CACHE_INFO_APP_TABLE);
}

QVRESULT StoreCachedTable(const char* pSN, uint32_t ulSNLen, const AppTable& table) {
  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  if (pCache == nullptr) return QVR_INVALID_HANDLE;
  return pCache->SetInfo(pSN, ulSNLen, table.data(), QV_CACHE_INFO_APP_TABLE);
}

// The used entry of a caller's name in the shared copy of the table.
// QVR_KEY_OPERATION_NOT_INITIALIZED without a serial number (not
// connected), QVR_INVALID_PARAM for a name that is not there.
QVRESULT FindApplication(const char* pSN, uint32_t ulSNLen, const char* szAppName, AppTable* pTable,
                         uint32_t* pulIndex) {
  // The serial number is checked before the name, so a device that is not connected is reported as
  // such even when the name is bad too.
  if (ulSNLen == 0) {
    QVLOG_ERR("SerialNumber is wrong!");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  std::string_view name;
  if (!CallerName(szAppName, &name)) return QVR_INVALID_PARAM;
  const QVRESULT rv = ReadCachedTable(pSN, ulSNLen, pTable);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetInfoEx FileAttributes Failed. qvrv = 0x%08x", rv);
    return rv;
  }
  *pulIndex = FindUsedEntry(*pTable, name);
  // On this path *pulIndex holds 8, which is no valid entry; callers must check the result before
  // they use the index.
  if (*pulIndex == SKEY_APP_TABLE_ENTRIES) {
    QVLOG_ERR("Find %s Application Failed.", szAppName);
    return QVR_INVALID_PARAM;
  }
  return QVR_OK;
}

}  // namespace

// The answer depends on the model in the format record: the first table entry, the application
// with the configured name, or whichever application is asked about. Callers pass both name and
// index because each model looks at only what it needs.
bool CSKeyDevice::IsCommonApplication(const char* szAppName, uint32_t ulIndex) const {
  const FormatInfo& info = m_formatInfo;
  if (!HasCommonApplication(info)) return false;
  switch (info.CommonAppModel) {
    case COMMON_MODEL_FIRSTAPP:
      return ulIndex == 0;
    case COMMON_MODEL_CONFIG: {
      if (szAppName == nullptr) return false;
      // Bounded by the size of the field, so a configured name that fills it without a terminator
      // is still read correctly.
      const std::string_view common(info.CommonAppName, strnlen(info.CommonAppName, sizeof(info.CommonAppName)));
      return common == std::string_view(szAppName, strnlen(szAppName, SKEY_APP_NAME_FIELD));
    }
    case COMMON_MODEL_CURRENTDF:
      return true;
    default:
      return false;
  }
}

// Serves both the deletion of an application and the clean-up after a failed creation. The steps
// run in a fixed order and the first failing card or current-DF step ends them, so the table entry
// is freed only once the DF is gone. The shared copy of the application table is not touched here;
// callers refresh it.
QVRESULT CSKeyDevice::_DeleteApplication(uint32_t bDeleteAppInConfigFile, uint16_t wAppID) {
  QVLOG_DBG("  Enter CSKeyDevice::DeleteApplication(bDeleteAppInConfigFile:%d, dwAppID:0x%04x",
            static_cast<int>(bDeleteAppInConfigFile), wAppID);
  CMethodLog log("CSKeyDevice::DeleteApplication", false);
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);

  // Every process reads the application's files through these memories.
  if (IFileInAppShareMemory* pFiles = GetFileInAppShareMemory()) {
    // A failure is only logged, here and for the large files below, and the card work goes on.
    if (pFiles->RemoveDevice(m_szSN, m_ulSNLen, wAppID) != QVR_OK)
      QVLOG_WRN("Remove CacheFileInApp from ShareMemory failed.");
  }
  if (ILargeFileInAppShareMemory* pLarge = GetLargeFileInAppShareMemory()) {
    if (pLarge->RemoveDevice(m_szSN, m_ulSNLen, wAppID) != QVR_OK)
      QVLOG_WRN("Remove CacheFileInApp from ShareMemory failed.");
  }

  // Takes the card out of the application about to be deleted, and makes the MF current for the
  // write to the table file, which lives there.
  QVRESULT rv = pDevice->SelectFile(SKEY_MF_FILE_ID);
  if (rv != QVR_OK) {
    QVLOG_ERR("SelectFile Failed. FileID = 0x%08x qvrv = 0x%08x", SKEY_MF_FILE_ID, rv);
    return log(rv);
  }
  // The shared record has to follow the card; otherwise a later application switch could trust a
  // current DF that has just been deleted.
  rv = SetCurrentDFToCache(SKEY_MF_FILE_ID);
  if (rv != QVR_OK) {
    QVLOG_ERR("SetAppIDInShareMemory Failed. FileID = 0x%08x qvrv = 0x%08x", SKEY_MF_FILE_ID, rv);
    return log(rv);
  }
  if (wAppID != 0) {
    rv = pDevice->DeleteApp(wAppID);
    if (rv == kSwFileNotFound) rv = QVR_OK;
    if (rv != QVR_OK) {
      QVLOG_ERR("DeleteFile Failed. dwAppID = 0x%08x qvrv = 0x%08x", wAppID, rv);
      return log(rv);
    }
  }
  // Only 0x4F02 to 0x4F09 have an entry. Any other ID, 0 included, would give an offset outside
  // the table.
  const bool bInTable = wAppID >= SKEY_FIRST_APP_DF && wAppID < SKEY_FIRST_APP_DF + SKEY_APP_TABLE_ENTRIES;
  if (bDeleteAppInConfigFile != 0 && bInTable) {
    uint8_t abFree[SKEY_APP_ENTRY_SIZE];
    // All 0xFF is one of the two free patterns; it also wipes the old name, so a later creation
    // can take that name again.
    memset(abFree, 0xFF, sizeof(abFree));
    // DF 0x4F04 is entry 2 and gives offset 88; the last, 0x4F09, gives 308. Only these 44 bytes
    // are written, so the neighbouring entries stay as they are.
    const uint16_t wOffset = static_cast<uint16_t>((wAppID - SKEY_FIRST_APP_DF) * SKEY_APP_ENTRY_SIZE);
    rv = pDevice->WriteFile(SKEY_APP_TABLE_FILE_ID, wOffset, abFree, sizeof(abFree), QV_FILE_MODE_PLAIN);
    if (rv != QVR_OK) {
      QVLOG_ERR("WriteFile Failed. FileID = 0x%08x qvrv = 0x%08x", SKEY_APP_TABLE_FILE_ID, rv);
      return log(rv);
    }
  }
  return log(QVR_OK);
}

// The table entry is written first, the DF created next and the shared copy updated last. The
// steps run in a lambda so that each of them can simply return its error and still pass through
// the one clean-up below. Bad arguments and a missing device return earlier and clean up nothing.
QVRESULT CSKeyDevice::CreateApplication(const char* szAppName, const char* szAdminPin, uint32_t ulAdminTries,
                                        const char* szUserPin, uint32_t ulUserTries, uint32_t ulCreateFileRights,
                                        CRefPtr<CSKeyApplication>* ppApplication) {
  CMethodLog log("CSKeyDevice::CreateApplication");
  if (ppApplication == nullptr) return log(QVR_INVALID_PARAM);
  *ppApplication = nullptr;
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  std::string_view name;
  if (!CallerName(szAppName, &name) || szAdminPin == nullptr || szUserPin == nullptr)
    return log(QVR_INVALID_PARAM);

  AppTable table{};
  // The table as the card delivered it, kept apart from the one that gets the new entry, so that
  // the clean-up can put the shared copy back.
  AppTable asRead{};
  bool bTableRead = false;
  bool bEntryChosen = false;
  uint32_t ulIndex = 0;
  QVRESULT rv = [&]() -> QVRESULT {
    uint32_t ulCardAccess = 0;
    // Two forms of the rights are in use: the converted one goes to the card with CreateApp, the
    // caller's own value into the table entry, where OpenApplication finds it again.
    QVRESULT rvStep = ConvertOperationRights(ulCreateFileRights, &ulCardAccess);
    if (rvStep != QVR_OK) {
      QVLOG_ERR("ConvertOperationRights Failed. dwCreateFileRights(Write) = 0x%08x", ulCreateFileRights);
      return rvStep;
    }
    if ((rvStep = pDevice->SelectFile(SKEY_MF_FILE_ID)) != QVR_OK) {
      QVLOG_ERR("SelectFile Failed. FileID = 0x%08x qvrv = 0x%08x", SKEY_MF_FILE_ID, rvStep);
      return rvStep;
    }
    if ((rvStep = ReadCardTable(pDevice, &table)) != QVR_OK) {
      QVLOG_ERR("  ReadFile Failed. FileID = 0x%08x qvrv = 0x%08x", SKEY_APP_TABLE_FILE_ID, rvStep);
      return rvStep;
    }
    asRead = table;
    bTableRead = true;
    // Done before the name is checked, so other processes get the card's current table even when
    // the creation is then refused.
    if ((rvStep = StoreCachedTable(m_szSN, m_ulSNLen, table)) != QVR_OK) {
      QVLOG_ERR("  SetInfo FileAttributes failed. ulResult=0x%08x", rvStep);
      return rvStep;
    }
    FormatInfo format{};
    {
      uint8_t abFormat[kCacheFormatInfoSize] = {};
      ICache* pFormat = g_pFormatInfoCache.load(std::memory_order_acquire);
      // Only the shared format cache is asked, not the card; a missing record ends the creation.
      // The record is needed for the DF size.
      rvStep = pFormat != nullptr ? pFormat->GetInfo(m_szSN, m_ulSNLen, abFormat, 0) : QVR_INVALID_HANDLE;
      if (rvStep == QVR_OK) rvStep = ReadFormatInfo(abFormat, format);
      if (rvStep != QVR_OK) {
        QVLOG_ERR("  Get format information failed. qvrv=0x%08x", rvStep);
        return rvStep;
      }
    }
    for (uint32_t i = 0; i < SKEY_APP_TABLE_ENTRIES; ++i) {
      // Free entries are compared too, but only an empty name can match one, namely an all-zero
      // entry: a 0xFF entry reads as 32 characters and a caller's name has at most 31.
      if (EntryHasName(Entry(table, i), name)) {
        QVLOG_WRN("  Application already exists.");
        return QVR_FILE_EXISTS;
      }
    }
    while (ulIndex < SKEY_APP_TABLE_ENTRIES && !IsFreeEntry(Entry(table, ulIndex))) ++ulIndex;
    if (ulIndex == SKEY_APP_TABLE_ENTRIES) {
      QVLOG_ERR("Application is Full. qvrv=0x%08x", QVR_NO_ROOM);
      return QVR_NO_ROOM;
    }
    // Set before the entry is filled in and written, so that any later failure frees it. Until
    // then the clean-up must not touch an entry, since index 0 may belong to an existing
    // application.
    bEntryChosen = true;

    uint8_t* pEntry = Entry(table, ulIndex);
    memcpy(pEntry, name.data(), name.size());
    // At most byte 31, so the terminator stays clear of the size at byte 32.
    pEntry[name.size()] = 0;
    const uint32_t ulDFSize = GetAppDFSize(format);
    PutLE32(pEntry + kEntrySizeAt, ulDFSize);
    // Stored as FF 00 00 00, which holds both byte values, so a filled entry can never look free,
    // whatever its name and numbers are.
    PutLE32(pEntry + kEntryFixedAt, kEntryFixedValue);
    PutLE32(pEntry + kEntryRightsAt, ulCreateFileRights);
    rvStep = pDevice->WriteFile(SKEY_APP_TABLE_FILE_ID, 0, table.data(), SKEY_APP_TABLE_SIZE, QV_FILE_MODE_PLAIN);
    if (rvStep != QVR_OK) {
      QVLOG_ERR("  WriteFile(AppConfigFile) Failed. FileID = 0x%08x qvrv = 0x%08x", SKEY_APP_TABLE_FILE_ID, rvStep);
      return rvStep;
    }
    // The position in the table fixes the DF: entry 3 becomes 0x4F05.
    const uint16_t wAppID = static_cast<uint16_t>(SKEY_FIRST_APP_DF + ulIndex);
    rvStep = pDevice->CreateApp(wAppID, ulDFSize, 0xF0, ulCardAccess, szAdminPin, ulAdminTries, szUserPin,
                                ulUserTries);
    if (rvStep != QVR_OK) {
      QVLOG_ERR("CreateApp Failed. NewAppID = 0x%08x qvrv = 0x%08x", wAppID, rvStep);
      return rvStep;
    }
    // Other processes learn of the application only now that its DF exists. A failure here still
    // undoes the card work.
    if ((rvStep = StoreCachedTable(m_szSN, m_ulSNLen, table)) != QVR_OK) {
      QVLOG_ERR("SetInfo FileAttributes failed. ulResult=0x%08x", rvStep);
      return rvStep;
    }
    return QVR_OK;
  }();

  if (rv != QVR_OK) {
    // No half application: an entry that may have been written is freed
    // (a partial write of the table can leave it half filled), the DF goes
    // and every process's copies of the token's files with it.
    const uint16_t wAppID = bEntryChosen ? static_cast<uint16_t>(SKEY_FIRST_APP_DF + ulIndex) : 0;
    // Without a chosen entry this passes 0 and 0: cached files are dropped and the MF is selected,
    // but no DF or entry is deleted.
    const QVRESULT rvClean = _DeleteApplication(bEntryChosen ? 1 : 0, wAppID);
    if (bTableRead) {
      // _DeleteApplication left 0xFF on the card, while the entry may have been all zero when
      // read; the shared copy is given the same bytes.
      if (bEntryChosen && rvClean == QVR_OK) memset(Entry(asRead, ulIndex), 0xFF, SKEY_APP_ENTRY_SIZE);
      StoreCachedTable(m_szSN, m_ulSNLen, asRead);
    }
    // The error that stopped the creation is answered; results of the clean-up do not replace it.
    return log(rv);
  }

  // The application stays on the token, as after any failure past the card
  // work: the caller can open it.
  *ppApplication = MakeApplication(szAppName, static_cast<uint16_t>(SKEY_FIRST_APP_DF + ulIndex),
                                   ulCreateFileRights, IsCommonApplication(szAppName, ulIndex));
  return log(*ppApplication ? QVR_OK : QVR_NO_MEMORY);
}

// Finds the entry in the shared copy without reading the table from the card. The entry's index
// gives the DF and its last field the creation rights.
QVRESULT CSKeyDevice::OpenApplication(const char* szAppName, CRefPtr<CSKeyApplication>* ppApplication) {
  CMethodLog log("CSKeyDevice::OpenApplication");
  if (ppApplication == nullptr) return log(QVR_INVALID_PARAM);
  *ppApplication = nullptr;
  AppTable table{};
  uint32_t ulIndex = 0;
  QVRESULT rv = FindApplication(m_szSN, m_ulSNLen, szAppName, &table, &ulIndex);
  if (rv != QVR_OK) return log(rv);
  CRefPtr<CSKeyApplication> pApplication =
      MakeApplication(szAppName, static_cast<uint16_t>(SKEY_FIRST_APP_DF + ulIndex),
                      GetLE32(Entry(table, ulIndex) + kEntryRightsAt), IsCommonApplication(szAppName, ulIndex));
  if (!pApplication) return log(QVR_NO_MEMORY);
  // The caller's pointer is set only after this succeeds; on failure it stays null and the local
  // reference lets the new object go.
  rv = pApplication->SwitchToCurrent(0, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("SwitchToCurrent App[0x%08x] failed. ulResult=0x%08x", pApplication->GetAppFID(), rv);
    return log(rv);
  }
  *ppApplication = std::move(pApplication);
  return log(QVR_OK);
}

// The size and the list come from the same local copy, so they agree even if another process
// changes the shared table in between.
QVRESULT CSKeyDevice::EnumApplication(char* szAppName, uint32_t* pulSize) {
  CMethodLog log("CSKeyDevice::EnumApplication");
  if (pulSize == nullptr) return log(QVR_INVALID_PARAM);
  if (m_ulSNLen == 0) {
    QVLOG_ERR("SerialNumber is wrong!");
    return log(QVR_KEY_OPERATION_NOT_INITIALIZED);
  }
  AppTable table{};
  const QVRESULT rv = ReadCachedTable(m_szSN, m_ulSNLen, &table);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetInfoEx FileAttributes Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Starts at 1 for the closing terminator. Names of 2 and 4 characters need 3 + 5 + 1 = 9 bytes;
  // an empty table needs 1.
  uint32_t ulTotal = 1;
  for (uint32_t i = 0; i < SKEY_APP_TABLE_ENTRIES; ++i) {
    if (!IsFreeEntry(Entry(table, i))) ulTotal += static_cast<uint32_t>(EntryName(Entry(table, i)).size()) + 1;
  }
  if (szAppName == nullptr) {
    *pulSize = ulTotal;
    return log(QVR_OK);
  }
  // Tested before the first byte is written, so a buffer that is too small stays untouched.
  if (*pulSize < ulTotal) return log(QVR_BUFFER_TOO_SMALL);
  char* p = szAppName;
  for (uint32_t i = 0; i < SKEY_APP_TABLE_ENTRIES; ++i) {
    if (IsFreeEntry(Entry(table, i))) continue;
    const std::string_view entryName = EntryName(Entry(table, i));
    memcpy(p, entryName.data(), entryName.size());
    // The terminator is written here, not copied, because a name may fill its 32-byte field
    // without one.
    p[entryName.size()] = '\0';
    QVLOG_DBG("     EnumApp:[%s]", p);
    p += entryName.size() + 1;
  }
  *p = '\0';
  *pulSize = ulTotal;
  return log(QVR_OK);
}

// The name is looked up in the shared copy, but after the deletion that copy is rebuilt from the
// card and not just patched, so it also takes in whatever else the card's table holds by then.
QVRESULT CSKeyDevice::DeleteApplication(const char* szAppName) {
  CMethodLog log("CSKeyDevice::DeleteApplication");
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  AppTable table{};
  uint32_t ulIndex = 0;
  QVRESULT rv = FindApplication(m_szSN, m_ulSNLen, szAppName, &table, &ulIndex);
  if (rv != QVR_OK) return log(rv);
  const uint16_t wAppID = static_cast<uint16_t>(SKEY_FIRST_APP_DF + ulIndex);
  rv = _DeleteApplication(1, wAppID);
  if (rv != QVR_OK) {
    QVLOG_ERR("DeleteApplication Failed. FileID = 0x%08x qvrv = 0x%08x", wAppID, rv);
    return log(rv);
  }
  // The table can be read without another select because _DeleteApplication left the MF current.
  // From here on an error is answered although the application is already off the card.
  if ((rv = ReadCardTable(pDevice, &table)) != QVR_OK) {
    QVLOG_ERR("ReadFile Failed. FileID = 0x%08x qvrv = 0x%08x", SKEY_APP_TABLE_FILE_ID, rv);
    return log(rv);
  }
  if ((rv = StoreCachedTable(m_szSN, m_ulSNLen, table)) != QVR_OK) {
    QVLOG_ERR("SetInfo FileAttributes failed. ulResult=0x%08x", rv);
    return log(rv);
  }
  // Needs only the name and the index found earlier, so it still works with the entry gone. The
  // change is marked only for an application shared with the PKCS #11 and CSP side.
  if (IsCommonApplication(szAppName, ulIndex)) CTokenMgr::GetInstance()->SetObjectChangeTime(m_szSN, 0);
  return log(QVR_OK);
}
