/*
 * Puts a card in the same process beneath CDevice, so that a device-layer command ends as a direct
 * call of the card's Transmit. OpenNew builds and opens an object; the overrides then answer for
 * the transport, from values the caller has set or by falling back to CDevice. Exchanges reach the
 * card only between a successful Open and Close.
 */
#include "vtoken/inproc/DevVirtual.h"

#include <cstring>

namespace vtoken {

CDevVirtualPtr CDevVirtual::Make(CCard& card, uint32_t dwClient) {
  return CDevVirtualPtr(new CDevVirtual(card, dwClient));
}

QVRESULT CDevVirtual::OpenNew(CCard& card, const char* szDevName, uint32_t ulSlotID,
                              CDevVirtualPtr& device, uint32_t dwClient) {
  device.reset();
  CDevVirtualPtr made = Make(card, dwClient);
  QVRESULT rv = made->OpenDevice(szDevName, ulSlotID, 1);
  if (rv == QVR_OK) rv = made->InitCommandBuilder();
  if (rv == QVR_OK) device = std::move(made);
  return rv;
}

QVRESULT CDevVirtual::GetDevType(uint32_t* pdwType) {
  if (m_dwDevType == 0) return CDevice::GetDevType(pdwType);
  if (pdwType == nullptr) return QVR_INVALID_PARAM;
  *pdwType = m_dwDevType;
  return QVR_OK;
}

QVRESULT CDevVirtual::Open(const char* szDevName) {
  // Counted and named before the result is decided, so a refused open shows in both as well.
  ++m_nOpen;
  m_strOpenedName = szDevName;
  if (m_rvOpen != QVR_OK) return m_rvOpen;
  m_bOpen = true;
  return QVR_OK;
}

QVRESULT CDevVirtual::Close() {
  ++m_nClose;
  m_bOpen = false;
  return QVR_OK;
}

QVRESULT CDevVirtual::__SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen,
                                 uint8_t* pbResponse, uint32_t* pulResponseLen,
                                 uint32_t dwTimeMode) {
  if (!m_bOpen) return QVR_SEND_FAILED;
  // Set failures are used up before the card is called: after FailExchanges(rv, 2) two exchanges
  // return rv and the third reaches the card.
  if (m_nFail != 0) {
    --m_nFail;
    return m_rvFail;
  }
  const uint16_t wSW =
      m_card.Transmit(ByteView(pbCommand, ulCommandLen), m_reply, m_dwClient, dwTimeMode);
  // The card has already run the command here, so a refusal for lack of room does not undo it.
  const size_t nData = m_reply.size() - 2;
  // As the HID transport does: a reply larger than the buffer is refused.
  if (nData > *pulResponseLen) return QVR_BUFFER_TOO_SMALL;
  if (nData != 0) memcpy(pbResponse, m_reply.data(), nData);
  *pulResponseLen = static_cast<uint32_t>(nData);
  return wSW == SW_OK ? QVR_OK : QvCardStatus(wSW);
}

uint32_t CDevVirtual::GetMaxTransferLen() {
  return m_ulMaxTransferLen != 0 ? m_ulMaxTransferLen : CDevice::GetMaxTransferLen();
}

}  // namespace vtoken
