#pragma once
// CStaticMutex: a plain (non-recursive) mutex that is constant-initialised
// and trivially destroyed, for locks of static storage that must work before
// any constructor runs and while the process exits. It meets the standard's
// Lockable requirements, so std::lock_guard and std::unique_lock take it.
//
// std::mutex is that on Linux. With the Windows thread library it is not
// constant-initialised, so a slim reader/writer lock serves there.

#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace plat {

#if defined(_WIN32)
class CStaticMutex {
 public:
  constexpr CStaticMutex() = default;
  CStaticMutex(const CStaticMutex&) = delete;
  CStaticMutex& operator=(const CStaticMutex&) = delete;

  void lock() { AcquireSRWLockExclusive(&m_lock); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&m_lock) != FALSE; }
  void unlock() { ReleaseSRWLockExclusive(&m_lock); }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
};
#else
using CStaticMutex = std::mutex;
#endif

}  // namespace plat
