/*
 * Carries an SM2 key agreement from the initiator's first call to its second.
 * GenerateAgreementDataWithECC stores the initiator's ID and has the device fill the agreement
 * state; GenerateKeyWithECC passes both back with the responder's keys and ID. The arithmetic is
 * left to the device, so the object's part is to keep the two steps consistent and to wipe what it
 * kept.
 */
#include "skf/objects/SKeyAgreement.h"

#include <cstring>

#include "platform/Random.h"
#include "runtime/Log.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeySymmKey.h"

CSKeyAgreement::CSKeyAgreement(CSKeyContainer* pContainer, CSKeyDevice* pDevice, uint32_t ulAlgID)
    : CSKeyObject(kObjType), m_pDevice(pDevice), m_pContainer(pContainer), m_ulAlgID(ulAlgID) {}

CSKeyAgreement::~CSKeyAgreement() {
  // State and ID are wiped while the object still holds its references; the container is then let
  // go before the device.
  plat::SecureWipe(m_abValue, sizeof(m_abValue));
  plat::SecureWipe(m_abSponsorID, sizeof(m_abSponsorID));
  m_pContainer.Reset();
  m_pDevice.Reset();
}

QVRESULT CSKeyAgreement::GenerateAgreementDataWithECC(const uint8_t* pbID, uint32_t ulIDLen,
                                                      ECCPUBLICKEYBLOB* pTempPubKey) {
  CMethodLog log("CSKeyAgreement::GenerateAgreementDataWithECC");
  // The upper bound also protects the copy below, whose target has exactly kMaxIDLen bytes.
  if (pbID == nullptr || ulIDLen == 0 || ulIDLen > kMaxIDLen) {
    QVLOG_ERR(
        "CSKeyAgreement::GenerateAgreementDataWithECC NULL == pbID || ulIDLen == 0 || ulIDLen > 32. qvrv = "
        "0x%08x",
        QVR_INVALID_PARAM);
    return log(QVR_INVALID_PARAM);
  }
  memcpy(m_abSponsorID, pbID, ulIDLen);
  // The length bounds later use: a 16-byte ID after a 32-byte one leaves old bytes 16 to 31 in
  // place, but they are not part of the ID.
  m_ulIDLen = ulIDLen;
  const QVRESULT rv = m_pDevice->GenerateAgreementDataWithECC(m_abValue, sizeof(m_abValue), pTempPubKey);
  if (rv != QVR_OK) QVLOG_ERR("GenerateAgreementDataWithECC failed! qvrv = 0x%08x", rv);
  return log(rv);
}

QVRESULT CSKeyAgreement::GenerateKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint16_t wPubFileId,
                                            uint16_t wPriFileId, const ECCPUBLICKEYBLOB* pResponderPubKey,
                                            const ECCPUBLICKEYBLOB* pResponderTempPubKey, const uint8_t* pbResponderID,
                                            uint32_t ulResponderIDLen) {
  CMethodLog log("CSKeyAgreement::GenerateKeyWithECC");
  uint32_t ulKeyLen = 0;
  // The algorithm fixes the length of the agreed key, so an unsuitable one ends here without a
  // device call.
  QVRESULT rv = CSKeySymmKey::GetSymmAlgLen(m_ulAlgID, &ulKeyLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetSymmAlgLen Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  rv = m_pDevice->GenerateKeyWithECC(pbKey, pulKeyLen, ulKeyLen, wPubFileId, wPriFileId, m_abValue, sizeof(m_abValue),
                                     pResponderPubKey, pResponderTempPubKey, pbResponderID, ulResponderIDLen,
                                     m_abSponsorID, m_ulIDLen);
  if (rv != QVR_OK) QVLOG_ERR("GenerateKeyWithECC(Algo:%d) Failed. qvrv = 0x%08x", m_ulAlgID, rv);
  return log(rv);
}
