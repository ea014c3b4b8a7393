/*
 * Runs a message digest in software as a small state machine: Init creates the hash object and
 * makes the digest ready, Update feeds it, and Final writes the result and returns to idle. Digest
 * does the last two steps in one call. After Final the hash object stays allocated until the next
 * Init or the destructor, but the idle state keeps Update and Final away from it.
 */
#include "core/DigestBase.h"

#include <new>

#include "crypto/AlgID.h"
#include "crypto/SoftHash.h"

namespace {

// Digest length of an internal hash id; 0 for an id that is not a hash.
uint32_t DigestLenOf(uint32_t ulAlgID) {
  switch (ulAlgID) {
    case QV_ALG_MD5:
      return 16;
    case QV_ALG_SSL3_SHAMD5:
      // An MD5 digest followed by a SHA-1 digest: 16 + 20 bytes.
      return 36;
    case QV_ALG_SM3:
      return 32;
    case QV_ALG_SHA1:
      return 20;
    case QV_ALG_SHA256:
      return 32;
    default:
      return 0;
  }
}

}  // namespace

IDigesBase* IDigesBase::CreateIDigesBase() { return new (std::nothrow) CDigestBase(); }

CDigestBase::~CDigestBase() { ReleaseHash(); }

// May be called repeatedly, since the pointer is nulled after the release; Init and the destructor
// both rely on this.
void CDigestBase::ReleaseHash() {
  if (m_pIHashBase != nullptr) {
    m_pIHashBase->Release();
    m_pIHashBase = nullptr;
  }
  m_bSoftware = 0;
}

QVRESULT CDigestBase::Init(uint32_t ulAlgID) {
  if (m_pIDevice == nullptr) return QVR_NO_DEVICE;
  m_ulDigestLen = DigestLenOf(ulAlgID);
  if (m_ulDigestLen == 0) {
    // The running digest ends too: a Final after a refused Init must not
    // write the old algorithm's digest into a buffer sized by length 0.
    ReleaseHash();
    m_ulState = kIdle;
    return QVR_INVALID_PARAM;
  }
  ReleaseHash();
  // Idle until the new object exists. If its creation fails, Update and Final are refused by the
  // state check and never touch the null pointer.
  m_ulState = kIdle;
  QVRESULT rv = CreateISoftHash(ulAlgID, &m_pIHashBase);
  if (rv != QVR_OK) {
    m_pIHashBase = nullptr;
    return rv;
  }
  m_pIHashBase->Init();
  m_bSoftware = 1;
  m_ulAlgID = ulAlgID;
  m_ulState = kInitialised;
  return QVR_OK;
}

QVRESULT CDigestBase::Update(const uint8_t* pbData, uint32_t ulLen) {
  if (pbData == nullptr) return QVR_INVALID_PARAM;
  if (m_pIDevice == nullptr) return QVR_NO_DEVICE;
  if (m_ulState != kInitialised && m_ulState != kHashing) return QVR_OBJECT_ERROR;
  m_pIHashBase->Update(pbData, ulLen);
  // Set even for a length of 0, after which Digest is refused for algorithms other than SM3.
  m_ulState = kHashing;
  return QVR_OK;
}

QVRESULT CDigestBase::Final(uint8_t* pbOut, uint32_t* pulOutLen) {
  if (m_pIDevice == nullptr) return QVR_NO_DEVICE;
  if (m_ulState != kInitialised && m_ulState != kHashing) return QVR_OBJECT_ERROR;
  if (pulOutLen == nullptr) return QVR_INVALID_PARAM;
  // A length query leaves the state alone, so the caller can allocate a buffer and call again.
  if (pbOut == nullptr) {
    *pulOutLen = m_ulDigestLen;
    return QVR_OK;
  }
  if (*pulOutLen < m_ulDigestLen) return QVR_BUFFER_TOO_SMALL;
  m_pIHashBase->Final(pbOut);
  *pulOutLen = m_ulDigestLen;
  m_ulState = kIdle;
  return QVR_OK;
}

QVRESULT CDigestBase::Digest(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut,
                             uint32_t* pulOutLen) {
  const bool bAccepted =
      m_ulState == kInitialised || (m_ulState == kHashing && m_ulAlgID == QV_ALG_SM3);
  if (!bAccepted) return QVR_OBJECT_ERROR;
  if (pulOutLen == nullptr) return QVR_INVALID_PARAM;
  if (pbOut == nullptr) {
    *pulOutLen = m_ulDigestLen;
    return QVR_OK;
  }
  // Checked before the data is hashed, so the call can be repeated with a larger buffer. For SHA-1
  // a length of 16 is refused here, and a second call with 20 hashes the data just once.
  if (*pulOutLen < m_ulDigestLen) return QVR_BUFFER_TOO_SMALL;
  QVRESULT rv = Update(pbData, ulLen);
  if (rv == QVR_OK) rv = Final(pbOut, pulOutLen);
  // From here on a failure ends the digest as well: null data, for example, makes Update fail, and
  // a new Init is needed.
  m_ulState = kIdle;
  return rv;
}
