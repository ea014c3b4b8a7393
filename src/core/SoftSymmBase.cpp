#include "core/SoftSymmBase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/AlgID.h"
#include "platform/Random.h"

namespace {

// Scratch of an in-place final that fits the work buffer starts behind the
// held bytes (at most one block).
constexpr uint32_t kScratchOffset = 2 * kSymmMaxBlockLen;

void Xor(uint8_t* pbOut, const uint8_t* pbIn, const uint8_t* pbKs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) pbOut[i] = static_cast<uint8_t>(pbIn[i] ^ pbKs[i]);
}

// OFB keystream: each block enciphers the one before, starting from the IV,
// which is CBC over zero bytes: the key object's CBC loop makes it, and
// leaves the last block in the IV for the next call.
template <class K>
void OfbBlocks(const K& key, uint8_t* pbIV, uint32_t ulBlock, uint8_t* pbOut, uint32_t nBlocks) {
  std::memset(pbOut, 0, size_t{ulBlock} * nBlocks);
  key.EncryptCBC(pbOut, nBlocks, pbOut, pbIV);
}

template <class K>
void RunBlocks(const K& key, uint32_t ulMode, bool bEncrypt, const uint8_t* pbIn, size_t nBlocks,
               uint8_t* pbOut, uint8_t* pbIV) {
  if (ulMode == kSymmModeCBC) {
    if (bEncrypt)
      key.EncryptCBC(pbIn, nBlocks, pbOut, pbIV);
    else
      key.DecryptCBC(pbIn, nBlocks, pbOut, pbIV);
  } else {
    if (bEncrypt)
      key.EncryptECB(pbIn, nBlocks, pbOut);
    else
      key.DecryptECB(pbIn, nBlocks, pbOut);
  }
}

}  // namespace

CSoftSymmBase::~CSoftSymmBase() {
  plat::SecureWipe(m_abWork, sizeof(m_abWork));
  plat::SecureWipe(m_abWorkingIV, sizeof(m_abWorkingIV));
}

QVRESULT CSoftSymmBase::Fail(QVRESULT rv) {
  EndOperation();
  return rv;
}

void CSoftSymmBase::EndOperation() {
  m_ulState = kSymmIdle;
  // Held plaintext tails and keystream do not outlive their operation.
  plat::SecureWipe(m_abWork, std::max(kScratchOffset, m_ulKsOffset + m_ulKsCount));
  m_ulBufferedLen = 0;
  m_bHeldPlain = false;
  m_ulKsOffset = 0;
  m_ulKsCount = 0;
}

QVRESULT CSoftSymmBase::SetKey(uint32_t ulAlgID, const uint8_t* pbKey) {
  if (pbKey == nullptr) return QVR_INVALID_PARAM;
  uint32_t ulKeyLen = 0;
  uint32_t ulBlockLen = 16;
  ECipher eCipher = ECipher::kNone;
  switch (ulAlgID) {
    case QV_ALG_DES:
      ulKeyLen = 8, ulBlockLen = 8, eCipher = ECipher::kDES;
      break;
    case QV_ALG_3DES_112:
      ulKeyLen = 16, ulBlockLen = 8, eCipher = ECipher::kTDES;
      break;
    case QV_ALG_3DES:
      ulKeyLen = 24, ulBlockLen = 8, eCipher = ECipher::kTDES;
      break;
    case QV_ALG_AES128:
      ulKeyLen = 16, eCipher = ECipher::kAES;
      break;
    case QV_ALG_AES192:
      ulKeyLen = 24, eCipher = ECipher::kAES;
      break;
    case QV_ALG_AES256:
      ulKeyLen = 32, eCipher = ECipher::kAES;
      break;
    case QV_ALG_SM4:
      ulKeyLen = 16, eCipher = ECipher::kSM4;
      break;
    default:
      return QVR_ALG_INVALID;
  }
  // A new key, perhaps of another block length, ends what ran under the old.
  ForgetKey();
  switch (eCipher) {
    case ECipher::kDES:
      m_des.SetKey(pbKey);
      break;
    case ECipher::kTDES: {
      uint8_t abKey[kTDESKeySize];
      std::memcpy(abKey, pbKey, ulKeyLen);
      if (ulKeyLen == 16) std::memcpy(abKey + 16, pbKey, 8);  // K3 = K1
      m_tdes.SetKey(abKey);
      plat::SecureWipe(abKey, sizeof(abKey));
      break;
    }
    case ECipher::kAES:
      if (!m_aes.SetKey(pbKey, ulKeyLen)) return QVR_ALG_INVALID;  // never: lengths from the table
      break;
    case ECipher::kSM4:
      m_sm4.SetKey(pbKey);
      break;
    case ECipher::kNone:
      break;
  }
  std::memcpy(m_abKey, pbKey, ulKeyLen);
  m_eCipher = eCipher;
  m_ulAlgID = ulAlgID;
  m_ulKeyLen = ulKeyLen;
  m_ulBlockLen = ulBlockLen;
  m_ulIVLen = ulBlockLen;
  return QVR_OK;
}

void CSoftSymmBase::ForgetKey() {
  EndOperation();
  m_des.Clear();
  m_tdes.Clear();
  m_aes.Clear();
  m_sm4.Clear();
  plat::SecureWipe(m_abKey, sizeof(m_abKey));
  plat::SecureWipe(m_abWorkingIV, sizeof(m_abWorkingIV));
  m_eCipher = ECipher::kNone;
  m_ulAlgID = kSymmUnset;
  m_ulKeyLen = kSymmUnset;
  m_ulBlockLen = kSymmUnset;
}

QVRESULT CSoftSymmBase::DestroyKey() {
  if (!IsKeySet()) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  ForgetKey();
  m_ulMode = kSymmModeECB;
  m_ulPadding = kSymmPaddingNone;
  m_ulIVLen = 0;
  return QVR_OK;
}

QVRESULT CSoftSymmBase::Init(uint32_t ulState) {
  if (!IsKeySet()) return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (m_ulMode == kSymmModeOFB && m_ulPadding != kSymmPaddingNone) return Fail(QVR_INVALID_PARAM);
  EndOperation();
  LoadWorkingIV(m_abWorkingIV);
  m_ulOpMode = m_ulMode;
  m_ulState = ulState;
  return QVR_OK;
}

QVRESULT CSoftSymmBase::EncryptInit() { return Init(kSymmEncryptInit); }
QVRESULT CSoftSymmBase::DecryptInit() { return Init(kSymmDecryptInit); }

void CSoftSymmBase::CipherBlocks(bool bEncrypt, const uint8_t* pbIn, uint32_t cb,
                                 uint8_t* pbOut) {
  const size_t nBlocks = cb / m_ulBlockLen;
  if (nBlocks == 0) return;
  switch (m_eCipher) {
    case ECipher::kDES:
      RunBlocks(m_des, m_ulOpMode, bEncrypt, pbIn, nBlocks, pbOut, m_abWorkingIV);
      break;
    case ECipher::kTDES:
      RunBlocks(m_tdes, m_ulOpMode, bEncrypt, pbIn, nBlocks, pbOut, m_abWorkingIV);
      break;
    case ECipher::kAES:
      RunBlocks(m_aes, m_ulOpMode, bEncrypt, pbIn, nBlocks, pbOut, m_abWorkingIV);
      break;
    case ECipher::kSM4:
      RunBlocks(m_sm4, m_ulOpMode, bEncrypt, pbIn, nBlocks, pbOut, m_abWorkingIV);
      break;
    case ECipher::kNone:
      break;
  }
}

void CSoftSymmBase::CipherAnyOverlap(bool bEncrypt, const uint8_t* pbIn, uint32_t cb,
                                     uint8_t* pbOut) {
  if (pbIn != pbOut && BuffersOverlap(pbIn, cb, pbOut, cb)) {
    std::memmove(pbOut, pbIn, cb);
    pbIn = pbOut;
  }
  CipherBlocks(bEncrypt, pbIn, cb, pbOut);
}

void CSoftSymmBase::CipherHeldAndInput(bool bEncrypt, const uint8_t* pbIn, uint32_t ulInLen,
                                       uint8_t* pbOut, uint32_t cbOut) {
  const uint32_t ulHeld = m_ulBufferedLen;
  if (ulHeld == 0) {
    CipherAnyOverlap(bEncrypt, pbIn, cbOut, pbOut);
    return;
  }
  if (BuffersOverlap(pbIn, ulInLen, pbOut, cbOut)) {
    // The output runs ahead of the input by the held count: move the input
    // behind the held bytes first, then cipher in place.
    std::memmove(pbOut + ulHeld, pbIn, cbOut - ulHeld);
    std::memcpy(pbOut, m_abWork, ulHeld);
    CipherBlocks(bEncrypt, pbOut, cbOut, pbOut);
    return;
  }
  const uint32_t ulFill = m_ulBlockLen - ulHeld;
  std::memcpy(m_abWork + ulHeld, pbIn, ulFill);
  CipherBlocks(bEncrypt, m_abWork, m_ulBlockLen, pbOut);
  CipherBlocks(bEncrypt, pbIn + ulFill, cbOut - m_ulBlockLen, pbOut + m_ulBlockLen);
}

void CSoftSymmBase::MakeKeystream(uint8_t* pbOut, uint32_t nBlocks) {
  switch (m_eCipher) {
    case ECipher::kDES:
      OfbBlocks(m_des, m_abWorkingIV, m_ulBlockLen, pbOut, nBlocks);
      break;
    case ECipher::kTDES:
      OfbBlocks(m_tdes, m_abWorkingIV, m_ulBlockLen, pbOut, nBlocks);
      break;
    case ECipher::kAES:
      OfbBlocks(m_aes, m_abWorkingIV, m_ulBlockLen, pbOut, nBlocks);
      break;
    case ECipher::kSM4:
      OfbBlocks(m_sm4, m_abWorkingIV, m_ulBlockLen, pbOut, nBlocks);
      break;
    case ECipher::kNone:
      break;
  }
}

void CSoftSymmBase::Stream(const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut) {
  if (pbIn != pbOut && BuffersOverlap(pbIn, ulLen, pbOut, ulLen)) {
    std::memmove(pbOut, pbIn, ulLen);
    pbIn = pbOut;
  }
  uint32_t ulDone = std::min(m_ulKsCount, ulLen);
  Xor(pbOut, pbIn, m_abWork + m_ulKsOffset, ulDone);
  m_ulKsOffset += ulDone;
  m_ulKsCount -= ulDone;
  while (ulDone < ulLen) {
    const uint32_t ulLeft = ulLen - ulDone;
    const uint32_t nBlocks =
        std::min((ulLeft + m_ulBlockLen - 1) / m_ulBlockLen, kWorkLen / m_ulBlockLen);
    const uint32_t cbKs = nBlocks * m_ulBlockLen;
    MakeKeystream(m_abWork, nBlocks);
    const uint32_t ulUse = std::min(cbKs, ulLeft);
    Xor(pbOut + ulDone, pbIn + ulDone, m_abWork, ulUse);
    m_ulKsOffset = ulUse;
    m_ulKsCount = cbKs - ulUse;
    ulDone += ulUse;
  }
}

QVRESULT CSoftSymmBase::StreamCall(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                   uint32_t* pulOutLen, uint32_t ulState) {
  const bool bOneShot = ulState == kSymmIdle;
  if (bOneShot && m_ulPadding != kSymmPaddingNone) return Fail(QVR_INVALID_PARAM);
  if (pbOut == nullptr) {
    *pulOutLen = ulInLen;
    return QVR_OK;
  }
  if (*pulOutLen < ulInLen) return Fail(QVR_BUFFER_TOO_SMALL);
  if (!bOneShot) m_ulState = ulState;
  if (ulInLen != 0) Stream(pbIn, ulInLen, pbOut);
  *pulOutLen = ulInLen;
  if (bOneShot) EndOperation();
  return QVR_OK;
}

QVRESULT CSoftSymmBase::EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                      uint32_t* pulOutLen) {
  if (m_ulState != kSymmEncryptInit && m_ulState != kSymmEncrypting)
    return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return Fail(QVR_INVALID_PARAM);
  if (IsStream()) return StreamCall(pbIn, ulInLen, pbOut, pulOutLen, kSymmEncrypting);
  uint32_t cbWhole = 0, ulRest = 0;
  if (QVRESULT rv = UpdateLens(ulInLen, &cbWhole, &ulRest); rv != QVR_OK) return Fail(rv);
  if (pbOut == nullptr) {
    *pulOutLen = cbWhole;
    return QVR_OK;
  }
  if (*pulOutLen < cbWhole) return Fail(QVR_BUFFER_TOO_SMALL);
  m_ulState = kSymmEncrypting;
  if (cbWhole == 0) {
    if (ulInLen != 0) std::memcpy(m_abWork + m_ulBufferedLen, pbIn, ulInLen);
    m_ulBufferedLen = ulRest;
    *pulOutLen = 0;
    return QVR_OK;
  }
  uint8_t abRest[kSymmMaxBlockLen];
  std::memcpy(abRest, pbIn + ulInLen - ulRest, ulRest);
  CipherHeldAndInput(true, pbIn, ulInLen, pbOut, cbWhole);
  std::memcpy(m_abWork, abRest, ulRest);
  plat::SecureWipe(abRest, sizeof(abRest));
  m_ulBufferedLen = ulRest;
  *pulOutLen = cbWhole;
  return QVR_OK;
}

QVRESULT CSoftSymmBase::EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) {
  if (m_ulState != kSymmEncryptInit && m_ulState != kSymmEncrypting)
    return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr) return Fail(QVR_INVALID_PARAM);
  if (IsStream()) {
    *pulOutLen = 0;
    if (pbOut != nullptr) EndOperation();
    return QVR_OK;
  }
  const uint32_t b = m_ulBlockLen;
  const uint32_t ulHeld = m_ulBufferedLen;
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;
  uint32_t ulQuery = 0, ulCount = 0;
  if (QVRESULT rvLens = EncryptFinalLens(&ulQuery, &ulCount); rvLens != QVR_OK)
    return Fail(rvLens);
  if (pbOut == nullptr) {
    *pulOutLen = ulQuery;
    return QVR_OK;
  }
  if (*pulOutLen < ulCount) return Fail(QVR_BUFFER_TOO_SMALL);
  if (bPad) {
    std::memset(m_abWork + ulHeld, static_cast<int>(b - ulHeld), b - ulHeld);
    CipherBlocks(true, m_abWork, b, pbOut);
  }
  *pulOutLen = ulCount;
  EndOperation();
  return QVR_OK;
}

QVRESULT CSoftSymmBase::Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                uint32_t* pulOutLen) {
  if (m_ulState != kSymmEncryptInit) return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return Fail(QVR_INVALID_PARAM);
  if (IsStream()) return StreamCall(pbIn, ulInLen, pbOut, pulOutLen, kSymmIdle);
  const uint32_t b = m_ulBlockLen;
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;
  uint32_t ulBody = 0, ulRest = 0, ulReport = 0;
  if (QVRESULT rvLens = EncryptLens(ulInLen, &ulBody, &ulRest, &ulReport); rvLens != QVR_OK)
    return Fail(rvLens);
  if (pbOut == nullptr) {
    *pulOutLen = ulReport;
    return QVR_OK;
  }
  if (*pulOutLen < ulReport) return Fail(QVR_BUFFER_TOO_SMALL);
  uint8_t abLast[kSymmMaxBlockLen];
  if (ulRest != 0) std::memcpy(abLast, pbIn + ulBody, ulRest);
  CipherAnyOverlap(true, pbIn, ulBody, pbOut);
  uint32_t ulWritten = ulBody;
  if (bPad) {
    std::memset(abLast + ulRest, static_cast<int>(b - ulRest), b - ulRest);
    CipherBlocks(true, abLast, b, pbOut + ulBody);
    ulWritten += b;
  }
  plat::SecureWipe(abLast, sizeof(abLast));
  *pulOutLen = ulWritten;
  EndOperation();
  return QVR_OK;
}

void CSoftSymmBase::DecryptRun(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                               uint32_t* pulOutLen, bool bHold) {
  const uint32_t b = m_ulBlockLen;
  // A block held back as plaintext goes out first; it is written last, once
  // every input byte it could overwrite has been read.
  uint8_t abPlain[kSymmMaxBlockLen];
  const uint32_t ulPlain = m_bHeldPlain ? b : 0;
  if (m_bHeldPlain) {
    std::memcpy(abPlain, m_abWork, b);
    m_ulBufferedLen = 0;
    m_bHeldPlain = false;
  }
  uint8_t* pbData = pbOut + ulPlain;
  const uint32_t ulTotal = m_ulBufferedLen + ulInLen;
  const uint32_t ulWhole = ulTotal - ulTotal % b;
  const uint32_t ulHold = (bHold && ulWhole != 0 && ulTotal % b == 0) ? b : 0;
  const uint32_t cbOut = ulWhole - ulHold;
  if (cbOut == 0) {
    if (ulInLen != 0) std::memcpy(m_abWork + m_ulBufferedLen, pbIn, ulInLen);
    m_ulBufferedLen = ulTotal;
  } else {
    const uint32_t ulRest = ulTotal - cbOut;
    uint8_t abRest[kSymmMaxBlockLen];
    std::memcpy(abRest, pbIn + ulInLen - ulRest, ulRest);
    CipherHeldAndInput(false, pbIn, ulInLen, pbData, cbOut);
    std::memcpy(m_abWork, abRest, ulRest);
    m_ulBufferedLen = ulRest;
  }
  if (ulHold != 0) {
    CipherBlocks(false, m_abWork, b, m_abWork);
    m_bHeldPlain = true;
  }
  if (ulPlain != 0) {
    std::memcpy(pbOut, abPlain, ulPlain);
    plat::SecureWipe(abPlain, sizeof(abPlain));
  }
  *pulOutLen = ulPlain + cbOut;
}

QVRESULT CSoftSymmBase::DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                      uint32_t* pulOutLen, uint32_t bFinalPending) {
  if (!IsKeySet() || (m_ulState != kSymmDecryptInit && m_ulState != kSymmDecrypting))
    return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr) return Fail(QVR_INVALID_PARAM);
  if (pbIn == nullptr) {
    *pulOutLen = 0;
    return QVR_OK;
  }
  if (IsStream()) return StreamCall(pbIn, ulInLen, pbOut, pulOutLen, kSymmDecrypting);
  if (uint64_t{m_ulBufferedLen} + ulInLen > UINT32_MAX) return Fail(QVR_INVALID_PARAM);
  if (pbOut == nullptr) {
    *pulOutLen = DecryptQueryLen(ulInLen);
    return QVR_OK;
  }
  m_ulState = kSymmDecrypting;
  // Nothing new: a block held back for the final stays held.
  if (ulInLen == 0) {
    *pulOutLen = 0;
    return QVR_OK;
  }
  const bool bHold = bFinalPending != 0 && m_ulPadding == kSymmPaddingPKCS5;
  if (*pulOutLen < DecryptRunLen(ulInLen, bHold)) return Fail(QVR_BUFFER_TOO_SMALL);
  DecryptRun(pbIn, ulInLen, pbOut, pulOutLen, bHold);
  return QVR_OK;
}

QVRESULT CSoftSymmBase::DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen, uint32_t bUpdated) {
  if (m_ulState != kSymmDecryptInit && m_ulState != kSymmDecrypting)
    return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr) return Fail(QVR_INVALID_PARAM);
  const uint32_t b = m_ulBlockLen;
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;

  if (bUpdated != 0) {
    if (IsStream()) {
      *pulOutLen = 0;
      if (pbOut != nullptr) EndOperation();
      return QVR_OK;
    }
    uint32_t ulPlain = 0;
    if (QVRESULT rvHeld = HeldPlainLen(m_abWork, pbOut == nullptr, &ulPlain); rvHeld != QVR_OK)
      return Fail(rvHeld);
    if (pbOut == nullptr) {
      *pulOutLen = ulPlain;
      return QVR_OK;
    }
    if (*pulOutLen < ulPlain) return Fail(QVR_BUFFER_TOO_SMALL);
    std::memcpy(pbOut, m_abWork, ulPlain);
    *pulOutLen = ulPlain;
    EndOperation();
    return QVR_OK;
  }

  // The *pulOutLen bytes in pbOut are the last ciphertext; decipher them in
  // place.
  if (pbOut == nullptr) return Fail(QVR_INVALID_PARAM);
  const uint32_t ulInLen = *pulOutLen;
  if (uint64_t{m_ulBufferedLen} + ulInLen > UINT32_MAX) return Fail(QVR_INVALID_PARAM);
  if (IsStream()) {
    if (ulInLen != 0) Stream(pbOut, ulInLen, pbOut);
    EndOperation();
    return QVR_OK;
  }
  // The plaintext is checked before it replaces the caller's bytes: a
  // scratch in the work buffer when it fits, else one of its own.
  const uint32_t ulRunLen = DecryptRunLen(ulInLen, false);
  std::unique_ptr<uint8_t[]> pbOwn;
  uint8_t* pbScratch = m_abWork + kScratchOffset;
  if (ulRunLen > kWorkLen - kScratchOffset) {
    pbOwn.reset(new (std::nothrow) uint8_t[ulRunLen]);
    if (!pbOwn) return Fail(QVR_NO_MEMORY);
    pbScratch = pbOwn.get();
  }
  uint32_t ulPlain = 0;
  DecryptRun(pbOut, ulInLen, pbScratch, &ulPlain, false);
  QVRESULT rv = QVR_OK;
  if (m_ulBufferedLen != 0) {
    rv = QVR_DATA_ERROR;  // not whole blocks
  } else if (bPad) {
    uint32_t ulPad = 0;
    if (CheckPKCS5(pbScratch, ulPlain, b, &ulPad))
      ulPlain -= ulPad;
    else
      rv = QVR_DATA_ERROR;
  }
  if (rv == QVR_OK && ulPlain > ulInLen) rv = QVR_BUFFER_TOO_SMALL;
  if (rv == QVR_OK) {
    std::memcpy(pbOut, pbScratch, ulPlain);
    *pulOutLen = ulPlain;
  }
  plat::SecureWipe(pbScratch, ulRunLen);
  EndOperation();
  return rv;
}

QVRESULT CSoftSymmBase::Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                uint32_t* pulOutLen) {
  if (m_ulState != kSymmDecryptInit) return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return Fail(QVR_INVALID_PARAM);
  if (IsStream()) return StreamCall(pbIn, ulInLen, pbOut, pulOutLen, kSymmIdle);
  const uint32_t b = m_ulBlockLen;
  if (QVRESULT rvLen = CheckDecryptLen(ulInLen); rvLen != QVR_OK) return Fail(rvLen);
  if (pbOut == nullptr) {
    *pulOutLen = ulInLen;
    return QVR_OK;
  }
  if (*pulOutLen < ulInLen) return Fail(QVR_BUFFER_TOO_SMALL);
  CipherAnyOverlap(false, pbIn, ulInLen, pbOut);
  uint32_t ulPlain = ulInLen;
  if (m_ulPadding == kSymmPaddingPKCS5) {
    uint32_t ulPad = 0;
    if (!CheckPKCS5(pbOut, ulInLen, b, &ulPad)) return Fail(QVR_DATA_ERROR);
    ulPlain -= ulPad;
  }
  *pulOutLen = ulPlain;
  EndOperation();
  return QVR_OK;
}
