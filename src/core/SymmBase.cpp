#include "core/SymmBase.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/HardSymmBase.h"
#include "core/SoftSymmBase.h"
#include "crypto/AlgID.h"

#include "platform/Random.h"

CSymmBase::~CSymmBase() {
  plat::SecureWipe(m_abKey, sizeof(m_abKey));
  plat::SecureWipe(m_abIV, sizeof(m_abIV));
}

void CSymmBase::Release() { delete this; }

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

QVRESULT CSymmBase::SetIV(const uint8_t* pbIV, uint32_t ulIVLen) {
  if (pbIV == nullptr || ulIVLen > kSymmMaxIVLen) return QVR_INVALID_PARAM;
  // A short IV must not inherit the tail of an earlier one.
  std::memset(m_abIV, 0, sizeof(m_abIV));
  std::memcpy(m_abIV, pbIV, ulIVLen);
  m_ulIVLen = ulIVLen;
  return QVR_OK;
}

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
  std::memcpy(pbWorkingIV, m_abIV, std::min<uint32_t>(m_ulIVLen, kSymmMaxIVLen));
}

bool CSymmBase::BuffersOverlap(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  const auto ua = reinterpret_cast<uintptr_t>(a);
  const auto ub = reinterpret_cast<uintptr_t>(b);
  return na != 0 && nb != 0 && ua < ub + nb && ub < ua + na;
}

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

QVRESULT CSymmBase::UpdateLens(uint32_t ulInLen, uint32_t* pulWhole, uint32_t* pulRest) const {
  const uint64_t ullTotal = uint64_t{m_ulBufferedLen} + ulInLen;
  const auto ulRest = static_cast<uint32_t>(ullTotal % m_ulBlockLen);
  const uint64_t ullWhole = ullTotal - ulRest;
  if (ullWhole > UINT32_MAX) return QVR_INVALID_PARAM;
  *pulWhole = static_cast<uint32_t>(ullWhole);
  *pulRest = ulRest;
  return QVR_OK;
}

uint32_t CSymmBase::DecryptQueryLen(uint32_t ulInLen) const {
  const uint64_t ullTotal = uint64_t{m_ulBufferedLen} + ulInLen;
  const uint64_t ullWhole = ullTotal - ullTotal % m_ulBlockLen;
  return ullWhole > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullWhole);
}

uint32_t CSymmBase::DecryptRunLen(uint32_t ulInLen, bool bHold) const {
  const uint32_t b = m_ulBlockLen;
  const uint32_t ulPlain = m_bHeldPlain ? b : 0;
  const uint64_t ullTotal = uint64_t{m_bHeldPlain ? 0 : m_ulBufferedLen} + ulInLen;
  uint64_t ullWhole = ullTotal - ullTotal % b;
  if (bHold && ullWhole != 0 && ullTotal % b == 0) ullWhole -= b;
  const uint64_t ullOut = ullWhole + ulPlain;
  return ullOut > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullOut);
}

QVRESULT CSymmBase::EncryptFinalLens(uint32_t* pulQuery, uint32_t* pulCount) const {
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;
  if (!bPad && m_ulBufferedLen != 0) return QVR_DATA_ERROR;
  *pulQuery = m_ulPadding != kSymmPaddingNone ? m_ulBlockLen : m_ulBufferedLen;
  *pulCount = bPad ? m_ulBlockLen : 0;
  return QVR_OK;
}

QVRESULT CSymmBase::EncryptLens(uint32_t ulInLen, uint32_t* pulBody, uint32_t* pulRest,
                                uint32_t* pulReport) const {
  const uint32_t b = m_ulBlockLen;
  const uint32_t ulRest = ulInLen % b;
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;
  if (ulRest != 0 && !bPad) return QVR_DATA_LEN_RANGE;
  if (ulInLen == 0 && bPad) return QVR_INVALID_PARAM;
  const uint32_t ulBody = ulInLen - ulRest;
  if (m_ulPadding != kSymmPaddingNone && ulBody > UINT32_MAX - b) return QVR_INVALID_PARAM;
  *pulBody = ulBody;
  *pulRest = ulRest;
  *pulReport = m_ulPadding == kSymmPaddingNone ? ulInLen : ulBody + b;
  return QVR_OK;
}

QVRESULT CSymmBase::CheckDecryptLen(uint32_t ulInLen) const {
  if (ulInLen % m_ulBlockLen != 0) return QVR_DATA_LEN_RANGE;
  if (ulInLen == 0 && m_ulPadding != kSymmPaddingNone) return QVR_INVALID_PARAM;
  return QVR_OK;
}

QVRESULT CSymmBase::HeldPlainLen(const uint8_t* pbHeld, bool bQuery, uint32_t* pulPlain) const {
  // Held ciphertext is never handed back as plaintext.
  if (m_ulBufferedLen != 0 && !m_bHeldPlain) return QVR_DATA_ERROR;
  uint32_t ulPlain = m_ulBufferedLen;
  if (m_ulPadding == kSymmPaddingPKCS5) {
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

namespace {

enum class EEngine : uint8_t { kSoft, kCard };

struct SEngineRow {
  uint32_t ulAlgID;
  EEngine eUsage1;
  EEngine eUsage2;
  EEngine eUsage4;
};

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
  if (eEngine == EEngine::kSoft) return new (std::nothrow) CSoftSymmBase();
  return new (std::nothrow) CHardSymmBase();
}
