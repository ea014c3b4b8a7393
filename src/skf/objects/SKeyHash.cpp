/*
 * Hashes a message with SM3, SHA-1 or SHA-256 by passing the calls on to a digest object made in
 * the constructor. DigestInit picks the algorithm and, for SM3 with an ID, starts the digest
 * through SM3InitWithSignerID; the data then comes through DigestUpdate and DigestFinal, or in one
 * call through Digest. These three ask Usable first, which reads two shared marks: m_ulReady, set
 * by the constructor, and m_bEnded, set when an output buffer was too short and cleared by
 * DigestInit.
 */
#include "skf/objects/SKeyHash.h"

#include "core/SM2SignerID.h"
#include "crypto/AlgID.h"
#include "runtime/Log.h"
#include "skf/objects/MethodLog.h"

namespace {

// The internal hash of an SKF digest algorithm, 0 for none.
uint32_t InternalAlg(uint32_t ulAlgID) {
  switch (ulAlgID) {
    case SGD_SM3: return QV_ALG_SM3;
    case SGD_SHA1: return QV_ALG_SHA1;
    case SGD_SHA256: return QV_ALG_SHA256;
    default: return 0;
  }
}

// The signer's key is an SM2 key: 256 bits, each coordinate the last 32
// bytes of its 64-byte field.
constexpr uint32_t kSignerKeyBits = 256;
constexpr uint32_t kCoordLen = kSignerKeyBits / 8;

// The digest object wants data even for no bytes.
const uint8_t* DataOrEmpty(const uint8_t* pbIn) {
  static const uint8_t kNone = 0;
  return pbIn != nullptr ? pbIn : &kNone;
}

}  // namespace

CSKeyHash::CSKeyHash(CSKeyDevice* pDevice) : CSKeyObject(kObjType), m_pDevice(pDevice) {
  m_pIHashBase.reset(IDigesBase::CreateIDigesBase());
  // Ready needs both the digest object and a device; with either one absent m_ulReady stays 0 and
  // m_pIHashBase is not touched by the other methods.
  if (m_pIHashBase && m_pDevice) {
    m_pIHashBase->SetDevice(m_pDevice->GetIDevice());
    m_ulReady = 1;
  }
}

QVRESULT CSKeyHash::Usable() const {
  if (m_ulReady == 0) {
    QVLOG_ERR("Init Failed.");
    return QVR_NO_DEVICE;
  }
  return m_bEnded ? QVR_OBJECT_ERROR : QVR_OK;
}

// Passes rv through unchanged, so it can wrap an engine call inside a condition; only the
// short-buffer answer leaves a mark.
QVRESULT CSKeyHash::EndOnShortBuffer(QVRESULT rv) {
  if (rv == QVR_BUFFER_TOO_SMALL) m_bEnded = true;
  return rv;
}

QVRESULT CSKeyHash::DigestInit(uint32_t ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbID,
                               uint32_t ulIDLen) {
  CMethodLog log("CSKeyHash::DigestInit");
  const uint32_t ulInternal = InternalAlg(ulAlgID);
  // An unknown algorithm wins over the absent device: it answers QVR_INVALID_PARAM even when the
  // object is not ready.
  if (m_ulReady == 0) {
    QVLOG_ERR("Init Failed.");
    QVLOG_ERR("Invalid Param!");
    return log(ulInternal == 0 ? QVR_INVALID_PARAM : QVR_NO_DEVICE);
  }
  if (ulInternal == 0) {
    QVLOG_ERR("Invalid Param!");
    return log(QVR_INVALID_PARAM);
  }
  m_bEnded = false;
  QVRESULT rv = QVR_OK;
  if (ulInternal != QV_ALG_SM3 || ulIDLen == 0) {
    if ((rv = m_pIHashBase->Init(ulInternal)) != QVR_OK) QVLOG_ERR("DigestInit Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Coordinates are taken from the ends of the key's fields: only a 256-bit
  // key lies inside them, and only an ID of at most 8191 bytes has its bit
  // length in ENTL's 16 bits.
  if (pPubKey == nullptr || pbID == nullptr || pPubKey->BitLen != kSignerKeyBits ||
      ulIDLen > kSM2SignerIDMaxLen) {
    QVLOG_ERR("Invalid Param!");
    return log(QVR_INVALID_PARAM);
  }
  // The coordinates are right-aligned in their fields: with 64-byte fields the offset is 64 - 32 =
  // 32, so bytes 32 to 63 are hashed.
  const uint8_t* pbXA = pPubKey->XCoordinate + sizeof(pPubKey->XCoordinate) - kCoordLen;
  const uint8_t* pbYA = pPubKey->YCoordinate + sizeof(pPubKey->YCoordinate) - kCoordLen;
  if ((rv = SM3InitWithSignerID(m_pIHashBase.get(), pbXA, pbYA, kCoordLen, pbID, ulIDLen)) != QVR_OK)
    QVLOG_ERR("m_pIHashBase Init Failed. qvrv = 0x%08x", rv);
  return log(rv);
}

QVRESULT CSKeyHash::DigestUpdate(const uint8_t* pbIn, uint32_t ulInLen) {
  CMethodLog log("CSKeyHash::DigestUpdate");
  QVRESULT rv = Usable();
  // A null input is accepted only with length 0; DataOrEmpty then replaces it by a valid address
  // from which no byte is to be read.
  if (rv == QVR_OK && pbIn == nullptr && ulInLen != 0) rv = QVR_INVALID_PARAM;
  if (rv == QVR_OK && (rv = m_pIHashBase->Update(DataOrEmpty(pbIn), ulInLen)) != QVR_OK)
    QVLOG_ERR("m_pIHashBase Update Failed! qvrv = 0x%08x", rv);
  return log(rv);
}

QVRESULT CSKeyHash::DigestFinal(uint8_t* pbOut, uint32_t* pulOutLen) {
  CMethodLog log("CSKeyHash::DigestFinal");
  QVRESULT rv = Usable();
  if (rv == QVR_OK && (rv = EndOnShortBuffer(m_pIHashBase->Final(pbOut, pulOutLen))) != QVR_OK)
    QVLOG_ERR("m_pIHashBase Final Failed! qvrv = 0x%08x", rv);
  return log(rv);
}

QVRESULT CSKeyHash::Digest(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  CMethodLog log("CSKeyHash::Digest");
  QVRESULT rv = Usable();
  if (rv == QVR_OK && pbIn == nullptr && ulInLen != 0) rv = QVR_INVALID_PARAM;
  // The same input rule as in DigestUpdate and the same short-buffer rule as in DigestFinal, since
  // this call does the work of both.
  if (rv == QVR_OK && (rv = EndOnShortBuffer(m_pIHashBase->Digest(DataOrEmpty(pbIn), ulInLen, pbOut, pulOutLen))) != QVR_OK)
    QVLOG_ERR("m_pIHashBase Digest Failed! qvrv = 0x%08x", rv);
  return log(rv);
}
