#pragma once
// The in-process lock interface and its scoped guard.

#include <cstdint>

class CNSMutex {
 public:
  // Time-outs are accepted for the callers' sake; the in-process locks wait
  // until they own the lock. Nonzero when locked.
  virtual int Lock(uint32_t dwMilliseconds) = 0;
  virtual void Unlock() = 0;

 protected:
  // Locks are destroyed through their own type, never through this interface.
  ~CNSMutex() = default;
};

// Holds a lock for the lifetime of a block; a null lock is no lock.
class CNSAutoLock {
 public:
  explicit CNSAutoLock(CNSMutex* pMutex)
      : m_pMutex(pMutex), m_bLocked(pMutex != nullptr && pMutex->Lock(0xFFFFFFFF) != 0) {}
  ~CNSAutoLock() {
    if (m_bLocked) m_pMutex->Unlock();
  }
  CNSAutoLock(const CNSAutoLock&) = delete;
  CNSAutoLock& operator=(const CNSAutoLock&) = delete;

  bool Locked() const { return m_bLocked; }

 private:
  CNSMutex* m_pMutex;
  bool m_bLocked;
};
