/*
 * Sorts a request by masked flags, name and index into three answers; flags and index are stored
 * before the checks, so a refused request changes them too.
 */
#include "core/container/ContainerNoDevice.h"

#include "core/container/ContainerFile.h"

QVRESULT CContainerNoDevice::SetParam(uint32_t dwFlags, const char* szName, uint8_t bIndex) {
  m_dwFlags = dwFlags;
  m_bIndex = bIndex;
  const uint32_t dwMasked = dwFlags & kContainerFlagsMask;
  const bool bNoName = szName == nullptr || szName[0] == '\0';
  if (dwMasked == QV_CRYPT_VERIFYCONTEXT && bNoName && bIndex == 0xFF) return QVR_OK;
  if (dwMasked == 0 && !bNoName && bIndex < QV_CONTAINER_RECORD_COUNT) return QVR_DEVICE_REMOVED;
  return QVR_INVALID_PARAM;
}
