/*
 * Holds an RSA private key's attributes and numbers and applies templates to them. SetAttrValue
 * reads a template into local copies, checks them, stores them in the members, and then lets the
 * operation decide which card step follows; those steps work from the members, so storing comes
 * first. TakeImportKey brings in key numbers, right-aligned in m_key, and the attribute reads and
 * exponent matching count back from the end of each field.
 */
#include "core/object/key/PrivateKeyRSA.h"

#include <cstring>
#include <new>

#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

// Id 0 passes because an object without a key file yet has none to name. Otherwise the id must lie
// among the private-key files, two for each container.
bool IsPrivateKeyFile(uint16_t wFileID) {
  return wFileID == 0 || (wFileID >= QV_OBJ_PRI_KEY_FILE && wFileID < QV_OBJ_PRI_KEY_FILE + 2 * QV_OBJ_CONTAINERS);
}

// Relies on PKCS#11 numbering the types from CKA_PUBLIC_EXPONENT to CKA_COEFFICIENT in one run.
// CKA_MODULUS_BITS lies just below that run and isn't counted as a key part.
bool IsKeyPart(uint32_t type) { return type == CKA_MODULUS || (type >= CKA_PUBLIC_EXPONENT && type <= CKA_COEFFICIENT); }

}  // namespace

// Sets the exponent to 65537, the bytes 01 00 01 at the end of the field. TakeImportKey compares a
// template's exponent with this value instead of storing the template's.
CPrivateKeyRSA::CPrivateKeyRSA(IToken* pToken) : CPrivateKey(pToken) {
  m_key.publicExponent[sizeof(m_key.publicExponent) - 3] = 0x01;
  m_key.publicExponent[sizeof(m_key.publicExponent) - 1] = 0x01;
}

CPrivateKeyRSA::~CPrivateKeyRSA() { plat::SecureWipe(&m_key, sizeof(m_key)); }

void CPrivateKeyRSA::WipePrivateValues() {
  plat::SecureWipe(m_key.privateExponent, sizeof(m_key.privateExponent));
  // One wipe of 5 * 128 = 640 bytes covers prime1, prime2, exponent1, exponent2 and coefficient.
  // They must stay adjacent and in equal sizes in QV_RSA_PRIVATE_KEY; its size assertion wouldn't
  // notice a changed order.
  plat::SecureWipe(m_key.prime1, sizeof(m_key.prime1) * 5);
}

// Decrypt is tested first, so the result agrees with KeyPair(): without decrypt, pair 1 and spec
// 2.
uint32_t CPrivateKeyRSA::RecordKeySpec() const {
  if (m_bDecrypt == 0) return 2;
  return m_bSign != 0 ? 3 : 1;
}

// Sign is tested first here. The result differs from RecordKeySpec only when both flags are off: 1
// here, 2 there.
uint32_t CPrivateKeyRSA::EngineKeySpec() const {
  if (m_bSign == 0) return 1;
  return m_bDecrypt != 0 ? 3 : 2;
}

uint32_t CPrivateKeyRSA::CheckTemplate(uint32_t ulOperation) {
  // An unmodifiable object refuses the whole set before its attributes are looked at.
  if (ulOperation == SAFE_OBJ_ATTR_SET && m_bModifiable == 0) return CKR_ATTRIBUTE_READ_ONLY;
  return CPrivateKey::CheckTemplate(ulOperation);
}

uint32_t CPrivateKeyRSA::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  if (!IsKeyPart(attribute.type)) return CPrivateKey::CheckAttribute(ulOperation, attribute);
  // Key numbers may come in a template only when a key is created from them. Generating and
  // unwrapping get theirs elsewhere, and set or copy may not alter them.
  switch (ulOperation) {
    case SAFE_OBJ_ATTR_CREATE: return CKR_OK;
    case SAFE_OBJ_ATTR_GENERATE:
    case SAFE_OBJ_ATTR_UNWRAP: return CKR_TEMPLATE_INCONSISTENT;
    default: return CKR_ATTRIBUTE_READ_ONLY;
  }
}

uint32_t CPrivateKeyRSA::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  // With no key loaded ulBits is 0, so modulus and public exponent come out with length 0.
  const uint32_t ulN = m_key.ulBits / 8;
  const uint32_t ulHalf = ulN / 2;
  const uint8_t* pbField = nullptr;
  uint32_t ulFieldSize = 0;
  uint32_t ulLen = ulHalf;
  switch (attribute.type) {
    case CKA_MODULUS:
      return CopyAttributeValue(attribute, m_key.modulus + sizeof(m_key.modulus) - ulN, ulN);
    case CKA_PUBLIC_EXPONENT:
      // The exponent is given at the modulus length: for 1024 bits, 125 zero bytes and then 01 00
      // 01.
      return CopyAttributeValue(attribute, m_key.publicExponent + sizeof(m_key.publicExponent) - ulN, ulN);
    case CKA_PRIVATE_EXPONENT:
      pbField = m_key.privateExponent;
      ulFieldSize = sizeof(m_key.privateExponent);
      ulLen = ulN;
      break;
    case CKA_PRIME_1: pbField = m_key.prime1; ulFieldSize = sizeof(m_key.prime1); break;
    case CKA_PRIME_2: pbField = m_key.prime2; ulFieldSize = sizeof(m_key.prime2); break;
    case CKA_EXPONENT_1: pbField = m_key.exponent1; ulFieldSize = sizeof(m_key.exponent1); break;
    case CKA_EXPONENT_2: pbField = m_key.exponent2; ulFieldSize = sizeof(m_key.exponent2); break;
    case CKA_COEFFICIENT: pbField = m_key.coefficient; ulFieldSize = sizeof(m_key.coefficient); break;
    default: return CPrivateKey::GetOneAttribute(attribute);
  }
  // This comes before CopyAttributeValue, so a refused private number doesn't reveal its length
  // either. m_bExtractable starts at 0 and SetAttrValue won't raise it, which makes refusal the
  // usual answer.
  if (m_bSensitive == 1 || m_bExtractable == 0) {
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  // A 1024-bit key's prime is taken from offset 128 - 64 = 64 of its field.
  return CopyAttributeValue(attribute, pbField + ulFieldSize - ulLen, ulLen);
}

bool CPrivateKeyRSA::MatchOne(const CK_ATTRIBUTE& attribute) {
  const CK_ATTRIBUTE wanted = attribute;
  if (wanted.type == CKA_MODULUS_BITS) {
    // Searched for, though never given out.
    uint32_t ulBits = 0;
    if (wanted.pValue == nullptr || wanted.ulValueLen != sizeof(ulBits)) return false;
    std::memcpy(&ulBits, wanted.pValue, sizeof(ulBits));
    return ulBits == m_key.ulBits;
  }
  // Compares the wanted bytes with the end of the field, so 01 00 01 and 00 01 00 01 both match
  // although GetOneAttribute gives a longer, padded form. An empty value matches too.
  if (wanted.type == CKA_PUBLIC_EXPONENT) {
    const uint32_t ulField = sizeof(m_key.publicExponent);
    if (wanted.ulValueLen > ulField || (wanted.pValue == nullptr && wanted.ulValueLen != 0)) return false;
    return wanted.ulValueLen == 0 ||
           std::memcmp(wanted.pValue, m_key.publicExponent + ulField - wanted.ulValueLen, wanted.ulValueLen) == 0;
  }
  return CPrivateKey::MatchOne(attribute);
}

uint32_t CPrivateKeyRSA::GetObjectSize(uint32_t* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = sizeof(QV_RSA_PRIVATE_KEY);
  return CKR_OK;
}

// The caller gets a full copy, private numbers included, and the copy's destructor wipes its own
// set. When memory runs out *ppObject is null.
uint32_t CPrivateKeyRSA::Clone(IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  auto* pClone = new (std::nothrow) CPrivateKeyRSA(m_pToken);
  *ppObject = pClone;
  if (pClone == nullptr) return CKR_HOST_MEMORY;
  CopyPrivateTo(*pClone);
  pClone->m_key = m_key;
  return CKR_OK;
}

uint32_t CPrivateKeyRSA::SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  uint32_t rv = CKR_OK;
  CAttributeMap map(pTemplate, ulCount, &rv);
  // The local copies start from the members, so an attribute the template doesn't name keeps its
  // value, and a failure up to the file id check leaves the object as it was.
  SStorageValues storage;
  SKeyValues key;
  CurrentStorageValues(storage);
  CurrentKeyValues(key);
  char szSubject[sizeof(m_szSubject)];
  std::memcpy(szSubject, m_szSubject, sizeof(szSubject));
  uint8_t bSensitive = m_bSensitive, bSecondaryAuth = m_bSecondaryAuth, bDecrypt = m_bDecrypt, bSign = m_bSign;
  uint8_t bSignRecover = m_bSignRecover, bUnwrap = m_bUnwrap, bExtractable = m_bExtractable;
  uint32_t ulAuthPinFlags = m_ulAuthPinFlags;
  if (rv == CKR_OK) rv = TakeStorageValues(map, storage, sizeof(uint16_t));
  if (rv == CKR_OK) rv = TakeKeyValues(map, key);
  // The subject is given out as text with its terminator, which must fit.
  if (rv == CKR_OK) rv = map.GetValue(CKA_SUBJECT, szSubject, sizeof(szSubject) - 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_SENSITIVE, &bSensitive, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_SECONDARY_AUTH, &bSecondaryAuth, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_AUTH_PIN_FLAGS, &ulAuthPinFlags, sizeof(ulAuthPinFlags));
  if (rv == CKR_OK) rv = map.GetValue(CKA_DECRYPT, &bDecrypt, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_SIGN, &bSign, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_SIGN_RECOVER, &bSignRecover, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_UNWRAP, &bUnwrap, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_EXTRACTABLE, &bExtractable, 1);
  if (rv != CKR_OK) {
    QVLOG_ERR("CPrivateKeyRSA::SetAttrValue#GetValue in attrMap failed.. rv=0x%08x", rv);
    return rv;
  }
  if (storage.ulClass == 0xFFFFFFFF) {
    QVLOG_ERR("CPrivateKeyRSA::SetAttrValue#CKA_CLASS is invalid. rv=0x%08x", 0u);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // m_ulKeyType starts at 0xFFFFFFFF, so finding that here means neither the object nor the
  // template has named a type. A set on a finished object needn't repeat it.
  if (key.ulKeyType == 0xFFFFFFFF) {
    QVLOG_ERR("CPrivateKeyRSA::SetAttrValue#CKA_KEY_TYPE is invalid. rv=0x%08x", 0u);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // Sensitive may go from 0 to 1 but not back. The test needs the old member value, so it must run
  // before the members are stored.
  if (m_bSensitive != 0 && bSensitive == 0) {
    QVLOG_ERR("CPrivateKeyRSA::SetAttrValue#CKA_SENSITIVE is invalid. rv=0x%08x", 0u);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  // Extractable may only go from 1 to 0. Since a new object starts at 0, a template asking for an
  // extractable key is refused even at creation.
  if (m_bExtractable == 0 && bExtractable != 0) {
    QVLOG_ERR("CPrivateKeyRSA::SetAttrValue#CKA_EXTRACTABLE is invalid. bExtractable:%d. expect 0. rv=0x%08x",
              bExtractable, 0u);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  // The file id picks the container record and key files every card step
  // works on.
  if (!IsPrivateKeyFile(storage.wFileID)) return CKR_ATTRIBUTE_VALUE_INVALID;
  StoreStorageValues(storage);
  StoreKeyValues(key);
  std::memcpy(m_szSubject, szSubject, sizeof(m_szSubject));
  m_bSensitive = bSensitive;
  m_bSecondaryAuth = bSecondaryAuth;
  m_ulAuthPinFlags = ulAuthPinFlags;
  m_bDecrypt = bDecrypt;
  m_bSign = bSign;
  m_bSignRecover = bSignRecover;
  m_bUnwrap = bUnwrap;
  m_bExtractable = bExtractable;
  m_bAlwaysSensitive = m_bSensitive;
  m_bNeverExtractable = m_bExtractable == 0 ? 1 : 0;

  switch (ulOperation) {
    case SAFE_OBJ_ATTR_SET:
      if (m_bToken == 0) return CKR_OK;
      rv = _UpdateAttrToSCard(map);
      // A template naming CKA_QVFID can bind the object to another key file, so the attributes are
      // then read from the card.
      if (rv == CKR_OK && map.Has(CKA_QVFID)) rv = _ReadAttrValueFormSCard();
      return rv;
    case SAFE_OBJ_ATTR_CREATE:
      if (m_bToken == 0) return CKR_OK;
      // A file id at creation points to a key the card already has, so its values are read;
      // without one, the create step gets the template.
      return m_wFileID != 0 ? _ReadAttrValueFormSCard() : _SetAttrValueForCreate(map);
    case SAFE_OBJ_ATTR_GENERATE:
      return m_bToken != 0 ? _UpdateAttrToSCard(map) : CKR_OK;
    case SAFE_OBJ_ATTR_COPY:
      return _SetAttrValueForGen(map);
    default:
      // Unwrapping ends here too, as it has no case of its own.
      return CKR_ARGUMENTS_BAD;
  }
}

// Checks everything before the first write, so a refused template leaves m_key and m_bAlgID as
// they were. The table drives the presence check, the length check and the copy; the public
// exponent stays out of it because a template may omit it.
uint32_t CPrivateKeyRSA::TakeImportKey(const CAttributeMap& map) {
  struct SPart {
    uint32_t type;
    uint8_t* pbField;
    uint32_t ulFieldSize;
  };
  const SPart parts[] = {
      {CKA_MODULUS, m_key.modulus, sizeof(m_key.modulus)},
      {CKA_PRIME_1, m_key.prime1, sizeof(m_key.prime1)},
      {CKA_PRIME_2, m_key.prime2, sizeof(m_key.prime2)},
      {CKA_EXPONENT_1, m_key.exponent1, sizeof(m_key.exponent1)},
      {CKA_EXPONENT_2, m_key.exponent2, sizeof(m_key.exponent2)},
      {CKA_COEFFICIENT, m_key.coefficient, sizeof(m_key.coefficient)},
      {CKA_PRIVATE_EXPONENT, m_key.privateExponent, sizeof(m_key.privateExponent)},
  };
  // This pass must come first: the later ones use map.Value without testing for null.
  for (const SPart& part : parts) {
    const plat::CSecureBuffer* pValue = map.Value(part.type);
    if (pValue == nullptr || pValue->empty()) return CKR_TEMPLATE_INCOMPLETE;
  }
  if (const plat::CSecureBuffer* pExponent = map.Value(CKA_PUBLIC_EXPONENT)) {
    uint8_t abExponent[sizeof(m_key.publicExponent)] = {};
    if (pExponent->size() > sizeof(abExponent)) return CKR_TEMPLATE_INCONSISTENT;
    // Right-aligning makes leading zeros irrelevant: 01 00 01 and 00 01 00 01 both equal the
    // stored 65537.
    std::memcpy(abExponent + sizeof(abExponent) - pExponent->size(), pExponent->data(), pExponent->size());
    if (std::memcmp(abExponent, m_key.publicExponent, sizeof(abExponent)) != 0) return CKR_TEMPLATE_INCONSISTENT;
  }
  // The key size is the modulus's byte count, leading zeros included. 128 bytes give 1024, while
  // 129 give 1032 and are refused.
  const auto ulBits = static_cast<uint32_t>(map.Value(CKA_MODULUS)->size() * 8);
  if (ulBits != 1024 && ulBits != 2048) return CKR_TEMPLATE_INCONSISTENT;
  // Every part must fit its share of the key: B/16 bytes for the CRT
  // values, B/8 for the private exponent.
  for (const SPart& part : parts) {
    // A 128-byte field marks a CRT value. With 1024 bits a prime may have 64 bytes and the private
    // exponent 128.
    const uint32_t ulMax = part.ulFieldSize == 128 ? ulBits / 16 : ulBits / 8;
    if (map.Value(part.type)->size() > ulMax) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Replaces any code taken from a template, because CardKey and _FindContainerByPubKey choose the
  // card algorithm by it.
  m_bAlgID = ulBits == 2048 ? QV_CARD_ALG_RSA2048 : QV_CARD_ALG_RSA1024;
  m_key.ulBits = ulBits;
  for (const SPart& part : parts) {
    const plat::CSecureBuffer* pValue = map.Value(part.type);
    // Wiping the whole field removes an earlier value and supplies the leading zeros. A 63-byte
    // prime lands at offset 65 and reads back as 64 bytes, the first one zero.
    plat::SecureWipe(part.pbField, part.ulFieldSize);
    std::memcpy(part.pbField + part.ulFieldSize - pValue->size(), pValue->data(), pValue->size());
  }
  return CKR_OK;
}
