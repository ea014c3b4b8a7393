#pragma once
// The log lock: serialises every entry of every thread of every process that
// writes into one log folder, so that choosing the file, rotating it and
// appending one entry happen as one step.
//
// An in-process mutex orders the threads of this process; an exclusive lock
// on kLogLockFileName inside the log folder orders the processes. Scoping the
// lock to the folder means exactly the writers that share files share it.
// It is the innermost lock of the library: nothing else is taken under it.

#include <mutex>
#include <string>

#include "platform/Files.h"
#include "platform/StaticMutex.h"

inline constexpr const char* kLogLockFileName = "LogMutex.lock";

class CLogLock {
 public:
  constexpr CLogLock() = default;
  CLogLock(const CLogLock&) = delete;
  CLogLock& operator=(const CLogLock&) = delete;

  // Takes the lock for the folder and waits as long as another holder keeps
  // it. False means nothing is held: the lock file cannot be opened, is not a
  // regular file or belongs to another user.
  bool Lock(const std::string& strFolder);
  void Unlock();

  // The fork handlers of g_hLogMutex (plat::EForkOrder::kLog).
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

 private:
  plat::CStaticMutex m_mutex;
  // The folder's lock file while the lock is held. It is opened for each
  // entry, so a forked child never shares the parent's open file (and with
  // it the parent's lock).
  plat::CFileLock m_file;
};

// The process's log lock. Constant-initialised and trivially destroyed, so
// that it is usable before any constructor runs and during exit.
extern constinit CLogLock g_hLogMutex;

// Holds the log lock for one scope and remembers whether it got it.
class CLogLockGuard {
 public:
  CLogLockGuard(CLogLock& lock, const std::string& strFolder)
      : m_lock(lock), m_bAcquired(lock.Lock(strFolder)) {}
  ~CLogLockGuard() {
    if (m_bAcquired) m_lock.Unlock();
  }
  CLogLockGuard(const CLogLockGuard&) = delete;
  CLogLockGuard& operator=(const CLogLockGuard&) = delete;

  bool Acquired() const { return m_bAcquired; }

 private:
  CLogLock& m_lock;
  bool m_bAcquired;
};
