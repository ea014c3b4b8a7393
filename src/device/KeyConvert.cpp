/*
 * Converts key material between the card's byte layouts and the fixed-size blobs, and computes an
 * RSA private exponent from its primes. The elliptic curve functions mostly move 32-byte
 * coordinates into or out of the right half of 64-byte blob fields, checking each length before
 * they copy. ComputeRSAPrivateExponent stands apart: it works on big numbers through the NN
 * functions. No state is kept between calls.
 */
#include "device/KeyConvert.h"

#include <cstring>

#include "crypto/NN.h"
#include "device/ByteUtil.h"
#include "platform/Random.h"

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
  // The test for fewer than 3 bytes must come first, or the subtraction would wrap; it also turns
  // away a null pointer with length 0 before any byte is read. With 34 bytes, offset 31 is the
  // last one accepted. Success returns at least 3, so 0 can mean failure.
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
  // Items written here have one length byte, not the two that ReadCoordinate expects, so
  // TLVToEccPubKeyBlob cannot read this output back. The x value fills bytes 2 to 33, the y value
  // bytes 36 to 67.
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
  // The offset after x is where y must begin; the order is fixed. Bytes after y are ignored, and a
  // failure at y leaves BitLen and x already written to the blob.
  const uint32_t ulAfterX = ReadCoordinate(pbTlv, ulTlvLen, 0, kTagX, pBlob->XCoordinate);
  if (ulAfterX == 0) return QVR_KEY_FORMAT_ERROR;
  if (ReadCoordinate(pbTlv, ulTlvLen, ulAfterX, kTagY, pBlob->YCoordinate) == 0) {
    return QVR_KEY_FORMAT_ERROR;
  }
  return QVR_OK;
}

QVRESULT CardEccCipherToBlob(uint32_t ulBits, ECCCIPHERBLOB* pBlob, uint32_t ulBlobSize,
                             const uint8_t* pbCard, uint32_t ulCardLen, uint32_t ulCipherLen) {
  // Each subtraction stands behind a test that its result cannot go below zero, so the order of
  // these conditions matters.
  if (pBlob == nullptr || pbCard == nullptr || ulBits != QV_ECC_BITS ||
      ulCardLen <= QV_ECC_CARD_CIPHER_OVERHEAD ||
      ulCipherLen > ulCardLen - QV_ECC_CARD_CIPHER_OVERHEAD ||
      ulBlobSize < offsetof(ECCCIPHERBLOB, Cipher) ||
      ulCipherLen > ulBlobSize - offsetof(ECCCIPHERBLOB, Cipher)) {
    return QVR_INVALID_PARAM;
  }
  std::memset(pBlob->XCoordinate, 0, kFieldLen - kCoordLen);
  // The card gives x, y, cipher text and hash without gaps. With 16 bytes of cipher text they
  // start at 0, 32, 64 and 80, and the hash ends at 111.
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

QVRESULT ComputeRSAPrivateExponent(uint8_t* pbD, const uint8_t* pbP, const uint8_t* pbQ,
                                   const uint8_t* pbE, uint32_t ulBits) {
  if (ulBits != 1024 && ulBits != 2048) return QVR_INVALID_PARAM;
  if (pbD == nullptr || pbP == nullptr || pbQ == nullptr || pbE == nullptr) {
    return QVR_INVALID_PARAM;
  }
  // Counts of 32-bit digits: 1024 bits give 32 and 16, 2048 bits give 64 and 32. Each prime comes
  // in as half the modulus length, 64 or 128 bytes.
  const uint32_t ulDigits = (ulBits + 31) / 32;
  const uint32_t ulHalf = (ulDigits + 1) / 2;

  // The primes, phi and d are key material: wiped on every way out.
  struct CNumbers {
    NN_DIGIT p1[MAX_NN_DIGITS];
    NN_DIGIT q1[MAX_NN_DIGITS];
    NN_DIGIT phi[MAX_NN_DIGITS2];
    NN_DIGIT e[MAX_NN_DIGITS];
    NN_DIGIT gcd[MAX_NN_DIGITS];
    NN_DIGIT d[MAX_NN_DIGITS];
    NN_DIGIT one[MAX_NN_DIGITS];
    ~CNumbers() { plat::SecureWipe(this, sizeof *this); }
  } n{};
  n.one[0] = 1;
  NN_Decode(n.p1, ulHalf, pbP, ulBits / 16);
  NN_Decode(n.q1, ulHalf, pbQ, ulBits / 16);
  NN_Decode(n.e, ulDigits, pbE, 4);
  // Both primes must exceed 1 so that the subtractions below leave at least 1 and phi cannot
  // become zero.
  if (NN_Cmp(n.p1, n.one, ulHalf) <= 0 || NN_Cmp(n.q1, n.one, ulHalf) <= 0 ||
      NN_Zero(n.e, ulDigits)) {
    return QVR_DATA_ERROR;
  }
  NN_Sub(n.p1, n.p1, n.one, ulHalf);
  NN_Sub(n.q1, n.q1, n.one, ulHalf);
  // Two factors of ulHalf digits give a product of ulDigits digits, so the steps from here on work
  // with ulDigits.
  NN_Mult(n.phi, n.p1, n.q1, ulHalf);
  // Without gcd(e, phi) = 1 there is no d; phi = 1 (p = q = 2) has none worth the name.
  NN_Gcd(n.gcd, n.e, n.phi, ulDigits);
  if (NN_Cmp(n.gcd, n.one, ulDigits) != 0 || NN_Cmp(n.phi, n.one, ulDigits) <= 0) {
    return QVR_DATA_ERROR;
  }
  // The inverse is taken modulo (p-1)(q-1), not their least common multiple. With p = 5, q = 11
  // and e = 3, phi is 40 and d is 27, since 3 * 27 = 81 = 2 * 40 + 1.
  NN_ModInv(n.d, n.e, n.phi, ulDigits);
  // The output takes the full modulus length however small d is, so pbD needs room for 128 or 256
  // bytes.
  NN_Encode(pbD, ulBits / 8, n.d, ulDigits);
  return QVR_OK;
}
