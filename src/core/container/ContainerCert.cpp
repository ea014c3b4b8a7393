// The certificates of a container: the certificate of a key pair (written
// and read through KP_CERTIFICATE), its export, and the root certificate.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cert/Certificate.h"
#include "core/container/Container.h"
#include "core/container/ContainerFile.h"
#include "core/key/KeyAsym.h"
#include "crypto/AlgID.h"
#include "device/Device.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/ChangeNotifier.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kRootCertMaxLen = 2048;
// Certificate files hold the certificate, its two-byte length and 16 bytes
// more, and card files are at most 0xFFFF bytes.
constexpr uint32_t kCertFileSlack = 16;
// This comes to 65517, so the file image of 65519 bytes and its 16 spare bytes fit a card file
// exactly, and the length always fits the two-byte prefix.
constexpr uint32_t kCertMaxLen = 0xFFFF - 2 - kCertFileSlack;
// ExportCert reads bytes 2 and 3 of the certificate to learn its own length; a stored length under
// 4 would put those reads past the end of its buffer.
constexpr uint32_t kMinCertLen = 4;
constexpr QVRESULT kSwBeyondFile = QvCardStatus(0x6B00);

// The file image: big-endian length, then the certificate.
std::vector<uint8_t> CertFileImage(const uint8_t* pbCert, uint32_t ulLen) {
  // A length of 0x0310 is stored as 03 10. Higher bits would be dropped silently, so callers check
  // the length against their maximum before they call this.
  std::vector<uint8_t> image(ulLen + 2);
  image[0] = static_cast<uint8_t>(ulLen >> 8);
  image[1] = static_cast<uint8_t>(ulLen);
  std::memcpy(image.data() + 2, pbCert, ulLen);
  return image;
}

}  // namespace

// The cast yields null for a null key as well as for one that is not a CKeyAsym, so
// WriteCertificate may test this first and call the key's methods after it.
bool CContainer::IsPairOfThisContainer(IKey* pKey) const {
  auto* pPair = dynamic_cast<CKeyAsym*>(pKey);
  return pPair != nullptr && !pPair->IsTemporary() && pPair->GetKeyIndex() == m_bIndex;
}

// Runs after a failed write, when the new file may be missing, partial or complete. ulFlagOffset
// is the record offset of the flag that belongs to wFileID: 72 + k for a pair's certificate, 74
// for the root.
void CContainer::UndoCertificate(uint16_t wFileID, uint32_t ulFlagOffset, bool bOldDeleted) {
  SAppFileKey key;
  if (ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
      pFiles != nullptr && GetAppFileKey(m_pToken, &key) == QVR_OK) {
    // The result is ignored because the file may never have been created; the cached copy is
    // forgotten either way.
    pFiles->DeleteFile(m_pToken->GetDevice(), key.szSN, key.ulSNLen, key.wAppFID, wFileID);
    pFiles->ForgetFile(key.szSN, key.ulSNLen, key.wAppFID, wFileID);
  }
  // Without an old certificate the flag was not 1 before the write, so there is nothing to take
  // back.
  if (!bOldDeleted) return;
  // The record must not name a certificate that is gone.
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  // The record is read afresh and one byte changed, so edits the caller prepared in its own copy
  // do not slip in.
  if (m_pToken->ReadContainerInfoFile(abRecord, m_bIndex, 1) != QVR_OK) return;
  abRecord[ulFlagOffset] = 0;
  const QVRESULT rv = WriteRecord(abRecord);
  if (rv != QVR_OK) QVLOG_ERR("UpdateContainerInfo failed! rv = 0x%08x", rv);
}

// Everything that can be checked or fetched beforehand comes before the old file is deleted, so
// bad input leaves the old certificate in place. The record is written after the file, so its flag
// is not set for a file that failed to be written. Once the old file is gone, each failure goes
// through UndoCertificate.
QVRESULT CContainer::WriteCertificate(IKey* pKey, const uint8_t* pbCert) {
  QVRESULT rv = ReadRecord();
  if (rv != QVR_OK) return rv;
  if (pbCert == nullptr) return QVR_INVALID_PARAM;
  // A certificate of another container's key would go into that
  // container's file under this container's record.
  if (!IsPairOfThisContainer(pKey) || (pKey->GetAlgID() != QV_ALG_RSA1024 && pKey->GetAlgID() != QV_ALG_RSA2048))
    return QVR_KEY_NOT_FOUND;
  // No length comes with the value: only the DER form whose length is in
  // bytes 2 and 3 says how long it is.
  if (pbCert[0] != 0x30 || pbCert[1] != 0x82) return QVR_INVALID_PARAM;
  // For 30 82 03 10 this gives 4 + 784 = 788 bytes, header included. The caller's buffer must hold
  // that many, since all of them are copied into the file image.
  const uint32_t ulLen = 4 + ((uint32_t{pbCert[2]} << 8) | pbCert[3]);
  if (ulLen > kCertMaxLen) return QVR_INVALID_PARAM;
  IDevice* pDevice = m_pToken->GetDevice();
  char szDevSN[QV_SN_TEXT_SIZE] = {};
  uint32_t ulSlot = 0;
  if ((rv = pDevice->GetSN(szDevSN)) != QVR_OK || (rv = pDevice->GetSlotID(&ulSlot)) != QVR_OK) return rv;
  ICertificate* pRaw = nullptr;
  // Parsing comes before any change to the card: data that is no certificate is refused while the
  // old one still exists.
  if ((rv = ICertificate::CreateICertificate(QV_CERT_TYPE_USER, pbCert, ulLen, &pRaw)) != QVR_OK) return rv;
  CertificatePtr pCert(pRaw);

  SAppFileKey key;
  if ((rv = GetAppFileKey(m_pToken, &key)) != QVR_OK) return rv;
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  const bool bSign = pKey->GetKeySpec() == QV_KEYSPEC_SIGNATURE;
  const uint32_t k = bSign ? 1 : 0;
  // Two files per container, exchange first: container 3 with a signature key gives 0x2F51 + 6 + 1
  // = 0x2F58.
  const auto wFile = static_cast<uint16_t>(QV_CERT_FILE_BASE + 2 * m_bIndex + k);
  const bool bHadCert = m_abRecord[QV_CI_CERT_FLAG + k] == 1;
  if (bHadCert) {
    // If this fails the record has not been touched yet, so a plain return is enough.
    rv = pFiles->DeleteFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, wFile);
    if (rv != QVR_OK) return rv;
  }

  // The block's common name (64 bytes, no NUL when it fills them) and
  // subject key identifier (its length byte and at most 23 bytes); both
  // stay empty when the certificate has none.
  uint8_t abName[260] = {};
  uint32_t ulName = sizeof abName;
  uint8_t abKeyId[256] = {};
  uint32_t ulKeyId = sizeof abKeyId;
  if (pCert->GetCertInfo(QV_CERT_SUBJECT, abName, &ulName, 1) != QVR_OK) {
    QVLOG_WRN("Get Key Info failed! rv = 0x%08x", QVR_DATA_ERROR);
    std::memset(abName, 0, sizeof abName);
  }
  if (pCert->GetCertInfo(QV_CERT_SUBJECT_KEY_ID, abKeyId, &ulKeyId, 0) != QVR_OK) {
    std::memset(abKeyId, 0, sizeof abKeyId);
  } else if (abKeyId[0] > QV_CI_BLOCK_SKI_LEN - 1) {
    // A 32-byte identifier keeps its first 23 bytes. The copy of 1 + 23 bytes below then fills the
    // 24-byte field; a larger count would run into the usage flags that follow it.
    abKeyId[0] = QV_CI_BLOCK_SKI_LEN - 1;
  }

  rv = pDevice->CreateCert(wFile, ulLen + kCertFileSlack);
  if (rv != QVR_OK) {
    QVLOG_ERR("CreateCert failed! rv = 0x%08x", rv);
    // Needed even though nothing was created: the old file may already be deleted while its flag
    // is still 1.
    UndoCertificate(wFile, QV_CI_CERT_FLAG + k, bHadCert);
    return rv;
  }
  const std::vector<uint8_t> image = CertFileImage(pbCert, ulLen);
  rv = pFiles->WriteFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, wFile, image.data(),
                         static_cast<uint32_t>(image.size()));
  // QVR_NOT_IN_CACHE counts as success here, as it does in ImportRootCert.
  if (rv != QVR_OK && rv != QVR_NOT_IN_CACHE) {
    QVLOG_ERR("WriteFile failed! rv = 0x%08x", rv);
    UndoCertificate(wFile, QV_CI_CERT_FLAG + k, bHadCert);
    return rv;
  }
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  // The edits go into a copy, so a failure before the write leaves m_abRecord as it was.
  std::memcpy(abRecord, m_abRecord, sizeof abRecord);
  uint8_t* pBlock = abRecord + QV_CI_KEY_BLOCK + QV_CI_KEY_BLOCK_LEN * k;
  // This state also keeps the container out of DeleteAllContainers, which takes those in
  // QV_CI_STATE_USED.
  abRecord[QV_CI_STATE] = QV_CI_STATE_CERT;
  abRecord[QV_CI_CERT_FLAG + k] = 1;
  abRecord[QV_CI_KEY_SPEC + k] = bSign ? 2 : 1;
  std::memcpy(pBlock + QV_CI_BLOCK_CN, abName, QV_CI_BLOCK_CN_LEN);
  // Cleared first, so that a shorter identifier leaves no tail of the previous one: 20 bytes use
  // 21 of the 24.
  std::memset(pBlock + QV_CI_BLOCK_SKI, 0, QV_CI_BLOCK_SKI_LEN);
  std::memcpy(pBlock + QV_CI_BLOCK_SKI, abKeyId, 1 + abKeyId[0]);
  if ((rv = WriteRecord(abRecord)) != QVR_OK) {
    QVLOG_ERR("UpdateContainerInfo failed! rv = 0x%08x", rv);
    UndoCertificate(wFile, QV_CI_CERT_FLAG + k, bHadCert);
    return rv;
  }

  // The longest path is three characters, ten digits, a backslash, a 64-character name and the
  // NUL, 79 in all, so it fits the 80 bytes. Slot 0 and the name Sign give \\@0\Sign.
  char szPath[16 + QV_CI_NAME_LEN] = {};
  std::snprintf(szPath, sizeof szPath, "\\\\@%u\\%s", ulSlot, ContainerRecordName(m_abRecord).c_str());
  // The certificate is already on the card and in the record, so failures from here on are logged
  // but do not fail the call. The key codes 3 and 1 are those ExportCert takes as dwKey.
  rv = pCert->RegisterCertToSystem(kProviderName, szPath, bSign ? 3 : 1);
  if (rv != QVR_OK) QVLOG_ERR("RegisterCertToSystem failed. rv = 0x%08x", rv);
  rv = pCert->AddCertToCache(key.szSN);
  if (rv != QVR_OK) QVLOG_ERR("AddCertToCache failed. rv = 0x%08x", rv);
  m_pToken->NotifyObjectChanged();
  plat::PostChangeNotification(kChangeMessage, 1, 0);
  return QVR_OK;
}

// Goes through the large-file memory, unlike ExportCert, which asks the device directly. It also
// accepts SM2 keys, which WriteCertificate refuses.
QVRESULT CContainer::ReadCertificate(IKey* pKey, uint8_t* pbCert, uint32_t* pulLen) {
  QVRESULT rv = ReadRecord();
  if (rv != QVR_OK) return rv;
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  const uint32_t ulAlgID = pKey->GetAlgID();
  if (!IsPairOfThisContainer(pKey) || (ulAlgID != QV_ALG_RSA1024 && ulAlgID != QV_ALG_RSA2048 && ulAlgID != QV_ALG_SM2))
    return QVR_KEY_NOT_FOUND;
  const uint32_t k = pKey->GetKeySpec() == QV_KEYSPEC_SIGNATURE ? 1 : 0;
  if (m_abRecord[QV_CI_CERT_FLAG + k] != 1) return QVR_CERT_NOT_FOUND;
  SAppFileKey key;
  if ((rv = GetAppFileKey(m_pToken, &key)) != QVR_OK) return rv;
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  rv = pFiles->ReadFile(m_pToken->GetDevice(), key.szSN, key.ulSNLen, key.wAppFID,
                        static_cast<uint16_t>(QV_CERT_FILE_BASE + 2 * m_bIndex + k), pbCert, pulLen);
  // A buffer that is too small is an ordinary answer to the caller, so it is passed on without an
  // error in the log.
  if (rv != QVR_OK && rv != QVR_BUFFER_TOO_SMALL) QVLOG_ERR("ReadCachedFileInApp failed! rv = 0x%08x", rv);
  return rv;
}

// Reads the two-byte length first and the whole file after it, so a caller asking for the size
// costs one short read. A dwKey other than 1 or 3 selects the exchange file without looking at a
// flag.
QVRESULT CContainer::ExportCert(uint32_t dwKind, uint32_t dwKey, uint8_t* pbCert, uint32_t* pulLen) {
  QVRESULT rv = ReadRecord();
  if (rv != QVR_OK) return rv;
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  uint16_t wFile = static_cast<uint16_t>(QV_CERT_FILE_BASE + 2 * m_bIndex);
  // Offset 0 is free to mean none because the name starts there.
  uint32_t ulFlag = 0;  // the flag to look at, 0 for none
  if (dwKind == QV_CERT_KIND_ROOT) {
    wFile = static_cast<uint16_t>(QV_ROOT_CERT_FILE_BASE + m_bIndex);
    ulFlag = QV_CI_ROOT_FLAG;
  } else if (dwKey == 1) {
    ulFlag = QV_CI_CERT_FLAG;
  } else if (dwKey == 3) {
    wFile = static_cast<uint16_t>(wFile + 1);
    ulFlag = QV_CI_CERT_FLAG + 1;
  }
  if (ulFlag != 0 && m_abRecord[ulFlag] != 1) {
    *pulLen = 0;
    return QVR_CERT_NOT_FOUND;
  }
  IDevice* pDevice = m_pToken->GetDevice();
  uint8_t abPrefix[2] = {};
  uint32_t ulRead = sizeof abPrefix;
  rv = pDevice->ReadFile(wFile, 0, abPrefix, &ulRead, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) {
    QVLOG_ERR("Read Cert File failed! rv = 0x%08x, FileID : 0x%4x", rv, wFile);
    return rv;
  }
  const uint32_t ulLen = (uint32_t{abPrefix[0]} << 8) | abPrefix[1];
  if (ulRead != sizeof abPrefix || ulLen < kMinCertLen) {
    QVLOG_ERR("CContainer::ExportCert. Data in cert buffer is invalid.");
    return QVR_CERT_DATA_INVALID;
  }
  // The size reported is the stored length, which may exceed the length a successful copy returns:
  // with 800 stored around a certificate of 788, the query says 800 and the copy ends with 788.
  if (pbCert == nullptr) {
    *pulLen = ulLen;
    return QVR_OK;
  }
  if (*pulLen < ulLen) {
    *pulLen = ulLen;
    return QVR_BUFFER_TOO_SMALL;
  }
  std::vector<uint8_t> file(ulLen + 2);
  ulRead = static_cast<uint32_t>(file.size());
  rv = pDevice->ReadFile(wFile, 0, file.data(), &ulRead, QV_FILE_MODE_PLAIN);
  // The card ends a read that runs past the file with 6B00.
  if (rv == kSwBeyondFile) {
    QVLOG_ERR("CContainer::ExportCert. Data in cert buffer is invalid.");
    return QVR_CERT_DATA_INVALID;
  }
  if (rv != QVR_OK) {
    QVLOG_ERR("Read Cert File failed! rv = 0x%08x, FileID : 0x%4x", rv, wFile);
    return rv;
  }
  // The stored length must lie inside the file, and the certificate's own
  // inside the stored length.
  const uint32_t ulDer = 4 + ((uint32_t{file[4]} << 8) | file[5]);
  // Bytes 4 and 5 of the file are bytes 2 and 3 of the certificate, behind the two-byte prefix. A
  // short read is refused too, as the rest of the buffer would be zeros.
  if (ulRead != file.size() || ulDer > ulLen) {
    QVLOG_ERR("CContainer::ExportCert. Data in cert buffer is invalid.");
    return QVR_CERT_DATA_INVALID;
  }
  std::memcpy(pbCert, file.data() + 2, ulLen);
  *pulLen = ulDer;
  return QVR_OK;
}

// Follows the order of WriteCertificate, but takes the length from the caller, needs no key and
// does not parse the certificate. Failures after the old file is deleted meet in one place at the
// end, carried there in rv.
QVRESULT CContainer::ImportRootCert(const uint8_t* pbCert, uint32_t ulLen) {
  QVRESULT rv = CheckIndex();
  if (rv != QVR_OK) return rv;
  if (pbCert == nullptr || ulLen == 0 || ulLen > kRootCertMaxLen) return QVR_INVALID_PARAM;
  const std::vector<uint8_t> image = CertFileImage(pbCert, ulLen);
  SAppFileKey key;
  if ((rv = GetAppFileKey(m_pToken, &key)) != QVR_OK || (rv = ReadRecord()) != QVR_OK) return rv;
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  IDevice* pDevice = m_pToken->GetDevice();
  const auto wFile = static_cast<uint16_t>(QV_ROOT_CERT_FILE_BASE + m_bIndex);
  const bool bHadRoot = m_abRecord[QV_CI_ROOT_FLAG] == 1;
  if (bHadRoot && (rv = pFiles->DeleteFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, wFile)) != QVR_OK) {
    QVLOG_ERR("Delete Old RootCert failed! rv = 0x%08x, FileID : 0x%4x", rv, wFile);
    return rv;
  }
  // A certificate of 1000 bytes has an image of 1002 and gets a file of 1018.
  rv = pDevice->CreateCert(wFile, ulLen + kCertFileSlack + 2);
  if (rv != QVR_OK) {
    QVLOG_ERR("Create RootCert failed! rv = 0x%08x, FileID: 0x%4x", rv, wFile);
  } else {
    rv = pFiles->WriteFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, wFile, image.data(),
                           static_cast<uint32_t>(image.size()));
    // Turned into success because rv decides below whether the record is written or the file
    // undone.
    if (rv == QVR_NOT_IN_CACHE) rv = QVR_OK;
    if (rv != QVR_OK) QVLOG_ERR("Write RootCert failed! rv = 0x%08x, FileID : 0x%4x", rv, wFile);
  }
  if (rv == QVR_OK) {
    uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
    std::memcpy(abRecord, m_abRecord, sizeof abRecord);
    abRecord[QV_CI_ROOT_FLAG] = 1;
    abRecord[QV_CI_STATE] = QV_CI_STATE_CERT;
    rv = WriteRecord(abRecord);
    if (rv != QVR_OK) QVLOG_ERR("UpdateContainerInfo failed! rv = 0x%08x", rv);
  }
  if (rv != QVR_OK) {
    // Covers a failed create, file write or record write alike; the flag is cleared only if an old
    // root certificate was deleted above.
    UndoCertificate(wFile, QV_CI_ROOT_FLAG, bHadRoot);
    return rv;
  }
  plat::PostChangeNotification(kChangeMessage, 1, 0);
  return QVR_OK;
}
