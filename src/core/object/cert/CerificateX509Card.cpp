// The card side of the X.509 certificate objects: the certificate file of
// the key pair whose public key the certificate carries, the container
// record, the system store and the token's certificate cache.

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cert/Certificate.h"
#include "core/container/ContainerBase.h"
#include "core/container/ContainerFile.h"
#include "core/key/Key.h"
#include "core/object/ObjectUtil.h"
#include "core/object/cert/CerificateX509.h"
#include "core/object/key/ObjKey.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "crypto/AlgID.h"
#include "device/Device.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/ChangeNotifier.h"
#include "runtime/Log.h"

namespace {

// The comparison in _IsPubKeyMatched reads at most 3 + 256 = 259 bytes of an exported key, so a
// 2048-bit modulus with its header fits.
constexpr uint32_t kExportRoom = 512;
constexpr uint32_t kPublicKeyRoom = 600;
// Certificate files hold the file image and 16 bytes more.
constexpr uint32_t kCertFileSlack = 16;
// A value shorter than this is not parsed as a certificate when the object is destroyed; the
// system store step is skipped and the card file is still deleted.
constexpr uint32_t kMinCertDerLen = 20;
constexpr QVRESULT kSwFileExists = QvCardStatus(0x6A89);
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);

// Which key pair of the container holds the certificate's public key: the
// RSA modulus of the key's DER (one- or two-byte long form, 128 or 256
// bytes) against the card's 'n' item. 7 for no argument, 32 for a form
// that is neither, or another modulus.
uint32_t _IsPubKeyMatched(const uint8_t* pbDer, uint32_t ulDerLen, const uint8_t* pbCard, uint32_t ulCardLen) {
  if (pbDer == nullptr || pbCard == nullptr) return CKR_ARGUMENTS_BAD;
  if (ulDerLen < 2) return CKR_DATA_INVALID;
  uint32_t ulOffset = 0;
  uint32_t ulN = 0;
  // The second DER byte tells how long the headers before the modulus are. For 1024 bits they are
  // 30 81 LL, then 02 81 81 00, which is 3 + 4 = 7 bytes. For 2048 bits they are 30 82 LL LL, then
  // 02 82 01 01 00, which is 4 + 5 = 9. The last 00 is the sign byte, which the card's item does
  // not have.
  if (pbDer[1] == 0x81) {
    ulOffset = 7;
    ulN = 128;
  } else if (pbDer[1] == 0x82) {
    ulOffset = 9;
    ulN = 256;
  } else {
    return CKR_DATA_INVALID;
  }
  // The length tests come first, so the header bytes of the card item are read only when they
  // exist. The item is 'n', a big-endian u16 length and the modulus: 'n' 01 00 announces 256
  // bytes.
  if (ulDerLen < ulOffset + ulN || ulCardLen < 3 + ulN || pbCard[0] != 'n' ||
      static_cast<uint32_t>(pbCard[1] << 8 | pbCard[2]) != ulN)
    return CKR_DATA_INVALID;
  return std::memcmp(pbDer + ulOffset, pbCard + 3, ulN) == 0 ? CKR_OK : CKR_DATA_INVALID;
}

// Clears a certificate flag of the record and sets the state from what is
// left: 2 with a key pair's certificate, else 1, and 0 without a private
// key.
void ClearCertFlag(uint8_t* pbRecord, uint32_t ulFlagOffset) {
  // The root certificate's flag may be cleared here too, but it has no say in the state: only the
  // two key pair flags are looked at. With pair 0 cleared and pair 1 still set, the state stays at
  // rec::kStateCert.
  pbRecord[ulFlagOffset] = 0;
  pbRecord[rec::kState] =
      pbRecord[rec::kCert] != 0 || pbRecord[rec::kCert + 1] != 0 ? rec::kStateCert : rec::kStateUsed;
  // The flags of both pairs are joined, so a private key in either one keeps the record in use.
  // State 0 is what GetCertIndexInContainer takes for a free record.
  if (((pbRecord[rec::kFlags] | pbRecord[rec::kFlags + 1]) & rec::kFlagPrivate) == 0) pbRecord[rec::kState] = 0;
}

}  // namespace

// A session object has nothing on the card and goes straight to Release.
uint32_t CCerificateX509::Destroy() {
  if (m_bToken != 0) {
    const uint32_t rv = _DeleteCertFromSCard();
    if (rv != CKR_OK) return rv;
  }
  Release();
  return CKR_OK;
}

// Exports the public key of each complete pair from the card and compares it with the
// certificate's. The index i must be below QV_CONTAINER_RECORD_COUNT, as it is used unchecked to
// step into the records. *pulPair is written only on a match.
uint32_t CCerificateX509::GetCertIndexInContainer(ICertificate& cert, uint32_t i, uint32_t* pulPair) {
  uint8_t abRecords[QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT];
  QVRESULT rv = m_pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (rv != QVR_OK) return rv;
  uint8_t abPublicKey[kPublicKeyRoom];
  uint32_t ulPublicKey = sizeof(abPublicKey);
  rv = cert.GetCertInfo(QV_CERT_PUBLIC_KEY, abPublicKey, &ulPublicKey, 0);
  if (rv != QVR_OK) return rv;
  const uint8_t* pbRecord = abRecords + i * QV_CONTAINER_RECORD_SIZE;
  if (pbRecord[rec::kState] == 0) return CKR_DATA_INVALID;
  for (uint32_t k = 0; k < 2; ++k) {
    // A pair counts only with both its public and its private key present; a half-filled pair is
    // passed over.
    if (pbRecord[rec::kFlags + k] != (rec::kFlagPublic | rec::kFlagPrivate)) continue;
    IKey* pRaw = nullptr;
    rv = IKey::CreateIKey(m_pToken, CardAlgToAlgID(pbRecord[rec::kAlg + k]), static_cast<uint16_t>(i),
                          static_cast<uint16_t>(k), pbRecord[rec::kSpec + k], &pRaw);
    // A card error ends the search instead of moving on to the next pair, so it is not mistaken
    // for a certificate without a key.
    if (rv != QVR_OK) return rv;
    KeyPtr pKey(pRaw);
    uint8_t abKey[kExportRoom];
    uint32_t ulKeyLen = sizeof(abKey);
    rv = pKey->Export(QV_BLOB_PUBLIC, abKey, &ulKeyLen);
    if (rv != QVR_OK) return rv;
    if (_IsPubKeyMatched(abPublicKey, ulPublicKey, abKey, ulKeyLen) == CKR_OK) {
      *pulPair = k;
      return CKR_OK;
    }
  }
  return CKR_DATA_INVALID;
}

// Finds the container by the object's label and the key pair by the certificate's public key, then
// writes the file, the record, the system store and the cache in that order. The lookups come
// first, so a certificate that matches no key pair fails before anything on the card changes.
uint32_t CCerificateX509::_WriteCertToSCard() {
  static const char* const kName = "CCerificateX509::_WriteCertToSCard";
  QVLOG_DBG("Enter %s. ", kName);
  ICertificate* pRaw = nullptr;
  QVRESULT rv = ICertificate::CreateICertificate(QV_CERT_TYPE_USER, Der(), DerLen(), &pRaw);
  if (rv != QVR_OK) {
    QVLOG_ERR("ICertificate::CreateICertificate return failed. rv = 0x%08x", rv);
    return rv;
  }
  CertificatePtr pCert(pRaw);
  uint8_t abRecords[QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT];
  rv = m_pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadContainerInfoFile return failed. rv = 0x%08x", rv);
    return rv;
  }
  // The label is cut at rec::kNameSize bytes; the extra byte of the zeroed buffer keeps the name
  // terminated.
  char szName[rec::kNameSize + 1] = {};
  std::memcpy(szName, m_szLabel, strnlen(m_szLabel, rec::kNameSize));
  uint32_t i = 0;
  rv = FindIContainer(m_pToken, szName, &i);
  if (rv != QVR_OK) {
    QVLOG_ERR("IContainer::FindIContainer[%s] return failed. rv = 0x%08x", szName, rv);
    return rv;
  }
  QVLOG_INF("FindIContainer. index = %d. m_wObjectFID = %d", static_cast<int>(i), static_cast<int>(m_wFileID));
  IDevice* pDevice = m_pToken->GetDevice();
  uint32_t ulSlot = 0;
  if ((rv = pDevice->GetSlotID(&ulSlot)) != QVR_OK) {
    QVLOG_ERR("_WriteCertToSCard#GetSlotID failed. rv = 0x%08x", rv);
    return rv;
  }
  // Slot 3 and a record named abc give \\@3\abc. The prefix takes at most 3 + 10 + 1 = 14
  // characters, so 16 more than the name size also holds the terminator.
  char szPath[16 + rec::kNameSize] = {};
  std::snprintf(szPath, sizeof(szPath), "\\\\@%u\\%s", ulSlot,
                ContainerRecordName(abRecords + i * QV_CONTAINER_RECORD_SIZE).c_str());
  SAppFileKey key;
  if ((rv = GetAppFileKey(m_pToken, &key)) != QVR_OK) {
    QVLOG_ERR("GetAppID failed. rv = 0x%08x", rv);
    return rv;
  }
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  uint32_t k = 0;
  if ((rv = GetCertIndexInContainer(*pCert, i, &k)) != CKR_OK) {
    QVLOG_ERR("GetCertIndexInContainer return failed. rv = 0x%08x", rv);
    return rv;
  }
  // Container 3 with key pair 1 gives 0x2F51 + 6 + 1 = 0x2F58.
  const auto wFile = static_cast<uint16_t>(QV_OBJ_CERT_FILE + 2 * i + k);
  const uint32_t ulDerLen = DerLen();
  bool bOldDeleted = false;
  rv = pDevice->CreateCert(wFile, ulDerLen + 2 + kCertFileSlack);
  // An existing file is not overwritten but deleted and created again with the room this
  // certificate needs: 1000 bytes of DER ask for 1000 + 2 + 16 = 1018.
  if (rv == kSwFileExists) {
    QVLOG_WRN("CreateCert return failed. rv = 0x%08x", rv);
    rv = pFiles->DeleteFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, wFile);
    // Remembers that the earlier certificate is gone, because a failure after this point must also
    // correct the record.
    bOldDeleted = rv == QVR_OK;
    if (rv == QVR_OK) rv = pDevice->CreateCert(wFile, ulDerLen + 2 + kCertFileSlack);
  }
  if (rv == QVR_OK) {
    rv = pFiles->WriteFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, wFile, m_value.data(), ulDerLen + 2);
    if (rv == QVR_NOT_IN_CACHE) rv = QVR_OK;  // on the card, only not cached
    if (rv != QVR_OK) QVLOG_ERR("WriteCert CertFile(0x%08x) failed. rv = 0x%08x", wFile, rv);
  } else {
    QVLOG_ERR("CreateCert return failed. rv = 0x%08x", rv);
  }
  uint8_t* pbRecord = abRecords + i * QV_CONTAINER_RECORD_SIZE;
  if (rv != QVR_OK) {
    // The record must not name a certificate whose file went.
    if (bOldDeleted && pbRecord[rec::kCert + k] != 0) {
      ClearCertFlag(pbRecord, rec::kCert + k);
      // The result is not looked at: the caller gets the error of the file step that led here.
      m_pToken->WriteContainerInfoFile(pbRecord, i, 1);
    }
    return rv;
  }
  pbRecord[rec::kCert + k] = 1;
  // Zeroing first keeps the tail of a longer, earlier subject out of the record. A subject that
  // fills the field is stored without a terminator.
  std::memset(pbRecord + rec::Block(k) + rec::kSubject, 0, rec::kSubjectSize);
  std::memcpy(pbRecord + rec::Block(k) + rec::kSubject, m_szSubject, strnlen(m_szSubject, rec::kSubjectSize));
  pbRecord[rec::kState] = rec::kStateCert;
  rv = m_pToken->WriteContainerInfoFile(pbRecord, i, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("WriteContainerInfoFile(Write Cert. Index:%d) failed. rv = 0x%08x", static_cast<int>(i), rv);
    return rv;
  }
  // Set as soon as the record is written, so that _DeleteCertFromSCard can find the file even when
  // a later step fails.
  m_wFileID = wFile;
  // The signature pair registers as a signature key, the exchange pair as
  // an exchange key, as the container's own certificate write does.
  rv = pCert->RegisterCertToSystem(kProviderName, szPath, k == 1 ? 3 : 1);
  // The certificate is already on the card, so a failed registration is only logged and rv is
  // taken over by the next call.
  if (rv != QVR_OK) QVLOG_WRN("Register cert to system failed. rv = 0x%08x", rv);
  char szSN[QV_SN_TEXT_SIZE] = {};
  if ((rv = pDevice->GetSN(szSN)) != QVR_OK) {
    QVLOG_ERR("GetSN Cert failed. rv = 0x%08x", rv);
    return rv;
  }
  if ((rv = pCert->AddCertToCache(szSN)) != QVR_OK) {
    QVLOG_ERR("Add Cert failed. rv = 0x%08x", rv);
    return rv;
  }
  plat::PostChangeNotification(kChangeMessage, 1, 0);
  QVLOG_DBG("Exit  %s. (0x%08x)", kName, 0u);
  return CKR_OK;
}

// Refreshes the object from its card file and container record. An object without a file keeps its
// members and reports success.
uint32_t CCerificateX509::_ReadAttrValueFormSCard() {
  if (m_bToken == 0 || m_wFileID == 0) return CKR_OK;
  const uint32_t i = ContainerIndex();
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  QVRESULT rv = m_pToken->ReadContainerInfoFile(abRecord, i, 1);
  if (rv != QVR_OK) return rv;
  // Subject and id are emptied before the file is read, so they stay empty if a later step fails;
  // value, serial number and issuer then keep their former contents.
  std::memset(m_szSubject, 0, sizeof(m_szSubject));
  m_bIdLen = 0;
  std::memset(m_abId, 0, sizeof(m_abId));
  std::vector<uint8_t> file(QV_CERT_FILE_READ_SIZE, 0);
  uint32_t ulRead = QV_CERT_FILE_READ_SIZE;
  rv = m_pToken->GetDevice()->ReadFile(m_wFileID, 0, file.data(), &ulRead, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) return rv;
  // The length in the file is the card's word: only what was read counts.
  const uint32_t ulLen = ulRead >= 2 ? static_cast<uint32_t>(file[0] << 8 | file[1]) : 0;
  // A read of fewer than 2 bytes gives length 0 and is refused by the first test, so the
  // subtraction cannot wrap. A full read of 2048 bytes allows at most 2046 bytes of DER.
  if (ulLen == 0 || ulLen > ulRead - 2) return CKR_DATA_INVALID;
  ICertificate* pRaw = nullptr;
  rv = ICertificate::CreateICertificate(QV_CERT_TYPE_USER, file.data() + 2, ulLen, &pRaw);
  if (rv != QVR_OK) return rv;
  CertificatePtr pCert(pRaw);
  uint8_t abSerial[QV_CERT_FIELD_SIZE] = {};
  uint32_t ulSerial = sizeof(abSerial);
  uint8_t abIssuer[QV_CERT_FIELD_SIZE] = {};
  uint32_t ulIssuer = sizeof(abIssuer);
  // Both fields go into locals first, so the members do not change when only one of them can be
  // read.
  rv = pCert->GetCertInfo(QV_CERT_SERIAL, abSerial, &ulSerial, 0);
  if (rv == QVR_OK) rv = pCert->GetCertInfo(QV_CERT_ISSUER, abIssuer, &ulIssuer, 0);
  if (rv != QVR_OK) return rv;
  try {
    // Only the length prefix and the DER are kept; spare bytes at the end of the file are dropped.
    m_value.Assign(file.data(), ulLen + 2);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  std::memcpy(m_abSerial, abSerial, sizeof(m_abSerial));
  std::memcpy(m_abIssuer, abIssuer, sizeof(m_abIssuer));
  // The root certificate's names stand in key block 0.
  const uint32_t k = m_wFileID >= QV_OBJ_ROOT_CERT_FILE ? 0 : (m_wFileID - QV_OBJ_CERT_FILE) % 2;
  const uint8_t* pbBlock = abRecord + rec::Block(k);
  std::memcpy(m_szSubject, pbBlock + rec::kSubject, rec::kSubjectSize);
  // The record keeps the id as a length byte followed by up to rec::kIdSize - 1 bytes. A larger
  // stored length is cut to that size.
  std::memcpy(m_abId, pbBlock + rec::kId + 1, rec::kIdSize - 1);
  m_bIdLen = pbBlock[rec::kId] < rec::kIdSize ? pbBlock[rec::kId] : rec::kIdSize - 1;
  return CKR_OK;
}

// Works from the system store to the file to the record flag. The store entry is found through the
// DER in m_value, and a value that fails to parse stops the deletion before the card is touched.
uint32_t CCerificateX509::_DeleteCertFromSCard() {
  QVRESULT rv = QVR_OK;
  const uint32_t ulDerLen = DerLen();
  if (ulDerLen >= kMinCertDerLen) {
    ICertificate* pRaw = nullptr;
    rv = ICertificate::CreateICertificate(QV_CERT_TYPE_USER, Der(), ulDerLen, &pRaw);
    if (rv == QVR_OK) {
      CertificatePtr pCert(pRaw);
      pCert->UnRegisterCertFromSystem();
    }
  }
  if (rv == QVR_OK && m_wFileID != 0) {
    SAppFileKey key;
    ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
    rv = GetAppFileKey(m_pToken, &key);
    if (rv == QVR_OK && pFiles == nullptr) rv = QVR_NO_MEMORY;
    if (rv == QVR_OK) {
      rv = pFiles->DeleteFile(m_pToken->GetDevice(), key.szSN, key.ulSNLen, key.wAppFID, m_wFileID);
      // A file already gone still has its flag to clear.
      if (rv == kSwFileNotFound) {
        pFiles->ForgetFile(key.szSN, key.ulSNLen, key.wAppFID, m_wFileID);
        rv = QVR_OK;
      }
    }
    const uint32_t i = ContainerIndex();
    uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
    // The flag is cleared only after the file is gone. If this part fails, a second call finds no
    // file, passes the check above and gets here again.
    if (rv == QVR_OK) rv = m_pToken->ReadContainerInfoFile(abRecord, i, 1);
    if (rv == QVR_OK) {
      // For file 0x2F58 the pair is (0x2F58 - 0x2F51) % 2 = 1, so the second certificate flag is
      // cleared.
      ClearCertFlag(abRecord, m_wFileID >= QV_OBJ_ROOT_CERT_FILE ? rec::kRootCert
                                                                 : rec::kCert + (m_wFileID - QV_OBJ_CERT_FILE) % 2);
      rv = m_pToken->WriteContainerInfoFile(abRecord, i, 1);
    }
  }
  // Posted on failure too, since the system store may have changed before the card refused.
  plat::PostChangeNotification(kChangeMessage, 1, 0);
  return rv;
}
