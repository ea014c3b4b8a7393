#pragma once
// A lock for the threads of one process that its owner may nest: only the
// outermost Lock takes it and only the matching outermost Unlock frees it.

#include <cstdint>

#include "runtime/NSMutex.h"
#include "runtime/NSMutexInProcess.h"

class CNSRecMutexInProcess final : public CNSMutex {
 public:
  CNSRecMutexInProcess() = default;
  CNSRecMutexInProcess(const CNSRecMutexInProcess&) = delete;
  CNSRecMutexInProcess& operator=(const CNSRecMutexInProcess&) = delete;

  int Lock(uint32_t dwMilliseconds) override { return m_lock.Lock(dwMilliseconds); }
  void Unlock() override { m_lock.Unlock(); }
  void ReinitInChild() { m_lock.ReinitInChild(); }

 private:
  // A recursive lock already counts the owner's depth: no thread-local count
  // of our own is needed.
  CNSMutexInProcess m_lock;
};
