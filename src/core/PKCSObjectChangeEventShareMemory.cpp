/*
 * Stores, reads, tests and drops change times by scanning a small table of fixed records in shared
 * memory. Each public operation takes the lock before FindLocked or a record access, since the
 * view is shared with other processes. Numbers are loaded and stored as little-endian words at
 * byte offsets, so no struct padding enters the layout.
 */
#include "core/PKCSObjectChangeEventShareMemory.h"

#include <cstring>

#include "core/ProcessInstance.h"
#include "crypto/ByteOrder.h"
#include "runtime/QvErrors.h"

std::atomic<CPKCSObjectChangeEventShareMemory*> g_pObjectChangeEventShareMemory{nullptr};

namespace {

// Offsets count from the start of a record: the time of record 2 lies at 2 * 44 + 40 = 128 in the
// memory.
constexpr uint32_t kUsedOffset = 0;
constexpr uint32_t kSNOffset = 4;
constexpr uint32_t kTimeOffset = 40;

// True, with its length, for a serial number that fits a record with its
// terminating zero; a null or longer one is never stored or found.
bool FitsRecord(const char* szSN, size_t* pnLen) {
  if (szSN == nullptr) return false;
  *pnLen = strnlen(szSN, kObjectChangeSNSize);
  return *pnLen < kObjectChangeSNSize;
}

}  // namespace

CPKCSObjectChangeEventShareMemory* GetPKCSObjectChangeEventShareMemory() {
  return InstanceMadeOnFirstUse(g_pObjectChangeEventShareMemory);
}

// The caller holds the lock and passes the length FitsRecord gave, at most 35. With duplicates the
// lowest index wins.
int CPKCSObjectChangeEventShareMemory::FindLocked(const char* szSN, size_t nLen) const {
  for (uint32_t i = 0; i < kObjectChangeRecordCount; ++i) {
    const uint8_t* pRecord = Record(i);
    if (LoadLE32(pRecord + kUsedOffset) == 0) continue;
    // The stored text must end inside the field: one written without its
    // zero matches nothing.
    const char* pStored = reinterpret_cast<const char*>(pRecord + kSNOffset);
    // A field without a zero measures 36, which no nLen reaches. Comparing lengths first also
    // keeps "AB" from matching a stored "ABC".
    if (strnlen(pStored, kObjectChangeSNSize) == nLen && std::memcmp(pStored, szSN, nLen) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void CPKCSObjectChangeEventShareMemory::SetChangeTime(const char* szSN, uint32_t dwTime) {
  size_t nLen = 0;
  if (!FitsRecord(szSN, &nLen)) {
    // A null serial number is ignored silently; only one that is too long is logged.
    if (szSN != nullptr) {
      QVLOG_ERR("CPKCSObjectChangeEventShareMemory::SetChangeTime failed. rv = 0x%08x", QVR_INVALID_PARAM);
    }
    return;
  }
  CAutoLock lock(*this);
  if (!lock.Locked()) return;
  int nFree = -1;
  // The first free record is noted before the search, but it is used only when the serial number
  // has no record yet, so an update never makes a second one.
  for (uint32_t i = 0; i < kObjectChangeRecordCount; ++i) {
    if (LoadLE32(Record(i) + kUsedOffset) == 0) {
      nFree = static_cast<int>(i);
      break;
    }
  }
  int nFound = FindLocked(szSN, nLen);
  if (nFound >= 0) {
    StoreLE32(Record(static_cast<uint32_t>(nFound)) + kTimeOffset, dwTime);
    return;
  }
  if (nFree < 0) return;  // all eight in use: not recorded
  uint8_t* pRecord = Record(static_cast<uint32_t>(nFree));
  // Clearing the whole record supplies the zero after the serial number, as memcpy copies only its
  // nLen characters.
  std::memset(pRecord, 0, kObjectChangeRecordSize);
  std::memcpy(pRecord + kSNOffset, szSN, nLen);
  StoreLE32(pRecord + kTimeOffset, dwTime);
  // The used word is set last, so a record whose filling was cut short still counts as free.
  StoreLE32(pRecord + kUsedOffset, 1);
}

uint32_t CPKCSObjectChangeEventShareMemory::GetChangeTime(const char* szSN, uint32_t* pdwTime) {
  size_t nLen = 0;
  if (!FitsRecord(szSN, &nLen) || pdwTime == nullptr) return 0;
  CAutoLock lock(*this);
  if (!lock.Locked()) return 0;
  int nFound = FindLocked(szSN, nLen);
  if (nFound < 0) return 0;
  *pdwTime = LoadLE32(Record(static_cast<uint32_t>(nFound)) + kTimeOffset);
  return 1;
}

uint32_t CPKCSObjectChangeEventShareMemory::Exists(const char* szSN) {
  size_t nLen = 0;
  if (!FitsRecord(szSN, &nLen)) return 0;
  CAutoLock lock(*this);
  if (!lock.Locked()) return 0;
  return FindLocked(szSN, nLen) >= 0 ? 1 : 0;
}

uint32_t CPKCSObjectChangeEventShareMemory::Remove(const char* szSN) {
  CAutoLock lock(*this);
  if (!lock.Locked()) return 0;
  size_t nLen = 0;
  // A serial number that does not fit cannot have a record, so it takes the same path as one not
  // found and still answers 1.
  int nFound = FitsRecord(szSN, &nLen) ? FindLocked(szSN, nLen) : -1;
  if (nFound >= 0) std::memset(Record(static_cast<uint32_t>(nFound)), 0, kObjectChangeRecordSize);
  return 1;
}
