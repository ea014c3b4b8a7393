#pragma once
// The base of the fixed-size named shared memories: a derived class names
// the memory and its mutex and gives the size; the base opens (or creates)
// the memory, maps it and opens the mutex.
//
// A memory that this process is the first to hold comes back zeroed, one
// that others hold shows their data, and one of another size is refused.
// Open succeeds only with both the memory and its mutex: without the mutex
// the memory is closed again, so no derived class ever works on it unlocked.
//
// The lock is recursive per thread (the named mutex is); a mutex whose holder
// died counts as acquired, the memory then holding whatever that holder left.

#include <cstdint>

#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "runtime/Log.h"

template <typename T>
class CShareMemoryBase {
 public:
  CShareMemoryBase() = default;
  virtual ~CShareMemoryBase() { Close(); }
  CShareMemoryBase(const CShareMemoryBase&) = delete;
  CShareMemoryBase& operator=(const CShareMemoryBase&) = delete;

  virtual uint32_t GetSize() = 0;
  virtual const char* GetName() = 0;
  virtual const char* GetMutexName() = 0;

  // 1 when the memory and its mutex are open, else 0 with nothing open. An
  // open object stays as it is.
  int Open() {
    if (m_pView != nullptr) return 1;
    const char* szName = GetName();
    const char* szMutexName = GetMutexName();
    if (szName == nullptr || szMutexName == nullptr || GetSize() == 0) return 0;
    if (m_mapping.Open(szName, GetSize(), true) != plat::ObjResult::kOk) return 0;
    if (m_mapping.Redirected()) {
      QVLOG_WRN("CShareMemoryBase::Open %s: the name belongs to another user; using %s instead.", szName,
                m_mapping.ObjectName().c_str());
    }
    if (m_mutex.Open(szMutexName) != plat::ObjResult::kOk) {
      m_mapping.Close();
      return 0;
    }
    if (m_mutex.Redirected()) {
      QVLOG_WRN("CShareMemoryBase::Open %s: the name belongs to another user; using %s instead.",
                szMutexName, m_mutex.ObjectName().c_str());
    }
    // A memory this open created is already zero: zeroing it again here could
    // wipe what another process wrote since.
    m_pView = static_cast<uint8_t*>(m_mapping.Data());
    return 1;
  }

  bool IsOpen() const { return m_pView != nullptr; }

 protected:
  // Waits without limit; false only when not open or the wait failed.
  bool Lock() {
    if (m_pView == nullptr) return false;
    uint32_t r = m_mutex.Wait(plat::kInfinite);
    return r == plat::kWaitObject0 || r == plat::kWaitAbandoned;
  }
  void Unlock() {
    if (m_pView != nullptr) m_mutex.Release();
  }

  // Holds the lock for a block and remembers whether it got it.
  class CAutoLock {
   public:
    explicit CAutoLock(CShareMemoryBase& memory) : m_memory(memory), m_bLocked(memory.Lock()) {}
    ~CAutoLock() {
      if (m_bLocked) m_memory.Unlock();
    }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;
    bool Locked() const { return m_bLocked; }

   private:
    CShareMemoryBase& m_memory;
    bool m_bLocked;
  };

  // The mapped memory, GetSize() bytes; null when not open.
  uint8_t* m_pView = nullptr;

 private:
  void Close() {
    m_pView = nullptr;
    m_mutex.Close();
    m_mapping.Close();
  }

  plat::CSharedMemory m_mapping;
  plat::CNamedMutex m_mutex;
};
