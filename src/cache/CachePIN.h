#pragma once
// The PIN cache: per token the login state that every process shares.
//
//   item                     data offset  size
//   QV_CACHE_PIN_STATE (1)   0            17
//   QV_CACHE_PIN_LOGIN (8)   17           1
//
// The 512 data bytes of a record are enciphered as the sibling modules
// expect: two-key triple-DES in CBC mode with a zero IV, under the 16-byte
// key that DeriveSeedKey makes from the record's key (seed = the key bytes,
// no salt, selector 64). Key and key length lie in clear. The record key
// comes from the serial number beside the data, so the cipher hides nothing
// from a process that can open the memory: what protects the records is
// that only their owner can (see platform/NamedObject.h), and no PIN
// material may ever go into them.
//
// Keys are 8 to 32 bytes, the seeds DeriveSeedKey takes; other lengths are
// refused with QVR_INVALID_PARAM, never enciphered under some other key.

#include "cache/Cache.h"

inline constexpr uint32_t kCachePinMinKeyLen = 8;

class CCachePIN final : public CCache {
 public:
  explicit CCachePIN(const char* szName) : CCache(szName) {}

  // Deciphers only the blocks that hold the item.
  QVRESULT GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t ulItem) override;
  // An item other than 1 and 8 answers QVR_INVALID_PARAM and writes nothing.
  QVRESULT SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t ulItem) override;

 private:
  ~CCachePIN() override = default;
};
