/*
 * File and folder access for data that belongs to the effective user, with two kinds of lock
 * between processes. CPrivateFolder checks a folder and keeps it open, and CLockedFile opens files
 * relative to that descriptor, holding an exclusive lock until it is closed. CAppendFile and
 * CFileLock work on plain paths through OpenOwnFile, which turns away files of other users. Each
 * of these classes owns one descriptor, with -1 for none, and opening again first closes the old
 * one.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/System.h"

namespace plat {
namespace {

// Asks the descriptor rather than the path, so the answer stays true for the opened file even if
// the name is changed meanwhile.
bool IsOwnRegularFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

int OpenOwnFile(const std::string& path, int flags) {
  int fd = -1;
  do {
    // Mode 0600 counts only when the file is made here; an existing file keeps its mode.
    fd = open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && !IsOwnRegularFile(fd)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

EFolderState CheckOwnFolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Missing means that the path or a part of it does not exist. Other errors, such as a folder
    // that may not be searched, count as refused, so that the caller does not take them for a free
    // name.
    return errno == ENOENT || errno == ENOTDIR ? EFolderState::kMissing : EFolderState::kRefused;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() ? EFolderState::kOwn : EFolderState::kRefused;
}

EMakeFolder MakeOwnFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return EMakeFolder::kMade;
  // Says only that the name is taken: it may be a file or another user's folder, so the caller
  // still has to check it.
  if (errno == EEXIST) return EMakeFolder::kExists;
  return errno == ENOENT ? EMakeFolder::kNoParent : EMakeFolder::kFailed;
}

bool GetFileSize(const std::string& path, int64_t& llSize) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  llSize = st.st_size;
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Removes a symbolic link itself, not its target; a failure is not reported.
void RemoveFile(const std::string& path) { unlink(path.c_str()); }

// An existing target is replaced in one step, and both names must lie on the same file system.
bool RenameFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

std::string GetUserLogBase() {
  // secure_getenv gives null in a program that runs with raised rights, such as a set-user-ID one,
  // so the home folder decides there. A relative path is ignored too.
  const char* state = secure_getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  std::string home = GetUserHome();
  return home.empty() ? std::string() : home + "/.cache";
}

std::string GetUserCacheBase() {
  const char* cache = secure_getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return cache;
  std::string home = GetUserHome();
  return home.empty() ? std::string() : home + "/.cache";
}

bool CPrivateFolder::Open(const std::string& path) {
  Close();
  if (path.empty()) return false;
  // The results of making the folder need no check of their own, as the open below decides. At
  // most one missing parent is made: for "/home/u/.cache/app" first ".cache", then "app".
  if (MakeOwnFolder(path) == EMakeFolder::kNoParent) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && MakeOwnFolder(path.substr(0, slash)) == EMakeFolder::kMade) {
      MakeOwnFolder(path);
    }
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // No right may be given to group or others: mode 0700 passes, while 0750 leaves 050 under the
  // mask and is refused.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return false;
  }
  m_handle = fd;
  m_path = path;
  return true;
}

void CPrivateFolder::Close() {
  if (m_handle >= 0) close(static_cast<int>(m_handle));
  m_handle = -1;
  m_path.clear();
}

// Only joins text, so the result is looked up anew when used, unlike Remove, which goes through
// the open folder.
std::string CPrivateFolder::PathOf(const std::string& name) const { return m_path + "/" + name; }

void CPrivateFolder::Remove(const std::string& name) const {
  if (m_handle >= 0) unlinkat(static_cast<int>(m_handle), name.c_str(), 0);
}

EOpenFile CLockedFile::Open(const CPrivateFolder& folder, const std::string& name, bool bCreate) {
  Close();
  if (folder.m_handle < 0) return EOpenFile::kFailed;
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (bCreate ? O_CREAT : 0);
  int fd;
  do {
    fd = openat(static_cast<int>(folder.m_handle), name.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? EOpenFile::kMissing : EOpenFile::kFailed;
  // Stored before the checks so that Close releases the descriptor on each failure below.
  m_handle = fd;
  if (!IsOwnRegularFile(fd)) {
    Close();
    return EOpenFile::kFailed;
  }
  // An open-file-description lock: threads of this process that open the
  // file themselves wait for it too.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  // The start and length stay zero from the initialiser, and a length of zero covers the whole
  // file however far it grows.
  lock.l_whence = SEEK_SET;
  int rc;
  do {
    // Waits until the present holder lets go; a signal only restarts the wait.
    rc = fcntl(fd, F_OFD_SETLKW, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Close();
    return EOpenFile::kFailed;
  }
  return EOpenFile::kOpened;
}

void CLockedFile::Close() {
  if (m_handle >= 0) close(static_cast<int>(m_handle));
  m_handle = -1;
}

bool CLockedFile::GetSize(uint64_t& ullSize) const {
  struct stat st {};
  if (m_handle < 0 || fstat(static_cast<int>(m_handle), &st) != 0) return false;
  ullSize = static_cast<uint64_t>(st.st_size);
  return true;
}

// Returns the bytes read, fewer than nLen only at the end of the file: 100 bytes asked at offset
// 80 of a 120-byte file give 40. An error gives -1 even when some bytes had already arrived.
int64_t CLockedFile::ReadAt(uint64_t ullOffset, void* pData, size_t nLen) const {
  if (m_handle < 0) return -1;
  size_t nDone = 0;
  while (nDone < nLen) {
    const ssize_t n = pread(static_cast<int>(m_handle), static_cast<char*>(pData) + nDone, nLen - nDone,
                            static_cast<off_t>(ullOffset + nDone));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    nDone += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(nDone);
}

bool CLockedFile::WriteAt(uint64_t ullOffset, const void* pData, size_t nLen) const {
  if (m_handle < 0) return false;
  size_t nDone = 0;
  while (nDone < nLen) {
    const ssize_t n = pwrite(static_cast<int>(m_handle), static_cast<const char*>(pData) + nDone, nLen - nDone,
                             static_cast<off_t>(ullOffset + nDone));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, or the loop might never end. Bytes written before a failure stay in
    // the file.
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

// Can also lengthen the file; the added part reads as zeros.
bool CLockedFile::Truncate(uint64_t ullSize) const {
  return m_handle >= 0 && ftruncate(static_cast<int>(m_handle), static_cast<off_t>(ullSize)) == 0;
}

bool CAppendFile::Open(const std::string& path) {
  Close();
  // Only an interrupted open is worth another try: every other error stays
  // for as long as the caller's lock would be held.
  const int fd = OpenOwnFile(path, O_WRONLY | O_APPEND);
  if (fd < 0) return false;
  m_handle = fd;
  return true;
}

bool CAppendFile::WriteAll(const char* pData, size_t nLen) {
  if (m_handle < 0) return false;
  while (nLen > 0) {
    // The file is open with O_APPEND, so each write lands at the current end even when others
    // append too. A text that needs several writes can have another writer's bytes in between.
    ssize_t n = write(static_cast<int>(m_handle), pData, nLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    pData += n;
    nLen -= static_cast<size_t>(n);
  }
  return true;
}

void CAppendFile::Close() {
  if (m_handle >= 0) close(static_cast<int>(m_handle));
  m_handle = -1;
}

bool CFileLock::Lock(const std::string& path) {
  Unlock();
  // Someone may remove the lock file while we wait for it; whoever opens the
  // name afterwards gets a new file and would not exclude us. After locking,
  // the name must still lead to the file we hold.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = OpenOwnFile(path, O_RDWR);
    if (fd < 0) return false;
    m_handle = fd;
    int rc = 0;
    do {
      // The lock belongs to this open of the file, so a second CFileLock in the same process waits
      // as well.
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      Unlock();
      return false;
    }
    struct stat held {};
    struct stat named {};
    // Device and inode together identify a file. If the name is gone or leads elsewhere, the lock
    // is dropped and the new file tried, up to three times before giving up.
    if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return true;
    }
    Unlock();
  }
  return false;
}

void CFileLock::Unlock() {
  // Closing the only descriptor of the open file drops the flock.
  if (m_handle >= 0) close(static_cast<int>(m_handle));
  m_handle = -1;
}

}  // namespace plat
