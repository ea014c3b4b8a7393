#pragma once
// The object-change memory: per token serial number, the tick count of the
// last change of the token's objects, so that a module holding a list of
// them in one process notices a change made in another.
//
// Layout (352 bytes, no header): 8 records of 44 bytes:
//   0   4  used (u32)
//   4  36  serial number, NUL-terminated (at most 35 characters)
//   40  4  change time (u32)
// A free record is all zero. Serial numbers compare exactly (letter case
// counts); times only for equality.
//
// The memory is open to other processes: a record whose serial number does
// not end inside its field matches nothing, and a serial number that would
// not fit is never stored.
//
// Every operation takes the memory's lock (recursive per thread); a caller
// may hold Lock around several. Without an open memory every operation does
// nothing and answers 0.

#include <atomic>
#include <cstdint>

#include "runtime/ShareMemoryBase.h"

inline constexpr uint32_t kObjectChangeMemorySize = 352;
inline constexpr uint32_t kObjectChangeRecordCount = 8;
inline constexpr uint32_t kObjectChangeRecordSize = 44;
inline constexpr uint32_t kObjectChangeSNSize = 36;
static_assert(kObjectChangeRecordCount * kObjectChangeRecordSize == kObjectChangeMemorySize);

class CPKCSObjectChangeEventShareMemory : public CShareMemoryBase<CPKCSObjectChangeEventShareMemory> {
 public:
  CPKCSObjectChangeEventShareMemory() = default;

  uint32_t GetSize() override { return kObjectChangeMemorySize; }
  const char* GetName() override { return "QVNT09F13C65-81F3BDA5284PKCSObjectChangeEventShareMemory"; }
  const char* GetMutexName() override {
    return "QVNT09F13C65-721964D695C5PKCSObjectChangeEventShareMemoryMutex";
  }

  using CShareMemoryBase::Lock;
  using CShareMemoryBase::Unlock;
  using CShareMemoryBase::CAutoLock;

  // Updates the serial number's record, else takes the first free one; with
  // all 8 in use (or a serial number of 36 characters or more) nothing is
  // recorded.
  void SetChangeTime(const char* szSN, uint32_t dwTime);
  // 1 and *pdwTime, or 0 with *pdwTime untouched.
  uint32_t GetChangeTime(const char* szSN, uint32_t* pdwTime);
  uint32_t Exists(const char* szSN);
  // Frees the serial number's record; 1 whether or not there was one.
  uint32_t Remove(const char* szSN);

 private:
  uint8_t* Record(uint32_t ulIndex) const { return m_pView + ulIndex * kObjectChangeRecordSize; }
  // With the lock held: the used record of the serial number, or -1.
  int FindLocked(const char* szSN, size_t nLen) const;
};

// The process's instance, owned by the library attach and detach.
extern std::atomic<CPKCSObjectChangeEventShareMemory*> g_pObjectChangeEventShareMemory;

// The process's instance; one is made, unopened, when there is none.
CPKCSObjectChangeEventShareMemory* GetPKCSObjectChangeEventShareMemory();
