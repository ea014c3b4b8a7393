/*
 * Hands out the serial number a device object keeps, telling a missing number (stored length zero)
 * from a caller's buffer that is too small before copying anything.
 */
#include "skf/SKeyDevice.h"

#include <cstring>

#include "runtime/Log.h"

QVRESULT CSKeyDevice::GetDeviceSerialNumberAndLength(uint8_t* pbOut, uint32_t* pulLen) const {
  if (pbOut == nullptr || pulLen == nullptr) return QVR_INVALID_PARAM;
  if (m_ulSNLen == 0) {
    QVLOG_ERR("SerialNumber is wrong!");
    return QVR_DEVICE_REMOVED;
  }
  if (m_ulSNLen > *pulLen || m_ulSNLen > sizeof(m_szSN)) {
    QVLOG_ERR("Buffer is too small!");
    return QVR_BUFFER_TOO_SMALL;
  }
  memcpy(pbOut, m_szSN, m_ulSNLen);
  *pulLen = m_ulSNLen;
  return QVR_OK;
}
