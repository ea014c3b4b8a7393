// Session keys on the card and what runs with them: loading a key (plain
// under the import transport key, deciphered with a key file, or unwrapped
// on the card), writing a key under the key-write transport key, destroying
// a key, the symmetric operations in init/update form and the one-shot form
// the card engine uses for OFB, and the card digest.

#include <algorithm>
#include <cstring>

#include "crypto/AlgID.h"
#include "crypto/SeedKey.h"
#include "device/Device.h"
#include "device/ShortApdu.h"
#include "device/SoftSymm.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kClaProprietary = 0x80;
constexpr uint8_t kInsSessionKey = 0xA0;  // P1 01 import, 80 destroy
constexpr uint8_t kInsSymmetric = 0xA2;   // P1 80 init, 81 or 01 data
constexpr uint8_t kInsOneShot = 0xBC;
constexpr uint8_t kInsDigest = 0xC0;
constexpr uint8_t kInsPublicOp = 0xC6;  // P1 80 carries the wrapped key, 81 unwraps it
constexpr uint8_t kInsWriteKey = 0xD4;
constexpr uint8_t kInsEccDecrypt = 0xE8;  // 00 00 with a key length and code: key-file import

constexpr uint16_t kSwWrongP1P2 = 0x6A86;

// id 268: a 16-byte card cipher that only the session-key commands know.
constexpr uint32_t kAlgCardCipher268 = 0x010C;

// The session-key commands' own card codes. They are not the key-record
// codes of AlgIDToCardAlg: two-key triple-DES is 0x01 here, 0x04 names the
// cipher of id 268 rather than AES, and AES has no code at all.
struct SSessionKeyAlg {
  uint32_t ulAlgId;
  uint8_t bCardAlg;
  uint32_t ulKeyLen;
};
constexpr SSessionKeyAlg kSessionKeyAlgs[] = {
    {QV_ALG_DES, 0x00, 8},         {QV_ALG_3DES_112, 0x01, 16}, {QV_ALG_3DES, 0x02, 24},
    {QV_ALG_SM1, 0x05, 16},        {QV_ALG_SM4, 0x06, 16},      {QV_ALG_SSF33, 0x03, 16},
    {kAlgCardCipher268, 0x04, 16},
};

const SSessionKeyAlg* AlgIDToSessionKeyAlg(uint32_t ulAlgId) {
  for (const SSessionKeyAlg& alg : kSessionKeyAlgs) {
    if (alg.ulAlgId == ulAlgId) return &alg;
  }
  return nullptr;
}

// The transport keys: DeriveSeedKey of the built-in seed, 16 bytes.
constexpr uint32_t kTransportKeyLen = 16;
// The plain import's block: length byte, key, 0x80, zeros to a multiple of 8.
constexpr uint32_t kMaxImportBlockLen = 32;
// WriteKeyEncrypted carries at most this many key bytes.
constexpr uint32_t kMaxWrittenKeyLen = 16;

// Wrapped keys: byte 1 gives the length of the whole form.
uint32_t WrappedKeyLen(uint8_t bLenByte) {
  switch (bLenByte) {
    case 0x00:
      return 260;
    case 0x20:
      return 68;
    case 0x80:
      return 132;
    default:
      return 0;
  }
}

// m_lCryptDataForm.
constexpr int32_t kCryptFormUnknown = -1;
constexpr int32_t kCryptFormWithKeyId = 1;  // 80 A2 81 id
constexpr int32_t kCryptFormPlain = 0;      // 80 A2 01 00
constexpr uint32_t kTimeModeCryptData = 0x01000001;
// Data above this many bytes goes with the extended length 00 hi lo.
constexpr uint32_t kMaxShortCryptLen = 240;
constexpr uint32_t kMaxCryptLen = 0xFFFF;
constexpr uint32_t kCryptBlockLen = 8;  // EncryptUpdate takes whole 8-byte blocks

constexpr uint8_t kModeByteCbc = 0x01;
constexpr uint8_t kModeByteEcb = 0x00;
constexpr uint32_t kModeCbc = 1;
constexpr uint32_t kModeEcb = 2;

// SymmetricCrypt: one 16-byte-block run of at most 192 bytes.
constexpr uint32_t kOneShotBlockLen = 16;
constexpr uint32_t kOneShotMaxLen = 192;
constexpr uint32_t kOneShotIVLen = 16;

// The card digest: P1 and the digest length per hash id.
constexpr uint32_t kDigestPartLen = 128;
struct SCardDigestAlg {
  uint32_t ulAlgId;
  uint8_t bP1;
  uint32_t ulDigestLen;
};
constexpr SCardDigestAlg kCardDigestAlgs[] = {
    {QV_ALG_SM3, 0x40, 32},
    {QV_ALG_SHA1, 0x00, 20},
    {QV_ALG_SHA256, 0x10, 32},
};

const SCardDigestAlg* CardDigestAlg(uint32_t ulAlgId) {
  for (const SCardDigestAlg& alg : kCardDigestAlgs) {
    if (alg.ulAlgId == ulAlgId) return &alg;
  }
  return nullptr;
}

bool CardAnswered(QVRESULT rv) { return rv == QVR_OK || (rv & 0xFFFF0000u) == QVR_CARD_SW_BASE; }

// The key id the card answers an import with: two bytes, big-endian.
QVRESULT TakeKeyId(const CCardReply& reply, uint16_t* pwKeyId) {
  if (reply.Len() < 2) return QVR_DATA_ERROR;
  *pwKeyId = static_cast<uint16_t>(reply.Data()[0] << 8 | reply.Data()[1]);
  return QVR_OK;
}

// 80 A2 80 00: id, direction, mode byte, the IV (CBC only), one zero byte.
QVRESULT SymmetricInit(IDevice* pDevice, uint16_t wKeyId, uint8_t bDirection, uint32_t ulMode,
                       const uint8_t* pbIV, uint32_t ulIVLen) {
  const bool bWithIV = pbIV != nullptr && ulIVLen != 0;
  if (ulMode != kModeEcb && !(ulMode == kModeCbc && bWithIV)) return QVR_INVALID_PARAM;
  CShortApdu init(kClaProprietary, kInsSymmetric, 0x80, 0x00);
  init.AppendBE16(wKeyId);
  init.AppendByte(bDirection);
  init.AppendByte(ulMode == kModeCbc ? kModeByteCbc : kModeByteEcb);
  if (ulMode == kModeCbc && !init.Append(pbIV, ulIVLen)) return QVR_INVALID_PARAM;
  if (!init.AppendByte(0x00)) return QVR_INVALID_PARAM;
  CCardReply reply;
  return reply.Send(pDevice, init);
}

}  // namespace

QVRESULT CDevice::ImportSessionKey(uint16_t wWrapFileId, uint32_t ulAlgId, const uint8_t* pbKey,
                                   uint32_t ulKeyLen, uint16_t* pwKeyId) {
  if (pbKey == nullptr || ulKeyLen == 0 || pwKeyId == nullptr) return QVR_INVALID_PARAM;
  const SSessionKeyAlg* pAlg = AlgIDToSessionKeyAlg(ulAlgId);
  if (pAlg == nullptr) return QVR_INVALID_PARAM;
  if (ulKeyLen != pAlg->ulKeyLen) return QVR_KEY_LEN_INVALID;

  CCardReply reply;
  QVRESULT rv = QVR_OK;
  if (wWrapFileId != 0) {
    // The card deciphers the key with the private key of the file.
    CShortApdu import(kClaProprietary, kInsEccDecrypt, 0x00, 0x00);
    import.AppendBE16(wWrapFileId);
    import.Append(pbKey, ulKeyLen);
    import.AppendByte(pAlg->bCardAlg);
    rv = reply.Send(this, import);
  } else {
    struct SSecrets {
      uint8_t abBlock[kMaxImportBlockLen] = {};
      uint8_t abTransport[kTransportKeyLen] = {};
      uint8_t abEnciphered[kMaxImportBlockLen] = {};
      ~SSecrets() { plat::SecureWipe(this, sizeof *this); }
    } s;
    const uint32_t ulBlockLen = (ulKeyLen + 2 + 7) / 8 * 8;
    s.abBlock[0] = static_cast<uint8_t>(ulKeyLen);
    memcpy(s.abBlock + 1, pbKey, ulKeyLen);
    s.abBlock[1 + ulKeyLen] = 0x80;
    rv = DeriveBuiltinSeedKey(kSeedKeySelectorTransport, s.abTransport, kTransportKeyLen);
    if (rv == QVR_OK) {
      // Two-key triple-DES: the 16-byte key gives K3 = K1.
      rv = SoftSymmEncrypt(QV_ALG_3DES, s.abTransport, kTransportKeyLen, s.abBlock, ulBlockLen,
                           s.abEnciphered, nullptr);
    }
    if (rv != QVR_OK) {
      QVLOG_ERR("CDevice::ImportSessionKey failed: the key could not be enciphered. rv = 0x%08x",
                rv);
      return rv;
    }
    CShortApdu import(kClaProprietary, kInsSessionKey, 0x01, 0x00);
    import.AppendByte(pAlg->bCardAlg);
    import.Append(s.abEnciphered, ulBlockLen);
    rv = reply.Send(this, import);
  }
  if (rv != QVR_OK) return rv;
  return TakeKeyId(reply, pwKeyId);
}

QVRESULT CDevice::ImportWrappedSessionKey(uint32_t ulAlgId, const uint8_t* pbWrapped,
                                          uint32_t ulWrappedLen, uint8_t* pbKey,
                                          uint32_t* pulKeyLen, uint16_t* pwKeyId) {
  if (pbWrapped == nullptr || pulKeyLen == nullptr || pwKeyId == nullptr) return QVR_INVALID_PARAM;
  const SSessionKeyAlg* pAlg = AlgIDToSessionKeyAlg(ulAlgId);
  if (pAlg == nullptr || ulWrappedLen < 2) return QVR_INVALID_PARAM;
  const uint32_t ulFormLen = WrappedKeyLen(pbWrapped[1]);
  if (ulFormLen == 0) return QVR_KEY_LEN_INVALID;
  // The form's own length must lie within what the caller handed over.
  if (ulFormLen > ulWrappedLen) return QVR_INVALID_PARAM;
  if (pbKey != nullptr && *pulKeyLen < pAlg->ulKeyLen) return QVR_BUFFER_TOO_SMALL;

  CCardReply reply;
  // Pieces of 128 bytes; a last piece only for a rest that is not empty.
  uint32_t ulAt = 0;
  for (uint8_t bP2 = QV_CHAIN_FIRST; ulAt < ulFormLen; bP2 = QV_CHAIN_MIDDLE) {
    const uint32_t ulPiece = std::min(QV_CHAIN_PIECE_LEN, ulFormLen - ulAt);
    const bool bRest = ulAt != 0 && ulPiece < QV_CHAIN_PIECE_LEN;
    CShortApdu piece(kClaProprietary, kInsPublicOp, 0x80, bRest ? QV_CHAIN_LAST : bP2);
    piece.Append(pbWrapped + ulAt, ulPiece);
    const QVRESULT rv = reply.Send(this, piece);
    if (rv != QVR_OK) return rv;
    ulAt += ulPiece;
  }
  CShortApdu unwrap(kClaProprietary, kInsPublicOp, 0x81, 0x01);
  unwrap.AppendByte(pAlg->bCardAlg);
  const QVRESULT rv = reply.Send(this, unwrap);
  if (rv != QVR_OK) return rv;
  // Key id, then the key value itself: exactly the algorithm's key length.
  if (reply.Len() < 2 || (pbKey != nullptr && reply.Len() != 2 + pAlg->ulKeyLen)) {
    QVLOG_ERR("CDevice::ImportWrappedSessionKey failed: a reply of %u bytes. rv = 0x%08x",
              reply.Len(), QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  TakeKeyId(reply, pwKeyId);
  if (pbKey != nullptr) memcpy(pbKey, reply.Data() + 2, pAlg->ulKeyLen);
  *pulKeyLen = pAlg->ulKeyLen;
  return QVR_OK;
}

QVRESULT CDevice::WriteKeyEncrypted(uint32_t ulAlgId, const uint8_t* pbKey, uint32_t ulKeyLen) {
  if (pbKey == nullptr || ulKeyLen == 0 || ulKeyLen > kMaxWrittenKeyLen) return QVR_INVALID_PARAM;
  const uint32_t ulEnciphered = ulAlgId == QV_ALG_DES ? 8 : ulAlgId == QV_ALG_3DES ? 16 : ulKeyLen;
  // Never more bytes than the key has.
  if (ulEnciphered > ulKeyLen) return QVR_INVALID_PARAM;
  struct SSecrets {
    uint8_t abTransport[kTransportKeyLen] = {};
    uint8_t abEnciphered[kMaxWrittenKeyLen] = {};
    ~SSecrets() { plat::SecureWipe(this, sizeof *this); }
  } s;
  QVRESULT rv = DeriveBuiltinSeedKey(kSeedKeySelectorKeyWrite, s.abTransport, kTransportKeyLen);
  if (rv == QVR_OK) {
    rv = SoftSymmEncrypt(ulAlgId, s.abTransport, kTransportKeyLen, pbKey, ulEnciphered,
                         s.abEnciphered, nullptr);
  }
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice::WriteKeyEncrypted failed: the key could not be enciphered. rv = 0x%08x",
              rv);
    return rv;
  }
  CShortApdu write(kClaProprietary, kInsWriteKey, 0x3C, 0x00);
  write.Append(s.abEnciphered, ulEnciphered);
  CCardReply reply;
  return reply.Send(this, write);
}

QVRESULT CDevice::DestroySessionKey(uint16_t wKeyId) {
  CShortApdu destroy(kClaProprietary, kInsSessionKey, 0x80, 0x00);
  destroy.AppendBE16(wKeyId);
  CCardReply reply;
  return reply.Send(this, destroy);
}

QVRESULT CDevice::EncryptInit(uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                              uint32_t ulIVLen) {
  return SymmetricInit(this, wKeyId, 0x00, ulMode, pbIV, ulIVLen);
}

QVRESULT CDevice::DecryptInit(uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                              uint32_t ulIVLen) {
  return SymmetricInit(this, wKeyId, 0x01, ulMode, pbIV, ulIVLen);
}

QVRESULT CDevice::EncryptUpdate(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen,
                                uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pbIn == nullptr || ulInLen == 0 || ulInLen % kCryptBlockLen != 0 || pulOutLen == nullptr) {
    return QVR_INVALID_PARAM;
  }
  if (pbOut == nullptr) {
    *pulOutLen = ulInLen;
    return QVR_OK;
  }
  // Every chunk comes back as long as it went, so the output's room is
  // known before the card changes its chaining state.
  if (*pulOutLen < ulInLen) return QVR_BUFFER_TOO_SMALL;
  // Whole blocks per command, and some progress whatever the transport says.
  uint32_t ulChunk = std::min(GetMaxTransferLen(), kMaxCryptLen) / kCryptBlockLen * kCryptBlockLen;
  if (ulChunk == 0) ulChunk = kCryptBlockLen;
  const uint8_t bKeyId = static_cast<uint8_t>(wKeyId & 0xFF);
  uint32_t ulDone = 0;
  while (ulDone < ulInLen) {
    const uint32_t ulLen = std::min(ulChunk, ulInLen - ulDone);
    uint32_t ulOut = *pulOutLen - ulDone;
    const QVRESULT rv = CryptData(bKeyId, pbIn + ulDone, ulLen, pbOut + ulDone, &ulOut);
    if (rv != QVR_OK) return rv;
    ulDone += ulLen;
  }
  *pulOutLen = ulDone;
  return QVR_OK;
}

QVRESULT CDevice::DecryptUpdate(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen,
                                uint8_t* pbOut, uint32_t* pulOutLen) {
  return EncryptUpdate(wKeyId, pbIn, ulInLen, pbOut, pulOutLen);
}

QVRESULT CDevice::CryptData(uint8_t bKeyId, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                            uint32_t* pulOutLen) {
  if (pbIn == nullptr || ulInLen == 0 || ulInLen > kMaxCryptLen || pulOutLen == nullptr) {
    return QVR_INVALID_PARAM;
  }
  // The answer is as long as the data: its room is known before the card
  // moves its chaining value on.
  if (pbOut != nullptr && *pulOutLen < ulInLen) return QVR_BUFFER_TOO_SMALL;
  if (m_pbCmdBuf == nullptr || m_pbRespBuf == nullptr) {
    FreeWorkBuffers();
    const uint32_t ulLen = GetMaxTransferLen() + 16;
    m_pbCmdBuf = AllocBuffer(ulLen);
    m_pbRespBuf = AllocBuffer(ulLen);
    if (m_pbCmdBuf == nullptr || m_pbRespBuf == nullptr) {
      FreeWorkBuffers();
      QVLOG_ERR("CDevice::CryptData failed. rv = 0x%08x", QVR_BUFFER_ALLOC_FAILED);
      return QVR_BUFFER_ALLOC_FAILED;
    }
    m_ulWorkBufLen = ulLen;
  }
  const bool bExtended = ulInLen > kMaxShortCryptLen;
  const uint32_t ulDataAt = bExtended ? 7 : 5;
  if (ulInLen > m_ulWorkBufLen - ulDataAt) return QVR_INVALID_PARAM;
  const uint32_t ulCmdLen = ulDataAt + ulInLen;
  if (bExtended) {
    m_pbCmdBuf[4] = 0x00;
    m_pbCmdBuf[5] = static_cast<uint8_t>(ulInLen >> 8);
    m_pbCmdBuf[6] = static_cast<uint8_t>(ulInLen);
  } else {
    m_pbCmdBuf[4] = static_cast<uint8_t>(ulInLen);
  }
  memcpy(m_pbCmdBuf + ulDataAt, pbIn, ulInLen);

  QVRESULT rv = QVR_OK;
  uint32_t ulReplyLen = 0;
  for (;;) {
    const bool bPlain = m_lCryptDataForm == kCryptFormPlain;
    m_pbCmdBuf[0] = kClaProprietary;
    m_pbCmdBuf[1] = kInsSymmetric;
    m_pbCmdBuf[2] = bPlain ? 0x01 : 0x81;
    m_pbCmdBuf[3] = bPlain ? 0x00 : bKeyId;
    ulReplyLen = m_ulWorkBufLen;
    rv = SendAPDU(m_pbCmdBuf, ulCmdLen, m_pbRespBuf, &ulReplyLen, kTimeModeCryptData);
    if (m_lCryptDataForm != kCryptFormUnknown) break;
    if (rv == QvCardStatus(kSwWrongP1P2)) {
      // The card takes no key id in P2: the plain form from now on.
      m_lCryptDataForm = kCryptFormPlain;
      continue;
    }
    if (CardAnswered(rv)) m_lCryptDataForm = kCryptFormWithKeyId;
    break;
  }
  ulReplyLen = std::min(ulReplyLen, m_ulWorkBufLen);
  if (rv == QVR_OK && ulReplyLen != ulInLen) {
    QVLOG_ERR("CDevice::CryptData failed: %u bytes back for %u. rv = 0x%08x", ulReplyLen, ulInLen,
              QVR_DATA_ERROR);
    rv = QVR_DATA_ERROR;
  }
  if (rv == QVR_OK) {
    if (pbOut != nullptr) memcpy(pbOut, m_pbRespBuf, ulReplyLen);
    *pulOutLen = ulReplyLen;
  }
  // The buffers stay for the next call; what passed through them does not.
  plat::SecureWipe(m_pbCmdBuf, ulCmdLen);
  plat::SecureWipe(m_pbRespBuf, ulReplyLen);
  return rv;
}

QVRESULT CDevice::SymmetricCrypt(uint16_t wKeyId, uint32_t bEncrypt, const uint8_t* pbIV,
                                 uint32_t ulIVLen, const uint8_t* pbIn, uint32_t ulInLen,
                                 uint8_t* pbOut, uint32_t* pulOutLen) {
  if ((ulIVLen != 0 && ulIVLen != kOneShotIVLen) || (ulIVLen != 0 && pbIV == nullptr) ||
      pbIn == nullptr || ulInLen == 0 || ulInLen > kOneShotMaxLen ||
      ulInLen % kOneShotBlockLen != 0 || pulOutLen == nullptr) {
    return QVR_INVALID_PARAM;
  }
  // As in CryptData: the room for the answer is checked before the card
  // moves its register on.
  if (pbOut != nullptr && *pulOutLen < ulInLen) return QVR_BUFFER_TOO_SMALL;
  // P2 00 starts from the IV, 01 goes on from where the last command ended.
  CShortApdu command(kClaProprietary, kInsOneShot, bEncrypt ? 0x20 : 0x21,
                     ulIVLen != 0 ? 0x00 : 0x01);
  command.AppendBE16(wKeyId);
  command.Append(pbIV, ulIVLen);
  command.Append(pbIn, ulInLen);
  CCardReply reply;
  const QVRESULT rv = reply.Send(this, command);
  if (rv != QVR_OK) return rv;
  if (reply.Len() != ulInLen) return QVR_DATA_ERROR;
  return CopyReplyOut(reply, pbOut, pulOutLen);
}

QVRESULT CDevice::Digest(uint32_t ulHashAlg, const uint8_t* pbData, uint32_t ulLen,
                         uint8_t* pbDigest, uint32_t* pulDigestLen) {
  if (pbData == nullptr && ulLen != 0) return QVR_INVALID_PARAM;
  QVRESULT rv = DigestInit(ulHashAlg);
  if (rv != QVR_OK) return rv;
  const uint32_t ulRest = ulLen % kDigestPartLen;
  const uint32_t ulWhole = ulLen - ulRest;
  if (ulWhole != 0) {
    rv = DigestUpdate(pbData, ulWhole);
    if (rv != QVR_OK) return rv;
  }
  return DigestFinal(pbData + ulWhole, static_cast<uint8_t>(ulRest), pbDigest, pulDigestLen);
}

QVRESULT CDevice::DigestInit(uint32_t ulHashAlg) {
  m_ulDigestAlg = ulHashAlg;
  const SCardDigestAlg* pAlg = CardDigestAlg(ulHashAlg);
  if (pAlg == nullptr) return QVR_INVALID_PARAM;
  CCardReply reply;
  return reply.Send(this, CShortApdu(kClaProprietary, kInsDigest, pAlg->bP1, 0x00));
}

QVRESULT CDevice::DigestUpdate(const uint8_t* pbData, uint32_t ulLen) {
  if (pbData == nullptr || ulLen == 0) return QVR_INVALID_PARAM;
  // Without a digest started with a hash the card knows there is nothing to
  // add to.
  const SCardDigestAlg* pAlg = CardDigestAlg(m_ulDigestAlg);
  if (pAlg == nullptr) return QVR_NOT_INITIALIZED;
  CCardReply reply;
  for (uint32_t ulAt = 0; ulAt < ulLen; ulAt += kDigestPartLen) {
    CShortApdu part(kClaProprietary, kInsDigest, pAlg->bP1, QV_CHAIN_MIDDLE);
    part.Append(pbData + ulAt, std::min(kDigestPartLen, ulLen - ulAt));
    const QVRESULT rv = reply.Send(this, part);
    if (rv != QVR_OK) return rv;
  }
  return QVR_OK;
}

QVRESULT CDevice::DigestFinal(const uint8_t* pbData, uint8_t bLen, uint8_t* pbDigest,
                              uint32_t* pulDigestLen) {
  if (pulDigestLen == nullptr || (pbData == nullptr && bLen != 0)) return QVR_INVALID_PARAM;
  const SCardDigestAlg* pAlg = CardDigestAlg(m_ulDigestAlg);
  if (pAlg == nullptr) return QVR_NOT_INITIALIZED;
  if (pbDigest == nullptr) {
    *pulDigestLen = pAlg->ulDigestLen;
    return QVR_OK;
  }
  if (*pulDigestLen < pAlg->ulDigestLen) return QVR_BUFFER_TOO_SMALL;
  CShortApdu last(kClaProprietary, kInsDigest, pAlg->bP1, QV_CHAIN_LAST);
  last.Append(pbData, bLen);
  CCardReply reply;
  const QVRESULT rv = reply.Send(this, last);
  if (rv != QVR_OK) return rv;
  if (reply.Len() != pAlg->ulDigestLen) {
    QVLOG_ERR("CDevice::DigestFinal failed: a digest of %u bytes. rv = 0x%08x", reply.Len(),
              QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  memcpy(pbDigest, reply.Data(), reply.Len());
  *pulDigestLen = reply.Len();
  return QVR_OK;
}
