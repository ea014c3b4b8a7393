#pragma once
// Templates and helpers for the key-object tests.

#include <string>

#include "../ObjectTestFixture.h"
#include "support/RsaKeyKit.h"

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

// Key pair k of the token container of the label: the public and private
// key of the test's RSA key k (1024 bits) imported through key objects,
// with the flags that choose that pair (encrypt and decrypt for pair 0
// only).
inline void ImportTestPair(IToken* pToken, const std::string& label, uint32_t k) {
  const qvtest::SRsaNumbers n = qvtest::NumbersOf(qvtest::TestRsaKey(1024, k));
  Tmpl pub;
  RsaKey(pub, CKO_PUBLIC_KEY, true).Text(CKA_LABEL, label).Bool(CKA_ENCRYPT, k == 0).Bool(CKA_VERIFY, true);
  pub.Raw(CKA_MODULUS, n.n).Raw(CKA_PUBLIC_EXPONENT, n.e);
  Tmpl pri;
  RsaKey(pri, CKO_PRIVATE_KEY, true).Text(CKA_LABEL, label).Bool(CKA_DECRYPT, k == 0).Bool(CKA_SIGN, true);
  pri.Raw(CKA_MODULUS, n.n).Raw(CKA_PRIVATE_EXPONENT, n.d).Raw(CKA_PRIME_1, n.p).Raw(CKA_PRIME_2, n.q);
  pri.Raw(CKA_EXPONENT_1, n.dP).Raw(CKA_EXPONENT_2, n.dQ).Raw(CKA_COEFFICIENT, n.qInv);
  for (Tmpl* t : {&pub, &pri}) {
    uint32_t rv = 0;
    ObjectPtr object = MakeObject(pToken, *t, &rv);
    ASSERT_EQ(rv, CKR_OK) << label << " " << k;
  }
}

}  // namespace objtest
