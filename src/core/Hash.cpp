/*
 * Puts an embedded digest object behind the hash interface and adds a cached value with a flag
 * that says whether the value is fixed. Data goes straight to the digest while the flag is 0.
 * Reading the value as a parameter, or supplying one, fills the cache and sets the flag, and later
 * reads are answered from the cache until Init clears it.
 */
#include "core/Hash.h"

#include <cstring>
#include <new>

#include "core/ParamValue.h"
#include "crypto/AlgID.h"

QVRESULT IHash::CreateIHash(IDevice* pDevice, uint32_t ulAlgID, IHash** ppHash) {
  if (ppHash == nullptr) return QVR_INVALID_PARAM;
  *ppHash = nullptr;
  if (pDevice == nullptr) return QVR_INVALID_PARAM;
  if (ulAlgID < QV_ALG_MD5 || ulAlgID > QV_ALG_SHA256) return QVR_ALG_INVALID;
  *ppHash = new (std::nothrow) CHash(pDevice);
  return *ppHash != nullptr ? QVR_OK : QVR_NO_MEMORY;
}

CHash::CHash(IDevice* pDevice) : m_pIDevice(pDevice) { m_digest.SetDevice(pDevice); }

void CHash::Release() { delete this; }

QVRESULT CHash::Duplicate(IHash** ppHash) {
  if (ppHash == nullptr) return QVR_INVALID_PARAM;
  auto* pCopy = new (std::nothrow) CHash(m_pIDevice);
  *ppHash = pCopy;
  if (pCopy == nullptr) return QVR_NO_MEMORY;
  pCopy->m_bFinal = m_bFinal;
  std::memcpy(pCopy->m_abHash, m_abHash, sizeof m_abHash);
  pCopy->m_ulHashLen = m_ulHashLen;
  return QVR_OK;
}

QVRESULT CHash::Init(uint32_t ulAlgID) {
  // The flag drops before the digest restarts, so even a failed Init gives up the fixed value. The
  // old bytes stay in m_abHash but are not returned, because GetHashParam computes anew while the
  // flag is 0.
  m_bFinal = 0;
  return m_digest.Init(ulAlgID);
}

QVRESULT CHash::HashData(const uint8_t* pbData, uint32_t ulLen) {
  if (m_bFinal != 0) return QVR_NO_DEVICE;
  return m_digest.Update(pbData, ulLen);
}

QVRESULT CHash::Final(uint8_t* pbOut, uint32_t* pulLen) {
  if (m_bFinal != 0) return QVR_NO_DEVICE;
  return m_digest.Final(pbOut, pulLen);
}

QVRESULT CHash::GetHashParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) {
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  uint32_t dwValue = 0;
  switch (dwParam) {
    case QV_HP_ALGID:
      if (m_digest.GetAlgID() == 0xFFFFFFFF) return QVR_NO_DEVICE;
      dwValue = AlgIDToCALG(m_digest.GetAlgID());
      return PutParamValue(&dwValue, sizeof dwValue, pbValue, pulLen);
    case QV_HP_HASHVAL:
      // The first read ends the hashing, even when pbValue is null and only the length is wanted.
      // The second call of such a pair then finds the flag set and copies from the cache instead
      // of finishing the digest twice.
      if (m_bFinal == 0) {
        // Finishing into a local buffer leaves the cached value and the flag untouched when Final
        // fails.
        uint8_t abHash[64] = {};
        uint32_t ulLen = sizeof abHash;
        const QVRESULT rv = m_digest.Final(abHash, &ulLen);
        if (rv != QVR_OK) return rv;
        std::memcpy(m_abHash, abHash, ulLen);
        m_ulHashLen = ulLen;
        m_bFinal = 1;
      }
      return PutParamValue(m_abHash, m_ulHashLen, pbValue, pulLen);
    case QV_HP_HASHSIZE:
      if (m_digest.GetDigestLen() == 0) return QVR_NO_DEVICE;
      dwValue = m_digest.GetDigestLen();
      return PutParamValue(&dwValue, sizeof dwValue, pbValue, pulLen);
    default:
      return QVR_INVALID_PARAM;
  }
}

QVRESULT CHash::SetHashParam(uint32_t dwParam, const uint8_t* pbValue) {
  if (pbValue == nullptr || dwParam != QV_HP_HASHVAL) return QVR_INVALID_PARAM;
  if (m_bFinal != 0) return QVR_DATA_ERROR;
  // The algorithm alone decides how many bytes are read from pbValue, 32 for SHA-256 for instance.
  const uint32_t ulLen = m_digest.GetDigestLen();
  if (ulLen < 1) return QVR_NO_DEVICE;
  std::memcpy(m_abHash, pbValue, ulLen);
  m_ulHashLen = ulLen;
  m_bFinal = 1;
  return QVR_OK;
}
