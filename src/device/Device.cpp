// The device frame: construction, the open sequence, the command mutex, the
// COS version and the builder choice, SendAPDU, GetATR and closing.

#include "device/Device.h"

#include <cstdlib>
#include <cstring>

#include "crypto/SM3.h"
#include "device/ByteUtil.h"
#include "device/PinCache.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kOpenLockTimeOut = 10000;
constexpr uint32_t kUninitLockTimeOut = 5000;

constexpr uint32_t kCOSVersionReplyCap = 512;
constexpr uint32_t kCOSDateReplyCap = 32;
constexpr uint32_t kATRReplyCap = 512;

constexpr char kDeviceMutexPrefix[] = "QV_Ukey_Mutex_";

// The whole code of a card status with this first byte (61xx, 6Cxx), so that
// no internal code can ever pass for one.
bool IsCardStatus(QVRESULT rv, uint8_t bSW1) {
  return (rv & 0xFFFFFF00u) == (QVR_CARD_SW_BASE | static_cast<uint32_t>(bSW1) << 8);
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

uint32_t BcdValue(uint8_t b) { return (b >> 4) * 10u + (b & 0x0Fu); }

// AllocBuffer's header: the length, so that FreeBuffer can wipe the buffer.
// Its size keeps the buffer aligned as malloc's own.
constexpr size_t kBufferHeader = alignof(std::max_align_t);

}  // namespace

CDevice::CDevice()
    : m_szDevName{},
      m_szOpenName{},
      m_hDevMutex(nullptr),
      m_ulSlotID(0),
      m_ulDigestAlg(0),
      m_bClosed(1),
      m_InfoFile{},
      m_pbCmdBuf(nullptr),
      m_pbRespBuf(nullptr),
      m_ulWorkBufLen(0),
      m_ulEccSignForm(3),
      m_lCryptDataForm(-1),
      m_wCOSVersion(0),
      m_pCommandBuilder(nullptr),
      m_bPinLockPreCheck(1),
      m_lockOwner(std::thread::id()),
      m_dwLockDepth(0) {}

CDevice::~CDevice() {
  CloseDeviceMutex();
  FreeWorkBuffers();
}

QVRESULT CDevice::_FormatDeviceMutexName(const char* szDevName, char* szMutexName,
                                         uint32_t ulSize) {
  if (szDevName == nullptr || szMutexName == nullptr || ulSize < kDeviceMutexNameSize)
    return QVR_INVALID_PARAM;
  const size_t nNameLen = strnlen(szDevName, QV_DEV_NAME_SIZE);
  if (nNameLen >= QV_DEV_NAME_SIZE) return QVR_INVALID_PARAM;

  char szText[sizeof kDeviceMutexPrefix + QV_DEV_NAME_SIZE];
  const size_t nPrefixLen = sizeof kDeviceMutexPrefix - 1;
  memcpy(szText, kDeviceMutexPrefix, nPrefixLen);
  memcpy(szText + nPrefixLen, szDevName, nNameLen);
  const size_t nTextLen = nPrefixLen + nNameLen;
  for (size_t i = 0; i < nTextLen; ++i) szText[i] = AsciiUpper(szText[i]);

  SM3_CTX ctx;
  uint8_t abDigest[SM3_DIGEST_LEN];
  SM3Start(&ctx);
  SM3Update(&ctx, reinterpret_cast<const uint8_t*>(szText), static_cast<uint32_t>(nTextLen));
  SM3Finish(&ctx, abDigest);
  return BytesToHexString(abDigest, SM3_DIGEST_LEN, szMutexName, ulSize);
}

bool CDevice::_CreateDeviceMutex(const char* szDevName, QVHANDLE* phMutex) {
  char szMutexName[kDeviceMutexNameSize];
  if (_FormatDeviceMutexName(szDevName, szMutexName, sizeof szMutexName) != QVR_OK) return false;
  QVHANDLE hMutex = QVCreateMutexAdv(nullptr, 0, szMutexName);
  if (hMutex == nullptr) {
    QVLOG_ERR("CDevice::_CreateDeviceMutex %s%s failed. LastError:0x%08x", kDeviceMutexPrefix,
              szDevName, QVGetLastError());
    return false;
  }
  *phMutex = hMutex;
  return true;
}

QVRESULT CDevice::OpenDevice(const char* szDevName, uint32_t ulSlotID, uint32_t /*ulOpenMode*/) {
  if (szDevName == nullptr || szDevName[0] == '\0') return QVR_INVALID_PARAM;
  const size_t nNameLen = strnlen(szDevName, QV_DEV_NAME_SIZE);
  if (nNameLen >= QV_DEV_NAME_SIZE) return QVR_INVALID_PARAM;
  if (ulSlotID > QV_MAX_DEV_SUM) {
    QVLOG_ERR("SlotID > QV_MAX_DEV_SUM(%d)", static_cast<int>(QV_MAX_DEV_SUM));
    return QVR_INVALID_PARAM;
  }
  // An object is opened once; a second open would lose the first mutex.
  if (m_hDevMutex != nullptr) return QVR_ALREADY_INITIALIZED;

  CreatePinCache();

  // Without the command mutex no exchange could be kept apart from another
  // process's, so such a device is not opened at all.
  if (!_CreateDeviceMutex(szDevName, &m_hDevMutex)) {
    QVLOG_ERR("_CreateDeviceMutex failed.");
    return QVR_DEVICE_ERROR;
  }

  // The transport opens under the mutex when it can be had; a holder that
  // keeps it longer does not stop the open.
  const bool bLocked = LockDev(kOpenLockTimeOut) == QVR_OK;
  const QVRESULT rv = Open(szDevName);
  if (rv == QVR_OK) {
    memcpy(m_szOpenName, szDevName, nNameLen + 1);
    for (size_t i = 0; i <= nNameLen; ++i) m_szDevName[i] = AsciiUpper(szDevName[i]);
    m_ulSlotID = ulSlotID;
    m_pbCmdBuf = nullptr;
    m_pbRespBuf = nullptr;
    m_bClosed = 0;
  }
  if (bLocked) UnlockDev();
  if (rv != QVR_OK) CloseDeviceMutex();
  return rv;
}

QVRESULT CDevice::InitCommandBuilder() {
  uint16_t wVersion = 0;
  QVRESULT rv = GetCOSVersion(&wVersion);
  if (rv != QVR_OK) {
    QVLOG_WRN("IDevice GetCOSVersion Failed. rv = 0x%08x", rv);
    wVersion = 0;
  }
  m_pCommandBuilder = ::GetCommandBuilder(wVersion);
  m_bPinLockPreCheck = 1;

  static constexpr uint8_t kGetCOSDate[] = {0x80, 0x32, 0x00, 0x05, 0x00};
  uint8_t abReply[kCOSDateReplyCap];
  uint32_t ulLen = sizeof abReply;
  rv = SendAPDU(kGetCOSDate, sizeof kGetCOSDate, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv == QVR_OK && ulLen < 4) rv = QVR_DATA_ERROR;
  if (rv != QVR_OK) {
    QVLOG_WRN("IDevice GetCOSVersion Failed. rv = 0x%08x", rv);
    return rv;
  }
  // BCD: century, year, month, day.
  const uint32_t ulYear = BcdValue(abReply[0]) * 100 + BcdValue(abReply[1]);
  const uint32_t ulMonth = BcdValue(abReply[2]);
  if (ulYear > 2021 || (ulYear == 2021 && ulMonth >= 6)) m_bPinLockPreCheck = 0;
  return QVR_OK;
}

QVRESULT CDevice::GetCOSVersion(uint16_t* pwVersion) {
  if (pwVersion == nullptr) return QVR_INVALID_PARAM;
  QVRESULT rv = QVR_OK;
  if (m_wCOSVersion == 0) {
    static constexpr uint8_t kGetCOSVersion[] = {0x80, 0x32, 0x00, 0x04, 0x00};
    uint8_t abReply[kCOSVersionReplyCap];
    uint32_t ulLen = sizeof abReply;
    rv = SendAPDU(kGetCOSVersion, sizeof kGetCOSVersion, abReply, &ulLen, QV_TIME_MODE_NORMAL);
    if (rv == QVR_OK && ulLen < 2) rv = QVR_DATA_ERROR;
    if (rv == QVR_OK) m_wCOSVersion = static_cast<uint16_t>(abReply[0] << 8 | abReply[1]);
    if (rv != QVR_OK || m_wCOSVersion == 0) {
      QVLOG_ERR("CDevice GetCOSVersion COSVersion = 0x%04x. rv = 0x%08x", m_wCOSVersion, rv);
    } else {
      QVLOG_INF("CDevice GetCOSVersion COSVersion = 0x%04x.", m_wCOSVersion);
    }
  }
  *pwVersion = m_wCOSVersion;
  return rv;
}

void CDevice::Release() { delete this; }

uint8_t* CDevice::AllocBuffer(uint32_t ulLen) {
  auto* pb = static_cast<uint8_t*>(calloc(1, kBufferHeader + ulLen));
  if (pb == nullptr) return nullptr;
  memcpy(pb, &ulLen, sizeof ulLen);
  return pb + kBufferHeader;
}

void CDevice::FreeBuffer(uint8_t** ppbBuffer) {
  if (ppbBuffer == nullptr || *ppbBuffer == nullptr) return;
  uint8_t* pb = *ppbBuffer - kBufferHeader;
  uint32_t ulLen = 0;
  memcpy(&ulLen, pb, sizeof ulLen);
  plat::SecureWipe(pb, kBufferHeader + ulLen);
  free(pb);
  *ppbBuffer = nullptr;
}

void CDevice::FreeWorkBuffers() {
  FreeBuffer(&m_pbCmdBuf);
  FreeBuffer(&m_pbRespBuf);
  m_ulWorkBufLen = 0;
}

QVRESULT CDevice::Uninit() {
  if (m_bClosed) return QVR_OK;
  LockDev(kUninitLockTimeOut);
  m_bClosed = 1;
  Close();
  FreeWorkBuffers();
  CloseDeviceMutex();
  return QVR_OK;
}

void CDevice::ReleaseHeldLocks() {
  while (m_lockOwner.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
         m_dwLockDepth > 0) {
    if (UnlockDev() != QVR_OK) break;
  }
}

void CDevice::CloseDeviceMutex() {
  if (m_hDevMutex == nullptr) return;
  // What this thread still holds goes with the handle; a level left behind
  // would keep the token locked for every other process.
  ReleaseHeldLocks();
  QVCloseHandle(m_hDevMutex);
  m_hDevMutex = nullptr;
}

QVRESULT CDevice::GetDevType(uint32_t* /*pdwType*/) { return QVR_NOT_SUPPORTED; }

QVRESULT CDevice::GetATR(char* szATR) {
  if (szATR == nullptr) return QVR_INVALID_PARAM;
  static constexpr uint8_t kRawRequest[5] = {0x00, 0x00, 0x00, 0x00, 0x00};
  uint8_t abReply[kATRReplyCap];
  uint32_t ulLen = sizeof abReply;
  QVRESULT rv = SendAPDU(kRawRequest, sizeof kRawRequest, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) return rv;
  if (ulLen > QV_MAX_ATR_LEN) {
    QVLOG_ERR("CDevice::GetATR failed: an answer of %u bytes. rv = 0x%08x", ulLen, QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  return BytesToHexString(abReply, ulLen, szATR, QV_ATR_TEXT_SIZE);
}

QVRESULT CDevice::LockDev(uint32_t ulTimeOut) {
  if (m_hDevMutex == nullptr) return QVR_INVALID_HANDLE;
  const uint32_t dwWait = QVWaitForSingleObject(m_hDevMutex, ulTimeOut);
  if (dwWait != QV_WAIT_OBJECT_0 && dwWait != QV_WAIT_ABANDONED) {
    QVLOG_ERR("CDevice::LockDev failed. wait = 0x%08x. rv = 0x%08x", dwWait, QVR_FAILED);
    return QVR_FAILED;
  }
  const std::thread::id self = std::this_thread::get_id();
  if (dwWait == QV_WAIT_ABANDONED) {
    // The holder died holding it: the mutex is ours now, at one level,
    // whatever that holder's count was.
    QVLOG_WRN("CDevice::LockDev: the command mutex of %s was abandoned by its holder; taken over.",
              m_szDevName);
    m_dwLockDepth = 1;
    m_lockOwner.store(self, std::memory_order_relaxed);
  } else if (m_lockOwner.load(std::memory_order_relaxed) == self) {
    ++m_dwLockDepth;
  } else {
    m_dwLockDepth = 1;
    m_lockOwner.store(self, std::memory_order_relaxed);
  }
  return QVR_OK;
}

QVRESULT CDevice::UnlockDev() {
  if (m_hDevMutex == nullptr) return QVR_INVALID_HANDLE;
  // Only a level this thread took through this object is given back.
  if (m_lockOwner.load(std::memory_order_relaxed) != std::this_thread::get_id() ||
      m_dwLockDepth == 0) {
    QVLOG_ERR("CDevice::UnlockDev failed: the command mutex is not held. rv = 0x%08x", QVR_FAILED);
    return QVR_FAILED;
  }
  // The note goes before the mutex, so that the next holder finds it clear.
  if (--m_dwLockDepth == 0) m_lockOwner.store(std::thread::id(), std::memory_order_relaxed);
  if (!QVReleaseMutex(m_hDevMutex)) {
    QVLOG_ERR("CDevice::UnlockDev failed. LastError:0x%08x. rv = 0x%08x", QVGetLastError(),
              QVR_FAILED);
    return QVR_FAILED;
  }
  return QVR_OK;
}

QVRESULT CDevice::Reserved9() { return QVR_FUNCTION_NOT_SUPPORTED; }

QVRESULT CDevice::GetDevName(char* szName) {
  if (szName == nullptr) return QVR_INVALID_PARAM;
  memcpy(szName, m_szDevName, QV_DEV_NAME_SIZE);
  return QVR_OK;
}

QVRESULT CDevice::GetSlotID(uint32_t* pulSlotID) {
  if (pulSlotID == nullptr) return QVR_INVALID_PARAM;
  *pulSlotID = m_ulSlotID;
  return QVR_OK;
}

QVRESULT CDevice::Exchange(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                           uint32_t* pulResponseLen, uint32_t dwTimeMode) {
  const uint32_t ulCapacity = *pulResponseLen;
  const QVRESULT rv = __SendAPDU(pbCommand, ulCommandLen, pbResponse, pulResponseLen, dwTimeMode);
  if (*pulResponseLen > ulCapacity) {
    QVLOG_ERR("CDevice::SendAPDU failed: %u reply bytes for a capacity of %u. rv = 0x%08x",
              *pulResponseLen, ulCapacity, QVR_DATA_ERROR);
    *pulResponseLen = 0;
    return QVR_DATA_ERROR;
  }
  return rv;
}

QVRESULT CDevice::SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                           uint32_t* pulResponseLen, uint32_t dwTimeMode) {
  // Four header bytes at least: a 6Cxx resend repeats them.
  if (pbCommand == nullptr || ulCommandLen < 4 || pbResponse == nullptr ||
      pulResponseLen == nullptr)
    return QVR_INVALID_PARAM;
  QVRESULT rv = LockDev(QV_COMMAND_LOCK_TIMEOUT);
  if (rv != QVR_OK) return rv;

  const uint32_t ulCapacity = *pulResponseLen;
  uint32_t ulLen = ulCapacity;
  rv = Exchange(pbCommand, ulCommandLen, pbResponse, &ulLen, dwTimeMode);

  // 6Cxx: once more with P3 = xx and no data; that answer stands.
  if (IsCardStatus(rv, 0x6C)) {
    const uint8_t abResend[5] = {pbCommand[0], pbCommand[1], pbCommand[2], pbCommand[3],
                                 static_cast<uint8_t>(rv & 0xFF)};
    ulLen = ulCapacity;
    rv = Exchange(abResend, sizeof abResend, pbResponse, &ulLen, QV_TIME_MODE_NORMAL);
  }

  if (rv == QVR_OK) {
    *pulResponseLen = ulLen;
  } else if (IsCardStatus(rv, 0x61)) {
    // 61xx: the data comes by GET RESPONSE, appended from the start of the
    // buffer. Every round must bring data and fit the capacity, so a card
    // that keeps answering 61xx cannot hold the mutex for long.
    uint32_t ulCollected = 0;
    while (IsCardStatus(rv, 0x61)) {
      const uint8_t bLe = static_cast<uint8_t>(rv & 0xFF);
      const uint32_t ulOffered = bLe == 0 ? 256 : bLe;  // 6100: 256 bytes
      if (ulOffered > ulCapacity - ulCollected) {
        *pulResponseLen = ulCollected + ulOffered;
        break;
      }
      const uint8_t abGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, bLe};
      ulLen = ulCapacity - ulCollected;
      rv = Exchange(abGetResponse, sizeof abGetResponse, pbResponse + ulCollected, &ulLen,
                    QV_TIME_MODE_NORMAL);
      if (rv != QVR_OK && !IsCardStatus(rv, 0x61)) break;
      ulCollected += ulLen;
      if (rv == QVR_OK) {
        *pulResponseLen = ulCollected;
      } else if (ulLen == 0) {
        QVLOG_ERR("CDevice::SendAPDU: GET RESPONSE brought no data. rv = 0x%08x", rv);
        *pulResponseLen = ulCollected;
        break;
      }
    }
  }

  UnlockDev();
  return rv;
}

uint32_t CDevice::GetMaxTransferLen() { return QV_DEFAULT_MAX_TRANSFER_LEN; }

QVRESULT CDevice::Reserved43() { return QVR_NOT_SUPPORTED; }
QVRESULT CDevice::Reserved63() { return QVR_NOT_SUPPORTED; }
QVRESULT CDevice::Reserved64() { return QVR_NOT_SUPPORTED; }
QVRESULT CDevice::Reserved65() { return QVR_NOT_SUPPORTED; }
QVRESULT CDevice::Reserved77() { return QVR_OK; }

ICommandBuilder* CDevice::GetCommandBuilder() { return m_pCommandBuilder; }
