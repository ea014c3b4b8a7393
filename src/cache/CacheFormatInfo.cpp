/*
 * Moves a token's format record in and out of the cache as one block at data offset 0, once key,
 * buffer and open state have passed the checks.
 */
#include "cache/CacheFormatInfo.h"

QVRESULT CCacheFormatInfo::GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t) {
  if (!IsKeyUsable(pKey, ulKeyLen) || pOut == nullptr || !IsOpen()) return QVR_INVALID_PARAM;
  return LoadItem(pKey, ulKeyLen, 0, pOut, kCacheFormatInfoSize);
}

QVRESULT CCacheFormatInfo::SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t) {
  if (!IsKeyUsable(pKey, ulKeyLen) || pIn == nullptr || !IsOpen()) return QVR_INVALID_PARAM;
  QVRESULT rv = StoreItem(pKey, ulKeyLen, 0, pIn, kCacheFormatInfoSize);
  // QVR_OBJECT_ERROR alone is translated; other codes pass through unchanged.
  return rv == QVR_OBJECT_ERROR ? QVR_INVALID_PARAM : rv;
}
