// The session's key management: generating keys and key pairs, wrapping
// and unwrapping key values, and the SSL 3.0 derivations.
//
// The session state is checked against the template's CKA_TOKEN and
// CKA_PRIVATE before an object is generated, created or unwrapped, so that
// a refused request never reaches the card. Key values pass through wiping
// buffers only.

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "core/Hash.h"
#include "core/key/Key.h"
#include "core/object/AttributeMap.h"
#include "core/object/Object.h"
#include "core/object/OwnedTemplate.h"
#include "core/session/Pkcs11Mechanisms.h"
#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "platform/SecureBuffer.h"
#include "runtime/Log.h"

namespace {

// Makes keys by generation, unwrapping and derivation, and wraps existing ones for export. A
// request's template is read into a CAttributeMap, completed or checked there, turned into an
// owned template and given to an IObject; once that succeeds, the object passes to the session or
// token and the caller gets its handle. Wrapping and unwrapping find mode and class rules in a
// table by mechanism and work through a held key that must be let go before returning. The
// derivations share SSL3Expand, which stretches an exported secret with the two randoms.
constexpr uint32_t kAlgRSA1024 = 513;
constexpr uint32_t kAlgRSA2048 = 514;
constexpr uint32_t kAlgSM2 = 515;
constexpr uint32_t kAlgMD5 = 1027;
constexpr uint32_t kAlgSHA1 = 1030;
constexpr uint32_t kMaxKeyValue = 512;
// Both the length required of the base secret and the length of the master secret derived from it.
constexpr uint32_t kMasterLen = 48;
constexpr uint32_t kMD5Len = 16;
constexpr uint32_t kSHA1Len = 20;
// The largest MAC secret and key of a key block, and IV (bytes).
constexpr uint32_t kMaxMacOrKey = 64;
// Bounds a derived IV at 128 bits, and is also the margin UnwrapKey allows between wrapped and
// plain length.
constexpr uint32_t kMaxIV = 16;
constexpr uint32_t kMaxRandom = 256;
constexpr uint32_t kModeCBC = 1;
constexpr uint32_t kModeECB = 2;

// Decides in WrapKey and UnwrapKey between the asymmetric calls of a key and its symmetric init
// and final calls.
bool IsAsymAlg(uint32_t ulAlg) { return ulAlg == kAlgRSA1024 || ulAlg == kAlgRSA2048 || ulAlg == kAlgSM2; }

// The map's attributes as a template the caller owns.
uint32_t ToTemplate(const CAttributeMap& map, COwnedTemplate& out) {
  // Three steps that depend on each other: a null call gives the count, the count sizes the
  // template, and a second call fills it.
  uint32_t n = 0;
  uint32_t rv = map.GetAllAttributes(nullptr, &n);
  if (rv == CKR_OK) rv = CAttributeMap::AllocTemplate(&out, n);
  if (rv == CKR_OK) rv = map.GetAllAttributes(&out, &n);
  return rv;
}

// A one-byte flag of the map (absent: false).
bool MapFlag(const CAttributeMap& map, uint32_t type) {
  // The read's result may be ignored because b starts at 0, so an absent attribute leaves it
  // false.
  uint8_t b = 0;
  map.GetValue(type, &b, 1);
  return b != 0;
}

// Releases an object made here, removing what it wrote to the card.
void Discard(IObject* pObject) {
  // Release is the fallback for a failed Destroy, so the pointer must not be used after this call
  // in either case. Null is accepted, which lets GenerateKeyPair discard a private half it never
  // made.
  if (pObject != nullptr && pObject->Destroy() != CKR_OK) pObject->Release();
}

// What WrapKey needs to know of a mechanism: which keys it may wrap, and the mode and padding set
// on the wrapping key.
struct SWrapRule {
  uint32_t ulMechanism;
  bool bSecretOnly;  // the key to be wrapped must be a secret key
  uint32_t ulMode;
  uint32_t ulPadding;
};
// Only the CBC_PAD rows admit a key that is not secret. Their padding takes a value of any length,
// as an encoded private key needs. A mechanism without a row is refused.
constexpr SWrapRule kWrapRules[] = {
    {CKM_DES_ECB, true, kModeECB, 0},          {CKM_DES3_ECB, true, kModeECB, 0},
    {CKM_CDMF_ECB, true, kModeECB, 0},         {CKM_AES_ECB, true, kModeECB, 0},
    {CKM_QV_SSF33_ECB, true, kModeECB, 0},     {CKM_QV_SM1_ECB, true, kModeECB, 0},
    {CKM_DES_CBC, true, kModeCBC, 0},          {CKM_DES3_CBC, true, kModeCBC, 0},
    {CKM_CDMF_CBC, true, kModeCBC, 0},         {CKM_AES_CBC, true, kModeCBC, 0},
    {CKM_QV_SSF33_CBC, true, kModeCBC, 0},     {CKM_QV_SM1_CBC, true, kModeCBC, 0},
    {CKM_DES_CBC_PAD, false, kModeCBC, 0},     {CKM_DES3_CBC_PAD, false, kModeCBC, 0},
    {CKM_CDMF_CBC_PAD, false, kModeCBC, 0},    {CKM_AES_CBC_PAD, false, kModeCBC, 0},
    {CKM_QV_SSF33_CBC_PAD, false, kModeCBC, 0}, {CKM_QV_SM1_CBC_PAD, false, kModeCBC, 0},
    {CKM_RSA_PKCS, true, kModeCBC, 5},         {CKM_RSA_X_509, true, kModeCBC, 4},
    {CKM_QV_SM2_ENCRYPT, true, kModeCBC, 0},
};

// How an unwrap mechanism treats the template's class: 0 must read as a
// secret key, 1 must be readable at all.
struct SUnwrapRule {
  uint32_t ulMechanism;
  uint32_t ulClassRule;
  // There is no padding column: UnwrapKey sets 0 for a symmetric key and leaves an asymmetric
  // key's setting alone.
  uint32_t ulMode;
};
// Not a mirror of kWrapRules: CKM_CDMF_ECB, CKM_CDMF_CBC and CKM_QV_SM2_ENCRYPT have a row there
// but none here, and are refused for unwrapping.
constexpr SUnwrapRule kUnwrapRules[] = {
    {CKM_DES_ECB, 0, kModeECB},           {CKM_DES3_ECB, 0, kModeECB},        {CKM_AES_ECB, 0, kModeECB},
    {CKM_QV_SSF33_ECB, 0, kModeECB},      {CKM_QV_SM1_ECB, 0, kModeECB},      {CKM_DES_CBC, 0, kModeCBC},
    {CKM_DES3_CBC, 0, kModeCBC},          {CKM_AES_CBC, 0, kModeCBC},         {CKM_QV_SSF33_CBC, 0, kModeCBC},
    {CKM_QV_SM1_CBC, 0, kModeCBC},        {CKM_DES_CBC_PAD, 1, kModeCBC},     {CKM_DES3_CBC_PAD, 1, kModeCBC},
    {CKM_CDMF_CBC_PAD, 1, kModeCBC},      {CKM_AES_CBC_PAD, 1, kModeCBC},     {CKM_QV_SSF33_CBC_PAD, 1, kModeCBC},
    {CKM_QV_SM1_CBC_PAD, 1, kModeCBC},    {CKM_RSA_PKCS, 0, 0},               {CKM_RSA_X_509, 0, 0},
};

// The randoms of the parameters, bounded.
bool RandomsOf(const CK_SSL3_RANDOM_DATA& r) {
  const uint32_t cl = r.ulClientRandomLen;
  const uint32_t sl = r.ulServerRandomLen;
  const uint8_t* pc = r.pClientRandom;
  const uint8_t* ps = r.pServerRandom;
  // A null pointer is accepted only with length 0; HashParts skips such a part without touching
  // the pointer.
  return cl <= kMaxRandom && sl <= kMaxRandom && (cl == 0 || pc != nullptr) && (sl == 0 || ps != nullptr);
}

// One hash of the parts into pbOut.
uint32_t HashParts(IHash* pHash, uint32_t ulAlg, std::initializer_list<std::pair<const uint8_t*, uint32_t>> parts,
                   uint8_t* pbOut, uint32_t ulOutLen) {
  // Init starts the hash over with the algorithm named, which lets SSL3Expand use one object for
  // SHA-1 and MD5 in turn. After an error the remaining steps are skipped and the first code is
  // returned.
  uint32_t rv = pHash->Init(ulAlg);
  for (const auto& part : parts) {
    if (rv == QVR_OK && part.second != 0) rv = pHash->HashData(part.first, part.second);
  }
  uint32_t n = ulOutLen;
  if (rv == QVR_OK) rv = pHash->GetHashParam(QV_HP_HASHVAL, pbOut, &n);
  return rv;
}

}  // namespace

namespace QVK640 {

// The SSL 3.0 expansion: block i is MD5(secret | SHA1(salt | secret | R1 | R2)), and the blocks
// are joined until ulOutLen bytes are filled. The order of the two randoms is the caller's choice
// and differs between master secret and key block.
uint32_t CSession::SSL3Expand(IDevice* pDevice, const uint8_t* pbSecret, uint32_t ulSecretLen, const uint8_t* pbR1,
                              uint32_t ulR1Len, const uint8_t* pbR2, uint32_t ulR2Len, uint8_t* pbOut,
                              uint32_t ulOutLen) {
  IHash* pRaw = nullptr;
  uint32_t rv = IHash::CreateIHash(pDevice, kAlgMD5, &pRaw);
  if (rv != QVR_OK) return rv;
  // Releases the hash on each of the returns below.
  std::unique_ptr<IHash, void (*)(IHash*)> pHash(pRaw, [](IHash* p) { p->Release(); });
  uint8_t abSalt[26] = {};
  plat::CSecureBuffer inner(kSHA1Len);
  plat::CSecureBuffer block(kMD5Len);
  for (uint32_t i = 0, off = 0; off < ulOutLen; ++i, off += kMD5Len) {
    // The salts run from A to Z, so output ends at 26 * 16 = 416 bytes. The largest request here
    // is a key block of 2 * (64 + 64) + 2 * 16 = 288 bytes, or 18 blocks.
    if (i >= sizeof(abSalt)) return QVR_INVALID_PARAM;
    // The salt is A, then BB, then CCC: the letter moves on and the length grows by one. The used
    // prefix is rewritten in full each time, so no earlier letter remains.
    std::memset(abSalt, 'A' + static_cast<int>(i), i + 1);
    rv = HashParts(pHash.get(), kAlgSHA1, {{abSalt, i + 1}, {pbSecret, ulSecretLen}, {pbR1, ulR1Len}, {pbR2, ulR2Len}},
                   inner.data(), kSHA1Len);
    if (rv == QVR_OK) {
      rv = HashParts(pHash.get(), kAlgMD5, {{pbSecret, ulSecretLen}, {inner.data(), kSHA1Len}}, block.data(), kMD5Len);
    }
    if (rv != QVR_OK) return rv;
    // The last block is cut to what is still wanted: for 40 bytes the third block gives 8. The
    // callers here ask for multiples of 16.
    std::memcpy(pbOut + off, block.data(), std::min(kMD5Len, ulOutLen - off));
  }
  return QVR_OK;
}

// ---- Generation ----

uint32_t CSession::GenerateKey(const CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pTemplate, uint32_t ulCount,
                               uint32_t* phKey) {
  if (pMechanism == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
  *phKey = 0;
  const uint32_t ulMechanism = pMechanism->mechanism;
  CAttributeMap map;
  uint32_t rv = map.Insert(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  // For these mechanisms a missing class is filled in as secret key. CKM_GENERIC_SECRET_KEY_GEN is
  // not among them, so its template must name the class itself.
  if (!map.Has(CKA_CLASS)) {
    switch (ulMechanism) {
      case CKM_DES_KEY_GEN:
      case CKM_DES2_KEY_GEN:
      case CKM_DES3_KEY_GEN:
      case CKM_SSL3_PRE_MASTER_KEY_GEN:
      case CKM_AES_KEY_GEN:
      case CKM_QV_SSF33_KEY_GEN:
      case CKM_QV_SM1_KEY_GEN:
        break;
      default:
        return CKR_MECHANISM_INVALID;
    }
    const uint32_t ulClass = CKO_SECRET_KEY;
    map.SetDefault(CKA_CLASS, &ulClass, sizeof(ulClass));
  } else {
    uint32_t ulClass = 0;
    rv = map.GetValue(CKA_CLASS, &ulClass, sizeof(ulClass));
    if (rv != CKR_OK) return rv;
    // A class given by the caller is accepted only if it already says secret key; it is not
    // corrected.
    if (ulClass != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  }
  uint32_t ulKeyType = 0;
  if (!map.Has(CKA_KEY_TYPE)) {
    switch (ulMechanism) {
      case CKM_GENERIC_SECRET_KEY_GEN:
      case CKM_SSL3_PRE_MASTER_KEY_GEN: ulKeyType = CKK_GENERIC_SECRET; break;
      case CKM_DES_KEY_GEN: ulKeyType = CKK_DES; break;
      case CKM_DES2_KEY_GEN: ulKeyType = CKK_DES2; break;
      case CKM_DES3_KEY_GEN: ulKeyType = CKK_DES3; break;
      case CKM_AES_KEY_GEN: ulKeyType = CKK_AES; break;
      case CKM_QV_SSF33_KEY_GEN: ulKeyType = CKK_QV_SSF33; break;
      case CKM_QV_SM1_KEY_GEN: ulKeyType = CKK_QV_SM1; break;
      default: return CKR_KEY_TYPE_INCONSISTENT;
    }
    map.SetDefault(CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType));
  } else {
    rv = map.GetValue(CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType));
    if (rv != CKR_OK) return rv;
    // A key type equal to one of the two RSA algorithm numbers is read as CKK_QV_SSF33. It is
    // written back to the map, because the object is made from the map and not from ulKeyType.
    if (ulKeyType == kAlgRSA1024 || ulKeyType == kAlgRSA2048) {
      ulKeyType = CKK_QV_SSF33;
      const CK_ATTRIBUTE type{CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType)};
      map.SetAttribute(&type);
    }
    // CKK_QV_SM4 is accepted when the template names it; no mechanism above supplies it as a
    // default.
    switch (ulKeyType) {
      case CKK_GENERIC_SECRET:
      case CKK_DES:
      case CKK_DES2:
      case CKK_DES3:
      case CKK_AES:
      case CKK_QV_SSF33:
      case CKK_QV_SM1:
      case CKK_QV_SM4:
        break;
      default:
        return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  COwnedTemplate tmpl;
  rv = ToTemplate(map, tmpl);
  if (rv == CKR_OK) rv = CheckStateFor(MapFlag(map, CKA_TOKEN), MapFlag(map, CKA_PRIVATE));
  if (rv != CKR_OK) return rv;
  IObject* pObject = nullptr;
  // Whatever the reason for the failure, the caller sees CKR_OBJECT_HANDLE_INVALID, so the
  // original code is lost here.
  if (IObject::CreateIObject(m_pToken, tmpl.Data(), tmpl.Count(), &pObject) != CKR_OK) return CKR_OBJECT_HANDLE_INVALID;
  rv = pObject->Generate(tmpl.Data(), tmpl.Count());
  // The finished object is compared with the session state as well, since the earlier check saw
  // only the template.
  if (rv == CKR_OK) rv = _IsMatchObjectAndSessionState(pObject);
  if (rv != CKR_OK) {
    Discard(pObject);
    return rv;
  }
  // Secret keys stay with the session whatever CKA_TOKEN says: the card
  // keeps none.
  *phKey = pObject->GetHandle();
  // The session's list takes over the object; until this point the function had to discard it on
  // failure.
  m_objects.push_back(pObject);
  return CKR_OK;
}

// Generates the public half first, then links the private half to it by file ID and algorithm ID.
// Both templates are checked in full before the card is involved, and a failure after that removes
// whichever halves exist.
uint32_t CSession::GenerateKeyPair(const CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicTemplate,
                                   uint32_t ulPublicCount, CK_ATTRIBUTE* pPrivateTemplate, uint32_t ulPrivateCount,
                                   uint32_t* phPublicKey, uint32_t* phPrivateKey) {
  if (pMechanism == nullptr || pPublicTemplate == nullptr || pPrivateTemplate == nullptr || phPublicKey == nullptr ||
      phPrivateKey == nullptr || ulPublicCount == 0 || ulPrivateCount == 0) {
    return CKR_ARGUMENTS_BAD;
  }
  *phPublicKey = 0;
  *phPrivateKey = 0;
  CAttributeMap pubMap;
  CAttributeMap priMap;
  uint32_t rv = pubMap.Insert(pPublicTemplate, ulPublicCount);
  if (rv == CKR_OK) rv = priMap.Insert(pPrivateTemplate, ulPrivateCount);
  if (rv != CKR_OK) return rv;
  uint32_t ulKeyType = 0;
  if (pMechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    ulKeyType = CKK_RSA;
  } else if (pMechanism->mechanism == CKM_QV_SM2_KEY_PAIR_GEN) {
    ulKeyType = CKK_QV_SM2;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  // A template may leave the key type out, but one that is given must be readable and equal to the
  // mechanism's type.
  for (const CAttributeMap* pMap : {&pubMap, &priMap}) {
    uint32_t ulGiven = ulKeyType;
    if (pMap->Has(CKA_KEY_TYPE) && (pMap->GetValue(CKA_KEY_TYPE, &ulGiven, sizeof(ulGiven)) != CKR_OK || ulGiven != ulKeyType)) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  // Usage must agree across the pair. An absent flag counts as false, so a private key with
  // CKA_SIGN and a public one without CKA_VERIFY are refused.
  if (MapFlag(pubMap, CKA_ENCRYPT) != MapFlag(priMap, CKA_DECRYPT) ||
      MapFlag(priMap, CKA_SIGN) != MapFlag(pubMap, CKA_VERIFY)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // These two are set below from the generated public half, so the caller may not choose them.
  if (priMap.Has(CKA_QVFID) || priMap.Has(CKA_QVALGID)) return CKR_TEMPLATE_INCONSISTENT;
  const uint32_t ulPubClass = CKO_PUBLIC_KEY;
  const uint32_t ulPriClass = CKO_PRIVATE_KEY;
  pubMap.SetDefault(CKA_CLASS, &ulPubClass, sizeof(ulPubClass));
  priMap.SetDefault(CKA_CLASS, &ulPriClass, sizeof(ulPriClass));
  pubMap.SetDefault(CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType));
  priMap.SetDefault(CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType));
  // The pair goes where the public template says; the card is written only
  // when the session may hold both halves there.
  const bool bToken = MapFlag(pubMap, CKA_TOKEN);
  rv = CheckStateFor(bToken, MapFlag(pubMap, CKA_PRIVATE));
  // The private half counts as a token object if either template says so, which makes this check
  // the stricter one, although the placement follows the public template alone.
  if (rv == CKR_OK) rv = CheckStateFor(bToken || MapFlag(priMap, CKA_TOKEN), MapFlag(priMap, CKA_PRIVATE));
  COwnedTemplate pubTmpl;
  if (rv == CKR_OK) rv = ToTemplate(pubMap, pubTmpl);
  if (rv != CKR_OK) return rv;

  IObject* pPub = nullptr;
  rv = IObject::CreateIObject(m_pToken, pubTmpl.Data(), pubTmpl.Count(), &pPub);
  if (rv != CKR_OK) {
    QVLOG_ERR("  IObject::CreateIObject failed. rv=%08x", rv);
    return rv;
  }
  rv = pPub->Generate(pubTmpl.Data(), pubTmpl.Count());
  if (rv != CKR_OK) {
    QVLOG_ERR("  pIObjKeyPub->Generate failed. rv=%08x", rv);
    pPub->Release();
    return rv;
  }
  // From here to the common cleanup errors are only noted in rv and later steps are skipped.
  // Returning early would leave the public half on the card.
  uint16_t wFileID = 0;
  uint8_t bAlgID = 0;
  CK_ATTRIBUTE fid{CKA_QVFID, &wFileID, sizeof(wFileID)};
  CK_ATTRIBUTE alg{CKA_QVALGID, &bAlgID, sizeof(bAlgID)};
  rv = pPub->GetAttributeValue(&fid, 1);
  if (rv != CKR_OK) {
    QVLOG_ERR("  pIObjKeyPub->GetAttributeValue(CKA_QVFID) failed. rv=%08x", rv);
  } else {
    rv = pPub->GetAttributeValue(&alg, 1);
    if (rv != CKR_OK) QVLOG_ERR("  pIObjKeyPub->GetAttributeValue(CKA_QVALGID) failed. rv=%08x", rv);
  }
  COwnedTemplate priTmpl;
  if (rv == CKR_OK) {
    // The private file lies 0x20 below the public one: a public file 0x0120 would give 0x0100. The
    // cast brings the int result back to 16 bits.
    const uint16_t wPriFileID = static_cast<uint16_t>(wFileID - 0x20);
    const CK_ATTRIBUTE links[] = {{CKA_QVFID, const_cast<uint16_t*>(&wPriFileID), sizeof(wPriFileID)},
                                  {CKA_QVALGID, &bAlgID, sizeof(bAlgID)}};
    rv = priMap.Insert(links, 2);
    if (rv == CKR_OK) rv = ToTemplate(priMap, priTmpl);
  }
  IObject* pPri = nullptr;
  if (rv == CKR_OK) {
    rv = IObject::CreateIObject(m_pToken, priTmpl.Data(), priTmpl.Count(), &pPri);
    if (rv != CKR_OK) QVLOG_ERR("  IObject::CreateIObject(Priv) failed. rv=%08x", rv);
  }
  if (rv == CKR_OK) {
    rv = pPri->Generate(priTmpl.Data(), priTmpl.Count());
    if (rv != CKR_OK) {
      QVLOG_ERR("  pIObjKeyPri->Generate failed. rv=%08x", rv);
      // This half is released at once and its pointer cleared, so the cleanup below does not touch
      // it a second time.
      pPri->Release();
      pPri = nullptr;
    }
  }
  // Both halves are compared with the session state before either handle is given out.
  if (rv == CKR_OK) rv = _IsMatchObjectAndSessionState(pPub);
  if (rv == CKR_OK) rv = _IsMatchObjectAndSessionState(pPri);
  if (rv != CKR_OK) {
    Discard(pPri);
    Discard(pPub);
    return rv;
  }
  *phPublicKey = pPub->GetHandle();
  *phPrivateKey = pPri->GetHandle();
  // Both halves go to the same place, so a pair is not split between session and token.
  PlaceObject(pPri, bToken);
  PlaceObject(pPub, bToken);
  return CKR_OK;
}

// ---- Wrapping ----

uint32_t CSession::WrapKey(const CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, uint8_t* pbOut,
                           uint32_t* pulOutLen) {
  if (pMechanism == nullptr || pWrappingKey == nullptr || pKey == nullptr || pulOutLen == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  uint32_t rv = CheckObjectHandle(pWrappingKey);
  if (rv == CKR_OK) rv = CheckObjectHandle(pKey);
  if (rv != CKR_OK) return rv;
  uint32_t ulClass = 0;
  uint8_t bWrap = 0;
  CK_ATTRIBUTE probe[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)}, {CKA_WRAP, &bWrap, 1}};
  rv = pWrappingKey->GetAttributeValue(probe, 2);
  if (rv != CKR_OK) return rv;
  // The wrapping key must be a public or secret key whose CKA_WRAP is 1.
  if ((ulClass != CKO_PUBLIC_KEY && ulClass != CKO_SECRET_KEY) || bWrap != 1) return CKR_KEY_NOT_WRAPPABLE;
  uint32_t ulKeyClass = 0;
  uint8_t bKeyWrap = 0;
  CK_ATTRIBUTE keyProbe[] = {{CKA_CLASS, &ulKeyClass, sizeof(ulKeyClass)}, {CKA_WRAP, &bKeyWrap, 1}};
  // The result is not needed: if CKA_WRAP cannot be read, bKeyWrap stays 0 and the key is refused.
  // The key being wrapped must carry the flag too.
  pKey->GetAttributeValue(keyProbe, 2);
  if (bKeyWrap != 1) return CKR_KEY_NOT_WRAPPABLE;
  const uint32_t ulMechanism = pMechanism->mechanism;
  const auto* pRule = std::find_if(std::begin(kWrapRules), std::end(kWrapRules),
                                   [ulMechanism](const SWrapRule& r) { return r.ulMechanism == ulMechanism; });
  // An unknown mechanism and a key of the wrong class get the same answer.
  if (pRule == std::end(kWrapRules) || (pRule->bSecretOnly && ulKeyClass != CKO_SECRET_KEY)) {
    return CKR_KEY_NOT_WRAPPABLE;
  }
  // Between a successful Take and the Reset at the end there is no return; errors travel in rv so
  // that the key is let go on each path. Keep it so when adding steps.
  SKeyHold wrapping;
  rv = wrapping.Take(pWrappingKey);
  if (rv != CKR_OK) return rv;
  IKey* pIKey = wrapping.pKey;
  pIKey->SetKeyParam(QV_KP_MODE, reinterpret_cast<const uint8_t*>(&pRule->ulMode));
  pIKey->SetKeyParam(QV_KP_PADDING, reinterpret_cast<const uint8_t*>(&pRule->ulPadding));
  // A null pValue asks for the length, which must lie between 1 and 512 before a buffer of that
  // size is made; the second read then fills it.
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  rv = pKey->GetAttributeValue(&value, 1);
  if (rv == CKR_OK && (value.ulValueLen == 0 || value.ulValueLen > kMaxKeyValue)) rv = QVR_INVALID_PARAM;
  plat::CSecureBuffer plain;
  if (rv == CKR_OK) {
    plain.Resize(value.ulValueLen);
    value.pValue = plain.data();
    rv = pKey->GetAttributeValue(&value, 1);
  }
  if (rv == CKR_OK) {
    const uint32_t ulLen = value.ulValueLen;
    // A public RSA or SM2 key encrypts in one call, a symmetric key through init and final. The
    // padding set above applies to both.
    if (IsAsymAlg(pIKey->GetAlgID())) {
      rv = pIKey->AsymEncrypt(plain.data(), ulLen, pbOut, pulOutLen, 1);
    } else {
      rv = pIKey->EncryptInit(0);
      if (rv == CKR_OK) rv = pIKey->EncryptFinal(plain.data(), ulLen, pbOut, pulOutLen, 0);
    }
  }
  wrapping.Reset();
  return rv;
}

// Deciphers a wrapped value and makes an object of it with the caller's template. Usage, template
// and session state are settled first, so a refused request produces no plaintext.
uint32_t CSession::UnwrapKey(const CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, const uint8_t* pbWrapped,
                             uint32_t ulWrappedLen, CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phKey) {
  if (pMechanism == nullptr || pUnwrappingKey == nullptr || pbWrapped == nullptr || pTemplate == nullptr ||
      phKey == nullptr || ulWrappedLen == 0 || ulCount == 0) {
    return CKR_ARGUMENTS_BAD;
  }
  *phKey = 0;
  uint32_t rv = CheckObjectHandle(pUnwrappingKey);
  if (rv != CKR_OK) return rv;
  uint8_t bUnwrap = 0;
  CK_ATTRIBUTE usage{CKA_UNWRAP, &bUnwrap, 1};
  rv = pUnwrappingKey->GetAttributeValue(&usage, 1);
  if (rv != CKR_OK) return rv;
  if (bUnwrap == 0) return CKR_KEY_NOT_WRAPPABLE;
  CAttributeMap map;
  rv = map.Insert(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  uint32_t ulClass = 0;
  uint32_t ulKeyType = 0;
  // A failed read is only remembered here, since the rule found below decides whether the
  // attribute may be missing.
  const bool bClassRead = map.GetValue(CKA_CLASS, &ulClass, sizeof(ulClass)) == CKR_OK;
  const bool bTypeRead = map.GetValue(CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType)) == CKR_OK;
  const uint32_t ulMechanism = pMechanism->mechanism;
  const auto* pRule = std::find_if(std::begin(kUnwrapRules), std::end(kUnwrapRules),
                                   [ulMechanism](const SUnwrapRule& r) { return r.ulMechanism == ulMechanism; });
  if (pRule == std::end(kUnwrapRules)) return CKR_MECHANISM_INVALID;
  // Rule 0 takes a missing class as secret key and refuses another. Rule 1, used by the CBC_PAD
  // mechanisms, may yield a private key as well, so the template has to say which it is.
  if (pRule->ulClassRule == 0) {
    if (!bClassRead) ulClass = CKO_SECRET_KEY;
    if (ulClass != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  } else if (!bClassRead) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // A missing key type is tolerated for the two classes named here; for others the template is
  // incomplete.
  if (!bTypeRead && ulClass != CKO_PRIVATE_KEY && ulClass != 0x80000202) return CKR_TEMPLATE_INCOMPLETE;
  // Nothing is deciphered for an object the session may not hold.
  rv = CheckStateFor(MapFlag(map, CKA_TOKEN), MapFlag(map, CKA_PRIVATE));
  if (rv != CKR_OK) return rv;

  SKeyHold unwrapping;
  rv = unwrapping.Take(pUnwrappingKey);
  if (rv != CKR_OK) return rv;
  IKey* pIKey = unwrapping.pKey;
  const bool bAsym = IsAsymAlg(pIKey->GetAlgID());
  pIKey->SetKeyParam(QV_KP_MODE, reinterpret_cast<const uint8_t*>(&pRule->ulMode));
  if (!bAsym) {
    const uint32_t ulPadding = 0;
    pIKey->SetKeyParam(QV_KP_PADDING, reinterpret_cast<const uint8_t*>(&ulPadding));
  }
  plat::CSecureBuffer plain;
  uint32_t ulPlainLen = 0;
  // Called twice: with null to learn the length, then with the buffer. ulPlainLen carries over
  // between the calls, so the second starts with the length the first reported.
  const auto decipher = [&](uint8_t* pbOut) {
    return bAsym ? pIKey->AsymDecrypt(pbWrapped, ulWrappedLen, pbOut, &ulPlainLen, 1)
                 : pIKey->DecryptFinal(pbWrapped, ulWrappedLen, pbOut, &ulPlainLen, 0);
  };
  rv = pIKey->DecryptInit();
  if (rv == CKR_OK) rv = decipher(nullptr);
  // What comes out is never longer than what went in (and a padding block).
  if (rv == CKR_OK && ulPlainLen > ulWrappedLen + kMaxIV) rv = QVR_INVALID_PARAM;
  if (rv == CKR_OK) {
    // The buffer is sized after the length has passed its bound, so a bad answer cannot cause a
    // huge allocation.
    plain.Resize(ulPlainLen);
    rv = decipher(plain.data());
  }
  IObject* pObject = nullptr;
  // The object starts from the caller's template; the value joins through the map and reaches it
  // in Create below.
  if (rv == CKR_OK) rv = IObject::CreateIObject(m_pToken, pTemplate, ulCount, &pObject);
  COwnedTemplate tmpl;
  if (rv == CKR_OK) {
    const CK_ATTRIBUTE valueAttr{CKA_VALUE, plain.data(), ulPlainLen};
    rv = map.SetAttribute(&valueAttr);
    if (rv == CKR_OK) rv = ToTemplate(map, tmpl);
    if (rv == CKR_OK) rv = pObject->Create(tmpl.Data(), tmpl.Count());
    if (rv == CKR_OK) {
      const uint8_t bFalse = 0;
      // The key came from outside, so it is marked as not generated here. The result is ignored,
      // and a refusal does not fail the unwrapping.
      const CK_ATTRIBUTE local{CKA_LOCAL, const_cast<uint8_t*>(&bFalse), 1};
      pObject->SetAttributeValue(&local, 1);
      rv = _IsMatchObjectAndSessionState(pObject);
    }
    if (rv != CKR_OK) {
      // The pointer is cleared as well; the error return below comes before it could be used.
      Discard(pObject);
      pObject = nullptr;
    }
  }
  unwrapping.Reset();
  if (rv != CKR_OK) return rv;
  *phKey = pObject->GetHandle();
  // Placement follows CKA_TOKEN as the finished object reports it, not as the template gave it.
  PlaceObject(pObject, ObjectFlag(pObject, CKA_TOKEN));
  return CKR_OK;
}

// ---- Derivation ----

uint32_t CSession::DeriveKey(const CK_MECHANISM* pMechanism, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate,
                             uint32_t ulCount, uint32_t* phKey) {
  if (pMechanism == nullptr || pBaseKey == nullptr || pTemplate == nullptr || phKey == nullptr || ulCount == 0) {
    return CKR_ARGUMENTS_BAD;
  }
  if (Removed()) return CKR_DEVICE_REMOVED;
  uint32_t rv = CheckObjectHandle(pBaseKey);
  if (rv != CKR_OK) return rv;
  SKeyHold base;
  rv = base.Take(pBaseKey);
  if (rv != CKR_OK) return rv;
  uint32_t ulLen = 0;
  // The null call gives the value's length, which is held to kMaxKeyValue before the second call
  // exports the bytes.
  rv = base.pKey->Export(0, nullptr, &ulLen);
  if (rv == QVR_OK && ulLen > kMaxKeyValue) rv = QVR_INVALID_PARAM;
  plat::CSecureBuffer secret(ulLen);
  if (rv == QVR_OK) rv = base.pKey->Export(0, secret.data(), &ulLen);
  // The derivations work from the exported copy, so the key can be let go before they run and
  // their returns need not care about it.
  base.Reset();
  if (rv != QVR_OK) return rv;
  const CK_MECHANISM mechanism = *pMechanism;
  switch (mechanism.mechanism) {
    case CKM_SSL3_MASTER_KEY_DERIVE:
      return _DeriveSSL3MasterKey(pBaseKey, pTemplate, ulCount, secret.data(), ulLen, mechanism.pParameter,
                                  mechanism.ulParameterLen, phKey);
    case CKM_SSL3_KEY_AND_MAC_DERIVE:
      return _DeriveSSL3KeyAndMac(pBaseKey, pTemplate, ulCount, secret.data(), ulLen, mechanism.pParameter,
                                  mechanism.ulParameterLen);
    default:
      return CKR_MECHANISM_INVALID;
  }
}

// Derives the 48-byte master secret from a 48-byte base secret and makes it a generic secret key,
// which the session then holds.
uint32_t CSession::_DeriveSSL3MasterKey(IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, uint32_t ulCount,
                                        const uint8_t* pbSecret, uint32_t ulSecretLen, const void* pParams,
                                        uint32_t ulParamLen, uint32_t* phKey) {
  uint8_t bDerive = 0;
  CK_ATTRIBUTE derive{CKA_DERIVE, &bDerive, 1};
  uint32_t rv = pBaseKey->GetAttributeValue(&derive, 1);
  if (rv != CKR_OK) return rv;
  if (bDerive == 0 || ulSecretLen != kMasterLen) return CKR_FUNCTION_FAILED;
  // A parameter block larger than the structure is accepted and its leading part used. The copy
  // below reads it without relying on its alignment.
  if (pParams == nullptr || ulParamLen < sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS params;
  std::memcpy(&params, pParams, sizeof(params));
  const CK_SSL3_RANDOM_DATA randoms = params.RandomInfo;
  if (!RandomsOf(randoms)) return CKR_MECHANISM_PARAM_INVALID;
  CAttributeMap map;
  rv = map.Insert(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  // The template must state these three itself, with these values; a missing one is an error and
  // is not filled in.
  static constexpr std::pair<uint32_t, uint32_t> kRequired[] = {
      {CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GENERIC_SECRET}, {CKA_VALUE_LEN, kMasterLen}};
  for (const auto& [type, expected] : kRequired) {
    rv = map.Find(type);
    uint32_t ulValue = 0;
    if (rv == CKR_OK) rv = map.GetValue(type, &ulValue, sizeof(ulValue));
    if (rv != CKR_OK) return rv;
    if (ulValue != expected) return CKR_TEMPLATE_INCONSISTENT;
  }
  plat::CSecureBuffer master(kMasterLen);
  // Three blocks of 16 bytes, salted A, BB and CCC, make the 48. The client random comes first
  // here; the key block uses the opposite order.
  rv = SSL3Expand(Device(), pbSecret, ulSecretLen, randoms.pClientRandom, randoms.ulClientRandomLen,
                  randoms.pServerRandom, randoms.ulServerRandomLen, master.data(), kMasterLen);
  if (rv != QVR_OK) return rv;
  // The object is made from its value, whose length is the value's own.
  const CK_ATTRIBUTE value{CKA_VALUE, master.data(), kMasterLen};
  const CK_ATTRIBUTE noLength{CKA_VALUE_LEN, nullptr, 0};
  rv = map.SetAttribute(&value);
  if (rv == CKR_OK) rv = map.SetAttribute(&noLength);
  COwnedTemplate tmpl;
  if (rv == CKR_OK) rv = ToTemplate(map, tmpl);
  if (rv == CKR_OK) rv = CheckStateFor(MapFlag(map, CKA_TOKEN), MapFlag(map, CKA_PRIVATE));
  IObject* pObject = nullptr;
  if (rv == CKR_OK) rv = IObject::CreateIObject(m_pToken, tmpl.Data(), tmpl.Count(), &pObject);
  if (rv == CKR_OK) {
    rv = pObject->Create(tmpl.Data(), tmpl.Count());
    // The object has not joined m_objects yet, so it is released here or nowhere.
    if (rv != CKR_OK) pObject->Release();
  }
  if (rv != CKR_OK) return rv;
  m_objects.push_back(pObject);
  *phKey = pObject->GetHandle();
  return CKR_OK;
}

// Derives MAC secrets, keys and IVs for client and server, makes four key objects and reports
// their handles and the IVs through the caller's structure. Objects and output are handed over
// only after the four have been made, so a failure reports no handle.
uint32_t CSession::_DeriveSSL3KeyAndMac(IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, uint32_t ulCount,
                                        const uint8_t* pbSecret, uint32_t ulSecretLen, const void* pParams,
                                        uint32_t ulParamLen) {
  if (pParams == nullptr || ulParamLen < sizeof(CK_SSL3_KEY_MAT_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
  CK_SSL3_KEY_MAT_PARAMS params;
  std::memcpy(&params, pParams, sizeof(params));
  const bool bExport = params.bIsExport != 0;
  const uint32_t ulMacBits = params.ulMacSizeInBits;
  const uint32_t ulKeyBits = params.ulKeySizeInBits;
  const uint32_t ulIVBits = params.ulIVSizeInBits;
  if (bExport && ulIVBits > 128) return CKR_MECHANISM_PARAM_INVALID;
  // Sizes are bit counts from the caller: each is bounded before any
  // arithmetic on it (an export key is an MD5 value).
  if (ulMacBits > kMaxMacOrKey * 8 || ulKeyBits > (bExport ? kMD5Len : kMaxMacOrKey) * 8 || ulIVBits > kMaxIV * 8) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const CK_SSL3_RANDOM_DATA randoms = params.RandomInfo;
  CK_SSL3_KEY_MAT_OUT* pOut = params.pReturnedKeyMaterial;
  if (!RandomsOf(randoms) || pOut == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  CAttributeMap map;
  uint32_t rv = map.Insert(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  COwnedTemplate matchers;
  uint32_t nMatch = 0;
  // Those of these four attributes that the template gives must match the base key. They are
  // counted first, because the matching template is allocated at its exact size.
  for (uint32_t type : {CKA_KEY_TYPE, CKA_VALUE, CKA_VALUE_LEN, CKA_CLASS}) nMatch += map.Has(type) ? 1 : 0;
  if (nMatch != 0) {
    rv = CAttributeMap::AllocTemplate(&matchers, nMatch);
    uint32_t i = 0;
    for (uint32_t type : {CKA_KEY_TYPE, CKA_VALUE, CKA_VALUE_LEN, CKA_CLASS}) {
      // i moves on only for an attribute that is present, so the entries stay without gaps and end
      // at nMatch.
      if (rv == CKR_OK && map.Has(type)) rv = map.Find(type, &matchers, i++);
    }
    if (rv != CKR_OK) return rv;
    if (!pBaseKey->IsMatch(matchers.Data(), matchers.Count())) return CKR_TEMPLATE_INCONSISTENT;
  }
  // Bits are rounded up to whole bytes, so 40 bits give 5 and 41 give 6.
  const uint32_t ulMac = (ulMacBits + 7) / 8;
  const uint32_t ulKey = (ulKeyBits + 7) / 8;
  const uint32_t ulIV = (ulIVBits + 7) / 8;
  // Export IVs are not cut from the block, so they take no room in it. With MAC 20, key 16 and IV
  // 16 the length is 2 * 36 + 32 = 104, rounded up to 112; an export case with MAC 16 and key 5
  // needs 42, rounded up to 48.
  uint32_t ulBlockLen = 2 * (ulMac + ulKey) + (bExport ? 0 : 2 * ulIV);
  ulBlockLen = (ulBlockLen + 15) / 16 * 16;
  plat::CSecureBuffer block(ulBlockLen);
  const uint8_t* pc = randoms.pClientRandom;
  const uint8_t* ps = randoms.pServerRandom;
  const uint32_t cl = randoms.ulClientRandomLen;
  const uint32_t sl = randoms.ulServerRandomLen;
  // Server random first, then client, the reverse of the master secret derivation. Swapping them
  // would give keys the peer does not have.
  rv = SSL3Expand(Device(), pbSecret, ulSecretLen, ps, sl, pc, cl, block.data(), ulBlockLen);
  if (rv != QVR_OK) return rv;
  // Client MAC, server MAC, client key, server key, client IV, server IV.
  const uint8_t* pbPart = block.data();
  plat::CSecureBuffer macs(pbPart, 2 * ulMac);
  pbPart += 2 * ulMac;
  plat::CSecureBuffer keys(pbPart, 2 * ulKey);
  pbPart += 2 * ulKey;
  plat::CSecureBuffer ivs(2 * ulIV);
  if (!bExport) {
    std::memcpy(ivs.data(), pbPart, 2 * ulIV);
  } else {
    IHash* pRaw = nullptr;
    rv = IHash::CreateIHash(Device(), kAlgMD5, &pRaw);
    if (rv != QVR_OK) return rv;
    std::unique_ptr<IHash, void (*)(IHash*)> pHash(pRaw, [](IHash* p) { p->Release(); });
    uint8_t abMD5[kMD5Len] = {};
    // One row per final export value. A client row hashes the client random first, a server row
    // the server's. The key rows put the short key part in front, the IV rows have none.
    const struct {
      uint8_t* pDest;
      uint32_t ulLen;
      const uint8_t* pKeyPart;
      uint32_t ulKeyPart;
      const uint8_t* r1;
      uint32_t l1;
      const uint8_t* r2;
      uint32_t l2;
    } finals[] = {
        {keys.data(), ulKey, keys.data(), ulKey, pc, cl, ps, sl},
        {keys.data() + ulKey, ulKey, keys.data() + ulKey, ulKey, ps, sl, pc, cl},
        {ivs.data(), ulIV, nullptr, 0, pc, cl, ps, sl},
        {ivs.data() + ulIV, ulIV, nullptr, 0, ps, sl, pc, cl},
    };
    for (const auto& f : finals) {
      // Source and destination of a key row are the same bytes, which works because the hash lands
      // in abMD5 first. For a 40-bit key, 5 bytes are hashed with the randoms and the first 5 of
      // the result replace them.
      rv = HashParts(pHash.get(), kAlgMD5, {{f.pKeyPart, f.ulKeyPart}, {f.r1, f.l1}, {f.r2, f.l2}}, abMD5, kMD5Len);
      if (rv != QVR_OK) return rv;
      // Not more than 16 bytes are copied: the bounds above hold export keys to kMD5Len and IVs to
      // kMaxIV.
      std::memcpy(f.pDest, abMD5, f.ulLen);
    }
    plat::SecureWipe(abMD5, sizeof(abMD5));
  }
  rv = CheckStateFor(MapFlag(map, CKA_TOKEN), MapFlag(map, CKA_PRIVATE));
  if (rv != CKR_OK) return rv;
  // The four objects, each from the template with its usage and value.
  struct SPart {
    // Points into macs or keys, which live until the function returns, so the parts own nothing.
    const uint8_t* pValue;
    uint32_t ulLen;
    bool bMac;
  };
  const SPart parts[] = {{macs.data(), ulMac, true},
                         {macs.data() + ulMac, ulMac, true},
                         {keys.data(), ulKey, false},
                         {keys.data() + ulKey, ulKey, false}};
  // Starts as null pointers, so the cleanup can tell the objects that were made from those that
  // were not.
  IObject* made[4] = {};
  for (uint32_t i = 0; i < 4 && rv == CKR_OK; ++i) {
    CAttributeMap partMap;
    // Each part starts from the caller's template afresh, so the usage flags of a MAC secret do
    // not reach an encryption key.
    rv = partMap.Insert(pTemplate, ulCount);
    const uint8_t bTrue = 1;
    const uint8_t bFalse = 0;
    const bool bMac = parts[i].bMac;
    // A MAC secret is to sign and verify, a key to encrypt and decrypt. Neither is to wrap, and
    // both may serve for derivation.
    for (uint32_t type : {CKA_SIGN, CKA_VERIFY}) partMap.SetDefault(type, bMac ? &bTrue : &bFalse, 1);
    for (uint32_t type : {CKA_ENCRYPT, CKA_DECRYPT}) partMap.SetDefault(type, bMac ? &bFalse : &bTrue, 1);
    for (uint32_t type : {CKA_WRAP, CKA_UNWRAP}) partMap.SetDefault(type, &bFalse, 1);
    partMap.SetDefault(CKA_DERIVE, &bTrue, 1);
    partMap.SetDefault(CKA_VALUE, parts[i].pValue, parts[i].ulLen);
    // Made from its value, the object takes no length of its own.
    const CK_ATTRIBUTE noLength{CKA_VALUE_LEN, nullptr, 0};
    partMap.SetAttribute(&noLength);
    COwnedTemplate tmpl;
    if (rv == CKR_OK) rv = ToTemplate(partMap, tmpl);
    if (rv == CKR_OK) rv = IObject::CreateIObject(m_pToken, tmpl.Data(), tmpl.Count(), &made[i]);
    // If Create fails, made[i] is already set and the cleanup below releases it with the earlier
    // ones.
    if (rv == CKR_OK) rv = made[i]->Create(tmpl.Data(), tmpl.Count());
  }
  if (rv != CKR_OK) {
    for (IObject* p : made) {
      if (p != nullptr) p->Release();
    }
    return rv;
  }
  CK_SSL3_KEY_MAT_OUT out;
  // The structure is read before it is written back, because it carries the caller's IV pointers,
  // which must survive while the four handles change.
  std::memcpy(&out, pOut, sizeof(out));
  out.hClientMacSecret = made[0]->GetHandle();
  out.hServerMacSecret = made[1]->GetHandle();
  out.hClientKey = made[2]->GetHandle();
  out.hServerKey = made[3]->GetHandle();
  std::memcpy(pOut, &out, sizeof(out));
  // An IV goes out only where the caller gave a pointer, and the buffer there must have room for
  // ulIV bytes. Without an IV the pointers are not used.
  if (ulIV != 0) {
    if (out.pIVClient != nullptr) std::memcpy(out.pIVClient, ivs.data(), ulIV);
    if (out.pIVServer != nullptr) std::memcpy(out.pIVServer, ivs.data() + ulIV, ulIV);
  }
  // The list takes over the four objects, in the order of parts.
  for (IObject* p : made) m_objects.push_back(p);
  return CKR_OK;
}

}  // namespace QVK640
