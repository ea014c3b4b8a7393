/*
 * Ties an application's container records on the card to objects that callers hold, and stores and
 * fetches the certificates of those containers. An object starts unbound; Create or Open checks
 * the record, then publishes name and index, and operations on the record depend on that binding.
 * ReadContainerInfo is the gate for them: it fetches the record and compares it with the
 * remembered name before the caller acts on it. Certificate bytes travel through the shared file
 * memory, addressed by device, serial number, application ID and file ID. Writers touch the files
 * first and the record last, and undo the files when a later step fails.
 */
#include "skf/objects/SKeyContainer.h"

#include <cstring>
#include <new>
#include <vector>

#include "device/Device.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/ChangeNotifier.h"
#include "runtime/Log.h"
#include "skf/objects/MethodLog.h"

namespace {

// The bases lie 0x20 apart, while ten records with two files each take 20 IDs, so the ranges
// cannot meet: private keys end at 0x2F11 + 19 = 0x2F24, below 0x2F31. More than 16 records would
// make them overlap.
constexpr uint16_t kPriKeyFileBase = 0x2F11;
constexpr uint16_t kPubKeyFileBase = 0x2F31;
constexpr uint16_t kCertFileBase = 0x2F51;
constexpr uint16_t kRootCertFileBase = 0x2F71;
constexpr uint32_t kCertPrefixLen = 2;
constexpr uint32_t kCertTrailerLen = 16;
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);

// Passing a null pointer for %s is undefined, and the parameter checks log the name even when it
// is null.
const char* LogText(const char* sz) { return sz != nullptr ? sz : "(null)"; }

// A caller's name of 1 to 64 characters; false for any other.
bool CallerName(const char* szName, std::string* pName) {
  if (szName == nullptr) return false;
  // Looking one character past the field tells a name of 64 from a longer one, and reads no more
  // than 65 bytes of a string that may lack a terminator.
  const size_t n = strnlen(szName, SKEY_CONTAINER_NAME_FIELD + 1);
  if (n == 0 || n > SKEY_CONTAINER_NAME_FIELD) return false;
  pName->assign(szName, n);
  return true;
}

}  // namespace

std::string ContainerRecordName(const ContainerInfo& info) {
  const char* p = reinterpret_cast<const char*>(info.abName);
  return std::string(p, strnlen(p, SKEY_CONTAINER_NAME_FIELD));
}

// The empty name is refused explicitly: without that, a used record with a blank name field would
// match an object that has no name yet.
bool IsContainerRecordOf(const ContainerInfo& info, const std::string& name) {
  return info.bState != SKEY_CONTAINER_FREE && !name.empty() && ContainerRecordName(info) == name;
}

// The application must not be null, since its device is fetched in the initializer list.
CSKeyContainer::CSKeyContainer(CSKeyApplication* pApplication)
    : CSKeyObject(kObjType), m_pApplication(pApplication), m_pSKeyDevice(pApplication->GetSKDevice()) {}

// For record 3 the signature key gives 0x2F11 + 6 + 1 = 0x2F18. The object must be bound: index
// 255 would yield 0x310F or 0x3110, outside the files of the ten records.
uint16_t CSKeyContainer::GetPriKeyFileID(uint32_t bSign) const {
  return static_cast<uint16_t>(kPriKeyFileBase + 2 * GetIndex() + (bSign != 0 ? 1 : 0));
}

uint16_t CSKeyContainer::GetPubKeyFileID(uint32_t bSign) const {
  return static_cast<uint16_t>(kPubKeyFileBase + 2 * GetIndex() + (bSign != 0 ? 1 : 0));
}

// Any nonzero bSign selects the signature file. Record 9 gives 0x2F63 for encryption and 0x2F64
// for signature.
uint16_t CSKeyContainer::CertFileID(uint8_t bIndex, uint32_t bSign) {
  return static_cast<uint16_t>(kCertFileBase + 2 * bIndex + (bSign != 0 ? 1 : 0));
}

// There is one root certificate per record, so the index is not doubled: record 9 gives 0x2F7A.
uint16_t CSKeyContainer::RootCertFileID(uint8_t bIndex) { return static_cast<uint16_t>(kRootCertFileBase + bIndex); }

void CSKeyContainer::BroadcastChange() { plat::PostChangeNotification(SKEY_CHANGE_MESSAGE, 1, 0); }

QVRESULT CSKeyContainer::Create(const char* szName, uint8_t bIndex) {
  CMethodLog log("CSKeyContainer::Create");
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return log(QVR_INVALID_HANDLE);
  }
  std::string name;
  // Requiring an unbound object makes binding a one-time step, so the name and index never change
  // under a handle in use.
  if (!CallerName(szName, &name) || bIndex >= SKEY_CONTAINER_RECORDS || GetIndex() != SKEY_CONTAINER_UNBOUND) {
    QVLOG_ERR("Param invalid! Container : %s, container name length : %d", LogText(szName),
              szName != nullptr ? static_cast<int>(strnlen(szName, SKEY_CONTAINER_NAME_FIELD + 1)) : 0);
    return log(QVR_INVALID_PARAM);
  }
  // The record is checked before any key file is touched: the files of a
  // record in use belong to its container.
  ContainerInfo info{};
  QVRESULT rv = m_pApplication->ReadContainerInfoFile(reinterpret_cast<uint8_t*>(&info), bIndex, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadContainerInfoFile failed! qvrv = 0x%08x, Container : %s", rv, name.c_str());
    return log(rv);
  }
  if (info.bState != SKEY_CONTAINER_FREE) {
    QVLOG_ERR("Container status is wrong! Container %s", name.c_str());
    return log(QVR_INVALID_PARAM);
  }
  rv = pDevice->CreateContainerKeyFiles(bIndex, 1, 1, 1);
  // The call deletes the record's old certificate files, also when it fails
  // later on.
  for (uint32_t bSign : {0u, 1u}) m_pApplication->ForgetLargeFile(CertFileID(bIndex, bSign));
  if (rv != QVR_OK) {
    QVLOG_ERR("CreateContainerKeyFiles failed! qvrv = 0x%08x, Container : %s", rv, name.c_str());
  } else {
    // The record is rebuilt from zero so that no key or certificate flags left in the free record
    // carry over to the new container. The zeros also pad the name, whose length CallerName has
    // limited to the field.
    info = ContainerInfo{};
    info.bState = SKEY_CONTAINER_USED;
    memcpy(info.abName, name.data(), name.size());
    rv = m_pApplication->WriteContainerInfoFile(reinterpret_cast<const uint8_t*>(&info), bIndex);
    if (rv != QVR_OK) QVLOG_ERR("UpdateContainerInfo failed! qvrv = 0x%08x, Container : %s", rv, name.c_str());
  }
  // Both failures end here, because key file creation may have stopped halfway and a failed record
  // write leaves finished files behind.
  if (rv != QVR_OK) {
    UndoCreate(bIndex, name);
    return log(rv);
  }
  m_strName = name;
  // The name is set before the index: the release store pairs with the acquire load in GetIndex,
  // so a thread that sees the bound index also sees the name.
  m_bIndex.store(bIndex, std::memory_order_release);
  return log(QVR_OK);
}

void CSKeyContainer::UndoCreate(uint8_t bIndex, const std::string& name) {
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return;
  // Only another process that went on without the export locks could have
  // taken the record meanwhile; its key files are then its own.
  ContainerInfo info{};
  const QVRESULT rv = m_pApplication->ReadContainerInfoFile(reinterpret_cast<uint8_t*>(&info), bIndex, 1);
  // Two states allow the deletion: a free record, when the write never took effect, and one with
  // our own name, when the write landed but still reported an error. If the record cannot be read,
  // its owner is unknown and the files stay.
  if (rv != QVR_OK || (info.bState != SKEY_CONTAINER_FREE && !IsContainerRecordOf(info, name))) {
    QVLOG_WRN("Container %s: record %d is not free (qvrv = 0x%08x); its key files are left.", name.c_str(),
              static_cast<int>(bIndex), rv);
    return;
  }
  // The result is dropped, so the caller of Create gets the error that caused the undo.
  pDevice->DeleteContainer(bIndex);
}

// Only reads the card, so a failure needs no undo and leaves the object unbound for another
// attempt.
QVRESULT CSKeyContainer::Open(const char* szName, uint8_t bIndex) {
  CMethodLog log("CSKeyContainer::Open");
  if (m_pSKeyDevice->GetIDevice() == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return log(QVR_INVALID_HANDLE);
  }
  std::string name;
  if (!CallerName(szName, &name) || bIndex >= SKEY_CONTAINER_RECORDS || GetIndex() != SKEY_CONTAINER_UNBOUND) {
    QVLOG_ERR("Param invalid! Container : %s, container name length : %d", LogText(szName),
              szName != nullptr ? static_cast<int>(strnlen(szName, SKEY_CONTAINER_NAME_FIELD + 1)) : 0);
    return log(QVR_INVALID_PARAM);
  }
  ContainerInfo info{};
  const QVRESULT rv = m_pApplication->ReadContainerInfoFile(reinterpret_cast<uint8_t*>(&info), bIndex, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadContainerInfoFile failed! qvrv = 0x%08x, Container : %s", rv, name.c_str());
    return log(rv);
  }
  // A free record fails this test as well, and so answers the same code as a record with another
  // name.
  if (!IsContainerRecordOf(info, name)) {
    QVLOG_ERR("Param invalid! Container in:%s, get:%s", name.c_str(), ContainerRecordName(info).c_str());
    return log(QVR_INVALID_PARAM);
  }
  m_strName = name;
  m_bIndex.store(bIndex, std::memory_order_release);
  return log(QVR_OK);
}

// *pInfo is already filled when the state or name check refuses, so its contents count only
// together with QVR_OK.
QVRESULT CSKeyContainer::ReadContainerInfo(ContainerInfo* pInfo) {
  const uint8_t bIndex = GetIndex();
  if (bIndex == SKEY_CONTAINER_UNBOUND) {
    QVLOG_ERR("Param Container Index invalid!");
    return QVR_CONTAINER_INDEX_INVALID;
  }
  if (m_pSKeyDevice->GetIDevice() == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return QVR_INVALID_HANDLE;
  }
  const QVRESULT rv = m_pApplication->ReadContainerInfoFile(reinterpret_cast<uint8_t*>(pInfo), bIndex, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadContainerInfoFile failed! qvrv = 0x%08x, Container : %s", rv, m_strName.c_str());
    return rv;
  }
  // A handle kept after its container was deleted never reaches a container
  // made in the same record since.
  if (pInfo->bState == SKEY_CONTAINER_FREE) {
    QVLOG_ERR("Container status invalid!");
    return QVR_INVALID_HANDLE;
  }
  if (!IsContainerRecordOf(*pInfo, m_strName)) {
    QVLOG_ERR("Container %s: record %d holds %s now.", m_strName.c_str(), static_cast<int>(bIndex),
              ContainerRecordName(*pInfo).c_str());
    return QVR_INVALID_HANDLE;
  }
  return QVR_OK;
}

// Overwrites all 265 bytes without checking who holds the record now. Callers therefore pass a
// record obtained from ReadContainerInfo shortly before, changed only where needed; an older copy
// would undo changes made by others.
QVRESULT CSKeyContainer::_UpdateContainerInfo(const ContainerInfo& info) {
  if (m_pSKeyDevice->GetIDevice() == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return QVR_INVALID_PARAM;
  }
  const uint8_t bIndex = GetIndex();
  if (bIndex == SKEY_CONTAINER_UNBOUND) {
    QVLOG_ERR("Param Container Index invalid!");
    return QVR_CONTAINER_INDEX_INVALID;
  }
  const QVRESULT rv = m_pApplication->WriteContainerInfoFile(reinterpret_cast<const uint8_t*>(&info), bIndex);
  if (rv != QVR_OK) QVLOG_ERR("WriteContainerInfoFile failed! qvrv = 0x%08x", rv);
  return rv;
}

// *pulType is left as it was on failure.
QVRESULT CSKeyContainer::GetContainerType(uint32_t* pulType) {
  CMethodLog log("CSKeyContainer::GetContainerType");
  if (pulType == nullptr) return log(QVR_INVALID_PARAM);
  ContainerInfo info{};
  const QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  *pulType = info.bType;
  return log(QVR_OK);
}

QVRESULT CSKeyContainer::ImportCert(uint32_t bSignFlag, const uint8_t* pbCert, uint32_t ulCertLen) {
  CMethodLog log("CSKeyContainer::ImportCert");
  if (pbCert == nullptr || ulCertLen == 0 || ulCertLen > SKEY_MAX_CERT_LEN) {
    QVLOG_ERR("Param invalid! ulCertLen = %u", ulCertLen);
    return log(QVR_INVALID_PARAM);
  }
  IDevice* pDevice = nullptr;
  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint32_t ulSNLen = 0;
  uint16_t wAppID = 0;
  QVRESULT rv = m_pApplication->CacheKey(&pDevice, szSN, &ulSNLen, &wAppID);
  if (rv != QVR_OK) return log(rv);
  ContainerInfo info{};
  rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr) return log(QVR_NO_MEMORY);

  // The successful ReadContainerInfo proves that the object is bound, so the index is below 10
  // here.
  const uint16_t wFileID = CertFileID(GetIndex(), bSignFlag);
  // A reference into info, so that setting the flag below changes the very record that is written
  // back, on success as well as in the undo.
  uint8_t& bCertFlag = bSignFlag != 0 ? info.bSignCert : info.bEncCert;
  bool bOldGone = false;
  // The old file goes first because the new one takes the same ID and is created to fit its own
  // certificate's length.
  if (bCertFlag == 1) {
    rv = pFiles->DeleteFile(pDevice, szSN, ulSNLen, wAppID, wFileID);
    // A certificate file that is gone already is as good as deleted.
    if (rv == kSwFileNotFound) rv = QVR_OK;
    if (rv != QVR_OK) {
      QVLOG_ERR("DeleteUserCert(0x%04x) failed! qvrv = 0x%08x", wFileID, rv);
      return log(rv);
    }
    bOldGone = true;
  }
  // A certificate of 1000 bytes gets a file of 1000 + 2 + 16 = 1018 bytes. At SKEY_MAX_CERT_LEN
  // the sum is exactly 0xFFFF.
  rv = pDevice->CreateCert(wFileID, ulCertLen + kCertPrefixLen + kCertTrailerLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("CreateCert(0x%04x) failed! qvrv = 0x%08x", wFileID, rv);
  } else {
    std::vector<uint8_t> image;
    // The exception is turned into a result code because the file already exists on the card and
    // must pass through the cleanup below.
    try {
      image.resize(ulCertLen + kCertPrefixLen);
    } catch (const std::bad_alloc&) {
      QVLOG_ERR("Memory wrong!");
      rv = QVR_NO_MEMORY;
    }
    if (rv == QVR_OK) {
      // The length goes high byte first: 1000 is 0x03E8, stored as 03 E8. The image ends with the
      // certificate; the trailer is counted only in the size given to CreateCert.
      image[0] = static_cast<uint8_t>(ulCertLen >> 8);
      image[1] = static_cast<uint8_t>(ulCertLen);
      memcpy(image.data() + kCertPrefixLen, pbCert, ulCertLen);
      rv = pFiles->WriteFile(pDevice, szSN, ulSNLen, wAppID, wFileID, image.data(),
                             static_cast<uint32_t>(image.size()));
      // The card has the file; a full memory only means the next read goes
      // to the card.
      if (rv == QVR_NOT_IN_CACHE) rv = QVR_OK;
      if (rv != QVR_OK) QVLOG_ERR("WriteFile failed! qvrv = 0x%08x, FileID : 0x%4x", rv, wFileID);
    }
    if (rv == QVR_OK) {
      // The flag is set only after the file was written, so the record does not announce a
      // certificate that is still incomplete.
      bCertFlag = 1;
      info.bState = SKEY_CONTAINER_WITH_CERT;
      rv = _UpdateContainerInfo(info);
      if (rv != QVR_OK) QVLOG_ERR("UpdateContainerInfo failed! qvrv = 0x%08x", rv);
    }
  }
  if (rv != QVR_OK) {
    // The results of the cleanup are ignored, so the caller sees the first error.
    pFiles->DeleteFile(pDevice, szSN, ulSNLen, wAppID, wFileID);
    // The record must not name a certificate whose file is gone.
    if (bOldGone) {
      bCertFlag = 0;
      _UpdateContainerInfo(info);
    }
    return log(rv);
  }
  // Notices go out after the record is stored, so a listener that reads at once finds the new
  // certificate.
  m_pApplication->NotifyObjectChange();
  BroadcastChange();
  return log(QVR_OK);
}

QVRESULT CSKeyContainer::ExportCert(uint32_t bSignFlag, uint8_t* pbCert, uint32_t* pulCertLen) {
  CMethodLog log("CSKeyContainer::ExportCert");
  QVLOG_INF("ExportCert-bSignFlag:%d", static_cast<int>(bSignFlag));
  QVLOG_INF("The container name is : %s", m_strName.c_str());
  if (pulCertLen == nullptr) return log(QVR_INVALID_PARAM);
  ContainerInfo info{};
  QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  // The record's flag decides, not the presence of a file, so a leftover file that the record does
  // not name is reported as no certificate.
  if ((bSignFlag != 0 ? info.bSignCert : info.bEncCert) != 1) {
    *pulCertLen = 0;
    return log(QVR_CERT_NOT_FOUND);
  }
  IDevice* pDevice = nullptr;
  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint32_t ulSNLen = 0;
  uint16_t wAppID = 0;
  rv = m_pApplication->CacheKey(&pDevice, szSN, &ulSNLen, &wAppID);
  if (rv != QVR_OK) return log(rv);
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr) return log(QVR_NO_MEMORY);
  const uint16_t wFileID = CertFileID(GetIndex(), bSignFlag);
  // The memory bounds the certificate by its file and by the capacity given.
  rv = pFiles->ReadFile(pDevice, szSN, ulSNLen, wAppID, wFileID, pbCert, pulCertLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadFile failed! qvrv = 0x%08x, FileID : 0x%4x", rv, wFileID);
    return log(rv);
  }
  QVLOG_INF("ExportCert-dwCertLen:%d", static_cast<int>(*pulCertLen));
  return log(QVR_OK);
}
