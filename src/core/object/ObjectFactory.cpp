// IObject::CreateIObject: the object class a template names.

#include <cstring>
#include <new>

#include "core/object/Data.h"
#include "core/object/cert/CerificateX509.h"
#include "core/object/cert/ObjCertAttr.h"
#include "core/object/key/PrivateKeyRSA.h"
#include "core/object/key/PublicKeyRSA.h"
#include "core/object/key/SecretKeyObj.h"
#include "core/object/Object.h"
#include "core/token/Pkcs11Values.h"
#include "runtime/Log.h"

namespace {

// The last record of the type, or null.
CK_ATTRIBUTE* LastOf(CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t type) {
  CK_ATTRIBUTE* pLast = nullptr;
  for (uint32_t i = 0; i < ulCount; ++i) {
    // The scan runs to the end instead of stopping at the first hit, so a duplicate type is
    // settled by its later record: CKA_CLASS given as 0 and then as 4 makes a secret key.
    if (pTemplate[i].type == type) pLast = &pTemplate[i];
  }
  return pLast;
}

// A number of 1 to 4 bytes, in host order as every number of a template;
// false for a record without one.
bool NumberOf(const CK_ATTRIBUTE* pAttribute, uint32_t* pulValue) {
  if (pAttribute == nullptr) return false;
  const CK_ATTRIBUTE a = *pAttribute;
  if (a.pValue == nullptr || a.ulValueLen == 0 || a.ulValueLen > sizeof(uint32_t)) return false;
  // Starts at zero because a short value fills only the first bytes of the number; on a
  // little-endian host a single byte 04 therefore reads as 4.
  uint32_t ulValue = 0;
  std::memcpy(&ulValue, a.pValue, a.ulValueLen);
  *pulValue = ulValue;
  return true;
}

// CKK_DES2 and CKK_QV_SM1_B are not in this list, so a secret-key template naming either one ends
// in CKR_ATTRIBUTE_VALUE_INVALID.
bool IsSecretKeyType(uint32_t ulKeyType) {
  switch (ulKeyType) {
    case CKK_GENERIC_SECRET:
    case CKK_RC2:
    case CKK_RC4:
    case CKK_DES:
    case CKK_DES3:
    case CKK_RC5:
    case CKK_AES:
    case CKK_QV_SSF33:
    case CKK_QV_SM1:
    case CKK_QV_SM4:
      return true;
    default:
      return false;
  }
}

// T must derive from IObject and be constructible from the token alone. A failed allocation leaves
// *ppObject null and is reported as a code.
template <class T>
uint32_t Make(IToken* pToken, IObject** ppObject) {
  *ppObject = new (std::nothrow) T(pToken);
  return *ppObject != nullptr ? CKR_OK : CKR_HOST_MEMORY;
}

}  // namespace

// Reads just the class and, where the class needs it, the subtype. No other template value is
// checked or passed to the new object, which receives only the token.
uint32_t IObject::CreateIObject(IToken* pToken, CK_ATTRIBUTE* pTemplate, uint32_t ulCount, IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  // The result was cleared before this check, so a caller sees null after every later failure.
  if (pTemplate == nullptr || ulCount == 0 || pToken == nullptr) return CKR_ARGUMENTS_BAD;
  uint32_t ulClass = 0;
  if (!NumberOf(LastOf(pTemplate, ulCount, CKA_CLASS), &ulClass)) return CKR_ATTRIBUTE_VALUE_INVALID;
  uint32_t ulSubType = 0;
  switch (ulClass) {
    case CKO_DATA:
      return Make<CData>(pToken, ppObject);
    case CKO_CERTIFICATE:
      // CKC_X_509 and CKK_RSA are both 0, the starting value of ulSubType. Without testing
      // NumberOf's result, a template lacking the subtype would pass for one of them.
      if (!NumberOf(LastOf(pTemplate, ulCount, CKA_CERTIFICATE_TYPE), &ulSubType)) return CKR_ATTRIBUTE_TYPE_INVALID;
      if (ulSubType == CKC_X_509) return Make<CCerificateX509>(pToken, ppObject);
      if (ulSubType == CKC_X_509_ATTR_CERT) return Make<CObjCertAttr>(pToken, ppObject);
      return CKR_ATTRIBUTE_TYPE_INVALID;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      if (!NumberOf(LastOf(pTemplate, ulCount, CKA_KEY_TYPE), &ulSubType)) return CKR_TEMPLATE_INCOMPLETE;
      if (ulSubType != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (ulClass == CKO_PUBLIC_KEY) return Make<CPublicKeyRSA>(pToken, ppObject);
      return Make<CPrivateKeyRSA>(pToken, ppObject);
    case CKO_SECRET_KEY: {
      CK_ATTRIBUTE* pKeyType = LastOf(pTemplate, ulCount, CKA_KEY_TYPE);
      if (!NumberOf(pKeyType, &ulSubType)) return CKR_TEMPLATE_INCOMPLETE;
      // The CSP's algorithm ids 513 and 514 name SSF33 keys; callers expect
      // the template itself to say so afterwards. Only a whole 4-byte value
      // can be rewritten.
      if (ulSubType == 0x201 || ulSubType == 0x202) {
        // 513 already fits in two bytes, so NumberOf may have accepted a shorter value; writing
        // four bytes over it would run past the caller's buffer.
        if (pKeyType->ulValueLen != sizeof(uint32_t)) return CKR_ATTRIBUTE_VALUE_INVALID;
        ulSubType = CKK_QV_SSF33;
        // This changes the caller's own value, so its memory must be writable. It happens before
        // the allocation, and the new type stays there even if Make fails.
        std::memcpy(pKeyType->pValue, &ulSubType, sizeof(ulSubType));
      }
      if (!IsSecretKeyType(ulSubType)) return CKR_ATTRIBUTE_VALUE_INVALID;
      return Make<CSecretKeyObj>(pToken, ppObject);
    }
    default:
      QVLOG_ERR("    obj class is invalid. *pobjClass = 0x%08x", ulClass);
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}
