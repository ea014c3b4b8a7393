#pragma once
// The slot-information memory: the cross-process assignment of slot IDs 1 to
// 8 to tokens, so that a slot means the same token in every process.
//
// Layout (2692 bytes): an initialised word (u32), then 8 records of 336
// bytes, record i being slot i + 1:
//   0   260  device path, NUL-terminated
//   260  33  label, upper-cased, NUL-terminated
//   293  35  serial number, upper-cased, NUL-terminated
//   328   4  used (u32)
//   332   4  new (u32, set when filled, read by nobody)
// A free record is all zero.
//
// The memory is open to other processes, so nothing read from it is trusted:
// every text ends inside its field (the field's last byte never belongs to
// it), and slot IDs outside 1 to 8 never name a record. Device paths read
// from here are names only; nothing here opens a device by them (a record
// is filled from a path its caller gives, and the device is opened only
// when the device factory knows that name).
//
// Every operation takes the memory's lock (recursive per thread); a caller
// may hold Lock around several operations. Without an open memory every
// operation does nothing and answers 0.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ShareMemoryBase.h"

inline constexpr uint32_t kSlotInfoMemorySize = 2692;
inline constexpr uint32_t kSlotInfoSlotCount = 8;
inline constexpr uint32_t kSlotInfoRecordSize = 336;
inline constexpr uint32_t kSlotInfoPathSize = 260;
inline constexpr uint32_t kSlotInfoLabelSize = 33;
inline constexpr uint32_t kSlotInfoSNSize = 35;
static_assert(4 + kSlotInfoSlotCount * kSlotInfoRecordSize == kSlotInfoMemorySize);

class CSlotInfoShareMemory : public CShareMemoryBase<CSlotInfoShareMemory> {
 public:
  // The process's instance (made by the library attach); one is made,
  // unopened, when there is none.
  static CSlotInfoShareMemory* GetInstance();

  CSlotInfoShareMemory() = default;

  uint32_t GetSize() override { return kSlotInfoMemorySize; }
  const char* GetName() override { return "QVNT09F13C65-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemory"; }
  const char* GetMutexName() override {
    return "QVNT09F13C65-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemoryMutex";
  }

  // Held around a sequence of operations; each Lock that answered true needs
  // its Unlock.
  using CShareMemoryBase::Lock;
  using CShareMemoryBase::Unlock;
  using CShareMemoryBase::CAutoLock;

  uint32_t IsInitialized();
  // Fills record i from path i (at most 8) and marks the memory initialised:
  // 1. 0 when it was initialised already (nothing changes).
  uint32_t InitSlotInfos(const std::vector<std::string>& devPaths);
  // Fills the first free record, once the memory is initialised. 0.
  uint32_t AddDevice(const char* szDevPath);
  // Zeroes a used record: 1, else 0.
  uint32_t FreeSlot(uint32_t ulSlotID);
  uint32_t IsSlotUsed(uint32_t ulSlotID);
  // The first used record whose path equals szDevPath, letter case aside.
  uint32_t FindByDevName(const char* szDevPath, uint32_t* pulSlotID);
  // The first used record whose "label(sn)" starts with szDisplayName (the
  // empty name matches the first used record).
  uint32_t FindByDisplayName(const char* szDisplayName, uint32_t* pulSlotID);
  // The device path of a used slot into szOut (cbOut bytes, room for the
  // terminating zero needed): 1, else 0 with szOut untouched.
  uint32_t GetDevName(uint32_t ulSlotID, char* szOut, uint32_t cbOut);
  // The used slots in ascending order, replacing the list: 1; 0 before
  // initialisation (list unchanged).
  uint32_t GetSlotIDs(std::vector<uint32_t>& slotIDs);
  // Appends the device paths, or the "label(sn)" texts, of the used slots.
  uint32_t GetDevNames(std::vector<std::string>& devNames);
  uint32_t GetDisplayNames(std::vector<std::string>& displayNames);

 protected:
  // Opens the device (through the factory, which opens only a name an
  // enumeration listed) and reads the token's label and then, only when that
  // worked, its serial number, into buffers that hold the record's current
  // fields: a read that fails or is not made leaves its buffer as it is.
  // Whatever is written, the record keeps only what fits its field.
  virtual void ReadTokenNames(const char* szDevPath, char (&szLabel)[kSlotInfoLabelSize],
                              char (&szSN)[kSlotInfoSNSize]);

 private:
  uint8_t* Record(uint32_t ulIndex) const { return m_pView + 4 + ulIndex * kSlotInfoRecordSize; }
  bool InitializedLocked() const;
  bool UsedLocked(uint32_t ulIndex) const;
  void FillRecord(uint32_t ulIndex, const char* szDevPath);
  std::string DisplayName(uint32_t ulIndex) const;
};

// The process's instance, owned by the library attach and detach.
extern std::atomic<CSlotInfoShareMemory*> g_pSlotInfoShareMemory;
