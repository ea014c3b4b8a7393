#include "runtime/LogLock.h"

#include <type_traits>

#include "platform/System.h"

static_assert(std::is_trivially_destructible_v<CLogLock>,
              "the log lock must stay usable while the process exits");

constinit CLogLock g_hLogMutex;

// fork copies the in-process mutex as it stands; a child forked while another
// thread held it could never log again. Holding it across fork keeps the
// entry whole; the child starts with a fresh one.
void CLogLock::BeforeFork() { g_hLogMutex.m_mutex.lock(); }

void CLogLock::AfterForkInParent() { g_hLogMutex.m_mutex.unlock(); }

void CLogLock::AfterForkInChild() { plat::ReinitInChild(g_hLogMutex.m_mutex); }

namespace {
[[maybe_unused]] const bool g_bForkHandlersRegistered =
    (plat::RegisterForkHandlers(plat::EForkOrder::kLog, &CLogLock::BeforeFork, &CLogLock::AfterForkInParent,
                                &CLogLock::AfterForkInChild),
     true);
}  // namespace

bool CLogLock::Lock(const std::string& strFolder) {
  m_mutex.lock();
  if (m_file.Lock(strFolder + "/" + kLogLockFileName)) return true;
  m_mutex.unlock();
  return false;
}

void CLogLock::Unlock() {
  m_file.Unlock();
  m_mutex.unlock();
}
