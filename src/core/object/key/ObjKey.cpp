/*
 * Packs RSA key structures into the tag, length and value items of the card's key files, and moves
 * the attributes all key objects share between templates, members and container key blocks. A
 * template change goes through an SKeyValues copy: CurrentKeyValues fills it from the members,
 * TakeKeyValues lays the template over it, and StoreKeyValues puts it back. A caller that stores
 * only after success therefore leaves the object unchanged by a refused template. Attribute types
 * not handled here go on to CStorage.
 */
#include "core/object/key/ObjKey.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"

namespace {

// The exponent item has a fixed size, so 65537 goes out as 00 01 00 01.
constexpr uint32_t kExponentItemLen = 4;

bool IsRsaBits(uint32_t ulBits) { return ulBits == 1024 || ulBits == 2048; }

// Writes one item from a right-aligned field and moves p past it. Only the last ulLen bytes are
// taken: a 1024-bit modulus in its 256-byte field is copied from offset 256 - 128 = 128. Nothing
// is checked here, so callers must have tested the room and keep ulLen within ulFieldSize.
void PutItem(uint8_t*& p, uint8_t bTag, const uint8_t* pbField, uint32_t ulFieldSize, uint32_t ulLen) {
  *p++ = bTag;
  *p++ = static_cast<uint8_t>(ulLen);  // 256 is written as 0, as the card's form has it
  std::memcpy(p, pbField + ulFieldSize - ulLen, ulLen);
  p += ulLen;
}

}  // namespace

QVRESULT CObjKey::_RRSAPPublicKeyToStdPubBLOB(const QV_RSA_PUBLIC_KEY* pKey, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pKey == nullptr || pbOut == nullptr || pulOutLen == nullptr || !IsRsaBits(pKey->ulBits))
    return QVR_INVALID_PARAM;
  const uint32_t ulN = pKey->ulBits / 8;
  const uint32_t ulLen = 2 + ulN + 2 + kExponentItemLen;
  // The room is tested before the first write. On this return the buffer is untouched and
  // *pulOutLen still holds the caller's value, not the size needed.
  if (*pulOutLen < ulLen) return QVR_BUFFER_TOO_SMALL;
  uint8_t* p = pbOut;
  PutItem(p, 'n', pKey->modulus, sizeof(pKey->modulus), ulN);
  PutItem(p, 'e', pKey->exponent, sizeof(pKey->exponent), kExponentItemLen);
  *pulOutLen = ulLen;
  return QVR_OK;
}

QVRESULT CObjKey::_RRSAPPrivateKeyToStdPrivBLOB(const QV_RSA_PRIVATE_KEY* pKey, uint8_t* pbOut,
                                                uint32_t* pulOutLen) {
  if (pKey == nullptr || pbOut == nullptr || pulOutLen == nullptr || !IsRsaBits(pKey->ulBits))
    return QVR_INVALID_PARAM;
  const uint32_t ulN = pKey->ulBits / 8;
  const uint32_t ulHalf = ulN / 2;
  // For 1024 bits, ulN is 128 and ulHalf 64: five items of 66 bytes, 130 for the modulus and 6 for
  // the exponent make 466.
  const uint32_t ulLen = 5 * (2 + ulHalf) + 2 + ulN + 2 + kExponentItemLen;
  if (*pulOutLen < ulLen) return QVR_BUFFER_TOO_SMALL;
  uint8_t* p = pbOut;
  PutItem(p, 'p', pKey->prime1, sizeof(pKey->prime1), ulHalf);
  PutItem(p, 'q', pKey->prime2, sizeof(pKey->prime2), ulHalf);
  PutItem(p, 'P', pKey->exponent1, sizeof(pKey->exponent1), ulHalf);
  PutItem(p, 'Q', pKey->exponent2, sizeof(pKey->exponent2), ulHalf);
  PutItem(p, 'I', pKey->coefficient, sizeof(pKey->coefficient), ulHalf);
  PutItem(p, 'n', pKey->modulus, sizeof(pKey->modulus), ulN);
  PutItem(p, 'e', pKey->publicExponent, sizeof(pKey->publicExponent), kExponentItemLen);
  *pulOutLen = ulLen;
  return QVR_OK;
}

uint32_t CObjKey::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  const bool bSetOrCopy = ulOperation == SAFE_OBJ_ATTR_SET || ulOperation == SAFE_OBJ_ATTR_COPY;
  switch (attribute.type) {
    case CKA_KEY_TYPE:
      // The key type may be named while an object comes into being, but a set or copy can't change
      // it.
      if (bSetOrCopy) return CKR_TEMPLATE_INCONSISTENT;
      return attribute.pValue != nullptr && attribute.ulValueLen != 0 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKA_LOCAL:
      // Refused for every operation, so a template can't claim where a key came from.
      return CKR_TEMPLATE_INCONSISTENT;
    case CKA_ID:
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_DERIVE:
    case CKA_QVALGID:
      return CKR_OK;
    default:
      return CStorage::CheckAttribute(ulOperation, attribute);
  }
}

uint32_t CObjKey::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_KEY_TYPE: return CopyAttributeValue(attribute, &m_ulKeyType, sizeof(m_ulKeyType));
    case CKA_ID: return CopyAttributeValue(attribute, m_abId, m_bIdLen);
    case CKA_START_DATE: return CopyAttributeValue(attribute, m_abStartDate, sizeof(m_abStartDate));
    case CKA_END_DATE: return CopyAttributeValue(attribute, m_abEndDate, sizeof(m_abEndDate));
    case CKA_DERIVE: return CopyAttributeValue(attribute, &m_bDerive, 1);
    case CKA_LOCAL: return CopyAttributeValue(attribute, &m_bLocal, 1);
    case CKA_QVALGID: return CopyAttributeValue(attribute, &m_bAlgID, 1);
    default: return CStorage::GetOneAttribute(attribute);
  }
}

void CObjKey::CurrentKeyValues(SKeyValues& values) const {
  values.ulKeyType = m_ulKeyType;
  values.bIdLen = m_bIdLen;
  std::memcpy(values.abId, m_abId, sizeof(values.abId));
  std::memcpy(values.abStartDate, m_abStartDate, sizeof(values.abStartDate));
  std::memcpy(values.abEndDate, m_abEndDate, sizeof(values.abEndDate));
  values.bDerive = m_bDerive;
  values.bAlgID = m_bAlgID;
}

uint32_t CObjKey::TakeKeyValues(const CAttributeMap& map, SKeyValues& values) {
  uint32_t rv = map.GetValue(CKA_KEY_TYPE, &values.ulKeyType, sizeof(values.ulKeyType));
  if (rv != CKR_OK) return rv;
  // An identifier missing from the template leaves the one already in values, which is why the
  // caller fills values first.
  if (const plat::CSecureBuffer* pId = map.Value(CKA_ID)) {
    if (pId->size() > sizeof(values.abId)) return CKR_BUFFER_TOO_SMALL;
    // Clearing first keeps the bytes past bIdLen zero when a shorter identifier replaces a longer
    // one.
    std::memset(values.abId, 0, sizeof(values.abId));
    // An empty identifier is accepted with length 0; the copy is skipped because its data pointer
    // may be null.
    if (!pId->empty()) std::memcpy(values.abId, pId->data(), pId->size());
    values.bIdLen = static_cast<uint8_t>(pId->size());
  }
  rv = map.GetValue(CKA_START_DATE, values.abStartDate, sizeof(values.abStartDate));
  if (rv == CKR_OK) rv = map.GetValue(CKA_END_DATE, values.abEndDate, sizeof(values.abEndDate));
  if (rv == CKR_OK) rv = map.GetValue(CKA_DERIVE, &values.bDerive, 1);
  if (rv == CKR_OK) rv = map.GetValue(CKA_QVALGID, &values.bAlgID, 1);
  return rv;
}

void CObjKey::StoreKeyValues(const SKeyValues& values) {
  m_ulKeyType = values.ulKeyType;
  m_bIdLen = values.bIdLen;
  std::memcpy(m_abId, values.abId, sizeof(m_abId));
  std::memcpy(m_abStartDate, values.abStartDate, sizeof(m_abStartDate));
  std::memcpy(m_abEndDate, values.abEndDate, sizeof(m_abEndDate));
  m_bDerive = values.bDerive;
  m_bAlgID = values.bAlgID;
}

void CObjKey::CopyKeyTo(CObjKey& other) const {
  CopyStorageTo(other);
  SKeyValues values;
  CurrentKeyValues(values);
  other.StoreKeyValues(values);
  // Copied apart from the rest: SKeyValues has no place for it, as templates can't set it.
  other.m_bLocal = m_bLocal;
}

void CObjKey::PutIdInBlock(uint8_t* pbBlock) const {
  uint8_t* p = pbBlock + rec::kId;
  std::memset(p, 0, rec::kIdSize);
  // The length byte keeps the full length even when the bytes are cut. A 40-byte identifier is
  // stored as 40 and its first 23 bytes, and TakeIdFromBlock returns it as 40 bytes with the last
  // 17 zero.
  p[0] = m_bIdLen;
  std::memcpy(p + 1, m_abId, std::min<uint32_t>(m_bIdLen, rec::kIdSize - 1));
}

void CObjKey::TakeIdFromBlock(const uint8_t* pbBlock) {
  const uint8_t* p = pbBlock + rec::kId;
  std::memset(m_abId, 0, sizeof(m_abId));
  std::memcpy(m_abId, p + 1, rec::kIdSize - 1);
  // The bound keeps later reads of m_bIdLen bytes inside m_abId: a length byte of 0xFF becomes
  // 127.
  m_bIdLen = static_cast<uint8_t>(std::min<uint32_t>(p[0], sizeof(m_abId)));
}
