#pragma once
// What the exports on session-key, hash, MAC and agreement handles share
// beyond the steps of SKFExportSteps.h: the checked lookup and the run of an
// object's method under the locks of the object's device, the conversion of
// its result and the registration of a new object.
//
// The lookup's reference is held outside the locks, so it is dropped after
// they are released, as the frame requires.

#include <cstdint>

#include "runtime/Log.h"
#include "skf.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeyObject.h"
#include "skf/runtime/KeyObjectManager.h"

inline HANDLE SKFHandleOf(const CSKeyObject& object) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(object.GetHandle()));
}

// An argument the call needs is missing.
inline ULONG SKFInvalidArgument(const char* szExport) {
  QVLOG_ERR("Check Param(%s) failed. ", szExport);
  return SAR_INVALIDPARAMERR;
}

// Looks the handle of class T up and runs body(T*) -> ULONG under the SKF
// device mutex of the object's device and the API lock.
template <class T, class F>
ULONG SKFCallObject(HANDLE h, const char* szExport, F&& body) {
  CRefPtr<T> pObject;
  const uint32_t ulLookup = CKeyObjectManager::GetInstance()->CheckAndInitObject(SKFHandleKey(h), &pObject);
  if (ulLookup != SAR_OK) {
    QVLOG_ERR("%s: the handle lookup failed. ulResult = 0x%08x", szExport, ulLookup);
    return ulLookup;
  }
  CSKFApiLock lock(pObject->GetSKDevice());
  return body(pObject.Get());
}

// Enters a new object in the handle table and hands its handle out; the
// caller's reference goes with its pointer.
inline ULONG SKFRegister(CSKeyObject& object, HANDLE* phObject, const char* szWhat) {
  const uint32_t ulResult = CKeyObjectManager::GetInstance()->AddSKeyObject(&object);
  if (ulResult != SAR_OK) {
    QVLOG_ERR("AddSKeyObject(%s) failed. ulResult=0x%08x", szWhat, ulResult);
    return ulResult;
  }
  *phObject = SKFHandleOf(object);
  return SAR_OK;
}
