// Key pairs and the RSA card operations: key-pair generation into a
// container's key files and the public key read back, the export of a whole
// RSA key pair, the private-key operation of a key file (signing and
// decryption), the public-key operation with a key file or with a key sent
// in the commands, the private-key operation with an external key, and the
// verification of signatures.
//
// Command convention: INS C6 is the public-key operation, CA the private-key
// operation. P1 02 chooses a private-key file, P1 00 and 01 carry data for
// the chosen key, P1 80 carries an external key; P2 numbers the pieces of a
// chain (00 first, 01 middle, 02 last).

#include <cstring>

#include "crypto/AlgID.h"
#include "device/Device.h"
#include "device/KeyConvert.h"
#include "device/ShortApdu.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kClaProprietary = 0x80;
constexpr uint8_t kInsPublicOp = 0xC6;
constexpr uint8_t kInsPrivateOp = 0xCA;
constexpr uint8_t kInsGenKeyPair = 0xCE;
constexpr uint8_t kInsEccVerify = 0xE6;
constexpr uint8_t kInsEccEncrypt = 0xEA;
constexpr uint8_t kInsEccDecrypt = 0xE8;

constexpr uint8_t kP1ChooseFile = 0x02;
constexpr uint8_t kP1Data = 0x00;
constexpr uint8_t kP1ExtData = 0x01;  // data after an external public key, or a file's in this form
constexpr uint8_t kP1HeldValue = 0x03;  // sign the value the card holds
constexpr uint8_t kP1ExternalKey = 0x80;
constexpr uint8_t kP1FileOp = 0x81;       // one-command key-file operation
constexpr uint8_t kClaFileVerify = 0x8C;  // the RSA branch of VerifyWithKeyFile

constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;
constexpr uint16_t kSwWrongP1P2 = 0x6A86;

// Key generation: card codes and the time modes of the long computations.
constexpr uint8_t kGenCodeRsa1024 = 0x00;
constexpr uint8_t kGenCodeRsa2048 = 0x01;
constexpr uint8_t kGenCodeSm2 = 0x80;
constexpr uint32_t kTimeModeGenRsa1024 = 0x02000002;
constexpr uint32_t kTimeModeGenRsa2048 = 0x02000003;
constexpr uint32_t kTimeModeGenSm2 = 2;

// Public-key file forms: the items' total length from the first item's
// length byte, and the exported form's length (every item's length grows to
// two bytes).
constexpr uint32_t kItemsRsa1024 = 136;  // 'n' 80 n(128) 'e' 04 e(4)
constexpr uint32_t kItemsRsa2048 = 264;  // 'n' 00 n(256) 'e' 04 e(4)
constexpr uint32_t kItemsSm2 = 68;       // 'x' 20 X(32) 'y' 20 Y(32)
constexpr uint32_t kMaxExportedLen = kItemsRsa2048 + 2;

constexpr uint32_t kSm2TaggedKeyLen = QV_ECC_CARD_PUBKEY_LEN;
constexpr uint8_t kSm2CoordLenByte = 0x20;  // byte 1 of an SM2 public-key file
constexpr uint32_t kSm2HashLen = 32;
constexpr uint32_t kSm2SignatureLen = 64;

// GenExtRSAKey: the eight items of a key pair read out one by one.
constexpr uint32_t kExtRsaItems = 8;
constexpr uint32_t kExtRsaWorkLen = 2048;
constexpr uint8_t kTagPrivateExponent = 'd';
constexpr uint8_t kTagP = 'p';
constexpr uint8_t kTagQ = 'q';
constexpr uint8_t kTagE = 'e';
constexpr uint32_t kPublicExponentLen = 4;

bool IsRsaBlockLen(uint32_t n) { return n == 128 || n == 256; }

uint32_t ItemValueLen(uint8_t bLenByte) { return bLenByte == 0 ? 256 : bLenByte; }

// The key items of a public-key file in the exported form: tag, two-byte
// big-endian length, value. The file's byte 1 gives the items' total T; the
// items must fill exactly T bytes of the file and give exactly T + 2 bytes,
// else QVR_KEY_NOT_LOADED (a file never written, which reads as zeros, is
// one of these). pbOut holds kMaxExportedLen bytes and is not pbFile.
QVRESULT ReencodeKeyItems(const uint8_t* pbFile, uint32_t ulFileLen, uint8_t* pbOut,
                          uint32_t* pulOutLen) {
  if (ulFileLen < 2) return QVR_KEY_NOT_LOADED;
  uint32_t ulTotal = 0;
  switch (pbFile[1]) {
    case 0x80:
      ulTotal = kItemsRsa1024;
      break;
    case 0x00:
      ulTotal = kItemsRsa2048;
      break;
    case kSm2CoordLenByte:
      ulTotal = kItemsSm2;
      break;
    default:
      return QVR_KEY_NOT_LOADED;
  }
  if (ulTotal > ulFileLen) return QVR_KEY_NOT_LOADED;
  const uint32_t ulOutLen = ulTotal + 2;
  uint32_t ulIn = 0;
  uint32_t ulOut = 0;
  while (ulIn < ulTotal) {
    if (ulTotal - ulIn < 2) return QVR_KEY_NOT_LOADED;
    const uint32_t ulValueLen = ItemValueLen(pbFile[ulIn + 1]);
    if (ulValueLen > ulTotal - ulIn - 2 || 3 + ulValueLen > ulOutLen - ulOut) {
      return QVR_KEY_NOT_LOADED;
    }
    pbOut[ulOut] = pbFile[ulIn];
    pbOut[ulOut + 1] = static_cast<uint8_t>(ulValueLen >> 8);
    pbOut[ulOut + 2] = static_cast<uint8_t>(ulValueLen);
    memcpy(pbOut + ulOut + 3, pbFile + ulIn + 2, ulValueLen);
    ulIn += 2 + ulValueLen;
    ulOut += 3 + ulValueLen;
  }
  if (ulOut != ulOutLen) return QVR_KEY_NOT_LOADED;
  *pulOutLen = ulOutLen;
  return QVR_OK;
}

// The first command of a sequence that chooses a key file: 6985 means the
// key is not there (or not of the kind asked for).
QVRESULT ChooseKeyFile(IDevice* pDevice, uint8_t bIns, uint8_t bP1, uint16_t wFileId) {
  CShortApdu choose(kClaProprietary, bIns, bP1, 0x00);
  choose.AppendBE16(wFileId);
  CCardReply reply;
  const QVRESULT rv = reply.Send(pDevice, choose);
  return rv == QvCardStatus(kSwConditionsNotSatisfied) ? QVR_KEY_NOT_FOUND : rv;
}

// The external-key sequence: the key in chained pieces under P1 80, then
// one 128- or 256-byte block (two commands, P2 00 and 02). INS C6 runs the
// public-key operation (data under P1 01), CA the private-key operation
// (data under P1 00).
SChainResult ExternalKeySequence(IDevice* pDevice, uint8_t bIns, const uint8_t* pbKey,
                                 uint32_t ulKeyLen, const uint8_t* pbData, uint32_t ulDataLen,
                                 CCardReply& reply) {
  if (pbKey == nullptr || ulKeyLen == 0 || pbData == nullptr || !IsRsaBlockLen(ulDataLen)) {
    return {QVR_INVALID_PARAM, false};
  }
  SChainResult result =
      SendChain(pDevice, kClaProprietary, bIns, kP1ExternalKey, pbKey, ulKeyLen, reply);
  if (result.rv != QVR_OK) return {result.rv, false};
  const uint8_t bP1 = bIns == kInsPublicOp ? kP1ExtData : kP1Data;
  CShortApdu first(kClaProprietary, bIns, bP1, QV_CHAIN_FIRST);
  first.Append(pbData, QV_CHAIN_PIECE_LEN);
  QVRESULT rv = reply.Send(pDevice, first);
  if (rv != QVR_OK) return {rv, false};
  CShortApdu last(kClaProprietary, bIns, bP1, QV_CHAIN_LAST);
  last.Append(pbData + QV_CHAIN_PIECE_LEN, ulDataLen - QV_CHAIN_PIECE_LEN);
  return {reply.Send(pDevice, last), true};
}

// A recovered RSA block bound to the value it must carry: its first ulValueLen
// bytes equal pbValue.
QVRESULT CompareRecovered(const CCardReply& recovered, const uint8_t* pbValue,
                          uint32_t ulValueLen) {
  if (recovered.Len() < ulValueLen || memcmp(recovered.Data(), pbValue, ulValueLen) != 0) {
    return QVR_VERIFY_FAILED;
  }
  return QVR_OK;
}

// 80 E6 80 00 A4: tagged key, e, r || s; the card decides.
QVRESULT Sm2VerifyCommand(IDevice* pDevice, const uint8_t* pbTaggedKey, const uint8_t* pbHash,
                          const uint8_t* pbSignature) {
  CShortApdu verify(kClaProprietary, kInsEccVerify, 0x80, 0x00);
  verify.Append(pbTaggedKey, kSm2TaggedKeyLen);
  verify.Append(pbHash, kSm2HashLen);
  verify.Append(pbSignature, kSm2SignatureLen);
  CCardReply reply;
  return reply.Send(pDevice, verify);
}

// SM2 with a key file, 80 EA (encrypt) or 80 E8 (decrypt): the file id and
// the data in one command when they fit its Lc, else a chain whose first
// command (P2 00) carries the file id and the first 128 bytes.
SChainResult SendSm2FileOperation(IDevice* pDevice, uint8_t bIns, uint16_t wFileId,
                                  const uint8_t* pbData, uint32_t ulLen, CCardReply& reply) {
  CShortApdu first(kClaProprietary, bIns, 0x00, QV_CHAIN_FIRST);
  first.AppendBE16(wFileId);
  if (first.Append(pbData, ulLen)) return {reply.Send(pDevice, first), true};
  first.Append(pbData, QV_CHAIN_PIECE_LEN);
  const QVRESULT rv = reply.Send(pDevice, first);
  if (rv != QVR_OK) return {rv, false};
  return SendChainRest(pDevice, kClaProprietary, bIns, 0x00, pbData + QV_CHAIN_PIECE_LEN,
                       ulLen - QV_CHAIN_PIECE_LEN, reply);
}

// The callers take ulInLen bytes as the result without a length back, so a
// reply of another length is refused rather than handed over short.
QVRESULT CopyExtRsaResult(const CCardReply& reply, uint32_t ulInLen, uint8_t* pbOut,
                          uint32_t ulOutCap) {
  if (ulOutCap < reply.Len()) return QVR_BUFFER_TOO_SMALL;
  if (reply.Len() != ulInLen) {
    QVLOG_ERR(
        "CDevice::ExtRSAKeyOperation failed: a %u-byte result for a %u-byte block. rv = 0x%08x",
        reply.Len(), ulInLen, QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  memcpy(pbOut, reply.Data(), reply.Len());
  return QVR_OK;
}

}  // namespace

QVRESULT CDevice::GenAsymKeyPair(uint32_t ulAlgId, uint16_t wPubFileId, uint16_t wPriFileId,
                                 uint8_t** ppbPubKey, uint32_t* pulPubKeyLen) {
  uint8_t bCode = 0;
  uint32_t dwTimeMode = 0;
  switch (ulAlgId) {
    case QV_ALG_RSA1024:
      bCode = kGenCodeRsa1024;
      dwTimeMode = kTimeModeGenRsa1024;
      break;
    case QV_ALG_RSA2048:
      bCode = kGenCodeRsa2048;
      dwTimeMode = kTimeModeGenRsa2048;
      break;
    case QV_ALG_SM2:
      bCode = kGenCodeSm2;
      dwTimeMode = kTimeModeGenSm2;
      break;
    default:
      return QVR_INVALID_PARAM;
  }
  if (ppbPubKey == nullptr || pulPubKeyLen == nullptr) return QVR_INVALID_PARAM;

  CShortApdu generate(kClaProprietary, kInsGenKeyPair, 0x01, 0x00);
  generate.AppendByte(bCode);
  generate.AppendBE16(wPriFileId);
  generate.AppendBE16(wPubFileId);
  CCardReply reply;
  QVRESULT rv = reply.Send(this, generate, dwTimeMode);
  if (rv != QVR_OK) {
    QVLOG_ERR("  GenAsymKeyPair#SendAPDU(80CE. wPriID:0x%04x. wPubID:0x%04x) failed.  rv = 0x%08x",
              wPriFileId, wPubFileId, rv);
    return rv;
  }
  rv = SelectFile(wPubFileId);
  if (rv != QVR_OK) {
    QVLOG_ERR("  GenAsymKeyPair#_SelectFile(%04x) failed.  rv = 0x%08x", wPubFileId, rv);
    return rv;
  }
  uint8_t* pbFile = nullptr;
  uint32_t ulFileLen = 0;
  rv = _ReadBinaryAfterSelectFile(&pbFile, &ulFileLen, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("  GenAsymKeyPair#_ReadBinaryAfterSelectFile(%04x) failed.  rv = 0x%08x", wPubFileId,
              rv);
    return rv;
  }
  uint8_t* pbOut = AllocBuffer(kMaxExportedLen);
  uint32_t ulOutLen = 0;
  rv = pbOut == nullptr ? QVR_NO_MEMORY : ReencodeKeyItems(pbFile, ulFileLen, pbOut, &ulOutLen);
  FreeBuffer(&pbFile);
  if (rv != QVR_OK) {
    FreeBuffer(&pbOut);
    QVLOG_ERR("  GenAsymKeyPair#ReencodeKeyItems(%04x) failed.  rv = 0x%08x", wPubFileId, rv);
    return rv;
  }
  *ppbPubKey = pbOut;
  *pulPubKeyLen = ulOutLen;
  return QVR_OK;
}

QVRESULT CDevice::ExportPublicKey(uint16_t wPubFileId, uint8_t* pbPubKey, uint32_t* pulPubKeyLen) {
  if (pbPubKey == nullptr || pulPubKeyLen == nullptr) return QVR_INVALID_PARAM;
  QVRESULT rv = SelectFile(wPubFileId);
  if (rv != QVR_OK) return rv;
  uint8_t* pbFile = nullptr;
  uint32_t ulFileLen = 0;
  rv = _ReadBinaryAfterSelectFile(&pbFile, &ulFileLen, 1);
  if (rv != QVR_OK) return rv;
  uint8_t abExported[kMaxExportedLen];
  uint32_t ulLen = 0;
  rv = ReencodeKeyItems(pbFile, ulFileLen, abExported, &ulLen);
  FreeBuffer(&pbFile);
  if (rv == QVR_OK && *pulPubKeyLen < ulLen) rv = QVR_BUFFER_TOO_SMALL;
  if (rv == QVR_OK) {
    memcpy(pbPubKey, abExported, ulLen);
    *pulPubKeyLen = ulLen;
  }
  return rv;
}

QVRESULT CDevice::AsymKeyOperation(uint32_t bPublic, uint32_t ulAlgId, uint16_t wFileId,
                                   const uint8_t* pbData, uint32_t ulLen) {
  if (pbData == nullptr || ulLen == 0) return QVR_INVALID_PARAM;
  uint8_t bIns = 0;
  uint8_t bP1 = 0;
  if (ulAlgId == QV_ALG_RSA1024 || ulAlgId == QV_ALG_RSA2048) {
    bIns = bPublic ? kInsPublicOp : kInsPrivateOp;
    bP1 = bPublic ? kP1ExternalKey : kP1FileOp;
  } else if (ulAlgId == QV_ALG_SM2) {
    bIns = bPublic ? kInsEccEncrypt : kInsEccDecrypt;
    bP1 = bPublic ? 0x00 : kP1FileOp;
  } else {
    return QVR_INVALID_PARAM;
  }
  CShortApdu command(kClaProprietary, bIns, bP1, 0x00);
  command.AppendBE16(wFileId);
  // One command: the file id and the data must fit its Lc.
  if (!command.Append(pbData, ulLen)) return QVR_INVALID_PARAM;
  CCardReply reply;
  return reply.Send(this, command);
}

QVRESULT CDevice::RSASignData(uint16_t wPriFileId, const uint8_t* pbData, uint32_t ulLen,
                              uint8_t* pbSignature, uint32_t* pulSignatureLen) {
  if (pulSignatureLen == nullptr || (pbData != nullptr && !IsRsaBlockLen(ulLen))) {
    return QVR_INVALID_PARAM;
  }
  QVRESULT rv = ChooseKeyFile(this, kInsPrivateOp, kP1ChooseFile, wPriFileId);
  if (rv != QVR_OK) return rv;
  CCardReply reply;
  if (pbData != nullptr) {
    rv = SendChain(this, kClaProprietary, kInsPrivateOp, kP1Data, pbData, ulLen, reply).rv;
  } else {
    rv = reply.Send(this, CShortApdu(kClaProprietary, kInsPrivateOp, kP1HeldValue, 0x00));
  }
  if (rv != QVR_OK) return rv;
  return CopyReplyOut(reply, pbSignature, pulSignatureLen);
}

QVRESULT CDevice::AsymEncrypt(uint16_t wPubFileId, const uint8_t* pbData, uint32_t ulLen,
                              uint8_t* pbOut, uint32_t* pulOutLen, uint32_t bRSA) {
  if (pbData == nullptr || pbOut == nullptr || ulLen == 0) return QVR_INVALID_HANDLE;
  if (pulOutLen == nullptr || (bRSA && !IsRsaBlockLen(ulLen))) return QVR_INVALID_PARAM;
  CCardReply reply;
  SChainResult result;
  if (bRSA) {
    result.rv = ChooseKeyFile(this, kInsPublicOp, kP1Data, wPubFileId);
    if (result.rv != QVR_OK) return result.rv;
    result = SendChain(this, kClaProprietary, kInsPublicOp, kP1Data, pbData, ulLen, reply);
    if (result.bLastCommand && result.rv == QvCardStatus(kSwConditionsNotSatisfied)) {
      result.rv = QVR_DATA_ERROR;
    }
  } else {
    result = SendSm2FileOperation(this, kInsEccEncrypt, wPubFileId, pbData, ulLen, reply);
    if (result.rv == QvCardStatus(kSwConditionsNotSatisfied)) result.rv = QVR_DATA_ERROR;
  }
  if (result.rv != QVR_OK) return result.rv;
  return CopyReplyOut(reply, pbOut, pulOutLen);
}

QVRESULT CDevice::AsymDecrypt(uint16_t wPriFileId, const uint8_t* pbData, uint32_t ulLen,
                              uint8_t* pbOut, uint32_t* pulOutLen, uint32_t bRSA) {
  if (pbData == nullptr || pbOut == nullptr || ulLen == 0) return QVR_INVALID_HANDLE;
  if (pulOutLen == nullptr || (bRSA && !IsRsaBlockLen(ulLen))) return QVR_INVALID_PARAM;
  CCardReply reply;
  SChainResult result;
  if (bRSA) {
    result.rv = ChooseKeyFile(this, kInsPrivateOp, kP1ChooseFile, wPriFileId);
    if (result.rv != QVR_OK) return result.rv;
    result = SendChain(this, kClaProprietary, kInsPrivateOp, kP1Data, pbData, ulLen, reply);
  } else {
    result = SendSm2FileOperation(this, kInsEccDecrypt, wPriFileId, pbData, ulLen, reply);
  }
  if (result.rv == QvCardStatus(kSwConditionsNotSatisfied)) return QVR_KEY_NOT_FOUND;
  if (result.rv != QVR_OK) return result.rv;
  return CopyReplyOut(reply, pbOut, pulOutLen);
}

QVRESULT CDevice::RSAKeyFileOperation(uint16_t wFileId, const uint8_t* pbIn, uint32_t ulInLen,
                                      uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pbIn == nullptr || pulOutLen == nullptr || !IsRsaBlockLen(ulInLen)) {
    return QVR_INVALID_PARAM;
  }
  QVRESULT rv = ChooseKeyFile(this, kInsPublicOp, kP1Data, wFileId);
  if (rv != QVR_OK) return rv;
  CCardReply reply;
  CShortApdu first(kClaProprietary, kInsPublicOp, kP1ExtData, QV_CHAIN_FIRST);
  first.Append(pbIn, QV_CHAIN_PIECE_LEN);
  rv = reply.Send(this, first);
  if (rv != QVR_OK) return rv;
  CShortApdu last(kClaProprietary, kInsPublicOp, kP1ExtData, QV_CHAIN_LAST);
  last.Append(pbIn + QV_CHAIN_PIECE_LEN, ulInLen - QV_CHAIN_PIECE_LEN);
  rv = reply.Send(this, last);
  if (rv != QVR_OK) return rv;
  return CopyReplyOut(reply, pbOut, pulOutLen);
}

QVRESULT CDevice::VerifySign(const uint8_t* pbPubKey, uint32_t ulPubKeyLen, const uint8_t* pbValue,
                             uint32_t ulValueLen, const uint8_t* pbSignature,
                             uint32_t ulSignatureLen) {
  if (pbPubKey == nullptr || pbValue == nullptr || pbSignature == nullptr) {
    return QVR_INVALID_PARAM;
  }
  if (ulSignatureLen < QV_CHAIN_PIECE_LEN) {
    if (ulSignatureLen != kSm2SignatureLen || ulValueLen != kSm2HashLen ||
        ulPubKeyLen != kSm2TaggedKeyLen) {
      return QVR_INVALID_PARAM;
    }
    return Sm2VerifyCommand(this, pbPubKey, pbValue, pbSignature);
  }
  // An empty expected value would pass whatever was signed.
  if (ulValueLen == 0 || ulValueLen > ulSignatureLen) return QVR_INVALID_PARAM;
  CCardReply recovered;
  const SChainResult result = ExternalKeySequence(this, kInsPublicOp, pbPubKey, ulPubKeyLen,
                                                  pbSignature, ulSignatureLen, recovered);
  if (result.rv != QVR_OK) return result.rv;
  return CompareRecovered(recovered, pbValue, ulValueLen);
}

QVRESULT CDevice::VerifyWithKeyFile(uint16_t wPubFileId, const uint8_t* pbData, uint32_t ulLen,
                                    const uint8_t* pbSignature, uint32_t ulSignatureLen) {
  if (pbData == nullptr || pbSignature == nullptr) return QVR_INVALID_PARAM;
  if (ulSignatureLen < QV_CHAIN_PIECE_LEN) {
    if (ulSignatureLen != kSm2SignatureLen || ulLen != kSm2HashLen) return QVR_INVALID_PARAM;
    QVRESULT rv = SelectFile(wPubFileId);
    if (rv != QVR_OK) return rv;
    uint8_t* pbFile = nullptr;
    uint32_t ulFileLen = 0;
    rv = _ReadBinaryAfterSelectFile(&pbFile, &ulFileLen, 1);
    if (rv != QVR_OK) return rv;
    if (ulFileLen < kSm2TaggedKeyLen || pbFile[1] != kSm2CoordLenByte) {
      rv = QVR_KEY_NOT_LOADED;
    } else {
      rv = Sm2VerifyCommand(this, pbFile, pbData, pbSignature);
    }
    FreeBuffer(&pbFile);
    return rv;
  }
  if (!IsRsaBlockLen(ulSignatureLen)) return QVR_NOT_SUPPORTED;
  // The recovered block must carry the data, as VerifySign checks it.
  if (ulLen == 0 || ulLen > ulSignatureLen) return QVR_INVALID_PARAM;
  QVRESULT rv = ChooseKeyFile(this, kInsPublicOp, kP1Data, wPubFileId);
  if (rv != QVR_OK) return rv;
  CCardReply recovered;
  CShortApdu first(kClaFileVerify, kInsPublicOp, kP1ExtData, QV_CHAIN_FIRST);
  first.Append(pbSignature, QV_CHAIN_PIECE_LEN);
  rv = recovered.Send(this, first);
  if (rv != QVR_OK) return rv;
  CShortApdu last(kClaFileVerify, kInsPublicOp, kP1ExtData, QV_CHAIN_LAST);
  last.Append(pbSignature + QV_CHAIN_PIECE_LEN, ulSignatureLen - QV_CHAIN_PIECE_LEN);
  rv = recovered.Send(this, last);
  if (rv != QVR_OK) return rv;
  return CompareRecovered(recovered, pbData, ulLen);
}

QVRESULT CDevice::RSAVerify(const uint8_t* pbPubKey, uint32_t ulPubKeyLen, const uint8_t* pbData,
                            uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pulOutLen == nullptr) return QVR_INVALID_PARAM;
  if (pbOut == nullptr) {
    *pulOutLen = ulLen;
    return QVR_OK;
  }
  CCardReply reply;
  const SChainResult result =
      ExternalKeySequence(this, kInsPublicOp, pbPubKey, ulPubKeyLen, pbData, ulLen, reply);
  if (result.rv != QVR_OK) return result.rv;
  return CopyReplyOut(reply, pbOut, pulOutLen);
}

QVRESULT CDevice::ExtRSAPubKeyOperation(const uint8_t* pbPubKey, uint32_t ulPubKeyLen,
                                        const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                        uint32_t ulOutCap) {
  if (pbOut == nullptr) return QVR_INVALID_PARAM;
  CCardReply reply;
  SChainResult result =
      ExternalKeySequence(this, kInsPublicOp, pbPubKey, ulPubKeyLen, pbIn, ulInLen, reply);
  if (result.bLastCommand && ulInLen == QV_CHAIN_PIECE_LEN &&
      result.rv == QvCardStatus(kSwConditionsNotSatisfied)) {
    return QVR_DATA_ERROR;
  }
  if (result.rv != QVR_OK) return result.rv;
  return CopyExtRsaResult(reply, ulInLen, pbOut, ulOutCap);
}

QVRESULT CDevice::ExtRSAPriKeyOperation(const uint8_t* pbPriKey, uint32_t ulPriKeyLen,
                                        const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                        uint32_t ulOutCap) {
  if (pbOut == nullptr) return QVR_INVALID_PARAM;
  CCardReply reply;
  const SChainResult result =
      ExternalKeySequence(this, kInsPrivateOp, pbPriKey, ulPriKeyLen, pbIn, ulInLen, reply);
  if (result.rv != QVR_OK) return result.rv;
  return CopyExtRsaResult(reply, ulInLen, pbOut, ulOutCap);
}

QVRESULT CDevice::GenExtRSAKey(uint32_t ulBits, uint8_t* pbKey, uint32_t* pulKeyLen) {
  if (pulKeyLen == nullptr || (ulBits != 1024 && ulBits != 2048)) return QVR_INVALID_PARAM;
  const uint32_t ulModLen = ulBits / 8;
  const uint32_t ulPrimeLen = ulBits / 16;
  // n and d of the modulus length, five CRT items of half of it, e of 4,
  // each with its tag and length byte.
  const uint32_t ulPairLen = 2 * (2 + ulModLen) + 5 * (2 + ulPrimeLen) + 2 + kPublicExponentLen;
  if (pbKey == nullptr) {
    *pulKeyLen = ulPairLen;
    return QVR_OK;
  }

  const uint8_t bCode = ulBits == 1024 ? kGenCodeRsa1024 : kGenCodeRsa2048;
  const uint32_t dwTimeMode = ulBits == 1024 ? kTimeModeGenRsa1024 : kTimeModeGenRsa2048;
  uint8_t* pbWork = AllocBuffer(kExtRsaWorkLen);
  if (pbWork == nullptr) return QVR_NO_MEMORY;
  uint32_t ulCollected = 0;
  bool bComputeD = false;
  uint32_t ulOffD = 0;
  // Offsets of the values of p, q and e in the work buffer (0: not seen).
  uint32_t ulOffP = 0;
  uint32_t ulOffQ = 0;
  uint32_t ulOffE = 0;
  QVRESULT rv = QVR_OK;
  for (uint32_t i = 0; i < kExtRsaItems && rv == QVR_OK; ++i) {
    CShortApdu item(kClaProprietary, kInsGenKeyPair, 0x00, static_cast<uint8_t>(i));
    item.AppendByte(bCode);
    CCardReply reply;
    rv = reply.Send(this, item, dwTimeMode);
    if (rv == QvCardStatus(kSwWrongP1P2) && i == 1) {
      // The card keeps the private exponent: its place is held by 'd', the
      // length byte and zeros until it is computed from p, q and e.
      if (2 + ulModLen > kExtRsaWorkLen - ulCollected) {
        rv = QVR_DATA_ERROR;
        break;
      }
      pbWork[ulCollected] = kTagPrivateExponent;
      pbWork[ulCollected + 1] = static_cast<uint8_t>(ulModLen & 0xFF);
      ulOffD = ulCollected + 2;
      ulCollected += 2 + ulModLen;
      bComputeD = true;
      rv = QVR_OK;
      continue;
    }
    if (rv != QVR_OK) break;
    if (reply.Len() > kExtRsaWorkLen - ulCollected) {
      rv = QVR_DATA_ERROR;
      break;
    }
    if (reply.Len() > 2) {
      const uint32_t ulValueLen = reply.Len() - 2;
      const uint8_t bTag = reply.Data()[0];
      if (i == 2 && bTag == kTagP && ulValueLen == ulPrimeLen) ulOffP = ulCollected + 2;
      if (i == 3 && bTag == kTagQ && ulValueLen == ulPrimeLen) ulOffQ = ulCollected + 2;
      if (i == 7 && bTag == kTagE && ulValueLen == kPublicExponentLen) ulOffE = ulCollected + 2;
    }
    memcpy(pbWork + ulCollected, reply.Data(), reply.Len());
    ulCollected += reply.Len();
  }
  if (rv == QVR_OK && *pulKeyLen < ulCollected) rv = QVR_BUFFER_TOO_SMALL;
  if (rv == QVR_OK && bComputeD) {
    // A key handed over with d left zero would be no key at all.
    rv = ulOffP != 0 && ulOffQ != 0 && ulOffE != 0
             ? ComputeRSAPrivateExponent(pbWork + ulOffD, pbWork + ulOffP, pbWork + ulOffQ,
                                         pbWork + ulOffE, ulBits)
             : QVR_DATA_ERROR;
  }
  if (rv == QVR_OK) {
    memcpy(pbKey, pbWork, ulCollected);
    *pulKeyLen = ulCollected;
  } else {
    QVLOG_ERR("CDevice::GenExtRSAKey(%u) failed. rv = 0x%08x", ulBits, rv);
  }
  FreeBuffer(&pbWork);
  return rv;
}
