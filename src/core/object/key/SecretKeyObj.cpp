/*
 * Implements secret keys whose bytes live in a key engine owned by the object. A template is
 * judged by CheckTemplate and CheckAttribute under rules that differ per operation, and
 * SetAttrValue then stores the attributes and, for a create or a generate, hands over to a helper
 * that builds the engine. The value passes through m_abValue only on its way into the engine and
 * is wiped before SetAttrValue returns. Reading the value back, cloning and GetIKey work from
 * m_pIKey, so they depend on an earlier create, generate or clone that succeeded.
 */
#include "core/object/key/SecretKeyObj.h"

#include <cstring>
#include <new>

#include "core/key/KeySession.h"
#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"
#include "crypto/AlgID.h"
#include "platform/Random.h"
#include "platform/SecureBuffer.h"
#include "runtime/Log.h"

namespace {

// Room for the longest key that has an engine here, AES with 32 bytes. A new key type with a
// longer key needs this raised, since both the value read and Clone size their buffers by it.
constexpr uint32_t kMaxKeyExport = 32;

// Reads only the first byte, so a flag counts as true for anything other than zero there. A null
// or empty value reads as false instead of being dereferenced.
uint8_t BoolOf(const CK_ATTRIBUTE& a) {
  return a.pValue != nullptr && a.ulValueLen != 0 ? *static_cast<const uint8_t*>(a.pValue) : 0;
}

}  // namespace

CSecretKeyObj::~CSecretKeyObj() { plat::SecureWipe(m_abValue, sizeof(m_abValue)); }

// Only AES needs ulLen to pick its algorithm: 16 gives AES128, 24 AES192, 32 AES256, and 20 gives
// CKR_KEY_SIZE_RANGE. The other types ignore the length, so callers must check it with
// IsLenAccepted.
uint32_t CSecretKeyObj::EngineAlgID(uint32_t ulLen, uint32_t* pulRv) const {
  *pulRv = CKR_OK;
  switch (m_ulKeyType) {
    case CKK_DES: return QV_ALG_DES;
    case CKK_DES3: return QV_ALG_3DES;
    case CKK_QV_SSF33: return QV_ALG_SSF33;
    case CKK_QV_SM1: return QV_ALG_SM1;
    case CKK_QV_SM4: return QV_ALG_SM4;
    case CKK_AES:
      if (ulLen == 16) return QV_ALG_AES128;
      if (ulLen == 24) return QV_ALG_AES192;
      if (ulLen == 32) return QV_ALG_AES256;
      *pulRv = CKR_KEY_SIZE_RANGE;
      return 0;
    default:
      *pulRv = CKR_MECHANISM_INVALID;
      return 0;
  }
}

bool CSecretKeyObj::IsLenAccepted(uint32_t ulLen) const {
  switch (m_ulKeyType) {
    case CKK_DES: return ulLen == 8;
    case CKK_DES3: return ulLen == 24;
    // Wider than what the engines take: 20 passes here and is turned down by EngineAlgID. The two
    // checks together leave 16, 24 and 32.
    case CKK_AES: return ulLen >= 16 && ulLen <= 32;
    case CKK_QV_SSF33:
    case CKK_QV_SM1:
    case CKK_QV_SM4: return ulLen == 16;
    // This type and the RC ciphers below have lengths but no engine. On a generate the length is
    // checked first, so RC4 with 300 bytes ends as CKR_ATTRIBUTE_VALUE_INVALID and with 16 as
    // CKR_MECHANISM_INVALID.
    case CKK_GENERIC_SECRET: return ulLen >= 1;
    case CKK_RC2: return ulLen >= 1 && ulLen <= 128;
    case CKK_RC4: return ulLen >= 1 && ulLen <= 256;
    // The one type that takes an empty key, as PKCS#11 gives RC5 a range of 0 to 255 bytes.
    case CKK_RC5: return ulLen <= 255;
    default: return false;
  }
}

uint32_t CSecretKeyObj::CheckTemplate(uint32_t ulOperation) {
  if (ulOperation == SAFE_OBJ_ATTR_SET && m_bModifiable == 0) return CKR_ATTRIBUTE_READ_ONLY;
  return CObjKey::CheckTemplate(ulOperation);
}

// Judges one attribute by its type, the operation and, for some flags, the object's present state.
// It changes nothing. Types that no branch settles go on to CObjKey.
uint32_t CSecretKeyObj::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  const uint8_t b = BoolOf(attribute);
  switch (attribute.type) {
    // Usage flags pass in every operation and with either value. Whether they fit together can
    // only be judged once all are known, which SetAttrValue does.
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_VERIFY:
      return CKR_OK;
    default:
      break;
  }
  switch (ulOperation) {
    case SAFE_OBJ_ATTR_SET:
      switch (attribute.type) {
        case CKA_VALUE:
        case CKA_VALUE_LEN: return CKR_ATTRIBUTE_READ_ONLY;
        // Changes to an existing key go one way: it may become sensitive or lose its
        // extractability, but not the reverse. SetAttrValue holds the same rule against the stored
        // flags.
        case CKA_SENSITIVE: return b == 0 ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        case CKA_EXTRACTABLE: return b != 0 ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        case CKA_NEVER_EXTRACTABLE: return m_bExtractable != 0 ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        case CKA_ALWAYS_SENSITIVE: return m_bSensitive == 0 ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        default: break;
      }
      break;
    case SAFE_OBJ_ATTR_CREATE:
    case SAFE_OBJ_ATTR_GENERATE: {
      const bool bCreate = ulOperation == SAFE_OBJ_ATTR_CREATE;
      switch (attribute.type) {
        // Create and generate mirror each other: a create brings the value and its length follows
        // from it, while a generate brings the length and the engine makes the value.
        case CKA_VALUE: return bCreate ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
        case CKA_VALUE_LEN: return bCreate ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE: return CKR_TEMPLATE_INCONSISTENT;
        case CKA_SENSITIVE:
        case CKA_EXTRACTABLE: return CKR_OK;
        default: break;
      }
      break;
    }
    default:  // copy, unwrap
      switch (attribute.type) {
        case CKA_VALUE:
        case CKA_VALUE_LEN: return CKR_ATTRIBUTE_READ_ONLY;
        case CKA_SENSITIVE:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE: return b != 0 ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        case CKA_EXTRACTABLE: return b == 0 ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        default: break;
      }
      break;
  }
  return CObjKey::CheckAttribute(ulOperation, attribute);
}

uint32_t CSecretKeyObj::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_VALUE: {
      // Checked before the null-buffer case, so a protected key does not give its length away
      // through CKA_VALUE either. Both conditions must hold to read it: not sensitive and
      // extractable.
      if (m_bSensitive != 0 || m_bExtractable == 0) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
      }
      // A length query is answered from the stored length without exporting the key.
      if (attribute.pValue == nullptr) {
        attribute.ulValueLen = m_ulValueLen;
        return CKR_OK;
      }
      // An object without an engine reads as an empty value, not as an error.
      if (m_pIKey == nullptr) return CopyAttributeValue(attribute, nullptr, 0);
      // The exported key sits in a buffer that wipes itself, so no plain copy stays behind on
      // either return path.
      plat::CSecureBuffer key(kMaxKeyExport);
      uint32_t ulLen = kMaxKeyExport;
      const QVRESULT rv = m_pIKey->Export(0, key.data(), &ulLen);
      if (rv != QVR_OK) return rv;
      return CopyAttributeValue(attribute, key.data(), ulLen);
    }
    case CKA_SENSITIVE: return CopyAttributeValue(attribute, &m_bSensitive, 1);
    case CKA_ENCRYPT: return CopyAttributeValue(attribute, &m_bEncrypt, 1);
    case CKA_DECRYPT: return CopyAttributeValue(attribute, &m_bDecrypt, 1);
    case CKA_SIGN: return CopyAttributeValue(attribute, &m_bSign, 1);
    case CKA_VERIFY: return CopyAttributeValue(attribute, &m_bVerify, 1);
    case CKA_WRAP: return CopyAttributeValue(attribute, &m_bWrap, 1);
    case CKA_UNWRAP: return CopyAttributeValue(attribute, &m_bUnwrap, 1);
    case CKA_EXTRACTABLE: return CopyAttributeValue(attribute, &m_bExtractable, 1);
    case CKA_ALWAYS_SENSITIVE: return CopyAttributeValue(attribute, &m_bAlwaysSensitive, 1);
    case CKA_NEVER_EXTRACTABLE: return CopyAttributeValue(attribute, &m_bNeverExtractable, 1);
    case CKA_VALUE_LEN: return CopyAttributeValue(attribute, &m_ulValueLen, sizeof(m_ulValueLen));
    default: return CObjKey::GetOneAttribute(attribute);
  }
}

bool CSecretKeyObj::MatchOne(const CK_ATTRIBUTE& attribute) {
  // A search never learns anything of the key.
  if (attribute.type == CKA_VALUE) return false;
  return CObjKey::MatchOne(attribute);
}

// Lends the engine without passing ownership. The pointer ends with the object, and also when a
// later create or generate replaces the engine, so a caller must hold the object while using it.
uint32_t CSecretKeyObj::GetIKey(IKey** ppKey, uint32_t* pbRelease) {
  if (ppKey == nullptr || pbRelease == nullptr) {
    QVLOG_ERR("ppIKey is NULL!");
    return CKR_ARGUMENTS_BAD;
  }
  // The state of a new object, or of one whose create or generate failed after the old engine was
  // dropped.
  if (m_pIKey == nullptr) {
    QVLOG_ERR("m_pIKey is NULL!");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  *ppKey = m_pIKey.get();
  *pbRelease = 0;
  return CKR_OK;
}

// The size is that of the key value alone, without the attributes, and 0 while no length is known.
uint32_t CSecretKeyObj::GetObjectSize(uint32_t* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = m_ulValueLen;
  return CKR_OK;
}

// Copies the attributes field by field, then builds a second engine from the source's key.
// *ppObject is set only at the end, so a failure leaves it null. A new member of the class must be
// added here too, or copies fall back to its default.
uint32_t CSecretKeyObj::Clone(IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  auto* pClone = new (std::nothrow) CSecretKeyObj(m_pToken);
  if (pClone == nullptr) return CKR_HOST_MEMORY;
  CopyKeyTo(*pClone);
  pClone->m_bSensitive = m_bSensitive;
  pClone->m_bEncrypt = m_bEncrypt;
  pClone->m_bDecrypt = m_bDecrypt;
  pClone->m_bSign = m_bSign;
  pClone->m_bVerify = m_bVerify;
  pClone->m_bWrap = m_bWrap;
  pClone->m_bUnwrap = m_bUnwrap;
  pClone->m_bExtractable = m_bExtractable;
  pClone->m_bAlwaysSensitive = m_bAlwaysSensitive;
  pClone->m_bNeverExtractable = m_bNeverExtractable;
  std::memcpy(pClone->m_abValue, m_abValue, sizeof(m_abValue));
  pClone->m_ulValueLen = m_ulValueLen;
  // The copy gets an engine of its own: one engine released by two objects
  // would be freed twice, and shared it would share IV and mode. Its key
  // comes from the source engine itself, exportable or not.
  auto* pSession = dynamic_cast<CKeySession*>(m_pIKey.get());
  // False also when the source has no engine; the copy then has none either and the result is
  // still CKR_OK.
  if (pSession != nullptr && pSession->Engine() != nullptr) {
    plat::CSecureBuffer key(kMaxKeyExport);
    uint32_t ulLen = kMaxKeyExport;
    IKey* pRaw = nullptr;
    QVRESULT rv = pSession->Engine()->GetKey(key.data(), &ulLen);
    if (rv == QVR_OK) rv = IKey::CreateIKey(m_pToken, pSession->GetAlgID(), 0xFFFF, 0xFFFF, 0, &pRaw);
    // Takes ownership whether or not the creation worked, so each way out frees the engine. The
    // chain on rv keeps Import from running on a null key.
    KeyPtr pKey(pRaw);
    // Passes on the source's exportable state, so that copying a key does not change whether its
    // engine gives it out.
    if (rv == QVR_OK) rv = pKey->Import(0, key.data(), ulLen, pSession->IsExportable());
    if (rv != QVR_OK) {
      // The destructor is protected and objects are reference counted, so the half-built copy goes
      // through Release.
      pClone->Release();
      return rv == QVR_NO_MEMORY ? CKR_HOST_MEMORY : CKR_DEVICE_ERROR;
    }
    pClone->m_pIKey = std::move(pKey);
  }
  *ppObject = pClone;
  return CKR_OK;
}

// Works in two stages: everything is read into locals and checked, then stored in one go. A
// refusal up to the read-only check therefore leaves the object's attributes as they were.
uint32_t CSecretKeyObj::SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  uint32_t rv = CKR_OK;
  CAttributeMap map(pTemplate, ulCount, &rv);
  if (rv != CKR_OK) return rv;
  SStorageValues storage;
  SKeyValues key;
  CurrentStorageValues(storage);
  CurrentKeyValues(key);
  uint8_t bSensitive = m_bSensitive, bEncrypt = m_bEncrypt, bDecrypt = m_bDecrypt, bSign = m_bSign;
  uint8_t bVerify = m_bVerify, bWrap = m_bWrap, bUnwrap = m_bUnwrap, bExtractable = m_bExtractable;
  uint32_t ulValueLen = m_ulValueLen;
  plat::CSecureBuffer value(sizeof(m_abValue));
  rv = TakeStorageValues(map, storage, sizeof(uint32_t));
  if (rv == CKR_OK) rv = TakeKeyValues(map, key);
  for (auto [type, pb] : {std::pair{CKA_SENSITIVE, &bSensitive}, std::pair{CKA_ENCRYPT, &bEncrypt},
                          std::pair{CKA_DECRYPT, &bDecrypt}, std::pair{CKA_SIGN, &bSign},
                          std::pair{CKA_VERIFY, &bVerify}, std::pair{CKA_WRAP, &bWrap}, std::pair{CKA_UNWRAP, &bUnwrap},
                          std::pair{CKA_EXTRACTABLE, &bExtractable}}) {
    if (rv == CKR_OK) rv = map.GetValue(type, pb, 1);
  }
  if (rv == CKR_OK) rv = map.GetValue(CKA_VALUE, value.data(), static_cast<uint32_t>(value.size()));
  if (rv == CKR_OK) rv = map.GetValue(CKA_VALUE_LEN, &ulValueLen, sizeof(ulValueLen));
  if (rv != CKR_OK) return rv;
  // A create has no CKA_VALUE_LEN, so on a new object the length is still 0 here and comes from
  // the value: a 16-byte CKA_VALUE gives 16.
  if (ulValueLen == 0) {
    const plat::CSecureBuffer* pValue = map.Value(CKA_VALUE);
    ulValueLen = pValue != nullptr ? static_cast<uint32_t>(pValue->size()) : 0;
  }
  if (storage.ulClass == 0xFFFFFFFF || key.ulKeyType == 0xFFFFFFFF) return CKR_TEMPLATE_INCOMPLETE;
  // Wrapping needs encryption and unwrapping needs decryption; besides, one of encrypt and verify
  // and one of decrypt and sign must be on. With the defaults of 1, turning off encryption alone
  // is refused, because bWrap is still 1.
  if ((bEncrypt == 0 && bWrap != 0) || (bDecrypt == 0 && bUnwrap != 0) || (bEncrypt == 0 && bVerify == 0) ||
      (bDecrypt == 0 && bSign == 0))
    return CKR_TEMPLATE_INCONSISTENT;
  // Must come before the members are overwritten below, as it compares the old flags with the new
  // ones.
  if ((m_bSensitive != 0 && bSensitive == 0) || (m_bExtractable == 0 && bExtractable != 0))
    return CKR_ATTRIBUTE_READ_ONLY;
  StoreStorageValues(storage);
  StoreKeyValues(key);
  m_bSensitive = bSensitive;
  m_bEncrypt = bEncrypt;
  m_bDecrypt = bDecrypt;
  m_bSign = bSign;
  m_bVerify = bVerify;
  m_bWrap = bWrap;
  m_bUnwrap = bUnwrap;
  m_bExtractable = bExtractable;
  m_bAlwaysSensitive = m_bSensitive;
  m_bNeverExtractable = m_bExtractable == 0 ? 1 : 0;
  m_ulValueLen = ulValueLen;
  std::memcpy(m_abValue, value.data(), sizeof(m_abValue));

  // The helpers report through rv and never leave this function, so the wipe after the switch runs
  // on success and on failure alike. Other operations change attributes only and keep the engine
  // they find.
  switch (ulOperation) {
    case SAFE_OBJ_ATTR_CREATE:
      rv = _SetAttrValueForCreate(pTemplate, ulCount);
      if (rv != CKR_OK) QVLOG_ERR("CSecretKeyObj::SetAttrValue#_SetAttrValueForCreate failed. rv=0x%08x", rv);
      break;
    case SAFE_OBJ_ATTR_GENERATE:
      rv = _SetAttrValueForGen(pTemplate, ulCount);
      if (rv != CKR_OK) QVLOG_ERR("CSecretKeyObj::SetAttrValue#_SetAttrValueForGen failed. rv=0x%08x", rv);
      break;
    default:
      break;
  }
  // The engine holds the key; the object keeps no copy.
  plat::SecureWipe(m_abValue, sizeof(m_abValue));
  return rv;
}

// Expects m_abValue and m_ulValueLen to be filled by SetAttrValue. The algorithm is settled first,
// so a type without an engine reports that and not a length error.
uint32_t CSecretKeyObj::_SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  uint32_t rv = CKR_OK;
  const uint32_t ulAlgID = EngineAlgID(m_ulValueLen, &rv);
  if (rv != CKR_OK) return rv;
  m_bAlgID = AlgIDToCardAlg(ulAlgID);
  if (m_ulValueLen == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  for (uint32_t i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type == CKA_VALUE && !IsLenAccepted(pTemplate[i].ulValueLen)) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // From here on the old engine is gone. The new one becomes m_pIKey only after its import worked,
  // so a failure leaves the object with no engine, never with an empty one.
  m_pIKey.reset();
  IKey* pRaw = nullptr;
  if (IKey::CreateIKey(m_pToken, ulAlgID, 0xFFFF, 0xFFFF, 0, &pRaw) != QVR_OK || pRaw == nullptr)
    return CKR_HOST_MEMORY;
  KeyPtr pKey(pRaw);
  if (pKey->Import(QV_BLOB_PUBLIC, m_abValue, m_ulValueLen, 0) != QVR_OK) return CKR_DEVICE_ERROR;
  m_pIKey = std::move(pKey);
  return CKR_OK;
}

uint32_t CSecretKeyObj::_SetAttrValueForGen(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  // Each CKA_VALUE_LEN must be exactly 4 bytes and fit the key type. The number is copied out with
  // memcpy because pValue need not be aligned. A template without one passes, which suits types of
  // fixed length; AES then fails below with length 0.
  for (uint32_t i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE a = pTemplate[i];
    if (a.type != CKA_VALUE_LEN) continue;
    uint32_t ulLen = 0;
    if (a.pValue != nullptr && a.ulValueLen == sizeof(ulLen)) std::memcpy(&ulLen, a.pValue, sizeof(ulLen));
    if (a.pValue == nullptr || a.ulValueLen != sizeof(ulLen) || !IsLenAccepted(ulLen)) {
      QVLOG_ERR("CSecretKeyObj::_SetAttrValueForGen#Check CKA_VALUE_LEN failed. i=%d. rv=0x%08x", static_cast<int>(i),
                CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  uint32_t rv = CKR_OK;
  const uint32_t ulAlgID = EngineAlgID(m_ulValueLen, &rv);
  if (rv != CKR_OK) return rv;
  m_bAlgID = AlgIDToCardAlg(ulAlgID);
  m_pIKey.reset();
  IKey* pRaw = nullptr;
  if (IKey::CreateIKey(m_pToken, ulAlgID, 0xFFFF, 0xFFFF, 0, &pRaw) != QVR_OK || pRaw == nullptr)
    return CKR_HOST_MEMORY;
  KeyPtr pKey(pRaw);
  QVRESULT qv = pKey->GenKey(1);
  if (qv != QVR_OK) {
    QVLOG_ERR("CSession::EncryptInit#GenKey-CRYPT_EXPORTABLE failed. rv=0x%08x", qv);
    return qv;
  }
  // The engine has the last word on the length: a triple-DES template without CKA_VALUE_LEN
  // arrives with 0 and takes what Export reports for a null buffer. Should that call fail, the
  // length stays 0 and no engine is kept.
  m_ulValueLen = 0;
  uint32_t ulLen = 0;
  qv = pKey->Export(0, nullptr, &ulLen);
  if (qv != QVR_OK) {
    QVLOG_ERR("CSession::EncryptInit#Export-Key failed. rv=0x%08x", qv);
    return qv;
  }
  std::memset(m_abValue, 0, ulLen < sizeof(m_abValue) ? ulLen : sizeof(m_abValue));
  m_ulValueLen = ulLen;
  m_pIKey = std::move(pKey);
  return CKR_OK;
}
