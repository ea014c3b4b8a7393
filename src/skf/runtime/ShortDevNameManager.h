#pragma once
// CShortDevNameManager: the short device names ("QUORVANT_HKEY0") that every
// process gives a token, kept in one named shared memory.
//
// The table only maps names to device paths; it never opens anything. A path
// read from it is handed to the device factory, which opens only devices it
// enumerated itself, so whoever can write the table can at worst swap two
// names, never make the library open an arbitrary file.
//
// Eight entries, each a short name and a device path. A name is "QUORVANT",
// a kind suffix from the path (case-sensitive: "disk" or "cdrom" give
// "_UKEY", "hid" "_HKEY", a drive letter with a colon "_SDKEY") and the
// entry's index. A path of another kind, one that does not fit the entry
// (127 characters at most), or a ninth token gets no name and is listed by
// its path.
//
// Every operation runs under the table's mutex, shared by all processes and
// recursive per thread. A failed wait lets the operation run without it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/ShareMemoryBase.h"

#pragma pack(push, 1)
struct ShortDevNameEntry {
  char szShortName[20];  // NUL-terminated
  char szDevPath[128];   // NUL-terminated
};
struct ShortDevNameTable {
  uint8_t bInitialized;  // set by the first assignment, never cleared
  uint8_t bUsed[8];
  ShortDevNameEntry entries[8];
};
#pragma pack(pop)
static_assert(sizeof(ShortDevNameEntry) == 148);
static_assert(sizeof(ShortDevNameTable) == 1193);
static_assert(offsetof(ShortDevNameTable, entries) == 9);

inline constexpr const char* SHORT_DEV_NAME_SHARE_MEMORY =
    "QVNT09F13C65-A547-47a5-9CAD-C514A96A85D0ShortDevNameShareMemory";
inline constexpr const char* SHORT_DEV_NAME_SHARE_MEMORY_MUTEX =
    "QVNT09F13C65-23BD-48fe-8754-F27551B47672ShortDevNameShareMemoryMutex";

class CShortDevNameManager : public CShareMemoryBase<CShortDevNameManager> {
 public:
  CShortDevNameManager() = default;
  ~CShortDevNameManager() override = default;

  // The process's table: made and opened once, on first use from any
  // thread. When the open failed the table stays closed: lookups find
  // nothing and no name is given.
  static CShortDevNameManager* GetInstance();
  // Detach: unmaps the table and closes its mutex; a later GetInstance
  // opens it again.
  static void DestroyInstance();

  uint32_t GetSize() override { return sizeof(ShortDevNameTable); }
  const char* GetName() override { return SHORT_DEV_NAME_SHARE_MEMORY; }
  const char* GetMutexName() override { return SHORT_DEV_NAME_SHARE_MEMORY_MUTEX; }

  // The short name of a path, given the lowest free entry when it has none
  // yet. The lookup and the assignment run under one hold of the mutex, so
  // two processes naming the same new token agree on one entry. With
  // pShortName, true also fills it.
  bool GetShortDevName(const std::string& devPath, std::string* pShortName);
  // Lookups only.
  bool GetShortDevNameByLongName(const std::string& devPath, std::string* pShortName);
  bool IsDevNameRegistered(const std::string& devPath);
  // The path named shortName. Callers take an unknown name as a path.
  bool GetDevPathByShortName(const std::string& shortName, std::string* pDevPath);
  // Frees the entry of a path (zeroed, flag cleared).
  void ReleaseSlot(const std::string& devPath);
  // The first free entry, -1 when all are used. Call with the lock held.
  int32_t FindFreeSlot();

  // The table's mutex, for callers that read several names as one (device
  // listing). Recursive per thread. False when it could not be had.
  bool Lock() { return CShareMemoryBase::Lock(); }
  void Unlock() { CShareMemoryBase::Unlock(); }

 private:
  ShortDevNameTable* Table() { return reinterpret_cast<ShortDevNameTable*>(m_pView); }
  // The first used entry whose path is devPath, -1 when none. Lock held.
  int32_t FindByPath(const std::string& devPath);
};
