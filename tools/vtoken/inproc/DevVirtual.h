#pragma once
// A device-layer transport that hands every command straight to a virtual
// token's card in this process: CDevice with nothing but the card behind it,
// for tests and benchmarks of the device layer. Never part of the library.
//
//   vtoken::CCard card;
//   vtoken::CDevVirtualPtr dev;
//   QVRESULT rv = vtoken::CDevVirtual::OpenNew(card, "vtoken-0", 0, dev);
//   uint16_t wVersion = 0;
//   dev->GetCOSVersion(&wVersion);
//
// Several objects may share one card, each with its own client number (the
// card's trace records which one sent a command); the device name decides
// which command mutex they share.

#include <cstdint>
#include <memory>
#include <string>

#include "device/Device.h"
#include "vtoken/core/Card.h"

namespace vtoken {

class CDevVirtual;

struct SDeviceRelease {
  void operator()(IDevice* pDevice) const {
    if (pDevice != nullptr) pDevice->Release();
  }
};
using CDevVirtualPtr = std::unique_ptr<CDevVirtual, SDeviceRelease>;

class CDevVirtual : public CDevice {
 public:
  // A device object for the card, not yet opened.
  static CDevVirtualPtr Make(CCard& card, uint32_t dwClient = 1);
  // Made and opened as the device factory does it: OpenDevice, then
  // InitCommandBuilder; on a failure the object is released and the code
  // returned. An object is handed out only when both succeed.
  static QVRESULT OpenNew(CCard& card, const char* szDevName, uint32_t ulSlotID,
                          CDevVirtualPtr& device, uint32_t dwClient = 1);

  // The type bit GetDevType answers; 0 (the default) leaves CDevice's answer.
  void SetDevType(uint32_t dwType) { m_dwDevType = dwType; }
  // The largest data length of one command; 0 (the default) leaves CDevice's.
  void SetMaxTransferLen(uint32_t ulLen) { m_ulMaxTransferLen = ulLen; }
  // What the transport's Open answers (0 by default).
  void SetOpenResult(QVRESULT rv) { m_rvOpen = rv; }
  // The next nCount exchanges answer rv (a transport failure) without
  // reaching the card.
  void FailExchanges(QVRESULT rv, uint32_t nCount) {
    m_rvFail = rv;
    m_nFail = nCount;
  }

  // Frame state the card decided at open.
  uint32_t GetPinLockPreCheck() const { return m_bPinLockPreCheck; }

  uint32_t GetOpenCount() const { return m_nOpen; }
  uint32_t GetCloseCount() const { return m_nClose; }
  // The name the transport was opened with.
  const std::string& GetTransportName() const { return m_strOpenedName; }
  uint32_t GetClient() const { return m_dwClient; }

  QVRESULT GetDevType(uint32_t* pdwType) override;

 protected:
  CDevVirtual(CCard& card, uint32_t dwClient) : m_card(card), m_dwClient(dwClient) {}
  ~CDevVirtual() override = default;

  QVRESULT Open(const char* szDevName) override;
  QVRESULT Close() override;
  QVRESULT __SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                      uint32_t* pulResponseLen, uint32_t dwTimeMode) override;
  uint32_t GetMaxTransferLen() override;

 private:
  CCard& m_card;
  const uint32_t m_dwClient;
  Bytes m_reply;  // the card's answer, data then SW1 SW2
  bool m_bOpen = false;
  uint32_t m_dwDevType = 0;
  uint32_t m_ulMaxTransferLen = 0;
  QVRESULT m_rvOpen = QVR_OK;
  QVRESULT m_rvFail = QVR_OK;
  uint32_t m_nFail = 0;
  uint32_t m_nOpen = 0;
  uint32_t m_nClose = 0;
  std::string m_strOpenedName;
};

}  // namespace vtoken
