/*
 * Holds an attribute certificate in memory as four fixed DER fields and a value buffer.
 * SetAttrValue serves create, change and copy: it gathers the new values in locals, stores them
 * once they have passed, and for a create hands owner and value to _SetAttrValueForCreate.
 * CheckAttribute lets owner and value appear only in a create template, while issuer, serial
 * number and attribute types may also change later. Reads give out the length of the DER item, not
 * the size of the buffer behind it.
 */
#include "core/object/cert/ObjCertAttr.h"

#include <cstring>
#include <new>

#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"
#include "runtime/Log.h"

uint32_t CObjCertAttr::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_VALUE:
    case CKA_OWNER:
      return ulOperation == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_SERIAL_NUMBER:
    case CKA_AC_ISSUER:
    case CKA_ATTR_TYPES:
      return CKR_OK;
    default:
      return CObjCert::CheckAttribute(ulOperation, attribute);
  }
}

// Counts only the DER item the value starts with. For 30 03 02 01 05 00 00 the result is 5, and
// the two trailing zeros are neither given out nor counted in the object size.
uint32_t CObjCertAttr::ValueDerLen() const {
  return GetDERTotalLength(m_value.data(), static_cast<uint32_t>(m_value.size()));
}

uint32_t CObjCertAttr::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_VALUE: return CopyAttributeValue(attribute, m_value.empty() ? nullptr : m_value.data(), ValueDerLen());
    case CKA_OWNER: return CopyDerField(attribute, m_abOwner);
    case CKA_AC_ISSUER: return CopyDerField(attribute, m_abIssuer);
    case CKA_SERIAL_NUMBER: return CopyDerField(attribute, m_abSerial);
    case CKA_ATTR_TYPES: return CopyDerField(attribute, m_abAttrTypes);
    default: return CObjCert::GetOneAttribute(attribute);
  }
}

bool CObjCertAttr::MatchOne(const CK_ATTRIBUTE& attribute) {
  // An object without a value matches no search for CKA_VALUE, not even one for an empty value.
  if (attribute.type == CKA_VALUE && m_value.empty()) return false;
  return CObjCert::MatchOne(attribute);
}

// The size is that of the DER value alone; the four fields beside it are not counted.
uint32_t CObjCertAttr::GetObjectSize(uint32_t* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = ValueDerLen();
  return CKR_OK;
}

// *ppObject stays null until the copy is complete, so a caller never sees a half-filled clone.
uint32_t CObjCertAttr::Clone(IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  auto* pClone = new (std::nothrow) CObjCertAttr(m_pToken);
  if (pClone == nullptr) return CKR_HOST_MEMORY;
  CopyCertTo(*pClone);
  std::memcpy(pClone->m_abOwner, m_abOwner, sizeof(m_abOwner));
  std::memcpy(pClone->m_abIssuer, m_abIssuer, sizeof(m_abIssuer));
  std::memcpy(pClone->m_abSerial, m_abSerial, sizeof(m_abSerial));
  std::memcpy(pClone->m_abAttrTypes, m_abAttrTypes, sizeof(m_abAttrTypes));
  try {
    pClone->m_value = m_value;
  } catch (const std::bad_alloc&) {
    // Copying the buffer is the step that can run out of memory here, and the unfinished clone
    // must be given back before returning.
    pClone->Release();
    return CKR_HOST_MEMORY;
  }
  *ppObject = pClone;
  return CKR_OK;
}

uint32_t CObjCertAttr::SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  uint32_t rv = CKR_OK;
  // The map reports a bad template through rv. The steps below run only while rv is CKR_OK, so the
  // first error is the one returned.
  CAttributeMap map(pTemplate, ulCount, &rv);
  SStorageValues storage;
  CurrentStorageValues(storage);
  const uint16_t wFileID = storage.wFileID;  // attribute certificates take no file id
  uint32_t ulCertType = m_ulCertType;
  // The fields start as copies of the current ones, so an attribute missing from the template
  // keeps its value and a failed call leaves the members unchanged up to the store below.
  uint8_t abIssuer[QV_CERT_FIELD_SIZE], abSerial[QV_CERT_FIELD_SIZE], abAttrTypes[QV_CERT_FIELD_SIZE];
  std::memcpy(abIssuer, m_abIssuer, sizeof(abIssuer));
  std::memcpy(abSerial, m_abSerial, sizeof(abSerial));
  std::memcpy(abAttrTypes, m_abAttrTypes, sizeof(abAttrTypes));
  if (rv == CKR_OK) rv = TakeStorageValues(map, storage, sizeof(uint32_t));
  if (rv == CKR_OK) rv = map.GetValue(CKA_CERTIFICATE_TYPE, &ulCertType, sizeof(ulCertType));
  struct SField {
    uint32_t type;
    uint8_t* pbField;
  };
  for (const SField& f : {SField{CKA_AC_ISSUER, abIssuer}, SField{CKA_SERIAL_NUMBER, abSerial},
                          SField{CKA_ATTR_TYPES, abAttrTypes}}) {
    const plat::CSecureBuffer* pValue = map.Value(f.type);
    // An absent attribute is skipped, but one that is present and empty is an error. After a
    // failure the remaining fields are skipped.
    if (rv != CKR_OK || pValue == nullptr) continue;
    rv = pValue->empty() ? CKR_ATTRIBUTE_VALUE_INVALID
                         : TakeDerField(pValue->data(), static_cast<uint32_t>(pValue->size()), f.pbField);
  }
  if (rv != CKR_OK) {
    QVLOG_ERR("CObjCertAttr::SetAttrValue-1 failed. rv = 0x%08x", rv);
    return rv;
  }
  // 0xFFFFFFFF stands for not set: class and type must come from the template or already be in the
  // object.
  if (storage.ulClass == 0xFFFFFFFF || ulCertType == 0xFFFFFFFF) return CKR_TEMPLATE_INCOMPLETE;
  // Whatever the template step left in the file id, the object's former one goes back.
  storage.wFileID = wFileID;
  StoreStorageValues(storage);
  m_ulCertType = ulCertType;
  std::memcpy(m_abIssuer, abIssuer, sizeof(m_abIssuer));
  std::memcpy(m_abSerial, abSerial, sizeof(m_abSerial));
  std::memcpy(m_abAttrTypes, abAttrTypes, sizeof(m_abAttrTypes));

  switch (ulOperation) {
    case SAFE_OBJ_ATTR_SET:
    case SAFE_OBJ_ATTR_COPY:
      break;
    case SAFE_OBJ_ATTR_CREATE:
      // An object that already names a card file skips the create step, so its template needs
      // neither owner nor value.
      if (m_bToken != 0 && m_wFileID != 0) break;
      rv = _SetAttrValueForCreate(map);
      break;
    default:
      rv = CKR_ARGUMENTS_BAD;
      break;
  }
  if (rv == CKR_OK) {
    QVLOG_DBG("CObjCertAttr::SetAttrValue OK.");
  } else {
    QVLOG_ERR("CObjCertAttr::SetAttrValue-2 failed. rv = 0x%08x", rv);
  }
  return rv;
}

// Needs the storage values stored beforehand, because m_bToken decides the refusal at the end. A
// missing owner, or a missing or empty value, makes the template incomplete; an owner that is
// present but empty is an invalid value.
uint32_t CObjCertAttr::_SetAttrValueForCreate(const CAttributeMap& map) {
  const plat::CSecureBuffer* pOwner = map.Value(CKA_OWNER);
  const plat::CSecureBuffer* pValue = map.Value(CKA_VALUE);
  uint32_t rv = CKR_OK;
  if (pOwner == nullptr || pValue == nullptr || pValue->empty()) rv = CKR_TEMPLATE_INCOMPLETE;
  uint8_t abOwner[QV_CERT_FIELD_SIZE] = {};
  if (rv == CKR_OK) {
    rv = pOwner->empty() ? CKR_ATTRIBUTE_VALUE_INVALID
                         : TakeDerField(pOwner->data(), static_cast<uint32_t>(pOwner->size()), abOwner);
  }
  if (rv == CKR_OK) {
    try {
      // The buffer copy can fail and goes first; the owner is copied only after it has succeeded.
      m_value = *pValue;
    } catch (const std::bad_alloc&) {
      rv = CKR_HOST_MEMORY;
    }
  }
  if (rv == CKR_OK) std::memcpy(m_abOwner, abOwner, sizeof(m_abOwner));
  // No container key pair can hold an attribute certificate's key: it has
  // none.
  if (rv == CKR_OK && m_bToken != 0) {
    QVLOG_ERR("m_wObjectFID == 0. CKR_ATTRIBUTE_VALUE_INVALID");
    QVLOG_ERR("CObjCertAttr::_WriteCertToSCard failed. rv = 0x%08x", CKR_ATTRIBUTE_VALUE_INVALID);
    rv = CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (rv == CKR_OK) {
    QVLOG_DBG("Exit CObjCertAttr::_SetAttrValueForCreate OK.");
  } else {
    QVLOG_ERR("Exit CObjCertAttr::_SetAttrValueForCreate failed. rv = 0x%08x", rv);
  }
  return rv;
}
