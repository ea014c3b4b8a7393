#include "runtime/LogLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (LockFolderFile(strFolder)) return true;
  m_mutex.unlock();
  return false;
}

void CLogLock::Unlock() {
  CloseFile();  // closing the only descriptor of the open file drops the flock
  m_mutex.unlock();
}

bool CLogLock::LockFolderFile(const std::string& strFolder) {
  const std::string path = strFolder + "/" + kLogLockFileName;
  // Someone may remove the lock file while we wait for it; whoever opens the
  // name afterwards gets a new file and would not exclude us. After locking,
  // the name must still lead to the file we hold.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = -1;
    do {
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    m_fd = fd;

    struct stat held {};
    if (fstat(m_fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid()) {
      CloseFile();
      return false;
    }
    int rc = 0;
    do {
      rc = flock(m_fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      CloseFile();
      return false;
    }
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return true;
    }
    CloseFile();
  }
  return false;
}

void CLogLock::CloseFile() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}
