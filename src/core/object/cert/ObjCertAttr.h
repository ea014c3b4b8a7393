#pragma once
// CObjCertAttr: an attribute certificate (CKC_X_509_ATTR_CERT) with its
// owner, issuer, serial number and attribute types (one DER item of at most
// 128 bytes each) and its DER value.
//
// Token attribute certificates are refused (19): a token certificate lives
// in the certificate file of the container key pair whose public key it
// carries, and an attribute certificate carries none.

#include <cstdint>

#include "core/object/cert/ObjCert.h"
#include "platform/SecureBuffer.h"

class CObjCertAttr : public CObjCert {
 public:
  explicit CObjCertAttr(IToken* pToken) : CObjCert(pToken) {}

  uint32_t GetObjectSize(uint32_t* pulSize) override;
  uint32_t Clone(IObject** ppObject) override;
  uint32_t SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;

 protected:
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  bool MatchOne(const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;

 private:
  uint32_t _SetAttrValueForCreate(const CAttributeMap& map);
  uint32_t ValueDerLen() const;

  uint8_t m_abOwner[QV_CERT_FIELD_SIZE] = {};
  uint8_t m_abIssuer[QV_CERT_FIELD_SIZE] = {};
  uint8_t m_abSerial[QV_CERT_FIELD_SIZE] = {};
  uint8_t m_abAttrTypes[QV_CERT_FIELD_SIZE] = {};
  plat::CSecureBuffer m_value;
};
