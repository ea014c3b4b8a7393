// CSKeyContainer: the SM2 operations with a container's private keys. The
// exchange pair is imported from a GM/T 0016 envelope whose session key the
// signature pair unwraps; signing, decryption and the responder's side of
// key agreement run on the card against the container's key files. This
// object checks every length against its field first, converts and records.

#include <cstddef>
#include <cstring>

#include "device/Device.h"
#include "device/KeyConvert.h"
#include "platform/Random.h"
#include "runtime/Log.h"
#include "skf/convert/GMUtil.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyAgreement.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/objects/SKeySymmKey.h"

namespace {

constexpr uint32_t kCoordLen = 32;
// A 256-bit coordinate fills only the last 32 bytes of such a field, so its value starts at offset
// 64 - 32 = 32 and the bytes before it are zero.
constexpr uint32_t kFieldLen = 64;  // a coordinate field of the blobs
constexpr uint32_t kMaxDigestLen = 32;
// The most cipher text one card decryption takes.
constexpr uint32_t kMaxCipherLen = 256;
// The size of a cipher blob up to its cipher text. Adding CipherLen gives the bytes a wrapped key
// really takes, whatever length the blob type declares for the Cipher array.
constexpr uint32_t kCipherBlobFixedLen = offsetof(ECCCIPHERBLOB, Cipher);
constexpr uint8_t kTagPrivateScalar = 'd';
constexpr uint8_t kCardCodeSm2 = 0xA4;
constexpr uint8_t kKeySpecExchange = 1;
constexpr uint8_t kKeyFlagsPair = 0x11;

// Right-aligns a 32-byte value in a 64-byte field: bytes 0 to 31 are cleared, bytes 32 to 63 take
// the value. The clearing is needed because the field belongs to the caller and may hold anything
// beforehand.
void PutValue32(uint8_t* pbField, const uint8_t* pbValue) {
  memset(pbField, 0, kFieldLen - kCoordLen);
  memcpy(pbField + (kFieldLen - kCoordLen), pbValue, kCoordLen);
}

// Gathers all bytes with OR and tests once at the end, so the time does not depend on where the
// first non-zero byte stands; it also runs over a deciphered private key. An n of 0 gives true.
bool AllZero(const uint8_t* pb, size_t n) {
  uint8_t b = 0;
  for (size_t i = 0; i < n; ++i) b |= pb[i];
  return b == 0;
}

// Key material on the stack, wiped on every way out.
template <size_t N>
struct SSecret {
  uint8_t ab[N] = {};
  ~SSecret() { plat::SecureWipe(ab, N); }
};

}  // namespace

// ImportSessionKey comes here for an SM2 container. It passes the capacity of pbOut in pulOutLen
// and reads the key's length from it afterwards; whether that length suits the algorithm is judged
// there, not here.
QVRESULT CSKeyContainer::UnwrapWithEccKeyFile(uint32_t bUseSignKey, const uint8_t* pbWrapped, uint32_t ulWrappedLen,
                                              uint8_t* pbOut, uint32_t* pulOutLen) {
  // The wrapped key is a cipher blob: its cipher text must lie inside the
  // bytes given and fit one card decryption.
  if (ulWrappedLen < kCipherBlobFixedLen) return QVR_INVALID_PARAM;
  const auto* pCipher = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapped);
  // ulWrappedLen is at least the fixed length by now, so the subtraction cannot wrap, while adding
  // a huge CipherLen to the fixed length could. With 32 bytes after the fixed part, a CipherLen of
  // 32 passes and 33 is refused.
  if (pCipher->CipherLen == 0 || pCipher->CipherLen > kMaxCipherLen ||
      pCipher->CipherLen > ulWrappedLen - kCipherBlobFixedLen) {
    QVLOG_ERR("The wrapped key's CipherLen is wrong! CipherLen = %d", pCipher->CipherLen);
    return QVR_INVALID_PARAM;
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return QVR_INVALID_HANDLE;
  const QVRESULT rv = pDevice->EccDecrypt(GetPriKeyFileID(bUseSignKey), pCipher, pbOut, pulOutLen);
  if (rv != QVR_OK) QVLOG_ERR("EccDecrypt Failed. qvrv = 0x%08x", rv);
  return rv;
}

// Checks the envelope's fields before any key is unwrapped, then writes the private key file, the
// public key file and the record, in that order. The record comes last so that it names an
// exchange pair only when both files were written.
QVRESULT CSKeyContainer::ImportECCPrivateKey(const ENVELOPEDKEYBLOB* pEnvelope) {
  CMethodLog log("CSKeyContainer::ImportECCPrivateKey");
  // The key's bits say where the private key lies in its 64-byte field:
  // only 256 keep it inside.
  if (pEnvelope == nullptr) return log(QVR_INVALID_PARAM);
  if (pEnvelope->ulBits != QV_ECC_BITS) {
    QVLOG_ERR("The envelope's ulBits is wrong! ulBits = %d", pEnvelope->ulBits);
    return log(QVR_INVALID_PARAM);
  }
  if (!IsSupportedWrapAlgorithm(pEnvelope->ulSymmAlgID)) {
    QVLOG_ERR("The envelope's ulSymmAlgID is wrong! ulSymmAlgID = 0x%08x", pEnvelope->ulSymmAlgID);
    return log(QVR_INVALID_PARAM);
  }
  if (pEnvelope->PubKey.BitLen != QV_ECC_BITS) {
    QVLOG_ERR("The PubKey's BitLen is wrong! PubKey.BitLen = %d", pEnvelope->PubKey.BitLen);
    return log(QVR_INVALID_PARAM);
  }
  // The envelope states no total length, so CipherLen alone tells how far its cipher blob runs. It
  // is bounded here because the length handed to ImportSessionKey is computed from it; the caller
  // must own that many bytes.
  const uint32_t ulCipherLen = pEnvelope->ECCCipherBlob.CipherLen;
  if (ulCipherLen == 0 || ulCipherLen > kMaxCipherLen) {
    QVLOG_ERR("The session key's CipherLen is wrong! CipherLen = %d", ulCipherLen);
    return log(QVR_INVALID_PARAM);
  }
  CSKeySymmKeyPtr pKey;
  // The 1 picks the signature pair, since the exchange pair is the one being imported. The sum
  // cannot overflow, as ulCipherLen is at most 256.
  QVRESULT rv = ImportSessionKey(pEnvelope->ulSymmAlgID, 1, reinterpret_cast<const uint8_t*>(&pEnvelope->ECCCipherBlob),
                                 kCipherBlobFixedLen + ulCipherLen, &pKey);
  if (rv != QVR_OK) {
    QVLOG_ERR("ImportSessionKey failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Left all zero: no IV and no padding, so 32 enciphered bytes give 32 plain bytes and 64 give
  // 64.
  BLOCKCIPHERPARAM param{};
  if ((rv = pKey->DecryptInit(&param)) != QVR_OK) {
    QVLOG_ERR("DecryptInit Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // The private key stands right-aligned in its field, enciphered as the
  // field's second half or as the whole field.
  SSecret<kFieldLen> plain;
  uint32_t ulPlainLen = sizeof(plain.ab);
  const uint8_t* pbField = pEnvelope->cbEncryptedPriKey;
  // Tells the two envelope forms apart by the enciphered bytes. When only the second half was
  // enciphered, the first stays zero; a truly enciphered half would be 32 zero bytes with a chance
  // of about 1 in 2^256.
  const bool bHalf = AllZero(pbField, kCoordLen);
  rv = bHalf ? pKey->Decrypt(pbField + kCoordLen, kCoordLen, plain.ab, &ulPlainLen)
             : pKey->Decrypt(pbField, kFieldLen, plain.ab, &ulPlainLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("Ecc Decrypt failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // For the half form the plain text is the key itself. Its reported length is kept, so that
  // _ImportEccPriKey refuses a result of any size other than 32.
  const uint8_t* pbD = plain.ab;
  uint32_t ulDLen = ulPlainLen;
  if (!bHalf) {
    ulDLen = kCoordLen;
    // Of the 64 plain bytes, zeros in 0 to 31 mean that the key stands in 32 to 63. Otherwise the
    // key is taken from bytes 0 to 31.
    if (AllZero(plain.ab, kCoordLen)) pbD = plain.ab + kCoordLen;
  }
  if ((rv = _ImportEccPriKey(pbD, ulDLen)) != QVR_OK) {
    QVLOG_ERR("_ImportEccPriKey Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  if ((rv = _ImportEccPublicKey(&pEnvelope->PubKey)) != QVR_OK) {
    QVLOG_ERR("_ImportEccPublicKey Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Only the exchange fields change. bType and the signature fields stay as the signature pair's
  // generation left them.
  rv = UpdateRecord([&](ContainerInfo& record) {
    record.bExchAlg = kCardCodeSm2;
    record.bExchKeySpec = kKeySpecExchange;
    record.bExchKeyFlags = kKeyFlagsPair;
    ResetKeyBlock(record.exchKey, false);
  });
  if (rv != QVR_OK) return log(rv);
  m_pApplication->NotifyObjectChange();
  return log(QVR_OK);
}

// Builds the 34-byte image of the exchange pair's private key file: the tag 'd', the length 0x20
// and the 32 bytes of the key. A key of another length is refused, not padded, and the image is
// wiped on return.
QVRESULT CSKeyContainer::_ImportEccPriKey(const uint8_t* pbKey, uint32_t ulKeyLen) {
  if (pbKey == nullptr || ulKeyLen != kCoordLen) return QVR_INVALID_PARAM;
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return QVR_INVALID_HANDLE;
  SSecret<2 + kCoordLen> image;
  image.ab[0] = kTagPrivateScalar;
  image.ab[1] = kCoordLen;
  memcpy(image.ab + 2, pbKey, kCoordLen);
  return pDevice->WriteFile(GetPriKeyFileID(0), 0, image.ab, sizeof(image.ab), 2);
}

// Converts before it asks for the device, so a blob the converter refuses leaves the card's file
// as it was. The image holds only public data and therefore needs no SSecret.
QVRESULT CSKeyContainer::_ImportEccPublicKey(const ECCPUBLICKEYBLOB* pKey) {
  uint8_t abImage[QV_ECC_CARD_PUBKEY_LEN];
  const QVRESULT rv = ConvertSKFPubKeyToTLVPubKey(pKey, abImage);
  if (rv != QVR_OK) {
    QVLOG_ERR("The PubKey's BitLen is wrong! PubKey.BitLen = %d", pKey != nullptr ? pKey->BitLen : 0);
    return rv;
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return QVR_INVALID_HANDLE;
  return pDevice->WriteFile(GetPubKeyFileID(0), 0, abImage, sizeof(abImage), 1);
}

// Signs with the signature pair, key number 1. The digest goes to the card as given, with no
// hashing here, and pSignature is written only after the card has succeeded. There is no length
// query, because the signature blob has a fixed size.
QVRESULT CSKeyContainer::EccSignData(const uint8_t* pbDigest, uint32_t ulDigestLen, ECCSIGNATUREBLOB* pSignature) {
  CMethodLog log("CSKeyContainer::EccSignData");
  if (pbDigest == nullptr || pSignature == nullptr || ulDigestLen > kMaxDigestLen) return log(QVR_INVALID_PARAM);
  ContainerInfo info{};
  QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  // GenAsymKeyPair sets bType together with the signature fields, so this test stands for the
  // presence of an SM2 signature pair too.
  if (info.bType != CONTAINER_TYPE_SM2) {
    QVLOG_ERR("ContainerType Not Match. m_containerInfo.bType = %d", info.bType);
    return log(QVR_KEY_NOT_FOUND);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  // The card returns r and s back to back. Bytes 0 to 31 go to r[32..63] and bytes 32 to 63 to
  // s[32..63], with the first half of each field cleared.
  uint8_t abRS[2 * kCoordLen];
  if ((rv = pDevice->EccSignData(GetPriKeyFileID(1), pbDigest, ulDigestLen, abRS)) != QVR_OK) {
    QVLOG_ERR("EccSignData Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  PutValue32(pSignature->r, abRS);
  PutValue32(pSignature->s, abRS + kCoordLen);
  return log(QVR_OK);
}

QVRESULT CSKeyContainer::ECCDecrypt(const ECCCIPHERBLOB* pCipher, uint8_t* pbPlain, uint32_t* pulPlainLen,
                                    uint32_t bUseSignKey) {
  CMethodLog log("CSKeyContainer::ECCDecrypt");
  if (pCipher == nullptr) return log(QVR_INVALID_PARAM);
  if (pCipher->CipherLen > kMaxCipherLen) {
    QVLOG_ERR("pbEncData too Long. Len = 0x%08x", pCipher->CipherLen);
    return log(QVR_INVALID_PARAM);
  }
  if (pulPlainLen == nullptr) {
    QVLOG_ERR("pulPlainTextLen == NULL");
    return log(QVR_INVALID_PARAM);
  }
  // SM2 plain text is as long as the cipher text proper, so a length query needs neither the
  // record nor the card: a CipherLen of 48 answers 48. RSADecrypt has to decrypt to find its
  // length.
  if (pbPlain == nullptr) {
    *pulPlainLen = pCipher->CipherLen;
    return log(QVR_OK);
  }
  ContainerInfo info{};
  QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  // Both halves of the chosen pair must be recorded. An exchange pair that was never imported ends
  // here with a clear code and does not reach the card.
  if ((bUseSignKey != 0 ? info.bSignKeyFlags : info.bExchKeyFlags) != kKeyFlagsPair) {
    QVLOG_ERR("Encrypt PrivateKey Not Exist. bUseSignKey:%d", static_cast<int>(bUseSignKey));
    return log(QVR_PRIVATE_KEY_NOT_EXISTS);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  rv = pDevice->EccDecrypt(GetPriKeyFileID(bUseSignKey), pCipher, pbPlain, pulPlainLen);
  if (rv != QVR_OK) QVLOG_ERR("EccDecrypt Failed. qvrv = 0x%08x", rv);
  return log(rv);
}

// The responder does its whole part in one call: the temporary key goes out through pTempKey and
// the agreed key through pbKey. Both file ids are key number 0, the exchange pair. The key's
// length follows from ulAlgID, so an algorithm that GetSymmAlgLen refuses fails before the device
// is asked.
QVRESULT CSKeyContainer::GenerateAgreementDataAndKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulAlgID,
                                                            const ECCPUBLICKEYBLOB* pSponsorKey,
                                                            const ECCPUBLICKEYBLOB* pSponsorTempKey,
                                                            ECCPUBLICKEYBLOB* pTempKey, const uint8_t* pbID,
                                                            uint32_t ulIDLen, const uint8_t* pbSponsorID,
                                                            uint32_t ulSponsorIDLen) {
  CMethodLog log("CSKeyContainer::GenerateAgreementDataAndKeyWithECC");
  uint32_t ulKeyLen = 0;
  QVRESULT rv = CSKeySymmKey::GetSymmAlgLen(ulAlgID, &ulKeyLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetSymmAlgLen Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  rv = m_pSKeyDevice->GenerateAgreementDataAndKeyWithECC(pbKey, pulKeyLen, ulKeyLen, GetPubKeyFileID(0),
                                                         GetPriKeyFileID(0), pSponsorKey, pSponsorTempKey, pTempKey,
                                                         pbID, ulIDLen, pbSponsorID, ulSponsorIDLen);
  if (rv != QVR_OK) QVLOG_ERR("GenerateAgreementDataAndKeyWithECC failed! qvrv = 0x%08x", rv);
  return log(rv);
}

// The sponsor's first step. The container's own pair is not used yet; what the second step needs
// from this one stays with the agreement object.
QVRESULT CSKeyContainer::GenerateAgreementDataWithECC(CSKeyAgreement& agreement, const uint8_t* pbID, uint32_t ulIDLen,
                                                      ECCPUBLICKEYBLOB* pTempKey) {
  CMethodLog log("CSKeyContainer::GenerateAgreementDataWithECC");
  const QVRESULT rv = agreement.GenerateAgreementDataWithECC(pbID, ulIDLen, pTempKey);
  if (rv != QVR_OK) QVLOG_ERR("GenerateAgreementDataWithECC failed! qvrv = 0x%08x", rv);
  return log(rv);
}

// The sponsor's second step, where the container's exchange pair comes in. The sponsor's own ID
// and temporary key are not parameters, so the agreement object must be the one that
// GenerateAgreementDataWithECC ran on.
QVRESULT CSKeyContainer::GenerateKeyWithECC(CSKeyAgreement& agreement, uint8_t* pbKey, uint32_t* pulKeyLen,
                                            const ECCPUBLICKEYBLOB* pResponderKey,
                                            const ECCPUBLICKEYBLOB* pResponderTempKey, const uint8_t* pbResponderID,
                                            uint32_t ulResponderIDLen) {
  CMethodLog log("CSKeyContainer::GenerateKeyWithECC");
  const QVRESULT rv = agreement.GenerateKeyWithECC(pbKey, pulKeyLen, GetPubKeyFileID(0), GetPriKeyFileID(0),
                                                   pResponderKey, pResponderTempKey, pbResponderID, ulResponderIDLen);
  if (rv != QVR_OK) QVLOG_ERR("GenerateKeyWithECC failed! qvrv = 0x%08x", rv);
  return log(rv);
}
