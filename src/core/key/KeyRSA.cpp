/*
 * Carries out RSA with the private half on the card and the public half in software. Sign,
 * AsymDecrypt and GenKey go to the device by file number, while Verify, VerifyRecover and
 * AsymEncrypt load the public key into a soft RSA object. LoadPublicKey feeds that path and
 * Export, reading the card once and then using the stored copy. PKCS #1 v1.5 padding is added and
 * removed here on the host, in blocks of one modulus length.
 */
#include "core/key/KeyRSA.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/token/Pkcs11Values.h"
#include "crypto/AlgID.h"
#include "crypto/Pkcs1.h"
#include "crypto/SoftAsymCrypt.h"
#include "device/Device.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

// 256 bytes hold a 2048-bit modulus, and this also sizes the working blocks below, so a longer
// modulus would need it raised.
constexpr uint32_t kMaxModulusLen = 256;
constexpr uint32_t kMaxExponentLen = 4;
constexpr uint8_t kTagModulus = 'n';
constexpr uint8_t kTagExponent = 'e';
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);
constexpr QVRESULT kSwFileExists = QvCardStatus(0x6A89);

struct SAsymReleaser {
  void operator()(ISoftAsymCrypt* p) const {
    if (p != nullptr) p->Release();
  }
};
using AsymPtr = std::unique_ptr<ISoftAsymCrypt, SAsymReleaser>;

// A block of plain text: wiped whichever way the scope ends.
struct SWipedBlock {
  uint8_t ab[kMaxModulusLen] = {};
  ~SWipedBlock() { plat::SecureWipe(ab, sizeof ab); }
};

// Copies of certificates cached for a token whose certificate files the
// card dropped behind the caches' back.
void ForgetCachedFiles(IDevice* pDevice) {
  char szSN[QV_SN_TEXT_SIZE] = {};
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  // The cache is addressed by serial number, so without one nothing is removed and the caller
  // carries on.
  if (pFiles == nullptr || pDevice->GetSN(szSN) != QVR_OK) return;
  pFiles->RemoveDevice(szSN, static_cast<uint32_t>(strnlen(szSN, sizeof(szSN) - 1)), 0);
}

}  // namespace

QVRESULT CKeyRSA::Duplicate(IKey** ppKey) {
  if (ppKey == nullptr) return QVR_INVALID_PARAM;
  auto* pCopy = new (std::nothrow) CKeyRSA(*this);
  *ppKey = pCopy;
  return pCopy != nullptr ? QVR_OK : QVR_NO_MEMORY;
}

bool CKeyRSA::CheckPublicBlob(const uint8_t* pbBlob, uint32_t ulLen) const {
  const uint32_t L = ModulusLen();
  // The first length test guarantees the exponent's tag and two length bytes can be read. With a
  // 128-byte modulus and a 3-byte exponent, the blob must be exactly 3 + 128 + 3 + 3 = 137 bytes;
  // trailing bytes are refused.
  if (ulLen < 3 + L + 3 || pbBlob[0] != kTagModulus || ((uint32_t{pbBlob[1]} << 8) | pbBlob[2]) != L) return false;
  const uint8_t* pbE = pbBlob + 3 + L;
  const uint32_t ulELen = (uint32_t{pbE[1]} << 8) | pbE[2];
  return pbE[0] == kTagExponent && ulELen != 0 && ulELen <= kMaxExponentLen && ulLen == 3 + L + 3 + ulELen;
}

QVRESULT CKeyRSA::SetKeyParam(uint32_t dwParam, const uint8_t* pbValue) {
  if (dwParam != QV_KP_PADDING) return QVR_OK;
  if (pbValue == nullptr) return QVR_INVALID_PARAM;
  // Copied bytewise because the caller's pointer need not be aligned for a 32-bit read.
  std::memcpy(&m_dwPadding, pbValue, sizeof m_dwPadding);
  return QVR_OK;
}

QVRESULT CKeyRSA::GetKeyParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) {
  switch (dwParam) {
    case QV_KP_PERMISSIONS:
      return PutParam(31, pbValue, pulLen);
    case QV_KP_ALGID:
      // Only key spec 2 reports 0x2400; spec 3, which covers both uses, reports 0xA400.
      return PutParam(m_dwKeySpec == QV_KEYSPEC_SIGNATURE ? 0x2400 : 0xA400, pbValue, pulLen);
    case QV_KP_BLOCKLEN:
    case QV_KP_KEYLEN:
      // Both parameters are in bits: a 128-byte modulus reports 1024.
      return PutParam(ModulusLen() * 8, pbValue, pulLen);
    default:
      return QVR_NOT_SUPPORTED;
  }
}

QVRESULT CKeyRSA::GenKey(uint32_t) {
  QVRESULT rv = CheckKeyPair(true);
  if (rv != QVR_OK) return rv;
  uint8_t* pbPubKey = nullptr;
  uint32_t ulPubKeyLen = 0;
  // Runs at most twice. Only a file-not-found status on the first attempt leads to creating the
  // key files and trying again; a second failure ends the loop whatever its status.
  for (int nAttempt = 0;; ++nAttempt) {
    rv = m_pIDevice->GenAsymKeyPair(m_ulAlgID, PubKeyFileID(), PriKeyFileID(), &pbPubKey, &ulPubKeyLen);
    if (rv == QVR_OK) break;
    QVLOG_ERR("  CKeyRSA::GenKey#GenAsymKeyPair failed. rv=0x%08x", rv);
    if (rv != kSwFileNotFound || nAttempt != 0) break;
    QVLOG_INF("     Call CreateContainerKeyFiles(wKeyIndex:%d).", m_wKeyNumber);
    // The two comparisons ask for the files of this key number alone: number 0 gives true, false
    // and number 1 gives false, true.
    QVRESULT rvFiles = m_pIDevice->CreateContainerKeyFiles(m_wKeyIndex, m_wKeyNumber == 0, m_wKeyNumber == 1, 1);
    ForgetCachedFiles(m_pIDevice);
    // Files that already exist are good enough for the retry. On other failures the loop ends with
    // rv still holding the file-not-found status, so the caller sees that and not rvFiles.
    if (rvFiles != QVR_OK && rvFiles != kSwFileExists) {
      QVLOG_ERR("     Retry:CreateContainerKeyFiles(wKeyIndex:%d) failed! qvrv = 0x%08x", m_wKeyNumber, rvFiles);
      break;
    }
  }
  if (rv == QVR_OK) {
    // The length is checked before the copy into the fixed 1024-byte store; if it is refused, the
    // previously stored public key stays.
    if (ulPubKeyLen == 0 || ulPubKeyLen > kKeyDataSize) {
      rv = QVR_KEY_NOT_LOADED;
    } else {
      std::memcpy(m_abKeyData.data(), pbPubKey, ulPubKeyLen);
      m_ulKeyDataLen = ulPubKeyLen;
    }
  }
  // The buffer belongs to the device, so it is handed back on success and failure alike, after the
  // copy is made.
  m_pIDevice->FreeBuffer(&pbPubKey);
  return rv;
}

QVRESULT CKeyRSA::LoadPublicKey() {
  // An imported temporary key returns here and never needs the card. One without data goes on to
  // CheckKeyPair, which answers QVR_KEY_NOT_FOUND.
  if (m_ulKeyDataLen != 0) return QVR_OK;
  QVRESULT rv = CheckKeyPair(true);
  if (rv != QVR_OK) return rv;
  uint32_t ulLen = kKeyDataSize;
  rv = m_pIDevice->ExportPublicKey(PubKeyFileID(), m_abKeyData.data(), &ulLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("ExportPublicKey Failed. rv = 0x%08x", rv);
    return rv;
  }
  // The length is set only after a successful read, so a failed read leaves it 0 and the next call
  // tries the card again.
  m_ulKeyDataLen = ulLen;
  return QVR_OK;
}

QVRESULT CKeyRSA::Export(uint32_t dwBlobType, uint8_t* pbKey, uint32_t* pulLen) {
  // No card is demanded at this point, so a temporary key can export what was imported into it.
  QVRESULT rv = CheckKeyPair(false);
  if (rv != QVR_OK) return rv;
  if (dwBlobType == QV_BLOB_PRIVATE) return QVR_NOT_SUPPORTED;
  if (dwBlobType != QV_BLOB_PUBLIC || pulLen == nullptr) return QVR_INVALID_PARAM;
  if ((rv = LoadPublicKey()) != QVR_OK) return rv;
  return PutKeyData(pbKey, pulLen);
}

QVRESULT CKeyRSA::SignatureBlock(const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbBlock) const {
  const uint32_t L = ModulusLen();
  // No hash algorithm is passed, so any digest prefix must already be in pbData. The v1.5 framing
  // takes at least 11 bytes, leaving 117 for data in a 128-byte block. Without padding the data
  // must fill the block exactly.
  if (m_dwPadding != 0) return Pkcs1V15Encode(pbData, ulDataLen, PKCS1_BT_SIGN, L, pbBlock);
  if (ulDataLen != L) return QVR_INVALID_PARAM;
  std::memcpy(pbBlock, pbData, L);
  return QVR_OK;
}

QVRESULT CKeyRSA::LoadSoftKey(ISoftAsymCrypt** ppAsym) {
  *ppAsym = nullptr;
  QVRESULT rv = LoadPublicKey();
  if (rv != QVR_OK) return rv;
  ISoftAsymCrypt* pRaw = nullptr;
  if ((rv = CreateIAsymCrypt(m_ulAlgID, &pRaw)) != QVR_OK) return rv;
  // Owns the object from here on, so a failed ImportKey releases it; only a fully loaded key is
  // passed to the caller, who must then release it.
  AsymPtr pAsym(pRaw);
  if ((rv = pAsym->ImportKey(m_abKeyData.data(), m_ulKeyDataLen)) != QVR_OK) return rv;
  *ppAsym = pAsym.release();
  return QVR_OK;
}

QVRESULT CKeyRSA::PublicOperation(const uint8_t* pbIn, uint8_t* pbOut) {
  ISoftAsymCrypt* pRaw = nullptr;
  const QVRESULT rv = LoadSoftKey(&pRaw);
  // Wrapped before rv is looked at; after a failed load the pointer is null and the releaser does
  // not run.
  AsymPtr pAsym(pRaw);
  return rv != QVR_OK ? rv : pAsym->Encrypt(pbIn, ModulusLen(), pbOut);
}

QVRESULT CKeyRSA::SoftVerify(const uint8_t* pbBlock, const uint8_t* pbSignature, uint32_t ulSignatureLen) {
  ISoftAsymCrypt* pRaw = nullptr;
  const QVRESULT rv = LoadSoftKey(&pRaw);
  AsymPtr pAsym(pRaw);
  return rv != QVR_OK ? rv : pAsym->Verify(pbBlock, ModulusLen(), pbSignature, ulSignatureLen);
}

QVRESULT CKeyRSA::Sign(const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbSignature, uint32_t* pulSignatureLen) {
  QVRESULT rv = CheckKeyPair(true);
  if (rv != QVR_OK) return rv;
  if (pbData == nullptr || pulSignatureLen == nullptr) return QVR_INVALID_PARAM;
  const uint32_t L = ModulusLen();
  // A null buffer is a size query, answered before the data length is judged, so data that cannot
  // be padded is refused only by the real call.
  if (pbSignature == nullptr) {
    *pulSignatureLen = L;
    return QVR_OK;
  }
  if (*pulSignatureLen < L) {
    *pulSignatureLen = L;
    return QVR_BUFFER_TOO_SMALL;
  }
  SWipedBlock block;
  if ((rv = SignatureBlock(pbData, ulDataLen, block.ab)) != QVR_OK) return rv;
  rv = m_pIDevice->RSASignData(PriKeyFileID(), block.ab, L, pbSignature, pulSignatureLen);
  if (rv != QVR_OK) QVLOG_ERR(" CKeyRSA::Sign failed. rv = 0x%08x", rv);
  return rv;
}

QVRESULT CKeyRSA::Verify(const uint8_t* pbData, uint32_t ulDataLen, const uint8_t* pbSignature,
                         uint32_t ulSignatureLen) {
  if (pbData == nullptr || pbSignature == nullptr) return QVR_INVALID_PARAM;
  SWipedBlock block;
  // Builds the same block Sign would, under the same padding setting, so that setting must match
  // the one used for signing. No card check is made here: a stored public key is enough.
  QVRESULT rv = SignatureBlock(pbData, ulDataLen, block.ab);
  if (rv != QVR_OK) return rv;
  return SoftVerify(block.ab, pbSignature, ulSignatureLen);
}

QVRESULT CKeyRSA::VerifyRecover(const uint8_t* pbSignature, uint32_t ulSignatureLen, uint8_t* pbOut,
                                uint32_t* pulOutLen, uint32_t bRemovePadding) {
  // A null output buffer is an error here, not a size query as in Sign and AsymEncrypt.
  if (pbOut == nullptr || pulOutLen == nullptr || pbSignature == nullptr) return QVR_INVALID_PARAM;
  if (m_ulAlgID != QV_ALG_RSA1024 && m_ulAlgID != QV_ALG_RSA2048) return QVR_INVALID_PARAM;
  const uint32_t L = ModulusLen();
  if (ulSignatureLen != L) return CKR_SIGNATURE_LEN_RANGE;
  SWipedBlock block;
  // The public operation turns the signature back into the padded block that was signed.
  QVRESULT rv = PublicOperation(pbSignature, block.ab);
  if (rv != QVR_OK) return rv;
  if (bRemovePadding != 0) {
    rv = Pkcs1V15Decode(block.ab, L, PKCS1_BT_SIGN, L, pbOut, pulOutLen);
    if (rv != QVR_OK) QVLOG_ERR(" CKeyRSA::VerifyRecover failed. Pkcs1V15Decode failed. rv = 0x%08x", rv);
    // Too small a buffer is reported with the PKCS#11 code, as in the unpadded case below; other
    // decode errors pass through unchanged.
    return rv == QVR_BUFFER_TOO_SMALL ? CKR_BUFFER_TOO_SMALL : rv;
  }
  if (*pulOutLen < L) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(pbOut, block.ab, L);
  *pulOutLen = L;
  return QVR_OK;
}

QVRESULT CKeyRSA::AsymEncrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                              uint32_t bPadding) {
  // Null input is allowed with length 0, since an empty message can still be padded; without
  // padding it fails the length test further down.
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return QVR_INVALID_PARAM;
  const uint32_t L = ModulusLen();
  if (pbOut == nullptr) {
    *pulOutLen = L;
    return QVR_OK;
  }
  if (*pulOutLen < L) {
    *pulOutLen = L;
    return QVR_BUFFER_TOO_SMALL;
  }
  *pulOutLen = 0;
  SWipedBlock block;
  QVRESULT rv = QVR_OK;
  // The argument decides the padding, not the stored m_dwPadding that Sign and Verify use.
  if (bPadding != 0) {
    rv = Pkcs1V15Encode(pbIn, ulInLen, PKCS1_BT_ENCRYPT, L, block.ab);
  } else if (ulInLen != L) {
    rv = QVR_INVALID_PARAM;
  } else {
    std::memcpy(block.ab, pbIn, L);
  }
  if (rv == QVR_OK) rv = PublicOperation(block.ab, pbOut);
  // The length was set to 0 before the work began, so after a failure it does not claim any
  // output.
  if (rv == QVR_OK) *pulOutLen = L;
  return rv;
}

QVRESULT CKeyRSA::AsymDecrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                              uint32_t bPadding) {
  QVRESULT rv = CheckKeyPair(true);
  if (rv != QVR_OK) return rv;
  if (pulOutLen == nullptr || pbIn == nullptr) return QVR_INVALID_PARAM;
  const uint32_t L = ModulusLen();
  // The query answers with the modulus length, an upper bound: a padded message comes out shorter,
  // at most 117 bytes for 128.
  if (pbOut == nullptr) {
    *pulOutLen = L;
    return QVR_OK;
  }
  if (ulInLen != L) return QVR_INVALID_PARAM;
  SWipedBlock block;
  // Goes in as the room in the block and is used afterwards as the number of bytes the card
  // returned.
  uint32_t ulRaw = sizeof block.ab;
  rv = m_pIDevice->AsymDecrypt(PriKeyFileID(), pbIn, ulInLen, block.ab, &ulRaw, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR(" CKeyRSA::AsymDecrypt failed. rv = 0x%08x", rv);
    return rv;
  }
  // The card's result is unpadded on the host, from the wiped block straight into the caller's
  // buffer.
  if (bPadding != 0) {
    rv = Pkcs1V15Decode(block.ab, ulRaw, PKCS1_BT_ENCRYPT, L, pbOut, pulOutLen);
    if (rv != QVR_OK) QVLOG_ERR(" CKeyRSA::AsymDecrypt failed. Pkcs1V15Decode failed. rv = 0x%08x", rv);
    return rv;
  }
  // The raw result needs ulRaw bytes; the caller learns that figure and can call again with enough
  // room.
  if (*pulOutLen < ulRaw) {
    *pulOutLen = ulRaw;
    return QVR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbOut, block.ab, ulRaw);
  *pulOutLen = ulRaw;
  return QVR_OK;
}
