/*
 * Keeps the public key and the open-operation flags for card key pairs and temporary keys alike. A
 * temporary key gets its data through Import, after the derived class has approved the blob;
 * PutKeyData copies the stored bytes out. CheckKeyPair(true) has to pass before a key's file
 * numbers are used on the card.
 */
#include "core/key/KeyAsym.h"

#include <cstring>

#include "core/ParamValue.h"

CKeyAsym::CKeyAsym(IDevice* pDevice, uint32_t ulAlgID, uint16_t wKeyIndex, uint16_t wKeyNumber, uint32_t dwKeySpec)
    : CKey(pDevice, ulAlgID, wKeyIndex, dwKeySpec),
      m_wKeyNumber(wKeyIndex == QV_KEY_NO_CONTAINER ? QV_KEY_NO_CONTAINER : wKeyNumber),
      m_bTemporary(wKeyIndex == QV_KEY_NO_CONTAINER ? 1 : 0) {}

// Import sets a temporary key's index to 0, so the copy goes by the temporary flag and starts
// again at 0xFFFF.
CKeyAsym::CKeyAsym(const CKeyAsym& source)
    : CKey(source.m_pIDevice, source.m_ulAlgID, source.m_bTemporary != 0 ? QV_KEY_NO_CONTAINER : source.m_wKeyIndex,
           source.m_dwKeySpec),
      m_abKeyData(source.m_abKeyData),
      m_wKeyNumber(source.m_bTemporary != 0 ? QV_KEY_NO_CONTAINER : source.m_wKeyNumber),
      m_ulKeyDataLen(source.m_ulKeyDataLen),
      m_bTemporary(source.m_bTemporary) {}

QVRESULT CKeyAsym::CheckKeyPair(bool bCard) const {
  if (m_dwKeySpec == 0 || m_dwKeySpec == QV_KEYSPEC_SESSION) return QVR_KEY_FORMAT_ERROR;
  if (!bCard) return QVR_OK;
  if (m_bTemporary != 0) return QVR_KEY_NOT_FOUND;
  // Key number 2 of container 0 would give private file 0x2F11 + 2 = 0x2F13, the exchange key of
  // container 1.
  if (m_wKeyIndex >= QV_MAX_CONTAINERS || m_wKeyNumber > 1) return QVR_CONTAINER_INDEX_INVALID;
  if (m_pIDevice == nullptr) return QVR_NO_DEVICE;
  return QVR_OK;
}

QVRESULT CKeyAsym::Import(uint32_t dwBlobType, const uint8_t* pbBlob, uint32_t ulLen, uint32_t) {
  if (pbBlob == nullptr || ulLen == 0) return QVR_INVALID_PARAM;
  if (dwBlobType == QV_BLOB_PRIVATE) return QVR_OBJECT_ERROR;
  if (dwBlobType != QV_BLOB_PUBLIC) return QVR_INVALID_PARAM;
  if (m_bTemporary == 0) return QVR_KEY_IMPORT_DENIED;
  if (ulLen > kKeyDataSize || !CheckPublicBlob(pbBlob, ulLen)) return QVR_INVALID_PARAM;
  // The key stays temporary although its index now looks like container 0: m_bTemporary is
  // unchanged, so CheckKeyPair(true) still refuses card operations.
  m_wKeyIndex = 0;
  std::memcpy(m_abKeyData.data(), pbBlob, ulLen);
  m_ulKeyDataLen = ulLen;
  return QVR_OK;
}

QVRESULT CKeyAsym::EncryptInit(uint32_t) {
  m_bEncrypting = 1;
  m_bDecrypting = 0;
  return QVR_OK;
}

QVRESULT CKeyAsym::DecryptInit() {
  m_bEncrypting = 0;
  m_bDecrypting = 1;
  return QVR_OK;
}

QVRESULT CKeyAsym::PutParam(uint32_t dwValue, uint8_t* pbValue, uint32_t* pulLen) {
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  return PutParamValue(&dwValue, sizeof dwValue, pbValue, pulLen);
}

QVRESULT CKeyAsym::PutKeyData(uint8_t* pbOut, uint32_t* pulLen) const {
  return PutParamValue(m_abKeyData.data(), m_ulKeyDataLen, pbOut, pulLen);
}
