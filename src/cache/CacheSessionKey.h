#pragma once
// The session-key cache: per token, which process and engine holds each of
// the card's three session-key slots (a SessionKeyInfo of 48 bytes at data
// offset 0). No key bytes: the keys stay in their processes.

#include "cache/Cache.h"

class CCacheSessionKey final : public CCache {
 public:
  explicit CCacheSessionKey(const char* szName) : CCache(szName) {}

  // The whole SessionKeyInfo; the item is ignored.
  QVRESULT GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t ulItem) override;
  QVRESULT SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t ulItem) override;
  QVRESULT GetInfoEx(uint32_t ulOffset, void* pOut, uint32_t ulItem) override;
  // Entry ulEntry (0-2) of the record at ulOffset, with pdwValues = {process
  // id, object tag, key id, state}:
  // - QV_CACHE_SETEX_WRITE: the entry := the four values; 0.
  // - QV_CACHE_SETEX_COMPARE: the fields that ulCompareFlags selects (process
  //   id, object tag, key id, in that order) must equal the values, else
  //   QVR_OBJECT_ERROR and the entry stays as it is (another engine owns
  //   the slot). On a match, with QV_CACHE_STORE_STATE in ulStoreFlags, the
  //   low byte of the state := the low byte of pdwValues[3]; 0.
  // QVR_INVALID_PARAM for another mode, no values, offset kCacheNoOffset;
  // QVR_OBJECT_ERROR when no record starts at the offset; QVR_KEY_NOT_FOUND
  // for an entry index of 3 or more.
  QVRESULT SetInfoEx(uint32_t ulOffset, uint32_t ulMode, const uint32_t* pdwValues, uint32_t ulCompareFlags,
                     uint32_t ulStoreFlags, uint32_t ulEntry) override;

 private:
  ~CCacheSessionKey() override = default;
};
