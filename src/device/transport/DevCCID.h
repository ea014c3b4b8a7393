#pragma once
// CDevCCID: the PC/SC transport. The token is the card in a PC/SC reader
// (or a reader itself); each exchange is one SCardTransmit through the
// shared PC/SC context (PcscContext.h), named by the reader's name.
//
// The protocol control information of a transmit follows the protocol the
// card and reader agreed on at connect (T=0 or T=1): pcsclite refuses a
// T=0 header on a T=1 card. A card that another client reset is reset once
// more through SCardReconnect (pcsclite has no warm-reset control code for
// such readers) and the command is sent again.
//
// A raw request (first four bytes zero) resets the card: its reply is the
// card's answer-to-reset, and the command itself then goes to the card, its
// answer unused.

#include <cstdint>

#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "device/transport/PcscContext.h"
#include "device/transport/TransportSleeper.h"
#include "platform/Pcsc.h"
#include "runtime/RefPtr.h"

// Lists the readers that hold a card: at most QV_MAX_DEV_SUM reader names
// that IsSupportedDevice accepts for QV_DEV_TYPE_CCID (with ulExtended), in
// the order PC/SC lists them, into names[0..7] (cleared first), each one
// tried with a connect first. Makes the shared context when there is none.
// A listing that fails is dropped with its context and tried again, twice,
// 100 ms apart (QVR_FAILED after the third); one that finds no PC/SC
// service lists nothing and answers 0 (a context made before the service
// restarted gets one more listing through a new one). QVR_NOT_SUPPORTED
// when pcsclite is not there, QVR_INVALID_PARAM without a buffer.
QVRESULT EnumCcidReaders(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended);
// The same with the pause between listings taken by the given sleeper.
QVRESULT EnumCcidReadersWith(ITransportSleeper& sleeper, char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount,
                             uint32_t ulExtended);

class CDevCCID : public CDevice {
 public:
  // Replies are received into a buffer of this size.
  static constexpr uint32_t kRecvBufferSize = 512;
  static constexpr uint32_t kReaderNameSize = 260;
  static constexpr plat::PcscDword kProtocols = plat::kScardProtocolT0 | plat::kScardProtocolT1;

  // A transport not yet connected; null when out of memory.
  static CDevCCID* Create();

  QVRESULT GetDevType(uint32_t* pdwType) override;

  // Transport hooks. Open connects to the reader's card through the shared
  // context: QVR_DEVICE_ERROR without one or when the connect fails.
  QVRESULT Open(const char* szReaderName) override;
  QVRESULT Close() override;
  // QVR_DEVICE_ERROR for a PC/SC failure (a card gone: 0xE2000100),
  // QVR_DATA_ERROR for a reply without a status word.
  QVRESULT __SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                      uint32_t* pulResponseLen, uint32_t dwTimeMode) override;

  // The protocol agreed at the last connect or reconnect.
  plat::PcscDword GetActiveProtocol() const { return m_dwActiveProtocol; }

 protected:
  CDevCCID() = default;
  ~CDevCCID() override;

 private:
  bool IsConnected() const { return m_pContext != nullptr; }
  QVRESULT SendRaw(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse, uint32_t* pulResponseLen);
  // SCardReconnect with a reset of the card; the new protocol is kept.
  plat::PcscLong ResetCard();

  CRefPtr<CPcscContext> m_pContext;  // set while connected
  plat::PcscHandle m_hCard = 0;
  plat::PcscDword m_dwActiveProtocol = 0;
};
