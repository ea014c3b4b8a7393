#include "core/cert/CertCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/System.h"
#include "runtime/Log.h"

namespace {

constexpr const char* kFilePrefix = "QVNT09F13C65-";
constexpr const char* kFileSuffix = ".certc";
constexpr uint32_t kMaxSNLen = 32;
constexpr uint8_t kSequence = 0x30;

// An open file descriptor closed when it goes.
class CFd {
 public:
  explicit CFd(int fd = -1) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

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

std::string CacheBase() {
  const char* szCache = secure_getenv("XDG_CACHE_HOME");
  if (szCache != nullptr && szCache[0] == '/') return szCache;
  std::string home = plat::GetUserHome();
  return home.empty() ? std::string() : home + "/.cache";
}

// Only a folder of the user's own that nobody else may enter.
bool IsPrivateFolder(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The folder, made when missing (its base too), opened without following
// a link.
QVRESULT OpenFolder(CFd* pDir, std::string* pPath) {
  const std::string base = CacheBase();
  if (base.empty()) {
    QVLOG_ERR("CertCache: the user has no home folder. rv = 0x%08x", QVR_FAILED);
    return QVR_FAILED;
  }
  const std::string folder = base + "/" + CCertCache::kFolderName;
  if (mkdir(folder.c_str(), 0700) != 0 && errno == ENOENT && mkdir(base.c_str(), 0700) == 0)
    mkdir(folder.c_str(), 0700);
  pDir->Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (pDir->Get() < 0 || !IsPrivateFolder(pDir->Get())) {
    QVLOG_ERR("CertCache: the folder %s is not the user's own. rv = 0x%08x", folder.c_str(), QVR_FAILED);
    return QVR_FAILED;
  }
  *pPath = folder;
  return QVR_OK;
}

std::string FileName(const char* szSN) { return std::string(kFilePrefix) + szSN + kFileSuffix; }

// The file in the folder, locked whole for as long as *pFile is open.
QVRESULT OpenLocked(int dirFd, const std::string& name, bool bCreate, CFd* pFile) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (bCreate ? O_CREAT : 0);
  int fd;
  do {
    fd = openat(dirFd, name.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? QVR_FILE_NOT_FOUND : QVR_FAILED;
  pFile->Reset(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return QVR_FAILED;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLKW, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? QVR_OK : QVR_FAILED;
}

// The size of the locked file, when it is a whole number of records and no
// more than the cache holds.
bool RecordsSize(int fd, uint64_t* pSize) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  *pSize = size;
  return size % CCertCache::kRecordSize == 0 && size <= uint64_t{CCertCache::kRecordSize} * CCertCache::kMaxRecords;
}

// The cache file of a serial number, open and locked whole, with a size
// of whole records; a file of another size is deleted (QVR_FAILED).
// Without bCreate a missing file is QVR_FILE_NOT_FOUND.
struct SOpenCache {
  CFd dir;
  CFd file;
  std::string name;
  uint64_t size = 0;
};

QVRESULT OpenCache(const char* szSN, bool bCreate, SOpenCache* pCache) {
  std::string folder;
  QVRESULT rv = OpenFolder(&pCache->dir, &folder);
  if (rv != QVR_OK) return rv;
  pCache->name = FileName(szSN);
  rv = OpenLocked(pCache->dir.Get(), pCache->name, bCreate, &pCache->file);
  if (rv != QVR_OK) return rv == QVR_FILE_NOT_FOUND ? rv : QVR_FAILED;
  if (!RecordsSize(pCache->file.Get(), &pCache->size)) {
    QVLOG_ERR("CertCache: %s has a size of %llu. Deleted.", pCache->name.c_str(),
              static_cast<unsigned long long>(pCache->size));
    unlinkat(pCache->dir.Get(), pCache->name.c_str(), 0);
    return QVR_FAILED;
  }
  return QVR_OK;
}

}  // namespace

QVRESULT CCertCache::FilePath(const char* szSN, std::string* pPath) {
  if (!IsHexSN(szSN)) return QVR_INVALID_PARAM;
  CFd dir;
  std::string folder;
  const QVRESULT rv = OpenFolder(&dir, &folder);
  if (rv != QVR_OK) return rv;
  *pPath = folder + "/" + FileName(szSN);
  return QVR_OK;
}

QVRESULT CCertCache::Append(const char* szSN, const uint8_t* pbCert, uint32_t ulLen) {
  if (pbCert == nullptr || ulLen == 0 || ulLen > kRecordSize || !IsHexSN(szSN)) return QVR_INVALID_PARAM;
  SOpenCache cache;
  const QVRESULT rv = OpenCache(szSN, true, &cache);
  if (rv != QVR_OK) return rv;
  uint8_t abRecord[kRecordSize] = {};
  std::memcpy(abRecord, pbCert, ulLen);
  const ssize_t n = pwrite(cache.file.Get(), abRecord, sizeof abRecord, static_cast<off_t>(cache.size));
  if (n != static_cast<ssize_t>(sizeof abRecord)) {
    // A part of a record would make the whole file unreadable.
    if (ftruncate(cache.file.Get(), static_cast<off_t>(cache.size)) != 0)
      unlinkat(cache.dir.Get(), cache.name.c_str(), 0);
    return QVR_FAILED;
  }
  return QVR_OK;
}

QVRESULT CCertCache::TakeAll(const char* szSN, std::vector<std::vector<uint8_t>>* pCerts) {
  pCerts->clear();
  if (!IsHexSN(szSN)) return QVR_INVALID_PARAM;
  SOpenCache cache;
  const QVRESULT rv = OpenCache(szSN, false, &cache);
  if (rv == QVR_FILE_NOT_FOUND) return QVR_OK;
  if (rv != QVR_OK) return rv;
  const auto nRecords = static_cast<uint32_t>(cache.size / kRecordSize);
  for (uint32_t i = 0; i < nRecords; ++i) {
    uint8_t abRecord[kRecordSize] = {};
    const ssize_t n = pread(cache.file.Get(), abRecord, sizeof abRecord, static_cast<off_t>(i) * kRecordSize);
    if (n != static_cast<ssize_t>(sizeof abRecord)) {
      QVLOG_ERR("  UnRegisterAndClearCertCacheByFileName failed.:Index:%d. dwReadLen = %d", i, static_cast<int>(n));
      continue;
    }
    if (abRecord[0] != kSequence) continue;
    uint32_t ulLen = 0;
    if (abRecord[1] == 0x82) {
      ulLen = 4 + ((uint32_t{abRecord[2]} << 8) | abRecord[3]);
    } else if (abRecord[1] == 0x81) {
      ulLen = 3 + abRecord[2];
    }
    if (ulLen == 0 || ulLen > kRecordSize) {
      QVLOG_ERR("  UnRegisterAndClearCertCacheByFileName %d failed.:", i);
      continue;
    }
    pCerts->emplace_back(abRecord, abRecord + ulLen);
  }
  unlinkat(cache.dir.Get(), cache.name.c_str(), 0);
  return QVR_OK;
}
