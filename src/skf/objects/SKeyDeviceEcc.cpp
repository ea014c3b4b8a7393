// The device object's SM2 operations with keys the caller gives, and the
// three steps of key agreement, which need no application. Each checks its
// arguments, turns the GM/T 0016 blobs into the card's forms and back, and
// leaves the computing to the card; nothing is kept between calls.

#include <cstddef>
#include <cstring>

#include "device/Device.h"
#include "device/KeyConvert.h"
#include "platform/Random.h"
#include "runtime/Log.h"
#include "skf/convert/GMUtil.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyDevice.h"

namespace {

constexpr uint32_t kCoordLen = 32;
// A value fills only the low half of its field, so it starts at byte 64 - 32 = 32. Value32 and
// PutValue32 both rest on this offset.
constexpr uint32_t kFieldLen = 64;  // a coordinate field of the blobs
constexpr uint32_t kPointLen = 2 * kCoordLen;
constexpr uint32_t kDigestLen = 32;
constexpr uint32_t kScalarLen = 32;
constexpr uint32_t kMaxPlainLen = 256;
// With 256 bytes of plaintext the buffer leaves 376 - 256 = 120 bytes for C1 and C3. Raising
// kMaxPlainLen means raising this as well.
constexpr uint32_t kCardCipherCap = 376;  // the card's C1 C2 C3 of 256 bytes fits
constexpr uint32_t kAgreementValueLen = 32;

// The cipher blob's fixed part; the cipher text follows it.
constexpr uint32_t kCipherBlobFixedLen = offsetof(ECCCIPHERBLOB, Cipher);

// The value of a right-aligned 64-byte field.
const uint8_t* Value32(const uint8_t* pbField) { return pbField + (kFieldLen - kCoordLen); }

// A 32-byte value right-aligned into a 64-byte field.
void PutValue32(uint8_t* pbField, const uint8_t* pbValue) {
  // The upper 32 bytes must be cleared because the field is one number with its high bytes first:
  // whatever the caller's blob held there would otherwise become part of the value. The value then
  // lies in bytes 32 to 63.
  memset(pbField, 0, kFieldLen - kCoordLen);
  memcpy(pbField + (kFieldLen - kCoordLen), pbValue, kCoordLen);
}

// The null test comes first, so callers can use this as their whole check of a key, as
// GenerateKeyWithECC does.
bool Is256(const ECCPUBLICKEYBLOB* pKey) { return pKey != nullptr && pKey->BitLen == QV_ECC_BITS; }

// X || Y of a public-key blob, as the agreement commands take points.
void PointOf(const ECCPUBLICKEYBLOB& key, uint8_t (&abPoint)[kPointLen]) {
  // Bytes 32 to 63 of each field are packed without gaps: X into bytes 0 to 31 of the point, Y
  // into 32 to 63. BitLen is not looked at, so callers must have passed the key through Is256
  // before.
  memcpy(abPoint, Value32(key.XCoordinate), kCoordLen);
  memcpy(abPoint + kCoordLen, Value32(key.YCoordinate), kCoordLen);
}

// A point from the card as a 256-bit public-key blob.
void BlobOfPoint(const uint8_t* pbPoint, ECCPUBLICKEYBLOB* pKey) {
  // Setting BitLen makes the result a complete key, one that passes Is256 when it is handed to the
  // next step of an agreement.
  pKey->BitLen = QV_ECC_BITS;
  PutValue32(pKey->XCoordinate, pbPoint);
  PutValue32(pKey->YCoordinate, pbPoint + kCoordLen);
}

}  // namespace

// Checks an SM2 signature over a digest of 32 bytes. The message itself is not hashed here, so
// data of another length is refused. The card decides, and its result code goes back to the caller
// unchanged.
QVRESULT CSKeyDevice::ECCVerify(const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbData, uint32_t ulDataLen,
                                const ECCSIGNATUREBLOB* pSignature) {
  CMethodLog log("CSKeyDevice::ECCVerify");
  if (pPubKey == nullptr || pbData == nullptr || pSignature == nullptr) {
    QVLOG_ERR("pECCPubKeyBlob == NULL || pbData == NULL || pSignature == NULL");
    return log(QVR_INVALID_PARAM);
  }
  if (pPubKey->BitLen != QV_ECC_BITS || ulDataLen != kDigestLen) {
    QVLOG_ERR("parameter error. pECCPubKeyBlob->BitLen = %d ulDataLen = %d", pPubKey->BitLen, ulDataLen);
    return log(QVR_INVALID_PARAM);
  }
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  uint8_t abKey[QV_ECC_CARD_PUBKEY_LEN];
  QVRESULT rv = ConvertSKFPubKeyToTLVPubKey(pPubKey, abKey);
  if (rv != QVR_OK) {
    QVLOG_ERR("ConvertSKFPubKeyToTLVPubKey Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // The card takes r and s as one run of 64 bytes, while the blob keeps each in a padded field.
  // The low half of r goes to bytes 0 to 31, the low half of s to 32 to 63.
  uint8_t abSignature[2 * kCoordLen];
  memcpy(abSignature, Value32(pSignature->r), kCoordLen);
  memcpy(abSignature + kCoordLen, Value32(pSignature->s), kCoordLen);
  rv = pDevice->VerifySign(abKey, sizeof(abKey), pbData, kDigestLen, abSignature, sizeof(abSignature));
  if (rv != QVR_OK) QVLOG_ERR("VerifySign Failed. qvrv = 0x%08x", rv);
  return log(rv);
}

// Encrypts up to 256 bytes for the given public key. The caller must provide a blob with room for
// the fixed part plus ulPlainLen bytes of cipher text; there is no argument for its capacity, so
// sizeof(ECCCIPHERBLOB) alone does not suffice for longer texts.
QVRESULT CSKeyDevice::ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbPlain, uint32_t ulPlainLen,
                                    ECCCIPHERBLOB* pCipher) {
  CMethodLog log("CSKeyDevice::ExtECCEncrypt");
  if (pPubKey == nullptr || pbPlain == nullptr || pCipher == nullptr) return log(QVR_INVALID_PARAM);
  // The upper limit keeps the card's answer within kCardCipherCap. An empty plaintext passes this
  // check and is left to the device.
  if (pPubKey->BitLen != QV_ECC_BITS || ulPlainLen > kMaxPlainLen) {
    QVLOG_ERR("ExtECCEncrypt:Parameter error. pECCPubKeyBlob->BitLen = %d ulPlainTextLen = %d", pPubKey->BitLen,
              ulPlainLen);
    return log(QVR_INVALID_PARAM);
  }
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  // The card's answer holds the plaintext's length in cipher bytes.
  struct SCardCipher {
    uint8_t ab[kCardCipherCap] = {};
    // As a destructor, the wipe runs on each way out below, including a failed card command and an
    // answer of the wrong length.
    ~SCardCipher() { plat::SecureWipe(ab, sizeof(ab)); }
  } card;
  // Goes in as the room of the buffer, 376, and comes back as the length of the answer, which the
  // exact test below depends on.
  uint32_t ulCardLen = sizeof(card.ab);
  QVRESULT rv = pDevice->ExtECCEncrypt(pPubKey, pbPlain, ulPlainLen, card.ab, &ulCardLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("m_pIDevice->ExtECCEncrypt Failed. ulPlainTextLen = %d. qvrv = 0x%08x", ulPlainLen, rv);
    return log(rv);
  }
  // C1 and C3 around exactly the plaintext's length: anything else would put
  // the hash at the wrong place.
  if (ulCardLen != QV_ECC_CARD_CIPHER_OVERHEAD + ulPlainLen) {
    QVLOG_ERR("ECCCipherBlobI2O Failed. qvrv = 0x%08x", QVR_DATA_ERROR);
    return log(QVR_DATA_ERROR);
  }
  // The third argument is the blob's size with this cipher text in place. It is counted from the
  // offset of Cipher, not from sizeof, which would also count the declared array. For 100 bytes of
  // plaintext it is kCipherBlobFixedLen + 100.
  rv = CardEccCipherToBlob(QV_ECC_BITS, pCipher, kCipherBlobFixedLen + ulPlainLen, card.ab, ulCardLen, ulPlainLen);
  if (rv != QVR_OK) QVLOG_ERR("ECCCipherBlobI2O Failed. qvrv = 0x%08x", rv);
  return log(rv);
}

// Decrypts a cipher blob with a private key from the caller. SM2 cipher text C2 is as long as its
// plaintext, so CipherLen serves as the answer to a length query and as the room the output needs.
QVRESULT CSKeyDevice::ExtECCDecrypt(const ECCPRIVATEKEYBLOB* pPriKey, const ECCCIPHERBLOB* pCipher, uint8_t* pbPlain,
                                    uint32_t* pulPlainLen) {
  CMethodLog log("CSKeyDevice::ExtECCDecrypt");
  if (pPriKey == nullptr || pCipher == nullptr || pulPlainLen == nullptr) return log(QVR_INVALID_PARAM);
  if (pPriKey->BitLen != QV_ECC_BITS) {
    QVLOG_ERR("Invalid Parameter. pECCPriKeyBlob->BitLen=%d", pPriKey->BitLen);
    return log(QVR_INVALID_PARAM);
  }
  // Tested before the length query, so a length above 256 is never reported as a valid size, and
  // before CipherLen is used to read past the blob's fixed part.
  if (pCipher->CipherLen > kMaxPlainLen) {
    QVLOG_ERR("Invalid Parameter. pCipherText->CipherLen=%d", pCipher->CipherLen);
    return log(QVR_INVALID_PARAM);
  }
  // The query is answered from the blob alone, before the device is fetched, so it succeeds even
  // when GetIDevice would return null.
  if (pbPlain == nullptr) {
    *pulPlainLen = pCipher->CipherLen;
    return log(QVR_OK);
  }
  // On input *pulPlainLen is the room in pbPlain. With CipherLen 48 and room for 32 the call stops
  // here, and the caller's value stays 32; a query with a null pbPlain gives the needed size.
  if (*pulPlainLen < pCipher->CipherLen) {
    QVLOG_ERR("Buffer too small. *pulPlainTextLen=%d", *pulPlainLen);
    return log(QVR_BUFFER_TOO_SMALL);
  }
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  // C1 is the bare X || Y, 64 bytes, with no leading format byte.
  uint8_t abC1[kPointLen];
  memcpy(abC1, Value32(pCipher->XCoordinate), kCoordLen);
  memcpy(abC1 + kCoordLen, Value32(pCipher->YCoordinate), kCoordLen);
  // The cipher text runs past the declared one-byte array, over the room
  // the caller's blob has for CipherLen bytes.
  const uint8_t* pbC2 = reinterpret_cast<const uint8_t*>(pCipher) + kCipherBlobFixedLen;
  // C1, C2 and C3 go as separate arguments, so their order in the blob does not matter here. The
  // private scalar is read straight from the caller's blob, which avoids a copy on this stack that
  // would need wiping.
  const QVRESULT rv =
      pDevice->ExtECCDecrypt(Value32(pPriKey->PrivateKey), kScalarLen, abC1, sizeof(abC1), pbC2, pCipher->CipherLen,
                             pCipher->HASH, sizeof(pCipher->HASH), pbPlain, pulPlainLen);
  if (rv != QVR_OK) QVLOG_ERR("ExtECCDecrypt Failed. qvrv = 0x%08x", rv);
  return log(rv);
}

// Signs a digest of exactly 32 bytes with the caller's private key; hashing is the caller's task.
// As in ECCVerify, the length is tested against kDigestLen.
QVRESULT CSKeyDevice::ExtECCSign(const ECCPRIVATEKEYBLOB* pPriKey, const uint8_t* pbData, uint32_t ulDataLen,
                                 ECCSIGNATUREBLOB* pSignature) {
  CMethodLog log("CSKeyDevice::ExtECCSign");
  if (pPriKey == nullptr || pbData == nullptr || pSignature == nullptr || pPriKey->BitLen != QV_ECC_BITS ||
      ulDataLen != kDigestLen) {
    QVLOG_ERR("Invalid Parameter.");
    return log(QVR_INVALID_PARAM);
  }
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  // Receives r || s, 32 bytes each, the same layout that ECCVerify sends.
  uint8_t abRS[2 * kCoordLen];
  const QVRESULT rv = pDevice->ExtEccSign(Value32(pPriKey->PrivateKey), kScalarLen, pbData, kDigestLen, abRS);
  if (rv != QVR_OK) {
    QVLOG_ERR("ExtEccSign Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // The blob is written only after the card has succeeded, so a failed call leaves the caller's
  // signature as it was.
  PutValue32(pSignature->r, abRS);
  PutValue32(pSignature->s, abRS + kCoordLen);
  return log(QVR_OK);
}

// The sponsor's first step. The caller has to hold on to pbValue until GenerateKeyWithECC, which
// accepts exactly 32 bytes of it, and sends the temporary public key to the other side.
QVRESULT CSKeyDevice::GenerateAgreementDataWithECC(uint8_t* pbValue, uint32_t ulValueLen,
                                                   ECCPUBLICKEYBLOB* pTempPubKey) {
  CMethodLog log("CSKeyDevice::GenerateAgreementDataWithECC");
  if (pTempPubKey == nullptr) {
    QVLOG_ERR("CSKeyDevice::GenerateAgreementDataWithECC NULL == pTempECCPubKeyBlob. qvrv = 0x%08x", QVR_INVALID_PARAM);
    return log(QVR_INVALID_PARAM);
  }
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  uint8_t abPoint[kPointLen];
  const QVRESULT rv = pDevice->GenerateAgreementDataWithECC(pbValue, ulValueLen, abPoint);
  if (rv != QVR_OK) {
    QVLOG_ERR("GenerateAgreementDataWithECC Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  BlobOfPoint(abPoint, pTempPubKey);
  return log(QVR_OK);
}

// The responder's step: one card command yields both its temporary public key and the agreed key,
// so it has no value to carry to a later call. The own ID comes before the sponsor's ID here,
// whereas GenerateKeyWithECC takes the other side's ID first.
QVRESULT CSKeyDevice::GenerateAgreementDataAndKeyWithECC(
    uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulKeyLenWanted, uint16_t wPubFileId, uint16_t wPriFileId,
    const ECCPUBLICKEYBLOB* pSponsorPubKey, const ECCPUBLICKEYBLOB* pSponsorTempPubKey, ECCPUBLICKEYBLOB* pTempPubKey,
    const uint8_t* pbID, uint32_t ulIDLen, const uint8_t* pbSponsorID, uint32_t ulSponsorIDLen) {
  CMethodLog log("CSKeyDevice::GenerateAgreementDataAndKeyWithECC");
  if (pSponsorPubKey == nullptr || pSponsorTempPubKey == nullptr || pTempPubKey == nullptr) {
    QVLOG_ERR(
        "CSKeyDevice::GenerateAgreementDataAndKeyWithECC NULL == pSponsorECCPubKeyBlob || NULL == "
        "pSponsorTempECCPubKeyBlob || NULL == pTempECCPubKeyBlob. qvrv = 0x%08x",
        QVR_INVALID_PARAM);
    return log(QVR_INVALID_PARAM);
  }
  // Only the two input keys are tested. pTempPubKey is an output whose BitLen may hold anything
  // until BlobOfPoint sets it.
  if (!Is256(pSponsorPubKey) || !Is256(pSponsorTempPubKey)) {
    QVLOG_ERR(
        "CSKeyDevice::GenerateAgreementDataAndKeyWithECC pSponsorECCPubKeyBlob->BitLen != 256 || "
        "pSponsorTempECCPubKeyBlob->BitLen != 256. qvrv = 0x%08x",
        QVR_INVALID_PARAM);
    return log(QVR_INVALID_PARAM);
  }
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  // The first two points are filled from the sponsor's blobs; the third is written by the device.
  uint8_t abSponsor[kPointLen], abSponsorTemp[kPointLen], abOwnTemp[kPointLen];
  PointOf(*pSponsorPubKey, abSponsor);
  PointOf(*pSponsorTempPubKey, abSponsorTemp);
  const QVRESULT rv =
      pDevice->GenerateAgreementDataAndKeyWithECC(pbKey, pulKeyLen, ulKeyLenWanted, wPubFileId, wPriFileId, abSponsor,
                                                  abSponsorTemp, abOwnTemp, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("m_pIDevice->GenerateAgreementDataAndKeyWithECC Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  BlobOfPoint(abOwnTemp, pTempPubKey);
  return log(QVR_OK);
}

// The sponsor's last step, run after the responder's public keys have arrived. It joins the value
// from GenerateAgreementDataWithECC with those keys and both IDs. The responder's ID precedes the
// own one, and swapping equally typed arguments would compile without complaint.
QVRESULT CSKeyDevice::GenerateKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulKeyLenWanted,
                                         uint16_t wPubFileId, uint16_t wPriFileId, const uint8_t* pbValue,
                                         uint32_t ulValueLen, const ECCPUBLICKEYBLOB* pResponderPubKey,
                                         const ECCPUBLICKEYBLOB* pResponderTempPubKey, const uint8_t* pbResponderID,
                                         uint32_t ulResponderIDLen, const uint8_t* pbID, uint32_t ulIDLen) {
  CMethodLog log("CSKeyDevice::GenerateKeyWithECC");
  if (!Is256(pResponderPubKey) || !Is256(pResponderTempPubKey)) {
    QVLOG_ERR(
        "CSKeyDevice::GenerateKeyWithECC NULL == pECCPubKeyBlob || NULL == pTempECCPubKeyBlob || BitLen "
        "!= 256. qvrv = 0x%08x",
        QVR_INVALID_PARAM);
    return log(QVR_INVALID_PARAM);
  }
  if (pbValue == nullptr || ulValueLen != kAgreementValueLen) return log(QVR_INVALID_PARAM);
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  uint8_t abResponder[kPointLen], abResponderTemp[kPointLen];
  PointOf(*pResponderPubKey, abResponder);
  PointOf(*pResponderTempPubKey, abResponderTemp);
  const QVRESULT rv =
      pDevice->GenerateKeyWithECC(pbKey, pulKeyLen, ulKeyLenWanted, wPubFileId, wPriFileId, pbValue, ulValueLen,
                                  abResponder, abResponderTemp, pbResponderID, ulResponderIDLen, pbID, ulIDLen);
  // Nothing is left to convert after the command, since the device gets pbKey and pulKeyLen
  // directly. Success and failure therefore share one return.
  if (rv != QVR_OK) QVLOG_ERR("m_pIDevice->GenerateKeyWithECC Failed. qvrv = 0x%08x", rv);
  return log(rv);
}
