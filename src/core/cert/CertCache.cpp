/*
 * Keeps a per-serial-number file of fixed-size certificate records that is filled one record at a
 * time and emptied in one go. Each public method first checks the serial number, because it
 * becomes part of a file name, and then gets the folder through OpenFolder. Append and TakeAll go
 * on through OpenCache, which hands back the locked file with a size already checked; that size
 * places the next record and tells how many there are to read. Nothing is kept in memory between
 * calls, so the file is the only shared state.
 */
#include "core/cert/CertCache.h"

#include <cstring>

#include "platform/Files.h"
#include "runtime/Log.h"

namespace {

constexpr const char* kFilePrefix = "QVNT09F13C65-";
constexpr const char* kFileSuffix = ".certc";
constexpr uint32_t kMaxSNLen = 32;
constexpr uint8_t kSequence = 0x30;

// Looking at no more than 33 characters is enough to tell that a string is too long. Lower-case
// digits are refused, so one serial number cannot lead to two file names.
bool IsHexSN(const char* szSN) {
  if (szSN == nullptr) return false;
  const size_t n = strnlen(szSN, kMaxSNLen + 1);
  if (n == 0 || n > kMaxSNLen) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = szSN[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The folder, made when missing (its base too), of the user alone.
QVRESULT OpenFolder(plat::CPrivateFolder* pDir) {
  const std::string base = plat::GetUserCacheBase();
  if (base.empty()) {
    QVLOG_ERR("CertCache: the user has no home folder. rv = 0x%08x", QVR_FAILED);
    return QVR_FAILED;
  }
  const std::string folder = base + plat::kPathSeparators[0] + CCertCache::kFolderName;
  if (!pDir->Open(folder)) {
    QVLOG_ERR("CertCache: the folder %s is not the user's own. rv = 0x%08x", folder.c_str(), QVR_FAILED);
    return QVR_FAILED;
  }
  return QVR_OK;
}

std::string FileName(const char* szSN) { return std::string(kFilePrefix) + szSN + kFileSuffix; }

// The size of the locked file, when it is a whole number of records and no
// more than the cache holds.
bool RecordsSize(const plat::CLockedFile& file, uint64_t* pSize) {
  // With 2048-byte records 0 and 4096 pass, 5000 does not, and 204800 (100 records) is the largest
  // size accepted. A file just created has size 0 and so passes.
  if (!file.GetSize(*pSize)) return false;
  return *pSize % CCertCache::kRecordSize == 0 && *pSize <= uint64_t{CCertCache::kRecordSize} * CCertCache::kMaxRecords;
}

// The cache file of a serial number, open and locked whole, with a size
// of whole records; a file of another size is deleted (QVR_FAILED).
// Without bCreate a missing file is QVR_FILE_NOT_FOUND.
struct SOpenCache {
  // Members are destroyed in reverse order, so file goes before the dir it was opened in.
  plat::CPrivateFolder dir;
  plat::CLockedFile file;
  std::string name;
  uint64_t size = 0;
};

QVRESULT OpenCache(const char* szSN, bool bCreate, SOpenCache* pCache) {
  QVRESULT rv = OpenFolder(&pCache->dir);
  if (rv != QVR_OK) return rv;
  pCache->name = FileName(szSN);
  switch (pCache->file.Open(pCache->dir, pCache->name, bCreate)) {
    case plat::EOpenFile::kOpened:
      break;
    case plat::EOpenFile::kMissing:
      return QVR_FILE_NOT_FOUND;
    case plat::EOpenFile::kFailed:
      return QVR_FAILED;
  }
  if (!RecordsSize(pCache->file, &pCache->size)) {
    QVLOG_ERR("CertCache: %s has a size of %llu. Deleted.", pCache->name.c_str(),
              static_cast<unsigned long long>(pCache->size));
    pCache->dir.Remove(pCache->name);
    return QVR_FAILED;
  }
  return QVR_OK;
}

}  // namespace

QVRESULT CCertCache::FilePath(const char* szSN, std::string* pPath) {
  if (!IsHexSN(szSN)) return QVR_INVALID_PARAM;
  plat::CPrivateFolder dir;
  const QVRESULT rv = OpenFolder(&dir);
  if (rv != QVR_OK) return rv;
  *pPath = dir.PathOf(FileName(szSN));
  return QVR_OK;
}

QVRESULT CCertCache::Append(const char* szSN, const uint8_t* pbCert, uint32_t ulLen) {
  // The length limit also guards the memcpy into abRecord below.
  if (pbCert == nullptr || ulLen == 0 || ulLen > kRecordSize || !IsHexSN(szSN)) return QVR_INVALID_PARAM;
  SOpenCache cache;
  const QVRESULT rv = OpenCache(szSN, true, &cache);
  if (rv != QVR_OK) return rv;
  // Zero-filled first, so the bytes after a shorter certificate are padding and not stack
  // contents.
  uint8_t abRecord[kRecordSize] = {};
  std::memcpy(abRecord, pbCert, ulLen);
  // The checked size is the end of the file, and a whole record is written there, which keeps the
  // size a multiple of kRecordSize.
  if (!cache.file.WriteAt(cache.size, abRecord, sizeof abRecord)) {
    // A part of a record would make the whole file unreadable.
    if (!cache.file.Truncate(cache.size)) cache.dir.Remove(cache.name);
    return QVR_FAILED;
  }
  return QVR_OK;
}

QVRESULT CCertCache::TakeAll(const char* szSN, std::vector<std::vector<uint8_t>>* pCerts) {
  pCerts->clear();
  if (!IsHexSN(szSN)) return QVR_INVALID_PARAM;
  SOpenCache cache;
  const QVRESULT rv = OpenCache(szSN, false, &cache);
  // A token without a cache file has nothing registered, so this counts as success with an empty
  // list.
  if (rv == QVR_FILE_NOT_FOUND) return QVR_OK;
  if (rv != QVR_OK) return rv;
  const auto nRecords = static_cast<uint32_t>(cache.size / kRecordSize);
  for (uint32_t i = 0; i < nRecords; ++i) {
    uint8_t abRecord[kRecordSize] = {};
    const int64_t n = cache.file.ReadAt(uint64_t{i} * kRecordSize, abRecord, sizeof abRecord);
    if (n != static_cast<int64_t>(sizeof abRecord)) {
      QVLOG_ERR("  UnRegisterAndClearCertCacheByFileName failed.:Index:%d. dwReadLen = %d", i, static_cast<int>(n));
      continue;
    }
    if (abRecord[0] != kSequence) continue;
    uint32_t ulLen = 0;
    // The total length is the header plus the big-endian length in it: 30 82 03 10 gives 4 + 784 =
    // 788 bytes, and 30 81 C8 gives 3 + 200 = 203. Other forms leave ulLen at 0 and the record is
    // skipped.
    if (abRecord[1] == 0x82) {
      ulLen = 4 + ((uint32_t{abRecord[2]} << 8) | abRecord[3]);
    } else if (abRecord[1] == 0x81) {
      ulLen = 3 + abRecord[2];
    }
    if (ulLen == 0 || ulLen > kRecordSize) {
      QVLOG_ERR("  UnRegisterAndClearCertCacheByFileName %d failed.:", i);
      continue;
    }
    // The padding is cut off here because CX509Reader::Parse refuses bytes after the certificate.
    pCerts->emplace_back(abRecord, abRecord + ulLen);
  }
  // Reached after skipped records too, so their contents go with the file.
  cache.dir.Remove(cache.name);
  return QVR_OK;
}
