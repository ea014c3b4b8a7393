/*
 * Computes a CBC-MAC by encrypting the message with a session key and keeping only the last cipher
 * block. Init starts the key's encryption; Update and Calc push data through Feed, which keeps the
 * newest block in m_abLastBlock, and Finish ends the key's operation and copies that block out.
 * m_nFlag holds the order of calls: Init, then either one Calc or Updates followed by Final. As
 * the key is shared, its init count is compared before data is fed or a result is given.
 */
#include "skf/objects/SKeyMAC.h"

#include <algorithm>
#include <cstring>

#include "platform/Random.h"
#include "runtime/Log.h"
#include "skf/objects/MethodLog.h"

namespace {

bool IsMacAlg(uint32_t ulAlgID) {
  return ulAlgID == SGD_SM1_CBC || ulAlgID == SGD_SSF33_CBC || ulAlgID == SGD_SM4_CBC || ulAlgID == SGD_SM4_MAC;
}


}  // namespace

CSKeyMAC::CSKeyMAC(CSKeySymmKey* pKey)
    : CSKeyObject(kObjType), m_pKey(pKey), m_pDevice(pKey != nullptr ? pKey->GetSKDevice() : nullptr) {}

CSKeyMAC::~CSKeyMAC() {
  // The work buffer holds cipher output of the message and the last block may be the MAC itself,
  // so neither is left in freed memory.
  plat::SecureWipe(m_abWork, sizeof(m_abWork));
  plat::SecureWipe(m_abLastBlock, sizeof(m_abLastBlock));
}

QVRESULT CSKeyMAC::Init(const BLOCKCIPHERPARAM* pParam) {
  CMethodLog log("CSKeyMAC::Init");
  if (!IsMacAlg(m_pKey->GetAlgID())) {
    QVLOG_ERR("AlgID is invalid. AlgID = %d", static_cast<int>(m_pKey->GetAlgID()));
    return log(QVR_INVALID_PARAM);
  }
  if (pParam == nullptr) return log(SAR_INVALIDPARAMERR);
  // The MAC is the bare CBC chain: no padding, whatever the caller asked.
  BLOCKCIPHERPARAM param = *pParam;
  // Changed in a copy, so the caller's structure keeps its own padding type. With padding the
  // final would add a block and the MAC would be a different one.
  param.PaddingType = NO_PADDING;
  if (m_pKey->EncryptInit(&param) != QVR_OK) {
    QVLOG_ERR("pMacParam is invalid.");
    return log(SAR_INVALIDPARAMERR);
  }
  m_ulBlockLen = m_pKey->GetBlockLen();
  // The length is used below as a divisor and as the copy size into m_abLastBlock, so it must be
  // from 1 to 32.
  if (m_ulBlockLen == 0 || m_ulBlockLen > sizeof(m_abLastBlock)) return log(SAR_INVALIDPARAMERR);
  // Read after EncryptInit, which raises the count itself; a value read before it would make
  // CheckOwnOperation fail at once.
  m_ullKeyInit = m_pKey->GetInitCount();
  memset(m_abLastBlock, 0, sizeof(m_abLastBlock));
  m_ullBytesIn = m_ullBytesOut = 0;
  m_nFlag = kInitialised;
  return log(QVR_OK);
}

// On a mismatch the object only goes idle and does not call EncryptFinal: the operation now
// running on the key belongs to someone else and must not be ended here.
QVRESULT CSKeyMAC::CheckOwnOperation() {
  if (m_pKey->GetInitCount() == m_ullKeyInit) return QVR_OK;
  QVLOG_ERR("CSKeyMAC: another init of the key ended this MAC.");
  m_nFlag = kIdle;
  return QVR_FAILED;
}

// The final is called for its effect on the key alone; its output goes to the work buffer and its
// result is not looked at, as the caller already has an error to return.
void CSKeyMAC::Abandon() {
  m_nFlag = kIdle;
  uint32_t ulLen = sizeof(m_abWork);
  m_pKey->EncryptFinal(m_abWork, &ulLen);
}

// Encrypts the input piece by piece. With 16-byte blocks a piece is at most 4096 - 16 = 4080
// bytes, so 10000 bytes go in as 4080, 4080 and 1840. The loop body runs once even for length 0.
QVRESULT CSKeyMAC::Feed(const uint8_t* pbIn, uint32_t ulInLen) {
  if (pbIn == nullptr && ulInLen != 0) return QVR_INVALID_PARAM;
  // Each piece's output (whole blocks of the held bytes and the piece) fits
  // the work buffer.
  const uint32_t ulPiece = kWorkLen - m_ulBlockLen;
  do {
    const uint32_t n = std::min(ulInLen, ulPiece);
    uint32_t ulOut = kWorkLen;
    m_ullBytesIn += n;
    const QVRESULT rv = m_pKey->EncryptUpdate(pbIn, n, m_abWork, &ulOut);
    if (rv != QVR_OK) {
      QVLOG_ERR("EncryptUpdate failed. qvrv = 0x%08x", rv);
      return rv;
    }
    m_ullBytesOut += ulOut;
    // Takes the final block of this piece's output: 4080 bytes out with 16-byte blocks means
    // offset 4064. A piece too short to complete a block leaves the earlier one in place, which is
    // still the newest.
    if (ulOut >= m_ulBlockLen) memcpy(m_abLastBlock, m_abWork + ulOut - m_ulBlockLen, m_ulBlockLen);
    if (pbIn != nullptr) pbIn += n;
    ulInLen -= n;
  } while (ulInLen != 0);
  return QVR_OK;
}

QVRESULT CSKeyMAC::Update(const uint8_t* pbIn, uint32_t ulInLen) {
  CMethodLog log("CSKeyMAC::Update");
  if (m_nFlag != kInitialised && m_nFlag != kData) {
    QVLOG_ERR("m_nFlag is invalid. m_nFlag = %d", static_cast<int>(m_nFlag));
    return log(QVR_FAILED);
  }
  QVRESULT rv = CheckOwnOperation();
  if (rv != QVR_OK) return log(rv);
  if ((rv = Feed(pbIn, ulInLen)) != QVR_OK) return log(rv);
  // An empty Update gets here too, so kData does not prove that data came; Final checks
  // m_ullBytesIn for that.
  m_nFlag = kData;
  return log(QVR_OK);
}

QVRESULT CSKeyMAC::Finish(uint8_t* pbOut, uint32_t* pulOutLen) {
  // Whatever whole blocks the engine may still hold give the last block;
  // the engines hold none, and the final only ends the key's operation.
  uint32_t ulOut = kWorkLen;
  const QVRESULT rv = m_pKey->EncryptFinal(m_abWork, &ulOut);
  m_nFlag = kIdle;
  if (rv != QVR_OK) {
    QVLOG_ERR("EncryptFinal failed. qvrv = 0x%08x", rv);
    return rv;
  }
  if (ulOut >= m_ulBlockLen) memcpy(m_abLastBlock, m_abWork + ulOut - m_ulBlockLen, m_ulBlockLen);
  memcpy(pbOut, m_abLastBlock, m_ulBlockLen);
  *pulOutLen = m_ulBlockLen;
  return QVR_OK;
}

QVRESULT CSKeyMAC::Final(uint8_t* pbOut, uint32_t* pulOutLen) {
  CMethodLog log("CSKeyMAC::Final");
  if (m_nFlag != kData) {
    QVLOG_ERR("m_nFlag is invalid. m_nFlag = %d", static_cast<int>(m_nFlag));
    return log(QVR_FAILED);
  }
  QVRESULT rv = CheckOwnOperation();
  if (rv != QVR_OK) return log(rv);
  if (pulOutLen == nullptr) return log(QVR_INVALID_PARAM);
  const uint64_t ullHeld = m_ullBytesIn - m_ullBytesOut;
  // Rejects an empty or broken message. With 16-byte blocks, 20 bytes in and 16 out leave 4 held,
  // and both remainders are 4: an error. The state stays kData, so a further Update can still
  // complete the block.
  if (m_ullBytesIn == 0 || (m_ullBytesIn % m_ulBlockLen != 0 && ullHeld % m_ulBlockLen != 0))
    return log(QVR_DATA_ERROR);
  if (pbOut == nullptr) {
    *pulOutLen = m_ulBlockLen;
    return log(QVR_OK);
  }
  // The capacity is read only after the null-output case, so a length query need not set
  // *pulOutLen beforehand.
  if (*pulOutLen < m_ulBlockLen) {
    Abandon();
    return log(QVR_BUFFER_TOO_SMALL);
  }
  return log(Finish(pbOut, pulOutLen));
}

QVRESULT CSKeyMAC::Calc(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  CMethodLog log("CSKeyMAC::Calc");
  // Only a fresh Init will do: after an Update the chain already holds data, and Calc's length
  // check covers its own input alone.
  if (m_nFlag != kInitialised) {
    QVLOG_ERR("m_nFlag is invalid. m_nFlag=%d", static_cast<int>(m_nFlag));
    return log(QVR_FAILED);
  }
  QVRESULT rv = CheckOwnOperation();
  if (rv != QVR_OK) return log(rv);
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return log(QVR_INVALID_PARAM);
  // Tested before anything is fed, so a wrong length leaves the MAC initialised and Calc may be
  // called again.
  if (ulInLen == 0 || ulInLen % m_ulBlockLen != 0) return log(QVR_DATA_ERROR);
  if (pbOut == nullptr) {
    *pulOutLen = m_ulBlockLen;
    return log(QVR_OK);
  }
  if (*pulOutLen < m_ulBlockLen) {
    Abandon();
    return log(QVR_BUFFER_TOO_SMALL);
  }
  if ((rv = Feed(pbIn, ulInLen)) != QVR_OK) {
    m_nFlag = kIdle;
    return log(rv);
  }
  return log(Finish(pbOut, pulOutLen));
}
