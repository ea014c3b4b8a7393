/*
 * Serves card files to several processes from one shared memory, going to the card only for what
 * is not there. ReadFile looks the file up under the cross-process lock, releases it for the card
 * command, then takes it again to store the whole file through SetFileInApp. WriteFile runs the
 * other way: card first, then an update of an entry that already exists. FindEntry, GetFileInApp
 * and SetFileInApp take no lock themselves and rely on the caller's. The object itself is a
 * singleton with its own process-local mutex, which is separate from the lock on the entries.
 */
#include "device/FileInAppShareMemory.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "device/Device.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

// Offsets go to the card as u16.
constexpr uint32_t kMaxCardOffset = 0xFFFF;
// One more than the highest offset: the last byte of a file of 0x10000 bytes lies at 0xFFFF.
constexpr uint32_t kMaxCardFileLen = 0x10000;

// The upper bound is what keeps later compares and copies of the serial number inside the 34 bytes
// of abSN.
bool IsSNUsable(const char* pSN, uint32_t ulSNLen) {
  return pSN != nullptr && ulSNLen != 0 && ulSNLen <= kFileInAppMaxSNLen;
}

// The lengths are compared before the bytes, so memcmp runs over the caller's length, which must
// already have passed IsSNUsable. A stored length of 50 equals no such length and is never used to
// read.
bool SNMatches(const SFileInAppEntry& entry, const char* pSN, uint32_t ulSNLen) {
  return entry.dwUsed != 0 && entry.dwSNLen == ulSNLen && std::memcmp(entry.abSN, pSN, ulSNLen) == 0;
}

// The file length of an entry as far as its data field holds it.
uint32_t CachedLength(const SFileInAppEntry& entry) {
  // Copied to a local so that the test and the result use one value. A stored 5000 gives 2652, a
  // stored 100 gives 100.
  const uint32_t dwFileLen = entry.dwFileLen;
  return dwFileLen < kFileInAppDataSize ? dwFileLen : kFileInAppDataSize;
}

std::mutex g_fileInAppLock;  // guards the singleton
CFileInAppShareMemory* g_pFileInAppShareMemory = nullptr;
// The comma expression runs the registration during static initialisation and leaves true as the
// value; the variable has no other use.
[[maybe_unused]] const bool g_bForkHandlersRegistered =
    (plat::RegisterForkHandlersOf<&g_fileInAppLock>(plat::EForkOrder::kFileInApp), true);

}  // namespace

bool CFileInAppShareMemory::OpenMemory() {
  if (Open() != 1) {
    QVLOG_ERR("QVCreateFileMapping %s Failed. ErrorCode = %d", kFileInAppShareMemoryName, errno);
    return false;
  }
  CAutoLock lock(*this);
  if (!lock.Locked()) {
    QVLOG_ERR("CFileInAppShareMemory Lock Failed. ErrorCode = %d", errno);
    return false;
  }
  // Only a memory that nobody set up yet reads 0 here: it came back zeroed.
  if (Memory()->dwInitialised == 0) Memory()->dwInitialised = 1;
  return true;
}

QVRESULT CFileInAppShareMemory::Lock() {
  // The base class must be named here: a plain Lock() would call this method again without end.
  // Unlock does the same.
  if (CShareMemoryBase::Lock()) return QVR_OK;
  QVLOG_ERR("CFileInAppShareMemory Lock Failed. ErrorCode = %d", errno);
  return QVR_FAILED;
}

void CFileInAppShareMemory::Unlock() { CShareMemoryBase::Unlock(); }

// The pointer leads straight into the shared memory, so it may be used only while the lock it was
// found under is still held.
SFileInAppEntry* CFileInAppShareMemory::FindEntry(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                                  uint16_t wFileID) const {
  for (SFileInAppEntry& entry : Memory()->entries) {
    if (SNMatches(entry, pSN, ulSNLen) && entry.wAppID == wAppID && entry.wFileID == wFileID) return &entry;
  }
  return nullptr;
}

QVRESULT CFileInAppShareMemory::GetFileInApp(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                             uint16_t wFileID, uint8_t* pbOut, uint32_t ulOffset,
                                             uint32_t ulLen) const {
  if (ulSNLen == 0 || ulLen == 0) {
    QVLOG_ERR("dwSNLen = %d, dwLen = %d.", ulSNLen, ulLen);
    return QVR_INVALID_PARAM;
  }
  if (!IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  const SFileInAppEntry* pEntry = FindEntry(pSN, ulSNLen, wAppID, wFileID);
  if (pEntry == nullptr) return QVR_NOT_IN_CACHE;
  const uint32_t dwFileLen = CachedLength(*pEntry);
  // The sum is made in 64 bits because it could wrap in 32: offset 0xFFFFFFFF with length 2 would
  // end at 1 and pass.
  if (uint64_t{ulOffset} + ulLen > dwFileLen) {
    QVLOG_ERR("dwOffset = %d, dwLen = %d, pbFileInAppInfo->dwFileLen = %d.", ulOffset, ulLen, dwFileLen);
    return QVR_INVALID_PARAM;
  }
  std::memcpy(pbOut, pEntry->abData + ulOffset, ulLen);
  return QVR_OK;
}

// Updates an entry in place or, if allowed, fills a free one. The serial number is not checked
// here: ReadFile has had it checked by GetFileInApp, WriteFile by IsSNUsable.
QVRESULT CFileInAppShareMemory::SetFileInApp(const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                             uint16_t wFileID, const uint8_t* pbData, uint32_t ulOffset,
                                             uint32_t ulLen, bool bMayCreate) {
  const uint64_t ullEnd = uint64_t{ulOffset} + ulLen;
  SFileInAppEntry* pEntry = FindEntry(pSN, ulSNLen, wAppID, wFileID);
  if (pEntry != nullptr) {
    // An update never lengthens an entry. With 100 bytes cached, offset 90 takes 10 bytes but not
    // 11.
    if (ullEnd > CachedLength(*pEntry)) return QVR_INVALID_PARAM;
    std::memcpy(pEntry->abData + ulOffset, pbData, ulLen);
    return QVR_OK;
  }
  if (!bMayCreate) return QVR_NOT_IN_CACHE;
  if (ullEnd > kFileInAppMaxFileLen) return QVR_INVALID_PARAM;
  // The first free slot is taken and no used one is given up for it. With all 64 in use the loop
  // ends and the file stays uncached.
  for (SFileInAppEntry& entry : Memory()->entries) {
    if (entry.dwUsed != 0) continue;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSNLen = ulSNLen;
    std::memcpy(entry.abSN, pSN, ulSNLen);
    entry.wFileID = wFileID;
    entry.wAppID = wAppID;
    // The end of the range becomes the file length, so a new entry is right only for a whole file
    // from offset 0, which is what ReadFile passes.
    entry.dwFileLen = static_cast<uint32_t>(ullEnd);
    std::memcpy(entry.abData + ulOffset, pbData, ulLen);
    // Lookups and the search for a free slot go by this flag, so it is set after the other fields
    // are in place.
    entry.dwUsed = 1;
    return QVR_OK;
  }
  return QVR_NOT_IN_CACHE;
}

QVRESULT CFileInAppShareMemory::ReadFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                         uint16_t wFileID, uint8_t* pbOut, uint32_t ulOffset, uint32_t* pulLen,
                                         uint32_t* pulFileSize) {
  if (pbOut == nullptr || pulLen == nullptr || pulFileSize == nullptr) return QVR_INVALID_PARAM;
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  const uint32_t ulLen = *pulLen;
  {
    CAutoLock lock(*this);
    if (!lock.Locked()) return QVR_FAILED;
    QVRESULT rv = GetFileInApp(pSN, ulSNLen, wAppID, wFileID, pbOut, ulOffset, ulLen);
    // Anything but a miss ends the read here, so a range error on a cached file does not reach the
    // card. A bad serial number also leaves here.
    if (rv != QVR_NOT_IN_CACHE) return rv;
  }

  // These checks come after the lookup because a hit needs neither a device nor a file size.
  const uint32_t ulFileSize = *pulFileSize;
  if (pDevice == nullptr || ulFileSize == 0 || ulFileSize > kMaxCardFileLen) return QVR_INVALID_PARAM;
  // The whole file; straight into the caller's buffer when that is what was asked for.
  const bool bWhole = ulOffset == 0 && ulLen == ulFileSize;
  std::unique_ptr<uint8_t[]> pbOwn;
  if (!bWhole) {
    pbOwn.reset(new (std::nothrow) uint8_t[ulFileSize]);
    if (pbOwn == nullptr) return QVR_NO_MEMORY;
  }
  uint8_t* pbFile = bWhole ? pbOut : pbOwn.get();
  uint32_t ulRead = ulFileSize;
  QVRESULT rv = pDevice->ReadFile(wFileID, 0, pbFile, &ulRead, 1);
  // A count above the buffer size is refused before it can serve as a length for the copies below.
  if (rv == QVR_OK && ulRead > ulFileSize) rv = QVR_DATA_ERROR;
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice-ReadFile failed. rv = 0x%08x", rv);
    return rv;
  }
  *pulFileSize = ulRead;
  if (ulRead > kFileInAppMaxFileLen) {
    QVLOG_ERR("CFileInAppShareMemory-GetFileInApp failed. rv = 0x%08x", QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  // An empty file gets no entry, so the next read asks the card again.
  if (ulRead != 0) {
    // Not being cached does not fail a read that the card served.
    CAutoLock lock(*this);
    // The lock was free during the card command, so another process may have cached the file
    // meanwhile. SetFileInApp looks again and then updates that entry instead of adding a second
    // one.
    rv = lock.Locked() ? SetFileInApp(pSN, ulSNLen, wAppID, wFileID, pbFile, 0, ulRead, true) : QVR_FAILED;
    if (rv != QVR_OK) QVLOG_ERR("CFileInAppShareMemory-GetFileInApp failed. rv = 0x%08x", rv);
  }
  if (bWhole) {
    *pulLen = ulRead;
    return QVR_OK;
  }
  // The range is held against what the card gave, not the size the caller stated: if 500 were
  // expected and 300 came, offset 290 with length 20 ends at 310 and is refused.
  if (uint64_t{ulOffset} + ulLen > ulRead) {
    QVLOG_ERR("dwOffset = %d, dwLen = %d, pbFileInAppInfo->dwFileLen = %d.", ulOffset, ulLen, ulRead);
    return QVR_INVALID_PARAM;
  }
  std::memcpy(pbOut, pbFile + ulOffset, ulLen);
  return QVR_OK;
}

QVRESULT CFileInAppShareMemory::WriteFile(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint16_t wAppID,
                                          uint16_t wFileID, const uint8_t* pbData, uint32_t ulOffset,
                                          uint32_t ulLen) {
  // The offset limit keeps the cast to u16 below exact; 0x10000 would turn into 0 and write the
  // start of the file.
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
  CAutoLock lock(*this);
  // QVR_FAILED at this point comes after a successful card write, so it does not mean that the
  // card is unchanged.
  if (!lock.Locked()) return QVR_FAILED;
  // No entry may be created here, since a write brings only a range and an entry stands for the
  // whole file.
  rv = SetFileInApp(pSN, ulSNLen, wAppID, wFileID, pbData, ulOffset, ulLen, false);
  if (rv == QVR_NOT_IN_CACHE) return QVR_OK;  // nothing cached, nothing stale
  if (rv != QVR_OK) {
    // The card now holds bytes the entry cannot: it must not be served again.
    if (SFileInAppEntry* pEntry = FindEntry(pSN, ulSNLen, wAppID, wFileID)) std::memset(pEntry, 0, sizeof *pEntry);
    QVLOG_ERR("CFileInAppShareMemory-GetFileInApp failed. rv = 0x%08x", rv);
  }
  return rv;
}

QVRESULT CFileInAppShareMemory::RemoveDevice(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) {
  if (!IsOpen()) return QVR_NOT_INITIALIZED;
  if (Memory()->dwInitialised == 0) return QVR_SHAREMEM_NOT_READY;
  if (!IsSNUsable(pSN, ulSNLen)) return QVR_INVALID_PARAM;
  CAutoLock lock(*this);
  if (!lock.Locked()) return QVR_FAILED;
  // The loop runs to the end because one token can have an entry for each of several files.
  // Finding none is still QVR_OK.
  for (SFileInAppEntry& entry : Memory()->entries) {
    if (SNMatches(entry, pSN, ulSNLen) && (wAppID == 0 || entry.wAppID == wAppID)) {
      std::memset(&entry, 0, sizeof entry);
    }
  }
  return QVR_OK;
}

IFileInAppShareMemory* GetFileInAppShareMemory() {
  std::lock_guard<std::mutex> lock(g_fileInAppLock);
  if (g_pFileInAppShareMemory == nullptr) {
    g_pFileInAppShareMemory = new (std::nothrow) CFileInAppShareMemory();
    // The result is not looked at: an object that failed to open is kept and handed out, and later
    // calls do not try to open it again.
    if (g_pFileInAppShareMemory != nullptr) g_pFileInAppShareMemory->OpenMemory();
  }
  return g_pFileInAppShareMemory;
}

// Pointers handed out earlier are dead after this. Clearing the global lets the next
// GetFileInAppShareMemory make a new object.
void ReleaseFileInAppShareMemory() {
  std::lock_guard<std::mutex> lock(g_fileInAppLock);
  delete g_pFileInAppShareMemory;
  g_pFileInAppShareMemory = nullptr;
}
