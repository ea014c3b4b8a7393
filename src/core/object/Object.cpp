/*
 * Provides the base of the object classes: reference counting, the handle in the token manager and
 * the sequences that apply a template. Create, Unwrap, SetAttributeValue and Copy first put the
 * template through a temporary map to catch unknown and repeated types, then call
 * IsValidateAttribute and SetAttrValue, which derived classes override. Generate goes straight to
 * those two hooks. This base itself knows only the object class, so its own versions of the hooks
 * accept little else.
 */
#include "core/object/Object.h"

#include <cstring>

#include "core/TokenMgr.h"
#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"
#include "runtime/Log.h"

namespace QVK640 {

// The handle table gets a plain pointer and no reference, so the destructor has to take the entry
// out again.
CObject::CObject(IToken* pToken) : m_pToken(pToken) { m_hObject = CTokenMgr::GetInstance()->AddObject(this); }

CObject::~CObject() {
  // A handle of 0 means the table had no room, so there is no entry to remove.
  if (m_hObject != 0) CTokenMgr::GetInstance()->RemoveObject(m_hObject);
}

uint32_t CObject::AddRef() {
  // A count that reached 0 stays there: the object is on its way out and a
  // lookup racing with its last release must not revive it.
  uint32_t n = m_nRefCount.load(std::memory_order_relaxed);
  while (n != 0) {
    // A failed exchange loads the current count into n, so the loop tests for 0 again before each
    // new try. A plain increment could raise a count that has just reached 0.
    if (m_nRefCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return n + 1;
  }
  return 0;
}

uint32_t CObject::Release() {
  // The result is kept in a local because the object may be gone after the delete. The acquire and
  // release ordering makes other threads' earlier work on the object visible before it is
  // destroyed.
  const uint32_t nLeft = m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (nLeft == 0) delete this;
  return nLeft;
}

uint32_t CObject::Destroy() {
  Release();
  return CKR_OK;
}

bool CObject::IsMatch(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  const CK_ATTRIBUTE a = pTemplate[0];
  if (a.type != CKA_CLASS || a.pValue == nullptr || a.ulValueLen != sizeof(uint32_t)) return false;
  uint32_t ulClass = 0;
  // Copied bytewise, since the caller's pointer need not be aligned for a 32-bit read.
  std::memcpy(&ulClass, a.pValue, sizeof(ulClass));
  return ulClass == m_ulObjClass;
}

uint32_t CObject::GetIKey(IKey**, uint32_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CObject::GetObjectSize(uint32_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CObject::Clone(IObject**) { return CKR_FUNCTION_NOT_SUPPORTED; }

uint32_t CObject::Create(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  // The map serves as a check only and is thrown away; the hooks below receive the caller's
  // template itself.
  CAttributeMap map;
  uint32_t rv = map.Insert(pTemplate, ulCount);
  if (rv != CKR_OK) {
    QVLOG_ERR("CObject::Create.attrMap.Insert failed. rv = 0x%08x", rv);
    return rv;
  }
  rv = IsValidateAttribute(SAFE_OBJ_ATTR_CREATE, pTemplate, ulCount);
  if (rv != CKR_OK) {
    QVLOG_ERR("  CObject::Create.IsValidateAttribute failed. rv = 0x%08x", rv);
    return rv;
  }
  rv = SetAttrValue(SAFE_OBJ_ATTR_CREATE, pTemplate, ulCount);
  if (rv != CKR_OK) QVLOG_ERR("  CObject::Create. SetAttrValue-SAFE_OBJ_ATTR_CREATE failed. rv = 0x%08x", rv);
  return rv;
}

uint32_t CObject::Generate(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  // The map is not needed here: a template the map refuses still reaches the
  // checks below, which refuse it in their own words.
  uint32_t rv = IsValidateAttribute(SAFE_OBJ_ATTR_GENERATE, pTemplate, ulCount);
  if (rv != CKR_OK) {
    QVLOG_ERR("    CObject::Generate#IsValidateAttribute Failed. rv=0x%08x", rv);
    return rv;
  }
  rv = SetAttrValue(SAFE_OBJ_ATTR_GENERATE, pTemplate, ulCount);
  if (rv != CKR_OK) QVLOG_ERR("    CObject::Generate#SetAttrValue Failed. rv=0x%08x", rv);
  return rv;
}

namespace {

// The steps stop at the first failure, so SetAttrValue never sees a template that the map or the
// validation refused.
uint32_t RunSequence(CObject& object, uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  CAttributeMap map;
  uint32_t rv = map.Insert(pTemplate, ulCount);
  if (rv == CKR_OK) rv = object.IsValidateAttribute(ulOperation, pTemplate, ulCount);
  if (rv == CKR_OK) rv = object.SetAttrValue(ulOperation, pTemplate, ulCount);
  return rv;
}

}  // namespace

uint32_t CObject::Unwrap(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  return RunSequence(*this, SAFE_OBJ_ATTR_UNWRAP, pTemplate, ulCount);
}

uint32_t CObject::SetAttributeValue(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  return RunSequence(*this, SAFE_OBJ_ATTR_SET, pTemplate, ulCount);
}

uint32_t CObject::Copy(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount, IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  IObject* pClone = nullptr;
  uint32_t rv = Clone(&pClone);
  // Clones are always of this object's class, so of this base.
  if (rv == CKR_OK && pClone != nullptr) {
    // The template is applied to the clone, so a refused one leaves this object unchanged. The
    // clone is then released below and *ppObject stays null.
    rv = RunSequence(*static_cast<CObject*>(pClone), SAFE_OBJ_ATTR_COPY, pTemplate, ulCount);
  } else if (rv == CKR_OK) {
    rv = CKR_HOST_MEMORY;
  }
  if (rv != CKR_OK) {
    if (pClone != nullptr) pClone->Release();
    return rv;
  }
  *ppObject = pClone;
  return CKR_OK;
}

uint32_t CObject::GetAttributeValue(CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  uint32_t rvFirst = CKR_OK;
  for (uint32_t i = 0; i < ulCount; ++i) {
    const uint32_t rv = GetOneAttribute(pTemplate[i]);
    // The loop goes on after a failure so that later records are answered too. Results of OK, type
    // invalid and OK fill records 0 and 2 and return type invalid.
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

uint32_t CObject::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  if (attribute.type == CKA_CLASS) return CopyAttributeValue(attribute, &m_ulObjClass, sizeof(m_ulObjClass));
  attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

uint32_t CObject::IsValidateAttribute(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  switch (ulOperation) {
    case SAFE_OBJ_ATTR_SET:
    case SAFE_OBJ_ATTR_COPY:
      // Both results are refusals: the class cannot change after creation and this base knows no
      // other type. A derived class must accept its own attributes before it falls back to this.
      return pTemplate[0].type == CKA_CLASS ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
    case SAFE_OBJ_ATTR_CREATE:
    case SAFE_OBJ_ATTR_GENERATE:
    case SAFE_OBJ_ATTR_UNWRAP:
      for (uint32_t i = 0; i < ulCount; ++i) {
        if (pTemplate[i].type != CKA_CLASS) return CKR_ATTRIBUTE_TYPE_INVALID;
      }
      return CKR_OK;
    default:
      return CKR_ARGUMENTS_BAD;
  }
}

uint32_t CObject::SetAttrValue(uint32_t, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  uint32_t rv = CKR_OK;
  CAttributeMap map(pTemplate, ulCount, &rv);
  if (rv != CKR_OK) return rv;
  uint32_t ulClass = m_ulObjClass;
  // The current class is the starting value because GetValue leaves the buffer alone when the type
  // is absent. A value longer than 4 bytes is refused, and so is an empty one.
  rv = map.GetValue(CKA_CLASS, &ulClass, sizeof(ulClass));
  if (rv != CKR_OK) return rv;
  // 0xFFFFFFFF is the initial value of m_ulObjClass, so reaching this with it means that neither
  // the object nor the template gave a class.
  if (ulClass == 0xFFFFFFFF) return CKR_TEMPLATE_INCOMPLETE;
  m_ulObjClass = ulClass;
  return CKR_OK;
}

}  // namespace QVK640
