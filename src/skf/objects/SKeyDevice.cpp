/*
 * Connects an object to one token and keeps the shared caches in step with the card. ConnectDev
 * opens the token and its named mutex, then reads the serial number, by which the cache records
 * are found; the update methods fill those records under the caches' lock. LockDev and UnlockDev
 * count one thread's holds on the mutex, so that ReleaseLockDevHolds and the destructor know what
 * is still held. Disconnect and MarkRemoved may run in different threads and meet through the
 * atomic token pointer and a count of removals under way.
 */
#include "skf/objects/SKeyDevice.h"

#include <cctype>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "cache/Cache.h"
#include "core/TokenMgr.h"
#include "crypto/SM3.h"
#include "device/ByteUtil.h"
#include "device/Device.h"
#include "platform/System.h"
#include "runtime/Log.h"
#include "skf/format/FormatInfo.h"
#include "skf/runtime/ShortDevNameManager.h"

namespace {

// The mutexes of device objects that died while a thread still held them
// through SKF_LockDev: a list that only grows, pushed without a lock.
struct SHeldMutex {
  plat::CNamedMutex mutex;
  SHeldMutex* pNext = nullptr;
};
// Nodes are never taken off or freed, so a compare-and-exchange push is enough: a head once read
// cannot be freed and reused meanwhile.
std::atomic<SHeldMutex*> g_pHeldMutexes{nullptr};

void KeepHeldMutex(plat::CNamedMutex&& mutex) {
  auto* pKept = new (std::nothrow) SHeldMutex{std::move(mutex)};
  if (pKept == nullptr) return;  // the hold then goes with the handle
  pKept->pNext = g_pHeldMutexes.load(std::memory_order_relaxed);
  // When another thread pushed first, the exchange fails and puts the new head into pKept->pNext,
  // so the empty loop only has to try again. Release order publishes the node's content with the
  // pointer.
  while (!g_pHeldMutexes.compare_exchange_weak(pKept->pNext, pKept, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
}

constexpr uint16_t kMFFileId = 0x3F00;
constexpr uint16_t kAppTableFileId = 0x000A;
constexpr uint32_t kFormatReadMark = 7;  // byte 7 of a cached copy: read from the card
// The low half is the ISO 7816 status 6A82, file not found.
constexpr QVRESULT kFileNotFound = 0xC0006A82;

// Opens the cache on first use. The pointer is read again from *ppCache after the opening, so that
// threads arriving together all use the one that was stored. Null means that no cache could be
// opened.
ICache* GetCache(std::atomic<ICache*>* ppCache, const char* szName, uint32_t dwType) {
  ICache* pCache = ppCache->load(std::memory_order_acquire);
  if (pCache == nullptr) {
    GetICache(ppCache, szName, dwType);
    pCache = ppCache->load(std::memory_order_acquire);
  }
  return pCache;
}

// Holds the caches' shared lock for a sequence of cache and card steps.
class CCacheLock {
 public:
  // pCache must not be null. The result of Lock is kept so that the destructor gives back only a
  // lock that was really taken.
  explicit CCacheLock(ICache* pCache) : m_pCache(pCache), m_bLocked(pCache->Lock() == QVR_OK) {}
  ~CCacheLock() {
    if (m_bLocked) m_pCache->Unlock();
  }
  // A copy would unlock a second time.
  CCacheLock(const CCacheLock&) = delete;
  CCacheLock& operator=(const CCacheLock&) = delete;

 private:
  ICache* m_pCache;
  bool m_bLocked;
};

}  // namespace

CSKeyDevice::CSKeyDevice() : CSKeyObject(kObjType), m_ulDevInfoOffset(kCacheNoOffset) {
  m_abOptions[36] = 1;
}

CSKeyDevice::~CSKeyDevice() {
  // The exchange makes sure the token is released once: after a Disconnect this yields null.
  IDevice* pDevice = m_pDevice.exchange(nullptr);
  if (pDevice != nullptr) pDevice->Release();
  m_strLongName.clear();
  m_ulSNLen = 0;
  memset(m_szSN, 0, sizeof(m_szSN));
  m_lState = -1;
  m_pSharedPref = nullptr;
  // No other reference is left, so nobody can be waiting on the mutex. A
  // hold that a thread still has through this object stays that thread's
  // until it ends: on Windows a mutex goes with its last handle, so the
  // handle is kept for as long as the process lives.
  if (m_ulLockDevHolds.load(std::memory_order_acquire) != 0) {
    KeepHeldMutex(std::move(m_skfMutex));
  } else {
    m_skfMutex.Close();
  }
}

// pulLen carries the capacity in and the length out, and no terminating zero is copied. A length
// of 0 means the object has no serial number, as after Disconnect, and is answered as a removed
// device.
QVRESULT CSKeyDevice::GetDeviceSerialNumberAndLength(uint8_t* pbOut, uint32_t* pulLen) const {
  if (pbOut == nullptr || pulLen == nullptr) return QVR_INVALID_PARAM;
  if (m_ulSNLen == 0) {
    QVLOG_ERR("SerialNumber is wrong!");
    return QVR_DEVICE_REMOVED;
  }
  if (m_ulSNLen > *pulLen || m_ulSNLen > sizeof(m_szSN)) {
    QVLOG_ERR("Buffer is too small!");
    return QVR_BUFFER_TOO_SMALL;
  }
  memcpy(pbOut, m_szSN, m_ulSNLen);
  *pulLen = m_ulSNLen;
  return QVR_OK;
}

// Two processes share the lock only if they derive the same name, so no step may change on one
// side alone. Upper case makes spellings of one path equal, and the hash turns it into 64 hex
// digits, free of the backslashes Windows does not allow in the rest of an object name. The Global
// prefix spans sessions.
std::string CSKeyDevice::SKFDeviceMutexName(const std::string& longName) {
  std::string text = "QV_Ukey_SKFMutex_" + longName;
  // toupper is undefined for negative values other than EOF, hence the cast for bytes above 0x7F.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  SM3_CTX ctx;
  SM3Start(&ctx);
  SM3Update(&ctx, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  uint8_t abDigest[32];
  SM3Finish(&ctx, abDigest);
  char szHex[65] = {};
  BytesToHexString(abDigest, sizeof(abDigest), szHex, sizeof(szHex));
  return std::string("Global\\") + szHex;
}

bool CSKeyDevice::CreateSKFDeviceMutex(const std::string& longName) {
  const std::string name = SKFDeviceMutexName(longName);
  const plat::ObjResult res = m_skfMutex.Open(name);
  if (res != plat::ObjResult::kOk) {
    QVLOG_ERR("CSKeyDevice::CreateSKFDeviceMutex %s failed. LastError:0x%08x", name.c_str(),
              static_cast<uint32_t>(res));
    return false;
  }
  // Set only once the handle is open; with release order, a thread that reads the flag with
  // acquire order finds the mutex ready.
  m_bMutexInUse.store(true, std::memory_order_release);
  return true;
}

// Each step needs the one before: token, mutex, serial number, caches. A failure after the token
// was stored leaves it in m_pDevice, where the destructor releases it. An object connects only
// once, because Disconnect leaves the mutex open and an open mutex turns a later call away.
QVRESULT CSKeyDevice::ConnectDev(const char* szName) {
  QVLOG_DBG("  Enter %s", "CSKeyDevice::ConnectDev");
  if (szName == nullptr) return QVR_INVALID_PARAM;
  // A second connection would forget the first token without releasing it.
  if (GetIDevice() != nullptr || m_skfMutex.IsOpen()) return QVR_FAILED;
  m_strLongName.clear();
  memset(&m_formatInfo, 0, sizeof(m_formatInfo));

  std::string longName;
  CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
  // A name the manager does not know is taken to be the device path itself.
  if (pNames == nullptr || !pNames->GetDevPathByShortName(szName, &longName)) longName = szName;

  IDevice* pDevice = nullptr;
  QVRESULT rv = IDevice::CreateIDevice(longName.c_str(), 0, 0, &pDevice);
  if (rv != QVR_OK || pDevice == nullptr) {
    // Success without a device object is turned into a failure, so the caller never sees QVR_OK
    // without a token.
    if (rv == QVR_OK) rv = QVR_FAILED;
    QVLOG_ERR("IDevice::CreateIDevice failed. shortDevName: %s longDevName: %s, qvrv = 0x%08x", szName,
              longName.c_str(), rv);
    return rv;
  }
  m_pDevice.store(pDevice, std::memory_order_release);

  if (!CreateSKFDeviceMutex(longName)) {
    QVLOG_ERR("_CreateDeviceMutexLockDev failed.");
    return QVR_DEVICE_MUTEX_FAILED;
  }

  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  rv = pDevice->GetSN(szSN);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetSN failed. qvrv = 0x%08x", rv);
    return rv;
  }
  // Ends the text before strlen runs over it, even if the device filled the whole buffer.
  szSN[SKEY_SN_BUFFER_SIZE - 1] = '\0';
  QVLOG_DBG("   ConDev-DevName:%s, SN:%s", szName, szSN);
  m_ulSNLen = static_cast<uint32_t>(strlen(szSN));
  memcpy(m_szSN, szSN, sizeof(m_szSN));

  // Sets m_ulInited, and has to come first: UpdateAllShareMem does nothing for a token that is not
  // initialised.
  CheckDeviceInited();

  rv = UpdateAllShareMem(0);
  if (rv != QVR_OK) {
    QVLOG_ERR("UpdateAllShareMem Failed. qvrv = 0x%08x", rv);
    return rv;
  }

  if (ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire)) {
    // Looked up after the update, which writes the record. If it is not found, the offset stays at
    // kCacheNoOffset and a forced UpdateAllShareMem tries again.
    uint32_t ulOffset = kCacheNoOffset;
    if (pCache->FindOffset(m_szSN, m_ulSNLen, &ulOffset)) m_ulDevInfoOffset = ulOffset;
  }
  m_strLongName = longName;
  // MarkRemoved closes the token only while the state is 0 or above, so this store is what makes a
  // removal take effect.
  m_lState.store(0, std::memory_order_release);
  m_pSharedPref = CTokenMgr::GetInstance()->GetIPSP();
  QVLOG_DBG("  Exit %s. ulResult = 0x%08x", "CSKeyDevice::ConnectDev", 0u);
  return QVR_OK;
}

// Asks for the current DF first, because that leaves the card's selection as it is. Selecting the
// MF moves it, and is tried only when no current DF is reported.
QVRESULT CSKeyDevice::CheckDeviceInited() {
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return QVR_INVALID_HANDLE;
  uint16_t wFid = 0;
  if (pDevice->GetCurrentDFFid(&wFid) == QVR_OK && wFid != 0) {
    m_ulInited = 1;
  } else {
    m_ulInited = pDevice->SelectFile(kMFFileId) == QVR_OK ? 1 : 0;
  }
  return QVR_OK;
}

// With a null pDevice this only looks in the cache. With a token, the card is read when no marked
// copy exists or bForce is set. pOut may be null when only the cache matters.
QVRESULT CSKeyDevice::UpdateFormatInfoShareMem(IDevice* pDevice, const char* pSN, uint32_t ulSNLen,
                                               FormatInfo* pOut, uint32_t bForce) {
  uint8_t abCopy[kCacheFormatInfoSize] = {};
  ICache* pCache = GetCache(&g_pFormatInfoCache, kCacheFormatInfoShareMemoryName, QV_CACHE_TYPE_FORMAT_INFO);
  if (pCache == nullptr) return QVR_FAILED;

  QVRESULT rv = QVR_OK;
  {
    CCacheLock lock(pCache);
    const bool bCached = pCache->GetInfo(pSN, ulSNLen, abCopy, 0) == QVR_OK && abCopy[kFormatReadMark] != 0;
    if (pDevice == nullptr) {
      // Without the token only a copy read from the card will do; a miss
      // leaves the cache as it is.
      if (!bCached) return QVR_NOT_IN_CACHE;
    } else if (!bCached || bForce != 0) {
      // The mark is cleared in the cache before the card is touched and set after the read. A
      // process that dies in between leaves a copy that the test above does not accept.
      abCopy[kFormatReadMark] = 0;
      rv = pCache->SetInfo(pSN, ulSNLen, abCopy, 0);
      if (rv == QVR_OK) rv = pDevice->SelectFile(kMFFileId);
      if (rv == QVR_OK) {
        // Other processes trust the cached current DF: it is the MF now.
        ICache* pDev = g_pDeviceInfoCache.load(std::memory_order_acquire);
        uint32_t ulOffset = kCacheNoOffset;
        if (pDev != nullptr && pDev->FindOffset(pSN, ulSNLen, &ulOffset)) {
          const uint16_t wMF = kMFFileId;
          pDev->SetInfo(pSN, ulSNLen, &wMF, QV_CACHE_INFO_CURRENT_DF);
        }
        uint32_t ulLen = sizeof(abCopy);
        rv = pDevice->ReadFile(FORMAT_INFO_FILE_ID, 0, abCopy, &ulLen, 1);
        // A short read would leave bytes of the older copy at the end, so it counts as a failure.
        if (rv == QVR_OK && ulLen < sizeof(abCopy)) rv = QVR_DATA_LEN_RANGE;
      }
      if (rv == QVR_OK) {
        // The read has overwritten byte 7 with the file's own content, so the mark has to be set
        // after it.
        abCopy[kFormatReadMark] = 1;
        rv = pCache->SetInfo(pSN, ulSNLen, abCopy, 0);
      }
    }
    // Applied to cached copies as well as fresh ones. First bytes 1 and 5 pass, and so do 0 and 0;
    // 0 and 5 are refused.
    if (rv == QVR_OK && abCopy[0] != 1 && abCopy[1] != 0) rv = QVR_NOT_FORMATTED;
    // Any failure drops the record, so the next call with a token reads the card again.
    if (rv != QVR_OK) pCache->Remove(pSN, ulSNLen);
  }
  if (rv == QVR_OK && pOut != nullptr) memcpy(pOut, abCopy, sizeof(abCopy));
  return rv;
}

// The valid flag brackets the refresh: it is 0 while the card is read and becomes 1 only after the
// application table is stored. A record already valid is left alone, and the card is not touched,
// unless bForce is set.
QVRESULT CSKeyDevice::UpdateDeviceShareMem(uint32_t bForce) {
  QVLOG_DBG("  Enter %s", "CSKeyDevice::UpdateDeviceShareMem");
  ICache* pCache = GetCache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV);
  if (pCache == nullptr) {
    QVLOG_ERR("ICache::CreateCache Failed");
    return QVR_FAILED;
  }
  IDevice* pDevice = GetIDevice();
  QVRESULT rv = QVR_OK;
  {
    CCacheLock lock(pCache);
    uint32_t dwValid = 0;
    if (pCache->GetInfo(m_szSN, m_ulSNLen, &dwValid, QV_CACHE_INFO_VALID) == QVR_OK && dwValid != 0 &&
        bForce == 0) {
      QVLOG_DBG("  Exit %s. ulResult = 0x%08x", "CSKeyDevice::UpdateDeviceShareMem", 0u);
      return QVR_OK;
    }
    dwValid = 0;
    if ((rv = pCache->SetInfo(m_szSN, m_ulSNLen, &dwValid, QV_CACHE_INFO_VALID)) != QVR_OK) {
      QVLOG_ERR("SetInfo Failed. qvrv = 0x%08x", rv);
    } else if ((rv = pDevice->SelectFile(kMFFileId)) != QVR_OK) {
      QVLOG_ERR("SelectFile Failed. qvrv = 0x%08x", rv);
    } else {
      const uint16_t wMF = kMFFileId;
      // Zeroed, so that a table file shorter than the cache's slot is followed by zeros.
      uint8_t abTable[kCacheAppTableSize] = {};
      uint32_t ulLen = sizeof(abTable);
      // Stored right after the selection, before the read that may fail, since other processes
      // rely on the cached current DF.
      if ((rv = pCache->SetInfo(m_szSN, m_ulSNLen, &wMF, QV_CACHE_INFO_CURRENT_DF)) != QVR_OK) {
        QVLOG_ERR("SetInfo Failed. qvrv = 0x%08x", rv);
      } else if ((rv = pDevice->ReadFile(kAppTableFileId, 0, abTable, &ulLen, 1)) != QVR_OK) {
        QVLOG_ERR("ReadFile Failed. FileID = 0x%08x qvrv = 0x%08x", 10u, rv);
      } else if ((rv = pCache->SetInfo(m_szSN, m_ulSNLen, abTable, QV_CACHE_INFO_APP_TABLE)) != QVR_OK) {
        QVLOG_ERR("SetInfo Failed. qvrv = 0x%08x", rv);
      } else {
        dwValid = 1;
        if ((rv = pCache->SetInfo(m_szSN, m_ulSNLen, &dwValid, QV_CACHE_INFO_VALID)) != QVR_OK)
          QVLOG_ERR("SetInfo Failed. qvrv = 0x%08x", rv);
      }
    }
    if (rv != QVR_OK) pCache->Remove(m_szSN, m_ulSNLen);
  }
  QVLOG_DBG("  Exit %s. ulResult = 0x%08x", "CSKeyDevice::UpdateDeviceShareMem", rv);
  return rv;
}

// Brings the format, device and session-key records up to date in that order; the last is reached
// only if the device record succeeded. A token that is not initialised has nothing to cache and
// counts as success.
QVRESULT CSKeyDevice::UpdateAllShareMem(uint32_t bForce) {
  if (!IsInitialized()) return QVR_OK;
  IDevice* pDevice = GetIDevice();
  if (pDevice == nullptr) return QVR_INVALID_HANDLE;

  QVRESULT rv = UpdateFormatInfoShareMem(pDevice, m_szSN, m_ulSNLen, &m_formatInfo, bForce);
  if (rv == QVR_OK && !IsGMSupported(m_formatInfo)) {
    QVLOG_INF("Check SupportAPI: API_TYPE_GM is not supported.");
    rv = QVR_NOT_SUPPORTED;
  }
  // A format failure does not end the method. It marks the token as not initialised, and rv then
  // takes the result of the device record.
  if (rv != QVR_OK) {
    QVLOG_ERR("UpdateFormatInfoShareMem Failed. qvrv = 0x%08x", rv);
    m_ulInited = 0;
  }

  rv = UpdateDeviceShareMem(bForce);
  if (rv != QVR_OK) {
    QVLOG_ERR("UpdateDeviceShareMem Failed. qvrv = 0x%08x", rv);
  } else {
    ICache* pCache = GetCache(&g_pSessionKeyCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY);
    if (pCache == nullptr) {
      rv = QVR_FAILED;
    } else {
      {
        CCacheLock lock(pCache);
        SessionKeyInfo info{};
        const bool bPresent = pCache->GetInfo(m_szSN, m_ulSNLen, &info, 0) == QVR_OK;
        // An existing record is kept, because its entries may describe keys that other processes
        // are using. Only a new or forced record starts empty, and the card's session keys are
        // destroyed to match it.
        if (!bPresent || bForce != 0) {
          info = SessionKeyInfo{};
          rv = pCache->SetInfo(m_szSN, m_ulSNLen, &info, 0);
          if (rv == QVR_OK) {
            // Keys a process left on the card before this record existed.
            for (uint16_t wKey = 0; wKey < kSessionKeyEntryCount; ++wKey) pDevice->DestroySessionKey(wKey);
          }
        }
        if (rv != QVR_OK) pCache->Remove(m_szSN, m_ulSNLen);
      }
      if (rv != QVR_OK) {
        QVLOG_ERR("UpdateSessionKeyShareMem Failed. qvrv = 0x%08x", rv);
      } else if (bForce != 0 && m_ulDevInfoOffset == kCacheNoOffset) {
        if (ICache* pDev = g_pDeviceInfoCache.load(std::memory_order_acquire)) {
          uint32_t ulOffset = kCacheNoOffset;
          if (pDev->FindOffset(m_szSN, m_ulSNLen, &ulOffset)) m_ulDevInfoOffset = ulOffset;
        }
      }
    }
  }
  // After a format failure m_ulInited is 0, and a missing application table is then no error. On
  // an initialised token the same status is returned as a failure.
  if (rv == kFileNotFound && !IsInitialized()) rv = QVR_OK;
  return rv;
}

// Uses the device cache only if it is already open. It is for use after a selection on the card,
// so that the cached current DF stays true for other processes.
QVRESULT CSKeyDevice::SetCurrentDFToCache(uint16_t wFileId) {
  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  if (pCache == nullptr) return QVR_INVALID_HANDLE;
  return pCache->SetInfo(m_szSN, m_ulSNLen, &wFileId, QV_CACHE_INFO_CURRENT_DF);
}

bool CSKeyDevice::Disconnect() {
  if (!IsConnected()) return false;
  // Taken before the wait: a removal that starts later finds null, and one that may already hold
  // the pointer is in the count that the loop waits on.
  IDevice* pDevice = m_pDevice.exchange(nullptr);
  // A removal the monitor thread saw may be closing the token right now.
  while (m_ulRemovals.load() != 0) std::this_thread::yield();
  if (pDevice != nullptr) pDevice->Release();
  m_strLongName.clear();
  // Without a serial number the object can no longer address a cache record.
  memset(m_szSN, 0, sizeof(m_szSN));
  m_ulSNLen = 0;
  m_lState.store(-1, std::memory_order_release);
  m_pSharedPref = nullptr;
  // Only the flag is cleared. The mutex stays open so that ReleaseLockDevHolds can still give back
  // a thread's holds.
  m_bMutexInUse.store(false, std::memory_order_release);
  return true;
}

// A named mutex lets its owner in again, so the holds are counted: two calls by one thread give 1
// and 2, and two UnlockDev calls lead back through 1 to 0. The count and the thread id are written
// while the mutex is held, so relaxed order is enough. A timeout and a failed wait both give
// QVR_FAILED.
QVRESULT CSKeyDevice::LockDev(uint32_t ulTimeOut) {
  plat::CNamedMutex* pMutex = GetSKFMutex();
  if (pMutex == nullptr) return QVR_INVALID_HANDLE;
  const uint32_t dwWait = pMutex->Wait(ulTimeOut);
  if (dwWait != plat::kWaitObject0 && dwWait != plat::kWaitAbandoned) return QVR_FAILED;
  const uint32_t dwSelf = plat::GetCurrentThreadId();
  if (dwWait == plat::kWaitAbandoned) {
    // The holder died; the lock is this thread's now, at one level.
    QVLOG_WRN("Dev %s : LockDevSKF: the lock was abandoned by its holder; now owned.", m_strLongName.c_str());
  } else if (m_dwLockDevThread.load(std::memory_order_relaxed) == dwSelf) {
    m_ulLockDevHolds.fetch_add(1, std::memory_order_relaxed);
    return QVR_OK;
  }
  // The first hold of this thread, or a lock taken over from a dead holder. The count starts at 1
  // and drops whatever that holder had left.
  m_dwLockDevThread.store(dwSelf, std::memory_order_relaxed);
  m_ulLockDevHolds.store(1, std::memory_order_relaxed);
  return QVR_OK;
}

QVRESULT CSKeyDevice::UnlockDev() {
  plat::CNamedMutex* pMutex = GetSKFMutex();
  if (pMutex == nullptr) return QVR_INVALID_HANDLE;
  // The count goes before the mutex, so that the next owner finds it clear.
  const uint32_t dwSelf = plat::GetCurrentThreadId();
  // A thread that is not the recorded owner counts as holding 0 and leaves both fields alone; the
  // mutex itself then decides whether it may be released.
  const uint32_t ulHolds = m_dwLockDevThread.load(std::memory_order_relaxed) == dwSelf
                               ? m_ulLockDevHolds.load(std::memory_order_relaxed)
                               : 0;
  if (ulHolds != 0) {
    m_ulLockDevHolds.store(ulHolds - 1, std::memory_order_relaxed);
    if (ulHolds == 1) m_dwLockDevThread.store(0, std::memory_order_relaxed);
  }
  if (pMutex->Release()) return QVR_OK;
  // The release failed, so the hold still stands and both fields are put back: a count of 2 that
  // was lowered to 1 becomes 2 again.
  if (ulHolds != 0) {
    m_dwLockDevThread.store(dwSelf, std::memory_order_relaxed);
    m_ulLockDevHolds.store(ulHolds, std::memory_order_relaxed);
  }
  return QVR_FAILED;
}

// Gives back all holds of the calling thread at once; for any other thread it does nothing. Both
// fields are cleared before the first release, because after the last one another thread may own
// the mutex and write them. The loop stops at the first release that fails.
void CSKeyDevice::ReleaseLockDevHolds() {
  if (m_dwLockDevThread.load(std::memory_order_relaxed) != plat::GetCurrentThreadId()) return;
  uint32_t ulHolds = m_ulLockDevHolds.exchange(0, std::memory_order_relaxed);
  m_dwLockDevThread.store(0, std::memory_order_relaxed);
  // The mutex itself: a disconnect may have stopped the exports using it.
  while (ulHolds-- > 0 && m_skfMutex.Release()) {
  }
}

// Closes the token but does not release it; the pointer stays for Disconnect or the destructor to
// release. The state goes to -1, so a second call finds nothing to close.
void CSKeyDevice::MarkRemoved() {
  // Counted before the token is read, so that a disconnect that took it
  // meanwhile waits for this close before it releases the token.
  m_ulRemovals.fetch_add(1);
  IDevice* pDevice = m_pDevice.load();
  if (m_lState.load(std::memory_order_acquire) >= 0 && pDevice != nullptr) {
    pDevice->Uninit();
    m_lState.store(-1, std::memory_order_release);
  }
  // Lets a waiting Disconnect go on, so the token must not be touched after this. The counter and
  // the pointer keep the default sequential order: either this method sees the null pointer or
  // Disconnect sees the count.
  m_ulRemovals.fetch_sub(1);
}
