#pragma once
// CDevUdk: the USB mass-storage transport. The token is a USB disk or CD-ROM
// drive; each exchange is two vendor SCSI commands with a 512-byte frame:
//
//   write  CDB FA 3A 00 .. 00 (12 bytes), data out, APDU length + 3 bytes:
//          'C', length (BE), the APDU
//   read   CDB FA 08 00 .. 00, data in, 512 bytes:
//          a marker, L (BE), L bytes: reply data then SW1 SW2
//
// A command that comes back with sense data, a status other than GOOD, or
// an adapter or driver status fails (a CHECK CONDITION without autosense
// would otherwise pass). A raw request (first four bytes zero) returns all
// L bytes, status word included.
//
// Names and nodes: platform/ScsiPort.h. The device type (1 disk, 2 CD-ROM)
// is the SCSI type of the device opened, never read from the name text.

#include <cstdint>
#include <memory>

#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "platform/ScsiPort.h"

// Lists the present USB storage tokens of a type (QV_DEV_TYPE_UDK_DISK or
// QV_DEV_TYPE_UDK_CDROM): at most QV_MAX_DEV_SUM names that IsSupportedDevice
// accepts for that type, in node order, into names[0..7] (cleared first).
// QVR_INVALID_PARAM without a buffer or for another type, QVR_NOT_SUPPORTED
// when the devices cannot be listed, else 0.
QVRESULT EnumUdkDevices(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t dwType, uint32_t ulExtended);
// The same for the factory, one type each.
QVRESULT EnumUdkDisks(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended);
QVRESULT EnumUdkCdroms(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended);

class CDevUdk : public CDevice {
 public:
  static constexpr uint32_t kFrameSize = 512;
  static constexpr uint32_t kFrameHeaderLen = 3;
  static constexpr uint32_t kMinApduLen = 5;
  static constexpr uint32_t kMaxApduLen = kFrameSize - kFrameHeaderLen;
  static constexpr uint32_t kCdbLen = 12;
  static constexpr uint32_t kTimeoutMs = 300000;

  // A closed transport over the operating system's SCSI generic driver, or
  // over the given port (tests). Null when out of memory.
  static CDevUdk* Create(std::unique_ptr<plat::IScsiPort> pPort = nullptr);

  // 1 for a disk, 2 for a CD-ROM drive, 0 while not open.
  QVRESULT GetDevType(uint32_t* pdwType) override;

  // Transport hooks. Open: QVR_DEVICE_ERROR when the device cannot be
  // opened.
  QVRESULT Open(const char* szDevPath) override;
  QVRESULT Close() override;
  // QVR_INVALID_PARAM (not open, or an APDU not of 5 to 509 bytes) with no
  // I/O; QVR_DEVICE_ERROR when a command cannot be sent;
  // QVR_SCSI_WRITE_ERROR, QVR_SCSI_READ_ERROR when a phase fails at the
  // device; QVR_DATA_ERROR for a reply length the frame cannot hold (or,
  // for a command, without a status word); QVR_BUFFER_TOO_SMALL.
  QVRESULT __SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                      uint32_t* pulResponseLen, uint32_t dwTimeMode) override;

 protected:
  explicit CDevUdk(std::unique_ptr<plat::IScsiPort> pPort) : m_pPort(std::move(pPort)) {}
  ~CDevUdk() override;

 private:
  // One phase: 0, QVR_DEVICE_ERROR, or ulDeviceError when the device
  // refused the command.
  QVRESULT RunPhase(uint8_t byOpcode, plat::EScsiDirection direction, uint32_t ulDataLen, QVRESULT ulDeviceError);

  std::unique_ptr<plat::IScsiPort> m_pPort;
  uint8_t m_frame[kFrameSize] = {};
};
