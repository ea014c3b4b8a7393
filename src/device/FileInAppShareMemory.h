#pragma once
// The file-in-app memory: small card files (container tables, records) that
// every process of the machine reads from one named shared memory instead of
// from the card. Entries are keyed by the token's serial number, the
// application and the file; a file is read whole from the card on its first
// read and served from the memory afterwards. Writes go to the card first
// and then into the entry.
//
// Layout, little-endian, shared with the sibling modules of the same core:
//   header   u32 initialised flag (1 once set up)
//   entry i  at 4 + 2704 * i, 64 entries: u32 used, u32 serial-number
//            length, serial number[34], u16 file id, u16 application id,
//            u16 unused, u32 file length, data[2652] from offset 0
//
// Other processes write this memory, so no length in it is trusted: a
// serial-number length above 34 never matches, a file length is cut to the
// data field before it bounds a copy. The memory holds no secret: only files
// that every process may read.
//
// A named mutex (the memory's name with "Mutex") guards it; it is recursive
// per thread, so a caller may hold Lock around several operations. An
// operation that cannot take it answers QVR_FAILED and touches nothing. Card
// commands run outside the lock.

#include <cstddef>
#include <cstdint>

#include "runtime/QvErrors.h"
#include "runtime/ShareMemoryBase.h"

class IDevice;

inline constexpr const char* kFileInAppShareMemoryName =
    "QVNT09F13C65-3645-4631-9CDB-E9FD45F2416EFILEINAPPShareMemory";
inline constexpr const char* kFileInAppShareMemoryMutexName =
    "QVNT09F13C65-3645-4631-9CDB-E9FD45F2416EFILEINAPPShareMemoryMutex";

inline constexpr uint32_t kFileInAppMaxSNLen = 34;
inline constexpr uint32_t kFileInAppEntryCount = 64;
inline constexpr uint32_t kFileInAppDataSize = 2652;
// A file is cached only when it ends at or before this byte.
inline constexpr uint32_t kFileInAppMaxFileLen = 2650;

struct SFileInAppEntry {
  uint32_t dwUsed;
  uint32_t dwSNLen;
  char abSN[kFileInAppMaxSNLen];
  uint16_t wFileID;
  uint16_t wAppID;
  uint16_t wUnused;
  uint32_t dwFileLen;
  uint8_t abData[kFileInAppDataSize];
};
struct SFileInAppMemory {
  uint32_t dwInitialised;
  SFileInAppEntry entries[kFileInAppEntryCount];
};
static_assert(sizeof(SFileInAppEntry) == 2704);
static_assert(offsetof(SFileInAppEntry, wFileID) == 42 && offsetof(SFileInAppEntry, dwFileLen) == 48 &&
              offsetof(SFileInAppEntry, abData) == 52);
static_assert(sizeof(SFileInAppMemory) == 173060);

class IFileInAppShareMemory {
 public:
  // ulLen bytes at ulOffset of a file whose whole size is *pulFileSize. On a
  // miss the whole file (*pulFileSize bytes from offset 0) is read from the
  // card and cached, and *pulFileSize becomes the number of bytes the card
  // gave; when the request was the whole file, *pulLen becomes that number
  // too. A read that succeeded on the card is served even when it cannot be
  // cached, except that a file of more than kFileInAppMaxFileLen bytes
  // answers QVR_INVALID_PARAM. A range outside a cached file is
  // QVR_INVALID_PARAM; card results come back unchanged.
  virtual QVRESULT ReadFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                            uint16_t wFileID, uint8_t* pbOut, uint32_t ulOffset, uint32_t* pulLen,
                            uint32_t* pulFileSize) = 0;
  // Writes the card file, then the cached copy when there is one. A range
  // that the cached copy cannot hold drops the entry (so that no stale copy
  // is served) and answers QVR_INVALID_PARAM, the card write having
  // succeeded. A file that is not cached stays uncached.
  virtual QVRESULT WriteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                             uint16_t wFileID, const uint8_t* pbData, uint32_t ulOffset, uint32_t ulLen) = 0;
  // Forgets the files of a token, of one application or of all with wAppID 0.
  virtual QVRESULT RemoveDevice(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) = 0;
  // 0, or QVR_FAILED when the mutex cannot be had; each 0 needs its Unlock.
  virtual QVRESULT Lock() = 0;
  virtual void Unlock() = 0;

 protected:
  // The object is the process's; ReleaseFileInAppShareMemory deletes it.
  virtual ~IFileInAppShareMemory() = default;
};

class CFileInAppShareMemory final : public IFileInAppShareMemory,
                                    private CShareMemoryBase<CFileInAppShareMemory> {
 public:
  CFileInAppShareMemory() = default;
  ~CFileInAppShareMemory() override = default;

  // Opens the memory and its mutex and marks a fresh memory initialised.
  // False, and every operation then answers QVR_NOT_INITIALIZED, when it
  // cannot.
  bool OpenMemory();

  QVRESULT ReadFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                    uint8_t* pbOut, uint32_t ulOffset, uint32_t* pulLen, uint32_t* pulFileSize) override;
  QVRESULT WriteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                     const uint8_t* pbData, uint32_t ulOffset, uint32_t ulLen) override;
  QVRESULT RemoveDevice(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) override;
  QVRESULT Lock() override;
  void Unlock() override;

  uint32_t GetSize() override { return sizeof(SFileInAppMemory); }
  const char* GetName() override { return kFileInAppShareMemoryName; }
  const char* GetMutexName() override { return kFileInAppShareMemoryMutexName; }

 private:
  SFileInAppMemory* Memory() const { return reinterpret_cast<SFileInAppMemory*>(m_pView); }
  // With the lock held: the entry of the file, or null.
  SFileInAppEntry* FindEntry(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID) const;
  // With the lock held: copies ulLen bytes at ulOffset of the cached file.
  QVRESULT GetFileInApp(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID, uint8_t* pbOut,
                        uint32_t ulOffset, uint32_t ulLen) const;
  // With the lock held: stores the range into the file's entry; without one,
  // into a free entry when bMayCreate (QVR_NOT_IN_CACHE when there is none).
  QVRESULT SetFileInApp(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                        const uint8_t* pbData, uint32_t ulOffset, uint32_t ulLen, bool bMayCreate);
};

// The process's memory, made and opened on the first call; null only when
// it cannot be allocated. ReleaseFileInAppShareMemory closes and deletes it.
IFileInAppShareMemory* GetFileInAppShareMemory();
void ReleaseFileInAppShareMemory();
