#pragma once
// CObjCert: the certificate base (CKO_CERTIFICATE) with CKA_CERTIFICATE_TYPE
// and CKA_TRUSTED over the storage layer. Certificates are created with
// their type and never get CKA_TRUSTED from a template: it is 1 exactly for
// X.509 certificates read from the card without error.

#include <cstdint>

#include "core/object/Storage.h"

// The fixed DER fields of the certificate classes.
inline constexpr uint32_t QV_CERT_FIELD_SIZE = 128;

class CObjCert : public CStorage {
 public:
  explicit CObjCert(IToken* pToken) : CStorage(pToken) {}

 protected:
  uint32_t CheckTemplate(uint32_t ulOperation) override;
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;
  void CopyCertTo(CObjCert& other) const;

  // A DER field (QV_CERT_FIELD_SIZE bytes) as it is given out: its one DER
  // item (nothing when the field holds none).
  static uint32_t CopyDerField(CK_ATTRIBUTE& attribute, const uint8_t* pbField);
  // A template value into a DER field: the one whole DER item it starts
  // with, the rest of the field zero. 19 for a value that is no DER item,
  // 336 for one the field cannot hold.
  static uint32_t TakeDerField(const uint8_t* pbValue, uint32_t ulLen, uint8_t* pbField);

  uint32_t m_ulCertType = 0xFFFFFFFF;
  uint8_t m_bTrusted = 0;
};
