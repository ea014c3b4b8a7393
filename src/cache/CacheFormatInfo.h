#pragma once
// The format cache: per token its 168-byte format record (public card
// data) at data offset 0.

#include "cache/Cache.h"

class CCacheFormatInfo final : public CCache {
 public:
  explicit CCacheFormatInfo(const char* szName) : CCache(szName) {}

  // The whole record; the item is ignored.
  QVRESULT GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t ulItem) override;
  // A full cache answers QVR_INVALID_PARAM here, as this cache always has.
  QVRESULT SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t ulItem) override;

 private:
  ~CCacheFormatInfo() override = default;
};
