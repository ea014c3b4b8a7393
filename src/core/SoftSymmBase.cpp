/*
 * Carries out DES, triple-DES, AES and SM4 in the process, as the cipher half of the operation
 * flow in CSymmBase. SetKey fills one of four key objects and notes it in m_eCipher; Init copies
 * the IV, and the cipher hooks then dispatch on m_eCipher. The chaining value lives in
 * m_abWorkingIV across calls, so blocks must be ciphered in message order. m_abWork stores held
 * bytes and scratch in the block modes but keystream in OFB, and one operation is never both.
 */
#include "core/SoftSymmBase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crypto/AlgID.h"
#include "platform/Random.h"

namespace {

// Scratch of an in-place final that fits the work buffer starts behind the
// held bytes (at most one block).
constexpr uint32_t kScratchOffset = 2 * kSymmMaxBlockLen;

// Works forward byte by byte, so pbOut may equal pbIn; an output starting inside the input would
// overwrite unread bytes, which is why CipherStream moves such input first.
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
  // Any mode but CBC runs as ECB. OFB does not come here: Init marks it as a stream, and the flow
  // sends streams to CipherStream.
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

void CSoftSymmBase::EndOperation() {
  m_ulState = kSymmIdle;
  // Held plaintext tails and keystream do not outlive their operation.
  plat::SecureWipe(m_abWork, std::max(kScratchOffset, m_ulKsOffset + m_ulKsCount));
  m_ulBufferedLen = 0;
  m_bHeldPlain = false;
  m_ulKsOffset = 0;
  m_ulKsCount = 0;
}

// A null key or unknown algorithm is refused before ForgetKey, so that call leaves the old key and
// a running operation untouched. The lengths are recorded last: IsKeySet looks at m_ulKeyLen, so
// the engine counts as keyed only once the schedule is ready.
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
  // Replaces the length an earlier SetIV stored but not its bytes: 8 bytes set before an AES key
  // become a 16-byte IV ending in eight zeros.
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
  // Zero, not kSymmUnset: after DestroyKey GetIV succeeds with an empty IV, while on a fresh
  // engine it fails.
  m_ulIVLen = 0;
  return QVR_OK;
}

QVRESULT CSoftSymmBase::Init(uint32_t ulState) {
  if (!IsKeySet()) return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  // PKCS#5 completes blocks and a stream has none to complete, so OFB accepts padding 0 alone.
  if (m_ulMode == kSymmModeOFB && m_ulPadding != kSymmPaddingNone) return Fail(QVR_INVALID_PARAM);
  EndOperation();
  // A SetIV during the operation changes m_abIV only; chaining goes on from this copy.
  LoadWorkingIV(m_abWorkingIV);
  m_ulOpMode = m_ulMode;
  m_bStream = m_ulOpMode == kSymmModeOFB;
  m_ulState = ulState;
  return QVR_OK;
}

QVRESULT CSoftSymmBase::EncryptInit() { return Init(kSymmEncryptInit); }
QVRESULT CSoftSymmBase::DecryptInit() { return Init(kSymmDecryptInit); }

void CSoftSymmBase::CipherBlocks(bool bEncrypt, const uint8_t* pbIn, uint32_t cb,
                                 uint8_t* pbOut) {
  // cb must be whole blocks, as the division drops a remainder. Zero is normal: CipherHeldAndInput
  // passes it when only one block goes out.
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
  // Identical buffers are ciphered in place. A shifted overlap is turned into that case by the
  // move, since output could otherwise overwrite input not yet read.
  if (pbIn != pbOut && BuffersOverlap(pbIn, cb, pbOut, cb)) {
    std::memmove(pbOut, pbIn, cb);
    pbIn = pbOut;
  }
  CipherBlocks(bEncrypt, pbIn, cb, pbOut);
}

// AES example with 5 held bytes and 30 new ones, so cbOut is 32. Disjoint buffers: 11 input bytes
// complete the held block in m_abWork, then 16 more are ciphered from pbIn + 11. Overlapping
// buffers: 27 input bytes move to pbOut + 5 and the held ones go in front. The last 3 input bytes
// are not ciphered; the caller has saved them.
QVRESULT CSoftSymmBase::CipherHeldAndInput(bool bEncrypt, const uint8_t* pbIn, uint32_t ulInLen,
                                           uint8_t* pbOut, uint32_t cbOut) {
  const uint32_t ulHeld = m_ulBufferedLen;
  if (ulHeld == 0) {
    CipherAnyOverlap(bEncrypt, pbIn, cbOut, pbOut);
    return QVR_OK;
  }
  if (BuffersOverlap(pbIn, ulInLen, pbOut, cbOut)) {
    // The output runs ahead of the input by the held count: move the input
    // behind the held bytes first, then cipher in place.
    std::memmove(pbOut + ulHeld, pbIn, cbOut - ulHeld);
    std::memcpy(pbOut, m_abWork, ulHeld);
    CipherBlocks(bEncrypt, pbOut, cbOut, pbOut);
    return QVR_OK;
  }
  const uint32_t ulFill = m_ulBlockLen - ulHeld;
  std::memcpy(m_abWork + ulHeld, pbIn, ulFill);
  CipherBlocks(bEncrypt, m_abWork, m_ulBlockLen, pbOut);
  CipherBlocks(bEncrypt, pbIn + ulFill, cbOut - m_ulBlockLen, pbOut + m_ulBlockLen);
  return QVR_OK;
}

QVRESULT CSoftSymmBase::EncipherPadded(uint8_t* pbLast, uint32_t ulLen, uint8_t* pbOut) {
  const uint32_t b = m_ulBlockLen;
  // Writes behind the data, so pbLast needs room for a whole block. ulLen is below b: with AES, 13
  // bytes get three bytes of value 3, and 0 bytes give sixteen of value 16.
  std::memset(pbLast + ulLen, static_cast<int>(b - ulLen), b - ulLen);
  CipherBlocks(true, pbLast, b, pbOut);
  return QVR_OK;
}

QVRESULT CSoftSymmBase::DecipherHeldBlock() {
  // In CBC this needs the working IV the preceding blocks left, so DecryptRun calls it after them.
  CipherBlocks(false, m_abWork, m_ulBlockLen, m_abWork);
  return QVR_OK;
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

// Uses up keystream left by the previous call before making more. AES example: 20 bytes take two
// blocks, leaving offset 20 and count 12; a 5-byte call then starts at byte 20 and leaves offset
// 25 and count 7. So the result does not depend on how the message is cut into calls.
QVRESULT CSoftSymmBase::CipherStream(bool /*bEncrypt*/, bool /*bMore*/, const uint8_t* pbIn,
                                     uint32_t ulLen, uint8_t* pbOut) {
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
  return QVR_OK;
}

uint8_t* CSoftSymmBase::FinalScratch(uint32_t ulLen) {
  return ulLen <= kWorkLen - kScratchOffset ? m_abWork + kScratchOffset : nullptr;
}

// Padding is stripped by shortening the count: 32 bytes ending in a pad of 5 give 27.
// CheckDecryptLen has already refused partial blocks and empty padded input.
QVRESULT CSoftSymmBase::DecryptWhole(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                     uint32_t* pulPlain) {
  CipherAnyOverlap(false, pbIn, ulInLen, pbOut);
  uint32_t ulPlain = ulInLen;
  if (m_ulPadding == kSymmPaddingPKCS5) {
    uint32_t ulPad = 0;
    if (!CheckPKCS5(pbOut, ulInLen, m_ulBlockLen, &ulPad)) return QVR_DATA_ERROR;
    ulPlain -= ulPad;
  }
  *pulPlain = ulPlain;
  return QVR_OK;
}
