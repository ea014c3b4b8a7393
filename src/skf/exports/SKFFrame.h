#pragma once
// The frame every export runs: entry and exit logs, the two cross-process
// locks in their fixed order, and no exception leaving the library.
//
// Locks, outermost first: the token's SKF device mutex, then the API lock.
// Each is waited for at most g_dwSKFLockWait ms (60000 unless the setting
// SKFLockWaitMs says otherwise); a call that does not get one goes on without
// it, as the callers of this interface expect, and logs a warning. A guard
// records what it acquired and releases only that, API lock first.

#include <atomic>
#include <cstdint>
#include <new>

#include "runtime/Log.h"
#include "skf.h"

class CSKeyDevice;
class ITokenMgr;

namespace plat {
class CNamedMutex;
}

// The process's token manager, set at attach; the exports take its API
// lock, and none when it is null.
extern std::atomic<ITokenMgr*> g_pTokenMgr;
// The wait of both export locks, in milliseconds.
extern std::atomic<uint32_t> g_dwSKFLockWait;

// Holds the API lock, and with a device its SKF device mutex taken first;
// without bApiLock only the device mutex.
class CSKFApiLock {
 public:
  explicit CSKFApiLock(CSKeyDevice* pDevice, bool bApiLock = true);
  ~CSKFApiLock();
  CSKFApiLock(const CSKFApiLock&) = delete;
  CSKFApiLock& operator=(const CSKFApiLock&) = delete;

 private:
  plat::CNamedMutex* m_pDeviceMutex = nullptr;  // set while this guard owns it
  ITokenMgr* m_pTokenMgr = nullptr;             // set while this guard owns the API lock
};

// Runs an export's body: entry log, the body, exit log. An exception from
// the body (a failed allocation) answers SAR_MEMORYERR, any other
// SAR_UNKNOWNERR; none leaves the library.
template <class F>
ULONG SKFRunExport(const char* szName, F&& body) {
  QVLOG_DBG(">>>> Enter %s", szName);
  ULONG ulResult = SAR_UNKNOWNERR;
  try {
    ulResult = body();
  } catch (const std::bad_alloc&) {
    ulResult = SAR_MEMORYERR;
  } catch (...) {
    ulResult = SAR_UNKNOWNERR;
  }
  QVLOG_DBG("<<<< Exit %s. ulResult = 0x%08x", szName, ulResult);
  return ulResult;
}

// The same for the exports that hold only the API lock, for their whole
// run: the exit log is written before the unlock.
template <class F>
ULONG SKFRunApiOnlyExport(const char* szName, F&& body) {
  QVLOG_DBG(">>>> Enter %s", szName);
  ULONG ulResult = SAR_UNKNOWNERR;
  {
    CSKFApiLock lock(nullptr);
    try {
      ulResult = body();
    } catch (const std::bad_alloc&) {
      ulResult = SAR_MEMORYERR;
    } catch (...) {
      ulResult = SAR_UNKNOWNERR;
    }
    QVLOG_DBG("<<<< Exit %s. ulResult = 0x%08x", szName, ulResult);
  }
  return ulResult;
}
