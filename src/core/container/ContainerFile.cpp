/*
 * Lists, finds, creates and deletes a token's containers by scanning an array of fixed-size
 * records. Each operation reads the records afresh through the token into a local buffer, so no
 * state is kept here between calls. The state byte says whether a record is taken, and names are
 * compared only in records that are. Creation makes the key files before it writes the record;
 * deletion removes certificate files, then key files, and frees the record last. The helpers for
 * record names and for the large-file memory's key also serve the certificate methods of
 * CContainer.
 */
#include "core/container/ContainerFile.h"

#include <cstring>

#include "core/key/Key.h"
#include "core/token/Token.h"
#include "device/Device.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/ChangeNotifier.h"
#include "runtime/Log.h"

namespace {

// Ten records of 265 bytes, 2650 in all.
constexpr uint32_t kRecordsLen = QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT;
// Neither status is fatal below: a missing file counts as deleted, and key files that already
// exist are taken over by the new container.
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);
constexpr QVRESULT kSwFileExists = QvCardStatus(0x6A89);

const uint8_t* Record(const uint8_t* pbRecords, uint32_t i) { return pbRecords + i * QV_CONTAINER_RECORD_SIZE; }

bool IsEmpty(const char* szName) { return szName == nullptr || szName[0] == '\0'; }

// The first used record of the name, or QV_CONTAINER_RECORD_COUNT.
uint32_t FindIn(const uint8_t* pbRecords, const char* szName) {
  for (uint32_t i = 0; i < QV_CONTAINER_RECORD_COUNT; ++i) {
    const uint8_t* pRecord = Record(pbRecords, i);
    // The state is tested first, so a name left behind in a free record cannot match.
    if (pRecord[QV_CI_STATE] != QV_CI_STATE_FREE && ContainerNameMatches(pRecord, szName)) return i;
  }
  return QV_CONTAINER_RECORD_COUNT;
}

}  // namespace

QVRESULT GetAppFileKey(IToken* pToken, SAppFileKey* pKey) {
  QVRESULT rv = pToken->GetCurAppFID(&pKey->wAppFID);
  if (rv != QVR_OK) return rv;
  // One byte less than the buffer, 35 of 36, keeps room for the NUL added below; ulSNLen does not
  // count that NUL.
  uint32_t ulLen = sizeof(pKey->szSN) - 1;
  rv = pToken->GetSerialNumber(pKey->szSN, &ulLen);
  if (rv != QVR_OK) return rv;
  pKey->szSN[ulLen] = '\0';
  pKey->ulSNLen = ulLen;
  return QVR_OK;
}

std::string ContainerRecordName(const uint8_t* pbRecord) {
  const char* pName = reinterpret_cast<const char*>(pbRecord);
  // The length is bounded because a name of 64 characters has no NUL and the state byte follows it
  // directly.
  return std::string(pName, strnlen(pName, QV_CI_NAME_LEN));
}

// A longer szName is cut to 64 characters before comparing, so a name of 70 finds the record that
// holds its first 64. A null name matches nothing.
bool ContainerNameMatches(const uint8_t* pbRecord, const char* szName) {
  return szName != nullptr &&
         ContainerRecordName(pbRecord) == std::string(szName, strnlen(szName, QV_CI_NAME_LEN));
}

// Nothing is reported when the key or the memory cannot be had. For container 2 the files are
// 0x2F55 and 0x2F56; the root certificate's copy is left alone.
void ForgetContainerCertFiles(IToken* pToken, uint32_t ulIndex) {
  SAppFileKey key;
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr || GetAppFileKey(pToken, &key) != QVR_OK) return;
  for (uint16_t k = 0; k < 2; ++k)
    pFiles->ForgetFile(key.szSN, key.ulSNLen, key.wAppFID, static_cast<uint16_t>(QV_CERT_FILE_BASE + 2 * ulIndex + k));
}

QVRESULT EnumContainer(IToken* pToken, char* pszNames, uint32_t* pulCount, uint32_t dwTypeFilter) {
  if (pulCount == nullptr) return QVR_INVALID_PARAM;
  if (pToken == nullptr) {
    *pulCount = 0;
    return QVR_INVALID_PARAM;
  }
  uint8_t abRecords[kRecordsLen] = {};
  QVRESULT rv = pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (rv != QVR_OK) {
    *pulCount = 0;
    return rv;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < QV_CONTAINER_RECORD_COUNT; ++i) {
    const uint8_t* pRecord = Record(abRecords, i);
    const uint8_t bType = pRecord[QV_CI_TYPE];
    if (pRecord[QV_CI_STATE] == QV_CI_STATE_FREE) continue;
    // With filter 1, type 2 is skipped since 2 & ~1 is not 0, and type 1 is listed; filter 3 lists
    // both. Type 0, a container without a key pair, passes any filter.
    if (dwTypeFilter != 0 && bType != 0 && (bType & ~dwTypeFilter) != 0) continue;
    if (pszNames != nullptr) {
      // Tested before the slot is written, so nothing lands beyond the caller's array; the slots
      // before it are already filled by then.
      if (n >= *pulCount) return QVR_BUFFER_TOO_SMALL;
      char* pSlot = pszNames + n * QV_CI_NAME_LEN;
      std::memset(pSlot, 0, QV_CI_NAME_LEN);
      // A name of 64 characters fills its slot without a NUL, so callers must read slots with a
      // bounded length.
      std::memcpy(pSlot, pRecord, strnlen(reinterpret_cast<const char*>(pRecord), QV_CI_NAME_LEN));
    }
    ++n;
  }
  *pulCount = n;
  return QVR_OK;
}

QVRESULT FindIContainer(IToken* pToken, const char* szName, uint32_t* pulIndex) {
  if (pulIndex == nullptr) return QVR_INVALID_PARAM;
  *pulIndex = 0xFFFFFFFF;
  if (pToken == nullptr || IsEmpty(szName)) return QVR_INVALID_PARAM;
  uint8_t abRecords[kRecordsLen] = {};
  const QVRESULT rv = pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  // A failed read also comes back as a missing container, so callers cannot tell the two apart
  // from the result.
  if (rv != QVR_OK) {
    QVLOG_ERR("  ReadContainerInfoFile failed! rv = 0x%08x. return QVR_CONTAINER_NOT_EXISTS!", rv);
    return QVR_CONTAINER_NOT_EXISTS;
  }
  const uint32_t i = FindIn(abRecords, szName);
  if (i == QV_CONTAINER_RECORD_COUNT) return QVR_CONTAINER_NOT_EXISTS;
  *pulIndex = i;
  return QVR_OK;
}

// Unlike FindIContainer this passes a read error on as it is. The record is not reserved: it stays
// free until someone writes it.
QVRESULT GetUnusedIContainer(IToken* pToken, uint32_t* pulIndex) {
  if (pulIndex == nullptr) return QVR_INVALID_PARAM;
  *pulIndex = 0xFFFFFFFF;
  if (pToken == nullptr) return QVR_INVALID_PARAM;
  uint8_t abRecords[kRecordsLen] = {};
  const QVRESULT rv = pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (rv != QVR_OK) return rv;
  for (uint32_t i = 0; i < QV_CONTAINER_RECORD_COUNT; ++i) {
    if (Record(abRecords, i)[QV_CI_STATE] == QV_CI_STATE_FREE) {
      *pulIndex = i;
      return QVR_OK;
    }
  }
  return QVR_CONTAINER_FULL;
}

QVRESULT CreateContainer(IToken* pToken, const char* szName, uint32_t* pulIndex) {
  if (pToken == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return QVR_INVALID_HANDLE;
  }
  // Looking at one character more than allowed tells 64 from too long: a name of 70 counts as 65
  // and is refused.
  const size_t nName = szName != nullptr ? strnlen(szName, QV_CI_NAME_LEN + 1) : 0;
  if (nName == 0 || nName > QV_CI_NAME_LEN || pulIndex == nullptr) {
    QVLOG_ERR("Param invalid! Container : %s, container name length : %d", szName != nullptr ? szName : "",
              static_cast<int>(nName));
    return QVR_INVALID_PARAM;
  }
  uint32_t i = 0;
  // Any other result, a failed read included, goes on; the read below then reports the real error.
  if (FindIContainer(pToken, szName, &i) == QVR_OK) {
    QVLOG_ERR("Container %s is already exist!", szName);
    return QVR_CONTAINER_EXISTS;
  }
  uint8_t abRecords[kRecordsLen] = {};
  QVRESULT rv = pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (rv != QVR_OK) return rv;
  // The loop has no body: it stops at the first free record, or at the count when all are taken.
  for (i = 0; i < QV_CONTAINER_RECORD_COUNT && Record(abRecords, i)[QV_CI_STATE] != QV_CI_STATE_FREE; ++i) {
  }
  if (i == QV_CONTAINER_RECORD_COUNT) return QVR_CONTAINER_FULL;

  IDevice* pDevice = pToken->GetDevice();
  rv = pDevice->CreateContainerKeyFiles(i, 1, 1, 1);
  // Done before the result is checked, because the device may have deleted the certificate files
  // even when the call reports an error.
  ForgetContainerCertFiles(pToken, i);
  if (rv != QVR_OK && rv != kSwFileExists) {
    QVLOG_ERR("CreateContainerKeyFiles failed! rv = 0x%08x, Container : %s ", rv, szName);
    return rv;
  }
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE] = {};
  // Read again because the first snapshot is older than the key files; the record must still be
  // free.
  rv = pToken->ReadContainerInfoFile(abRecord, i, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadContainerInfoFile failed! rv = 0x%08x, Container : %s", rv, szName);
    // The device's own delete, not the function below: it removes the key files just made, as no
    // record will name them.
    pDevice->DeleteContainer(static_cast<uint8_t>(i));
    return rv;
  }
  if (abRecord[QV_CI_STATE] != QV_CI_STATE_FREE) {
    QVLOG_ERR("Container status is wrong! Container %s", szName);
    pDevice->DeleteContainer(static_cast<uint8_t>(i));
    return QVR_INVALID_PARAM;
  }
  // In use from the start, with no key pair yet, as the SKF side makes its
  // containers: a free state would let the next creation take the record.
  std::memset(abRecord, 0, sizeof abRecord);
  // At most 64 bytes into a cleared record, so a shorter name is NUL-padded as ContainerRecordName
  // expects.
  std::memcpy(abRecord, szName, nName);
  abRecord[QV_CI_STATE] = QV_CI_STATE_USED;
  rv = pToken->WriteContainerInfoFile(abRecord, i, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("UpdateContainerInfo failed! qvrv = 0x%08x, Container : %s", rv, szName);
    pDevice->DeleteContainer(static_cast<uint8_t>(i));
    return rv;
  }
  *pulIndex = i;
  return QVR_OK;
}

// The record is freed last, so a deletion that fails halfway leaves the container findable by name
// and can be repeated; files already gone are passed over the second time.
QVRESULT DeleteContainer(IToken* pToken, const char* szName) {
  if (pToken == nullptr || IsEmpty(szName)) return QVR_INVALID_PARAM;
  uint8_t abRecords[kRecordsLen] = {};
  QVRESULT rv = pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (rv != QVR_OK) return rv;
  const uint32_t i = FindIn(abRecords, szName);
  if (i == QV_CONTAINER_RECORD_COUNT) return QVR_CONTAINER_NOT_EXISTS;
  const uint8_t* pRecord = Record(abRecords, i);
  const bool bHadCert =
      pRecord[QV_CI_CERT_FLAG] == 1 || pRecord[QV_CI_CERT_FLAG + 1] == 1 || pRecord[QV_CI_ROOT_FLAG] == 1;

  SAppFileKey key;
  // From here rv carries the first failure past the remaining steps, so that the notification at
  // the end is still reached.
  rv = GetAppFileKey(pToken, &key);
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (rv == QVR_OK && pFiles == nullptr) rv = QVR_NO_MEMORY;
  // All three are tried whatever the flags say, which also clears files the record does not
  // mention. Container 2 gives 0x2F73, 0x2F55 and 0x2F56.
  const uint16_t awCerts[] = {static_cast<uint16_t>(QV_ROOT_CERT_FILE_BASE + i),
                              static_cast<uint16_t>(QV_CERT_FILE_BASE + 2 * i),
                              static_cast<uint16_t>(QV_CERT_FILE_BASE + 2 * i + 1)};
  IDevice* pDevice = pToken->GetDevice();
  for (uint16_t wFile : awCerts) {
    if (rv != QVR_OK) break;
    rv = pFiles->DeleteFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, wFile);
    if (rv == kSwFileNotFound) {
      // The file is gone from the card, but a cached copy may remain and would be served to a
      // later container of this index.
      pFiles->ForgetFile(key.szSN, key.ulSNLen, key.wAppFID, wFile);
      rv = QVR_OK;
    }
  }
  if (rv == QVR_OK) {
    rv = pDevice->DeleteContainer(static_cast<uint8_t>(i));
    // Key files already gone must not keep the record in use for ever.
    if (rv == kSwFileNotFound) rv = QVR_OK;
  }
  if (rv == QVR_OK) {
    // All zeros means QV_CI_STATE_FREE and wipes the name and key blocks too.
    const uint8_t abFree[QV_CONTAINER_RECORD_SIZE] = {};
    rv = pToken->WriteContainerInfoFile(abFree, i, 1);
  }
  // Sent on failure as well, since some certificate files may already be deleted.
  if (bHadCert) plat::PostChangeNotification(kChangeMessage, 1, 0);
  return rv;
}

QVRESULT DeleteAllContainers(IToken* pToken) {
  if (pToken == nullptr) return QVR_INVALID_PARAM;
  uint8_t abRecords[kRecordsLen] = {};
  QVRESULT rv = pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (rv != QVR_OK) return rv;
  for (uint32_t i = 0; i < QV_CONTAINER_RECORD_COUNT; ++i) {
    const uint8_t* pRecord = Record(abRecords, i);
    // Skips free records and those in QV_CI_STATE_CERT.
    if (pRecord[QV_CI_STATE] != QV_CI_STATE_USED) continue;
    // Each call reads the records again and looks the name up; the snapshot here stays usable
    // because a deletion clears just its own record. The first failure ends the loop and leaves
    // later containers in place.
    rv = DeleteContainer(pToken, ContainerRecordName(pRecord).c_str());
    if (rv != QVR_OK) return rv;
  }
  return QVR_OK;
}
