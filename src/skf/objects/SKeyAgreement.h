#pragma once
// CSKeyAgreement: the object behind an agreement handle (class tag 5), the
// initiator's side of SM2 key agreement between its two calls.
//
// The first step has the card make a temporary key pair: its public key
// goes to the caller, the 32 bytes of state the card hands back with it stay
// here, with the initiator's ID and the algorithm of the session key to
// come. The second step gives the card that state, both IDs and the
// responder's two public keys, and the card derives the key. The object
// never marks itself used: the second step can be repeated (the card
// decides whether its state still serves), and it runs even when the first
// never succeeded, handing the card zero state.
//
// It holds its container and the container's device. Every call runs inside
// the export frame, under the device mutex and the API lock.

#include <cstdint>

#include "runtime/QvErrors.h"
#include "skf.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeyObject.h"

class CSKeyAgreement : public CSKeyObject {
 public:
  static constexpr uint32_t kObjType = SKOBJ_AGREEMENT;
  // The most ID bytes the object keeps.
  static constexpr uint32_t kMaxIDLen = 32;
  static constexpr uint32_t kValueLen = 32;
  // Every key agreed here has 16 bytes.
  static constexpr uint32_t kKeyLen = 16;

  // ulAlgID: the GM/T 0016 algorithm of the session key to come.
  CSKeyAgreement(CSKeyContainer* pContainer, CSKeyDevice* pDevice, uint32_t ulAlgID);

  CSKeyDevice* GetSKDevice() override { return m_pDevice.Get(); }
  CSKeyContainer* GetContainer() const { return m_pContainer.Get(); }
  uint32_t GetAlgID() const { return m_ulAlgID; }

  // The first step. The ID has 1 to 32 bytes (QVR_INVALID_PARAM otherwise,
  // before anything else); it is kept before the card is asked and stays
  // when the card fails.
  QVRESULT GenerateAgreementDataWithECC(const uint8_t* pbID, uint32_t ulIDLen, ECCPUBLICKEYBLOB* pTempPubKey);
  // The second step, with the container's exchange key files: the agreed
  // key into pbKey (capacity *pulKeyLen in, length out). An algorithm
  // without a 16-byte session key answers QVR_ALG_INVALID before the card
  // is asked.
  QVRESULT GenerateKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint16_t wPubFileId, uint16_t wPriFileId,
                              const ECCPUBLICKEYBLOB* pResponderPubKey, const ECCPUBLICKEYBLOB* pResponderTempPubKey,
                              const uint8_t* pbResponderID, uint32_t ulResponderIDLen);

 protected:
  ~CSKeyAgreement() override;

 private:
  // Released in this order: the container, then the device.
  CSKeyDevicePtr m_pDevice;
  CSKeyContainerPtr m_pContainer;
  uint8_t m_abValue[kValueLen] = {};
  uint8_t m_abSponsorID[kMaxIDLen] = {};
  uint32_t m_ulIDLen = 0;
  const uint32_t m_ulAlgID;
};

using CSKeyAgreementPtr = CRefPtr<CSKeyAgreement>;
