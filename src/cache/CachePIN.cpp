#include "cache/CachePIN.h"

#include <cstring>

#include "crypto/DES.h"
#include "crypto/SeedKey.h"
#include "platform/Random.h"

namespace {

constexpr uint32_t kDataBlocks = kCacheDataSize / kDESBlockSize;
constexpr uint32_t kRecordKeyLen = 16;  // two-key triple-DES
static_assert(kCacheDataSize % kDESBlockSize == 0);

struct SItemPlace {
  uint32_t dwOffset;
  uint32_t dwSize;
};

SItemPlace PinItemPlace(uint32_t ulItem) {
  switch (ulItem) {
    case QV_CACHE_PIN_STATE: return {0, kCachePinStateSize};
    case QV_CACHE_PIN_LOGIN: return {17, 1};
    default: return {0, 0};
  }
}

bool IsPinKeyUsable(const char* pKey, uint32_t ulKeyLen) {
  return pKey != nullptr && ulKeyLen >= kCachePinMinKeyLen && ulKeyLen <= kCacheKeySize;
}

// The cipher of one record's data.
class CRecordCipher {
 public:
  // False when no key could be derived.
  bool Init(const char* pKey, uint32_t ulKeyLen) {
    uint8_t key[kTDESKeySize] = {};  // K1 K2, then K3 = K1
    QVRESULT rv = DeriveSeedKey(reinterpret_cast<const uint8_t*>(pKey), ulKeyLen, nullptr, 0,
                                kSeedKeySelectorRecord, key, kRecordKeyLen, kSeedKeyMode);
    if (rv == QVR_OK) {
      std::memcpy(key + kRecordKeyLen, key, kTDESKeySize - kRecordKeyLen);
      m_key.SetKey(key);
    }
    plat::SecureWipe(key, sizeof key);
    return rv == QVR_OK;
  }

  void EncryptData(uint8_t* pData) const {
    uint8_t iv[kDESBlockSize] = {};
    m_key.EncryptCBC(pData, kDataBlocks, pData, iv);
  }
  void DecryptData(uint8_t* pData) const { DecryptBlocks(pData, 0, kDataBlocks, pData); }
  // Blocks [dwFirst, dwFirst + nBlocks) of the data whose ciphertext starts
  // at pCipher; in CBC mode a block needs only its ciphertext and the one
  // before it.
  void DecryptBlocks(const uint8_t* pCipher, uint32_t dwFirst, uint32_t nBlocks, uint8_t* pOut) const {
    uint8_t iv[kDESBlockSize] = {};
    if (dwFirst > 0) std::memcpy(iv, pCipher + (dwFirst - 1) * kDESBlockSize, kDESBlockSize);
    m_key.DecryptCBC(pCipher + dwFirst * kDESBlockSize, nBlocks, pOut + dwFirst * kDESBlockSize, iv);
  }

 private:
  CTDESKey m_key;  // wipes its round keys
};

}  // namespace

QVRESULT CCachePIN::GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t ulItem) {
  if (!IsPinKeyUsable(pKey, ulKeyLen) || pOut == nullptr || !IsOpen()) return QVR_INVALID_PARAM;
  const SItemPlace place = PinItemPlace(ulItem);
  if (place.dwSize == 0) return QVR_INVALID_PARAM;
  const uint32_t dwFirst = place.dwOffset / kDESBlockSize;
  const uint32_t dwEnd = (place.dwOffset + place.dwSize + kDESBlockSize - 1) / kDESBlockSize;

  uint8_t data[kCacheDataSize];
  {
    CAutoLock lock(*this);
    if (!lock.Locked()) return QVR_FAILED;
    const uint32_t dwOffset = FindRecord(pKey, ulKeyLen);
    if (dwOffset == kCacheNoOffset) return QVR_INVALID_PARAM;
    // The ciphertext up to the item's last block; the lock is not held
    // while deciphering.
    std::memcpy(data, GetRecordPtr(dwOffset) + kCacheRecordDataOffset, dwEnd * kDESBlockSize);
  }
  CRecordCipher cipher;
  if (!cipher.Init(pKey, ulKeyLen)) return QVR_FAILED;
  uint8_t plain[kCacheDataSize];
  cipher.DecryptBlocks(data, dwFirst, dwEnd - dwFirst, plain);
  std::memcpy(pOut, plain + place.dwOffset, place.dwSize);
  return QVR_OK;
}

QVRESULT CCachePIN::SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t ulItem) {
  if (!IsPinKeyUsable(pKey, ulKeyLen) || pIn == nullptr || !IsOpen()) return QVR_INVALID_PARAM;
  const SItemPlace place = PinItemPlace(ulItem);
  if (place.dwSize == 0) return QVR_INVALID_PARAM;
  CRecordCipher cipher;
  if (!cipher.Init(pKey, ulKeyLen)) return QVR_FAILED;

  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  bool bFound = false;
  const uint32_t dwOffset = FindOrAddRecord(pKey, ulKeyLen, &bFound);
  if (dwOffset == kCacheNoOffset) return QVR_OBJECT_ERROR;
  uint8_t* pRecord = GetRecordPtr(dwOffset);
  uint8_t data[kCacheDataSize] = {};
  if (bFound) {
    std::memcpy(data, pRecord + kCacheRecordDataOffset, sizeof data);
    cipher.DecryptData(data);
  } else {
    // A free or new record may hold anything another process left there.
    std::memset(pRecord, 0, kCacheRecordSize);
  }
  std::memcpy(data + place.dwOffset, pIn, place.dwSize);
  cipher.EncryptData(data);
  std::memcpy(pRecord + kCacheRecordDataOffset, data, sizeof data);
  PutKey(pRecord, pKey, ulKeyLen);
  return QVR_OK;
}
