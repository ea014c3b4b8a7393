#pragma once
// The device cache: per token the device state that every process shares,
// above all the card's current DF and a copy of the application table.
//
//   item                            data offset  size
//   QV_CACHE_INFO_VALID (8)         0            4 (u32)
//   QV_CACHE_INFO_CURRENT_DF (9)    4            2 (u16)
//   QV_CACHE_INFO_SESSION_COUNT (10) 8           4 (u32)
//   QV_CACHE_INFO_RW_SESSION_COUNT (11) 12       4 (u32)
//   QV_CACHE_INFO_USER_BLOCK (12)   16           40
//   QV_CACHE_INFO_APP_TABLE (13)    56           352

#include "cache/Cache.h"

class CCacheDev final : public CCache {
 public:
  explicit CCacheDev(const char* szName) : CCache(szName) {}

  // QVR_INVALID_PARAM for an item outside 8-13 (nothing is written then).
  QVRESULT GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t ulItem) override;
  QVRESULT SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t ulItem) override;
  // Item 8 is always given; the others only once it is nonzero, else
  // QVR_KEY_OPERATION_NOT_INITIALIZED.
  QVRESULT GetInfoEx(uint32_t ulOffset, void* pOut, uint32_t ulItem) override;

 private:
  ~CCacheDev() override = default;
};
