/*
 * Exchanges APDUs with a token over HID feature reports. A command is framed as a tag, a two-byte
 * length and the data and written in one report; the reply is then polled for in the largest
 * report until its tag shows up or the time limit is used up. An exchange lock is held from before
 * the send until the reply has been taken apart. Open must succeed first, since it fills the
 * report table that both directions use. The caller's dwTimeMode picks the limit, the polling
 * waits and the pause before the first poll.
 */
#include "device/transport/DevHID.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "runtime/Log.h"

namespace {

constexpr uint8_t kCommandTag = 0x43;  // 'C'
constexpr uint8_t kReplyTag = 0x52;    // 'R'
// Bytes 1..8 of the receive buffer are cleared before each poll.
constexpr uint32_t kPollClearLen = 8;
constexpr uint32_t kSemTimeoutSendWaitMs = 200;
constexpr uint32_t kSemTimeoutPollWaitMs = 1000;
constexpr uint32_t kPrePollUnitUs = 700;

// Waits after each unsuccessful poll, in ms; the last entry repeats.
constexpr uint32_t kKeyGenLongSchedule[] = {100, 100, 100, 20, 20, 10, 10, 2, 2};
constexpr uint32_t kKeyGenSchedule[] = {2, 2, 2, 2, 2};
constexpr uint32_t kDefaultSchedule[] = {0, 0, 0, 0, 1, 1, 1, 3, 3, 5, 10, 20, 100, 500, 500, 500, 800, 800, 1000};
// Waits between tries of the exchange lock while another opener holds it.
constexpr uint32_t kLockSchedule[] = {1, 1, 2, 5, 10, 20, 50};

// The fields of dwTimeMode.
uint32_t TimeOutClass(uint32_t dwTimeMode) { return dwTimeMode & 0xF; }
// The low four bits are the time-out class, bits 24 to 27 the command class and the top four the
// bulk flag: 0x02000003 is command class 2 with time-out class 3, not bulk.
uint32_t CommandClass(uint32_t dwTimeMode) { return (dwTimeMode >> 24) & 0xF; }
bool IsBulk(uint32_t dwTimeMode) { return (dwTimeMode >> 28) != 0; }

uint32_t TimeLimitMs(uint32_t dwTimeMode) {
  switch (TimeOutClass(dwTimeMode)) {
    case 2: return 25000;
    case 3: return 50000;
    default: return 15000;
  }
}

std::span<const uint32_t> PollSchedule(uint32_t dwTimeMode) {
  if (CommandClass(dwTimeMode) != 2) return kDefaultSchedule;
  if (TimeOutClass(dwTimeMode) == 3) return kKeyGenLongSchedule;
  return kKeyGenSchedule;
}

uint32_t ScheduleEntry(std::span<const uint32_t> schedule, uint32_t i) {
  // The schedule must not be empty, or size() - 1 would wrap.
  return schedule[std::min<size_t>(i, schedule.size() - 1)];
}

// The wait between send and first poll, in units of 700 us: the token needs
// it to take in streamed data or to start a key-pair generation.
uint32_t PrePollUnits(uint32_t dwTimeMode, uint32_t ulApduLen) {
  const bool bShortFrame = ulApduLen + CDevHID::kFrameHeaderLen < 240;
  // The bulk bits win over the command class. The division drops the remainder: 500 bytes give 2 *
  // 30 = 60 units, which is 42 ms.
  if (IsBulk(dwTimeMode)) return bShortFrame ? 30 : (ulApduLen / 240) * 30;
  switch (CommandClass(dwTimeMode)) {
    case 1: return bShortFrame ? 0 : (ulApduLen / 240) * 2;
    case 2: return TimeOutClass(dwTimeMode) == 2 ? 150 : 500;
    default: return 0;
  }
}

// Holds the exchange lock for a block once taken.
class CExchangeLock {
 public:
  explicit CExchangeLock(plat::IHidDevice& port) : m_port(port) {}
  ~CExchangeLock() {
    if (m_bHeld) m_port.Unlock();
  }
  CExchangeLock(const CExchangeLock&) = delete;
  CExchangeLock& operator=(const CExchangeLock&) = delete;
  // Taking the lock can fail after this object exists, so the destructor unlocks only what SetHeld
  // has confirmed.
  void SetHeld() { m_bHeld = true; }

 private:
  plat::IHidDevice& m_port;
  bool m_bHeld = false;
};

}  // namespace

QVRESULT EnumHidDevices(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended) {
  if (pulCount != nullptr) *pulCount = 0;
  if (pNames == nullptr || pulCount == nullptr) return QVR_INVALID_PARAM;
  std::memset(pNames, 0, size_t{QV_MAX_DEV_SUM} * QV_DEV_NAME_SIZE);

  std::vector<std::string> paths;
  if (plat::EnumHidDeviceInterfaces(paths) != plat::kErrorSuccess) return QVR_NOT_SUPPORTED;
  for (const std::string& path : paths) {
    if (*pulCount == QV_MAX_DEV_SUM) break;
    if (path.size() >= QV_DEV_NAME_SIZE || !IsSupportedDevice(path.c_str(), QV_DEV_TYPE_HID, ulExtended)) {
      continue;
    }
    std::memcpy(pNames[*pulCount], path.c_str(), path.size() + 1);
    ++*pulCount;
  }
  return QVR_OK;
}

// Null arguments select the platform's own HID port and the system sleeper. The device owns the
// port but only points to the sleeper, which must outlive it.
CDevHID* CDevHID::Create(std::unique_ptr<plat::IHidDevice> pPort, ITransportSleeper* pSleeper) {
  if (pPort == nullptr) pPort = plat::CreateHidDevice();
  if (pPort == nullptr) return nullptr;
  return new (std::nothrow) CDevHID(std::move(pPort), pSleeper != nullptr ? pSleeper : &GetSystemSleeper());
}

CDevHID::CDevHID(std::unique_ptr<plat::IHidDevice> pPort, ITransportSleeper* pSleeper)
    : m_pPort(std::move(pPort)), m_pSleeper(pSleeper), m_reports{}, m_sendBuf{}, m_recvBuf{} {}

CDevHID::~CDevHID() { m_pPort->Close(); }

QVRESULT CDevHID::GetDevType(uint32_t* pdwType) {
  if (pdwType == nullptr) return QVR_INVALID_PARAM;
  *pdwType = QV_DEV_TYPE_HID;
  return QVR_OK;
}

uint32_t CDevHID::GetMaxTransferLen() { return kMaxTransferLen; }

QVRESULT CDevHID::Open(const char* szDevPath) {
  const uint32_t dwError = m_pPort->Open(szDevPath);
  if (dwError != plat::kErrorSuccess) {
    QVLOG_ERR("CDevHID::Open %s failed. LastError = %u", szDevPath != nullptr ? szDevPath : "", dwError);
    return QVR_DEVICE_ERROR;
  }
  // A device whose reports cannot be read stays open here; Close or the
  // destructor closes it.
  if (!GetReportCaps()) {
    QVLOG_ERR("CDevHID::Open GetReportCaps failed. rv = 0x%08x", QVR_DEVICE_ERROR);
    return QVR_DEVICE_ERROR;
  }
  m_dwTransferMode = 0;
  return QVR_OK;
}

QVRESULT CDevHID::Close() {
  m_pPort->Close();
  return QVR_OK;
}

// Fills the table the transfers go by: entries 1 to n in the device's order, and a copy of the
// largest in entry 0. Sizes 64, 256 and 128 under ids 1 to 3 make entry 0 the 256-byte report.
bool CDevHID::GetReportCaps() {
  std::vector<plat::SHidValueCaps> caps;
  if (m_pPort->GetFeatureValueCaps(caps) != plat::kErrorSuccess || caps.size() > kMaxReports) return false;
  // The report buffers are fixed; a report that does not fit them is never
  // transferred.
  if (std::any_of(caps.begin(), caps.end(),
                  [](const plat::SHidValueCaps& c) { return c.ulReportCount > kMaxReportSize; })) {
    return false;
  }
  m_reports[0] = {};
  for (size_t i = 1; i <= caps.size(); ++i) {
    SFeatureReport& entry = m_reports[i];
    entry = {static_cast<uint8_t>(i), caps[i - 1].byReportId, caps[i - 1].ulReportCount};
    // The largest report with an id other than entry 0's becomes entry 0: a
    // device without report ids never gets one.
    if (entry.byReportId != m_reports[0].byReportId && entry.ulSize > m_reports[0].ulSize) m_reports[0] = entry;
  }
  m_wReportCount = static_cast<uint16_t>(caps.size());
  std::memset(m_sendBuf, 0, sizeof m_sendBuf);
  std::memset(m_recvBuf, 0, sizeof m_recvBuf);
  return true;
}

// Writes one frame in one report, trying up to kSendTries times. Returns 0, a QVR code for a
// refused call or the last platform error; ExchangeFailure later sorts the mix. pbFrame and
// *pulFrameLen may come back holding a reply read during a retry, so the caller must not count on
// its frame surviving.
uint32_t CDevHID::Send(uint32_t dwTransferMode, uint8_t* pbFrame, uint32_t ulFrameCap, uint32_t* pulFrameLen) {
  if (dwTransferMode != 0) return QVR_NOT_SUPPORTED;
  if (IsClosed()) return QVR_DEVICE_REMOVED;
  if (pbFrame == nullptr || pulFrameLen == nullptr || *pulFrameLen > ulFrameCap) return QVR_INVALID_PARAM;
  const uint32_t ulFrameLen = *pulFrameLen;
  const SFeatureReport& largest = m_reports[0];
  if (ulFrameLen > largest.ulSize) return QVR_BUFFER_TOO_SMALL;
  const SFeatureReport* pReport = nullptr;
  for (uint32_t i = 1; i <= m_wReportCount; ++i) {
    // The first report large enough is taken, not the tightest: with sizes 64, 256 and 128 a
    // 100-byte frame goes into the 256-byte one.
    if (m_reports[i].ulSize >= ulFrameLen) {
      pReport = &m_reports[i];
      break;
    }
  }
  if (pReport == nullptr) return QVR_NOT_INITIALIZED;

  // Zero padding: the bytes after the frame would otherwise be an earlier
  // command's (PIN cryptograms, wrapped keys).
  const uint32_t ulReportLen = pReport->ulSize + 1;
  m_sendBuf[0] = pReport->byReportId;
  std::memcpy(m_sendBuf + 1, pbFrame, ulFrameLen);
  std::memset(m_sendBuf + 1 + ulFrameLen, 0, pReport->ulSize - ulFrameLen);

  uint32_t dwError = plat::kErrorSuccess;
  uint32_t ulTries = kSendTries;
  // Each try sends m_sendBuf again, which stays intact while the reply check below overwrites
  // pbFrame and m_recvBuf. Errors other than a time-out or a lost device are retried without a
  // pause.
  for (uint32_t ulTry = 0; ulTry < ulTries; ++ulTry) {
    dwError = m_pPort->SetFeature(std::span<uint8_t>(m_sendBuf, ulReportLen));
    if (dwError == plat::kErrorSuccess) return 0;
    if (dwError == plat::kErrorDeviceNotConnected) break;
    if (dwError != plat::kErrorSemTimeout) continue;

    // The token may have taken the command and not acknowledged it: its
    // reply frame in the largest report says so.
    m_pSleeper->Sleep(kSemTimeoutSendWaitMs);
    m_recvBuf[0] = largest.byReportId;
    uint32_t ulRead = 0;
    const uint32_t dwReadError = m_pPort->GetFeature(std::span<uint8_t>(m_recvBuf, largest.ulSize + 1), &ulRead);
    if (dwReadError == plat::kErrorSuccess) {
      const uint32_t ulCopied = std::min(ulRead > 0 ? ulRead - 1 : 0, ulFrameCap);
      std::memcpy(pbFrame, m_recvBuf + 1, ulCopied);
      const uint32_t ulReplyLen = ulCopied >= 3 ? ((uint32_t{pbFrame[1]} << 8) | pbFrame[2]) + 3 : 0;
      // Only the bytes that came are looked at.
      if (ulReplyLen != 0 && ulReplyLen <= ulCopied) {
        *pulFrameLen = ulReplyLen;
        // A complete frame ending in 90 00, such as 52 00 02 90 00, counts as a delivered command
        // and leaves the reply to Recv. Any other content leads to the next try, if one is left.
        if (pbFrame[ulReplyLen - 2] == 0x90 && pbFrame[ulReplyLen - 1] == 0x00) return 0;
      } else {
        *pulFrameLen = ulCopied;
      }
    } else if (dwReadError == plat::kErrorSemTimeout) {
      // A time-out on the read as well cuts the loop to one more round: on the first try the limit
      // becomes 2. The min keeps it from rising above kSendTries.
      ulTries = std::min(ulTries, ulTry + 2);  // one last try
    }
  }
  return dwError;
}

uint32_t CDevHID::Recv(uint32_t dwTransferMode, uint8_t* pbBuffer, uint32_t* pulLen, uint32_t dwTimeMode) {
  if (dwTransferMode != 0) return QVR_NOT_SUPPORTED;
  if (IsClosed()) return QVR_DEVICE_REMOVED;
  if (pbBuffer == nullptr || pulLen == nullptr) return QVR_INVALID_PARAM;
  const SFeatureReport& largest = m_reports[0];
  const std::span<const uint32_t> schedule = PollSchedule(dwTimeMode);
  const uint32_t ulLimitMs = TimeLimitMs(dwTimeMode);
  const std::span<uint8_t> report(m_recvBuf, largest.ulSize + 1);

  uint32_t ulRead = 0;
  uint32_t ulWaitedMs = 0;
  for (uint32_t ulPoll = 0;; ++ulPoll) {
    m_recvBuf[0] = largest.byReportId;
    // Clearing tag and length keeps an earlier reply left in the buffer from being taken for this
    // one.
    std::memset(m_recvBuf + 1, 0, std::min<size_t>(kPollClearLen, report.size() - 1));
    const uint32_t dwError = m_pPort->GetFeature(report, &ulRead);
    if (dwError == plat::kErrorSuccess && ulRead > 1 && m_recvBuf[1] == kReplyTag) break;
    if (dwError == plat::kErrorDeviceNotConnected) return dwError;
    // A time-out here means the device is busy (the configuration request
    // that would follow on Windows does nothing on Linux).
    const uint32_t ulWaitMs =
        dwError == plat::kErrorSemTimeout ? kSemTimeoutPollWaitMs : ScheduleEntry(schedule, ulPoll);
    ulWaitedMs += ulWaitMs;
    // The limit counts planned waits, not the time spent in GetFeature, and is tested before
    // sleeping. Under the default schedule and 15000 ms, 29 polls that find no reply add up to
    // 14244 and the 30th would make 15244, so Recv gives up there.
    if (ulWaitedMs >= ulLimitMs) {
      QVLOG_ERR("CDevHID::Recv failed, TimeOut.");
      return QVR_RECV_TIMEOUT;
    }
    if (ulWaitMs != 0) m_pSleeper->Sleep(ulWaitMs);
  }

  // 'R', the length, then data and SW: all of it must have come in this
  // report.
  const uint32_t ulFrameLen = ((uint32_t{m_recvBuf[2]} << 8) | m_recvBuf[3]) + kFrameHeaderLen;
  // ulRead is above 1 here, so the subtraction cannot wrap. Length bytes 01 02 mean 258 + 3 = 261
  // frame bytes, which need at least 262 read with the report id.
  if (ulFrameLen > ulRead - 1 || ulFrameLen > largest.ulSize) {
    QVLOG_ERR("CDevHID::Recv failed, reply length 0x%08x beyond the report.", ulFrameLen);
    return QVR_DATA_ERROR;
  }
  if (ulFrameLen > *pulLen) return QVR_BUFFER_TOO_SMALL;
  std::memcpy(pbBuffer, m_recvBuf + 1, ulFrameLen);
  *pulLen = ulFrameLen;
  return QVR_OK;
}

// A failure is reported as a removed device when the error says so or the port no longer finds it;
// otherwise the code the caller passed in is used.
QVRESULT CDevHID::ExchangeFailure(uint32_t dwError, QVRESULT rvFailed) const {
  const bool bGone = dwError == plat::kErrorDeviceNotConnected || dwError == QVR_DEVICE_REMOVED ||
                     !m_pPort->IsPresent();
  return bGone ? QVR_DEVICE_REMOVED : rvFailed;
}

uint32_t CDevHID::LockExchange(uint32_t dwTimeMode) {
  const uint32_t ulLimitMs = TimeLimitMs(dwTimeMode);
  uint32_t ulWaitedMs = 0;
  for (uint32_t i = 0;; ++i) {
    const uint32_t dwError = m_pPort->TryLock();
    // Only a lock held elsewhere is waited for; success and other errors return at once. When time
    // runs out, the lock violation itself is returned.
    if (dwError != plat::kErrorLockViolation) return dwError;
    const uint32_t ulWaitMs = ScheduleEntry(kLockSchedule, i);
    ulWaitedMs += ulWaitMs;
    if (ulWaitedMs >= ulLimitMs) return dwError;
    m_pSleeper->Sleep(ulWaitMs);
  }
}

QVRESULT CDevHID::__SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                             uint32_t* pulResponseLen, uint32_t dwTimeMode) {
  if (pulResponseLen == nullptr || (pbCommand == nullptr && ulCommandLen != 0)) return QVR_INVALID_PARAM;
  if (ulCommandLen > kMaxFrameLen - kFrameHeaderLen) {
    QVLOG_ERR("CDevHID::__SendAPDU Recv failed, APDU length should less than 0x%08x", kMaxFrameLen);
    return QVR_BUFFER_TOO_SMALL;
  }
  uint8_t frame[kMaxFrameLen] = {};
  frame[0] = kCommandTag;
  frame[1] = static_cast<uint8_t>(ulCommandLen >> 8);
  frame[2] = static_cast<uint8_t>(ulCommandLen);
  if (ulCommandLen != 0) std::memcpy(frame + kFrameHeaderLen, pbCommand, ulCommandLen);
  const uint32_t ulUnits = PrePollUnits(dwTimeMode, ulCommandLen);

  CExchangeLock lock(*m_pPort);
  // On a closed port no lock is tried; Send then answers QVR_DEVICE_REMOVED, which ExchangeFailure
  // passes on.
  if (!IsClosed()) {
    const uint32_t dwError = LockExchange(dwTimeMode);
    if (dwError != plat::kErrorSuccess) {
      QVLOG_ERR("CDevHID::__SendAPDU lock failed, rv = 0x%08x", dwError);
      return ExchangeFailure(dwError, QVR_SEND_FAILED);
    }
    // From here each return unlocks, and until then no other opener that takes the lock can come
    // between this command and its reply.
    lock.SetHeld();
  }

  uint32_t ulFrameLen = ulCommandLen + kFrameHeaderLen;
  uint32_t rv = Send(m_dwTransferMode, frame, sizeof frame, &ulFrameLen);
  if (rv != 0) {
    QVLOG_ERR("CDevHID::__SendAPDU Send failed, rv = 0x%08x", rv);
    return ExchangeFailure(rv, QVR_SEND_FAILED);
  }
  if (ulUnits != 0) m_pSleeper->SleepMicroseconds(ulUnits * kPrePollUnitUs);

  uint8_t reply[kMaxFrameLen] = {};
  uint32_t ulReplyLen = sizeof reply;
  rv = Recv(m_dwTransferMode, reply, &ulReplyLen, dwTimeMode);
  if (rv != 0) {
    QVLOG_ERR("CDevHID::__SendAPDU Recv failed, rv = 0x%08x. dwTimeMode = 0x%08x", rv, dwTimeMode);
    // Recv's own codes do not get through: a bad reply length also becomes QVR_RECV_TIMEOUT while
    // the device is present.
    return ExchangeFailure(rv, QVR_RECV_TIMEOUT);
  }

  // reply: 'R', L (2 bytes), L - 2 data bytes, SW1 SW2. A reply without a
  // status word has no data length to go by.
  const uint32_t ulL = ulReplyLen - kFrameHeaderLen;
  if (ulL < 2) {
    QVLOG_ERR("CDevHID::__SendAPDU reply without status word, length 0x%08x", ulL);
    return QVR_DATA_ERROR;
  }
  const uint32_t ulDataLen = ulL - 2;
  if (*pulResponseLen < ulDataLen) return QVR_BUFFER_TOO_SMALL;
  if (ulDataLen != 0) {
    if (pbResponse == nullptr) return QVR_INVALID_PARAM;
    std::memcpy(pbResponse, reply + kFrameHeaderLen, ulDataLen);
  }
  *pulResponseLen = ulDataLen;
  const bool bRaw = ulCommandLen >= 4 && pbCommand[0] == 0 && pbCommand[1] == 0 && pbCommand[2] == 0 &&
                    pbCommand[3] == 0;
  // A raw request succeeds whatever its last two bytes are; they are cut off the data but not
  // translated.
  if (bRaw) return QVR_OK;
  const uint16_t wSW = static_cast<uint16_t>((reply[kFrameHeaderLen + ulDataLen] << 8) |
                                             reply[kFrameHeaderLen + ulDataLen + 1]);
  // The data has been handed over by now, even when the status is an error.
  return wSW == 0x9000 ? QVR_OK : QvCardStatus(wSW);
}
