/*
 * Adds the certificate type and the trusted flag to what the storage layer checks, reads and
 * copies; other attributes are passed on to CStorage. Two helpers serve the fixed DER fields of
 * derived classes: TakeDerField stores one item padded with zeros, and CopyDerField finds its
 * length again from the DER header.
 */
#include "core/object/cert/ObjCert.h"

#include <cstring>

#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"

uint32_t CObjCert::CheckTemplate(uint32_t ulOperation) {
  if (ulOperation != SAFE_OBJ_ATTR_SET && ulOperation != SAFE_OBJ_ATTR_CREATE && ulOperation != SAFE_OBJ_ATTR_COPY)
    return CKR_ARGUMENTS_BAD;
  // An unmodifiable object refuses only changes; this check lets it be copied.
  if (ulOperation == SAFE_OBJ_ATTR_SET && m_bModifiable == 0) return CKR_ATTRIBUTE_READ_ONLY;
  return CStorage::CheckTemplate(ulOperation);
}

uint32_t CObjCert::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_CERTIFICATE_TYPE:
      return ulOperation == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_TRUSTED:
      return ulOperation == SAFE_OBJ_ATTR_CREATE ? CKR_TEMPLATE_INCONSISTENT : CKR_ATTRIBUTE_READ_ONLY;
    default:
      return CStorage::CheckAttribute(ulOperation, attribute);
  }
}

uint32_t CObjCert::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_CERTIFICATE_TYPE: return CopyAttributeValue(attribute, &m_ulCertType, sizeof(m_ulCertType));
    case CKA_TRUSTED: return CopyAttributeValue(attribute, &m_bTrusted, 1);
    default: return CStorage::GetOneAttribute(attribute);
  }
}

void CObjCert::CopyCertTo(CObjCert& other) const {
  CopyStorageTo(other);
  other.m_ulCertType = m_ulCertType;
  other.m_bTrusted = m_bTrusted;
}

uint32_t CObjCert::CopyDerField(CK_ATTRIBUTE& attribute, const uint8_t* pbField) {
  // A field that starts with 02 01 05 is given out as 3 bytes, not 128.
  return CopyAttributeValue(attribute, pbField, GetDERTotalLength(pbField, QV_CERT_FIELD_SIZE));
}

uint32_t CObjCert::TakeDerField(const uint8_t* pbValue, uint32_t ulLen, uint8_t* pbField) {
  // The item is built in a local, so the caller's field keeps its old content on failure.
  uint8_t abField[QV_CERT_FIELD_SIZE] = {};
  const QVRESULT rv = CopyDERItem(abField, sizeof(abField), pbValue, ulLen);
  if (rv == QVR_BUFFER_TOO_SMALL) return CKR_BUFFER_TOO_SMALL;
  if (rv != QVR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::memcpy(pbField, abField, sizeof(abField));
  return CKR_OK;
}
