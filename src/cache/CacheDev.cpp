/*
 * Translates an item number into a fixed byte range of a token's record and copies that range in
 * or out. GetInfo and SetInfo address the record by its key and leave the access to LoadItem and
 * StoreItem, while GetInfoEx takes the record's offset and does its own locking and copying. They
 * share one table of places, so the reader and the writer of an item agree on where it lies.
 */
#include "cache/CacheDev.h"

#include <cstring>

namespace {

struct SItemPlace {
  uint32_t dwOffset;
  uint32_t dwSize;
};

// The place of an item in the data, or size 0 for an unknown item.
SItemPlace DevItemPlace(uint32_t ulItem) {
  switch (ulItem) {
    case QV_CACHE_INFO_VALID: return {0, 4};
    case QV_CACHE_INFO_CURRENT_DF: return {4, 2};
    case QV_CACHE_INFO_SESSION_COUNT: return {8, 4};
    case QV_CACHE_INFO_RW_SESSION_COUNT: return {12, 4};
    case QV_CACHE_INFO_USER_BLOCK: return {16, kCacheUserBlockSize};
    // Starts where the 40-byte user block ends (16 + 40 = 56) and runs up to data byte 408.
    case QV_CACHE_INFO_APP_TABLE: return {56, kCacheAppTableSize};
    default: return {0, 0};
  }
}

}  // namespace

QVRESULT CCacheDev::GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t ulItem) {
  if (!IsKeyUsable(pKey, ulKeyLen) || pOut == nullptr || !IsOpen()) return QVR_INVALID_PARAM;
  const SItemPlace place = DevItemPlace(ulItem);
  if (place.dwSize == 0) return QVR_INVALID_PARAM;
  return LoadItem(pKey, ulKeyLen, place.dwOffset, pOut, place.dwSize);
}

QVRESULT CCacheDev::SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t ulItem) {
  if (!IsKeyUsable(pKey, ulKeyLen) || pIn == nullptr || !IsOpen()) return QVR_INVALID_PARAM;
  // Checked before the record is made, so a refused item takes no record.
  const SItemPlace place = DevItemPlace(ulItem);
  if (place.dwSize == 0) return QVR_INVALID_PARAM;
  return StoreItem(pKey, ulKeyLen, place.dwOffset, pIn, place.dwSize);
}

QVRESULT CCacheDev::GetInfoEx(uint32_t ulOffset, void* pOut, uint32_t ulItem) {
  if (!IsOpen() || ulOffset == kCacheNoOffset || pOut == nullptr) return QVR_INVALID_PARAM;
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  const uint8_t* pRecord = GetRecordPtr(ulOffset);
  if (pRecord == nullptr) return QVR_INVALID_PARAM;
  const uint8_t* pData = pRecord + kCacheRecordDataOffset;
  // The flag is read under the same hold of the lock as the item, so no other holder can change it
  // between this check and the copy. On a record whose flag is zero an unknown item also stops
  // here, with QVR_KEY_OPERATION_NOT_INITIALIZED, because the table is asked later.
  if (ulItem != QV_CACHE_INFO_VALID) {
    uint32_t dwValid = 0;
    std::memcpy(&dwValid, pData, sizeof dwValid);
    if (dwValid == 0) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  const SItemPlace place = DevItemPlace(ulItem);
  if (place.dwSize == 0) return QVR_INVALID_PARAM;
  std::memcpy(pOut, pData + place.dwOffset, place.dwSize);
  return QVR_OK;
}
