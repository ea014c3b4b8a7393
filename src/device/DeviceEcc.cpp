// SM2 card operations: signing with a key file (in the form the card
// accepts, learnt once per object) or with an external key, encryption with
// an external key, decryption with a key file or an external key, and the
// three steps of SM2 key agreement, in which the card derives the session
// key and hands it back.
//
// Cipher text on the card's side: the card answers C1 C2 C3 (X Y, the cipher
// bytes, the hash) and takes C1 C3 first, the cipher bytes after them.

#include <cstring>

#include "device/Device.h"
#include "device/KeyConvert.h"
#include "device/ShortApdu.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kClaProprietary = 0x80;
constexpr uint8_t kClaIso = 0x00;
constexpr uint8_t kInsSignWithFile = 0xCB;  // 00 CB 01 00: the one-command form
constexpr uint8_t kInsPrivateOp = 0xCA;
constexpr uint8_t kInsEccEncrypt = 0xEA;
constexpr uint8_t kInsEccDecrypt = 0xE8;
constexpr uint8_t kInsAgreementStart = 0xC7;
constexpr uint8_t kInsAgreementRespond = 0xC8;
constexpr uint8_t kInsAgreementFinish = 0xC9;

constexpr uint8_t kP1ChooseFile = 0x02;
constexpr uint8_t kP1Data = 0x00;
constexpr uint8_t kP1ExternalSm2Key = 0x82;
constexpr uint8_t kP1ExternalDecrypt = 0x81;

constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwInsNotSupported = 0x6D00;

// m_ulEccSignForm.
constexpr uint32_t kSignFormUnknown = 3;
constexpr uint32_t kSignFormOneCommand = 1;
constexpr uint32_t kSignFormChained = 2;

constexpr uint32_t kCoordLen = 32;
constexpr uint32_t kFieldLen = 64;  // a coordinate field of the GM/T 0016 blobs
constexpr uint32_t kPointLen = 2 * kCoordLen;
constexpr uint32_t kScalarLen = 32;
constexpr uint32_t kHashLen = 32;
constexpr uint32_t kSignatureLen = 64;
constexpr uint32_t kMaxPlainLen = 256;
constexpr uint8_t kTagPrivateScalar = 0x64;  // 'd'
constexpr uint32_t kAgreementValueLen = 32;

// A signature reply is r || s, nothing more and nothing less.
QVRESULT CopySignature(const CCardReply& reply, uint8_t* pbSignature) {
  if (reply.Len() != kSignatureLen) {
    QVLOG_ERR("CDevice::EccSign failed: a signature of %u bytes. rv = 0x%08x", reply.Len(),
              QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  memcpy(pbSignature, reply.Data(), kSignatureLen);
  return QVR_OK;
}

// The last 32 bytes of a right-aligned 64-byte coordinate field.
const uint8_t* Coordinate(const uint8_t* pbField) { return pbField + (kFieldLen - kCoordLen); }

// The cipher bytes after a decryption's first command, with the card's
// answers to the last one mapped: a key that does not open the cipher text
// (6985, 6A80) is a data error.
QVRESULT SendCipherBytes(IDevice* pDevice, const uint8_t* pbCipher, uint32_t ulLen,
                         CCardReply& reply) {
  SChainResult result =
      SendChainRest(pDevice, kClaProprietary, kInsEccDecrypt, kP1Data, pbCipher, ulLen, reply);
  if (result.bLastCommand && (result.rv == QvCardStatus(kSwConditionsNotSatisfied) ||
                              result.rv == QvCardStatus(kSwWrongData))) {
    return QVR_DATA_ERROR;
  }
  return result.rv;
}

// An ID with its length byte; false when the command has no room for it.
bool AppendId(CShortApdu& command, const uint8_t* pbId, uint32_t ulIdLen) {
  return ulIdLen <= QV_MAX_SHORT_LC && command.AppendByte(static_cast<uint8_t>(ulIdLen)) &&
         command.Append(pbId, ulIdLen);
}

// The agreed key at reply byte ulAt (its length byte) into the caller's key
// buffer. The length is left as it was when the key does not fit.
QVRESULT CopyAgreedKey(const CCardReply& reply, uint32_t ulAt, uint8_t* pbKey,
                       uint32_t* pulKeyLen) {
  if (reply.Len() <= ulAt || reply.Len() - ulAt - 1 < reply.Data()[ulAt]) return QVR_DATA_ERROR;
  const uint32_t ulKeyLen = reply.Data()[ulAt];
  if (ulKeyLen > *pulKeyLen) return QVR_BUFFER_TOO_SMALL;
  memcpy(pbKey, reply.Data() + ulAt + 1, ulKeyLen);
  *pulKeyLen = ulKeyLen;
  return QVR_OK;
}

}  // namespace

QVRESULT CDevice::EccSignData(uint16_t wPriFileId, const uint8_t* pbHash, uint32_t ulHashLen,
                              uint8_t* pbSignature) {
  if (pbHash == nullptr || ulHashLen != kHashLen || pbSignature == nullptr) {
    return QVR_INVALID_PARAM;
  }
  CCardReply reply;
  if (m_ulEccSignForm == kSignFormUnknown || m_ulEccSignForm == kSignFormOneCommand) {
    CShortApdu sign(kClaIso, kInsSignWithFile, 0x01, 0x00);
    sign.AppendBE16(wPriFileId);
    sign.Append(pbHash, kHashLen);
    const QVRESULT rv = reply.Send(this, sign);
    if (rv != QvCardStatus(kSwInsNotSupported)) {
      m_ulEccSignForm = kSignFormOneCommand;
      return rv == QVR_OK ? CopySignature(reply, pbSignature) : rv;
    }
    // This card does not know the one-command form: from now on only the
    // chained one is used.
    m_ulEccSignForm = kSignFormChained;
  }
  CShortApdu choose(kClaProprietary, kInsPrivateOp, kP1ChooseFile, 0x00);
  choose.AppendBE16(wPriFileId);
  QVRESULT rv = reply.Send(this, choose);
  if (rv == QvCardStatus(kSwConditionsNotSatisfied)) return QVR_KEY_NOT_FOUND;
  if (rv != QVR_OK) return rv;
  rv = reply.Send(this, CShortApdu(kClaProprietary, kInsPrivateOp, kP1Data, QV_CHAIN_FIRST));
  if (rv != QVR_OK) return rv;
  CShortApdu last(kClaProprietary, kInsPrivateOp, kP1Data, QV_CHAIN_LAST);
  last.Append(pbHash, kHashLen);
  rv = reply.Send(this, last);
  if (rv != QVR_OK) return rv;
  return CopySignature(reply, pbSignature);
}

QVRESULT CDevice::ExtEccSign(const uint8_t* pbPriKey, uint32_t ulPriKeyLen, const uint8_t* pbHash,
                             uint32_t ulHashLen, uint8_t* pbSignature) {
  if (pbPriKey == nullptr || ulPriKeyLen != kScalarLen || pbHash == nullptr ||
      ulHashLen != kHashLen || pbSignature == nullptr) {
    return QVR_INVALID_PARAM;
  }
  CCardReply reply;
  QVRESULT rv =
      reply.Send(this, CShortApdu(kClaProprietary, kInsPrivateOp, kP1ExternalSm2Key, 0x00));
  if (rv != QVR_OK) return rv;
  {
    CShortApdu key(kClaProprietary, kInsPrivateOp, kP1ExternalSm2Key, QV_CHAIN_LAST);
    key.AppendByte(kTagPrivateScalar);
    key.AppendByte(static_cast<uint8_t>(kScalarLen));
    key.Append(pbPriKey, kScalarLen);
    rv = reply.Send(this, key);
    if (rv != QVR_OK) return rv;
  }
  CShortApdu hash(kClaProprietary, kInsPrivateOp, kP1Data, QV_CHAIN_FIRST);
  hash.Append(pbHash, kHashLen);
  rv = reply.Send(this, hash);
  if (rv != QVR_OK) return rv;
  rv = reply.Send(this, CShortApdu(kClaProprietary, kInsPrivateOp, kP1Data, QV_CHAIN_LAST));
  if (rv != QVR_OK) return rv;
  return CopySignature(reply, pbSignature);
}

QVRESULT CDevice::ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbPlain,
                                uint32_t ulPlainLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pbPlain == nullptr || pPubKey == nullptr || pPubKey->BitLen != QV_ECC_BITS ||
      ulPlainLen > kMaxPlainLen || pulOutLen == nullptr) {
    return QVR_INVALID_PARAM;
  }
  uint8_t abTaggedKey[QV_ECC_CARD_PUBKEY_LEN];
  QVRESULT rv = EccPubKeyBlobToTLV(pPubKey, abTaggedKey, sizeof abTaggedKey);
  if (rv != QVR_OK) return rv;

  CCardReply first;
  CCardReply last;
  for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
    CShortApdu key(kClaProprietary, kInsEccEncrypt, 0x00, QV_CHAIN_FIRST);
    key.Append(abTaggedKey, sizeof abTaggedKey);
    rv = first.Send(this, key);
    if (rv != QVR_OK) return rv;
    const SChainResult result =
        SendChainRest(this, kClaProprietary, kInsEccEncrypt, 0x00, pbPlain, ulPlainLen, last);
    rv = result.rv;
    if (!result.bLastCommand || rv != QvCardStatus(kSwWrongData)) break;
    // The card refuses a cipher text now and then; the whole sequence runs
    // once more.
    if (nAttempt == 0) QVLOG_WRN("CDevice::ExtECCEncrypt[Len:%d] failed. Retry.", ulPlainLen);
  }
  if (rv != QVR_OK) return rv;

  const uint32_t ulTotal = first.Len() + last.Len();
  if (pbOut != nullptr) {
    if (*pulOutLen < ulTotal) return QVR_BUFFER_TOO_SMALL;
    if (first.Len() != 0) memcpy(pbOut, first.Data(), first.Len());
    if (last.Len() != 0) memcpy(pbOut + first.Len(), last.Data(), last.Len());
  }
  *pulOutLen = ulTotal;
  return QVR_OK;
}

QVRESULT CDevice::EccDecrypt(uint16_t wPriFileId, const ECCCIPHERBLOB* pCipher, uint8_t* pbPlain,
                             uint32_t* pulPlainLen) {
  if (pCipher == nullptr || pbPlain == nullptr || pulPlainLen == nullptr ||
      pCipher->CipherLen > kMaxPlainLen) {
    return QVR_INVALID_PARAM;
  }
  CShortApdu first(kClaProprietary, kInsEccDecrypt, 0x00, QV_CHAIN_FIRST);
  first.AppendBE16(wPriFileId);
  first.Append(Coordinate(pCipher->XCoordinate), kCoordLen);
  first.Append(Coordinate(pCipher->YCoordinate), kCoordLen);
  first.Append(pCipher->HASH, kHashLen);
  CCardReply reply;
  QVRESULT rv = reply.Send(this, first);
  if (rv == QvCardStatus(kSwConditionsNotSatisfied)) return QVR_KEY_NOT_FOUND;
  if (rv != QVR_OK) return rv;
  // The cipher bytes run past the declared one-byte array, over the room
  // the caller's blob has for CipherLen of them.
  const uint8_t* pbCipher =
      reinterpret_cast<const uint8_t*>(pCipher) + offsetof(ECCCIPHERBLOB, Cipher);
  rv = SendCipherBytes(this, pbCipher, pCipher->CipherLen, reply);
  if (rv != QVR_OK) return rv;
  return CopyReplyOut(reply, pbPlain, pulPlainLen);
}

QVRESULT CDevice::ExtECCDecrypt(const uint8_t* pbPriKey, uint32_t ulPriKeyLen, const uint8_t* pbC1,
                                uint32_t ulC1Len, const uint8_t* pbC2, uint32_t ulC2Len,
                                const uint8_t* pbC3, uint32_t ulC3Len, uint8_t* pbPlain,
                                uint32_t* pulPlainLen) {
  if (pbPriKey == nullptr || pbC1 == nullptr || pbC2 == nullptr || pbC3 == nullptr ||
      pbPlain == nullptr || pulPlainLen == nullptr || ulPriKeyLen != kScalarLen ||
      ulC1Len != kPointLen || ulC3Len != kHashLen || ulC2Len > kMaxPlainLen) {
    return QVR_INVALID_PARAM;
  }
  if (*pulPlainLen < ulC2Len) return QVR_BUFFER_TOO_SMALL;
  CShortApdu first(kClaProprietary, kInsEccDecrypt, kP1ExternalDecrypt, 0x00);
  first.AppendByte(kTagPrivateScalar);
  first.AppendByte(static_cast<uint8_t>(kScalarLen));
  first.Append(pbPriKey, kScalarLen);
  first.Append(pbC1, kPointLen);
  first.Append(pbC3, kHashLen);
  CCardReply reply;
  QVRESULT rv = reply.Send(this, first);
  if (rv != QVR_OK) return rv;
  const SChainResult result =
      SendChainRest(this, kClaProprietary, kInsEccDecrypt, kP1Data, pbC2, ulC2Len, reply);
  if (result.rv != QVR_OK) return result.rv;
  // The capacity was checked against the cipher length; the plaintext the
  // card gives must fit it too.
  rv = CopyReplyOut(reply, pbPlain, pulPlainLen);
  return rv == QVR_BUFFER_TOO_SMALL ? QVR_DATA_ERROR : rv;
}

QVRESULT CDevice::GenerateAgreementDataWithECC(uint8_t* pbValue, uint32_t ulValueCap,
                                               uint8_t* pbTempPubKey) {
  if (pbValue == nullptr || pbTempPubKey == nullptr || ulValueCap < kAgreementValueLen) {
    QVLOG_ERR("CDevice::GenerateAgreementDataWithECC QVR_INVALID_PARAM. rv = 0x%08x",
              QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  CCardReply reply;
  const QVRESULT rv = reply.Send(this, CShortApdu(kClaIso, kInsAgreementStart, 0x00, 0x00));
  if (rv != QVR_OK) return rv;
  if (reply.Len() < kPointLen + kAgreementValueLen) return QVR_DATA_ERROR;
  memcpy(pbTempPubKey, reply.Data(), kPointLen);
  memcpy(pbValue, reply.Data() + kPointLen, kAgreementValueLen);
  return QVR_OK;
}

QVRESULT CDevice::GenerateAgreementDataAndKeyWithECC(
    uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulAlgByte, uint16_t wPubFileId,
    uint16_t wPriFileId, const uint8_t* pbSponsorPubKey, const uint8_t* pbSponsorTempPubKey,
    uint8_t* pbTempPubKey, const uint8_t* pbID, uint32_t ulIDLen, const uint8_t* pbSponsorID,
    uint32_t ulSponsorIDLen) {
  CShortApdu respond(kClaIso, kInsAgreementRespond, 0x00, 0x00);
  bool bValid = pbKey != nullptr && pulKeyLen != nullptr && pbSponsorPubKey != nullptr &&
                pbSponsorTempPubKey != nullptr && pbTempPubKey != nullptr && pbID != nullptr &&
                pbSponsorID != nullptr && ulAlgByte != 0 && ulAlgByte <= 0xFF && *pulKeyLen != 0 &&
                ulIDLen != 0 && ulSponsorIDLen != 0;
  // Both IDs travel in the one command: the sponsor's (the initiator's)
  // first. IDs that would not fit its Lc are refused.
  bValid = bValid && respond.Append(pbSponsorPubKey, kPointLen) &&
           respond.Append(pbSponsorTempPubKey, kPointLen) && respond.AppendBE16(wPubFileId) &&
           respond.AppendBE16(wPriFileId) && respond.AppendByte(static_cast<uint8_t>(ulAlgByte)) &&
           AppendId(respond, pbSponsorID, ulSponsorIDLen) && AppendId(respond, pbID, ulIDLen);
  if (!bValid) {
    QVLOG_ERR("CDevice::GenerateAgreementDataAndKeyWithECC QVR_INVALID_PARAM. rv = 0x%08x",
              QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  CCardReply reply;
  QVRESULT rv = reply.Send(this, respond);
  if (rv != QVR_OK) return rv;
  if (reply.Len() < kPointLen) return QVR_DATA_ERROR;
  rv = CopyAgreedKey(reply, kPointLen, pbKey, pulKeyLen);
  if (rv == QVR_OK) memcpy(pbTempPubKey, reply.Data(), kPointLen);
  return rv;
}

QVRESULT CDevice::GenerateKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulAlgByte,
                                     uint16_t wPubFileId, uint16_t wPriFileId,
                                     const uint8_t* pbValue, uint32_t /*ulValueLen*/,
                                     const uint8_t* pbPubKey, const uint8_t* pbTempPubKey,
                                     const uint8_t* pbIDA, uint32_t ulIDALen, const uint8_t* pbIDB,
                                     uint32_t ulIDBLen) {
  CShortApdu finish(kClaIso, kInsAgreementFinish, 0x00, 0x00);
  bool bValid = pbKey != nullptr && pulKeyLen != nullptr && pbValue != nullptr &&
                pbPubKey != nullptr && pbTempPubKey != nullptr && pbIDA != nullptr &&
                pbIDB != nullptr && ulAlgByte != 0 && ulAlgByte <= 0xFF && *pulKeyLen != 0 &&
                ulIDALen != 0 && ulIDBLen != 0;
  // ID B is the initiator's own and goes first, ID A (the responder's)
  // after it; IDs that would not fit the Lc are refused.
  bValid = bValid && finish.Append(pbPubKey, kPointLen) && finish.Append(pbTempPubKey, kPointLen) &&
           finish.Append(pbValue, kAgreementValueLen) && finish.AppendBE16(wPubFileId) &&
           finish.AppendBE16(wPriFileId) && finish.AppendByte(static_cast<uint8_t>(ulAlgByte)) &&
           AppendId(finish, pbIDB, ulIDBLen) && AppendId(finish, pbIDA, ulIDALen);
  if (!bValid) {
    QVLOG_ERR("CDevice::GenerateKeyWithECC QVR_INVALID_PARAM. rv = 0x%08x", QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  CCardReply reply;
  const QVRESULT rv = reply.Send(this, finish);
  if (rv != QVR_OK) return rv;
  return CopyAgreedKey(reply, 0, pbKey, pulKeyLen);
}
