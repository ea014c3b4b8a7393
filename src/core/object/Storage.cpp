/*
 * Holds the attributes common to stored objects and answers checks, matches and reads on them
 * through virtual per-attribute methods, so a derived class handles its own types and falls back
 * here for the rest. Updates go through a detached SStorageValues: CurrentStorageValues fills it
 * from the object, TakeStorageValues overlays the template, and StoreStorageValues writes it back
 * once the caller has accepted the result. That order keeps a refused template from changing half
 * the fields.
 */
#include "core/object/Storage.h"

#include <cstring>
#include <new>

#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"
#include "platform/SecureBuffer.h"

bool CStorage::IsObjectOfFile(uint16_t wFileID) { return m_bToken != 0 && m_wFileID != 0 && m_wFileID == wFileID; }

bool CStorage::IsMatch(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  // An empty template matches every object, even when its pointer is null.
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (uint32_t i = 0; i < ulCount; ++i) {
    if (!MatchOne(pTemplate[i])) return false;
  }
  return true;
}

bool CStorage::MatchOne(const CK_ATTRIBUTE& attribute) {
  const CK_ATTRIBUTE wanted = attribute;
  if (wanted.ulValueLen != 0 && wanted.pValue == nullptr) return false;
  // A null buffer makes the first read report just the length, so a value of another size is
  // rejected before memory is allocated.
  CK_ATTRIBUTE probe{wanted.type, nullptr, 0};
  if (GetOneAttribute(probe) != CKR_OK || probe.ulValueLen != wanted.ulValueLen) return false;
  if (wanted.ulValueLen == 0) return true;
  plat::CSecureBuffer own;
  try {
    own.Resize(wanted.ulValueLen);
  } catch (const std::bad_alloc&) {
    return false;
  }
  probe.pValue = own.data();
  probe.ulValueLen = wanted.ulValueLen;
  // The length is tested again because memcmp reads the full wanted length from own and must not
  // compare bytes the second read did not supply.
  if (GetOneAttribute(probe) != CKR_OK || probe.ulValueLen != wanted.ulValueLen) return false;
  // Flags are compared as raw bytes too: a stored 1 does not match a wanted 0xFF, although both
  // mean true.
  return std::memcmp(own.data(), wanted.pValue, wanted.ulValueLen) == 0;
}

uint32_t CStorage::IsValidateAttribute(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  if (ulOperation < SAFE_OBJ_ATTR_SET || ulOperation > SAFE_OBJ_ATTR_UNWRAP) return CKR_ARGUMENTS_BAD;
  uint32_t rv = CheckTemplate(ulOperation);
  // A refusal by CheckTemplate already stops the loop, so no record is examined after it.
  for (uint32_t i = 0; rv == CKR_OK && i < ulCount; ++i) rv = CheckAttribute(ulOperation, pTemplate[i]);
  return rv;
}

uint32_t CStorage::CheckTemplate(uint32_t ulOperation) {
  if (ulOperation == SAFE_OBJ_ATTR_UNWRAP && m_bModifiable == 0) return CKR_ATTRIBUTE_READ_ONLY;
  return CKR_OK;
}

uint32_t CStorage::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
      // These flags can be chosen on create, generate and copy but are fixed afterwards; the label
      // below stays changeable under every operation.
      if (ulOperation == SAFE_OBJ_ATTR_SET) return CKR_ATTRIBUTE_READ_ONLY;
      if (ulOperation == SAFE_OBJ_ATTR_UNWRAP) return CKR_TEMPLATE_INCONSISTENT;
      return CKR_OK;
    case CKA_LABEL:
    case CKA_QVFID:
      return CKR_OK;
    case CKA_CLASS:
      return ulOperation == SAFE_OBJ_ATTR_SET || ulOperation == SAFE_OBJ_ATTR_COPY ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    default:
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

uint32_t CStorage::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_TOKEN:
      return CopyAttributeValue(attribute, &m_bToken, 1);
    case CKA_PRIVATE:
      return CopyAttributeValue(attribute, &m_bPrivate, 1);
    case CKA_MODIFIABLE:
      return CopyAttributeValue(attribute, &m_bModifiable, 1);
    case CKA_LABEL:
      // A label that fills all 260 bytes has no terminator, hence the bounded length; the reported
      // length leaves the NUL out.
      return CopyAttributeValue(attribute, m_szLabel,
                                static_cast<uint32_t>(strnlen(m_szLabel, sizeof(m_szLabel))));
    case CKA_QVFID:
      return CopyAttributeValue(attribute, &m_wFileID, sizeof(m_wFileID));
    default:
      return CObject::GetOneAttribute(attribute);
  }
}

void CStorage::CurrentStorageValues(SStorageValues& values) const {
  values.ulClass = m_ulObjClass;
  values.bToken = m_bToken;
  values.bPrivate = m_bPrivate;
  values.bModifiable = m_bModifiable;
  // Copies the whole field, so the padding behind the label travels with it.
  std::memcpy(values.szLabel, m_szLabel, sizeof(values.szLabel));
  values.wFileID = m_wFileID;
}

// On failure values may be partly overwritten and must be dropped, not stored.
uint32_t CStorage::TakeStorageValues(const CAttributeMap& map, SStorageValues& values, uint32_t ulFileIdSize) {
  uint32_t rv = map.GetValue(CKA_CLASS, &values.ulClass, sizeof(values.ulClass));
  if (rv == CKR_OK) rv = map.GetValue(CKA_TOKEN, &values.bToken, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_PRIVATE, &values.bPrivate, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_MODIFIABLE, &values.bModifiable, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_LABEL, values.szLabel, sizeof(values.szLabel));
  if (rv == CKR_OK) {
    // Seeded with the current id, so bytes that GetValue does not write keep their old content.
    // Only the low half survives the cast: 0x00012001 becomes 0x2001.
    uint32_t ulFileID = values.wFileID;
    rv = map.GetValue(CKA_QVFID, &ulFileID, ulFileIdSize < sizeof(ulFileID) ? ulFileIdSize : sizeof(ulFileID));
    values.wFileID = static_cast<uint16_t>(ulFileID);
  }
  return rv;
}

void CStorage::StoreStorageValues(const SStorageValues& values) {
  m_ulObjClass = values.ulClass;
  m_bToken = values.bToken;
  m_bPrivate = values.bPrivate;
  m_bModifiable = values.bModifiable;
  std::memcpy(m_szLabel, values.szLabel, sizeof(m_szLabel));
  m_wFileID = values.wFileID;
}

// The token pointer is not among the copied fields; the clone gets it through its constructor.
void CStorage::CopyStorageTo(CStorage& other) const {
  other.m_ulObjClass = m_ulObjClass;
  other.m_bToken = m_bToken;
  other.m_bPrivate = m_bPrivate;
  other.m_bModifiable = m_bModifiable;
  std::memcpy(other.m_szLabel, m_szLabel, sizeof(m_szLabel));
  other.m_wFileID = m_wFileID;
}
