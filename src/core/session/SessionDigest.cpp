// The session's digests, signatures and MACs: digests in a hash object on
// the token's device, RSA signatures and verification in the key (the hash
// mechanisms hash, wrap the digest in a DigestInfo and sign that), and the
// HMAC mechanisms computed here over the value of a generic secret key.
//
// An operation ends at its one-shot or final call, except for a length
// question and a buffer too small (answered CKR_BUFFER_TOO_SMALL whether the
// hash or the key said so in its own code): a retry then gives the same
// value without hashing the data again.

#include <cstring>

#include "core/Hash.h"
#include "core/key/Key.h"
#include "core/object/Object.h"
#include "core/session/Pkcs11Mechanisms.h"
#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"
#include "crypto/Pkcs1.h"
#include "platform/SecureBuffer.h"

namespace {

// Runs a session's digest slot and its two signature slots (m_digest, m_sign, m_verify) as small
// state machines. An init call checks mechanism and key and fills the slot, updates feed it, and a
// one-shot or final call delivers the answer and resets the slot. Signing and verification share
// _SignInit and SignOrVerifyUpdate, told apart by a flag or by the slot passed in. bUpdate keeps
// the one-shot calls away from an operation begun by updates, and bRecover keeps the plain and the
// recover calls apart. The slot holds its hash object and key from init to reset.
constexpr uint32_t kAlgMD5 = 1027;
constexpr uint32_t kAlgSM3 = 1029;
constexpr uint32_t kAlgSHA1 = 1030;
constexpr uint32_t kAlgSHA256 = 1031;
constexpr uint32_t kAlgRSA1024 = 513;
constexpr uint32_t kAlgRSA2048 = 514;
// The input block in bytes of MD5, SHA-1, SHA-256 and SM3 alike. _ComputeHMAC brings its key to
// this length, so a hash with another block size would need its own value.
constexpr uint32_t kHmacBlock = 64;
// Upper bound in bytes for a key value exported by DigestKey or _ComputeHMAC; a longer one is
// refused rather than cut.
constexpr uint32_t kMaxKeyValue = 512;
constexpr uint32_t kMaxHash = 128;
// FinalInput copies up to kGatherSize gathered bytes into a buffer of this size, so it must not
// become smaller than kGatherSize.
constexpr uint32_t kDigestInfoRoom = 512;

// Unlisted mechanisms fall to SHA-1. That covers the SHA-1 family, and also plain CKM_RSA_PKCS and
// CKM_RSA_X_509, for which _SignInit still creates a hash object although their data is not
// hashed. A new hash mechanism needs a case here, or it silently becomes SHA-1.
uint32_t MechanismToHashAlg(uint32_t ulMechanism) {
  switch (ulMechanism) {
    case CKM_MD5_RSA_PKCS:
    case CKM_MD5:
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
      return kAlgMD5;
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256:
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL:
      return kAlgSHA256;
    case CKM_QV_SM3:
    case CKM_QV_SM3_HMAC:
    case CKM_QV_SM3_HMAC_GENERAL:
      return kAlgSM3;
    default:
      return kAlgSHA1;
  }
}

bool IsHashSign(uint32_t m) { return m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS || m == CKM_SHA256_RSA_PKCS; }
// The mechanisms whose answer comes from the key's own Sign or Verify; what _SignInit accepts
// beyond these is a MAC.
bool IsKeyMechanism(uint32_t m) { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || IsHashSign(m); }
// The full length of a MAC mechanism; 0 for a general-length one (its
// parameter gives it) and for every other mechanism.
uint32_t FullMacLength(uint32_t m) {
  switch (m) {
    case CKM_MD5_HMAC: return 16;
    case CKM_SHA_1_HMAC: return 20;
    case CKM_SHA256_HMAC:
    case CKM_QV_SM3_HMAC: return 32;
    default: return 0;
  }
}
bool IsGeneralMac(uint32_t m) {
  return m == CKM_MD5_HMAC_GENERAL || m == CKM_SHA_1_HMAC_GENERAL || m == CKM_SHA256_HMAC_GENERAL ||
         m == CKM_QV_SM3_HMAC_GENERAL;
}
// Both tests are needed, since FullMacLength gives 0 for a general-length MAC just as it does for
// a mechanism that is no MAC.
bool IsMac(uint32_t m) { return FullMacLength(m) != 0 || IsGeneralMac(m); }

bool IsTooSmall(uint32_t rv) { return rv == CKR_BUFFER_TOO_SMALL || rv == QVR_BUFFER_TOO_SMALL; }

// Equal lengths and bytes, in time that does not depend on where they
// differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint8_t diff = 0;
  // Differences are gathered with OR and there is no early exit: 0x0F against 0x0D leaves 0x02 in
  // diff, and later equal bytes cannot clear it.
  for (uint32_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

namespace QVK640 {

// ---- Digests ----

void CSession::ResetDigestOp() {
  // The hash must be released before the assignment below overwrites its pointer. With an idle
  // slot this does nothing harmful, so error paths may call it freely.
  if (m_digest.pHash != nullptr) m_digest.pHash->Release();
  m_digest = SDigestOp{};
}

// Fills the digest slot only after the hash has been created and started, so a failed init leaves
// the slot idle and can simply be repeated.
uint32_t CSession::DigestInit(const CK_MECHANISM* pMechanism) {
  if (m_digest.bActive) return QVR_OPERATION_ACTIVE;
  if (Removed()) {
    ResetDigestOp();
    return QVR_DEVICE_REMOVED;
  }
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t ulMechanism = pMechanism->mechanism;
  uint32_t rv = CheckMechanismTable(ulMechanism);
  if (rv != CKR_OK) return rv;
  // The table check alone is not enough: a mechanism of another kind that passed it would be
  // mapped to SHA-1 by MechanismToHashAlg.
  if (ulMechanism != CKM_MD5 && ulMechanism != CKM_SHA_1 && ulMechanism != CKM_SHA256 && ulMechanism != CKM_QV_SM3) {
    return QVR_MECHANISM_INVALID;
  }
  const uint32_t ulAlg = MechanismToHashAlg(ulMechanism);
  IHash* pHash = nullptr;
  rv = IHash::CreateIHash(Device(), ulAlg, &pHash);
  if (rv != QVR_OK) return rv;
  rv = pHash->Init(ulAlg);
  if (rv != QVR_OK) {
    // The hash is still held by this local pointer alone, so it has to be released here.
    pHash->Release();
    return rv;
  }
  m_digest.pHash = pHash;
  m_digest.bActive = true;
  return CKR_OK;
}

// The one-shot digest: hashes the data once, then leaves output, short buffers and the reset to
// DigestFinal.
uint32_t CSession::Digest(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (!m_digest.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  // Data already fed by DigestUpdate must be finished with DigestFinal. The refusal leaves the
  // running operation intact.
  if (m_digest.bUpdate) return CKR_OPERATION_ACTIVE;
  if (Removed()) {
    ResetDigestOp();
    return QVR_DEVICE_REMOVED;
  }
  if (pbData == nullptr || pulOutLen == nullptr) {
    ResetDigestOp();
    return QVR_INVALID_PARAM;
  }
  // A length question is answered before the data is touched, so the real call that follows still
  // hashes it for the first time.
  if (pbOut == nullptr) {
    uint32_t ulSize = 0;
    uint32_t ulField = sizeof(ulSize);
    const uint32_t rv = m_digest.pHash->GetHashParam(QV_HP_HASHSIZE, reinterpret_cast<uint8_t*>(&ulSize), &ulField);
    if (rv == QVR_OK) *pulOutLen = ulSize;
    return rv;
  }
  // bFixed means an earlier call hashed the data and met a short buffer. Hashing again would give
  // the digest of the data twice over. Empty data skips HashData and yields the digest of an empty
  // message, though pbData itself must not be null.
  if (!m_digest.bFixed) {
    const uint32_t rv = ulLen != 0 ? m_digest.pHash->HashData(pbData, ulLen) : QVR_OK;
    if (rv != QVR_OK) {
      ResetDigestOp();
      return rv;
    }
  }
  return DigestFinal(pbOut, pulOutLen);
}

// Adds a part to the digest. An empty or null part ends the operation here, unlike in
// SignOrVerifyUpdate, which accepts an empty one.
uint32_t CSession::DigestUpdate(const uint8_t* pbPart, uint32_t ulLen) {
  if (!m_digest.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (Removed()) {
    ResetDigestOp();
    return QVR_DEVICE_REMOVED;
  }
  if (pbPart == nullptr || ulLen == 0) {
    ResetDigestOp();
    return QVR_INVALID_PARAM;
  }
  // From now on Digest refuses this operation. Should HashData fail, the reset clears the flag
  // along with the rest.
  m_digest.bUpdate = true;
  const uint32_t rv = m_digest.pHash->HashData(pbPart, ulLen);
  if (rv != QVR_OK) ResetDigestOp();
  return rv;
}

// Feeds the value of a secret key into the running digest as if it were data, so it may be mixed
// with DigestUpdate calls. The value is exported into a wiping buffer for the length of the call.
uint32_t CSession::DigestKey(IObject* pKey) {
  if (!m_digest.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (Removed()) {
    ResetDigestOp();
    return QVR_DEVICE_REMOVED;
  }
  uint32_t rv = CheckObjectHandle(pKey);
  if (rv != CKR_OK) {
    ResetDigestOp();
    return rv;
  }
  uint32_t ulClass = 0;
  CK_ATTRIBUTE cls{CKA_CLASS, &ulClass, sizeof(ulClass)};
  // A key of another class is refused without ending the digest; a bad handle, just above, does
  // end it.
  if (pKey->GetAttributeValue(&cls, 1) != CKR_OK || ulClass != CKO_SECRET_KEY) return CKR_KEY_INDIGESTIBLE;
  SKeyHold key;
  rv = key.Take(pKey);
  if (rv != CKR_OK) return rv;
  plat::CSecureBuffer value(kMaxKeyValue);
  uint32_t ulValueLen = kMaxKeyValue;
  rv = key.pKey->Export(0, value.data(), &ulValueLen);
  // The reported length is checked before it is used as the number of bytes to read from the
  // buffer.
  if (rv == QVR_OK && ulValueLen > kMaxKeyValue) rv = QVR_INVALID_PARAM;
  if (rv == QVR_OK) rv = m_digest.pHash->HashData(value.data(), ulValueLen);
  key.Reset();
  // A failed export or hash ends the operation, so no digest can be drawn that lacks this key's
  // value.
  if (rv != QVR_OK) ResetDigestOp();
  return rv;
}

// Reads the hash value out and ends the operation, except after a length question or a short
// buffer. Digest comes through here too.
uint32_t CSession::DigestFinal(uint8_t* pbOut, uint32_t* pulOutLen) {
  if (!m_digest.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (Removed()) {
    ResetDigestOp();
    return QVR_DEVICE_REMOVED;
  }
  if (pulOutLen == nullptr) {
    ResetDigestOp();
    return QVR_INVALID_PARAM;
  }
  if (pbOut == nullptr) {
    uint32_t ulSize = 0;
    uint32_t ulField = sizeof(ulSize);
    const uint32_t rv = m_digest.pHash->GetHashParam(QV_HP_HASHSIZE, reinterpret_cast<uint8_t*>(&ulSize), &ulField);
    if (rv == QVR_OK) *pulOutLen = ulSize;
    return rv;
  }
  // *pulOutLen goes in as the room at pbOut and comes back as the digest's length.
  const uint32_t rv = m_digest.pHash->GetHashParam(QV_HP_HASHVAL, pbOut, pulOutLen);
  if (IsTooSmall(rv)) {
    // Tells a repeated Digest call that its data is already in the hash; a repeated DigestFinal
    // needs no such mark, as it adds no data.
    m_digest.bFixed = true;
    return CKR_BUFFER_TOO_SMALL;
  }
  ResetDigestOp();
  return rv;
}

// ---- Signatures and verification ----

void CSession::ResetSignOp(SSignOp& op) {
  if (op.pHash != nullptr) op.pHash->Release();
  op.pHash = nullptr;
  op.key.Reset();
  plat::SecureWipe(op.abData, sizeof(op.abData));
  op.ulDataLen = 0;
  op.ulMechanism = 0;
  op.param.Clear();
  op.digestInfo.Clear();
  op.bActive = false;
  op.bUpdate = false;
  op.bRecover = false;
  op.bKeyMechanism = false;
}

// The shared init of both slots. It builds the operation in a local, fresh, and moves it into the
// slot once mechanism, key usage, key type and hash are settled, so an early failure leaves the
// slot idle.
uint32_t CSession::_SignInit(const CK_MECHANISM* pMechanism, IObject* pKey, uint32_t bRecover, bool bVerify) {
  SSignOp& op = bVerify ? m_verify : m_sign;
  if (op.bActive) return QVR_OPERATION_ACTIVE;
  if (Removed()) {
    ResetSignOp(op);
    return QVR_DEVICE_REMOVED;
  }
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  // Later steps read this copy, so the mechanism that was checked is the one that is used.
  const CK_MECHANISM mechanism = *pMechanism;
  uint32_t rv = CheckMechanismTable(mechanism.mechanism);
  if (rv == CKR_OK) rv = CheckObjectHandle(pKey);
  if (rv != CKR_OK) return rv;
  uint8_t bAllowed = 0;
  CK_ATTRIBUTE usage{bVerify ? CKA_VERIFY : CKA_SIGN, &bAllowed, 1};
  if (pKey->GetAttributeValue(&usage, 1) != CKR_OK || bAllowed != 1) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  rv = _IsMatchKeyObjAndMech(pKey, mechanism);
  if (rv != CKR_OK) return rv;
  // A cipher mechanism that fits the key is neither a signature nor a MAC,
  // for verification as for signing.
  const bool bKeyMechanism = IsKeyMechanism(mechanism.mechanism);
  if (!bKeyMechanism && !IsMac(mechanism.mechanism)) return CKR_ARGUMENTS_BAD;
  SSignOp fresh;
  // Verify later reads the expected length of a general-length MAC from this parameter.
  if (mechanism.ulParameterLen != 0) fresh.param.Assign(mechanism.pParameter, mechanism.ulParameterLen);
  rv = fresh.key.Take(pKey);
  if (rv != CKR_OK) return rv;
  const uint32_t ulAlg = MechanismToHashAlg(mechanism.mechanism);
  // A recover operation hands its data straight to the key and has no hash. pHash then stays null,
  // which is why the plain and multi-part calls must refuse a slot with bRecover set.
  if (bRecover == 0) {
    rv = IHash::CreateIHash(Device(), ulAlg, &fresh.pHash);
    if (rv != QVR_OK) {
      // The key was taken just above and is not in the slot yet, so a slot reset would not let it
      // go.
      fresh.key.Reset();
      return rv;
    }
  }
  // Padding is 0 for raw RSA and for the MACs, and 1 for CKM_RSA_PKCS and the hash-and-sign
  // mechanisms. The condition groups as (raw or not a key mechanism) ? 0 : 1.
  const uint32_t ulPadding = mechanism.mechanism == CKM_RSA_X_509 || !bKeyMechanism ? 0 : 1;
  fresh.key.pKey->SetKeyParam(QV_KP_PADDING, reinterpret_cast<const uint8_t*>(&ulPadding));
  // From here the slot owns the hash and the key, and ResetSignOp is the way to let them go.
  op.pHash = fresh.pHash;
  op.key = fresh.key;
  op.ulMechanism = mechanism.mechanism;
  op.param = std::move(fresh.param);
  op.ulDataLen = 0;
  op.bActive = true;
  op.bUpdate = false;
  op.bRecover = bRecover != 0;
  op.bKeyMechanism = bKeyMechanism;
  if (bRecover != 0) return CKR_OK;
  // For a failure after the hand-over the whole slot is reset, so bActive does not stay set on an
  // unusable hash.
  rv = op.pHash->Init(ulAlg);
  if (rv != QVR_OK) ResetSignOp(op);
  return rv;
}

uint32_t CSession::SignInit(const CK_MECHANISM* pMechanism, IObject* pKey) {
  return _SignInit(pMechanism, pKey, 0, false);
}
uint32_t CSession::SignRecoverInit(const CK_MECHANISM* pMechanism, IObject* pKey) {
  return _SignInit(pMechanism, pKey, 1, false);
}
uint32_t CSession::VerifyInit(const CK_MECHANISM* pMechanism, IObject* pKey) {
  return _SignInit(pMechanism, pKey, 0, true);
}
uint32_t CSession::VerifyRecoverInit(const CK_MECHANISM* pMechanism, IObject* pKey) {
  return _SignInit(pMechanism, pKey, 1, true);
}

// The length is the modulus in bytes, 1024 / 8 = 128 or 2048 / 8 = 256. Another key algorithm gets
// an error, and the callers then end the operation.
uint32_t CSession::SignatureLength(SSignOp& op, uint32_t* pulLen) {
  switch (op.key.pKey->GetAlgID()) {
    case kAlgRSA1024:
      *pulLen = 128;
      return CKR_OK;
    case kAlgRSA2048:
      *pulLen = 256;
      return CKR_OK;
    default:
      return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
}

// Wraps the hash value in a DigestInfo naming the mechanism's hash. The one-shot calls pass bFinal
// true, as they use or store the result at once. The final calls pass false and read the value as
// a parameter, since SignFinal may come back after a short buffer and must get the same value.
uint32_t CSession::HashToDigestInfo(SSignOp& op, bool bFinal, uint8_t* pbOut, uint32_t* pulOutLen) {
  uint8_t abHash[kMaxHash] = {};
  uint32_t ulHashLen = sizeof(abHash);
  uint32_t rv = bFinal ? op.pHash->Final(abHash, &ulHashLen) : op.pHash->GetHashParam(QV_HP_HASHVAL, abHash, &ulHashLen);
  if (rv == QVR_OK) rv = EncodeDigestInfo(MechanismToHashAlg(op.ulMechanism), abHash, ulHashLen, pbOut, pulOutLen);
  return rv;
}

// What the key signs or verifies after updates: the gathered bytes for raw RSA, otherwise a
// DigestInfo. Callers have already refused the mechanisms that cannot be fed in parts.
uint32_t CSession::FinalInput(SSignOp& op, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (op.ulMechanism != CKM_RSA_X_509) return HashToDigestInfo(op, false, pbOut, pulOutLen);
  std::memcpy(pbOut, op.abData, op.ulDataLen);
  *pulOutLen = op.ulDataLen;
  return CKR_OK;
}

// Ends the operation unless the answer asks for a larger buffer or was a
// length question; a short buffer is answered CKR_BUFFER_TOO_SMALL.
static uint32_t KeepOrEnd(uint32_t rv, bool bQuestion, bool* pbKeep) {
  // This only decides: the caller resets the slot when *pbKeep comes back false.
  if (IsTooSmall(rv)) {
    *pbKeep = true;
    return CKR_BUFFER_TOO_SMALL;
  }
  *pbKeep = rv == CKR_OK && bQuestion;
  return rv;
}

// One-shot signature, along one of four paths: a MAC, an RSA length question, RSA over the data as
// given, or RSA over a DigestInfo. Empty data is refused and ends the operation, whereas Verify
// accepts it.
uint32_t CSession::Sign(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbSignature, uint32_t* pulSignatureLen) {
  SSignOp& op = m_sign;
  if (!op.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (op.bUpdate) return QVR_OPERATION_ACTIVE;
  if (op.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  if (Removed()) {
    ResetSignOp(op);
    return QVR_DEVICE_REMOVED;
  }
  if (pbData == nullptr || pulSignatureLen == nullptr || ulLen == 0) {
    ResetSignOp(op);
    return QVR_INVALID_PARAM;
  }
  uint32_t rv = CKR_OK;
  bool bKeep = false;
  if (!op.bKeyMechanism) {
    // _ComputeHMAC restarts the hash itself, so a retry after a length question or a short buffer
    // computes the MAC afresh instead of adding the data twice.
    rv = _ComputeHMAC(op, pbData, ulLen);
    if (rv == CKR_OK) rv = op.pHash->GetHashParam(QV_HP_HASHVAL, pbSignature, pulSignatureLen);
    rv = KeepOrEnd(rv, pbSignature == nullptr, &bKeep);
  } else if (pbSignature == nullptr) {
    // Every RSA mechanism answers a length question from the key's size,
    // without the card.
    rv = SignatureLength(op, pulSignatureLen);
    bKeep = rv == CKR_OK;
  } else if (!IsHashSign(op.ulMechanism)) {
    rv = KeepOrEnd(op.key.pKey->Sign(pbData, ulLen, pbSignature, pulSignatureLen), false, &bKeep);
  } else {
    // An empty digestInfo means the data has not been hashed yet. After a short buffer the stored
    // one is signed again, because the hash was already finished by the first call.
    if (op.digestInfo.size() == 0) {
      uint8_t abInfo[kDigestInfoRoom] = {};
      uint32_t ulInfoLen = 0;
      rv = op.pHash->HashData(pbData, ulLen);
      if (rv == QVR_OK) rv = HashToDigestInfo(op, true, abInfo, &ulInfoLen);
      if (rv == QVR_OK) op.digestInfo.Assign(abInfo, ulInfoLen);
    }
    if (rv == QVR_OK) {
      rv = op.key.pKey->Sign(op.digestInfo.data(), static_cast<uint32_t>(op.digestInfo.size()), pbSignature,
                             pulSignatureLen);
      rv = KeepOrEnd(rv, false, &bKeep);
    }
  }
  if (!bKeep) ResetSignOp(op);
  return rv;
}

// Adds a part for either slot. Raw RSA gathers the bytes and hash-and-sign mechanisms hash them;
// plain CKM_RSA_PKCS and the MACs work in one shot only and end here with an error.
uint32_t CSession::SignOrVerifyUpdate(SSignOp& op, const uint8_t* pbPart, uint32_t ulLen) {
  if (!op.bActive || op.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  if (Removed()) {
    ResetSignOp(op);
    return QVR_DEVICE_REMOVED;
  }
  if (pbPart == nullptr) {
    ResetSignOp(op);
    return QVR_INVALID_PARAM;
  }
  // An empty part changes nothing, not even bUpdate, so a one-shot call remains possible after it.
  if (ulLen == 0) return CKR_OK;
  op.bUpdate = true;
  uint32_t rv = CKR_OK;
  if (op.ulMechanism == CKM_RSA_X_509) {
    // Written as a subtraction because a sum could wrap: with 100 bytes gathered and ulLen
    // 0xFFFFFFF0, the 32-bit sum is 84 and would pass. ulDataLen stays within kGatherSize, so the
    // difference cannot wrap.
    if (ulLen > kGatherSize - op.ulDataLen) {
      rv = QVR_INVALID_PARAM;
    } else {
      std::memcpy(op.abData + op.ulDataLen, pbPart, ulLen);
      op.ulDataLen += ulLen;
    }
  } else if (IsHashSign(op.ulMechanism)) {
    rv = op.pHash->HashData(pbPart, ulLen);
  } else {
    rv = CKR_MECHANISM_INVALID;
  }
  if (rv != CKR_OK) ResetSignOp(op);
  return rv;
}

uint32_t CSession::SignUpdate(const uint8_t* pbPart, uint32_t ulLen) { return SignOrVerifyUpdate(m_sign, pbPart, ulLen); }
uint32_t CSession::VerifyUpdate(const uint8_t* pbPart, uint32_t ulLen) {
  return SignOrVerifyUpdate(m_verify, pbPart, ulLen);
}

// Signs what the updates gathered or hashed. Errors found before the key is used are collected in
// rv, so that one reset serves them.
uint32_t CSession::SignFinal(uint8_t* pbSignature, uint32_t* pulSignatureLen) {
  SSignOp& op = m_sign;
  if (!op.bActive || op.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  uint32_t rv = CKR_OK;
  if (Removed()) {
    rv = QVR_DEVICE_REMOVED;
  } else if (pulSignatureLen == nullptr) {
    rv = QVR_INVALID_PARAM;
  } else if (op.ulMechanism != CKM_RSA_X_509 && !IsHashSign(op.ulMechanism)) {
    rv = CKR_MECHANISM_INVALID;
  }
  if (rv != CKR_OK) {
    ResetSignOp(op);
    return rv;
  }
  bool bKeep = false;
  if (pbSignature == nullptr) {
    rv = SignatureLength(op, pulSignatureLen);
    bKeep = rv == CKR_OK;
  } else {
    uint8_t abIn[kDigestInfoRoom] = {};
    uint32_t ulInLen = 0;
    // The input is rebuilt on each call from state that stays unchanged, so a retry with a larger
    // buffer signs the same bytes.
    rv = FinalInput(op, abIn, &ulInLen);
    if (rv == QVR_OK) rv = KeepOrEnd(op.key.pKey->Sign(abIn, ulInLen, pbSignature, pulSignatureLen), false, &bKeep);
  }
  if (!bKeep) ResetSignOp(op);
  return rv;
}

// Signs the data itself, unhashed, for a signature from which it can be recovered. It needs a slot
// opened by SignRecoverInit.
uint32_t CSession::SignRecover(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbSignature,
                               uint32_t* pulSignatureLen) {
  SSignOp& op = m_sign;
  if (!op.bActive || !op.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  if (op.bUpdate) return QVR_OPERATION_ACTIVE;
  uint32_t rv = CKR_OK;
  if (Removed()) {
    rv = QVR_DEVICE_REMOVED;
  } else if (pbData == nullptr || pulSignatureLen == nullptr || ulLen == 0) {
    rv = QVR_INVALID_PARAM;
  } else if (op.ulMechanism != CKM_RSA_PKCS && op.ulMechanism != CKM_RSA_X_509) {
    rv = CKR_MECHANISM_INVALID;
  }
  if (rv != CKR_OK) {
    ResetSignOp(op);
    return rv;
  }
  bool bKeep = false;
  if (pbSignature == nullptr) {
    rv = SignatureLength(op, pulSignatureLen);
    bKeep = rv == CKR_OK;
  } else {
    rv = KeepOrEnd(op.key.pKey->Sign(pbData, ulLen, pbSignature, pulSignatureLen), false, &bKeep);
  }
  if (!bKeep) ResetSignOp(op);
  return rv;
}

// One-shot verification. RSA is decided by the key; a MAC is computed anew and compared here.
uint32_t CSession::Verify(const uint8_t* pbData, uint32_t ulLen, const uint8_t* pbSignature,
                          uint32_t ulSignatureLen) {
  SSignOp& op = m_verify;
  if (!op.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (op.bUpdate) return QVR_OPERATION_ACTIVE;
  if (op.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  if (Removed()) {
    ResetSignOp(op);
    return QVR_DEVICE_REMOVED;
  }
  if (pbData == nullptr || pbSignature == nullptr || ulSignatureLen == 0) {
    ResetSignOp(op);
    return QVR_INVALID_PARAM;
  }
  uint32_t rv = CKR_OK;
  if (op.bKeyMechanism) {
    bool bKeep = false;
    if (IsHashSign(op.ulMechanism)) {
      uint8_t abInfo[kDigestInfoRoom] = {};
      uint32_t ulInfoLen = 0;
      // With empty data the hash is finished straight after init, giving the DigestInfo of an
      // empty message.
      rv = ulLen != 0 ? op.pHash->HashData(pbData, ulLen) : QVR_OK;
      if (rv == QVR_OK) rv = HashToDigestInfo(op, true, abInfo, &ulInfoLen);
      if (rv == QVR_OK) rv = KeepOrEnd(op.key.pKey->Verify(abInfo, ulInfoLen, pbSignature, ulSignatureLen), false, &bKeep);
    } else {
      rv = KeepOrEnd(op.key.pKey->Verify(pbData, ulLen, pbSignature, ulSignatureLen), false, &bKeep);
    }
    if (!bKeep) ResetSignOp(op);
    return rv;
  }
  rv = _ComputeHMAC(op, pbData, ulLen);
  if (rv != CKR_OK) return rv;
  uint8_t abMac[kMaxHash] = {};
  uint32_t ulMacLen = sizeof(abMac);
  rv = op.pHash->GetHashParam(QV_HP_HASHVAL, abMac, &ulMacLen);
  uint32_t ulExpected = FullMacLength(op.ulMechanism);
  // A general-length MAC takes its expected length from a parameter of exactly four bytes. With
  // another size ulExpected stays 0, and the comparison below fails.
  if (ulExpected == 0 && op.param.size() == sizeof(uint32_t)) std::memcpy(&ulExpected, op.param.data(), sizeof(uint32_t));
  // The three lengths must agree before bytes are compared, so SameBytes cannot read past the
  // caller's signature. For CKM_SHA256_HMAC_GENERAL, a parameter of 32 and a 32-byte signature
  // reach the comparison; a parameter of 16 is a mismatch.
  const bool bSame = rv == QVR_OK && ulMacLen == ulSignatureLen && ulMacLen == ulExpected &&
                     SameBytes(abMac, pbSignature, ulMacLen);
  plat::SecureWipe(abMac, sizeof(abMac));
  ResetSignOp(op);
  if (rv != QVR_OK) return rv;
  return bSame ? CKR_OK : QVR_SIGNATURE_MISMATCH;
}

// Checks a signature over the data fed by updates. A null or empty signature counts as a mismatch
// and ends the operation.
uint32_t CSession::VerifyFinal(const uint8_t* pbSignature, uint32_t ulSignatureLen) {
  SSignOp& op = m_verify;
  if (!op.bActive || op.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  uint32_t rv = CKR_OK;
  if (Removed()) {
    rv = QVR_DEVICE_REMOVED;
  } else if (pbSignature == nullptr || ulSignatureLen == 0) {
    rv = QVR_SIGNATURE_MISMATCH;
  } else if (op.ulMechanism != CKM_RSA_X_509 && !IsHashSign(op.ulMechanism)) {
    rv = CKR_MECHANISM_INVALID;
  }
  if (rv != CKR_OK) {
    ResetSignOp(op);
    return rv;
  }
  bool bKeep = false;
  uint8_t abIn[kDigestInfoRoom] = {};
  uint32_t ulInLen = 0;
  rv = FinalInput(op, abIn, &ulInLen);
  if (rv == QVR_OK) rv = KeepOrEnd(op.key.pKey->Verify(abIn, ulInLen, pbSignature, ulSignatureLen), false, &bKeep);
  if (!bKeep) ResetSignOp(op);
  return rv;
}

// Recovers the signed data from a CKM_RSA_PKCS signature. The result goes to a local buffer first,
// so the caller's is written only once length and outcome are known.
uint32_t CSession::VerifyRecover(const uint8_t* pbSignature, uint32_t ulSignatureLen, uint8_t* pbData,
                                 uint32_t* pulDataLen) {
  SSignOp& op = m_verify;
  if (!op.bActive || !op.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  if (op.bUpdate) return QVR_OPERATION_ACTIVE;
  if (Removed()) {
    ResetSignOp(op);
    return QVR_DEVICE_REMOVED;
  }
  if (pbSignature == nullptr || pulDataLen == nullptr || ulSignatureLen == 0) {
    ResetSignOp(op);
    return QVR_SIGNATURE_MISMATCH;
  }
  uint32_t ulBits = 0;
  uint32_t ulField = sizeof(ulBits);
  if (op.key.pKey->GetKeyParam(QV_KP_BLOCKLEN, reinterpret_cast<uint8_t*>(&ulBits), &ulField) != QVR_OK) {
    ResetSignOp(op);
    return QVR_SIGNATURE_MISMATCH;
  }
  if (op.ulMechanism == CKM_RSA_X_509) return QVR_INVALID_PARAM;
  if (op.ulMechanism != CKM_RSA_PKCS) {
    ResetSignOp(op);
    return QVR_INVALID_PARAM;
  }
  // The caller must offer room for a whole block, even if the recovered data is shorter: a block
  // length of 1024 bits asks for 128 bytes. The operation stays open for the retry.
  if (*pulDataLen < ulBits / 8) {
    *pulDataLen = ulBits / 8;
    return QVR_BUFFER_TOO_SMALL;
  }
  uint8_t abOut[kDigestInfoRoom] = {};
  uint32_t ulOutLen = sizeof(abOut);
  const uint32_t rv = op.key.pKey->VerifyRecover(pbSignature, ulSignatureLen, abOut, &ulOutLen, 1);
  if (rv != QVR_OK || ulOutLen > sizeof(abOut)) {
    ResetSignOp(op);
    return rv != QVR_OK ? rv : QVR_FAILED;
  }
  if (ulOutLen > *pulDataLen) {
    *pulDataLen = ulOutLen;
    return QVR_BUFFER_TOO_SMALL;
  }
  *pulDataLen = ulOutLen;
  // A null pbData with a sufficient length gets the exact length, and the operation stays open for
  // the call that fetches the data.
  if (pbData == nullptr) return CKR_OK;
  std::memcpy(pbData, abOut, ulOutLen);
  ResetSignOp(op);
  return CKR_OK;
}

// ---- HMAC ----

uint32_t CSession::_ComputeHMAC(SSignOp& op, const uint8_t* pbData, uint32_t ulLen) {
  // Computes H((K0 ^ 0x5C..) | H((K0 ^ 0x36..) | data)) and leaves the result in op.pHash, where
  // the caller reads it with QV_HP_HASHVAL. The hash is restarted for each stage, so whatever it
  // held before is lost.
  const uint32_t ulAlg = MechanismToHashAlg(op.ulMechanism);
  plat::CSecureBuffer value(kMaxKeyValue);
  uint32_t ulValueLen = kMaxKeyValue;
  uint32_t rv = op.key.pKey->Export(0, value.data(), &ulValueLen);
  if (rv != QVR_OK) return rv;
  if (ulValueLen > kMaxKeyValue) return QVR_INVALID_PARAM;
  IHash* pHash = op.pHash;
  plat::CSecureBuffer k0(kHmacBlock);
  // A key longer than a block is replaced by its hash: 100 bytes under SHA-256 become 32. A key of
  // exactly 64 bytes is used as it is. Shorter contents must be followed by zeros, which only the
  // fresh buffer can provide, as just the leading bytes are written.
  if (ulValueLen > kHmacBlock) {
    uint32_t ulHashLen = kHmacBlock;
    rv = pHash->Init(ulAlg);
    if (rv == QVR_OK) rv = pHash->HashData(value.data(), ulValueLen);
    if (rv == QVR_OK) rv = pHash->GetHashParam(QV_HP_HASHVAL, k0.data(), &ulHashLen);
    if (rv != QVR_OK) return rv;
  } else {
    std::memcpy(k0.data(), value.data(), ulValueLen);
  }
  plat::CSecureBuffer pad(kHmacBlock);
  for (uint32_t i = 0; i < kHmacBlock; ++i) pad.data()[i] = static_cast<uint8_t>(k0.data()[i] ^ 0x36);
  plat::CSecureBuffer inner(kMaxHash);
  uint32_t ulInnerLen = kMaxHash;
  rv = pHash->Init(ulAlg);
  if (rv == QVR_OK) rv = pHash->HashData(pad.data(), kHmacBlock);
  if (rv == QVR_OK && ulLen != 0) rv = pHash->HashData(pbData, ulLen);
  // The inner hash has to be read out before the next Init, because the outer stage uses the same
  // hash object.
  if (rv == QVR_OK) rv = pHash->GetHashParam(QV_HP_HASHVAL, inner.data(), &ulInnerLen);
  if (rv != QVR_OK) return rv;
  // The outer pad is made from k0 again, overwriting the inner pad in the same buffer.
  for (uint32_t i = 0; i < kHmacBlock; ++i) pad.data()[i] = static_cast<uint8_t>(k0.data()[i] ^ 0x5C);
  rv = pHash->Init(ulAlg);
  if (rv == QVR_OK) rv = pHash->HashData(pad.data(), kHmacBlock);
  if (rv == QVR_OK) rv = pHash->HashData(inner.data(), ulInnerLen);
  return rv;
}

}  // namespace QVK640
