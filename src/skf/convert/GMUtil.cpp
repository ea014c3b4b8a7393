/*
 * Moves keys and the device record between the SKF structures and the byte layouts of the card.
 * The blobs' modulus, private exponent and CRT fields are sized for 2048 bits and keep a shorter
 * number in their last bytes, so the code copies to and from the right end of a field. The RSA
 * readers take the key size from the algorithm identifier and check lengths before they copy,
 * while the writers take it from the blob's BitLen. SM2 keys are passed on to the device layer's
 * helpers, and the functions share nothing but the tag constants.
 */
#include "skf/convert/GMUtil.h"

#include <cstring>

#include "crypto/AlgID.h"
#include "device/ByteUtil.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kTagModulus = 'n';
constexpr uint8_t kTagPublicExponent = 'e';
constexpr uint8_t kTagPrivateExponent = 'd';
constexpr uint8_t kTagPrime1 = 'p';
constexpr uint8_t kTagPrime2 = 'q';
constexpr uint8_t kTagPrime1Exponent = 'P';
constexpr uint8_t kTagPrime2Exponent = 'Q';
constexpr uint8_t kTagCoefficient = 'I';

bool IsRSAAlg(uint32_t ulAlgId) { return ulAlgId == QV_ALG_RSA1024 || ulAlgId == QV_ALG_RSA2048; }
uint32_t RSABits(uint32_t ulAlgId) { return ulAlgId == QV_ALG_RSA1024 ? 1024 : 2048; }

// ConvertDevInfoToSKF copies by the size of the destination, so a differing source field would be
// read past its end or cut off.
static_assert(sizeof(DEVINFO::Manufacturer) == sizeof(CARDDEVINFO::Manufacturer) &&
              sizeof(DEVINFO::Issuer) == sizeof(CARDDEVINFO::Issuer) &&
              sizeof(DEVINFO::Label) == sizeof(CARDDEVINFO::Label) &&
              sizeof(DEVINFO::SerialNumber) == sizeof(CARDDEVINFO::SerialNumber) &&
              sizeof(DEVINFO::Reserved) == sizeof(CARDDEVINFO::Reserved));

}  // namespace

void ConvertDevInfoToSKF(const CARDDEVINFO* pRecord, DEVINFO* pDevInfo) {
  if (pRecord == nullptr || pDevInfo == nullptr) return;
  pDevInfo->Version = pRecord->Version;
  memcpy(pDevInfo->Manufacturer, pRecord->Manufacturer, sizeof(pDevInfo->Manufacturer));
  memcpy(pDevInfo->Issuer, pRecord->Issuer, sizeof(pDevInfo->Issuer));
  memcpy(pDevInfo->Label, pRecord->Label, sizeof(pDevInfo->Label));
  memcpy(pDevInfo->SerialNumber, pRecord->SerialNumber, sizeof(pDevInfo->SerialNumber));
  pDevInfo->HWVersion = pRecord->HWVersion;
  pDevInfo->FirmwareVersion = pRecord->FirmwareVersion;

  // Any code other than 3 and 6, an unknown one included, is reported as SM1.
  switch (pRecord->DevAuthAlgId) {
    case 3: pDevInfo->DevAuthAlgId = SGD_SSF33_ECB; break;
    case 6: pDevInfo->DevAuthAlgId = SGD_SM4_ECB; break;
    default: pDevInfo->DevAuthAlgId = SGD_SM1_ECB; break;
  }
  // Only the low byte of each capability word carries bits.
  const uint32_t ulSym = pRecord->AlgSymCap & 0xFF;
  const uint32_t ulAsym = pRecord->AlgAsymCap & 0xFF;
  const uint32_t ulHash = pRecord->AlgHashCap & 0xFF;
  // Each card bit stands for a whole group of SGD modes: 0x28 holds 0x20 and 0x08 and so reports
  // the SM4 and SSF33 modes, but not SM1.
  pDevInfo->AlgSymCap = 0;
  if (ulSym & 0x08) pDevInfo->AlgSymCap |= SGD_SSF33_ECB | SGD_SSF33_CBC;
  if (ulSym & 0x20) pDevInfo->AlgSymCap |= SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_OFB;
  if (ulSym & 0x10) pDevInfo->AlgSymCap |= SGD_SM1_ECB | SGD_SM1_CBC;
  pDevInfo->AlgAsymCap = 0;
  // Either of the two low bits is enough, since SGD_RSA does not tell key sizes apart.
  if (ulAsym & 0x03) pDevInfo->AlgAsymCap |= SGD_RSA;
  if (ulAsym & 0x04) pDevInfo->AlgAsymCap |= SGD_SM2_1 | SGD_SM2_3;
  pDevInfo->AlgHashCap = 0;
  if (ulHash & 0x01) pDevInfo->AlgHashCap |= SGD_SHA1 | SGD_SHA256;
  if (ulHash & 0x04) pDevInfo->AlgHashCap |= SGD_SM3;

  pDevInfo->TotalSpace = pRecord->TotalSpace;
  pDevInfo->FreeSpace = pRecord->FreeSpace;
  pDevInfo->MaxECCBufferSize = pRecord->MaxECCBufferSize;
  pDevInfo->MaxBufferSize = pRecord->MaxBufferSize;
  memcpy(pDevInfo->Reserved, pRecord->Reserved, sizeof(pDevInfo->Reserved));
}

// The algorithm alone decides which structure pBlob is taken for, so the caller must pass the
// matching type.
QVRESULT GetPubKeyFromTLVData(uint32_t ulAlgId, const uint8_t* pbTlv, uint32_t ulTlvLen, void* pBlob) {
  if (pbTlv == nullptr || pBlob == nullptr) return QVR_INVALID_PARAM;
  if (ulAlgId == QV_ALG_SM2) {
    return TLVToEccPubKeyBlob(pbTlv, ulTlvLen, static_cast<ECCPUBLICKEYBLOB*>(pBlob));
  }
  if (!IsRSAAlg(ulAlgId)) {
    QVLOG_ERR("AlgID is not support!");
    return QVR_ALG_INVALID;
  }
  // 'n' L(2) modulus(L) 'e' (2) exponent(4)
  if (ulTlvLen < 3 || pbTlv[0] != kTagModulus) {
    QVLOG_ERR("The Tag is wrong!");
    return QVR_KEY_FORMAT_ERROR;
  }
  const uint32_t ulModLen = (uint32_t{pbTlv[1]} << 8) | pbTlv[2];
  // The 10 bytes besides the modulus are its tag and length (3), the 'e' tag and length (3) and
  // the exponent (4). A 128-byte modulus therefore needs at least 138 bytes, and the reads below
  // rely on this check.
  if (ulModLen > MAX_RSA_MODULUS_LEN || ulModLen + 10 > ulTlvLen) {
    QVLOG_ERR("The modulus length %u does not fit the key (%u bytes of data).", ulModLen, ulTlvLen);
    return QVR_KEY_FORMAT_ERROR;
  }
  auto* pRSA = static_cast<RSAPUBLICKEYBLOB*>(pBlob);
  pRSA->AlgID = SGD_RSA;
  pRSA->BitLen = RSABits(ulAlgId);
  CopyAlignRight(pRSA->Modulus, sizeof(pRSA->Modulus), pbTlv + 3, ulModLen);
  if (pbTlv[3 + ulModLen] != kTagPublicExponent) {
    QVLOG_ERR("The Tag is wrong!");
    return QVR_KEY_FORMAT_ERROR;
  }
  // The 'e' tag stands at 3 + ulModLen; that tag and its two length bytes put the exponent at 6 +
  // ulModLen.
  memcpy(pRSA->PublicExponent, pbTlv + 6 + ulModLen, MAX_RSA_EXPONENT_LEN);
  return QVR_OK;
}

// Meant to be called twice: with pbTlv null for the size, then with a buffer whose capacity is in
// *pulTlvLen. ulAlgId is only tested for being RSA; the size follows from BitLen.
QVRESULT GetRSATLVDataFromPriKey(uint32_t ulAlgId, const RSAPRIVATEKEYBLOB* pBlob, uint8_t* pbTlv,
                                 uint32_t* pulTlvLen) {
  if (pBlob == nullptr) {
    QVLOG_ERR("pPriKeyBlob is NULL!");
    return QVR_ALG_INVALID;
  }
  if (!IsRSAAlg(ulAlgId)) {
    QVLOG_ERR("AlgID is not support!");
    return QVR_ALG_INVALID;
  }
  if ((pBlob->BitLen != 1024 && pBlob->BitLen != 2048) || pulTlvLen == nullptr) {
    QVLOG_ERR("Invalid paramter!");
    return QVR_INVALID_PARAM;
  }
  // Each CRT number is half as long as the modulus: BitLen / 8 / 2, or 64 bytes for 1024 bits.
  // Both possible values, 64 and 128, fit the one-byte length.
  const uint32_t h = pBlob->BitLen / 16;
  const uint32_t ulSize = 5 * (h + 2);
  if (pbTlv == nullptr) {
    *pulTlvLen = ulSize;
    return QVR_OK;
  }
  if (*pulTlvLen < ulSize) {
    QVLOG_ERR("Buffer is too small!");
    return QVR_BUFFER_TOO_SMALL;
  }
  const struct {
    uint8_t tag;
    const uint8_t* field;  // 128 bytes, the value in the last h
  } items[] = {{kTagPrime1, pBlob->Prime1},
               {kTagPrime2, pBlob->Prime2},
               {kTagPrime1Exponent, pBlob->Prime1Exponent},
               {kTagPrime2Exponent, pBlob->Prime2Exponent},
               {kTagCoefficient, pBlob->Coefficient}};
  uint8_t* pb = pbTlv;
  for (const auto& item : items) {
    *pb++ = item.tag;
    *pb++ = static_cast<uint8_t>(h);
    // Skips the unused front of the 128-byte field: 64 bytes for a 1024-bit key, none for a
    // 2048-bit one.
    memcpy(pb, item.field + (MAX_RSA_MODULUS_LEN / 2 - h), h);
    pb += h;
  }
  *pulTlvLen = ulSize;
  return QVR_OK;
}

QVRESULT GetRSAPriKeyFromTVLData(uint32_t ulAlgId, const uint8_t* pbTlv, uint32_t ulTlvLen,
                                 RSAPRIVATEKEYBLOB* pBlob) {
  if (!IsRSAAlg(ulAlgId) || pbTlv == nullptr || pBlob == nullptr) {
    QVLOG_ERR("The algID invalid!");
    return QVR_INVALID_PARAM;
  }
  const uint32_t ulBits = RSABits(ulAlgId);
  const uint32_t m = ulBits / 8;
  const uint32_t h = ulBits / 16;
  // For 1024 bits the sum is 2 x (2 + 128) + 5 x (2 + 64) + (2 + 4) = 596; for 2048 bits it is 2 x
  // 258 + 5 x 130 + 6 = 1172.
  const uint32_t ulFullLen =
      ulAlgId == QV_ALG_RSA1024 ? RSA1024_FULL_PRIKEY_TLV_LEN : RSA2048_FULL_PRIKEY_TLV_LEN;
  if (ulTlvLen < ulFullLen) {
    QVLOG_ERR("The private key data is too short: %u bytes, %u needed.", ulTlvLen, ulFullLen);
    return QVR_KEY_FORMAT_ERROR;
  }
  pBlob->AlgID = SGD_RSA;
  pBlob->BitLen = ulBits;

  struct SItem {
    uint8_t tag;
    uint8_t* field;
    uint32_t ulFieldLen;
    uint32_t ulValueLen;
  };
  // The table is the card's layout, so its order must not change. Here 'd' comes second and 'e'
  // last, unlike in the DER form.
  const SItem items[] = {
      {kTagModulus, pBlob->Modulus, MAX_RSA_MODULUS_LEN, m},
      {kTagPrivateExponent, pBlob->PrivateExponent, MAX_RSA_MODULUS_LEN, m},
      {kTagPrime1, pBlob->Prime1, MAX_RSA_MODULUS_LEN / 2, h},
      {kTagPrime2, pBlob->Prime2, MAX_RSA_MODULUS_LEN / 2, h},
      {kTagPrime1Exponent, pBlob->Prime1Exponent, MAX_RSA_MODULUS_LEN / 2, h},
      {kTagPrime2Exponent, pBlob->Prime2Exponent, MAX_RSA_MODULUS_LEN / 2, h},
      {kTagCoefficient, pBlob->Coefficient, MAX_RSA_MODULUS_LEN / 2, h},
      {kTagPublicExponent, pBlob->PublicExponent, MAX_RSA_EXPONENT_LEN, MAX_RSA_EXPONENT_LEN},
  };
  // Each item: tag, a length byte that is not read, the value. The sizes add
  // up to ulFullLen, which was checked above.
  uint32_t ulPos = 0;
  for (const SItem& item : items) {
    // Positions come from the fixed sizes alone: for 1024 bits 'd' is expected at 130, 'p' at 260
    // and 'e' at 590. The tag is the only sign that the data is out of step.
    if (pbTlv[ulPos] != item.tag) {
      QVLOG_ERR("The Tag is wrong!");
      return QVR_KEY_FORMAT_ERROR;
    }
    CopyAlignRight(item.field, item.ulFieldLen, pbTlv + ulPos + 2, item.ulValueLen);
    ulPos += 2 + item.ulValueLen;
  }
  return QVR_OK;
}

// The span fixes the output size at compile time, so a buffer of another fixed size does not
// compile.
QVRESULT ConvertSKFPubKeyToTLVPubKey(const ECCPUBLICKEYBLOB* pBlob,
                                     std::span<uint8_t, QV_ECC_CARD_PUBKEY_LEN> tlv) {
  return EccPubKeyBlobToTLV(pBlob, tlv.data(), static_cast<uint32_t>(tlv.size()));
}

QVRESULT ConvertSKFRSAPubKeyToCardForm(const RSAPUBLICKEYBLOB* pBlob, std::span<uint8_t, RSA_CARD_PUBKEY_MAX_LEN> form,
                                       uint32_t* pulLen) {
  if (pBlob == nullptr || pulLen == nullptr || (pBlob->BitLen != 1024 && pBlob->BitLen != 2048)) {
    return QVR_INVALID_PARAM;
  }
  // The output is 2 + k + 2 + 4 bytes: 136 for 1024 bits and 264 for 2048, which is exactly the
  // span's size. The one-byte length is 0x80 for k = 128 but 0x00 for k = 256, so a reader cannot
  // take the modulus size from that byte alone.
  const uint32_t k = pBlob->BitLen / 8;
  uint8_t* pb = form.data();
  *pb++ = kTagModulus;
  *pb++ = static_cast<uint8_t>(k & 0xFF);
  memcpy(pb, pBlob->Modulus + (MAX_RSA_MODULUS_LEN - k), k);
  pb += k;
  *pb++ = kTagPublicExponent;
  *pb++ = MAX_RSA_EXPONENT_LEN;
  memcpy(pb, pBlob->PublicExponent, MAX_RSA_EXPONENT_LEN);
  *pulLen = k + 8;
  return QVR_OK;
}

// Identifiers are compared whole, so the CBC mode of SM1, SSF33 or SM4 is refused although its ECB
// mode is accepted.
bool IsSupportedWrapAlgorithm(uint32_t ulAlgId) {
  switch (ulAlgId) {
    case SGD_SM1_ECB:
    case SGD_SSF33_ECB:
    case SGD_SM4_ECB:
    case SKFEX_SGD_3DES_2KEY_CBC:
      return true;
    default:
      return false;
  }
}
