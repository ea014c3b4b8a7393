// The session's objects: creating, copying, destroying, reading and writing
// them, and the search over the session's and the token's objects.
//
// The session state decides before anything reaches the card: a template
// that names a token object in a read-only session, or a private object
// without a user login, is refused before the object's Create, Copy or
// Generate runs. A search keeps handles, not pointers, and hands out only
// those the token manager still knows.

#include <algorithm>
#include <cstring>

#include "core/TokenMgr.h"
#include "core/object/Data.h"
#include "core/object/Object.h"
#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "runtime/Log.h"

namespace {

// PKCS#11's answer for an object that may never be destroyed.
constexpr uint32_t kActionProhibited = 0x01B;

// The last record of the type in the template, or null.
const CK_ATTRIBUTE* Last(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t type) {
  const CK_ATTRIBUTE* pLast = nullptr;
  if (pTemplate == nullptr) return nullptr;
  for (uint32_t i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type == type) pLast = &pTemplate[i];
  }
  return pLast;
}

// A boolean of the template: *pbValue untouched when the record is absent
// or holds no value.
void TemplateFlag(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t type, bool* pbValue) {
  const CK_ATTRIBUTE* p = Last(pTemplate, ulCount, type);
  if (p == nullptr) return;
  const CK_ATTRIBUTE a = *p;
  if (a.pValue == nullptr || a.ulValueLen == 0) return;
  *pbValue = *static_cast<const uint8_t*>(a.pValue) != 0;
}

}  // namespace

namespace QVK640 {

bool CSession::ObjectFlag(IObject* pObject, uint32_t type) {
  uint8_t b = 0;
  CK_ATTRIBUTE a{type, &b, 1};
  return pObject->GetAttributeValue(&a, 1) == CKR_OK && b != 0;
}

uint32_t CSession::CheckObjectHandle(IObject* pObject, uint32_t ulKind) {
  if (pObject == nullptr || ulKind != 3) return CKR_ARGUMENTS_BAD;
  if (std::find(m_objects.begin(), m_objects.end(), pObject) != m_objects.end()) return CKR_OK;
  const std::vector<IObject*>& tokenObjects = m_pToken->GetTokenObjectList(0);
  if (std::find(tokenObjects.begin(), tokenObjects.end(), pObject) != tokenObjects.end()) return CKR_OK;
  return CKR_OBJECT_HANDLE_INVALID;
}

uint32_t CSession::CheckStateFor(bool bToken, bool bPrivate) const {
  if (bToken && !IsReadWriteState()) return CKR_SESSION_READ_ONLY;
  if (bPrivate && !IsUserState()) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

uint32_t CSession::_IsMatchObjectAndSessionState(IObject* pObject) {
  if (pObject == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  return CheckStateFor(ObjectFlag(pObject, CKA_TOKEN), ObjectFlag(pObject, CKA_PRIVATE));
}

uint32_t CSession::CheckTemplateState(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  bool bToken = false;
  bool bPrivate = false;
  TemplateFlag(pTemplate, ulCount, CKA_TOKEN, &bToken);
  TemplateFlag(pTemplate, ulCount, CKA_PRIVATE, &bPrivate);
  return CheckStateFor(bToken, bPrivate);
}

void CSession::PlaceObject(IObject* pObject, bool bToken) {
  if (!bToken) {
    m_objects.push_back(pObject);
    return;
  }
  // The token's list holds one object per card file: a new object of a file
  // replaces what the list knew of it.
  uint16_t wFileID = 0;
  CK_ATTRIBUTE fid{CKA_QVFID, &wFileID, sizeof(wFileID)};
  if (pObject->GetAttributeValue(&fid, 1) == CKR_OK) m_pToken->RemoveObjectsOfFile(wFileID);
  m_pToken->AddObject(pObject);
}

uint32_t CSession::CreateObject(CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phObject) {
  if (Removed()) return CKR_DEVICE_REMOVED;
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  *phObject = 0;
  IObject* pObject = nullptr;
  uint32_t rv = IObject::CreateIObject(m_pToken, pTemplate, ulCount, &pObject);
  if (rv != CKR_OK) {
    QVLOG_ERR("IObject::CreateIObject failed.rv = 0x%08x", rv);
    return rv;
  }
  rv = CheckTemplateState(pTemplate, ulCount);
  if (rv == CKR_OK) {
    rv = pObject->Create(pTemplate, ulCount);
    if (rv != CKR_OK) QVLOG_ERR("pIObject->Create failed.rv = 0x%08x", rv);
  }
  if (rv != CKR_OK) {
    pObject->Release();
    return rv;
  }
  rv = _IsMatchObjectAndSessionState(pObject);
  if (rv != CKR_OK) {
    QVLOG_ERR("_IsMatchObjectAndSessionState failed.rv = 0x%08x", rv);
    // What Create wrote goes again; a card that refuses keeps it.
    if (pObject->Destroy() != CKR_OK) pObject->Release();
    return rv;
  }
  const bool bToken = ObjectFlag(pObject, CKA_TOKEN);
  *phObject = pObject->GetHandle();
  PlaceObject(pObject, bToken);
  return CKR_OK;
}

uint32_t CSession::CopyObject(IObject* pSource, CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phObject) {
  if (Removed()) return CKR_DEVICE_REMOVED;
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  *phObject = 0;
  uint32_t rv = CheckObjectHandle(pSource);
  if (rv == CKR_OK) rv = _IsMatchObjectAndSessionState(pSource);
  if (rv != CKR_OK) return rv;
  // The copy is what the source is unless the template says otherwise.
  bool bToken = ObjectFlag(pSource, CKA_TOKEN);
  bool bPrivate = ObjectFlag(pSource, CKA_PRIVATE);
  TemplateFlag(pTemplate, ulCount, CKA_TOKEN, &bToken);
  TemplateFlag(pTemplate, ulCount, CKA_PRIVATE, &bPrivate);
  rv = CheckStateFor(bToken, bPrivate);
  if (rv != CKR_OK) return rv;
  IObject* pCopy = nullptr;
  rv = pSource->Copy(pTemplate, ulCount, &pCopy);
  if (rv != CKR_OK) return rv;
  rv = _IsMatchObjectAndSessionState(pCopy);
  if (rv != CKR_OK) {
    if (pCopy->Destroy() != CKR_OK) pCopy->Release();
    return rv;
  }
  *phObject = pCopy->GetHandle();
  PlaceObject(pCopy, ObjectFlag(pCopy, CKA_TOKEN));
  return CKR_OK;
}

uint32_t CSession::DestroyObject(IObject* pObject) {
  if (pObject == nullptr) return CKR_ARGUMENTS_BAD;
  QVLOG_DBG("    Enter CSession::DestroyObject");
  auto listed = std::find(m_objects.begin(), m_objects.end(), pObject);
  if (listed != m_objects.end()) {
    m_objects.erase(listed);
    const uint32_t rv = pObject->Destroy();
    if (rv != CKR_OK) m_objects.push_back(pObject);
    QVLOG_DBG("    Exit CSession::DestroyObject.(In Session). rv = 0x%x", rv);
    return rv;
  }
  const std::vector<IObject*>& tokenObjects = m_pToken->GetTokenObjectList(0);
  if (std::find(tokenObjects.begin(), tokenObjects.end(), pObject) == tokenObjects.end()) {
    QVLOG_ERR("    Exit CSession::DestroyObject.(Object is not found) rv = CKR_OBJECT_HANDLE_INVALID");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  uint32_t ulClass = CKO_VENDOR_DEFINED;
  CK_ATTRIBUTE cls{CKA_CLASS, &ulClass, sizeof(ulClass)};
  if (pObject->GetAttributeValue(&cls, 1) != CKR_OK) ulClass = CKO_VENDOR_DEFINED;
  char szLabel[16] = {};
  CK_ATTRIBUTE label{CKA_LABEL, szLabel, sizeof(szLabel) - 1};
  pObject->GetAttributeValue(&label, 1);
  // A private object, a private key and the object of a whole key
  // container need the user; every other needs a read/write session.
  const bool bContainer = ulClass == CKO_DATA && std::strcmp(szLabel, QV_CONTAINER_OBJECT_LABEL) == 0;
  const bool bNeedsUser = ulClass == CKO_PRIVATE_KEY || bContainer || ObjectFlag(pObject, CKA_PRIVATE);
  uint32_t rv = CKR_OK;
  if (ulClass > CKO_PRIVATE_KEY) {
    rv = kActionProhibited;
  } else if (!IsReadWriteState()) {
    rv = CKR_SESSION_READ_ONLY;
  } else if (bNeedsUser && m_info.state != CKS_RW_USER_FUNCTIONS) {
    rv = CKR_USER_NOT_LOGGED_IN;
  } else {
    rv = m_pToken->DestroyObject(pObject);
  }
  QVLOG_DBG("    Exit CSession::DestroyObject. rv = 0x%x", rv);
  return rv;
}

uint32_t CSession::GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  uint32_t rv = CheckObjectHandle(pObject);
  if (rv != CKR_OK) return rv;
  if (ObjectFlag(pObject, CKA_PRIVATE) && !IsUserState()) return CKR_USER_NOT_LOGGED_IN;
  return pObject->GetAttributeValue(pTemplate, ulCount);
}

uint32_t CSession::SetAttributeValue(IObject* pObject, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  uint32_t rv = CheckObjectHandle(pObject);
  if (rv == CKR_OK) rv = _IsMatchObjectAndSessionState(pObject);
  if (rv != CKR_OK) return rv;
  return pObject->SetAttributeValue(pTemplate, ulCount);
}

// ---- Search ----

uint32_t CSession::FindObjectsInit(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  QVLOG_DBG("Enter %s.", "CSession::FindObjectsInit");
  if (Removed()) {
    QVLOG_ERR("CSession::FindObjectsInit return CKR_DEVICE_ERROR. m_sessionInfo.ulDeviceError=%d",
              static_cast<int>(m_info.ulDeviceError));
    return CKR_DEVICE_ERROR;
  }
  if (m_bFindActive != 0) {
    QVLOG_ERR("CSession::FindObjectsInit return CKR_OPERATION_ACTIVE. m_bFindActive=%d",
              static_cast<int>(m_bFindActive));
    return CKR_OPERATION_ACTIVE;
  }
  const bool bUser = IsUserState();
  std::vector<uint32_t> found;
  const auto take = [&](IObject* pObject) {
    if (!pObject->IsMatch(pTemplate, ulCount)) return;
    if (!bUser && ObjectFlag(pObject, CKA_PRIVATE)) return;
    const uint32_t h = pObject->GetHandle();
    if (h != 0) found.push_back(h);
  };
  for (IObject* pObject : m_objects) take(pObject);
  for (IObject* pObject : m_pToken->GetTokenObjectList(1)) take(pObject);
  m_found = std::move(found);
  m_bFindActive = 1;
  QVLOG_DBG("Exit %s. rv = 0x%08x", "CSession::FindObjectsInit", CKR_OK);
  return CKR_OK;
}

uint32_t CSession::FindObjects(uint32_t* phObjects, uint32_t ulMaxCount, uint32_t* pulCount) {
  if (Removed()) return CKR_DEVICE_ERROR;
  if (phObjects == nullptr || ulMaxCount == 0 || pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  *pulCount = 0;
  if (m_bFindActive == 0) return CKR_OPERATION_NOT_INITIALIZED;
  // Objects destroyed or rebuilt since the search began have left the
  // manager's table; their handles are skipped.
  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  size_t nTaken = 0;
  while (*pulCount < ulMaxCount && nTaken < m_found.size()) {
    const uint32_t h = m_found[nTaken++];
    if (pMgr->GetObject(h) != nullptr) phObjects[(*pulCount)++] = h;
  }
  m_found.erase(m_found.begin(), m_found.begin() + static_cast<std::ptrdiff_t>(nTaken));
  return CKR_OK;
}

uint32_t CSession::FindObjectsFinal() {
  if (Removed()) return CKR_DEVICE_ERROR;
  if (m_bFindActive == 0) return CKR_OPERATION_NOT_INITIALIZED;
  m_found.clear();
  m_bFindActive = 0;
  return CKR_OK;
}

}  // namespace QVK640
