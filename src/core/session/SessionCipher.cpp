// The session's mechanisms and its encryption and decryption: the table of
// mechanisms it knows, the check that a key object fits a mechanism, the
// conversion of a cipher mechanism into an engine's mode and padding, and
// the one-shot, multi-part and dual-function operations.
//
// The one-shot answers differ between encryption (core codes) and
// decryption (PKCS#11 values); the sibling module converts both.

#include <algorithm>
#include <cstring>

#include "core/key/Key.h"
#include "core/object/Object.h"
#include "core/session/Pkcs11Mechanisms.h"
#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"
#include "runtime/Log.h"

namespace {

// Algorithm ids as IKey::GetAlgID reports them. IsRSAAlg compares against these two alone, so a
// key with a different id takes the block cipher path in CipherInit and OneShot.
constexpr uint32_t kAlgRSA1024 = 513;
constexpr uint32_t kAlgRSA2048 = 514;

// Mechanisms that CheckMechanismTable lets through. Being listed is only the first gate:
// CKM_SHA256 is here but has no row in kKeyRules, so CipherInit still refuses it in
// _IsMatchKeyObjAndMech with CKR_MECHANISM_INVALID.
constexpr uint32_t kMechanismTable[] = {
    CKM_QV_SM1_KEY_GEN,   CKM_QV_SM1_ECB_PAD,     CKM_QV_SM1_ECB,       CKM_QV_SM1_CBC,
    CKM_QV_SM1_CBC_PAD,   CKM_QV_SM4_KEY_GEN,     CKM_QV_SM4_ECB_PAD,   CKM_QV_SM4_ECB,
    CKM_QV_SM4_CBC,       CKM_QV_SM4_CBC_PAD,     CKM_QV_SM4_OFB,       CKM_QV_SSF33_KEY_GEN,
    CKM_QV_SSF33_ECB_PAD, CKM_QV_SSF33_ECB,       CKM_QV_SSF33_CBC,     CKM_QV_SSF33_CBC_PAD,
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_DES_KEY_GEN,   CKM_AES_KEY_GEN,      CKM_DES2_KEY_GEN,
    CKM_DES3_KEY_GEN,     CKM_RSA_PKCS,           CKM_RSA_X_509,        CKM_MD5_RSA_PKCS,
    CKM_SHA1_RSA_PKCS,    CKM_SHA256_RSA_PKCS,    CKM_DES_ECB,          CKM_DES_CBC,
    CKM_DES_CBC_PAD,      CKM_AES_ECB,            CKM_AES_CBC,          CKM_AES_CBC_PAD,
    CKM_DES3_ECB,         CKM_DES3_CBC,           CKM_DES3_CBC_PAD,     CKM_SHA_1,
    CKM_SHA_1_HMAC,       CKM_SHA_1_HMAC_GENERAL, CKM_SHA256,           CKM_SHA256_HMAC,
    CKM_SHA256_HMAC_GENERAL, CKM_MD2,             CKM_MD5,              CKM_MD5_HMAC,
    CKM_MD5_HMAC_GENERAL, CKM_QV_SM3,             CKM_QV_SM3_HMAC,      CKM_QV_SM3_HMAC_GENERAL,
};
// Twelve rows of four entries. Adding or removing a mechanism stops the build until this count is
// changed with it.
static_assert(sizeof(kMechanismTable) / sizeof(kMechanismTable[0]) == 48);

// What a mechanism asks of its parameter and key: kAnyLength leaves the
// parameter unchecked; ulMaxMac > 0 names a general-length MAC whose
// parameter holds a u32 of at most that.
constexpr uint32_t kAnyLength = 0xFFFFFFFF;
// One row per mechanism that works with a key. ulParamLen is the exact parameter length in bytes,
// where 0 means no parameter, and ulKeyType is the single CKA_KEY_TYPE value accepted.
struct SKeyRule {
  uint32_t ulMechanism;
  uint32_t ulParamLen;
  uint32_t ulKeyType;
  uint32_t ulMaxMac;
};
// Covers signing and MAC mechanisms as well as ciphers, so a match here does not mean the
// mechanism can encrypt; kConversions decides that. The lookup takes the first row that matches,
// so each mechanism should have one row only.
constexpr SKeyRule kKeyRules[] = {
    {CKM_RSA_PKCS, 0, CKK_RSA, 0},
    {CKM_RSA_X_509, 0, CKK_RSA, 0},
    {CKM_MD5_RSA_PKCS, 0, CKK_RSA, 0},
    {CKM_SHA1_RSA_PKCS, 0, CKK_RSA, 0},
    {CKM_SHA256_RSA_PKCS, 0, CKK_RSA, 0},
    {CKM_DES_ECB, 0, CKK_DES, 0},
    {CKM_DES_CBC, 8, CKK_DES, 0},
    {CKM_DES_CBC_PAD, 8, CKK_DES, 0},
    {CKM_DES3_ECB, 0, CKK_DES3, 0},
    {CKM_DES3_CBC, kAnyLength, CKK_DES3, 0},
    {CKM_DES3_CBC_PAD, kAnyLength, CKK_DES3, 0},
    {CKM_AES_ECB, 0, CKK_AES, 0},
    {CKM_AES_CBC, 16, CKK_AES, 0},
    {CKM_AES_CBC_PAD, 16, CKK_AES, 0},
    {CKM_QV_SSF33_ECB, kAnyLength, CKK_QV_SSF33, 0},
    {CKM_QV_SSF33_ECB_PAD, kAnyLength, CKK_QV_SSF33, 0},
    {CKM_QV_SSF33_CBC, 16, CKK_QV_SSF33, 0},
    {CKM_QV_SSF33_CBC_PAD, 16, CKK_QV_SSF33, 0},
    {CKM_QV_SM1_ECB, kAnyLength, CKK_QV_SM1, 0},
    {CKM_QV_SM1_ECB_PAD, kAnyLength, CKK_QV_SM1, 0},
    {CKM_QV_SM1_CBC, 16, CKK_QV_SM1, 0},
    {CKM_QV_SM1_CBC_PAD, 16, CKK_QV_SM1, 0},
    {CKM_QV_SM4_ECB, 0, CKK_QV_SM4, 0},
    {CKM_QV_SM4_ECB_PAD, 0, CKK_QV_SM4, 0},
    {CKM_QV_SM4_CBC, 16, CKK_QV_SM4, 0},
    {CKM_QV_SM4_CBC_PAD, 16, CKK_QV_SM4, 0},
    {CKM_QV_SM4_OFB, 16, CKK_QV_SM4, 0},
    {CKM_MD5_HMAC, 0, CKK_GENERIC_SECRET, 0},
    {CKM_SHA_1_HMAC, 0, CKK_GENERIC_SECRET, 0},
    {CKM_SHA256_HMAC, 0, CKK_GENERIC_SECRET, 0},
    {CKM_QV_SM3_HMAC, 0, CKK_GENERIC_SECRET, 0},
    {CKM_MD5_HMAC_GENERAL, 4, CKK_GENERIC_SECRET, 16},
    {CKM_SHA_1_HMAC_GENERAL, 4, CKK_GENERIC_SECRET, 20},
    {CKM_SHA256_HMAC_GENERAL, 4, CKK_GENERIC_SECRET, 32},
    {CKM_QV_SM3_HMAC_GENERAL, 4, CKK_GENERIC_SECRET, 32},
};

// Mode values handed to the engine through QV_KP_MODE. kModeNone marks the RSA rows, whose mode is
// not sent for keys that IsRSAAlg recognises.
constexpr uint32_t kModeNone = 0;
constexpr uint32_t kModeCBC = 1;
constexpr uint32_t kModeECB = 2;
constexpr uint32_t kModeOFB = 3;
// How one cipher mechanism is set up: ulMode and ulPadding become key parameters of a block
// cipher, while ulPkcs1 is kept in the operation and reaches only AsymEncrypt and AsymDecrypt.
struct SConversion {
  uint32_t ulMechanism;
  uint32_t ulMode;
  uint32_t ulPadding;
  uint32_t ulPkcs1;
};
// Only mechanisms that encrypt and decrypt have a row. CKM_SHA256_RSA_PKCS and the HMACs pass
// kKeyRules but are missing here, which is how CipherInit turns them away.
constexpr SConversion kConversions[] = {
    {CKM_RSA_PKCS, kModeNone, 5, 1},
    {CKM_RSA_X_509, kModeNone, 0, 0},
    {CKM_DES_ECB, kModeECB, 0, 0},
    {CKM_DES3_ECB, kModeECB, 0, 0},
    {CKM_AES_ECB, kModeECB, 0, 0},
    {CKM_QV_SSF33_ECB, kModeECB, 0, 0},
    {CKM_QV_SM1_ECB, kModeECB, 0, 0},
    {CKM_QV_SM4_ECB, kModeECB, 0, 0},
    {CKM_QV_SSF33_ECB_PAD, kModeECB, 1, 1},
    {CKM_QV_SM1_ECB_PAD, kModeECB, 1, 1},
    {CKM_QV_SM4_ECB_PAD, kModeECB, 1, 1},
    {CKM_DES_CBC, kModeCBC, 0, 0},
    {CKM_DES3_CBC, kModeCBC, 0, 0},
    {CKM_AES_CBC, kModeCBC, 0, 0},
    {CKM_QV_SSF33_CBC, kModeCBC, 0, 0},
    {CKM_QV_SM1_CBC, kModeCBC, 0, 0},
    {CKM_QV_SM4_CBC, kModeCBC, 0, 0},
    {CKM_DES_CBC_PAD, kModeCBC, 1, 1},
    {CKM_DES3_CBC_PAD, kModeCBC, 1, 1},
    {CKM_AES_CBC_PAD, kModeCBC, 1, 1},
    {CKM_QV_SSF33_CBC_PAD, kModeCBC, 1, 1},
    {CKM_QV_SM1_CBC_PAD, kModeCBC, 1, 1},
    {CKM_QV_SM4_CBC_PAD, kModeCBC, 1, 1},
    {CKM_QV_SM4_OFB, kModeOFB, 0, 0},
};

// Chooses between the asymmetric calls and the block cipher calls, in both CipherInit and OneShot;
// the two must agree for a key to be used the way it was initialised.
bool IsRSAAlg(uint32_t ulAlg) { return ulAlg == kAlgRSA1024 || ulAlg == kAlgRSA2048; }

}  // namespace

namespace QVK640 {

// ---- Keys held by operations ----

uint32_t CSession::SKeyHold::Take(IObject* pKeyObject) {
  IKey* pGot = nullptr;
  uint32_t bRelease = 0;
  const uint32_t rv = pKeyObject->GetIKey(&pGot, &bRelease);
  if (rv != CKR_OK) return rv;
  if (pGot == nullptr) return CKR_KEY_HANDLE_INVALID;
  // A count of 0 means the reference was not gained. The key must then be given back here, since
  // the hold has not recorded it and Reset would not release it.
  if (pKeyObject->AddRef() == 0) {
    if (bRelease != 0) pGot->Release();
    return CKR_OBJECT_HANDLE_INVALID;
  }
  pObject = pKeyObject;
  pKey = pGot;
  // Nonzero when GetIKey passed on a reference that this hold has to release; zero when the key is
  // merely borrowed from the object.
  bOwned = bRelease;
  return CKR_OK;
}

// Releases the key before the object it came from, then clears the fields, so a second Reset, or
// one on an empty hold, does nothing.
void CSession::SKeyHold::Reset() {
  if (pKey != nullptr && bOwned != 0) pKey->Release();
  if (pObject != nullptr) pObject->Release();
  pObject = nullptr;
  pKey = nullptr;
  bOwned = 0;
}

// ---- Mechanisms ----

uint32_t CSession::CheckMechanismTable(uint32_t ulMechanism) {
  const auto* pEnd = std::end(kMechanismTable);
  return std::find(std::begin(kMechanismTable), pEnd, ulMechanism) != pEnd ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

// Looks the mechanism up in kConversions. The three outputs are written only on a match, so on
// CKR_MECHANISM_INVALID the caller's values stay unchanged.
uint32_t CSession::ConvertMechanismType(uint32_t ulMechanism, uint32_t* pulMode, uint32_t* pulPadding,
                                        uint32_t* pulPkcs1) {
  for (const SConversion& c : kConversions) {
    if (c.ulMechanism != ulMechanism) continue;
    *pulMode = c.ulMode;
    *pulPadding = c.ulPadding;
    *pulPkcs1 = c.ulPkcs1;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// Checks the parameter before the key type, so when both are wrong the caller gets
// CKR_MECHANISM_PARAM_INVALID. An object that cannot report its class and key type is answered as
// inconsistent before the mechanism is looked at.
uint32_t CSession::_IsMatchKeyObjAndMech(IObject* pKey, const CK_MECHANISM& mechanism) {
  uint32_t ulClass = 0;
  uint32_t ulKeyType = 0;
  CK_ATTRIBUTE probe[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)}, {CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType)}};
  if (pKey->GetAttributeValue(probe, 2) != CKR_OK) return CKR_KEY_TYPE_INCONSISTENT;
  const uint32_t ulMechanism = mechanism.mechanism;
  const auto* pRule = std::find_if(std::begin(kKeyRules), std::end(kKeyRules),
                                   [ulMechanism](const SKeyRule& r) { return r.ulMechanism == ulMechanism; });
  if (pRule == std::end(kKeyRules)) return CKR_MECHANISM_INVALID;
  const uint32_t ulParamLen = mechanism.ulParameterLen;
  const void* pParam = mechanism.pParameter;
  // With kAnyLength neither length nor pointer is examined here. For CKM_DES3_CBC that leaves the
  // check to CipherInit, which measures the parameter against the key's block length.
  if (pRule->ulParamLen != kAnyLength) {
    if (ulParamLen != pRule->ulParamLen || (ulParamLen != 0 && pParam == nullptr)) return CKR_MECHANISM_PARAM_INVALID;
    if (pRule->ulMaxMac != 0) {
      uint32_t ulMac = 0;
      // The length test above has already established four bytes and a non-null pointer. memcpy is
      // used because the caller's buffer need not be aligned for a uint32_t. For
      // CKM_SHA_1_HMAC_GENERAL a value of 20 passes and 21 is refused.
      std::memcpy(&ulMac, pParam, sizeof(ulMac));
      if (ulMac > pRule->ulMaxMac) return CKR_MECHANISM_PARAM_INVALID;
    }
  }
  if (ulKeyType != pRule->ulKeyType) return CKR_KEY_TYPE_INCONSISTENT;
  return CKR_OK;
}

// ---- Encryption and decryption ----

void CSession::ResetCipherOp(SCipherOp& op) {
  op.key.Reset();
  op.bActive = false;
  op.bUpdate = false;
  op.ulPkcs1 = 0;
}

// Runs its checks from cheap to costly, then takes the key, configures it and starts the engine.
// op is written only at the very end, so a failed init leaves it inactive and the caller may try
// again. From Take onwards, each failing path has to call key.Reset().
uint32_t CSession::CipherInit(SCipherOp& op, const CK_MECHANISM* pMechanism, IObject* pKey, bool bEncrypt) {
  if (Removed()) return CKR_DEVICE_REMOVED;
  if (op.bActive) return CKR_OPERATION_ACTIVE;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  // Copies the structure only; pParameter still points at the caller's memory, which must stay
  // valid until the IV has been set below.
  const CK_MECHANISM mechanism = *pMechanism;
  uint32_t rv = CheckMechanismTable(mechanism.mechanism);
  if (rv != CKR_OK) return rv;
  rv = CheckObjectHandle(pKey);
  if (rv != CKR_OK) return rv;
  uint8_t bAllowed = 0;
  CK_ATTRIBUTE usage{bEncrypt ? CKA_ENCRYPT : CKA_DECRYPT, &bAllowed, 1};
  rv = pKey->GetAttributeValue(&usage, 1);
  // bAllowed starts at 0, so an attribute that is absent or left unfilled counts as a refusal. The
  // attribute's own error goes to the log at most; the caller sees CKR_KEY_FUNCTION_NOT_PERMITTED.
  if (rv != CKR_OK || bAllowed != 1) {
    if (bEncrypt) QVLOG_ERR("CSession::EncryptInit#GetAttributeValue CKA_ENCRYPT failed. rv=0x%08x", rv);
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  rv = _IsMatchKeyObjAndMech(pKey, mechanism);
  if (rv != CKR_OK) {
    if (bEncrypt) QVLOG_ERR("CSession::EncryptInit#_IsMatchKeyObjAndMech failed. rv=0x%08x", rv);
    return rv;
  }
  SKeyHold key;
  rv = key.Take(pKey);
  if (rv != CKR_OK) {
    if (bEncrypt) {
      QVLOG_ERR("CSession::EncryptInit#GetKey failed. rv=0x%08x", rv);
    } else {
      QVLOG_ERR("GetKey Error!");
    }
    return rv;
  }
  uint32_t ulMode = 0;
  uint32_t ulPadding = 0;
  uint32_t ulPkcs1 = 0;
  rv = ConvertMechanismType(mechanism.mechanism, &ulMode, &ulPadding, &ulPkcs1);
  if (rv != CKR_OK) {
    if (bEncrypt) QVLOG_ERR("CSession::EncryptInit#ConvertMechanismType failed. rv=0x%08x", rv);
    key.Reset();
    return rv;
  }
  IKey* pIKey = key.pKey;
  // RSA needs no IV, mode or padding parameter. Its padding choice travels in ulPkcs1, which
  // OneShot passes along with the data.
  if (IsRSAAlg(pIKey->GetAlgID())) {
    rv = bEncrypt ? pIKey->EncryptInit(0) : pIKey->DecryptInit();
    if (rv != CKR_OK && bEncrypt) QVLOG_ERR("CSession::EncryptInit#EncryptInit failed. rv=0x%08x", rv);
  } else {
    if (ulMode == kModeCBC || ulMode == kModeOFB) {
      // The engine reads a whole block of IV from the pointer: a parameter
      // of any other length is refused rather than over-read.
      uint32_t ulBlockBits = 0;
      uint32_t ulSize = sizeof(ulBlockBits);
      rv = pIKey->GetKeyParam(QV_KP_BLOCKLEN, reinterpret_cast<uint8_t*>(&ulBlockBits), &ulSize);
      // The block length comes back in bits. With a 64-bit block, an 8-byte IV gives 8 * 8 = 64
      // and passes, while a 16-byte one gives 128 and is refused. ECB never gets here, so any
      // parameter it was allowed to carry is ignored.
      if (rv == CKR_OK && (mechanism.pParameter == nullptr || mechanism.ulParameterLen * 8 != ulBlockBits)) {
        rv = CKR_MECHANISM_PARAM_INVALID;
      }
      if (rv == CKR_OK) rv = pIKey->SetKeyParam(QV_KP_IV, static_cast<const uint8_t*>(mechanism.pParameter));
    }
    // Each step runs only if the one before it succeeded, so the engine is started only with IV,
    // mode and padding all accepted, and rv keeps the first error.
    if (rv == CKR_OK) {
      rv = pIKey->SetKeyParam(QV_KP_MODE, reinterpret_cast<const uint8_t*>(&ulMode));
      if (rv != CKR_OK && bEncrypt) QVLOG_ERR("CSession::EncryptInit#Set STD_KP_MODE failed. rv=0x%08x", rv);
    }
    if (rv == CKR_OK) {
      rv = pIKey->SetKeyParam(QV_KP_PADDING, reinterpret_cast<const uint8_t*>(&ulPadding));
      if (rv != CKR_OK && bEncrypt) QVLOG_ERR("CSession::EncryptInit#Set STD_KP_PADDING failed. rv=0x%08x", rv);
    }
    if (rv == CKR_OK) {
      rv = bEncrypt ? pIKey->EncryptInit(0) : pIKey->DecryptInit();
      if (rv != CKR_OK) {
        if (bEncrypt) {
          QVLOG_ERR("CSession::EncryptInit#pIKey->EncryptInit failed. rv=0x%08x", rv);
        } else {
          QVLOG_ERR("DecryptInit Error!");
        }
      }
    }
  }
  if (rv != CKR_OK) {
    key.Reset();
    return rv;
  }
  // The copy hands the object and key references over to op, which releases them in ResetCipherOp.
  // The local hold must not be Reset after this, or op would be left with a released key.
  op.key = key;
  op.bActive = true;
  op.bUpdate = false;
  op.ulPkcs1 = ulPkcs1;
  return CKR_OK;
}

// Processes the whole input in one call and then ends the operation, whether it worked or not. The
// exception is a successful call with a null pbOut: that is a length query, and the operation
// stays active for the real call.
uint32_t CSession::OneShot(SCipherOp& op, const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut,
                           uint32_t* pulOutLen, bool bEncrypt) {
  if (!op.bActive) return bEncrypt ? QVR_KEY_OPERATION_NOT_INITIALIZED : CKR_OPERATION_NOT_INITIALIZED;
  // Parts have already been fed, so a one-shot call is refused. The operation is not reset, and
  // the multi-part sequence can carry on to its final call.
  if (op.bUpdate) return bEncrypt ? QVR_OPERATION_ACTIVE : CKR_OPERATION_ACTIVE;
  if (Removed()) {
    ResetCipherOp(op);
    return bEncrypt ? QVR_DEVICE_REMOVED : CKR_DEVICE_REMOVED;
  }
  // Unlike the two state checks above, bad arguments end the operation: the caller needs a new
  // init before trying again. Empty input counts as a bad argument.
  if (pbData == nullptr || ulLen == 0 || pulOutLen == nullptr) {
    ResetCipherOp(op);
    return bEncrypt ? QVR_INVALID_PARAM : CKR_ARGUMENTS_BAD;
  }
  IKey* pKey = op.key.pKey;
  uint32_t rv = 0;
  if (IsRSAAlg(pKey->GetAlgID())) {
    rv = bEncrypt ? pKey->AsymEncrypt(pbData, ulLen, pbOut, pulOutLen, op.ulPkcs1)
                  : pKey->AsymDecrypt(pbData, ulLen, pbOut, pulOutLen, op.ulPkcs1);
  } else {
    // For a block cipher, the engine's final call takes the entire message, so no update call
    // comes first.
    rv = bEncrypt ? pKey->EncryptFinal(pbData, ulLen, pbOut, pulOutLen, 0)
                  : pKey->DecryptFinal(pbData, ulLen, pbOut, pulOutLen, 0);
  }
  // Any error ends the operation too, including one returned for a length query.
  if (!(rv == CKR_OK && pbOut == nullptr)) ResetCipherOp(op);
  return rv;
}

// Feeds one part to the engine. Success leaves the operation active for more parts or CipherFinal;
// an engine error or bad argument ends it and releases the key.
uint32_t CSession::CipherUpdate(SCipherOp& op, const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut,
                                uint32_t* pulOutLen, bool bEncrypt) {
  if (!op.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (Removed()) {
    ResetCipherOp(op);
    return CKR_DEVICE_REMOVED;
  }
  if (pbPart == nullptr || ulLen == 0 || pulOutLen == nullptr) {
    ResetCipherOp(op);
    return CKR_ARGUMENTS_BAD;
  }
  // Set before the engine runs and also for a null pbOut, so even a length query here commits the
  // operation to the multi-part path: OneShot is then refused and CipherFinal permitted.
  op.bUpdate = true;
  IKey* pKey = op.key.pKey;
  const uint32_t rv = bEncrypt ? pKey->EncryptUpdate(pbPart, ulLen, pbOut, pulOutLen, 0)
                               : pKey->DecryptUpdate(pbPart, ulLen, pbOut, pulOutLen, 0);
  if (rv != CKR_OK) ResetCipherOp(op);
  return rv;
}

// Closes a multi-part operation and collects what the engine still holds. As in OneShot, only a
// successful length query with a null pbOut keeps it active.
uint32_t CSession::CipherFinal(SCipherOp& op, uint8_t* pbOut, uint32_t* pulOutLen, bool bEncrypt) {
  if (!op.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  uint32_t rv = CKR_OK;
  // Final without a preceding update is answered with CKR_DATA_INVALID and ends the operation, so
  // a caller cannot go back to a one-shot call afterwards.
  if (!op.bUpdate) {
    rv = CKR_DATA_INVALID;
  } else if (Removed()) {
    rv = CKR_DEVICE_REMOVED;
  } else if (pulOutLen == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  }
  if (rv != CKR_OK) {
    ResetCipherOp(op);
    return rv;
  }
  IKey* pKey = op.key.pKey;
  // No new input is given: the null pointer and zero length ask the engine just to finish what
  // earlier updates left with it.
  rv = bEncrypt ? pKey->EncryptFinal(nullptr, 0, pbOut, pulOutLen, 0)
                : pKey->DecryptFinal(nullptr, 0, pbOut, pulOutLen, 0);
  if (!(rv == CKR_OK && pbOut == nullptr)) ResetCipherOp(op);
  return rv;
}

// Encryption and decryption keep separate state in m_encrypt and m_decrypt, so both may be active
// in one session. The flag passed along must match the operation chosen, since it selects the
// engine calls.
uint32_t CSession::EncryptInit(const CK_MECHANISM* pMechanism, IObject* pKey) {
  return CipherInit(m_encrypt, pMechanism, pKey, true);
}
uint32_t CSession::DecryptInit(const CK_MECHANISM* pMechanism, IObject* pKey) {
  return CipherInit(m_decrypt, pMechanism, pKey, false);
}
uint32_t CSession::Encrypt(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  return OneShot(m_encrypt, pbData, ulLen, pbOut, pulOutLen, true);
}
uint32_t CSession::Decrypt(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  return OneShot(m_decrypt, pbData, ulLen, pbOut, pulOutLen, false);
}
uint32_t CSession::EncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  return CipherUpdate(m_encrypt, pbPart, ulLen, pbOut, pulOutLen, true);
}
uint32_t CSession::DecryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  return CipherUpdate(m_decrypt, pbPart, ulLen, pbOut, pulOutLen, false);
}
uint32_t CSession::EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) {
  return CipherFinal(m_encrypt, pbOut, pulOutLen, true);
}
uint32_t CSession::DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) {
  return CipherFinal(m_decrypt, pbOut, pulOutLen, false);
}

// ---- Dual-function updates ----

uint32_t CSession::DigestEncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  const uint32_t rv = EncryptUpdate(pbPart, ulLen, pbOut, pulOutLen);
  // A null pbOut is a length query. The caller will send the same part again, and digesting it now
  // would count it twice.
  if (pbOut == nullptr || rv != CKR_OK) return rv;
  return DigestUpdate(pbPart, ulLen);
}

uint32_t CSession::SignEncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  const uint32_t rv = EncryptUpdate(pbPart, ulLen, pbOut, pulOutLen);
  // The signature covers the plaintext part, and as with the digest a length query must not feed
  // it.
  if (pbOut == nullptr || rv != CKR_OK) return rv;
  return SignUpdate(pbPart, ulLen);
}

// A decryption that holds its last block back may give nothing for a part;
// the digest or verification then has nothing to take, rather than a
// zero-length part that would end it.
uint32_t CSession::DecryptDigestUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  const uint32_t rv = DecryptUpdate(pbPart, ulLen, pbOut, pulOutLen);
  // Reading *pulOutLen is possible here because DecryptUpdate fails on a null pointer, and the rv
  // test stops the evaluation first.
  if (pbOut == nullptr || rv != CKR_OK || *pulOutLen == 0) return rv;
  // The digest runs over the recovered plaintext, using the length DecryptUpdate wrote back and
  // not ulLen. With a block held back, 32 bytes in may give 16 out, and only those 16 are digested
  // now.
  return DigestUpdate(pbOut, *pulOutLen);
}

uint32_t CSession::DecryptVerifyUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  const uint32_t rv = DecryptUpdate(pbPart, ulLen, pbOut, pulOutLen);
  // The same three cases skip verification: a length query, a failed decryption, and a part that
  // produced no plaintext yet.
  if (pbOut == nullptr || rv != CKR_OK || *pulOutLen == 0) return rv;
  return VerifyUpdate(pbOut, *pulOutLen);
}

}  // namespace QVK640
