#pragma once
// A named mutex shared by every process that opens the same name.
//
// It behaves as a Windows mutex: owned by a thread, recursive for that thread,
// released only by its owner, and a holder that dies (process or thread)
// hands it to the next waiter together with kWaitAbandoned. Every handle of
// one name in a process refers to one object, so a thread may nest waits
// through different handles.
//
// A child made by fork holds nothing that its parent held; it waits for the
// mutex like any other process.
//
// Wait and Release may be called from several threads on one object; Open,
// Close and moves need the other threads to have stopped using it.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/NamedObject.h"

namespace plat {

class CNamedMutex {
 public:
  CNamedMutex() = default;
  ~CNamedMutex();
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;
  CNamedMutex(CNamedMutex&& other) noexcept;
  CNamedMutex& operator=(CNamedMutex&& other) noexcept;

  // Opens the mutex of this name, creating it when it does not exist. With
  // bInitialOwner the calling thread owns a mutex that this call created (not
  // one that existed already). An open handle is closed first.
  ObjResult Open(std::string_view name, bool bInitialOwner = false);
  void Close();

  // kWaitObject0 or kWaitAbandoned (the caller owns the mutex either way),
  // kWaitTimeout, or kWaitFailed when not open. dwMilliseconds may be 0 (a
  // try) or kInfinite.
  uint32_t Wait(uint32_t dwMilliseconds);
  // False (and nothing changes) when the calling thread does not own it.
  bool Release();

  bool IsOpen() const { return m_pEntry != nullptr; }
  // True when this Open made the object.
  bool Created() const { return m_bCreated; }
  // True when the name was taken by someone else and the per-user name is used.
  bool Redirected() const;
  // The name of the object in the operating system's namespace.
  const std::string& ObjectName() const;

  struct SEntry;  // the process-wide object of one name

 private:
  SEntry* m_pEntry = nullptr;
  bool m_bCreated = false;
};

}  // namespace plat
