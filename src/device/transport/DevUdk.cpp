/*
 * Lists USB tokens that show up as SCSI disks or CD-ROM drives, and exchanges APDUs with an opened
 * one. __SendAPDU builds the outgoing frame in m_frame, sends it through RunPhase, then reads the
 * reply into the same buffer through a second RunPhase. Both phases share that one member and no
 * lock is taken here, so exchanges on one object must not overlap. Open has to succeed before an
 * exchange is accepted.
 */
#include "device/transport/DevUdk.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kVendorOpcode = 0xFA;
constexpr uint8_t kWriteCommand = 0x3A;
constexpr uint8_t kReadReply = 0x08;
constexpr uint8_t kCommandTag = 0x43;  // 'C'

// Reads four bytes unchecked; the kMinApduLen test in __SendAPDU guarantees they exist.
bool IsRawRequest(const uint8_t* pbCommand) {
  return pbCommand[0] == 0 && pbCommand[1] == 0 && pbCommand[2] == 0 && pbCommand[3] == 0;
}

}  // namespace

QVRESULT EnumUdkDevices(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t dwType, uint32_t ulExtended) {
  // Zeroed before the other checks, so a caller that passes a count finds 0 after every failure.
  if (pulCount != nullptr) *pulCount = 0;
  if (pNames == nullptr || pulCount == nullptr) return QVR_INVALID_PARAM;
  if (dwType != QV_DEV_TYPE_UDK_DISK && dwType != QV_DEV_TYPE_UDK_CDROM) return QVR_INVALID_PARAM;
  // Clears QV_MAX_DEV_SUM whole rows, so the caller's array must have that many, however few
  // devices are present.
  std::memset(pNames, 0, size_t{QV_MAX_DEV_SUM} * QV_DEV_NAME_SIZE);
  std::vector<plat::SScsiDevice> devices;
  if (plat::EnumScsiDevices(devices) != 0) return QVR_NOT_SUPPORTED;
  const uint32_t dwScsiType = dwType == QV_DEV_TYPE_UDK_DISK ? plat::kScsiTypeDisk : plat::kScsiTypeCdrom;
  for (const plat::SScsiDevice& device : devices) {
    if (*pulCount == QV_MAX_DEV_SUM) break;
    // A name that leaves no room for its terminator is skipped, not truncated: a cut name would no
    // longer open the device.
    if (device.dwScsiType != dwScsiType || device.name.size() >= QV_DEV_NAME_SIZE ||
        !IsSupportedDevice(device.name.c_str(), dwType, ulExtended)) {
      continue;
    }
    std::memcpy(pNames[*pulCount], device.name.c_str(), device.name.size() + 1);
    ++*pulCount;
  }
  return QVR_OK;
}

QVRESULT EnumUdkDisks(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended) {
  return EnumUdkDevices(pNames, pulCount, QV_DEV_TYPE_UDK_DISK, ulExtended);
}

QVRESULT EnumUdkCdroms(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended) {
  return EnumUdkDevices(pNames, pulCount, QV_DEV_TYPE_UDK_CDROM, ulExtended);
}

CDevUdk* CDevUdk::Create(std::unique_ptr<plat::IScsiPort> pPort) {
  if (pPort == nullptr) pPort = plat::CreateScsiPort();
  if (pPort == nullptr) return nullptr;
  return new (std::nothrow) CDevUdk(std::move(pPort));
}

CDevUdk::~CDevUdk() {
  m_pPort->Close();
  plat::SecureWipe(m_frame, sizeof m_frame);
}

QVRESULT CDevUdk::GetDevType(uint32_t* pdwType) {
  if (pdwType == nullptr) return QVR_INVALID_PARAM;
  if (!m_pPort->IsOpen()) {
    *pdwType = 0;
  } else {
    *pdwType = m_pPort->GetScsiType() == plat::kScsiTypeCdrom ? QV_DEV_TYPE_UDK_CDROM : QV_DEV_TYPE_UDK_DISK;
  }
  return QVR_OK;
}

QVRESULT CDevUdk::Open(const char* szDevPath) {
  const int rc = m_pPort->Open(szDevPath);
  if (rc != 0) {
    QVLOG_ERR("CreateFile %s failed, LastError:0x%08x", szDevPath != nullptr ? szDevPath : "",
              static_cast<unsigned int>(rc));
    return QVR_DEVICE_ERROR;
  }
  return QVR_OK;
}

QVRESULT CDevUdk::Close() {
  m_pPort->Close();
  return QVR_OK;
}

QVRESULT CDevUdk::RunPhase(uint8_t byOpcode, plat::EScsiDirection direction, uint32_t ulDataLen,
                           QVRESULT ulDeviceError) {
  // The ten bytes not listed are zero-initialized.
  const uint8_t abCdb[kCdbLen] = {kVendorOpcode, byOpcode};
  plat::SScsiRequest request;
  request.pbCdb = abCdb;
  request.byCdbLen = kCdbLen;
  request.direction = direction;
  request.pbData = m_frame;
  request.ulDataLen = ulDataLen;
  request.ulTimeoutMs = kTimeoutMs;
  const int rc = m_pPort->PassThrough(request);
  if (rc == EPERM) {
    QVLOG_ERR("CDevUdk::__SendAPDU: the kernel lets vendor SCSI commands through only with CAP_SYS_RAWIO. "
              "rv = 0x%08x",
              QVR_DEVICE_ERROR);
    return QVR_DEVICE_ERROR;
  }
  if (rc != 0) return QVR_DEVICE_ERROR;
  // A zero rc alone is not success: the device's or adapter's refusal arrives in these fields and
  // becomes the phase's own error code.
  if (request.bySenseLen != 0 || request.byStatus != plat::kScsiStatusGood || request.wHostStatus != 0 ||
      request.wDriverStatus != 0) {
    return ulDeviceError;
  }
  return QVR_OK;
}

QVRESULT CDevUdk::__SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                             uint32_t* pulResponseLen, uint32_t /*dwTimeMode*/) {
  // The upper limit keeps APDU plus header inside m_frame: 509 + 3 = 512.
  if (!m_pPort->IsOpen() || pbCommand == nullptr || ulCommandLen < kMinApduLen || ulCommandLen > kMaxApduLen ||
      pbResponse == nullptr || pulResponseLen == nullptr) {
    return QVR_INVALID_PARAM;
  }
  std::memset(m_frame, 0, sizeof m_frame);
  m_frame[0] = kCommandTag;
  // Big-endian length: 261 (0x0105) is stored as 01 05.
  m_frame[1] = static_cast<uint8_t>(ulCommandLen >> 8);
  m_frame[2] = static_cast<uint8_t>(ulCommandLen);
  std::memcpy(m_frame + kFrameHeaderLen, pbCommand, ulCommandLen);
  QVRESULT rv = RunPhase(kWriteCommand, plat::EScsiDirection::ToDevice, ulCommandLen + kFrameHeaderLen,
                         QVR_SCSI_WRITE_ERROR);
  if (rv == QVR_OK) {
    // Removes the command, so that its bytes can't be parsed as a reply if the read fills less
    // than the frame.
    std::memset(m_frame, 0, sizeof m_frame);
    rv = RunPhase(kReadReply, plat::EScsiDirection::FromDevice, kFrameSize, QVR_SCSI_READ_ERROR);
  }
  if (rv == QVR_OK) {
    // L from the device: within the frame, and a command's reply has its
    // status word.
    const uint32_t ulLen = uint32_t{m_frame[1]} << 8 | m_frame[2];
    // Decided before the reply is copied out, so the result holds even if pbResponse overlaps
    // pbCommand.
    const bool bRaw = IsRawRequest(pbCommand);
    // The lower limit also keeps ulLen - 2 below from wrapping around.
    if (ulLen > kFrameSize - kFrameHeaderLen || (!bRaw && ulLen < 2)) {
      rv = QVR_DATA_ERROR;
    } else {
      // With L = 18, a command yields 16 data bytes and its status word sits at m_frame[19] and
      // m_frame[20]; a raw request yields all 18.
      const uint32_t ulDataLen = bRaw ? ulLen : ulLen - 2;
      if (ulDataLen > *pulResponseLen) {
        // *pulResponseLen is the capacity on entry and stays unchanged here. The device has
        // already run the command by now.
        rv = QVR_BUFFER_TOO_SMALL;
      } else {
        // Copied before the status word is judged, so the caller gets data and length even when
        // the card reports an error.
        std::memcpy(pbResponse, m_frame + kFrameHeaderLen, ulDataLen);
        *pulResponseLen = ulDataLen;
        if (!bRaw) {
          const uint16_t wSW =
              static_cast<uint16_t>(m_frame[kFrameHeaderLen + ulDataLen] << 8 | m_frame[kFrameHeaderLen + ulDataLen + 1]);
          rv = wSW == 0x9000 ? QVR_OK : QvCardStatus(wSW);
        }
      }
    }
  }
  // Failures after the frame is filled set rv instead of returning, so that each of them reaches
  // this wipe.
  plat::SecureWipe(m_frame, sizeof m_frame);
  return rv;
}
