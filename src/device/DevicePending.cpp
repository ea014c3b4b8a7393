// Operations whose card commands are not built yet. Each answers
// QVR_NOT_SUPPORTED and sends nothing, so that callers see a clear refusal;
// each family moves to a source of its own when its commands are built.

#include "device/Device.h"

// Session keys, symmetric operations and the card digest.
QVRESULT CDevice::WriteKeyEncrypted(uint32_t, const uint8_t*, uint32_t) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::ImportSessionKey(uint16_t, uint32_t, const uint8_t*, uint32_t, uint16_t*) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::ImportWrappedSessionKey(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*,
                                          uint16_t*) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::DestroySessionKey(uint16_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CDevice::EncryptInit(uint16_t, uint32_t, const uint8_t*, uint32_t) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::EncryptUpdate(uint16_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::SymmetricCrypt(uint16_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                 uint32_t, uint8_t*, uint32_t*) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::DecryptInit(uint16_t, uint32_t, const uint8_t*, uint32_t) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::DecryptUpdate(uint16_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::CryptData(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::Digest(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return QVR_NOT_SUPPORTED;
}
QVRESULT CDevice::DigestInit(uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CDevice::DigestUpdate(const uint8_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CDevice::DigestFinal(const uint8_t*, uint8_t, uint8_t*, uint32_t*) {
  return QVR_NOT_SUPPORTED;
}
