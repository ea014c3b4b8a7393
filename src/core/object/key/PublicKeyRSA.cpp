/*
 * Holds an RSA public key in memory and steers its attribute changes towards the card.
 * SetAttrValue collects a template into local values, checks them, stores them in the object and
 * then runs the card step that fits the operation. Modulus and exponent are big-endian and
 * right-aligned in fixed arrays, and the import, matching and attribute code all rely on that
 * layout. The encrypt and verify flags select the key spec.
 */
#include "core/object/key/PublicKeyRSA.h"

#include <cstring>
#include <new>

#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"
#include "runtime/Log.h"

namespace {

// Zero stands for an object with no file yet. The upper bound is exclusive, with two files for
// each container.
bool IsPublicKeyFile(uint16_t wFileID) {
  return wFileID == 0 || (wFileID >= QV_OBJ_PUB_KEY_FILE && wFileID < QV_OBJ_PUB_KEY_FILE + 2 * QV_OBJ_CONTAINERS);
}

}  // namespace

// Sets the last three bytes to 01 00 01, which is 65537 right-aligned. Import and generation
// compare a template's exponent with this array, so it must be in place before either runs.
CPublicKeyRSA::CPublicKeyRSA(IToken* pToken) : CPublicKey(pToken) {
  m_key.exponent[sizeof(m_key.exponent) - 3] = 0x01;
  m_key.exponent[sizeof(m_key.exponent) - 1] = 0x01;
}

// Differs from EngineKeySpec only when both flags are off: the record then gets 2, matching key
// pair 1, while the engine gets 1. For both flags the two give 3, for encrypt alone 1 and for
// verify alone 2.
uint32_t CPublicKeyRSA::RecordKeySpec() const {
  if (m_bEncrypt == 0) return 2;
  return m_bVerify != 0 ? 3 : 1;
}

uint32_t CPublicKeyRSA::EngineKeySpec() const {
  if (m_bVerify == 0) return 1;
  return m_bEncrypt != 0 ? 3 : 2;
}

uint32_t CPublicKeyRSA::CheckTemplate(uint32_t ulOperation) {
  // An object that is not modifiable refuses a set before its attributes are looked at.
  if (ulOperation == SAFE_OBJ_ATTR_SET && m_bModifiable == 0) return CKR_ATTRIBUTE_READ_ONLY;
  return CPublicKey::CheckTemplate(ulOperation);
}

uint32_t CPublicKeyRSA::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  const uint32_t type = attribute.type;
  if (type != CKA_MODULUS && type != CKA_MODULUS_BITS && type != CKA_PUBLIC_EXPONENT)
    return CPublicKey::CheckAttribute(ulOperation, attribute);
  // The rules follow who supplies the modulus. An import brings it and its size follows from its
  // length, so a separate bit count is refused. Generation takes the bit count and the card makes
  // the modulus. After that the three attributes are read-only.
  switch (ulOperation) {
    case SAFE_OBJ_ATTR_CREATE: return type == CKA_MODULUS_BITS ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
    case SAFE_OBJ_ATTR_GENERATE: return type == CKA_MODULUS ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
    case SAFE_OBJ_ATTR_UNWRAP: return CKR_TEMPLATE_INCONSISTENT;
    default: return CKR_ATTRIBUTE_READ_ONLY;
  }
}

uint32_t CPublicKeyRSA::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  const uint32_t ulN = m_key.ulBits / 8;
  switch (attribute.type) {
    case CKA_MODULUS:
      // Skips the leading padding: a 1024-bit key returns the last 128 bytes of the array. With no
      // key yet, ulN is 0 and so is the length.
      return CopyAttributeValue(attribute, m_key.modulus + sizeof(m_key.modulus) - ulN, ulN);
    case CKA_MODULUS_BITS:
      return CopyAttributeValue(attribute, &m_key.ulBits, sizeof(m_key.ulBits));
    case CKA_PUBLIC_EXPONENT:
      return CopyAttributeValue(attribute, m_key.exponent + sizeof(m_key.exponent) - ulN, ulN);
    default:
      return CPublicKey::GetOneAttribute(attribute);
  }
}

bool CPublicKeyRSA::MatchOne(const CK_ATTRIBUTE& attribute) {
  const CK_ATTRIBUTE wanted = attribute;
  if (wanted.type != CKA_PUBLIC_EXPONENT) return CPublicKey::MatchOne(attribute);
  // 01 00 01 and 00 01 00 01 both name 65537.
  if (wanted.ulValueLen > sizeof(m_key.exponent) || (wanted.pValue == nullptr && wanted.ulValueLen != 0)) return false;
  // Compares the wanted bytes with the same number of bytes at the end of the array, so leading
  // zeros in the wanted value do not matter.
  return wanted.ulValueLen == 0 ||
         std::memcmp(wanted.pValue, m_key.exponent + sizeof(m_key.exponent) - wanted.ulValueLen, wanted.ulValueLen) ==
             0;
}

// Reports the size of the key structure, which is the same for 1024 and 2048 bits.
uint32_t CPublicKeyRSA::GetObjectSize(uint32_t* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = sizeof(QV_RSA_PUBLIC_KEY);
  return CKR_OK;
}

// The output pointer is set before the check, so the caller sees null when memory runs out.
uint32_t CPublicKeyRSA::Clone(IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  auto* pClone = new (std::nothrow) CPublicKeyRSA(m_pToken);
  *ppObject = pClone;
  if (pClone == nullptr) return CKR_HOST_MEMORY;
  CopyPublicTo(*pClone);
  pClone->m_key = m_key;
  return CKR_OK;
}

// Works in two stages: everything up to the file id check touches only locals, so a refused
// template leaves the object as it was. The members are then stored before the switch, because the
// card steps read the flags, label and file id from the object.
uint32_t CPublicKeyRSA::SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  uint32_t rv = CKR_OK;
  CAttributeMap map(pTemplate, ulCount, &rv);
  if (rv != CKR_OK) return rv;
  SStorageValues storage;
  SKeyValues key;
  CurrentStorageValues(storage);
  CurrentKeyValues(key);
  char szSubject[sizeof(m_szSubject)];
  std::memcpy(szSubject, m_szSubject, sizeof(szSubject));
  // The locals start with the current values, so an attribute the template leaves out keeps its
  // value.
  uint8_t bEncrypt = m_bEncrypt, bWrap = m_bWrap, bVerify = m_bVerify, bVerifyRecover = m_bVerifyRecover;
  rv = TakeStorageValues(map, storage, sizeof(uint16_t));
  if (rv == CKR_OK) rv = TakeKeyValues(map, key);
  if (rv == CKR_OK) rv = map.GetValue(CKA_SUBJECT, szSubject, sizeof(szSubject));
  if (rv == CKR_OK) rv = map.GetValue(CKA_ENCRYPT, &bEncrypt, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_WRAP, &bWrap, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_VERIFY, &bVerify, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_VERIFY_RECOVER, &bVerifyRecover, 1);
  if (rv != CKR_OK) return rv;
  // All bits set marks a class or key type that neither the object nor the template has given.
  if (storage.ulClass == 0xFFFFFFFF || key.ulKeyType == 0xFFFFFFFF) return CKR_TEMPLATE_INCOMPLETE;
  if (bVerify == 0 && bVerifyRecover != 0) return CKR_TEMPLATE_INCONSISTENT;
  // The file id picks the container record and key files every card step
  // works on.
  if (!IsPublicKeyFile(storage.wFileID)) return CKR_ATTRIBUTE_VALUE_INVALID;
  StoreStorageValues(storage);
  StoreKeyValues(key);
  std::memcpy(m_szSubject, szSubject, sizeof(m_szSubject));
  m_bEncrypt = bEncrypt;
  m_bWrap = bWrap;
  m_bVerify = bVerify;
  m_bVerifyRecover = bVerifyRecover;

  switch (ulOperation) {
    case SAFE_OBJ_ATTR_SET:
      return _UpdateAttrToSCard(map);
    case SAFE_OBJ_ATTR_CREATE:
      if (m_bToken == 0) return CKR_OK;
      // Without a file id this is an import, which writes a new key to the card. With one, the
      // template names a key already there, and the object is filled from it and marked trusted if
      // the read succeeds.
      if (m_wFileID == 0) return _SetAttrValueForCreate(map);
      rv = _ReadAttrValueFormSCard();
      m_bTrusted = rv == CKR_OK ? 1 : 0;
      return rv;
    case SAFE_OBJ_ATTR_GENERATE:
      rv = _SetAttrValueForGen(map);
      // Generation leaves the modulus on the card, so the read-back is what brings it into the
      // object.
      return rv == CKR_OK ? _ReadAttrValueFormSCard() : rv;
    case SAFE_OBJ_ATTR_COPY:
      return CKR_OK;
    default:
      return CKR_ARGUMENTS_BAD;
  }
}

// Checks the whole key before changing a member, so a refused import keeps the old values.
uint32_t CPublicKeyRSA::TakeImportKey(const CAttributeMap& map) {
  const plat::CSecureBuffer* pModulus = map.Value(CKA_MODULUS);
  const plat::CSecureBuffer* pExponent = map.Value(CKA_PUBLIC_EXPONENT);
  if (pModulus == nullptr || pExponent == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  uint8_t abExponent[sizeof(m_key.exponent)] = {};
  if (pExponent->size() > sizeof(abExponent)) return CKR_TEMPLATE_INCONSISTENT;
  // Right-aligning into a zeroed array makes 01 00 01 and 00 01 00 01 compare equal. An empty
  // exponent stays all zero and is refused.
  std::memcpy(abExponent + sizeof(abExponent) - pExponent->size(), pExponent->data(), pExponent->size());
  if (std::memcmp(abExponent, m_key.exponent, sizeof(abExponent)) != 0) return CKR_TEMPLATE_INCONSISTENT;
  const uint32_t ulBits = static_cast<uint32_t>(pModulus->size()) * 8;
  // Starts at the computed size, so a template without the attribute passes the comparison.
  uint32_t ulGivenBits = ulBits;
  if (map.GetValue(CKA_MODULUS_BITS, &ulGivenBits, sizeof(ulGivenBits)) != CKR_OK || ulGivenBits != ulBits)
    return CKR_TEMPLATE_INCONSISTENT;
  // The size counts bytes as given: 128 bytes make 1024 bits, but 129 bytes with a leading zero
  // make 1032 and are refused.
  if (ulBits != 1024 && ulBits != 2048) return CKR_ATTRIBUTE_VALUE_INVALID;
  m_bAlgID = ulBits == 2048 ? QV_CARD_ALG_RSA2048 : QV_CARD_ALG_RSA1024;
  m_key.ulBits = ulBits;
  std::memset(m_key.modulus, 0, sizeof(m_key.modulus));
  std::memcpy(m_key.modulus + sizeof(m_key.modulus) - pModulus->size(), pModulus->data(), pModulus->size());
  return CKR_OK;
}
