// CSKeyApplication: the container records of an application (file 0xEF02),
// read and written through the file-in-app memory every process shares.

#include <cstring>
#include <string>

#include "core/TokenMgr.h"
#include "device/Device.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "runtime/Log.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"

namespace {

// Keeps an application's containers as fixed-size records in one card file, and finds, lists,
// creates, opens and deletes them by name. A lookup reads the whole record table into a local
// array and scans it from the lowest index; that index then ties the name to the container's
// objects on the card. Creation and opening pass the name and index on to a CSKeyContainer.
// Deletion removes the certificate files first, then frees the record, then removes the container
// itself. No method keeps its copy of the table after it returns.
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);
// The file name under which an application's file functions reach the
// root-certificate file of a container.
constexpr const char* kRootCertSuffix = "Cert0";

using Records = ContainerInfo[SKEY_CONTAINER_RECORDS];

// A caller's container name: at most its field, which the records compare
// over. False for a longer one or none.
bool CallerName(const char* szName, std::string* pName) {
  if (szName == nullptr) return false;
  // Looks at most one byte past the field, so an overlong name is not scanned to its end. A result
  // above the field size means too long; a name that exactly fills the field passes.
  const size_t n = strnlen(szName, SKEY_CONTAINER_NAME_FIELD + 1);
  if (n > SKEY_CONTAINER_NAME_FIELD) return false;
  pName->assign(szName, n);
  return true;
}

// The lowest used record of the name, or SKEY_CONTAINER_UNBOUND.
uint8_t FindRecord(const Records& records, const std::string& name) {
  // The first match wins if two records hold the same name. FindContainer and DeleteContainer both
  // search through here, so they settle on the same record.
  for (uint8_t i = 0; i < SKEY_CONTAINER_RECORDS; ++i) {
    if (IsContainerRecordOf(records[i], name)) return i;
  }
  return SKEY_CONTAINER_UNBOUND;
}

}  // namespace

// Reads ulCount whole records from ulFirst on into pbRecords, which must have room for
// SKEY_CONTAINER_RECORD_SIZE * ulCount bytes. CacheKey supplies the device, serial number and
// application ID by which the shared memory is asked for the file.
QVRESULT CSKeyApplication::ReadContainerInfoFile(uint8_t* pbRecords, uint32_t ulFirst, uint32_t ulCount) {
  // ulFirst is bounded before the subtraction, which therefore cannot wrap. With ulFirst at the
  // last record, only a ulCount of 1 passes.
  if (pbRecords == nullptr || ulCount == 0 || ulFirst >= SKEY_CONTAINER_RECORDS ||
      ulCount > SKEY_CONTAINER_RECORDS - ulFirst)
    return QVR_INVALID_PARAM;
  IDevice* pDevice = nullptr;
  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint32_t ulSNLen = 0;
  uint16_t wAppID = 0;
  QVRESULT rv = CacheKey(&pDevice, szSN, &ulSNLen, &wAppID);
  if (rv != QVR_OK) return rv;
  IFileInAppShareMemory* pFiles = GetFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  const uint32_t ulWanted = SKEY_CONTAINER_RECORD_SIZE * ulCount;
  // Goes in as the bytes wanted and comes back as the bytes read, which is why ulWanted is kept
  // apart for the comparison below.
  uint32_t ulLen = ulWanted;
  uint32_t ulFileSize = SKEY_CONTAINER_FILE_SIZE;
  rv = pFiles->ReadFile(pDevice, szSN, ulSNLen, wAppID, SKEY_CONTAINER_FILE_ID, pbRecords,
                        SKEY_CONTAINER_RECORD_SIZE * ulFirst, &ulLen, &ulFileSize);
  // A file that ends before the records asked for is no container file.
  if (rv == QVR_OK && ulLen != ulWanted) rv = QVR_FILE_ERROR;
  if (rv != QVR_OK) QVLOG_ERR("ReadContainerInfoFile failed. rv = 0x%08x", rv);
  return rv;
}

// Overwrites the single record at ulIndex and leaves its neighbours alone. pbRecord must point to
// a full SKEY_CONTAINER_RECORD_SIZE bytes.
QVRESULT CSKeyApplication::WriteContainerInfoFile(const uint8_t* pbRecord, uint32_t ulIndex) {
  if (pbRecord == nullptr || ulIndex >= SKEY_CONTAINER_RECORDS) return QVR_INVALID_PARAM;
  IDevice* pDevice = nullptr;
  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint32_t ulSNLen = 0;
  uint16_t wAppID = 0;
  QVRESULT rv = CacheKey(&pDevice, szSN, &ulSNLen, &wAppID);
  if (rv != QVR_OK) return rv;
  IFileInAppShareMemory* pFiles = GetFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  rv = pFiles->WriteFile(pDevice, szSN, ulSNLen, wAppID, SKEY_CONTAINER_FILE_ID, pbRecord,
                         SKEY_CONTAINER_RECORD_SIZE * ulIndex, SKEY_CONTAINER_RECORD_SIZE);
  if (rv != QVR_OK) QVLOG_ERR("WriteContainerInfoFile failed. rv = 0x%08x", rv);
  return rv;
}

// Sets *pbIndex to SKEY_CONTAINER_UNBOUND before anything can fail, so it holds a real index only
// with QVR_OK. QVR_CONTAINER_NOT_EXISTS is kept for a table that was read and lacks the name. The
// root-certificate lookup of the file functions depends on that difference, so a read error must
// keep its own code.
QVRESULT CSKeyApplication::FindContainer(const char* szName, uint8_t* pbIndex) {
  CMethodLog log("CSKeyApplication::FindContainer");
  if (pbIndex == nullptr) return log(QVR_INVALID_PARAM);
  *pbIndex = SKEY_CONTAINER_UNBOUND;
  if (m_pSKeyDevice->GetIDevice() == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return log(QVR_INVALID_HANDLE);
  }
  std::string name;
  if (!CallerName(szName, &name)) return log(QVR_INVALID_PARAM);
  Records records{};
  const QVRESULT rv = ReadContainerInfoFile(reinterpret_cast<uint8_t*>(records), 0, SKEY_CONTAINER_RECORDS);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadContainerInfoFile failed! qvrv = 0x%08x, Container : %s", rv, name.c_str());
    return log(rv);
  }
  *pbIndex = FindRecord(records, name);
  if (*pbIndex == SKEY_CONTAINER_UNBOUND) {
    QVLOG_DBG("The container %s is not exist!", name.c_str());
    return log(QVR_CONTAINER_NOT_EXISTS);
  }
  return log(QVR_OK);
}

// Picks the lowest free slot but does not reserve it: until a record is written there, another
// call gives the same index. A full table answers QVR_CONTAINER_FULL and leaves *pbIndex unbound.
QVRESULT CSKeyApplication::GetUnusedContainer(uint8_t* pbIndex) {
  CMethodLog log("CSKeyApplication::GetUnusedContainer");
  if (pbIndex == nullptr) return log(QVR_INVALID_PARAM);
  *pbIndex = SKEY_CONTAINER_UNBOUND;
  if (m_pSKeyDevice->GetIDevice() == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return log(QVR_INVALID_HANDLE);
  }
  Records records{};
  const QVRESULT rv = ReadContainerInfoFile(reinterpret_cast<uint8_t*>(records), 0, SKEY_CONTAINER_RECORDS);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadContainerInfoFile failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  for (uint8_t i = 0; i < SKEY_CONTAINER_RECORDS; ++i) {
    if (records[i].bState == SKEY_CONTAINER_FREE) {
      *pbIndex = i;
      return log(QVR_OK);
    }
  }
  QVLOG_ERR("The container number is full!");
  return log(QVR_CONTAINER_FULL);
}

// Builds a list of zero-terminated names closed by one more zero byte. Containers "A1" and "B"
// give "A1", 0, "B", 0, 0, which is 6 bytes; no containers give a single zero byte. A null szList
// only asks for the size.
QVRESULT CSKeyApplication::EnumContainer(char* szList, uint32_t* pulSize) {
  CMethodLog log("CSKeyApplication::EnumContainer");
  if (pulSize == nullptr) return log(QVR_INVALID_PARAM);
  if (m_pSKeyDevice->GetIDevice() == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return log(QVR_INVALID_HANDLE);
  }
  Records records{};
  const QVRESULT rv = ReadContainerInfoFile(reinterpret_cast<uint8_t*>(records), 0, SKEY_CONTAINER_RECORDS);
  if (rv != QVR_OK) {
    *pulSize = 0;
    return rv;
  }
  std::string list;
  for (const ContainerInfo& record : records) {
    if (record.bState == SKEY_CONTAINER_FREE) continue;
    list += ContainerRecordName(record);
    list += '\0';
  }
  list += '\0';
  const uint32_t ulListSize = static_cast<uint32_t>(list.size());
  if (szList != nullptr) {
    // The whole list must fit before a byte of it is copied, so the caller never gets a cut-off
    // list.
    if (*pulSize < ulListSize) {
      QVLOG_ERR("EnumContainer failed. Buffer is too small. actual:%d. expected:%d", static_cast<int>(*pulSize),
                static_cast<int>(ulListSize));
      return log(QVR_BUFFER_TOO_SMALL);
    }
    memcpy(szList, list.data(), ulListSize);
  }
  *pulSize = ulListSize;
  return log(QVR_OK);
}

// Needs a logged-in user, a name not yet in the table and a free slot, checked in that order. This
// method writes no record itself; pContainer->Create gets the name and the slot.
QVRESULT CSKeyApplication::CreateContainer(const char* szName, CSKeyContainer* pContainer) {
  CMethodLog log("CSKeyApplication::CreateContainer");
  if (pContainer == nullptr) return log(QVR_INVALID_PARAM);
  if (CheckOperationRights(SECURE_USER_ACCOUNT) != QVR_OK) {
    QVLOG_ERR("The user is not login!");
    return log(SAR_USER_NOT_LOGGED_IN);
  }
  std::string name;
  if (!CallerName(szName, &name)) return log(QVR_INVALID_PARAM);
  uint8_t bIndex = SKEY_CONTAINER_UNBOUND;
  // Any failure to find it lets the creation go on; the object checks the
  // record it is given itself.
  if (FindContainer(name.c_str(), &bIndex) == QVR_OK) {
    QVLOG_ERR("Container %s is already exist!", name.c_str());
    return log(QVR_CONTAINER_EXISTS);
  }
  QVRESULT rv = GetUnusedContainer(&bIndex);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetUnusedContainer Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  rv = pContainer->Create(name.c_str(), bIndex);
  if (rv != QVR_OK) {
    QVLOG_ERR("Create Container Failed! qvrv = 0x%08x, Container : %s", rv, name.c_str());
    return log(rv);
  }
  // Reached only once the container has been created, so a failed attempt announces no change.
  NotifyObjectChange();
  return log(QVR_OK);
}

// Finds the record and lets the container object open itself on it. Unlike creation and deletion,
// this asks for no user login here.
QVRESULT CSKeyApplication::OpenContainer(const char* szName, CSKeyContainer* pContainer) {
  CMethodLog log("CSKeyApplication::OpenContainer");
  if (pContainer == nullptr) return log(QVR_INVALID_PARAM);
  uint8_t bIndex = SKEY_CONTAINER_UNBOUND;
  QVRESULT rv = FindContainer(szName, &bIndex);
  if (rv != QVR_OK) {
    QVLOG_ERR("FindContainer %s failed! qvrv = 0x%08x", szName != nullptr ? szName : "(null)", rv);
    return log(rv);
  }
  // szName cannot be null at this point, since FindContainer has already refused a null name with
  // QVR_INVALID_PARAM.
  rv = pContainer->Open(szName, bIndex);
  if (rv != QVR_OK) QVLOG_ERR("Open Container Failed! qvrv = 0x%08x, Container : %s", rv, szName);
  return log(rv);
}

// Removes the certificates while the record is still in use. If one of those steps fails, the name
// can still be found and the deletion can be called again; files already gone are then passed
// over.
QVRESULT CSKeyApplication::DeleteContainer(const char* szName) {
  CMethodLog log("CSKeyApplication::DeleteContainer");
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return log(QVR_INVALID_HANDLE);
  }
  if (CheckOperationRights(SECURE_USER_ACCOUNT) != QVR_OK) {
    QVLOG_ERR("The user is not login!");
    return log(SAR_USER_NOT_LOGGED_IN);
  }
  std::string name;
  if (!CallerName(szName, &name)) return log(QVR_INVALID_PARAM);
  Records records{};
  QVRESULT rv = ReadContainerInfoFile(reinterpret_cast<uint8_t*>(records), 0, SKEY_CONTAINER_RECORDS);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadContainerInfoFile failed! qvrv = 0x%08x, Container : %s", rv, name.c_str());
    return log(rv);
  }
  const uint8_t bIndex = FindRecord(records, name);
  if (bIndex == SKEY_CONTAINER_UNBOUND) {
    QVLOG_ERR("The Container %s is not exist!", name.c_str());
    return log(QVR_CONTAINER_NOT_EXISTS);
  }
  // Refers to the local table, which the freeing write below does not touch, so the certificate
  // flags can still be read at the end.
  const ContainerInfo& record = records[bIndex];

  // A longer name cannot be a file name; its root certificate, if any, goes
  // with the file below all the same.
  const std::string rootCertName = name + kRootCertSuffix;
  // The suffix adds 5 characters, so with a 32-byte file name field a container name of 27
  // characters still gets its lookup and one of 28 skips it.
  if (rootCertName.size() <= SKEY_FILE_NAME_FIELD) {
    // Must run before the record is freed: DeleteFileA looks the container up by name to reach its
    // certificate file, and this call also frees the directory entry.
    rv = DeleteFileA(rootCertName.c_str());
    // DeleteFileA reports a missing entry before it checks file rights, so a container without
    // such an entry is not held up by them.
    if (rv != QVR_OK && rv != QVR_FILE_NOT_FOUND) {
      QVLOG_ERR("Delete RootCert failed! qvrv = 0x%08x, Container : %s, RootCertName : %s", rv, name.c_str(),
                rootCertName.c_str());
      return log(rv);
    }
  }

  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint32_t ulSNLen = 0;
  uint16_t wAppID = 0;
  rv = CacheKey(&pDevice, szSN, &ulSNLen, &wAppID);
  if (rv != QVR_OK) return log(rv);
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr) return log(QVR_NO_MEMORY);
  // szFailed is used as a format string and must take the status and then the container name.
  struct SCertFile {
    uint16_t wFileID;
    const char* szMissing;
    const char* szFailed;
  };
  const SCertFile certFiles[] = {
      {CSKeyContainer::CertFileID(bIndex, 0), "The UserCert is not exist!",
       "Delete Encrypt UserCert failed! qvrv = 0x%08x, Container : %s"},
      {CSKeyContainer::CertFileID(bIndex, 1), "The UserCert is not exist!",
       "Delete Sign UserCert failed! qvrv = 0x%08x, Container : %s"},
      {CSKeyContainer::RootCertFileID(bIndex), "The root cert is not exist!",
       "Delete root cert failed! qvrv = 0x%08x, Container : %s"},
  };
  // The root certificate may already have gone with DeleteFileA above, so a missing file is a
  // normal outcome here and the loop goes on. Any other error stops before the record is freed.
  for (const SCertFile& file : certFiles) {
    rv = pFiles->DeleteFile(pDevice, szSN, ulSNLen, wAppID, file.wFileID);
    if (rv == kSwFileNotFound) {
      // Gone from the card already: no copy of it may outlive the container.
      pFiles->ForgetFile(szSN, ulSNLen, wAppID, file.wFileID);
      QVLOG_DBG("%s", file.szMissing);
    } else if (rv != QVR_OK) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      QVLOG_ERR(file.szFailed, rv, name.c_str());
#pragma GCC diagnostic pop
      return log(rv);
    }
  }

  // A value-initialised record is written over the old one to give the slot back.
  const ContainerInfo freed{};
  rv = WriteContainerInfoFile(reinterpret_cast<const uint8_t*>(&freed), bIndex);
  if (rv != QVR_OK) {
    QVLOG_ERR("WriteContainerInfoFile failed! qvrv = 0x%08x, Container : %s", rv, name.c_str());
    return log(rv);
  }
  rv = pDevice->DeleteContainer(bIndex);
  if (rv != QVR_OK) {
    QVLOG_ERR("DeleteContainer bContainerIndex:%d failed! qvrv = 0x%08x, Container : %s", static_cast<int>(bIndex),
              rv, name.c_str());
    return log(rv);
  }
  NotifyObjectChange();
  // Certificate listeners are told only if the record, as read at the start, had at least one
  // certificate flag set to 1.
  if (record.bEncCert == 1 || record.bSignCert == 1 || record.bRootCert == 1) CSKeyContainer::BroadcastChange();
  return log(QVR_OK);
}

// Stamps a change on the token with this serial number, for the common application only. It
// returns nothing, and a serial number that cannot be read simply ends it, so the caller's
// finished work still counts as done.
void CSKeyApplication::NotifyObjectChange() {
  if (!m_bCommonApp) return;
  // One byte longer than the length offered to the device, so a serial number that fills
  // SKEY_SN_BUFFER_SIZE still has room for its terminator.
  char szSN[SKEY_SN_BUFFER_SIZE + 1] = {};
  uint32_t ulSNLen = SKEY_SN_BUFFER_SIZE;
  if (m_pSKeyDevice->GetDeviceSerialNumberAndLength(reinterpret_cast<uint8_t*>(szSN), &ulSNLen) != QVR_OK) return;
  szSN[ulSNLen] = '\0';
  CTokenMgr::GetInstance()->SetObjectChangeTime(szSN, 0);
}
