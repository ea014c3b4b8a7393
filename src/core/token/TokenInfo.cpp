// The token's PKCS#11 token-information record, from the card's label and
// device information and from the session counts that every process keeps
// in the device cache.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cache/Cache.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "device/ByteUtil.h"
#include "device/Device.h"
#include "runtime/Log.h"

namespace {

// Builds the token-information record in a local copy and hands it over only after the last step
// has succeeded, so a failed call leaves the caller's record as it was. The card gives the label,
// memory figures and versions, the token object gives the serial number and the initialised state,
// and the device cache gives the session counts. Login depends on the flags set here to decide
// whether a user PIN exists.
constexpr char kManufacturerID[] = "Quorvant";
constexpr char kModel[] = "QVKEY";
constexpr uint32_t kTokenInitialisedFlags =
    CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;  // 1037

// Blanks, with the text (at most the field) at the start.
template <size_t N>
void BlankPadded(uint8_t (&field)[N], const char* szText, size_t nMax) {
  std::memset(field, ' ', N);
  // The smallest of the three bounds wins, and no terminator is written: a five-character text
  // leaves the other N - 5 bytes blank.
  std::memcpy(field, szText, std::min({strnlen(szText, nMax), nMax, N}));
}

}  // namespace

QVRESULT CToken::GetTokenInfo(QV_TOKEN_INFO* pInfo) {
  if (IsRemoved()) {
    QVLOG_ERR("GetTokenInfo. return  QVR_DEVICE_REMOVED");
    return QVR_DEVICE_REMOVED;
  }
  if (pInfo == nullptr) return QVR_INVALID_PARAM;
  char szLabel[QV_LABEL_TEXT_SIZE] = {};
  QVRESULT rv = m_pSKeyDevice->GetLabel(szLabel);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetTokenInfo. GetLabel failed. rv = 0x%08x", rv);
    return rv;
  }

  QV_TOKEN_INFO info{};
  BlankPadded(info.label, szLabel, QV_MAX_LABEL_LEN);
  // A serial number exactly as long as the field is taken byte for byte; any other length is
  // treated as hex text.
  if (m_ulSNLen == sizeof(info.serialNumber)) {
    std::memcpy(info.serialNumber, m_szSN, m_ulSNLen);
  } else {
    // Two hex digits a byte; text that is not hex leaves the field zero.
    char szDigits[2 * sizeof(info.serialNumber) + 1] = {};
    // The cap leaves the last byte of szDigits zero, so the text is terminated even when the
    // serial number is longer.
    std::memcpy(szDigits, m_szSN, std::min<size_t>(m_ulSNLen, sizeof(szDigits) - 1));
    uint8_t abSN[sizeof(info.serialNumber)] = {};
    uint32_t ulLen = sizeof(abSN);
    if (HexStringToBytes(szDigits, abSN, &ulLen) == QVR_OK) std::memcpy(info.serialNumber, abSN, ulLen);
  }

  CARDDEVINFO devInfo{};
  rv = m_pSKeyDevice->GetDevInfo(&devInfo);
  if (rv != QVR_OK) return rv;
  BlankPadded(info.manufacturerID, kManufacturerID, sizeof(kManufacturerID) - 1);
  BlankPadded(info.model, kModel, sizeof(kModel) - 1);
  info.flags = m_bTokenInit != 0 ? kTokenInitialisedFlags : CKF_RNG;
  // Zero is CK_EFFECTIVELY_INFINITE in PKCS#11: no fixed limit on sessions.
  info.ulMaxSessionCount = 0;
  info.ulMaxRwSessionCount = 0;
  // Login and _SavePIN enforce the same range through their own constants, so change them
  // together.
  info.ulMaxPinLen = 16;
  info.ulMinPinLen = 4;
  // The device reports one total and one free figure; both are given for public and private memory
  // alike, so the pairs must not be added up.
  info.ulTotalPublicMemory = devInfo.TotalSpace;
  info.ulFreePublicMemory = devInfo.FreeSpace;
  info.ulTotalPrivateMemory = devInfo.TotalSpace;
  info.ulFreePrivateMemory = devInfo.FreeSpace;
  info.hardwareVersion[0] = devInfo.HWVersion.major;
  info.hardwareVersion[1] = devInfo.HWVersion.minor;
  info.firmwareVersion[0] = devInfo.FirmwareVersion.major;
  info.firmwareVersion[1] = devInfo.FirmwareVersion.minor;
  if (m_ulSNLen == 0) return QVR_DEVICE_REMOVED;

  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  if (pCache == nullptr) return QVR_FAILED;
  {
    // Both counts from one moment.
    CCacheHold hold(pCache);
    if (!hold.Locked()) return hold.Result();
    uint32_t ulOffset = 0;
    rv = CurrentCacheOffset(&ulOffset);
    if (rv == QVR_OK) {
      rv = pCache->GetInfoEx(ulOffset, &info.ulSessionCount, QV_CACHE_INFO_SESSION_COUNT);
      if (rv != QVR_OK) QVLOG_ERR("GetTokenInfo. GetInfoEx(QV_CACHE_INFO_SESSION_COUNT) failed. rv = 0x%08x", rv);
    }
    if (rv == QVR_OK) {
      rv = pCache->GetInfoEx(ulOffset, &info.ulRwSessionCount, QV_CACHE_INFO_RW_SESSION_COUNT);
      if (rv != QVR_OK) QVLOG_ERR("GetTokenInfo. GetInfoEx(QV_CACHE_INFO_RW_SESSION_COUNT) failed. rv = 0x%08x", rv);
    }
    if (rv != QVR_OK) return rv;
  }

  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char szTime[sizeof(info.utcTime) + 1] = {};
  // The modulo keeps each number within its printed width, so the text is always 16 digits. tm_mon
  // counts from 0 and tm_year from 1900: 2 becomes 03.
  const auto field = [](int n, unsigned mod) { return static_cast<unsigned>(n) % mod; };
  snprintf(szTime, sizeof(szTime), "%04u%02u%02u%02u%02u%02u00", field(utc.tm_year + 1900, 10000),
           field(utc.tm_mon + 1, 100), field(utc.tm_mday, 100), field(utc.tm_hour, 100), field(utc.tm_min, 100),
           field(utc.tm_sec, 100));
  std::memcpy(info.utcTime, szTime, sizeof(info.utcTime));
  *pInfo = info;
  return QVR_OK;
}
