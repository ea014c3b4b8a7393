/*
 * Adds the public-key attributes to the key-object base: it decides which attributes a template
 * may carry, reads them out and copies them to another object. Each switch handles its own types
 * and passes the rest to CObjKey. Values are stored by the derived class, which also copies its
 * own key material after CopyPublicTo.
 */
#include "core/object/key/PublicKey.h"

#include <cstring>

#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"

// Unwrapping yields private or secret keys in PKCS#11, so a public key refuses that operation
// outright.
uint32_t CPublicKey::CheckTemplate(uint32_t ulOperation) {
  if (ulOperation == SAFE_OBJ_ATTR_UNWRAP) return CKR_ARGUMENTS_BAD;
  return CObjKey::CheckTemplate(ulOperation);
}

uint32_t CPublicKey::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_TRUSTED:
      // No template may carry CKA_TRUSTED. The operation only picks the error: read-only for set
      // and copy, inconsistent for the others.
      return ulOperation == SAFE_OBJ_ATTR_SET || ulOperation == SAFE_OBJ_ATTR_COPY ? CKR_ATTRIBUTE_READ_ONLY
                                                                                 : CKR_TEMPLATE_INCONSISTENT;
    case CKA_SUBJECT:
    case CKA_ENCRYPT:
    case CKA_WRAP:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
      return CKR_OK;
    default:
      return CObjKey::CheckAttribute(ulOperation, attribute);
  }
}

uint32_t CPublicKey::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_SUBJECT:
      // The length stops at the first zero byte, or at the array size if there is none.
      return CopyAttributeValue(attribute, m_szSubject, static_cast<uint32_t>(strnlen(m_szSubject, sizeof(m_szSubject))));
    case CKA_ENCRYPT: return CopyAttributeValue(attribute, &m_bEncrypt, 1);
    case CKA_VERIFY: return CopyAttributeValue(attribute, &m_bVerify, 1);
    case CKA_VERIFY_RECOVER: return CopyAttributeValue(attribute, &m_bVerifyRecover, 1);
    case CKA_WRAP: return CopyAttributeValue(attribute, &m_bWrap, 1);
    case CKA_TRUSTED: return CopyAttributeValue(attribute, &m_bTrusted, 1);
    default: return CObjKey::GetOneAttribute(attribute);
  }
}

// A member added to this class must be added here too, or a clone keeps its default.
void CPublicKey::CopyPublicTo(CPublicKey& other) const {
  CopyKeyTo(other);
  std::memcpy(other.m_szSubject, m_szSubject, sizeof(m_szSubject));
  other.m_bEncrypt = m_bEncrypt;
  other.m_bVerify = m_bVerify;
  other.m_bVerifyRecover = m_bVerifyRecover;
  other.m_bWrap = m_bWrap;
  other.m_bTrusted = m_bTrusted;
}
