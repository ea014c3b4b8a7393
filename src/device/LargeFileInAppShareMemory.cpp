/*
 * Serves card files out of per-process copies and keeps the processes in step through digests in
 * one shared table. A read tries FindCurrent under the lock, goes to the card with the lock
 * released on a miss, and may store the result through SetFileInApp. A write reaches the card
 * first and then publishes a new digest, so copies held by other processes stop matching. Slot i
 * of the shared table and m_copies[i] belong together; both change in SetFileInApp, SetFileInAppAt
 * and DropEntry, which rely on the caller holding the lock and having checked the serial number.
 */
#include "device/LargeFileInAppShareMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "crypto/MD5.h"
#include "device/Device.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

// Offsets go to the card as u16.
constexpr uint32_t kMaxCardOffset = 0xFFFF;
// The prefix counts the data without itself: bytes 01 00 mean 256 data bytes and a file of 258.
constexpr uint32_t kLengthPrefixLen = 2;

// The upper bound keeps the serial number copied by SetFileInApp within abSN, which has no
// terminator; its length is stored beside it.
bool IsSNUsable(const char* pSN, uint32_t ulSNLen) {
  return pSN != nullptr && ulSNLen != 0 && ulSNLen <= kLargeFileInAppMaxSNLen;
}

void Digest(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbMD5) {
  CMD5 md5;
  md5.Init();
  md5.Update(pbData, ulLen);
  md5.Final(pbMD5);
}

bool IsZero(const uint8_t* pb, size_t n) {
  return std::all_of(pb, pb + n, [](uint8_t b) { return b == 0; });
}

// The L bytes after the prefix to the caller, or L alone.
QVRESULT ServePrefixed(const uint8_t* pbFile, uint32_t ulFileLen, uint8_t* pbOut, uint32_t* pulLen) {
  // Both call sites pass the prefix value plus 2, so this cannot wrap; an empty file gives 0.
  const uint32_t ulDataLen = ulFileLen - kLengthPrefixLen;
  // The capacity has to be saved first, because *pulLen is overwritten with the needed length even
  // when the call then fails.
  const uint32_t ulCap = *pulLen;
  *pulLen = ulDataLen;
  // A length query ends before the capacity check, so *pulLen may hold anything on entry.
  if (pbOut == nullptr) return QVR_OK;
  if (ulCap < ulDataLen) return QVR_BUFFER_TOO_SMALL;
  std::memcpy(pbOut, pbFile + kLengthPrefixLen, ulDataLen);
  return QVR_OK;
}

std::mutex g_largeFileInAppLock;  // guards the singleton
// The comma expression runs the registration during static initialisation; the flag itself is only
// there to be initialised.
[[maybe_unused]] const bool g_bForkHandlersRegistered =
    (plat::RegisterForkHandlersOf<&g_largeFileInAppLock>(plat::EForkOrder::kLargeFileInApp), true);
CLargeFileInAppShareMemory* g_pLargeFileInAppShareMemory = nullptr;

}  // namespace

bool CLargeFileInAppShareMemory::OpenMemory() {
  if (Open() != 1) {
    QVLOG_ERR("QVCreateFileMapping %s Failed. ErrorCode = %d", kLargeFileInAppShareMemoryName, errno);
    return false;
  }
  // The flag is tested and set under the named mutex, so processes that start together do not race
  // on it.
  CAutoLock lock(*this);
  if (!lock.Locked()) {
    QVLOG_ERR("CLargeFileInAppShareMemory Lock Failed. ErrorCode = %d", errno);
    return false;
  }
  // Only a memory that nobody set up yet reads 0 here: it came back zeroed.
  if (Memory()->dwInitialised == 0) Memory()->dwInitialised = 1;
  return true;
}

QVRESULT CLargeFileInAppShareMemory::Lock() {
  if (CShareMemoryBase::Lock()) return QVR_OK;
  QVLOG_ERR("CLargeFileInAppShareMemory Lock Failed. ErrorCode = %d", errno);
  return QVR_FAILED;
}

void CLargeFileInAppShareMemory::Unlock() { CShareMemoryBase::Unlock(); }

// Linear scan in which the stored length must equal the caller's before any serial-number byte is
// compared. The memcmp is therefore bounded by the caller's checked length, not by what the shared
// memory says.
int CLargeFileInAppShareMemory::FindEntry(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                          uint16_t wFileID) const {
  const SLargeFileInAppMemory* pMemory = Memory();
  for (int i = 0; i < static_cast<int>(kLargeFileInAppEntryCount); ++i) {
    const SLargeFileInAppEntry& entry = pMemory->entries[i];
    if (entry.dwUsed != 0 && entry.dwSNLen == ulSNLen && std::memcmp(entry.abSN, pSN, ulSNLen) == 0 &&
        entry.wAppID == wAppID && entry.wFileID == wFileID) {
      return i;
    }
  }
  return -1;
}

// Finding the entry is not enough: length and digest must also agree with the local copy. If
// another process rewrites an 880-byte file with other bytes of the same length, the length still
// matches but the digest does not, and the result is -1.
int CLargeFileInAppShareMemory::FindCurrent(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                            uint16_t wFileID) const {
  const int i = FindEntry(pSN, ulSNLen, wAppID, wFileID);
  if (i < 0) return -1;
  const SLargeFileInAppEntry& entry = Memory()->entries[i];
  const SLocalCopy& copy = m_copies[i];
  // The copy is null when another process cached the file but this one has not read it yet.
  if (copy.pbData == nullptr || entry.dwDataLen != copy.ulLen) return -1;
  // A zero digest counts as none published, so it must not match a copy whose digest is still at
  // its zero default.
  if (IsZero(entry.abMD5, sizeof entry.abMD5) || std::memcmp(entry.abMD5, copy.abMD5, sizeof copy.abMD5) != 0) {
    return -1;
  }
  return i;
}

// Clearing dwUsed frees the slot and makes the other processes miss in FindEntry. Their own copies
// at this index stay allocated, and the slot may later describe a different file; copies carry no
// file identity, so the length and digest test in FindCurrent is what keeps such a leftover from
// being served.
void CLargeFileInAppShareMemory::DropEntry(int i) {
  std::memset(&Memory()->entries[i], 0, sizeof(SLargeFileInAppEntry));
  m_copies[i] = SLocalCopy{};
}

QVRESULT CLargeFileInAppShareMemory::SetFileInApp(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                                  uint16_t wFileID, const uint8_t* pbData, uint32_t ulLen) {
  // An existing entry is reused so that a file does not end up in two slots; the first free slot
  // is taken only when there is none.
  int i = FindEntry(pSN, ulSNLen, wAppID, wFileID);
  SLargeFileInAppMemory* pMemory = Memory();
  if (i < 0) {
    for (int j = 0; j < static_cast<int>(kLargeFileInAppEntryCount) && i < 0; ++j) {
      if (pMemory->entries[j].dwUsed == 0) i = j;
    }
    // Nothing is evicted: with all slots in use, the new file stays uncached and the table is
    // unchanged.
    if (i < 0) return QVR_NOT_IN_CACHE;
  }
  SLocalCopy copy;
  copy.pbData.reset(new (std::nothrow) uint8_t[ulLen]);
  if (copy.pbData == nullptr) {
    // The card may hold other bytes than the entry's digest says by now.
    DropEntry(i);
    return QVR_NO_MEMORY;
  }
  std::memcpy(copy.pbData.get(), pbData, ulLen);
  copy.ulLen = ulLen;
  Digest(copy.pbData.get(), ulLen, copy.abMD5);

  SLargeFileInAppEntry& entry = pMemory->entries[i];
  // Clearing first removes the tail of a longer serial number left by an earlier file. dwUsed is
  // filled in last, after the fields it vouches for.
  std::memset(&entry, 0, sizeof entry);
  entry.dwSNLen = ulSNLen;
  std::memcpy(entry.abSN, pSN, ulSNLen);
  entry.wFileID = wFileID;
  entry.wAppID = wAppID;
  entry.dwDataLen = ulLen;
  std::memcpy(entry.abMD5, copy.abMD5, sizeof entry.abMD5);
  entry.dwUsed = 1;
  m_copies[i] = std::move(copy);
  return QVR_OK;
}

QVRESULT CLargeFileInAppShareMemory::SetFileInAppAt(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                                    uint16_t wFileID, const uint8_t* pbData, uint32_t ulOffset,
                                                    uint32_t ulLen) {
  // The two lookups tell apart a file without an entry, where nothing needs doing, from an entry
  // this process cannot patch, which has to be dropped.
  const int iEntry = FindEntry(pSN, ulSNLen, wAppID, wFileID);
  if (iEntry < 0) return QVR_NOT_IN_CACHE;  // nothing cached, nothing stale
  const int i = FindCurrent(pSN, ulSNLen, wAppID, wFileID);
  // Added in 64 bits, because an offset of 0xFFFF plus a length near 2^32 would wrap in 32 bits
  // and pass the range check.
  const uint64_t ullEnd = uint64_t{ulOffset} + ulLen;
  // With an 880-byte copy, 32 bytes at offset 848 end at 880 and fit; at offset 864 they end at
  // 896 and the entry is dropped.
  if (i < 0 || ullEnd > m_copies[i].ulLen || ullEnd > kLargeFileInAppAtSize) {
    // A copy that was not current, or cannot hold the range, must not be
    // patched into something that looks current.
    DropEntry(iEntry);
    return QVR_NOT_IN_CACHE;
  }
  SLocalCopy& copy = m_copies[i];
  std::memcpy(copy.pbData.get() + ulOffset, pbData, ulLen);
  // The digest is recomputed over the whole copy, since FindCurrent compares whole-file digests. A
  // patch cannot change the length, so dwDataLen stays as it is.
  Digest(copy.pbData.get(), copy.ulLen, copy.abMD5);
  std::memcpy(Memory()->entries[i].abMD5, copy.abMD5, sizeof copy.abMD5);
  return QVR_OK;
}

QVRESULT CLargeFileInAppShareMemory::ReadFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen,
                                              uint16_t wAppID, uint16_t wFileID, uint8_t* pbOut,
                                              uint32_t* pulLen) {
  if (pulLen == nullptr || !IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  {
    CAutoLock lock(*this);
    if (!lock.Locked()) return QVR_FAILED;
    const int i = FindCurrent(pSN, ulSNLen, wAppID, wFileID);
    // WriteFile accepts a single byte, so a copy may be too short to carry the prefix read below.
    if (i >= 0 && m_copies[i].ulLen >= kLengthPrefixLen) {
      const SLocalCopy& copy = m_copies[i];
      // Bytes 03 6E give 0x036E = 878, so the file takes 880 bytes with its prefix.
      const uint32_t ulFileLen = (uint32_t{copy.pbData[0]} << 8 | copy.pbData[1]) + kLengthPrefixLen;
      // A copy shorter than its prefix announces is no hit.
      if (ulFileLen <= copy.ulLen) return ServePrefixed(copy.pbData.get(), ulFileLen, pbOut, pulLen);
    }
  }

  // Checked only after the lookup, because a hit needs no device.
  if (pDevice == nullptr) return QVR_INVALID_PARAM;
  uint8_t abPrefix[kLengthPrefixLen];
  uint32_t ulRead = sizeof abPrefix;
  QVRESULT rv = pDevice->ReadFile(wFileID, 0, abPrefix, &ulRead, 1);
  // A short reply would leave part of abPrefix unset, and the length below would be computed from
  // it.
  if (rv == QVR_OK && ulRead != sizeof abPrefix) rv = QVR_DATA_ERROR;
  if (rv != QVR_OK) {
    QVLOG_ERR("CFileInAppShareMemory ReadFile-1 failed! rv = 0x%08x, FileID : 0x%4x", rv, wFileID);
    return rv;
  }
  const uint32_t ulFileLen = (uint32_t{abPrefix[0]} << 8 | abPrefix[1]) + kLengthPrefixLen;
  std::vector<uint8_t> file;
  try {
    file.resize(ulFileLen);
  } catch (const std::bad_alloc&) {
    QVLOG_ERR("CFileInAppShareMemory ReadFile-2 failed! rv = 0x%08x, FileID : 0x%4x", QVR_NO_MEMORY, wFileID);
    return QVR_NO_MEMORY;
  }
  // The whole file is fetched even when the caller only asks for the length, so the follow-up call
  // with a buffer can be served from the copy.
  ulRead = ulFileLen;
  rv = pDevice->ReadFile(wFileID, 0, file.data(), &ulRead, 1);
  if (rv == QVR_OK && ulRead != ulFileLen) rv = QVR_DATA_ERROR;
  if (rv != QVR_OK) {
    QVLOG_ERR("CFileInAppShareMemory ReadFile-2 failed! rv = 0x%08x, FileID : 0x%4x", rv, wFileID);
    return rv;
  }
  {
    // Not being cached does not fail a read that the card served.
    CAutoLock lock(*this);
    rv = lock.Locked() ? SetFileInApp(pSN, ulSNLen, wAppID, wFileID, file.data(), ulFileLen) : QVR_FAILED;
    if (rv != QVR_OK) QVLOG_ERR("CLargeFileInAppShareMemory-SetFileInApp failed. rv = 0x%08x", rv);
  }
  return ServePrefixed(file.data(), ulFileLen, pbOut, pulLen);
}

QVRESULT CLargeFileInAppShareMemory::ReadFileAt(IDevice* pDevice, const char* pSN, uint32_t ulSNLen,
                                                uint16_t wAppID, uint16_t wFileID, uint8_t* pbOut,
                                                uint32_t* pulLen) {
  if (pbOut == nullptr || pulLen == nullptr || !IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  const uint32_t ulLen = *pulLen;
  if (ulLen == 0) {
    QVLOG_ERR("CFileInAppShareMemory ReadFile-1 failed! rv = 0x%08x, FileID : 0x%4x", QVR_INVALID_PARAM, wFileID);
    return QVR_INVALID_PARAM;
  }
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  {
    CAutoLock lock(*this);
    if (!lock.Locked()) return QVR_FAILED;
    // A request above 880 bytes bypasses the copies: the entry is dropped and the card is read,
    // even if a longer copy stored by WriteFile could have answered.
    if (ulLen > kLargeFileInAppAtSize) {
      const int i = FindEntry(pSN, ulSNLen, wAppID, wFileID);
      if (i >= 0) DropEntry(i);
    } else {
      const int i = FindCurrent(pSN, ulSNLen, wAppID, wFileID);
      // A shorter request is served from the front of the copy, for example 100 of 880 bytes.
      // *pulLen already equals the number copied and stays untouched.
      if (i >= 0 && ulLen <= m_copies[i].ulLen) {
        std::memcpy(pbOut, m_copies[i].pbData.get(), ulLen);
        return QVR_OK;
      }
    }
  }

  if (pDevice == nullptr) return QVR_INVALID_PARAM;
  uint32_t ulRead = ulLen;
  QVRESULT rv = pDevice->ReadFile(wFileID, 0, pbOut, &ulRead, 1);
  // Unlike in ReadFile, a shorter reply is accepted and reported through *pulLen; only a reply
  // longer than the request is an error.
  if (rv == QVR_OK && ulRead > ulLen) rv = QVR_DATA_ERROR;
  if (rv != QVR_OK) {
    QVLOG_ERR("CFileInAppShareMemory ReadFile-2 failed! rv = 0x%08x, FileID : 0x%4x", rv, wFileID);
    return rv;
  }
  *pulLen = ulRead;
  // Only a copy of all kLargeFileInAppAtSize bytes is kept: a shorter read
  // does not say what the rest of the file holds.
  if (ulRead == kLargeFileInAppAtSize) {
    CAutoLock lock(*this);
    rv = lock.Locked() ? SetFileInApp(pSN, ulSNLen, wAppID, wFileID, pbOut, ulRead) : QVR_FAILED;
    if (rv != QVR_OK) QVLOG_ERR("CLargeFileInAppShareMemory-SetFileInApp failed. rv = 0x%08x", rv);
  }
  return QVR_OK;
}

QVRESULT CLargeFileInAppShareMemory::WriteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen,
                                               uint16_t wAppID, uint16_t wFileID, const uint8_t* pbData,
                                               uint32_t ulLen) {
  if (pDevice == nullptr || pbData == nullptr || ulLen == 0 || !IsSNUsable(pSN, ulSNLen)) {
    return QVR_INVALID_PARAM;
  }
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  QVRESULT rv = pDevice->WriteFile(wFileID, 0, pbData, ulLen, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice-WriteFile failed. rv = 0x%08x", rv);
    return rv;
  }
  // The card already holds the new bytes here, so a failure from this point on concerns the cache
  // and does not mean the write was refused.
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  rv = SetFileInApp(pSN, ulSNLen, wAppID, wFileID, pbData, ulLen);
  if (rv != QVR_OK) QVLOG_ERR("CLargeFileInAppShareMemory-GetFileInApp failed. rv = 0x%08x", rv);
  return rv;
}

QVRESULT CLargeFileInAppShareMemory::WriteFileAt(IDevice* pDevice, const char* pSN, uint32_t ulSNLen,
                                                 uint16_t wAppID, uint16_t wFileID, const uint8_t* pbData,
                                                 uint32_t ulOffset, uint32_t ulLen) {
  // The offset limit keeps the cast to uint16_t below from cutting off high bits and writing at
  // another place.
  if (pDevice == nullptr || pbData == nullptr || ulLen == 0 || ulOffset > kMaxCardOffset ||
      !IsSNUsable(pSN, ulSNLen)) {
    return QVR_INVALID_PARAM;
  }
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  QVRESULT rv = pDevice->WriteFile(wFileID, static_cast<uint16_t>(ulOffset), pbData, ulLen, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice-WriteFile failed. rv = 0x%08x", rv);
    return rv;
  }
  // The cache's own outcome is not the caller's: a copy that cannot take
  // the write is dropped, and the next read goes to the card.
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  SetFileInAppAt(pSN, ulSNLen, wAppID, wFileID, pbData, ulOffset, ulLen);
  return QVR_OK;
}

QVRESULT CLargeFileInAppShareMemory::DeleteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen,
                                                uint16_t wAppID, uint16_t wFileID) {
  if (pDevice == nullptr || !IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  // Held from before the card delete until the entry is gone, so no other process can find the
  // entry in between.
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  QVRESULT rv = pDevice->DeleteFile(wFileID);
  if (rv != QVR_OK) {
    QVLOG_ERR("CLargeFileInAppShareMemory-DeleteFile failed. rv = 0x%08x", rv);
    return rv;
  }
  const int i = FindEntry(pSN, ulSNLen, wAppID, wFileID);
  if (i >= 0) DropEntry(i);
  return QVR_OK;
}

QVRESULT CLargeFileInAppShareMemory::ForgetFile(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                                uint16_t wFileID) {
  if (!IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  const int i = FindEntry(pSN, ulSNLen, wAppID, wFileID);
  if (i >= 0) DropEntry(i);
  return QVR_OK;
}

QVRESULT CLargeFileInAppShareMemory::RemoveDevice(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) {
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  if (Memory()->dwInitialised == 0) return QVR_SHAREMEM_NOT_READY;
  if (!IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  const SLargeFileInAppMemory* pMemory = Memory();
  for (int i = 0; i < static_cast<int>(kLargeFileInAppEntryCount); ++i) {
    const SLargeFileInAppEntry& entry = pMemory->entries[i];
    // Application 0 acts as a wildcard here, while FindEntry compares it literally. Dropping
    // inside the loop is fine because entries are cleared in place and never shifted.
    if (entry.dwUsed != 0 && entry.dwSNLen == ulSNLen && std::memcmp(entry.abSN, pSN, ulSNLen) == 0 &&
        (wAppID == 0 || entry.wAppID == wAppID)) {
      DropEntry(i);
    }
  }
  return QVR_OK;
}

// An object whose OpenMemory failed is kept and returned too. Later calls do not retry the open;
// that takes a release and a new call.
ILargeFileInAppShareMemory* GetLargeFileInAppShareMemory() {
  std::lock_guard<std::mutex> lock(g_largeFileInAppLock);
  if (g_pLargeFileInAppShareMemory == nullptr) {
    g_pLargeFileInAppShareMemory = new (std::nothrow) CLargeFileInAppShareMemory();
    if (g_pLargeFileInAppShareMemory != nullptr) g_pLargeFileInAppShareMemory->OpenMemory();
  }
  return g_pLargeFileInAppShareMemory;
}

// Pointers handed out earlier dangle after this, so no caller may still be using the object.
void ReleaseLargeFileInAppShareMemory() {
  std::lock_guard<std::mutex> lock(g_largeFileInAppLock);
  delete g_pLargeFileInAppShareMemory;
  g_pLargeFileInAppShareMemory = nullptr;
}
