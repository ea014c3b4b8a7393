/*
 * Keeps tables of keyed records in named shared memory and makes the typed caches that work on
 * them. GetICache checks the request, takes the factory lock, builds the object for the type and
 * opens its memory and mutex before handing it out. LoadItem and StoreItem then take the
 * cross-process mutex through CAutoLock, find the record by a linear scan and copy bytes inside
 * it. The find and add helpers take no lock themselves, so their caller must hold it from the
 * search until the last byte is copied.
 */
#include "cache/Cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "cache/CacheDev.h"
#include "cache/CacheFormatInfo.h"
#include "cache/CachePIN.h"
#include "cache/CacheSessionKey.h"
#include "runtime/Log.h"
#include "runtime/NSMutex.h"
#include "runtime/ProcessLocks.h"

// The memories are little-endian; the header and the items are copied as
// they lie.
static_assert(std::endian::native == std::endian::little);

// These are constant-initialised, so they already read as null when a load-time constructor runs.
// Null means not made yet, which is what GetICache tests.
std::atomic<ICache*> g_pDeviceInfoCache{nullptr};
std::atomic<ICache*> g_pPinCache{nullptr};
std::atomic<ICache*> g_pSessionKeyCache{nullptr};
std::atomic<ICache*> g_pTokenSessionKeyCache{nullptr};
std::atomic<ICache*> g_pFormatInfoCache{nullptr};

// A null name becomes an empty one, which Open refuses, so the object simply stays closed.
CCache::CCache(const char* szName) : m_strName(szName != nullptr ? szName : "") {}

CCache::~CCache() { Close(); }

// Clearing m_pView first makes IsOpen false before the mutex and the mapping behind it go away.
void CCache::Close() {
  m_pView = nullptr;
  m_dwSize = 0;
  m_mutex.Close();
  m_mapping.Close();
}

// On an object that is already open this succeeds without comparing dwSize with the size in use.
// m_pView is set after both the mapping and the mutex are open, so a true IsOpen implies both, and
// a failure on the way leaves the object closed.
int CCache::Open(uint32_t dwSize) {
  if (IsOpen()) return 1;
  if (m_strName.empty() || m_strName.size() > kCacheMaxNameLength || dwSize < kCacheHeaderSize) {
    return 0;
  }
  plat::ObjResult r = m_mapping.Open(m_strName, dwSize, true);
  if (r != plat::ObjResult::kOk) {
    QVLOG_ERR("CCache::Open %s failed. rv = 0x%08x", m_strName.c_str(), static_cast<uint32_t>(r));
    return 0;
  }
  if (m_mapping.Redirected()) {
    QVLOG_WRN("CCache::Open %s: the name belongs to another user; using %s instead.", m_strName.c_str(),
              m_mapping.ObjectName().c_str());
  }
  r = m_mutex.Open(kCacheMutexName);
  if (r != plat::ObjResult::kOk) {
    QVLOG_ERR("Create ShareMemory Mutex failed:  dwLastError = 0x%08x!", static_cast<uint32_t>(r));
    // Without the mutex nothing may touch the memory.
    m_mapping.Close();
    return 0;
  }
  if (m_mutex.Redirected()) {
    QVLOG_WRN("CCache::Open %s: the name belongs to another user; using %s instead.", kCacheMutexName,
              m_mutex.ObjectName().c_str());
  }
  // A memory that this open created is zero already (the platform zeroes a
  // memory nobody holds); zeroing it here could wipe another process's data.
  m_pView = static_cast<uint8_t*>(m_mapping.Data());
  m_dwSize = dwSize;
  if (m_mapping.Created()) {
    QVLOG_DBG("  Create ShareMemory %s success!(Size:%d)", m_strName.c_str(), static_cast<int>(dwSize));
  } else {
    QVLOG_DBG("  Open ShareMemory %s success!(Size:%d)", m_strName.c_str(), static_cast<int>(dwSize));
  }
  return 1;
}

QVRESULT CCache::Lock() {
  if (!IsOpen()) return QVR_FAILED;
  uint32_t r = m_mutex.Wait(plat::kInfinite);
  // An abandoned mutex is owned all the same; the records are used as found.
  if (r == plat::kWaitObject0 || r == plat::kWaitAbandoned) return QVR_OK;
  QVLOG_ERR("CCache::Lock failed. rv = 0x%08x", r);
  return QVR_FAILED;
}

void CCache::Unlock() {
  // A closed object cannot have passed Lock, so there is nothing to give back.
  if (IsOpen()) m_mutex.Release();
}

// The object must come from new, as NewCacheOfType does, and its pointer is dead after this call.
void CCache::Release() { delete this; }

// Needs an open object, since m_pView is read unchecked. In a memory of 4368 bytes Capacity is
// (4368 - 8) / 545 = 8, so a header claiming 1000 records yields 8.
uint32_t CCache::RecordCount() const {
  uint32_t dwCount = 0;
  std::memcpy(&dwCount, m_pView, sizeof dwCount);
  return std::min(dwCount, Capacity());
}

uint32_t CCache::FindRecord(const char* pKey, uint32_t ulKeyLen) const {
  if (!IsOpen() || !IsKeyUsable(pKey, ulKeyLen)) return kCacheNoOffset;
  // Keys lie in clear in every cache, so the scan never deciphers.
  const uint32_t nCount = RecordCount();
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t dwOffset = kCacheHeaderSize + i * kCacheRecordSize;
    const uint8_t* pRecord = m_pView + dwOffset;
    // Comparing the length first keeps a key from matching a longer one that starts with it, and
    // skips free records, whose length 0 no usable key has.
    if (pRecord[kCacheRecordKeyLenOffset] == ulKeyLen && std::memcmp(pRecord, pKey, ulKeyLen) == 0) {
      return dwOffset;
    }
  }
  return kCacheNoOffset;
}

// Reserves a place but writes no key: the caller must fill the record and call PutKey before it
// drops the lock, or the place still counts as free. The search for the key runs through the whole
// table before a free record is taken, so a key that lies behind a freed record does not get a
// second one.
uint32_t CCache::FindOrAddRecord(const char* pKey, uint32_t ulKeyLen, bool* pbFound) {
  *pbFound = false;
  uint32_t dwOffset = FindRecord(pKey, ulKeyLen);
  if (dwOffset != kCacheNoOffset) {
    *pbFound = true;
    return dwOffset;
  }
  // FindRecord gives the same answer for a bad key as for a missing one, so the key is tested
  // again before a place is handed out.
  if (!IsOpen() || !IsKeyUsable(pKey, ulKeyLen)) return kCacheNoOffset;
  const uint32_t nCount = RecordCount();
  for (uint32_t i = 0; i < nCount; ++i) {
    dwOffset = kCacheHeaderSize + i * kCacheRecordSize;
    if (m_pView[dwOffset + kCacheRecordKeyLenOffset] == 0) return dwOffset;
  }
  if (nCount >= Capacity()) return kCacheNoOffset;
  // With two records counted, the header becomes {3, 545} and the new record starts at 8 + 2 * 545
  // = 1098.
  const uint32_t header[2] = {nCount + 1, kCacheRecordSize};
  std::memcpy(m_pView, header, sizeof header);
  return kCacheHeaderSize + nCount * kCacheRecordSize;
}

uint8_t* CCache::GetRecordPtr(uint32_t dwOffset) const {
  if (!IsOpen() || dwOffset < kCacheHeaderSize) return nullptr;
  // In a memory of 8 records, offset 553 gives 545, the start of record 1, and passes. Offset 4368
  // gives index 8 and is refused, as is kCacheNoOffset, whose index is far too large.
  const uint32_t dwRelative = dwOffset - kCacheHeaderSize;
  // Only offsets that FindOffset can give: the start of a whole record.
  if (dwRelative % kCacheRecordSize != 0 || dwRelative / kCacheRecordSize >= Capacity()) return nullptr;
  return m_pView + dwOffset;
}

// ulKeyLen must be at most 32, or the fill size wraps around. A 16-byte key is followed by 16 zero
// bytes, and byte 32 of the record is set to 16.
void CCache::PutKey(uint8_t* pRecord, const char* pKey, uint32_t ulKeyLen) {
  std::memcpy(pRecord, pKey, ulKeyLen);
  std::memset(pRecord + ulKeyLen, 0, kCacheKeySize - ulKeyLen);
  pRecord[kCacheRecordKeyLenOffset] = static_cast<uint8_t>(ulKeyLen);
}

// ulDataOffset plus ulSize must stay within the 512 data bytes; the typed caches pick both.
QVRESULT CCache::LoadItem(const char* pKey, uint32_t ulKeyLen, uint32_t ulDataOffset, void* pOut,
                          uint32_t ulSize) {
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  const uint32_t dwOffset = FindRecord(pKey, ulKeyLen);
  if (dwOffset == kCacheNoOffset) return QVR_INVALID_PARAM;
  std::memcpy(pOut, m_pView + dwOffset + kCacheRecordDataOffset + ulDataOffset, ulSize);
  return QVR_OK;
}

QVRESULT CCache::StoreItem(const char* pKey, uint32_t ulKeyLen, uint32_t ulDataOffset, const void* pIn,
                           uint32_t ulSize) {
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  bool bFound = false;
  const uint32_t dwOffset = FindOrAddRecord(pKey, ulKeyLen, &bFound);
  if (dwOffset == kCacheNoOffset) return QVR_OBJECT_ERROR;
  uint8_t* pRecord = m_pView + dwOffset;
  // A free or new record may hold anything another process left there.
  if (!bFound) std::memset(pRecord, 0, kCacheRecordSize);
  std::memcpy(pRecord + kCacheRecordDataOffset + ulDataOffset, pIn, ulSize);
  // The key goes in last: if the process dies earlier, a new record still has key length 0 and is
  // found as free.
  PutKey(pRecord, pKey, ulKeyLen);
  return QVR_OK;
}

QVRESULT CCache::GetInfoEx(uint32_t, void*, uint32_t) { return QVR_NOT_SUPPORTED; }

QVRESULT CCache::SetInfoEx(uint32_t, uint32_t, const uint32_t*, uint32_t, uint32_t, uint32_t) {
  return QVR_NOT_SUPPORTED;
}

int CCache::Remove(const char* pKey, uint32_t ulKeyLen) {
  if (!IsKeyUsable(pKey, ulKeyLen)) return 0;
  CAutoLock lock(*this);
  if (!lock.Locked()) return 0;
  const uint32_t dwOffset = FindRecord(pKey, ulKeyLen);
  if (dwOffset == kCacheNoOffset) return 0;
  // Zeroing sets the key length to 0, which frees the record. The header count stays as it is, so
  // records behind this one are still scanned.
  std::memset(m_pView + dwOffset, 0, kCacheRecordSize);
  return 1;
}

// The lock taken here ends on return, so the offset is sure to belong to the key only while the
// caller holds its own Lock around the call and the use.
int CCache::FindOffset(const char* pKey, uint32_t ulKeyLen, uint32_t* pulOffset) {
  if (pulOffset == nullptr) return 0;
  *pulOffset = kCacheNoOffset;
  CAutoLock lock(*this);
  if (!lock.Locked()) return 0;
  *pulOffset = FindRecord(pKey, ulKeyLen);
  return *pulOffset != kCacheNoOffset ? 1 : 0;
}

QVRESULT CCache::Clear() {
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  std::memset(m_pView, 0, m_dwSize);
  return QVR_OK;
}

namespace {

// The 0 for an unknown type doubles as the type check in IsCacheRequestValid, so a new type needs
// a case both here and in NewCacheOfType.
uint32_t CacheSizeOfType(uint32_t dwType) {
  switch (dwType) {
    case QV_CACHE_TYPE_DEV: return CacheMemorySize(kCacheDevRecords);
    case QV_CACHE_TYPE_PIN: return CacheMemorySize(kCachePinRecords);
    case QV_CACHE_TYPE_SESSION_KEY: return CacheMemorySize(kCacheSessionKeyRecords);
    case QV_CACHE_TYPE_FORMAT_INFO: return CacheMemorySize(kCacheFormatInfoRecords);
    default: return 0;
  }
}

CCache* NewCacheOfType(uint32_t dwType, const char* szName) {
  switch (dwType) {
    case QV_CACHE_TYPE_DEV: return new (std::nothrow) CCacheDev(szName);
    case QV_CACHE_TYPE_PIN: return new (std::nothrow) CCachePIN(szName);
    case QV_CACHE_TYPE_SESSION_KEY: return new (std::nothrow) CCacheSessionKey(szName);
    case QV_CACHE_TYPE_FORMAT_INFO: return new (std::nothrow) CCacheFormatInfo(szName);
    default: return nullptr;
  }
}

bool IsCacheRequestValid(const char* szName, uint32_t dwType) {
  return szName != nullptr && szName[0] != '\0' && std::strlen(szName) <= kCacheMaxNameLength &&
         CacheSizeOfType(dwType) != 0;
}

// With the factory's lock held: an open cache, or null.
ICache* MakeCache(const char* szName, uint32_t dwType) {
  CCache* pCache = NewCacheOfType(dwType, szName);
  if (pCache == nullptr) {
    QVLOG_ERR("GetICache %s failed. rv = 0x%08x", szName, QVR_NO_MEMORY);
    return nullptr;
  }
  if (pCache->Open(CacheSizeOfType(dwType)) != 1) {
    QVLOG_ERR("GetICache %s failed. rv = 0x%08x", szName, QVR_FAILED);
    pCache->Release();
    return nullptr;
  }
  return pCache;
}

}  // namespace

QVRESULT GetICache(ICache** ppCache, const char* szName, uint32_t dwType) {
  if (ppCache == nullptr || !IsCacheRequestValid(szName, dwType)) return QVR_INVALID_PARAM;
  CNSAutoLock lock(&GetCsCacheFactory());
  // Tested under the factory lock, so two threads passing the same pointer cannot both make a
  // cache.
  if (*ppCache != nullptr) return QVR_OK;
  *ppCache = MakeCache(szName, dwType);
  return *ppCache != nullptr ? QVR_OK : QVR_FAILED;
}

QVRESULT GetICache(std::atomic<ICache*>* ppCache, const char* szName, uint32_t dwType) {
  if (ppCache == nullptr || !IsCacheRequestValid(szName, dwType)) return QVR_INVALID_PARAM;
  // The fast path takes no lock. This acquire pairs with the release store below, so a thread that
  // sees the pointer also sees the fully opened object.
  if (ppCache->load(std::memory_order_acquire) != nullptr) return QVR_OK;
  CNSAutoLock lock(&GetCsCacheFactory());
  // Another thread may have stored a cache while this one waited for the lock. Relaxed order is
  // enough here because the lock already orders the two threads.
  if (ppCache->load(std::memory_order_relaxed) != nullptr) return QVR_OK;
  ICache* pCache = MakeCache(szName, dwType);
  // The pointer stays null after a failure, so a later call tries again.
  if (pCache == nullptr) return QVR_FAILED;
  ppCache->store(pCache, std::memory_order_release);
  return QVR_OK;
}
