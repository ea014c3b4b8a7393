/*
 * Runs the update, final and one-shot calls both engines share, and picks the engine for an
 * algorithm and usage. As a rule a call checks state and arguments, works out its lengths, answers
 * a size query, checks the capacity, and only then calls BeginWork and the engine's cipher hooks.
 * Between calls the held bytes sit at the front of WorkBuffer, counted by m_ulBufferedLen, and
 * m_bHeldPlain tells whether they are already deciphered. An error in these calls ends the
 * operation, so the caller has to start again with an init.
 */
#include "core/SymmBase.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/HardSymmBase.h"
#include "core/SoftSymmBase.h"
#include "crypto/AlgID.h"

#include "platform/Random.h"

CSymmBase::~CSymmBase() {
  plat::SecureWipe(m_abKey, sizeof(m_abKey));
  plat::SecureWipe(m_abIV, sizeof(m_abIV));
}

// The engine must have been made with new, as the factory does, and no member may be touched after
// this.
void CSymmBase::Release() { delete this; }

// A null pbKey is refused, not taken as a size query; GetKeyLen gives the size. When the buffer is
// too small, *pulKeyLen keeps the caller's value.
QVRESULT CSymmBase::GetKey(uint8_t* pbKey, uint32_t* pulKeyLen) {
  if (m_ulKeyLen == kSymmUnset) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pbKey == nullptr || pulKeyLen == nullptr) return QVR_INVALID_PARAM;
  if (*pulKeyLen < m_ulKeyLen) return QVR_BUFFER_TOO_SMALL;
  std::memcpy(pbKey, m_abKey, m_ulKeyLen);
  *pulKeyLen = m_ulKeyLen;
  return QVR_OK;
}

QVRESULT CSymmBase::GetIV(uint8_t* pbIV, uint32_t* pulIVLen) const {
  if (pbIV == nullptr || pulIVLen == nullptr) return QVR_INVALID_PARAM;
  // An unset length is 0xFFFF, above the maximum of 32, and is caught here. A length of 0 passes
  // and copies nothing.
  if (m_ulIVLen > kSymmMaxIVLen) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (*pulIVLen < m_ulIVLen) return QVR_BUFFER_TOO_SMALL;
  std::memcpy(pbIV, m_abIV, m_ulIVLen);
  *pulIVLen = m_ulIVLen;
  return QVR_OK;
}

QVRESULT CSymmBase::SetIDeviceAndSessionKeyCache(IDevice*, ICache*) { return QVR_OK; }

QVRESULT CSymmBase::SetKey(uint32_t, const uint8_t* pbKey) {
  return pbKey == nullptr ? QVR_INVALID_PARAM : QVR_ALG_INVALID;
}

// An empty IV is given as a non-null pointer with length 0 and yields all zeros.
QVRESULT CSymmBase::SetIV(const uint8_t* pbIV, uint32_t ulIVLen) {
  if (pbIV == nullptr || ulIVLen > kSymmMaxIVLen) return QVR_INVALID_PARAM;
  // A short IV must not inherit the tail of an earlier one.
  std::memset(m_abIV, 0, sizeof(m_abIV));
  std::memcpy(m_abIV, pbIV, ulIVLen);
  m_ulIVLen = ulIVLen;
  return QVR_OK;
}

// Also affects an operation already running, because the flow reads m_ulPadding at each call that
// needs it.
QVRESULT CSymmBase::SetPadding(uint32_t ulPadding) {
  if (ulPadding > 3) return QVR_INVALID_PARAM;
  m_ulPadding = ulPadding;
  return QVR_OK;
}

QVRESULT CSymmBase::SetMode(uint32_t ulMode) {
  if (ulMode < kSymmModeCBC || ulMode > kSymmModeOFB) return QVR_INVALID_PARAM;
  m_ulMode = ulMode;
  return QVR_OK;
}

void CSymmBase::LoadWorkingIV(uint8_t* pbWorkingIV) const {
  std::memset(pbWorkingIV, 0, kSymmMaxIVLen);
  // The minimum keeps the copy inside both arrays while m_ulIVLen is still kSymmUnset.
  std::memcpy(pbWorkingIV, m_abIV, std::min<uint32_t>(m_ulIVLen, kSymmMaxIVLen));
}

// Compares addresses as integers, since ordering pointers into different arrays is unspecified.
// The ranges are half-open: 16 bytes at 100 and 16 at 116 touch but do not overlap, as 116 < 116
// fails. An empty range overlaps nothing.
bool CSymmBase::BuffersOverlap(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  const auto ua = reinterpret_cast<uintptr_t>(a);
  const auto ub = reinterpret_cast<uintptr_t>(b);
  return na != 0 && nb != 0 && ua < ub + nb && ub < ua + na;
}

// Gathers the checks in bad, so no branch depends on the pad bytes. With a block of 8 and n = 3,
// inPad is 1 for i = 5, 6 and 7, and only those bytes must equal n. *pulPad may be set although
// the result is false, so use it only on true.
bool CSymmBase::CheckPKCS5(const uint8_t* pbData, uint32_t ulLen, uint32_t ulBlock,
                           uint32_t* pulPad) {
  if (ulLen < ulBlock || ulLen == 0) return false;
  const uint8_t* pbLast = pbData + ulLen - ulBlock;
  const uint32_t n = pbData[ulLen - 1];
  uint32_t bad = (n == 0) | (n > ulBlock);
  for (uint32_t i = 0; i < ulBlock; ++i) {
    const uint32_t inPad = (ulBlock - i) <= n;
    bad |= inPad & (pbLast[i] != n);
  }
  *pulPad = n;
  return bad == 0;
}

// The sum is taken in 64 bits because held bytes plus a length near 4 GiB would wrap. With a
// 16-byte block, 5 held and 30 new bytes give 32 whole and 3 left.
QVRESULT CSymmBase::UpdateLens(uint32_t ulInLen, uint32_t* pulWhole, uint32_t* pulRest) const {
  const uint64_t ullTotal = uint64_t{m_ulBufferedLen} + ulInLen;
  const auto ulRest = static_cast<uint32_t>(ullTotal % m_ulBlockLen);
  const uint64_t ullWhole = ullTotal - ulRest;
  if (ullWhole > UINT32_MAX) return QVR_INVALID_PARAM;
  *pulWhole = static_cast<uint32_t>(ullWhole);
  *pulRest = ulRest;
  return QVR_OK;
}

// An upper bound for the update: a deciphered block being held is part of m_ulBufferedLen, and a
// block that bFinalPending may keep back is not subtracted. AES with such a block and 16 new bytes
// reports 32, while a run that holds again writes 16.
uint32_t CSymmBase::DecryptQueryLen(uint32_t ulInLen) const {
  const uint64_t ullTotal = uint64_t{m_ulBufferedLen} + ulInLen;
  const uint64_t ullWhole = ullTotal - ullTotal % m_ulBlockLen;
  return ullWhole > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullWhole);
}

// Must match what DecryptRun writes, as DecryptUpdate checks the capacity with it. A held
// plaintext block is added at the end, not counted as ciphertext. AES with such a block, 16 new
// bytes and bHold: 16 whole, less 16 kept back, plus 16 gives 16. With 20 new bytes nothing is
// kept back, since the 4 odd bytes show that more input must follow, and 32 go out.
uint32_t CSymmBase::DecryptRunLen(uint32_t ulInLen, bool bHold) const {
  const uint32_t b = m_ulBlockLen;
  const uint32_t ulPlain = m_bHeldPlain ? b : 0;
  const uint64_t ullTotal = uint64_t{m_bHeldPlain ? 0 : m_ulBufferedLen} + ulInLen;
  uint64_t ullWhole = ullTotal - ullTotal % b;
  if (bHold && ullWhole != 0 && ullTotal % b == 0) ullWhole -= b;
  const uint64_t ullOut = ullWhole + ulPlain;
  return ullOut > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullOut);
}

// Query and count differ for padding 2 and 3, where a query answers one block but the final writes
// nothing. Without padding both are 0; with PKCS#5 both are one block, even when nothing is held.
QVRESULT CSymmBase::EncryptFinalLens(uint32_t* pulQuery, uint32_t* pulCount) const {
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;
  if (!bPad && m_ulBufferedLen != 0) return QVR_DATA_ERROR;
  *pulQuery = m_ulPadding != kSymmPaddingNone ? m_ulBlockLen : m_ulBufferedLen;
  *pulCount = bPad ? m_ulBlockLen : 0;
  return QVR_OK;
}

// AES with PKCS#5: 20 bytes give body 16, rest 4 and report 32; 16 bytes give rest 0 and also
// report 32, since full blocks are followed by a whole block of padding.
QVRESULT CSymmBase::EncryptLens(uint32_t ulInLen, uint32_t* pulBody, uint32_t* pulRest,
                                uint32_t* pulReport) const {
  const uint32_t b = m_ulBlockLen;
  const uint32_t ulRest = ulInLen % b;
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;
  if (ulRest != 0 && !bPad) return QVR_DATA_LEN_RANGE;
  // An empty message is refused here, whereas EncryptInit followed directly by EncryptFinal
  // enciphers a lone padding block.
  if (ulInLen == 0 && bPad) return QVR_INVALID_PARAM;
  const uint32_t ulBody = ulInLen - ulRest;
  // Keeps ulBody + b below from wrapping.
  if (m_ulPadding != kSymmPaddingNone && ulBody > UINT32_MAX - b) return QVR_INVALID_PARAM;
  *pulBody = ulBody;
  *pulRest = ulRest;
  *pulReport = m_ulPadding == kSymmPaddingNone ? ulInLen : ulBody + b;
  return QVR_OK;
}

QVRESULT CSymmBase::CheckDecryptLen(uint32_t ulInLen) const {
  if (ulInLen % m_ulBlockLen != 0) return QVR_DATA_LEN_RANGE;
  // Without padding zero bytes are valid and decipher to zero bytes.
  if (ulInLen == 0 && m_ulPadding != kSymmPaddingNone) return QVR_INVALID_PARAM;
  return QVR_OK;
}

QVRESULT CSymmBase::HeldPlainLen(const uint8_t* pbHeld, bool bQuery, uint32_t* pulPlain) const {
  // Held ciphertext is never handed back as plaintext.
  if (m_ulBufferedLen != 0 && !m_bHeldPlain) return QVR_DATA_ERROR;
  // Zero when nothing is held. A whole block when one was held for PKCS#5 and the padding was
  // switched off before the final; it then goes out unstripped.
  uint32_t ulPlain = m_ulBufferedLen;
  if (m_ulPadding == kSymmPaddingPKCS5) {
    // PKCS#5 data has at least one block, so this fails when no data came or when the last update
    // ran without bFinalPending and let its blocks go.
    if (!m_bHeldPlain) return QVR_DATA_ERROR;
    const uint32_t b = m_ulBlockLen;
    uint32_t ulPad = 0;
    const bool bGood = CheckPKCS5(pbHeld, b, b, &ulPad);
    if (!bGood && !bQuery) return QVR_DATA_ERROR;
    ulPlain = bGood ? b - ulPad : b;
  }
  *pulPlain = ulPlain;
  return QVR_OK;
}

// ---- the operation flow ----

QVRESULT CSymmBase::Fail(QVRESULT rv) {
  EndOperation();
  return rv;
}

QVRESULT CSymmBase::StreamCall(bool bEncrypt, const uint8_t* pbIn, uint32_t ulInLen,
                               uint8_t* pbOut, uint32_t* pulOutLen, uint32_t ulState) {
  const bool bOneShot = ulState == kSymmIdle;
  // The init already refused padding with OFB, but SetPadding may have been called since.
  if (bOneShot && m_ulPadding != kSymmPaddingNone) return Fail(QVR_INVALID_PARAM);
  if (pbOut == nullptr) {
    *pulOutLen = ulInLen;
    return QVR_OK;
  }
  if (*pulOutLen < ulInLen) return Fail(QVR_BUFFER_TOO_SMALL);
  QVRESULT rv = BeginWork();
  if (rv != QVR_OK) return Fail(rv);
  // Comes after the size query, which must leave the state as it was.
  if (!bOneShot) m_ulState = ulState;
  if (ulInLen != 0 && (rv = CipherStream(bEncrypt, !bOneShot, pbIn, ulInLen, pbOut)) != QVR_OK)
    return Fail(rv);
  *pulOutLen = ulInLen;
  if (bOneShot) EndOperation();
  return QVR_OK;
}

QVRESULT CSymmBase::EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                  uint32_t* pulOutLen) {
  if (!IsReady() || (m_ulState != kSymmEncryptInit && m_ulState != kSymmEncrypting))
    return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return Fail(QVR_INVALID_PARAM);
  if (m_bStream) return StreamCall(true, pbIn, ulInLen, pbOut, pulOutLen, kSymmEncrypting);
  QVRESULT rv = QVR_OK;
  uint32_t cbWhole = 0, ulRest = 0;
  if ((rv = UpdateLens(ulInLen, &cbWhole, &ulRest)) != QVR_OK) return Fail(rv);
  if (pbOut == nullptr) {
    *pulOutLen = cbWhole;
    return QVR_OK;
  }
  if (*pulOutLen < cbWhole) return Fail(QVR_BUFFER_TOO_SMALL);
  if ((rv = BeginWork()) != QVR_OK) return Fail(rv);
  m_ulState = kSymmEncrypting;
  uint8_t* pbWork = WorkBuffer();
  // Held bytes and input together do not fill a block, so they still fit at the front of the work
  // buffer.
  if (cbWhole == 0) {
    // pbIn may be null when ulInLen is 0, and memcpy must not be given a null pointer even for no
    // bytes.
    if (ulInLen != 0) std::memcpy(pbWork + m_ulBufferedLen, pbIn, ulInLen);
    m_ulBufferedLen = ulRest;
    *pulOutLen = 0;
    return QVR_OK;
  }
  // The tail to hold is read before the output may overwrite it.
  uint8_t abRest[kSymmMaxBlockLen];
  // The tail is all new input: at least one block goes out and less than a block was held, so
  // ulRest is smaller than ulInLen.
  std::memcpy(abRest, pbIn + ulInLen - ulRest, ulRest);
  rv = CipherHeldAndInput(true, pbIn, ulInLen, pbOut, cbWhole);
  // Has to wait until now, because the hook has just read the old held bytes from the same place.
  std::memcpy(pbWork, abRest, ulRest);
  plat::SecureWipe(abRest, sizeof(abRest));
  if (rv != QVR_OK) return Fail(rv);
  m_ulBufferedLen = ulRest;
  *pulOutLen = cbWhole;
  return QVR_OK;
}

// Ends the operation only when pbOut is non-null. This holds even when there is nothing to write,
// so an unpadded final or an OFB final still needs a real pointer.
QVRESULT CSymmBase::EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) {
  if (!IsReady() || (m_ulState != kSymmEncryptInit && m_ulState != kSymmEncrypting))
    return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr) return Fail(QVR_INVALID_PARAM);
  if (m_bStream) {
    *pulOutLen = 0;
    if (pbOut != nullptr) EndOperation();
    return QVR_OK;
  }
  uint32_t ulQuery = 0, ulCount = 0;
  if (QVRESULT rvLens = EncryptFinalLens(&ulQuery, &ulCount); rvLens != QVR_OK)
    return Fail(rvLens);
  if (pbOut == nullptr) {
    *pulOutLen = ulQuery;
    return QVR_OK;
  }
  if (*pulOutLen < ulCount) return Fail(QVR_BUFFER_TOO_SMALL);
  if (m_ulPadding == kSymmPaddingPKCS5) {
    QVRESULT rv = BeginWork();
    // The padding goes straight behind the held bytes. They are fewer than a block, since
    // EncryptUpdate sends out each block it can complete.
    if (rv == QVR_OK) rv = EncipherPadded(WorkBuffer(), m_ulBufferedLen, pbOut);
    if (rv != QVR_OK) return Fail(rv);
  }
  *pulOutLen = ulCount;
  EndOperation();
  return QVR_OK;
}

QVRESULT CSymmBase::Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                            uint32_t* pulOutLen) {
  // Once an update has run, the state is kSymmEncrypting and the one-shot is refused; such an
  // operation ends with EncryptFinal.
  if (!IsReady() || m_ulState != kSymmEncryptInit) return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return Fail(QVR_INVALID_PARAM);
  if (m_bStream) return StreamCall(true, pbIn, ulInLen, pbOut, pulOutLen, kSymmIdle);
  uint32_t ulBody = 0, ulRest = 0, ulReport = 0;
  if (QVRESULT rvLens = EncryptLens(ulInLen, &ulBody, &ulRest, &ulReport); rvLens != QVR_OK)
    return Fail(rvLens);
  if (pbOut == nullptr) {
    *pulOutLen = ulReport;
    return QVR_OK;
  }
  if (*pulOutLen < ulReport) return Fail(QVR_BUFFER_TOO_SMALL);
  QVRESULT rv = BeginWork();
  if (rv != QVR_OK) return Fail(rv);
  // The partial last block is read before the body's output may overwrite it.
  uint8_t abLast[kSymmMaxBlockLen];
  if (ulRest != 0) std::memcpy(abLast, pbIn + ulBody, ulRest);
  // Nothing is held right after EncryptInit: this ciphers the body alone.
  if (ulBody != 0) rv = CipherHeldAndInput(true, pbIn, ulBody, pbOut, ulBody);
  uint32_t ulWritten = ulBody;
  if (rv == QVR_OK && m_ulPadding == kSymmPaddingPKCS5) {
    // Follows the body because CBC chains this block to the body's last one. With ulRest 0, abLast
    // becomes padding alone.
    rv = EncipherPadded(abLast, ulRest, pbOut + ulBody);
    ulWritten += m_ulBlockLen;
  }
  plat::SecureWipe(abLast, sizeof(abLast));
  if (rv != QVR_OK) return Fail(rv);
  *pulOutLen = ulWritten;
  EndOperation();
  return QVR_OK;
}

// AES example: block P0 is held as plaintext, 32 bytes arrive and bHold is set. cbOut is 16, so
// the first new block is deciphered to pbOut + 16, the second is deciphered in the work buffer and
// stays there, P0 goes to pbOut, and 32 is reported.
QVRESULT CSymmBase::DecryptRun(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                               uint32_t* pulOutLen, bool bHold) {
  const uint32_t b = m_ulBlockLen;
  uint8_t* pbWork = WorkBuffer();
  // A block held back as plaintext goes out first; it is written last, once
  // every input byte it could overwrite has been read.
  uint8_t abPlain[kSymmMaxBlockLen];
  const uint32_t ulPlain = m_bHeldPlain ? b : 0;
  if (m_bHeldPlain) {
    std::memcpy(abPlain, pbWork, b);
    // Cleared before the totals are formed, which would otherwise count the plaintext block as
    // ciphertext.
    m_ulBufferedLen = 0;
    m_bHeldPlain = false;
  }
  uint8_t* pbData = pbOut + ulPlain;
  const uint32_t ulTotal = m_ulBufferedLen + ulInLen;
  const uint32_t ulWhole = ulTotal - ulTotal % b;
  const uint32_t ulHold = (bHold && ulWhole != 0 && ulTotal % b == 0) ? b : 0;
  const uint32_t cbOut = ulWhole - ulHold;
  QVRESULT rv = QVR_OK;
  if (cbOut == 0) {
    // At most one block gathers here: a partial one, or a full one that bHold keeps back.
    if (ulInLen != 0) std::memcpy(pbWork + m_ulBufferedLen, pbIn, ulInLen);
    m_ulBufferedLen = ulTotal;
  } else {
    // A full block when bHold keeps one back and less than a block otherwise, so it fits abRest.
    const uint32_t ulRest = ulTotal - cbOut;
    uint8_t abRest[kSymmMaxBlockLen];
    std::memcpy(abRest, pbIn + ulInLen - ulRest, ulRest);
    rv = CipherHeldAndInput(false, pbIn, ulInLen, pbData, cbOut);
    std::memcpy(pbWork, abRest, ulRest);
    plat::SecureWipe(abRest, sizeof(abRest));
    m_ulBufferedLen = ulRest;
  }
  if (rv == QVR_OK && ulHold != 0) {
    // Must follow CipherHeldAndInput, as CBC needs the blocks in message order. From here on the
    // held block is plaintext, and m_bHeldPlain keeps the next call from deciphering it twice.
    rv = DecipherHeldBlock();
    m_bHeldPlain = true;
  }
  if (rv == QVR_OK) {
    if (ulPlain != 0) std::memcpy(pbOut, abPlain, ulPlain);
    *pulOutLen = ulPlain + cbOut;
  }
  plat::SecureWipe(abPlain, sizeof(abPlain));
  return rv;
}

QVRESULT CSymmBase::DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                  uint32_t* pulOutLen, uint32_t bFinalPending) {
  if (!IsReady() || !IsKeySet() ||
      (m_ulState != kSymmDecryptInit && m_ulState != kSymmDecrypting))
    return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr) return Fail(QVR_INVALID_PARAM);
  // Null input does nothing whatever ulInLen says, unlike EncryptUpdate, which accepts it only
  // with length 0.
  if (pbIn == nullptr) {
    *pulOutLen = 0;
    return QVR_OK;
  }
  if (m_bStream) return StreamCall(false, pbIn, ulInLen, pbOut, pulOutLen, kSymmDecrypting);
  // Bounds the 32-bit sums in DecryptRun, which does not check them itself.
  if (uint64_t{m_ulBufferedLen} + ulInLen > UINT32_MAX) return Fail(QVR_INVALID_PARAM);
  if (pbOut == nullptr) {
    *pulOutLen = DecryptQueryLen(ulInLen);
    return QVR_OK;
  }
  QVRESULT rv = BeginWork();
  if (rv != QVR_OK) return Fail(rv);
  m_ulState = kSymmDecrypting;
  // Nothing new: a block held back for the final stays held.
  if (ulInLen == 0) {
    *pulOutLen = 0;
    return QVR_OK;
  }
  // With no PKCS#5 pad to strip later, whole blocks can go out at once.
  const bool bHold = bFinalPending != 0 && m_ulPadding == kSymmPaddingPKCS5;
  if (*pulOutLen < DecryptRunLen(ulInLen, bHold)) return Fail(QVR_BUFFER_TOO_SMALL);
  if ((rv = DecryptRun(pbIn, ulInLen, pbOut, pulOutLen, bHold)) != QVR_OK) return Fail(rv);
  return QVR_OK;
}

QVRESULT CSymmBase::DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen, uint32_t bUpdated) {
  if (!IsReady() || (m_ulState != kSymmDecryptInit && m_ulState != kSymmDecrypting))
    return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr) return Fail(QVR_INVALID_PARAM);
  const uint32_t b = m_ulBlockLen;
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;

  if (bUpdated != 0) {
    if (m_bStream) {
      *pulOutLen = 0;
      if (pbOut != nullptr) EndOperation();
      return QVR_OK;
    }
    const uint8_t* pbHeld = WorkBuffer();
    uint32_t ulPlain = 0;
    if (QVRESULT rvHeld = HeldPlainLen(pbHeld, pbOut == nullptr, &ulPlain); rvHeld != QVR_OK)
      return Fail(rvHeld);
    if (pbOut == nullptr) {
      *pulOutLen = ulPlain;
      return QVR_OK;
    }
    if (*pulOutLen < ulPlain) return Fail(QVR_BUFFER_TOO_SMALL);
    // Copied before EndOperation, which wipes the work buffer these bytes lie in.
    std::memcpy(pbOut, pbHeld, ulPlain);
    *pulOutLen = ulPlain;
    EndOperation();
    return QVR_OK;
  }

  // The *pulOutLen bytes in pbOut are the last ciphertext; decipher them in
  // place.
  if (pbOut == nullptr) return Fail(QVR_INVALID_PARAM);
  // This is the ciphertext length and also the only capacity known for pbOut.
  const uint32_t ulInLen = *pulOutLen;
  if (uint64_t{m_ulBufferedLen} + ulInLen > UINT32_MAX) return Fail(QVR_INVALID_PARAM);
  QVRESULT rv = BeginWork();
  if (rv != QVR_OK) return Fail(rv);
  if (m_bStream) {
    if (ulInLen != 0 && (rv = CipherStream(false, true, pbOut, ulInLen, pbOut)) != QVR_OK)
      return Fail(rv);
    EndOperation();
    return QVR_OK;
  }
  // The plaintext is checked before it replaces the caller's bytes.
  const uint32_t ulRunLen = DecryptRunLen(ulInLen, false);
  // Owns memory only when FinalScratch has no room; pbScratch points to whichever buffer is used.
  std::unique_ptr<uint8_t[]> pbOwn;
  uint8_t* pbScratch = FinalScratch(ulRunLen);
  if (pbScratch == nullptr) {
    pbOwn.reset(new (std::nothrow) uint8_t[std::max<uint32_t>(ulRunLen, 1)]);
    if (!pbOwn) return Fail(QVR_NO_MEMORY);
    pbScratch = pbOwn.get();
  }
  uint32_t ulPlain = 0;
  // Nothing is kept back, as no call follows. A block held by an earlier update is placed in front
  // of the new plaintext.
  rv = DecryptRun(pbOut, ulInLen, pbScratch, &ulPlain, false);
  if (rv == QVR_OK && m_ulBufferedLen != 0) {
    rv = QVR_DATA_ERROR;  // not whole blocks
  } else if (rv == QVR_OK && bPad) {
    uint32_t ulPad = 0;
    // Zero plaintext bytes fail this check, so a padded message without a single block is an
    // error.
    if (CheckPKCS5(pbScratch, ulPlain, b, &ulPad))
      ulPlain -= ulPad;
    else
      rv = QVR_DATA_ERROR;
  }
  // Held data can make the result longer than the caller's ciphertext. AES example: a held
  // plaintext block and 16 new bytes with a pad of 4 give 28 bytes, which do not fit in 16.
  if (rv == QVR_OK && ulPlain > ulInLen) rv = QVR_BUFFER_TOO_SMALL;
  if (rv == QVR_OK) {
    std::memcpy(pbOut, pbScratch, ulPlain);
    *pulOutLen = ulPlain;
  }
  // Wiped while it is still owned: pbOwn frees an allocated scratch on return.
  plat::SecureWipe(pbScratch, ulRunLen);
  // Runs on success and failure alike, so rv is returned directly and not through Fail.
  EndOperation();
  return rv;
}

QVRESULT CSymmBase::Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                            uint32_t* pulOutLen) {
  if (!IsReady() || m_ulState != kSymmDecryptInit) return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return Fail(QVR_INVALID_PARAM);
  if (m_bStream) return StreamCall(false, pbIn, ulInLen, pbOut, pulOutLen, kSymmIdle);
  if (QVRESULT rvLen = CheckDecryptLen(ulInLen); rvLen != QVR_OK) return Fail(rvLen);
  if (pbOut == nullptr) {
    *pulOutLen = ulInLen;
    return QVR_OK;
  }
  // The capacity must cover the full ciphertext length even with padding, because the plaintext
  // length is known only after deciphering.
  if (*pulOutLen < ulInLen) return Fail(QVR_BUFFER_TOO_SMALL);
  QVRESULT rv = BeginWork();
  uint32_t ulPlain = 0;
  if (rv == QVR_OK) rv = DecryptWhole(pbIn, ulInLen, pbOut, &ulPlain);
  if (rv != QVR_OK) return Fail(rv);
  *pulOutLen = ulPlain;
  EndOperation();
  return QVR_OK;
}

namespace {

enum class EEngine : uint8_t { kSoft, kCard };

// One algorithm and its engine for each usage; the digit in a field name is the usage value it
// answers.
struct SEngineRow {
  uint32_t ulAlgID;
  EEngine eUsage1;
  EEngine eUsage2;
  EEngine eUsage4;
};

// SM4 is the only row whose columns differ. An algorithm missing here gets no engine even if
// SetKey of an engine accepts it, so a new cipher needs a row as well.
constexpr SEngineRow kEngineTable[] = {
    {QV_ALG_DES, EEngine::kSoft, EEngine::kSoft, EEngine::kSoft},
    {QV_ALG_3DES_112, EEngine::kSoft, EEngine::kSoft, EEngine::kSoft},
    {QV_ALG_3DES, EEngine::kSoft, EEngine::kSoft, EEngine::kSoft},
    {QV_ALG_AES128, EEngine::kSoft, EEngine::kSoft, EEngine::kSoft},
    {QV_ALG_AES192, EEngine::kSoft, EEngine::kSoft, EEngine::kSoft},
    {QV_ALG_AES256, EEngine::kSoft, EEngine::kSoft, EEngine::kSoft},
    {QV_ALG_SM1, EEngine::kCard, EEngine::kCard, EEngine::kCard},
    {QV_ALG_SM4, EEngine::kCard, EEngine::kCard, EEngine::kSoft},
    {QV_ALG_SSF33, EEngine::kCard, EEngine::kCard, EEngine::kCard},
};

}  // namespace

// Finds the row by algorithm, then the column by usage; a miss in either gives null. SM4 with
// usage 4, for example, reads eUsage4 and returns a CSoftSymmBase. The new engine has no key yet,
// and the caller owns it until Release.
ISymmBase* ISymmBase::CreateISymmBase(uint32_t ulUsage, uint32_t ulAlgID) {
  const SEngineRow* pRow = nullptr;
  for (const SEngineRow& row : kEngineTable) {
    if (row.ulAlgID == ulAlgID) {
      pRow = &row;
      break;
    }
  }
  if (pRow == nullptr) return nullptr;
  EEngine eEngine;
  switch (ulUsage) {
    case kSymmUsageKeySession:
      eEngine = pRow->eUsage1;
      break;
    case kSymmUsageKeySessionChanged:
      eEngine = pRow->eUsage2;
      break;
    case kSymmUsageSKF:
      eEngine = pRow->eUsage4;
      break;
    default:
      return nullptr;
  }
  // The nothrow form turns exhausted memory into a null result, so callers test for null and need
  // no exception handler for it.
  if (eEngine == EEngine::kSoft) return new (std::nothrow) CSoftSymmBase();
  return new (std::nothrow) CHardSymmBase();
}
