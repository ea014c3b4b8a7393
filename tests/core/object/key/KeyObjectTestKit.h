#pragma once
// Templates and helpers for the key-object tests.

#include <string>

#include "../ObjectTestFixture.h"

namespace objtest {

// The start of every RSA key template of the class.
inline Tmpl& RsaKey(Tmpl& t, uint32_t ulClass, bool bToken) {
  return t.U32(CKA_CLASS, ulClass).U32(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, bToken);
}

// An object of the class made and created from the template; the result of
// Create in *pRv (the object is returned either way).
inline ObjectPtr MakeObject(IToken* pToken, Tmpl& t, uint32_t* pRv) {
  IObject* pObject = nullptr;
  uint32_t rv = IObject::CreateIObject(pToken, t.Data(), t.Count(), &pObject);
  ObjectPtr object(pObject);
  if (rv == CKR_OK) rv = object->Create(t.Data(), t.Count());
  *pRv = rv;
  return object;
}

}  // namespace objtest
