#include "skf/exports/SKFFrame.h"

#include "core/TokenMgr.h"
#include "platform/NamedMutex.h"
#include "skf/objects/SKeyDevice.h"

std::atomic<ITokenMgr*> g_pTokenMgr{nullptr};
std::atomic<uint32_t> g_dwSKFLockWait{60000};

CSKFApiLock::CSKFApiLock(CSKeyDevice* pDevice, bool bApiLock) {
  const uint32_t dwWait = g_dwSKFLockWait.load(std::memory_order_relaxed);
  if (pDevice != nullptr) {
    if (plat::CNamedMutex* pMutex = pDevice->GetSKFMutex()) {
      const uint32_t dwResult = pMutex->Wait(dwWait);
      if (dwResult == plat::kWaitObject0 || dwResult == plat::kWaitAbandoned) {
        m_pDeviceMutex = pMutex;
      } else {
        QVLOG_WRN("SKF device mutex not acquired (0x%08x); going on without it.", dwResult);
      }
    }
  }
  if (!bApiLock) return;
  if (ITokenMgr* pMgr = g_pTokenMgr.load(std::memory_order_acquire)) {
    const QVRESULT rv = pMgr->Lock(dwWait);
    // QVR_FAILED is a time-out or a holder that died, after which this thread
    // owns the lock; the API mutex releases only for its owner, so the unlock
    // frees the second case and changes nothing in the first.
    if (rv == QVR_OK || rv == QVR_FAILED) {
      m_pTokenMgr = pMgr;
      if (rv != QVR_OK) QVLOG_WRN("CTokenMgr::Lock failed. qvrv = 0x%08x; going on.", rv);
    } else {
      QVLOG_WRN("CTokenMgr::Lock failed. qvrv = 0x%08x; going on without it.", rv);
    }
  }
}

CSKFApiLock::~CSKFApiLock() {
  if (m_pTokenMgr != nullptr) m_pTokenMgr->Unlock();
  if (m_pDeviceMutex != nullptr) m_pDeviceMutex->Release();
}
