#pragma once
// Record caches: tables of fixed-size records in named shared memory, keyed
// by a token's serial number, that every process using the same tokens
// shares, so that one process need not ask the card what another learnt
// already. ICache is the interface, CCache the table over one memory; the
// typed caches (device state, PIN state, card session-key slots, format
// records) are CCacheDev, CCachePIN, CCacheSessionKey and CCacheFormatInfo.
//
// Layout of a memory, little-endian, shared with the sibling modules:
//   header    u32 count of records ever appended; u32 record size, 545 once
//             a record was appended and 0 before
//   record i  at 8 + 545 * i: key[32] (serial-number text, zero-filled, no
//             terminator), u8 key length (0: a free record), data[512]
// Records are never compacted: a removed record is zeroed and the next new
// key takes it.
//
// Other processes write these memories, so nothing read from them is
// trusted as a bound: the count is clamped to the records that fit, the
// stride is always 545 whatever the header says, and every record touched
// lies inside the memory. No secret is kept in them: callers store state
// (flags, directory ids, counts, slot owners, public card records), never a
// PIN, a PIN digest or key bytes.
//
// One named mutex guards all four memories. It is recursive per thread
// across objects, so a thread that holds Lock on one cache may call any
// operation of any cache object, of this memory or another; another thread
// or process waits meanwhile. Every operation takes it itself; Lock and
// Unlock bracket longer sequences (find an offset, then read or update by
// offset). An operation that cannot take it answers QVR_FAILED and touches
// nothing.
//
// Keys are 1 to 32 bytes (the PIN cache needs 8 to 32); other lengths are
// refused with QVR_INVALID_PARAM, or answer "not found".

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "runtime/QvErrors.h"

// Factory types.
inline constexpr uint32_t QV_CACHE_TYPE_DEV = 1;
inline constexpr uint32_t QV_CACHE_TYPE_PIN = 2;
inline constexpr uint32_t QV_CACHE_TYPE_SESSION_KEY = 3;
inline constexpr uint32_t QV_CACHE_TYPE_FORMAT_INFO = 4;

// The mapping names the callers pass, and the one mutex of all caches.
inline constexpr const char* kCacheDevShareMemoryName = "QVNT09F13C65-4C1D1D3EA370DevShareMemory";
inline constexpr const char* kCachePinShareMemoryName = "FEXU82U09Y33-DY4QXFW73285VT_SCKGP_QEZ";
inline constexpr const char* kCacheSessionKeyShareMemoryName = "YILM57X97P48-0M6N9458YH75VqkaguvWwx";
inline constexpr const char* kCacheFormatInfoShareMemoryName = "QVNT09F13C65-9045FD25C3D8DevFormatInfo";
// Made with "%sMutex" from "...ShareMemoryMutex", hence Mutex twice.
inline constexpr const char* kCacheMutexName =
    "QVNT09F13C65-327E-4091-9BDE-4C1D1D3EA370ShareMemoryMutexMutex";

inline constexpr uint32_t kCacheHeaderSize = 8;
inline constexpr uint32_t kCacheKeySize = 32;
inline constexpr uint32_t kCacheDataSize = 512;
inline constexpr uint32_t kCacheRecordSize = kCacheKeySize + 1 + kCacheDataSize;  // 545
// Byte offsets inside a record.
inline constexpr uint32_t kCacheRecordKeyLenOffset = kCacheKeySize;    // 32
inline constexpr uint32_t kCacheRecordDataOffset = kCacheKeySize + 1;  // 33
inline constexpr uint32_t kCacheMaxNameLength = 259;
// The offset of "no record".
inline constexpr uint32_t kCacheNoOffset = 0xFFFFFFFF;

inline constexpr uint32_t CacheMemorySize(uint32_t nRecords) {
  return kCacheHeaderSize + nRecords * kCacheRecordSize;
}
inline constexpr uint32_t kCacheDevRecords = 8;         // 4368 bytes
inline constexpr uint32_t kCachePinRecords = 32;        // 17448 bytes
inline constexpr uint32_t kCacheSessionKeyRecords = 8;  // 4368 bytes
inline constexpr uint32_t kCacheFormatInfoRecords = 8;  // 4368 bytes

// Device-cache items (CCacheDev) and their sizes.
inline constexpr uint32_t QV_CACHE_INFO_VALID = 8;              // u32: the record holds the device state
inline constexpr uint32_t QV_CACHE_INFO_CURRENT_DF = 9;         // u16: the card's current DF
inline constexpr uint32_t QV_CACHE_INFO_SESSION_COUNT = 10;     // u32: open sessions
inline constexpr uint32_t QV_CACHE_INFO_RW_SESSION_COUNT = 11;  // u32: open read-write sessions
inline constexpr uint32_t QV_CACHE_INFO_USER_BLOCK = 12;        // 40 bytes kept for its users
inline constexpr uint32_t QV_CACHE_INFO_APP_TABLE = 13;         // the application table, 8 x 44 bytes
inline constexpr uint32_t kCacheUserBlockSize = 40;
inline constexpr uint32_t kCacheAppTableSize = 352;

// PIN-cache items (CCachePIN) and their sizes. Neither may ever hold PIN
// material: the record key comes from the serial number beside it.
inline constexpr uint32_t QV_CACHE_PIN_STATE = 1;  // 17-byte state block of its users
inline constexpr uint32_t QV_CACHE_PIN_LOGIN = 8;  // u8 login flag: 1 once the user PIN was verified
inline constexpr uint32_t kCachePinStateSize = 17;

// The session-key record: one entry per card session-key slot 0, 1, 2.
struct SSessionKeyEntry {
  uint32_t dwProcessID;
  uint32_t dwObjectTag;
  uint32_t dwKeyID;  // the card's key id
  uint32_t dwState;
};
struct SessionKeyInfo {
  SSessionKeyEntry entry[3];
};
static_assert(sizeof(SessionKeyInfo) == 48);
inline constexpr uint32_t kSessionKeyEntryCount = 3;

// SetInfoEx of the session-key cache: modes, compare flags, store flag.
inline constexpr uint32_t QV_CACHE_SETEX_COMPARE = 2;  // compare, then store the state byte
inline constexpr uint32_t QV_CACHE_SETEX_WRITE = 3;    // write the whole entry
inline constexpr uint32_t QV_CACHE_CMP_PROCESS_ID = 1;
inline constexpr uint32_t QV_CACHE_CMP_OBJECT_TAG = 2;
inline constexpr uint32_t QV_CACHE_CMP_KEY_ID = 4;
inline constexpr uint32_t QV_CACHE_STORE_STATE = 8;

// The format record (CCacheFormatInfo).
inline constexpr uint32_t kCacheFormatInfoSize = 168;

class ICache {
 public:
  // Copies one item of the key's record into pOut, which holds the item's
  // size. QVR_INVALID_PARAM for a missing record or an unknown item.
  virtual QVRESULT GetInfo(const char* pKey, uint32_t ulKeyLen, void* pOut, uint32_t ulItem) = 0;
  // The same by record offset (from FindOffset).
  virtual QVRESULT GetInfoEx(uint32_t ulOffset, void* pOut, uint32_t ulItem) = 0;
  // Stores one item, making the key's record when the key is new;
  // QVR_OBJECT_ERROR when no record can be had.
  virtual QVRESULT SetInfo(const char* pKey, uint32_t ulKeyLen, const void* pIn, uint32_t ulItem) = 0;
  // Updates one session-key entry in place; pdwValues holds four values.
  virtual QVRESULT SetInfoEx(uint32_t ulOffset, uint32_t ulMode, const uint32_t* pdwValues,
                             uint32_t ulCompareFlags, uint32_t ulStoreFlags, uint32_t ulEntry) = 0;
  // 1 when a record of the key was found and cleared, else 0.
  virtual int Remove(const char* pKey, uint32_t ulKeyLen) = 0;
  // Zeroes the whole memory, header included.
  virtual QVRESULT Clear() = 0;
  // Deletes the object; the memory stays for its other holders.
  virtual void Release() = 0;
  // 1 and the record's offset, or 0 and kCacheNoOffset.
  virtual int FindOffset(const char* pKey, uint32_t ulKeyLen, uint32_t* pulOffset) = 0;
  // 0, or QVR_FAILED when the mutex cannot be had. Each successful Lock
  // needs its Unlock on the same thread.
  virtual QVRESULT Lock() = 0;
  virtual void Unlock() = 0;

 protected:
  // Objects go away through Release.
  virtual ~ICache() = default;
};

// Holds the caches' lock for a block (a sequence of cache steps, or cache
// and card steps kept together) and gives it back at the end.
class CCacheHold {
 public:
  explicit CCacheHold(ICache* pCache)
      : m_pCache(pCache), m_rv(pCache != nullptr ? pCache->Lock() : QVR_FAILED) {}
  ~CCacheHold() {
    if (m_rv == QVR_OK) m_pCache->Unlock();
  }
  CCacheHold(const CCacheHold&) = delete;
  CCacheHold& operator=(const CCacheHold&) = delete;
  // The Lock result; QVR_FAILED without a cache.
  QVRESULT Result() const { return m_rv; }
  bool Locked() const { return m_rv == QVR_OK; }

 private:
  ICache* m_pCache;
  QVRESULT m_rv;
};

// The table over one named memory. GetInfo and SetInfo belong to the typed
// caches; GetInfoEx and SetInfoEx answer QVR_NOT_SUPPORTED unless a typed
// cache gives them.
class CCache : public ICache {
 public:
  CCache(const CCache&) = delete;
  CCache& operator=(const CCache&) = delete;

  QVRESULT GetInfoEx(uint32_t ulOffset, void* pOut, uint32_t ulItem) override;
  QVRESULT SetInfoEx(uint32_t ulOffset, uint32_t ulMode, const uint32_t* pdwValues, uint32_t ulCompareFlags,
                     uint32_t ulStoreFlags, uint32_t ulEntry) override;
  int Remove(const char* pKey, uint32_t ulKeyLen) override;
  QVRESULT Clear() override;
  void Release() override;
  int FindOffset(const char* pKey, uint32_t ulKeyLen, uint32_t* pulOffset) override;
  QVRESULT Lock() override;
  void Unlock() override;

  // Opens the memory of the object's name, or creates it zeroed with dwSize
  // bytes, and the cache mutex. 1 when both are open; 0 with nothing open
  // (also for an existing memory of another size). An open object stays.
  int Open(uint32_t dwSize);
  bool IsOpen() const { return m_pView != nullptr; }
  uint32_t GetSize() const { return m_dwSize; }
  const std::string& GetName() const { return m_strName; }

 protected:
  explicit CCache(const char* szName);
  ~CCache() override;

  // Holds the cache mutex for a block and remembers whether it got it.
  class CAutoLock {
   public:
    explicit CAutoLock(CCache& cache) : m_cache(cache), m_bLocked(cache.Lock() == QVR_OK) {}
    ~CAutoLock() {
      if (m_bLocked) m_cache.Unlock();
    }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;
    bool Locked() const { return m_bLocked; }

   private:
    CCache& m_cache;
    bool m_bLocked;
  };

  // A key that may be looked up: 1 to 32 bytes.
  static bool IsKeyUsable(const char* pKey, uint32_t ulKeyLen) {
    return pKey != nullptr && ulKeyLen != 0 && ulKeyLen <= kCacheKeySize;
  }

  // With the lock held. The offset of the key's record, or kCacheNoOffset.
  uint32_t FindRecord(const char* pKey, uint32_t ulKeyLen) const;
  // With the lock held, for a store: the key's record (*pbFound true), else
  // the first free record, else a new record appended (the header grows),
  // else kCacheNoOffset when the memory is full.
  uint32_t FindOrAddRecord(const char* pKey, uint32_t ulKeyLen, bool* pbFound);
  // The record at dwOffset in the memory, or null unless a whole record
  // starts there.
  uint8_t* GetRecordPtr(uint32_t dwOffset) const;
  // Sets the record's key bytes (zero-filled) and key length.
  static void PutKey(uint8_t* pRecord, const char* pKey, uint32_t ulKeyLen);

  // The common forms of unenciphered records. LoadItem copies ulSize bytes
  // at data offset ulDataOffset of the key's record: 0, QVR_INVALID_PARAM
  // when the record is missing, QVR_FAILED without the lock. StoreItem
  // writes them, making the record when new: 0, QVR_OBJECT_ERROR when no
  // record can be had, QVR_FAILED without the lock.
  QVRESULT LoadItem(const char* pKey, uint32_t ulKeyLen, uint32_t ulDataOffset, void* pOut, uint32_t ulSize);
  QVRESULT StoreItem(const char* pKey, uint32_t ulKeyLen, uint32_t ulDataOffset, const void* pIn,
                     uint32_t ulSize);

 private:
  void Close();
  // The number of records the header claims, clamped to those that fit.
  uint32_t RecordCount() const;
  uint32_t Capacity() const {
    return m_dwSize < kCacheHeaderSize ? 0 : (m_dwSize - kCacheHeaderSize) / kCacheRecordSize;
  }

  plat::CSharedMemory m_mapping;
  uint8_t* m_pView = nullptr;
  uint32_t m_dwSize = 0;
  plat::CNamedMutex m_mutex;
  std::string m_strName;
};

// Makes the cache of dwType (1 to 4) on the mapping szName and stores it in
// *ppCache, unless *ppCache is set already (left alone, QVR_OK). Runs under
// the cache factory's lock. QVR_INVALID_PARAM for a null ppCache, a name
// that is missing or longer than 259 characters, or another type; QVR_FAILED
// when the memory or the mutex cannot be opened (*ppCache stays null).
QVRESULT GetICache(ICache** ppCache, const char* szName, uint32_t dwType);
// The same for the process-wide pointers below, which threads read without
// the factory's lock.
QVRESULT GetICache(std::atomic<ICache*>* ppCache, const char* szName, uint32_t dwType);

// The process-wide caches, made on first use and released at detach by
// their owners (exchange with null, then Release):
extern std::atomic<ICache*> g_pDeviceInfoCache;       // type 1: core and SKF objects
extern std::atomic<ICache*> g_pPinCache;              // type 2: the device layer (GetPinCache)
extern std::atomic<ICache*> g_pSessionKeyCache;       // type 3: the SKF objects
extern std::atomic<ICache*> g_pTokenSessionKeyCache;  // type 3: the token core
extern std::atomic<ICache*> g_pFormatInfoCache;       // type 4: core and SKF objects
