#pragma once
// A lock for the threads of one process, recursive for its owner: each Lock
// needs its Unlock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "runtime/NSMutex.h"

class CNSMutexInProcess final : public CNSMutex {
 public:
  CNSMutexInProcess() = default;
  // Waits for a current holder to leave before the lock goes away.
  ~CNSMutexInProcess();
  CNSMutexInProcess(const CNSMutexInProcess&) = delete;
  CNSMutexInProcess& operator=(const CNSMutexInProcess&) = delete;

  int Lock(uint32_t dwMilliseconds) override;
  // An Unlock by a thread that does not hold the lock is a caller error: it
  // asserts in debug builds and is ignored otherwise.
  void Unlock() override;
  // In a child made by fork (its only thread): the lock is free again,
  // whichever thread of the parent held it, and however deep.
  void ReinitInChild();

 private:
  std::recursive_mutex m_cs;
  std::atomic<std::thread::id> m_owner{};
  uint32_t m_nDepth = 0;  // changed only by the owner
};
