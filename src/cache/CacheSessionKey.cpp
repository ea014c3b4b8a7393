/*
 * Keeps a token's table of session-key holders and lets an engine claim a slot or change its state
 * only while the slot still matches. GetInfo and SetInfo move the whole table by record key;
 * GetInfoEx and SetInfoEx work on a record offset and hold the cache lock themselves. SetInfoEx
 * compares and stores under one hold of that lock, which makes its compare mode atomic among the
 * lock's users.
 */
#include "cache/CacheSessionKey.h"

#include <cstddef>
#include <cstring>

QVRESULT CCacheSessionKey::GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t) {
  if (!IsKeyUsable(pKey, ulKeyLen) || pOut == nullptr || !IsOpen()) return QVR_INVALID_PARAM;
  return LoadItem(pKey, ulKeyLen, 0, pOut, sizeof(SessionKeyInfo));
}

QVRESULT CCacheSessionKey::SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t) {
  if (!IsKeyUsable(pKey, ulKeyLen) || pIn == nullptr || !IsOpen()) return QVR_INVALID_PARAM;
  return StoreItem(pKey, ulKeyLen, 0, pIn, sizeof(SessionKeyInfo));
}

QVRESULT CCacheSessionKey::GetInfoEx(uint32_t ulOffset, void* pOut, uint32_t) {
  if (!IsOpen() || ulOffset == kCacheNoOffset || pOut == nullptr) return QVR_INVALID_PARAM;
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  const uint8_t* pRecord = GetRecordPtr(ulOffset);
  if (pRecord == nullptr) return QVR_INVALID_PARAM;
  std::memcpy(pOut, pRecord + kCacheRecordDataOffset, sizeof(SessionKeyInfo));
  return QVR_OK;
}

QVRESULT CCacheSessionKey::SetInfoEx(uint32_t ulOffset, uint32_t ulMode, const uint32_t* pdwValues,
                                     uint32_t ulCompareFlags, uint32_t ulStoreFlags, uint32_t ulEntry) {
  if ((ulMode != QV_CACHE_SETEX_COMPARE && ulMode != QV_CACHE_SETEX_WRITE) || pdwValues == nullptr ||
      !IsOpen() || ulOffset == kCacheNoOffset) {
    return QVR_INVALID_PARAM;
  }
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  uint8_t* pRecord = GetRecordPtr(ulOffset);
  if (pRecord == nullptr) return QVR_OBJECT_ERROR;
  if (ulEntry >= kSessionKeyEntryCount) return QVR_KEY_NOT_FOUND;
  // The 48-byte table holds three entries of 16 bytes, so entry 2 starts at data byte 32. The
  // index was checked above, which keeps the pointer inside the table.
  uint8_t* pEntry = pRecord + kCacheRecordDataOffset + ulEntry * sizeof(SSessionKeyEntry);
  // A write takes the entry whoever holds it; both flag arguments are ignored in this mode.
  if (ulMode == QV_CACHE_SETEX_WRITE) {
    std::memcpy(pEntry, pdwValues, sizeof(SSessionKeyEntry));
    return QVR_OK;
  }
  // The fields in their order in the entry, each with its compare flag.
  static constexpr uint32_t kCompareFlags[3] = {QV_CACHE_CMP_PROCESS_ID, QV_CACHE_CMP_OBJECT_TAG,
                                                QV_CACHE_CMP_KEY_ID};
  for (uint32_t i = 0; i < 3; ++i) {
    // A field without its flag is skipped, so flags of 0 match any entry. With the process id and
    // key id flags set, bytes 0-3 and 8-11 are compared and the tag at 4-7 is not.
    if ((ulCompareFlags & kCompareFlags[i]) == 0) continue;
    uint32_t dwField = 0;
    std::memcpy(&dwField, pEntry + i * sizeof(uint32_t), sizeof dwField);
    if (dwField != pdwValues[i]) return QVR_OBJECT_ERROR;
  }
  // Reached only when each selected field matched. The upper three bytes of the state stay:
  // 0x00000102 with a new value of 5 becomes 0x00000105.
  if ((ulStoreFlags & QV_CACHE_STORE_STATE) != 0) {
    // The low byte of the little-endian state field.
    pEntry[offsetof(SSessionKeyEntry, dwState)] = static_cast<uint8_t>(pdwValues[3]);
  }
  return QVR_OK;
}
