#include "device/KeyConvert.h"

#include <cstring>

#include "device/ByteUtil.h"

namespace {

constexpr uint8_t kTagX = 0x78;  // 'x'
constexpr uint8_t kTagY = 0x79;  // 'y'
constexpr uint32_t kCoordLen = 32;
constexpr uint32_t kFieldLen = 64;
constexpr uint32_t kHashLen = 32;

// One card item: tag, 2-byte length (only its low byte counts), value of at
// most 64 bytes, all inside [0, ulTlvLen). Returns the offset after it, or 0.
uint32_t ReadCoordinate(const uint8_t* pbTlv, uint32_t ulTlvLen, uint32_t ulOffset, uint8_t bTag,
                        uint8_t* pbField) {
  if (ulTlvLen < 3 || ulOffset > ulTlvLen - 3 || pbTlv[ulOffset] != bTag) return 0;
  const uint32_t ulLen = pbTlv[ulOffset + 2];
  const uint32_t ulValue = ulOffset + 3;
  if (ulLen > kFieldLen || ulLen > ulTlvLen - ulValue) return 0;
  CopyAlignRight(pbField, kFieldLen, pbTlv + ulValue, ulLen);
  return ulValue + ulLen;
}

}  // namespace

QVRESULT EccPubKeyBlobToTLV(const ECCPUBLICKEYBLOB* pBlob, uint8_t* pbOut, uint32_t ulOutLen) {
  if (pBlob == nullptr || pbOut == nullptr || ulOutLen != QV_ECC_CARD_PUBKEY_LEN ||
      pBlob->BitLen != QV_ECC_BITS) {
    return QVR_INVALID_PARAM;
  }
  pbOut[0] = kTagX;
  pbOut[1] = kCoordLen;
  std::memcpy(pbOut + 2, pBlob->XCoordinate + (kFieldLen - kCoordLen), kCoordLen);
  pbOut[34] = kTagY;
  pbOut[35] = kCoordLen;
  std::memcpy(pbOut + 36, pBlob->YCoordinate + (kFieldLen - kCoordLen), kCoordLen);
  return QVR_OK;
}

QVRESULT TLVToEccPubKeyBlob(const uint8_t* pbTlv, uint32_t ulTlvLen, ECCPUBLICKEYBLOB* pBlob) {
  if (pBlob == nullptr || (pbTlv == nullptr && ulTlvLen > 0)) return QVR_INVALID_PARAM;
  pBlob->BitLen = QV_ECC_BITS;
  const uint32_t ulAfterX = ReadCoordinate(pbTlv, ulTlvLen, 0, kTagX, pBlob->XCoordinate);
  if (ulAfterX == 0) return QVR_KEY_FORMAT_ERROR;
  if (ReadCoordinate(pbTlv, ulTlvLen, ulAfterX, kTagY, pBlob->YCoordinate) == 0) {
    return QVR_KEY_FORMAT_ERROR;
  }
  return QVR_OK;
}

QVRESULT CardEccCipherToBlob(uint32_t ulBits, ECCCIPHERBLOB* pBlob, uint32_t ulBlobSize,
                             const uint8_t* pbCard, uint32_t ulCardLen, uint32_t ulCipherLen) {
  if (pBlob == nullptr || pbCard == nullptr || ulBits != QV_ECC_BITS ||
      ulCardLen <= QV_ECC_CARD_CIPHER_OVERHEAD ||
      ulCipherLen > ulCardLen - QV_ECC_CARD_CIPHER_OVERHEAD ||
      ulBlobSize < offsetof(ECCCIPHERBLOB, Cipher) ||
      ulCipherLen > ulBlobSize - offsetof(ECCCIPHERBLOB, Cipher)) {
    return QVR_INVALID_PARAM;
  }
  std::memset(pBlob->XCoordinate, 0, kFieldLen - kCoordLen);
  std::memcpy(pBlob->XCoordinate + (kFieldLen - kCoordLen), pbCard, kCoordLen);
  std::memset(pBlob->YCoordinate, 0, kFieldLen - kCoordLen);
  std::memcpy(pBlob->YCoordinate + (kFieldLen - kCoordLen), pbCard + kCoordLen, kCoordLen);
  pBlob->CipherLen = ulCipherLen;
  // The cipher text runs past the declared one-byte array into the room the
  // caller allocated; address it from the blob itself.
  uint8_t* pbCipher = reinterpret_cast<uint8_t*>(pBlob) + offsetof(ECCCIPHERBLOB, Cipher);
  std::memcpy(pbCipher, pbCard + 2 * kCoordLen, ulCipherLen);
  std::memcpy(pBlob->HASH, pbCard + 2 * kCoordLen + ulCipherLen, kHashLen);
  return QVR_OK;
}
