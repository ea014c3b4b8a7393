/*
 * Decides which private-key attributes a template may carry, gives out their values and copies
 * them between objects. Each switch handles the attributes of this level and passes other types to
 * CObjKey. CheckAttribute judges only the type and the operation; the values are judged later, in
 * CPrivateKeyRSA::SetAttrValue.
 */
#include "core/object/key/PrivateKey.h"

#include <cstring>

#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"

uint32_t CPrivateKey::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  const bool bSetOrCopy = ulOperation == SAFE_OBJ_ATTR_SET || ulOperation == SAFE_OBJ_ATTR_COPY;
  switch (attribute.type) {
    // Templates can't supply these. The result tells the cases apart: read-only for set or copy,
    // an inconsistent template otherwise.
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_AUTH_PIN_FLAGS:
      return bSetOrCopy ? CKR_ATTRIBUTE_READ_ONLY : CKR_TEMPLATE_INCONSISTENT;
    // May be chosen while the object is made, then stays fixed.
    case CKA_SECONDARY_AUTH:
      return bSetOrCopy ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    case CKA_SUBJECT:
    case CKA_SENSITIVE:
    case CKA_DECRYPT:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_EXTRACTABLE:
      return CKR_OK;
    default:
      return CObjKey::CheckAttribute(ulOperation, attribute);
  }
}

uint32_t CPrivateKey::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_SUBJECT:
      // The scan stops after 127 characters, so adding the terminator never passes the 128-byte
      // field. A two-letter subject gives 3 bytes, an empty one 1.
      return CopyAttributeValue(attribute, m_szSubject,
                                static_cast<uint32_t>(strnlen(m_szSubject, sizeof(m_szSubject) - 1)) + 1);
    case CKA_SENSITIVE: return CopyAttributeValue(attribute, &m_bSensitive, 1);
    case CKA_DECRYPT: return CopyAttributeValue(attribute, &m_bDecrypt, 1);
    case CKA_UNWRAP: return CopyAttributeValue(attribute, &m_bUnwrap, 1);
    case CKA_SIGN: return CopyAttributeValue(attribute, &m_bSign, 1);
    case CKA_SIGN_RECOVER: return CopyAttributeValue(attribute, &m_bSignRecover, 1);
    case CKA_EXTRACTABLE: return CopyAttributeValue(attribute, &m_bExtractable, 1);
    case CKA_NEVER_EXTRACTABLE: return CopyAttributeValue(attribute, &m_bNeverExtractable, 1);
    case CKA_ALWAYS_SENSITIVE: return CopyAttributeValue(attribute, &m_bAlwaysSensitive, 1);
    case CKA_SECONDARY_AUTH: return CopyAttributeValue(attribute, &m_bSecondaryAuth, 1);
    case CKA_AUTH_PIN_FLAGS: return CopyAttributeValue(attribute, &m_ulAuthPinFlags, sizeof(m_ulAuthPinFlags));
    default: return CObjKey::GetOneAttribute(attribute);
  }
}

// Copies base values first, then this level's members. A new member needs its own line here, or
// clones keep its default. RSA numbers are left to CPrivateKeyRSA::Clone.
void CPrivateKey::CopyPrivateTo(CPrivateKey& other) const {
  CopyKeyTo(other);
  std::memcpy(other.m_szSubject, m_szSubject, sizeof(m_szSubject));
  other.m_bSecondaryAuth = m_bSecondaryAuth;
  other.m_bSensitive = m_bSensitive;
  other.m_bDecrypt = m_bDecrypt;
  other.m_bSign = m_bSign;
  other.m_bUnwrap = m_bUnwrap;
  other.m_bExtractable = m_bExtractable;
  other.m_bAlwaysSensitive = m_bAlwaysSensitive;
  other.m_bNeverExtractable = m_bNeverExtractable;
  other.m_bSignRecover = m_bSignRecover;
  other.m_ulAuthPinFlags = m_ulAuthPinFlags;
}
