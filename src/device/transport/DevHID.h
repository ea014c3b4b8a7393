#pragma once
// CDevHID: the HID transport. Card commands travel in HID feature reports:
//
//   host -> token  [report id] 'C' lenHi lenLo APDU...  (zero padding)
//   token -> host  [report id] 'R' LHi LLo data... SW1 SW2
//
// A command goes in the first report of the device's table (in the order the
// descriptor lists them) that holds it; the reply is polled from the largest
// report on a fixed back-off schedule until it shows 'R'. The time limits
// (15, 25 or 50 s by the time-out class of dwTimeMode) are sums of the
// scheduled waits, not clock readings.
//
// Each exchange (send, wait, poll) holds the device's exchange lock, which
// every opener of the device on the machine shares, so that processes that
// do not share the command mutex (other users) never interleave frames.

#include <cstdint>
#include <memory>

#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "device/transport/TransportSleeper.h"
#include "platform/HidDevice.h"

// Lists the present HID tokens: at most QV_MAX_DEV_SUM interface paths that
// IsSupportedDevice accepts for QV_DEV_TYPE_HID (with ulExtended), in the
// order the operating system lists them, into names[0..7] (cleared first).
// QVR_INVALID_PARAM without a buffer, QVR_NOT_SUPPORTED when the devices
// cannot be listed, else 0 (also when none is present).
QVRESULT EnumHidDevices(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended);

class CDevHID : public CDevice {
 public:
  // A frame (header and APDU) is at most this long, and replies are read
  // into buffers of this capacity.
  static constexpr uint32_t kMaxFrameLen = 2039;
  static constexpr uint32_t kFrameHeaderLen = 3;
  static constexpr uint32_t kReportBufferSize = 2048;
  // Reports larger than this do not fit the report buffers with their id.
  static constexpr uint32_t kMaxReportSize = kReportBufferSize - 1;
  static constexpr uint32_t kMaxReports = 254;
  static constexpr uint32_t kMaxTransferLen = 1536;
  static constexpr uint32_t kSendTries = 10;

  // A closed transport over the operating system's HID driver, or over the
  // given device and sleeper (tests). Null when out of memory. The sleeper
  // must outlive the object.
  static CDevHID* Create(std::unique_ptr<plat::IHidDevice> pPort = nullptr, ITransportSleeper* pSleeper = nullptr);

  QVRESULT GetDevType(uint32_t* pdwType) override;

  // Transport hooks. Open: QVR_DEVICE_ERROR when the device cannot be
  // opened or its report table read.
  QVRESULT Open(const char* szDevPath) override;
  QVRESULT Close() override;
  QVRESULT __SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                      uint32_t* pulResponseLen, uint32_t dwTimeMode) override;
  uint32_t GetMaxTransferLen() override;

  // Reads the feature value capabilities into the report table. False when
  // they cannot be read, there are more than kMaxReports, or one is larger
  // than kMaxReportSize.
  bool GetReportCaps();
  // Sends one frame (*pulFrameLen bytes of pbFrame, a buffer of ulFrameCap
  // bytes): 0, a Windows error of the last try, or QVR_DEVICE_REMOVED,
  // QVR_BUFFER_TOO_SMALL, QVR_NOT_INITIALIZED.
  uint32_t Send(uint32_t dwTransferMode, uint8_t* pbFrame, uint32_t ulFrameCap, uint32_t* pulFrameLen);
  // Polls for the reply frame ('R', length, data, SW) into pbBuffer;
  // *pulLen holds the capacity in and the frame length out.
  uint32_t Recv(uint32_t dwTransferMode, uint8_t* pbBuffer, uint32_t* pulLen, uint32_t dwTimeMode);

  // One entry of the report table.
  struct SFeatureReport {
    uint8_t byIndex = 0;
    uint8_t byReportId = 0;
    uint32_t ulSize = 0;
  };
  // Entry 0 is the largest report, entries 1..count the table.
  const SFeatureReport& GetReport(uint32_t i) const { return m_reports[i]; }
  uint16_t GetReportCount() const { return m_wReportCount; }

 protected:
  CDevHID(std::unique_ptr<plat::IHidDevice> pPort, ITransportSleeper* pSleeper);
  ~CDevHID() override;

 private:
  bool IsClosed() const { return !m_pPort->IsOpen(); }
  // Takes the exchange lock with non-blocking tries, waiting in between at
  // most the exchange's time limit in total.
  uint32_t LockExchange(uint32_t dwTimeMode);
  // What an exchange answers for a step that failed with dwError: a device
  // that went away (its node gone, its sysfs entry gone, the transport
  // closed for a removal) QVR_DEVICE_REMOVED, else rvFailed; so a time-out
  // of a token that is still there keeps its code.
  QVRESULT ExchangeFailure(uint32_t dwError, QVRESULT rvFailed) const;

  std::unique_ptr<plat::IHidDevice> m_pPort;
  ITransportSleeper* m_pSleeper;
  uint32_t m_dwTransferMode = 0;
  SFeatureReport m_reports[kMaxReports + 1];
  uint16_t m_wReportCount = 0;
  uint8_t m_sendBuf[kReportBufferSize];
  uint8_t m_recvBuf[kReportBufferSize];
};
