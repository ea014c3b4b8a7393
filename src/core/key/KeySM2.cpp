/*
 * Serves an SM2 key whose private and public operations run on the card, while the code here
 * checks arguments, answers length queries and converts between the card's raw layouts and the SKF
 * structures callers use. The public key is held as an ECCPUBLICKEYBLOB in m_abKeyData, and a
 * non-zero m_ulKeyDataLen marks it as present. GenKey fills it from the new pair, LoadPublicKey
 * reads it from the card on first need, and Export, Verify and AsymEncrypt draw on it. Sign and
 * AsymDecrypt name the private key by its file ID instead.
 */
#include "core/key/KeySM2.h"

#include <cstring>
#include <new>

#include "crypto/AlgID.h"
#include "device/Device.h"
#include "device/KeyConvert.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kHashLen = 32;
constexpr uint32_t kCoordLen = 32;
// Room for the public-key file's items as the device exports them.
constexpr uint32_t kExportRoom = 266;

// A cipher blob with room for the longest text, aligned for the structure.
union UCipherBlob {
  // Both members share one address, so bytes copied into ab can be read through the fields of
  // blob. The room ends at 164 + 256 = 420 bytes, hence the kMaxPlainLen checks before either use.
  ECCCIPHERBLOB blob;
  uint8_t ab[CKeySM2::kCipherBlobOverhead + CKeySM2::kMaxPlainLen];
};

}  // namespace

QVRESULT CKeySM2::Duplicate(IKey** ppKey) {
  if (ppKey == nullptr) return QVR_INVALID_PARAM;
  // A failed allocation gives a null pointer instead of an exception, so *ppKey is null whenever
  // QVR_NO_MEMORY is returned.
  auto* pCopy = new (std::nothrow) CKeySM2(*this);
  *ppKey = pCopy;
  return pCopy != nullptr ? QVR_OK : QVR_NO_MEMORY;
}

bool CKeySM2::CheckPublicBlob(const uint8_t* pbBlob, uint32_t ulLen) const {
  // The length is compared first so that the bytes of BitLen are sure to be there; they are copied
  // out because pbBlob need not be aligned for a 32-bit read.
  if (ulLen != sizeof(ECCPUBLICKEYBLOB)) return false;
  uint32_t ulBits = 0;
  std::memcpy(&ulBits, pbBlob, sizeof ulBits);
  return ulBits == QV_ECC_BITS;
}

QVRESULT CKeySM2::GetKeyParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) {
  switch (dwParam) {
    case QV_KP_PERMISSIONS:
      return PutParam(31, pbValue, pulLen);
    case QV_KP_ALGID:
      return PutParam(m_dwKeySpec == QV_KEYSPEC_SIGNATURE ? 0x2082 : 0xA082, pbValue, pulLen);
    case QV_KP_BLOCKLEN:
    case QV_KP_KEYLEN:
      return PutParam(QV_ECC_BITS, pbValue, pulLen);
    default:
      return QVR_NOT_SUPPORTED;
  }
}

QVRESULT CKeySM2::GenKey(uint32_t) {
  QVRESULT rv = CheckKeyPair(true);
  if (rv != QVR_OK) return rv;
  uint8_t* pbPubKey = nullptr;
  uint32_t ulPubKeyLen = 0;
  rv = m_pIDevice->GenAsymKeyPair(QV_ALG_SM2, PubKeyFileID(), PriKeyFileID(), &pbPubKey, &ulPubKeyLen);
  if (rv == QVR_OK) {
    ECCPUBLICKEYBLOB blob{};
    rv = TLVToEccPubKeyBlob(pbPubKey, ulPubKeyLen, &blob);
    if (rv == QVR_OK) {
      // Replaces any key held before. LoadPublicKey reads the card only while the length is zero,
      // so without this step it would go on serving the former pair's key.
      std::memcpy(m_abKeyData.data(), &blob, sizeof blob);
      m_ulKeyDataLen = sizeof blob;
    }
  }
  // Reached on success and failure alike, so the device's buffer is given back even when the
  // conversion fails.
  m_pIDevice->FreeBuffer(&pbPubKey);
  if (rv != QVR_OK) QVLOG_ERR("  CKeySM2::GenKey failed. rv=0x%08x", rv);
  return rv;
}

QVRESULT CKeySM2::LoadPublicKey() {
  if (m_ulKeyDataLen != 0) return QVR_OK;
  QVRESULT rv = CheckKeyPair(true);
  if (rv != QVR_OK) return rv;
  uint8_t abTlv[kExportRoom] = {};
  uint32_t ulTlvLen = sizeof abTlv;
  rv = m_pIDevice->ExportPublicKey(PubKeyFileID(), abTlv, &ulTlvLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("ExportPublicKey Failed. rv = 0x%08x", rv);
    return rv;
  }
  ECCPUBLICKEYBLOB blob{};
  rv = TLVToEccPubKeyBlob(abTlv, ulTlvLen, &blob);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetSM2PubKeyFromTLVData Failed. rv = 0x%08x", rv);
    return rv;
  }
  // Stored only after the conversion succeeded: a failed read leaves the length at zero, and the
  // next call tries the card again.
  std::memcpy(m_abKeyData.data(), &blob, sizeof blob);
  m_ulKeyDataLen = sizeof blob;
  return QVR_OK;
}

QVRESULT CKeySM2::PublicBlob(ECCPUBLICKEYBLOB* pBlob) {
  QVRESULT rv = LoadPublicKey();
  // A held key lets LoadPublicKey succeed without a device, but Verify and AsymEncrypt go on to
  // call m_pIDevice, so a null one has to be caught here.
  if (rv == QVR_OK && m_pIDevice == nullptr) rv = QVR_NO_DEVICE;
  if (rv != QVR_OK) {
    QVLOG_ERR("Export PubKey Failed. rv = 0x%08x", rv);
    return rv;
  }
  std::memcpy(pBlob, m_abKeyData.data(), sizeof *pBlob);
  return QVR_OK;
}

QVRESULT CKeySM2::Export(uint32_t dwBlobType, uint8_t* pbBlob, uint32_t* pulLen) {
  QVRESULT rv = CheckKeyPair(false);
  if (rv != QVR_OK) return rv;
  if (dwBlobType == QV_BLOB_PRIVATE) return QVR_NOT_SUPPORTED;
  if (dwBlobType != QV_BLOB_PUBLIC || pulLen == nullptr) return QVR_INVALID_PARAM;
  if ((rv = LoadPublicKey()) != QVR_OK) return rv;
  return PutKeyData(pbBlob, pulLen);
}

QVRESULT CKeySM2::Sign(const uint8_t* pbHash, uint32_t ulHashLen, uint8_t* pbSignature, uint32_t* pulSignatureLen) {
  QVRESULT rv = CheckKeyPair(true);
  if (rv != QVR_OK) return rv;
  if (m_ulAlgID != QV_ALG_SM2) return QVR_ALG_INVALID;
  if (pbHash == nullptr || pulSignatureLen == nullptr) return QVR_INVALID_PARAM;
  if (pbSignature == nullptr) {
    *pulSignatureLen = kSignatureLen;
    return QVR_OK;
  }
  if (*pulSignatureLen < kSignatureLen) {
    *pulSignatureLen = kSignatureLen;
    return QVR_BUFFER_TOO_SMALL;
  }
  uint8_t abRS[2 * kCoordLen] = {};
  rv = m_pIDevice->EccSignData(PriKeyFileID(), pbHash, ulHashLen, abRS);
  if (rv != QVR_OK) {
    QVLOG_ERR("EccSignData Failed. rv = 0x%08x", rv);
    return rv;
  }
  std::memset(pbSignature, 0, kSignatureLen);
  // r goes to bytes 32 to 63 and s to bytes 96 to 127; the zeros written before fill the front of
  // each 64-byte half.
  std::memcpy(pbSignature + 64 - kCoordLen, abRS, kCoordLen);
  std::memcpy(pbSignature + 128 - kCoordLen, abRS + kCoordLen, kCoordLen);
  *pulSignatureLen = kSignatureLen;
  return QVR_OK;
}

QVRESULT CKeySM2::Verify(const uint8_t* pbHash, uint32_t ulHashLen, const uint8_t* pbSignature,
                         uint32_t ulSignatureLen) {
  if (m_ulAlgID != QV_ALG_SM2) return QVR_ALG_INVALID;
  if (pbHash == nullptr || pbSignature == nullptr) return QVR_INVALID_PARAM;
  ECCPUBLICKEYBLOB blob{};
  QVRESULT rv = PublicBlob(&blob);
  if (rv != QVR_OK) return rv;
  // The card call below passes kHashLen and not ulHashLen, so a hash of any other length must be
  // refused first.
  if (blob.BitLen != QV_ECC_BITS || ulHashLen != kHashLen) {
    QVLOG_ERR("ECCPublicKey or DataLen error. pECCPubKeyBlob->BitLen = %d ulDataLen = %d", blob.BitLen, ulHashLen);
    return QVR_INVALID_PARAM;
  }
  // r and s are the last 32 bytes of their 64-byte halves; a shorter
  // signature would be read past its end.
  if (ulSignatureLen < kSignatureLen) return QVR_INVALID_PARAM;
  uint8_t abCardKey[QV_ECC_CARD_PUBKEY_LEN] = {};
  rv = EccPubKeyBlobToTLV(&blob, abCardKey, sizeof abCardKey);
  if (rv != QVR_OK) {
    QVLOG_ERR("ConvertSKFPubKeyToTLVPubKey Failed. rv = 0x%08x", rv);
    return rv;
  }
  uint8_t abRS[2 * kCoordLen];
  // Reverses the layout Sign writes, joining r and s into the 64 adjacent bytes the card works
  // with.
  std::memcpy(abRS, pbSignature + 64 - kCoordLen, kCoordLen);
  std::memcpy(abRS + kCoordLen, pbSignature + 128 - kCoordLen, kCoordLen);
  rv = m_pIDevice->VerifySign(abCardKey, sizeof abCardKey, pbHash, kHashLen, abRS, sizeof abRS);
  if (rv != QVR_OK) QVLOG_ERR("VerifySign Failed. rv = 0x%08x", rv);
  return rv;
}

QVRESULT CKeySM2::AsymEncrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbCipherBlob, uint32_t* pulCipherLen,
                              uint32_t) {
  if (m_ulAlgID != QV_ALG_SM2) return QVR_ALG_INVALID;
  if (pbIn == nullptr || pulCipherLen == nullptr || ulInLen == 0 || ulInLen > kMaxPlainLen) return QVR_INVALID_PARAM;
  // Ten bytes of text, for example, need a blob of 174 bytes.
  const uint32_t ulBlobLen = kCipherBlobOverhead + ulInLen;
  if (pbCipherBlob == nullptr) {
    *pulCipherLen = ulBlobLen;
    return QVR_OK;
  }
  if (*pulCipherLen < ulBlobLen) {
    *pulCipherLen = ulBlobLen;
    return QVR_BUFFER_TOO_SMALL;
  }
  *pulCipherLen = 0;
  // The caller's room is already checked and its length now reads zero, which is what any failure
  // below leaves behind.
  ECCPUBLICKEYBLOB blob{};
  QVRESULT rv = PublicBlob(&blob);
  if (rv != QVR_OK) return rv;
  uint8_t abCard[QV_ECC_CARD_CIPHER_OVERHEAD + kMaxPlainLen] = {};
  uint32_t ulCardLen = sizeof abCard;
  rv = m_pIDevice->ExtECCEncrypt(&blob, pbIn, ulInLen, abCard, &ulCardLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("m_pIDevice->ExtECCEncrypt Failed. dwInLen = %d. rv = 0x%08x", ulInLen, rv);
    return rv;
  }
  UCipherBlob out{};
  rv = CardEccCipherToBlob(blob.BitLen, &out.blob, sizeof out, abCard, ulCardLen, ulInLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("ECCCipherBlobI2O Failed. rv = 0x%08x", rv);
    return rv;
  }
  // Copies only the used part, since the union is sized for 256 bytes of text and the caller's
  // buffer may hold just ulBlobLen.
  std::memcpy(pbCipherBlob, out.ab, ulBlobLen);
  *pulCipherLen = ulBlobLen;
  return QVR_OK;
}

QVRESULT CKeySM2::AsymDecrypt(const uint8_t* pbCipherBlob, uint32_t ulCipherLen, uint8_t* pbOut, uint32_t* pulOutLen,
                              uint32_t) {
  QVRESULT rv = CheckKeyPair(true);
  if (rv != QVR_OK) return rv;
  if (m_ulAlgID != QV_ALG_SM2) return QVR_ALG_INVALID;
  // Requiring more than 164 bytes keeps the subtractions below from wrapping round.
  if (pbCipherBlob == nullptr || pulOutLen == nullptr || ulCipherLen <= kCipherBlobOverhead)
    return QVR_INVALID_PARAM;
  if (pbOut == nullptr) {
    *pulOutLen = ulCipherLen - kCipherBlobOverhead;
    return QVR_OK;
  }
  // The blob's own length must lie inside the bytes given.
  UCipherBlob in{};
  std::memcpy(in.ab, pbCipherBlob, kCipherBlobOverhead);
  const uint32_t ulText = in.blob.CipherLen;
  // With 200 bytes given, 36 follow the header: a CipherLen of 36 or less passes and 37 is
  // refused. The upper limit also keeps the copy below inside the union.
  if (ulText == 0 || ulText > kMaxPlainLen || ulCipherLen - kCipherBlobOverhead < ulText) return QVR_INVALID_PARAM;
  std::memcpy(in.ab + kCipherBlobOverhead, pbCipherBlob + kCipherBlobOverhead, ulText);
  rv = m_pIDevice->EccDecrypt(PriKeyFileID(), &in.blob, pbOut, pulOutLen);
  if (rv != QVR_OK) QVLOG_ERR("EccDecrypt Failed. rv = 0x%08x", rv);
  return rv;
}
