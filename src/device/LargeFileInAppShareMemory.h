#pragma once
// The large-file-in-app memory: card files too large to share (certificates,
// file directories) whose bytes each process keeps in a copy of its own,
// while one named shared memory says which copy is current. A process trusts
// its copy only while the MD5 of that whole copy equals the digest in the
// file's shared entry; a write by any process publishes the writer's digest,
// so every other process misses and reads the card again.
//
// Layout, little-endian, shared with the sibling modules of the same core:
//   header   u32 initialised flag (1 once set up)
//   entry i  at 4 + 68 * i, 256 entries: u32 used, u32 serial-number
//            length, serial number[34], u16 file id, u16 application id,
//            u16 unused, u32 data length, MD5[16] of the data as its last
//            writer holds it
//
// Nothing read from the memory bounds a copy: the bytes served are always
// the process's own copy, and an entry whose data length is not that copy's
// length is no hit. A serial-number length above 34 never matches.
//
// The At operations (ReadFileAt, WriteFileAt) work on the first
// kLargeFileInAppAtSize bytes of a file, such as a file directory whose
// entries are written one at a time. A partial write updates a copy only
// when that copy is current, and the new digest covers the whole copy; a
// stale or missing copy is never patched, the entry is dropped instead and
// the next read goes to the card. Ranges beyond the copy drop the entry too.
//
// A named mutex (the memory's name with "Mutex") guards the memory and the
// process's copies; it is recursive per thread. An operation that cannot
// take it answers QVR_FAILED. Card reads and writes run outside it; the card
// delete of DeleteFile runs inside it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/QvErrors.h"
#include "runtime/ShareMemoryBase.h"

class IDevice;

inline constexpr const char* kLargeFileInAppShareMemoryName =
    "QVNT09F13C65-3645-4631-9CDB-E9FD45F2416ELARGEFILEINAPPShareMemory";
inline constexpr const char* kLargeFileInAppShareMemoryMutexName =
    "QVNT09F13C65-3645-4631-9CDB-E9FD45F2416ELARGEFILEINAPPShareMemoryMutex";

inline constexpr uint32_t kLargeFileInAppMaxSNLen = 34;
inline constexpr uint32_t kLargeFileInAppEntryCount = 256;
inline constexpr uint32_t kLargeFileInAppDigestLen = 16;
// The size of the copies the At operations keep.
inline constexpr uint32_t kLargeFileInAppAtSize = 880;

struct SLargeFileInAppEntry {
  uint32_t dwUsed;
  uint32_t dwSNLen;
  char abSN[kLargeFileInAppMaxSNLen];
  uint16_t wFileID;
  uint16_t wAppID;
  uint16_t wUnused;
  uint32_t dwDataLen;
  uint8_t abMD5[kLargeFileInAppDigestLen];
};
struct SLargeFileInAppMemory {
  uint32_t dwInitialised;
  SLargeFileInAppEntry entries[kLargeFileInAppEntryCount];
};
static_assert(sizeof(SLargeFileInAppEntry) == 68);
static_assert(offsetof(SLargeFileInAppEntry, dwDataLen) == 48 && offsetof(SLargeFileInAppEntry, abMD5) == 52);
static_assert(sizeof(SLargeFileInAppMemory) == 17412);

class ILargeFileInAppShareMemory {
 public:
  // A file that starts with its length L (2 bytes, big-endian): the L bytes
  // after the prefix. pbOut null asks for L; *pulLen below L answers
  // QVR_BUFFER_TOO_SMALL; either way *pulLen becomes L. On a miss the
  // prefix and then L + 2 bytes are read from the card; a reply of another
  // length answers QVR_DATA_ERROR.
  virtual QVRESULT ReadFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                            uint16_t wFileID, uint8_t* pbOut, uint32_t* pulLen) = 0;
  // Writes the whole file (prefix included) from offset 0, then caches it;
  // a full memory answers QVR_NOT_IN_CACHE after the card write.
  virtual QVRESULT WriteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                             uint16_t wFileID, const uint8_t* pbData, uint32_t ulLen) = 0;
  // Writes ulLen bytes at ulOffset and updates a current copy; the result is
  // the card's.
  virtual QVRESULT WriteFileAt(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                               uint16_t wFileID, const uint8_t* pbData, uint32_t ulOffset, uint32_t ulLen) = 0;
  // The first *pulLen bytes of the file; on a miss read from the card,
  // *pulLen becoming the number of bytes read. A read that gives
  // kLargeFileInAppAtSize bytes is cached.
  virtual QVRESULT ReadFileAt(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                              uint16_t wFileID, uint8_t* pbOut, uint32_t* pulLen) = 0;
  // Forgets the files of a token, of one application or of all with wAppID 0.
  virtual QVRESULT RemoveDevice(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) = 0;
  // Deletes the card file under the lock and, when that succeeds, its entry.
  virtual QVRESULT DeleteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                              uint16_t wFileID) = 0;
  // Forgets one file, in every process: for a caller that changed or
  // deleted the card file by itself.
  virtual QVRESULT ForgetFile(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID) = 0;
  // 0, or QVR_FAILED when the mutex cannot be had; each 0 needs its Unlock.
  virtual QVRESULT Lock() = 0;
  virtual void Unlock() = 0;

 protected:
  // The object is the process's; ReleaseLargeFileInAppShareMemory deletes it.
  virtual ~ILargeFileInAppShareMemory() = default;
};

class CLargeFileInAppShareMemory final : public ILargeFileInAppShareMemory,
                                         private CShareMemoryBase<CLargeFileInAppShareMemory> {
 public:
  CLargeFileInAppShareMemory() = default;
  ~CLargeFileInAppShareMemory() override = default;

  // Opens the memory and its mutex and marks a fresh memory initialised.
  // False, and every operation then answers QVR_NOT_INITIALIZED, when it
  // cannot.
  bool OpenMemory();

  QVRESULT ReadFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                    uint8_t* pbOut, uint32_t* pulLen) override;
  QVRESULT WriteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                     const uint8_t* pbData, uint32_t ulLen) override;
  QVRESULT WriteFileAt(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                       const uint8_t* pbData, uint32_t ulOffset, uint32_t ulLen) override;
  QVRESULT ReadFileAt(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                      uint8_t* pbOut, uint32_t* pulLen) override;
  QVRESULT RemoveDevice(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) override;
  QVRESULT DeleteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                      uint16_t wFileID) override;
  QVRESULT ForgetFile(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID) override;
  QVRESULT Lock() override;
  void Unlock() override;

  uint32_t GetSize() override { return sizeof(SLargeFileInAppMemory); }
  const char* GetName() override { return kLargeFileInAppShareMemoryName; }
  const char* GetMutexName() override { return kLargeFileInAppShareMemoryMutexName; }

 private:
  // This process's copy of the file of one entry index.
  struct SLocalCopy {
    std::unique_ptr<uint8_t[]> pbData;  // null when there is none
    uint32_t ulLen = 0;
    uint8_t abMD5[kLargeFileInAppDigestLen] = {};
  };

  SLargeFileInAppMemory* Memory() const { return reinterpret_cast<SLargeFileInAppMemory*>(m_pView); }
  // With the lock held: the index of the file's entry, or -1.
  int FindEntry(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID) const;
  // With the lock held: the index of the file's entry when this process's
  // copy of it is current, else -1.
  int FindCurrent(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID) const;
  // With the lock held: the entry and the copy of index i are forgotten.
  void DropEntry(int i);
  // With the lock held: the file becomes this process's copy of data and
  // its digest the entry's, in the file's entry or a free one
  // (QVR_NOT_IN_CACHE when there is none).
  QVRESULT SetFileInApp(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                        const uint8_t* pbData, uint32_t ulLen);
  // With the lock held: the range goes into a current copy, whose new digest
  // is published; without a current copy that holds the range the entry is
  // dropped (QVR_NOT_IN_CACHE).
  QVRESULT SetFileInAppAt(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, uint16_t wFileID,
                          const uint8_t* pbData, uint32_t ulOffset, uint32_t ulLen);

  std::array<SLocalCopy, kLargeFileInAppEntryCount> m_copies;
};

// The process's memory, made and opened on the first call; null only when
// it cannot be allocated. ReleaseLargeFileInAppShareMemory closes and
// deletes it with its copies.
ILargeFileInAppShareMemory* GetLargeFileInAppShareMemory();
void ReleaseLargeFileInAppShareMemory();
