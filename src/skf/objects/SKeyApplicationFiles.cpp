// CSKeyApplication: the caller's files of an application. The file
// directory (0x5E00) is read and written through the large-file-in-app
// memory; the data files 0x5E01 + i and the root-certificate files go to the
// card directly.
//
// Every size and right in the directory comes from the card or the shared
// memory and is bounded before it decides anything: offsets go to the card
// in 16 bits, and no sum of an offset and a length is formed unchecked.

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "device/LargeFileInAppShareMemory.h"
#include "runtime/Log.h"
#include "skf/convert/ResultConvert.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"

namespace {

// Gives an application named files on a card that knows only numeric file IDs. A directory of
// fixed-size entries maps each name to a size and two rights, and the entry's position gives the
// ID of the data file. Public methods read the directory into an SDirectoryAccess, search it there
// and write back single entries. A name made of a container name and the root-certificate suffix
// is led to that container's certificate file instead, though it still occupies an entry. Creation
// writes the entry before the card file, and deletion frees it after the card file.
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);
// Byte offsets within an entry. The name fills bytes 0 to 31, followed by three 32-bit
// little-endian numbers.
constexpr uint32_t kEntrySizeAt = 32;
constexpr uint32_t kEntryReadRightsAt = 36;
constexpr uint32_t kEntryWriteRightsAt = 40;
// Root-certificate names: at least this long, ending in the suffix in any case.
constexpr size_t kRootCertNameMin = 21;
// In capitals because RootCertContainer raises the letters of a name before comparing.
constexpr std::string_view kRootCertSuffix = "CERT0";
// The card's offsets have 16 bits.
constexpr uint32_t kMaxCardOffset = 0xFFFF;

using Directory = std::array<uint8_t, SKEY_FILE_DIR_SIZE>;

// A decoded look at one entry. The name is not copied, so it must not be used after the directory
// buffer it points into is gone.
struct SEntry {
  std::string_view name;  // into the directory, at most 32 bytes
  uint32_t ulSize;
  uint32_t ulReadRights;
  uint32_t ulWriteRights;
};

// The least significant byte comes first: 00 04 00 00 gives 0x400, or 1024. Each byte is widened
// to 32 unsigned bits before its shift, because shifting a promoted signed int by 24 could reach
// the sign bit.
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The inverse of GetLE32: 1024 is stored as 00 04 00 00, whatever the byte order of the host.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Does no range check; callers stay below ulEntries or pass an index that FindEntry returned as
// found.
const uint8_t* EntryAt(const Directory& dir, uint32_t i) { return dir.data() + SKEY_FILE_DIR_ENTRY_SIZE * i; }

// An entry is free when all its bytes are 0x00 or all are 0xFF; a mix of the two counts as used.
// FreeEntry writes the 0xFF form.
bool IsFreeEntry(const uint8_t* pEntry) {
  bool bZero = true;
  bool bOnes = true;
  for (uint32_t k = 0; k < SKEY_FILE_DIR_ENTRY_SIZE; ++k) {
    bZero = bZero && pEntry[k] == 0x00;
    bOnes = bOnes && pEntry[k] == 0xFF;
  }
  return bZero || bOnes;
}

// A name of 32 characters fills its field without a terminator.
SEntry DecodeEntry(const uint8_t* pEntry) {
  const char* p = reinterpret_cast<const char*>(pEntry);
  return {{p, strnlen(p, SKEY_FILE_NAME_FIELD)},
          GetLE32(pEntry + kEntrySizeAt),
          GetLE32(pEntry + kEntryReadRightsAt),
          GetLE32(pEntry + kEntryWriteRightsAt)};
}

void ToFileAttribute(const uint8_t* pEntry, FILEATTRIBUTE* pAttr) {
  const SEntry entry = DecodeEntry(pEntry);
  // Cleared first so that the bytes of FileName behind a shorter name are zero.
  memset(pAttr, 0, sizeof(*pAttr));
  memcpy(pAttr->FileName, entry.name.data(), entry.name.size());
  pAttr->FileSize = entry.ulSize;
  pAttr->ReadRights = entry.ulReadRights;
  pAttr->WriteRights = entry.ulWriteRights;
}

// A caller's file name, at most its field; false for a longer one or none.
bool CallerName(const char* szName, std::string_view* pName) {
  // The resulting view points into szName and lives only as long as the caller's string. At most
  // 33 bytes are looked at, and a count of 33 means the name is too long.
  if (szName == nullptr) return false;
  const size_t n = strnlen(szName, SKEY_FILE_NAME_FIELD + 1);
  if (n > SKEY_FILE_NAME_FIELD) return false;
  *pName = {szName, n};
  return true;
}

// Entry 0 is file 0x5E01 and entry 3 is 0x5E04. An entry therefore cannot be moved within the
// directory without losing its file.
uint16_t DataFileID(uint16_t wIndex) { return static_cast<uint16_t>(SKEY_FIRST_DATA_FILE + wIndex); }

}  // namespace

namespace {

// The directory and what keys it in the shared memory.
struct SDirectoryAccess {
  // ReadDirectory fills these together, and later writes and deletions reuse them so that they
  // address the same application as the read did. The dir member is a snapshot: WriteEntry does
  // not update it.
  IDevice* pDevice = nullptr;
  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint32_t ulSNLen = 0;
  uint16_t wAppID = 0;
  ILargeFileInAppShareMemory* pFiles = nullptr;
  Directory dir{};
  uint32_t ulEntries = 0;  // the entries the card's file holds whole
};

// Loads the directory and the keys for later access. Unless it returns QVR_OK, the contents of *p
// must not be relied on.
QVRESULT ReadDirectory(const CSKeyApplication& app, SDirectoryAccess* p) {
  QVRESULT rv = app.CacheKey(&p->pDevice, p->szSN, &p->ulSNLen, &p->wAppID);
  if (rv != QVR_OK) return rv;
  p->pFiles = GetLargeFileInAppShareMemory();
  if (p->pFiles == nullptr) return QVR_NO_MEMORY;
  uint32_t ulLen = SKEY_FILE_DIR_SIZE;
  p->dir.fill(0);
  rv = p->pFiles->ReadFileAt(p->pDevice, p->szSN, p->ulSNLen, p->wAppID, SKEY_FILE_DIR_FILE_ID, p->dir.data(),
                             &ulLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadFile CONFIGFILE failed! qvrv = 0x%08x", rv);
    return rv;
  }
  // The reported length is capped at the buffer and rounded down to whole entries, so a cut-off
  // last entry is neither searched nor handed out as free.
  p->ulEntries = (ulLen < SKEY_FILE_DIR_SIZE ? ulLen : SKEY_FILE_DIR_SIZE) / SKEY_FILE_DIR_ENTRY_SIZE;
  return QVR_OK;
}

// The lowest used entry of the name, or SKEY_FILE_DIR_ENTRIES.
uint32_t FindEntry(const SDirectoryAccess& access, std::string_view name) {
  // Free entries are skipped before decoding, so their filler bytes cannot match as a name. The
  // comparison is exact, including case.
  for (uint32_t i = 0; i < access.ulEntries; ++i) {
    const uint8_t* pEntry = EntryAt(access.dir, i);
    if (!IsFreeEntry(pEntry) && DecodeEntry(pEntry).name == name) return i;
  }
  return SKEY_FILE_DIR_ENTRIES;
}

// The lowest free entry, or SKEY_FILE_DIR_ENTRIES.
uint32_t FindFreeEntry(const SDirectoryAccess& access) {
  for (uint32_t i = 0; i < access.ulEntries; ++i) {
    if (IsFreeEntry(EntryAt(access.dir, i))) return i;
  }
  return SKEY_FILE_DIR_ENTRIES;
}

// Writes a single entry in place through the large-file memory, so the other entries are not
// rewritten from the snapshot.
QVRESULT WriteEntry(const SDirectoryAccess& access, uint32_t i, const uint8_t* pEntry) {
  return access.pFiles->WriteFileAt(access.pDevice, access.szSN, access.ulSNLen, access.wAppID,
                                    SKEY_FILE_DIR_FILE_ID, pEntry, SKEY_FILE_DIR_ENTRY_SIZE * i,
                                    SKEY_FILE_DIR_ENTRY_SIZE);
}

QVRESULT FreeEntry(const SDirectoryAccess& access, uint32_t i) {
  uint8_t abFree[SKEY_FILE_DIR_ENTRY_SIZE];
  memset(abFree, 0xFF, sizeof(abFree));
  return WriteEntry(access, i, abFree);
}

}  // namespace

// The container whose root-certificate file a name stands for: *pbIndex, or
// SKEY_CONTAINER_UNBOUND when the name is an ordinary file name. A root-
// certificate name whose container does not exist answers
// QVR_CONTAINER_NOT_EXISTS.
static QVRESULT RootCertContainer(CSKeyApplication& app, std::string_view name, uint8_t* pbIndex) {
  *pbIndex = SKEY_CONTAINER_UNBOUND;
  // The minimum of 21 leaves at least 16 characters for the container name once the 5 of the
  // suffix are taken off. A shorter name is an ordinary file even if it ends in the suffix.
  if (!app.GetSKDevice()->RecognisesRootCertNames() || name.size() < kRootCertNameMin) return QVR_OK;
  const size_t nPrefix = name.size() - kRootCertSuffix.size();
  for (size_t k = 0; k < kRootCertSuffix.size(); ++k) {
    const char c = name[nPrefix + k];
    // Raises ASCII letters only and does not depend on the locale. The first character that
    // differs makes the name an ordinary one.
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != kRootCertSuffix[k]) return QVR_OK;
  }
  const std::string container(name.substr(0, nPrefix));
  // Only QVR_CONTAINER_NOT_EXISTS makes it a name without its container; a
  // failed read decides nothing.
  return app.FindContainer(container.c_str(), pbIndex);
}

// What ReadFile and WriteFile do before their own bounds: the file found
// and the caller's right to read or write it checked.
static QVRESULT FindFileWithRight(CSKeyApplication& app, const char* szName, bool bWrite, uint16_t* pwIndex,
                                  FILEATTRIBUTE* pAttr) {
  // pAttr must not be null here: the right to check is taken from the attributes that FindFile
  // fills in.
  QVRESULT rv = app.FindFile(szName, pwIndex, pAttr);
  if (rv != QVR_OK) {
    QVLOG_ERR("FindFile failed! Application : %s", app.GetName().c_str());
    return rv;
  }
  rv = app.CheckOperationRights(bWrite ? pAttr->WriteRights : pAttr->ReadRights);
  if (rv != QVR_OK) QVLOG_ERR("CheckOperationRights failed! qvrv = 0x%08x, FileName : %s", rv, szName);
  return rv;
}

// ... and after them, the card file they act on: a container's root
// certificate for its name (*pbRootCert), else the file of directory entry
// wIndex.
static QVRESULT CardFileOf(CSKeyApplication& app, std::string_view name, uint16_t wIndex, IDevice** ppDevice,
                           uint16_t* pwFileID, bool* pbRootCert) {
  uint8_t bContainer = SKEY_CONTAINER_UNBOUND;
  // Only now is the name tied to a card file. A root-certificate name without its container is
  // answered as QVR_ACCESS_DENIED, while other lookup errors keep their code.
  const QVRESULT rv = RootCertContainer(app, name, &bContainer);
  if (rv == QVR_CONTAINER_NOT_EXISTS) {
    QVLOG_ERR("The RootCertContainer is not exist! qvrv = 0x%08x", rv);
    return QVR_ACCESS_DENIED;
  }
  if (rv != QVR_OK) return rv;
  *ppDevice = app.GetSKDevice()->GetIDevice();
  if (*ppDevice == nullptr) return QVR_INVALID_HANDLE;
  *pbRootCert = bContainer != SKEY_CONTAINER_UNBOUND;
  *pwFileID = *pbRootCert ? CSKeyContainer::RootCertFileID(bContainer) : DataFileID(wIndex);
  return QVR_OK;
}

// Looks a name up in a freshly read directory. *pwIndex and *pAttr are written only on success,
// and pAttr may be null when only the position matters.
QVRESULT CSKeyApplication::FindFile(const char* szName, uint16_t* pwIndex, FILEATTRIBUTE* pAttr) {
  std::string_view name;
  if (!CallerName(szName, &name) || pwIndex == nullptr) return QVR_INVALID_PARAM;
  SDirectoryAccess access;
  const QVRESULT rv = ReadDirectory(*this, &access);
  if (rv != QVR_OK) return rv;
  const uint32_t i = FindEntry(access, name);
  if (i == SKEY_FILE_DIR_ENTRIES) {
    QVLOG_DBG("The file %s is not exist!", szName);
    return QVR_FILE_NOT_FOUND;
  }
  *pwIndex = static_cast<uint16_t>(i);
  if (pAttr != nullptr) ToFileAttribute(EntryAt(access.dir, i), pAttr);
  return QVR_OK;
}

// Answers QVR_NO_ROOM when no whole entry of the card's directory is free. The entry found is not
// reserved.
QVRESULT CSKeyApplication::FindEmptyFileFromConfigFile(uint16_t* pwIndex) {
  if (pwIndex == nullptr) return QVR_INVALID_PARAM;
  SDirectoryAccess access;
  const QVRESULT rv = ReadDirectory(*this, &access);
  if (rv != QVR_OK) return rv;
  const uint32_t i = FindFreeEntry(access);
  if (i == SKEY_FILE_DIR_ENTRIES) return QVR_NO_ROOM;
  *pwIndex = static_cast<uint16_t>(i);
  return QVR_OK;
}

// Checks the name, the rights values and the caller's permission before it reads the directory.
// The entry is then written ahead of the card file and is freed again if the card refuses the
// file.
QVRESULT CSKeyApplication::CreateFileA(const char* szName, uint32_t ulSize, uint32_t ulReadRights,
                                       uint32_t ulWriteRights) {
  CMethodLog log("CSKeyApplication::CreateFileA");
  std::string_view name;
  if (!CallerName(szName, &name)) return log(QVR_INVALID_PARAM);
  uint32_t ulCardRead = 0;
  uint32_t ulCardWrite = 0;
  QVRESULT rv = ConvertOperationRights(ulReadRights, &ulCardRead);
  if (rv != QVR_OK) {
    QVLOG_ERR("Get ReadRights error! Application : %s", m_strAppName.c_str());
    return log(rv);
  }
  rv = ConvertOperationRights(ulWriteRights, &ulCardWrite);
  if (rv != QVR_OK) {
    QVLOG_ERR("Get WriteRights error! Application : %s", m_strAppName.c_str());
    return log(rv);
  }
  rv = CheckOperationRights(m_ulCreateFileRights);
  if (rv != QVR_OK) {
    QVLOG_ERR("CheckOperationRights failed. ulResult = 0x%08x.", rv);
    return log(rv);
  }
  uint8_t abEntry[SKEY_FILE_DIR_ENTRY_SIZE] = {};
  memcpy(abEntry, name.data(), name.size());
  PutLE32(abEntry + kEntrySizeAt, ulSize);
  // The directory keeps the rights as the caller gave them, because FindFileWithRight later passes
  // them to CheckOperationRights. The converted values go only to the card's CreateFile.
  PutLE32(abEntry + kEntryReadRightsAt, ulReadRights);
  PutLE32(abEntry + kEntryWriteRightsAt, ulWriteRights);

  SDirectoryAccess access;
  rv = ReadDirectory(*this, &access);
  if (rv != QVR_OK) {
    QVLOG_ERR("FindFile Error! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Searched for both kinds of name: an existing ordinary file is an error, while an existing root
  // certificate has its entry reused.
  const uint32_t iExisting = FindEntry(access, name);
  uint8_t bContainer = SKEY_CONTAINER_UNBOUND;
  rv = RootCertContainer(*this, name, &bContainer);
  if (rv == QVR_CONTAINER_NOT_EXISTS) {
    QVLOG_ERR("The RootCertContainer is not exist! qvrv = 0x%08x", rv);
    return log(QVR_ACCESS_DENIED);
  }
  if (rv != QVR_OK) return log(rv);

  uint32_t i = iExisting;
  if (bContainer != SKEY_CONTAINER_UNBOUND) {
    // A root certificate of the same name is replaced, at the new size.
    const uint16_t wCertFile = CSKeyContainer::RootCertFileID(bContainer);
    if (i != SKEY_FILE_DIR_ENTRIES) {
      // The old certificate file has to go before one of the new size can be created. If the card
      // no longer has it, there is nothing to replace and creation goes on.
      rv = access.pFiles->DeleteFile(access.pDevice, access.szSN, access.ulSNLen, access.wAppID, wCertFile);
      if (rv != QVR_OK && rv != kSwFileNotFound) {
        QVLOG_ERR("DelteCert failed! qvrv = 0x%08x", rv);
        return log(rv);
      }
    }
  } else if (i != SKEY_FILE_DIR_ENTRIES) {
    QVLOG_ERR("File exists already!");
    return log(QVR_FILE_EXISTS);
  }
  if (i == SKEY_FILE_DIR_ENTRIES) {
    // Reached for a new name of either kind, so a root certificate also needs a free entry the
    // first time.
    i = FindFreeEntry(access);
    if (i == SKEY_FILE_DIR_ENTRIES) {
      QVLOG_ERR("FindEmptyFileFromConfigFile failed! qvrv = 0x%08x", QVR_NO_ROOM);
      return log(QVR_NO_ROOM);
    }
  }
  rv = WriteEntry(access, i, abEntry);
  if (rv != QVR_OK) {
    QVLOG_ERR("WriteFile failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  if (bContainer != SKEY_CONTAINER_UNBOUND) {
    rv = access.pDevice->CreateCert(CSKeyContainer::RootCertFileID(bContainer), ulSize);
    // The card's file is a new one now, or none.
    access.pFiles->ForgetFile(access.szSN, access.ulSNLen, access.wAppID, CSKeyContainer::RootCertFileID(bContainer));
    if (rv != QVR_OK) QVLOG_ERR("Create Root Cert failed! qvrv = 0x%08x", rv);
  } else {
    // The file ID follows from the entry just written, so i must be the same index in both steps.
    rv = access.pDevice->CreateFile(1, DataFileID(static_cast<uint16_t>(i)), ulSize,
                                    static_cast<uint8_t>(ulCardRead), static_cast<uint8_t>(ulCardWrite), 0);
    if (rv != QVR_OK) QVLOG_ERR("CreateFile failed! qvrv = 0x%08x", rv);
  }
  // Takes the entry back so that the name does not stand for a file that was not created. The
  // result of this write is dropped, and the caller gets the card's error.
  if (rv != QVR_OK) FreeEntry(access, i);
  return log(rv);
}

// Removes the card file and then the directory entry. If the card refuses, the entry stays and the
// deletion can be tried again under the same name.
QVRESULT CSKeyApplication::DeleteFileA(const char* szName) {
  CMethodLog log("CSKeyApplication::DeleteFileA");
  std::string_view name;
  if (!CallerName(szName, &name)) return log(QVR_INVALID_PARAM);
  SDirectoryAccess access;
  QVRESULT rv = ReadDirectory(*this, &access);
  // A failed read and an absent name share one error path. Both are answered before the rights
  // check, so a missing file gives QVR_FILE_NOT_FOUND even to a caller who may not delete;
  // DeleteContainer counts on this.
  const uint32_t i = rv == QVR_OK ? FindEntry(access, name) : SKEY_FILE_DIR_ENTRIES;
  if (rv == QVR_OK && i == SKEY_FILE_DIR_ENTRIES) rv = QVR_FILE_NOT_FOUND;
  if (rv != QVR_OK) {
    QVLOG_WRN("FindFile %s failed! Application : %s", szName, m_strAppName.c_str());
    return log(rv);
  }
  rv = CheckOperationRights(m_ulCreateFileRights);
  if (rv != QVR_OK) {
    QVLOG_ERR("CheckOperationRights failed. ulResult = 0x%08x.", rv);
    return log(rv);
  }
  uint8_t bContainer = SKEY_CONTAINER_UNBOUND;
  rv = RootCertContainer(*this, name, &bContainer);
  if (rv == QVR_CONTAINER_NOT_EXISTS) {
    // Nothing of a container that is gone is left on the card.
  } else if (rv != QVR_OK) {
    return log(rv);
  } else if (bContainer != SKEY_CONTAINER_UNBOUND) {
    rv = access.pFiles->DeleteFile(access.pDevice, access.szSN, access.ulSNLen, access.wAppID,
                                   CSKeyContainer::RootCertFileID(bContainer));
    // A file the card no longer has leaves only its entry to free, and no
    // copy.
    if (rv == kSwFileNotFound)
      access.pFiles->ForgetFile(access.szSN, access.ulSNLen, access.wAppID, CSKeyContainer::RootCertFileID(bContainer));
    if (rv != QVR_OK && rv != kSwFileNotFound) {
      QVLOG_WRN("DelteRootCert failed! qvrv = 0x%08x", rv);
      return log(rv);
    }
  } else {
    // Data files are not held in the large-file memory, so the card is asked directly and there is
    // no copy to forget.
    rv = access.pDevice->DeleteFile(DataFileID(static_cast<uint16_t>(i)));
    if (rv == kSwFileNotFound) {
      QVLOG_WRN("Delete File failed-QVR_FILE_NOT_FOUND! Application : %s. Try to remove file in config file.",
                m_strAppName.c_str());
    } else if (rv != QVR_OK) {
      QVLOG_ERR("Delete File failed! Application : %s", m_strAppName.c_str());
      return log(rv);
    }
  }
  // Reached also when the card file was already missing, which clears an entry left without its
  // file. The result of this write replaces the earlier status.
  rv = FreeEntry(access, i);
  if (rv != QVR_OK) QVLOG_ERR("WriteFile failed! qvrv = 0x%08x", rv);
  return log(rv);
}

// Lists names in directory order, each with a zero byte, and closes with one more. Files "a.txt"
// and "b" take 9 bytes; an empty directory takes 1. A null szList only asks for the size.
QVRESULT CSKeyApplication::EnumFiles(char* szList, uint32_t* pulSize) {
  CMethodLog log("CSKeyApplication::EnumFiles");
  if (pulSize == nullptr) return log(QVR_INVALID_PARAM);
  SDirectoryAccess access;
  const QVRESULT rv = ReadDirectory(*this, &access);
  if (rv != QVR_OK) return log(rv);
  std::string list;
  for (uint32_t i = 0; i < access.ulEntries; ++i) {
    const uint8_t* pEntry = EntryAt(access.dir, i);
    if (IsFreeEntry(pEntry)) continue;
    list += DecodeEntry(pEntry).name;
    list += '\0';
  }
  list += '\0';
  const uint32_t ulListSize = static_cast<uint32_t>(list.size());
  if (szList != nullptr) {
    // *pulSize is the room the caller has on entry, and it must hold the whole list, closing zero
    // included.
    if (*pulSize < ulListSize) {
      QVLOG_ERR("pulSize is too small.pulSize = 0x%08x.", *pulSize);
      return log(QVR_BUFFER_TOO_SMALL);
    }
    memcpy(szList, list.data(), ulListSize);
  }
  *pulSize = ulListSize;
  QVLOG_INF("EnumFiles-ulFileNameLen:%d", static_cast<int>(ulListSize));
  return log(QVR_OK);
}

// Needs no right on the file, unlike ReadFile and WriteFile: the attributes come from the
// directory and the file itself is not opened.
QVRESULT CSKeyApplication::GetFileInfo(const char* szName, FILEATTRIBUTE* pAttr) {
  CMethodLog log("CSKeyApplication::GetFileInfo");
  uint16_t wIndex = 0;
  const QVRESULT rv = FindFile(szName, &wIndex, pAttr);
  if (rv != QVR_OK) QVLOG_ERR("FindFile failed! Application : %s", m_strAppName.c_str());
  return log(rv);
}

// Reads up to the recorded end of the file and reports the bytes obtained in *pulRead, which is
// set only on success. A null pbOut is accepted only together with a length of 0.
QVRESULT CSKeyApplication::ReadFile(const char* szName, uint32_t ulOffset, uint32_t ulLen, uint8_t* pbOut,
                                    uint32_t* pulRead) {
  CMethodLog log("CSKeyApplication::ReadFile");
  std::string_view name;
  if (!CallerName(szName, &name) || pulRead == nullptr || (pbOut == nullptr && ulLen != 0))
    return log(QVR_INVALID_PARAM);
  uint16_t wIndex = 0;
  FILEATTRIBUTE attr;
  QVRESULT rv = FindFileWithRight(*this, szName, false, &wIndex, &attr);
  if (rv != QVR_OK) return log(rv);
  // An offset equal to the file size is allowed. The second limit protects the cast to 16 bits
  // below: without it 0x10000 would become 0 and the read would start at the beginning.
  if (ulOffset > attr.FileSize || ulOffset > kMaxCardOffset) {
    QVLOG_ERR("ulOffset is bigger than the FileSize.ulOffset = 0x%08x, FileSize = 0x%08x.", ulOffset,
              attr.FileSize);
    return log(QVR_INVALID_PARAM);
  }
  // Shortens a read that runs past the end. With a size of 100, an offset of 90 and a length of
  // 50, n becomes 10; at offset 100 it is 0. The check above keeps the subtraction from wrapping.
  uint32_t n = attr.FileSize - ulOffset < ulLen ? attr.FileSize - ulOffset : ulLen;
  IDevice* pDevice = nullptr;
  uint16_t wFileID = 0;
  bool bRootCert = false;
  rv = CardFileOf(*this, name, wIndex, &pDevice, &wFileID, &bRootCert);
  if (rv != QVR_OK) return log(rv);
  rv = pDevice->ReadFile(wFileID, static_cast<uint16_t>(ulOffset), pbOut, &n, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) {
    QVLOG_ERR(bRootCert ? "ReadFile RootCert failed! qvrv = 0x%08x, FileName : %s"
                        : "ReadFile file failed! qvrv = 0x%08x, FileName : %s",
              rv, szName);
    return log(rv);
  }
  *pulRead = n;
  return log(QVR_OK);
}

// Writes all the bytes or refuses: unlike ReadFile, it does not shorten a request that passes the
// end of the file, nor does it make the file larger.
QVRESULT CSKeyApplication::WriteFile(const char* szName, uint32_t ulOffset, const uint8_t* pbData, uint32_t ulLen) {
  CMethodLog log("CSKeyApplication::WriteFile");
  std::string_view name;
  if (!CallerName(szName, &name) || (pbData == nullptr && ulLen != 0)) return log(QVR_INVALID_PARAM);
  uint16_t wIndex = 0;
  FILEATTRIBUTE attr;
  QVRESULT rv = FindFileWithRight(*this, szName, true, &wIndex, &attr);
  if (rv != QVR_OK) return log(rv);
  if (ulLen > attr.FileSize) {
    QVLOG_ERR("ulSize is bigger than the FileSize.ulSize = 0x%08x, FileSize = 0x%08x.", ulLen, attr.FileSize);
    return log(QVR_INVALID_PARAM);
  }
  if (ulOffset > attr.FileSize || ulOffset > kMaxCardOffset) {
    QVLOG_ERR("ulOffset is bigger than the FileSize.ulOffset = 0x%08x, FileSize = 0x%08x.", ulOffset,
              attr.FileSize);
    return log(QVR_INVALID_PARAM);
  }
  // Compares with the room left rather than adding offset and length, a sum that could wrap. With
  // a size of 100 and an offset of 90, 10 bytes pass and 11 are refused.
  if (attr.FileSize - ulOffset < ulLen) {
    QVLOG_ERR("ulSize is too big.ulSize = 0x%08x.", ulLen);
    return log(QVR_INVALID_PARAM);
  }
  IDevice* pDevice = nullptr;
  uint16_t wFileID = 0;
  bool bRootCert = false;
  rv = CardFileOf(*this, name, wIndex, &pDevice, &wFileID, &bRootCert);
  if (rv != QVR_OK) return log(rv);
  rv = pDevice->WriteFile(wFileID, static_cast<uint16_t>(ulOffset), pbData, ulLen, QV_FILE_MODE_PLAIN);
  // The write goes past the large-file memory, which must not keep the old
  // certificate.
  if (bRootCert) ForgetLargeFile(wFileID);
  // The result is looked at only after the stored copy has been forgotten, so a failed write drops
  // it as well. That matters because the card's content is then uncertain.
  if (rv != QVR_OK) {
    QVLOG_ERR(bRootCert ? "WriteFile RootCert failed! qvrv = 0x%08x, FileName : %s"
                        : "WriteFile file failed! qvrv = 0x%08x, FileName : %s",
              rv, szName);
  }
  return log(rv);
}
