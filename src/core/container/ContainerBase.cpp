/*
 * Answers the CryptoAPI provider parameters for both container classes and keeps their token
 * reference. GetProvParam takes its answers from fixed tables, constants, a snapshot of container
 * names or the record, and hands nearly all of them out through PutValue, so that lengths and
 * short buffers are treated alike. Enumeration positions live in the object between calls, so a
 * walk belongs to one container object. SetProvParam is the login path: it has the card verify the
 * PIN and sets or clears the token's login state to match.
 */
#include "core/container/ContainerBase.h"

#include <cstring>

#include "core/ParamValue.h"
#include "core/container/ContainerFile.h"
#include "core/token/Pkcs11Values.h"
#include "device/Device.h"
#include "runtime/Log.h"

namespace {

// PROV_ENUMALGS and PROV_ENUMALGS_EX, as CryptoAPI lays them out.
struct SEnumAlgs {
  uint32_t aiAlgid;
  uint32_t dwBitLen;
  // Counts the terminator: "DES" gives 4.
  uint32_t dwNameLen;
  char szName[20];
};
// Rows are copied to callers as raw bytes, so the layout must not shift: 3 * 4 + 20 = 32, without
// padding.
static_assert(sizeof(SEnumAlgs) == 32);

struct SEnumAlgsEx {
  uint32_t aiAlgid;
  uint32_t dwDefaultLen;
  uint32_t dwMinLen;
  uint32_t dwMaxLen;
  uint32_t dwProtocols;
  uint32_t dwNameLen;
  char szName[20];
  uint32_t dwLongNameLen;
  char szLongName[40];
};
// 6 * 4 + 20 + 4 + 40 = 88, again without padding.
static_assert(sizeof(SEnumAlgsEx) == 88);

constexpr SEnumAlgs kEnumAlgs[] = {
    {0x2400, 2048, 9, "RSA_SIGN"}, {0xA400, 2048, 9, "RSA_KEYX"}, {0x2400, 1024, 9, "RSA_SIGN"},
    {0xA400, 1024, 9, "RSA_KEYX"}, {0x6601, 56, 4, "DES"},        {0x6609, 112, 9, "3DES-112"},
    {0x6603, 168, 5, "3DES"},      {0x660E, 128, 8, "AES 128"},   {0x660F, 192, 8, "AES 192"},
    {0x6610, 256, 8, "AES 256"},   {0x6681, 128, 4, "SM1"},       {0x6684, 128, 4, "SM4"},
    {0x8003, 128, 4, "MD5"},       {0x8083, 256, 4, "SM3"},       {0x8004, 160, 6, "SHA-1"},
    {0x800C, 256, 8, "SHA_256"},   {0x8008, 288, 12, "SSL3 SHAMD5"}, {0xA082, 256, 5, "SM2E"},
    {0x2082, 256, 5, "SM2S"},
};
static_assert(sizeof(kEnumAlgs) / sizeof(kEnumAlgs[0]) == 19);

// Gives each algorithm one row with a size range, where kEnumAlgs has a row for each RSA size. The
// four RSA rows there become two here, hence 17 rows against 19.
constexpr SEnumAlgsEx kEnumAlgsEx[] = {
    {0xA400, 1024, 1024, 2048, 0, 9, "RSA_KEYX", 17, "RSA Key Exchange"},
    {0x2400, 1024, 1024, 2048, 0, 9, "RSA_SIGN", 14, "RSA Signature"},
    {0x6601, 56, 56, 56, 0, 4, "DES", 29, "Data Security Standard (DES)"},
    {0x6609, 112, 112, 112, 0, 9, "3DES-112", 34, "Data Security Standard (3DES-112)"},
    {0x6603, 168, 168, 168, 0, 5, "3DES", 30, "Data Security Standard (3DES)"},
    {0x660E, 128, 128, 128, 0, 8, "AES 128", 37, "Advanced Encryption Standard 128-bit"},
    {0x660F, 192, 192, 192, 0, 8, "AES 192", 37, "Advanced Encryption Standard 192-bit"},
    {0x6610, 256, 256, 256, 0, 8, "AES 256", 37, "Advanced Encryption Standard 256-bit"},
    {0x6681, 128, 128, 128, 0, 4, "SM1", 29, "Data Security Standard (SM1)"},
    {0x6684, 128, 128, 128, 0, 4, "SM4", 29, "Data Security Standard (SM4)"},
    {0x8003, 128, 128, 128, 0, 4, "MD5", 28, "Secure Hash Algorithm (MD5)"},
    {0x8083, 256, 256, 256, 0, 4, "SM3", 28, "Secure Hash Algorithm (SM3)"},
    {0x8004, 160, 160, 160, 0, 6, "SHA-1", 30, "Secure Hash Algorithm (SHA-1)"},
    {0x800C, 256, 256, 256, 0, 8, "SHA-256", 32, "Secure Hash Algorithm (SHA-256)"},
    {0x8008, 288, 288, 288, 0, 12, "SSL3 SHAMD5", 12, "SSL3 SHAMD5"},
    {0xA082, 256, 256, 256, 0, 5, "SM2E", 15, "SM2 Encryption"},
    {0x2082, 256, 256, 256, 0, 5, "SM2S", 14, "SM2 Signature"},
};
static_assert(sizeof(kEnumAlgsEx) / sizeof(kEnumAlgsEx[0]) == 17);

constexpr uint32_t kMinPinLen = 4;
constexpr uint32_t kMaxPinLen = 16;
constexpr QVRESULT kSwPinBlocked = QvCardStatus(0x6983);
// ISO 7816 status 63CX carries the tries left in its last digit; here that is 0.
constexpr QVRESULT kSwPinNoTries = QvCardStatus(0x63C0);

QVRESULT PutValue(const void* pValue, uint32_t n, uint8_t* pbData, uint32_t* pulLen) {
  return PutParamValue(pValue, n, pbData, pulLen, QV_ERROR_MORE_DATA);
}

QVRESULT PutU32(uint32_t dwValue, uint8_t* pbData, uint32_t* pulLen) {
  return PutValue(&dwValue, sizeof dwValue, pbData, pulLen);
}

// The next row of a table; the position advances when the buffer took it.
template <class Row, size_t N>
QVRESULT NextRow(const Row (&table)[N], uint32_t* pulPos, uint8_t* pbData, uint32_t* pulLen, uint32_t dwFlags) {
  if (dwFlags == QV_CRYPT_FIRST) *pulPos = 0;
  if (*pulPos >= N) {
    *pulLen = 0;
    return QV_ERROR_NO_MORE_ITEMS;
  }
  const QVRESULT rv = PutValue(&table[*pulPos], sizeof(Row), pbData, pulLen);
  // A call without a buffer only asks for the length, so the next call still gets the same row.
  // Past the last row the position stays at N until CRYPT_FIRST.
  if (rv == QVR_OK && pbData != nullptr) ++*pulPos;
  return rv;
}

}  // namespace

CContainerBase::CContainerBase(IToken* pToken) : m_pToken(pToken) {
  if (m_pToken != nullptr) m_pToken->AddRef();
}

CContainerBase::~CContainerBase() {
  if (m_pToken != nullptr) m_pToken->Release();
}

// No count is kept: the first call destroys the object, and the virtual destructor lets the
// derived class release its own objects before the token reference goes.
uint32_t CContainerBase::Release() {
  delete this;
  return 0;
}

uint32_t CContainerBase::IsContainerRequired(uint32_t bForce) {
  if (bForce != 0) return 1;
  return (m_dwFlags & kContainerFlagsMask) == QV_CRYPT_VERIFYCONTEXT ? 0 : 1;
}

// CRYPT_FIRST takes a snapshot of the names and later calls walk it, so a container created
// meanwhile shows up only after the next CRYPT_FIRST. Before any CRYPT_FIRST the count is 0 and
// the walk ends at once.
QVRESULT CContainerBase::EnumContainers(uint8_t* pbData, uint32_t* pulLen, uint32_t dwFlags) {
  if (dwFlags == QV_CRYPT_FIRST) {
    SwitchToCurrentApp(0);
    std::memset(m_aszEnumNames, 0, sizeof m_aszEnumNames);
    m_ulEnumCount = QV_CONTAINER_RECORD_COUNT;
    m_ulEnumPos = 0;
    if (m_pToken == nullptr) {
      m_ulEnumCount = 0;
      *pulLen = 0;
      return QV_ERROR_NO_MORE_ITEMS;
    }
    const QVRESULT rv = m_pToken->EnumContainer(&m_aszEnumNames[0][0], &m_ulEnumCount, 0);
    if (rv != QVR_OK) {
      // A count of 0 makes later calls without CRYPT_FIRST end instead of walking the slots.
      m_ulEnumCount = 0;
      *pulLen = 0;
      return rv;
    }
  }
  if (m_ulEnumPos >= m_ulEnumCount) {
    *pulLen = 0;
    return QV_ERROR_NO_MORE_ITEMS;
  }
  // Slots are 64 bytes: a name that fills one gets its terminator here.
  char szName[QV_CI_NAME_LEN + 1] = {};
  std::memcpy(szName, m_aszEnumNames[m_ulEnumPos], QV_CI_NAME_LEN);
  // The length query gives the maximum of 65, not that of the next name, so one buffer of that
  // size serves the whole walk. Fetching a name of three letters then reports 4.
  if (pbData == nullptr) {
    *pulLen = QV_CI_NAME_LEN + 1;
    return QVR_OK;
  }
  const QVRESULT rv = PutValue(szName, static_cast<uint32_t>(strnlen(szName, QV_CI_NAME_LEN) + 1), pbData, pulLen);
  if (rv == QVR_OK) ++m_ulEnumPos;
  return rv;
}

// The application is selected before the record is read. A container without a record gets the
// error of GetContainerInfo and length 0.
QVRESULT CContainerBase::ContainerName(uint8_t* pbData, uint32_t* pulLen) {
  if (IsTokenRemoved() != 0) return QVR_DEVICE_REMOVED;
  SwitchToCurrentApp(0);
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE] = {};
  const QVRESULT rv = GetContainerInfo(abRecord);
  if (rv != QVR_OK) {
    *pulLen = 0;
    return rv;
  }
  const std::string name = ContainerRecordName(abRecord);
  return PutValue(name.c_str(), static_cast<uint32_t>(name.size() + 1), pbData, pulLen);
}

QVRESULT CContainerBase::GetProvParam(uint32_t dwParam, uint8_t* pbData, uint32_t* pulLen, uint32_t dwFlags) {
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  switch (dwParam) {
    case QV_PP_ENUMALGS:
      return NextRow(kEnumAlgs, &m_ulAlgPos, pbData, pulLen, dwFlags);
    case QV_PP_ENUMALGS_EX:
      return NextRow(kEnumAlgsEx, &m_ulAlgExPos, pbData, pulLen, dwFlags);
    case QV_PP_ENUMCONTAINERS:
      return EnumContainers(pbData, pulLen, dwFlags);
    case QV_PP_IMPTYPE:
      // CRYPT_IMPL_HARDWARE (1) and CRYPT_IMPL_REMOVABLE (8) together.
      return PutU32(9, pbData, pulLen);
    case QV_PP_NAME:
      return PutValue(kProviderName, static_cast<uint32_t>(std::strlen(kProviderName) + 1), pbData, pulLen);
    case QV_PP_VERSION:
      // The high byte is the major version, so this reads as 2.0.
      return PutU32(0x200, pbData, pulLen);
    case QV_PP_CONTAINER:
    case QV_PP_UNIQUE_CONTAINER:
      return ContainerName(pbData, pulLen);
    case QV_PP_PROVTYPE:
      return PutU32(1, pbData, pulLen);
    case QV_PP_KEYSTORAGE:
      return PutU32(0, pbData, pulLen);
    case QV_PP_SIG_KEYSIZE_INC:
    case QV_PP_KEYX_KEYSIZE_INC:
      // One step leads from the smallest RSA size in the tables, 1024, to the largest, 2048.
      return PutU32(1024, pbData, pulLen);
    case QV_PP_USE_HARDWARE_RNG:
      // In CryptoAPI success itself is the answer to this query, so no data is returned and
      // *pulLen is left alone.
      if (pbData == nullptr && dwFlags == 0) return QVR_OK;
      *pulLen = 0;
      return QV_ERROR_INVALID_PARAMETER;
    case QV_PP_KEYSPEC:
      // AT_KEYEXCHANGE (1) and AT_SIGNATURE (2) together.
      return PutU32(3, pbData, pulLen);
    default:
      *pulLen = 0;
      return QV_NTE_BAD_TYPE;
  }
}

QVRESULT CContainerBase::SetProvParam(uint32_t dwParam, const uint8_t* pbData) {
  if (pbData == nullptr) return QV_ERROR_INVALID_PARAMETER;
  if (IsTokenRemoved() != 0) return QVR_DEVICE_REMOVED;
  SwitchToCurrentApp(0);
  if (dwParam == QV_PP_USE_HARDWARE_RNG) return QV_ERROR_INVALID_PARAMETER;
  if (dwParam != QV_PP_KEYEXCHANGE_PIN && dwParam != QV_PP_SIGNATURE_PIN) return QV_NTE_BAD_TYPE;
  const char* szPIN = reinterpret_cast<const char*>(pbData);
  // Reads at most 17 bytes: a result of 17 already proves the PIN too long, whether or not a
  // terminator follows.
  const size_t nPIN = strnlen(szPIN, kMaxPinLen + 1);
  if (nPIN < kMinPinLen || nPIN > kMaxPinLen) return QVR_PIN_LEN_RANGE;
  const QVRESULT rv = m_pToken->GetDevice()->VerifyPIN(szPIN, 1);
  if (rv == QVR_OK) {
    m_pToken->SetLoginState(CKU_USER);
    return QVR_OK;
  }
  // Any failed verification drops the recorded login, even one made earlier with the right PIN.
  m_pToken->ClearLoginState(0);
  // Must come before the masked test below, which 63C0 would pass too and so be reported as a
  // wrong PIN.
  if (rv == kSwPinBlocked || rv == kSwPinNoTries) return QVR_PIN_LOCKED;
  // Masks off the tries left: 63C2, with two tries remaining, becomes 63C0 and counts as a wrong
  // PIN.
  if ((rv & 0xFFFFFFF0) == kSwPinNoTries) return QVR_PIN_INCORRECT;
  return rv;
}
