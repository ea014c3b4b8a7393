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

bool IsOwnRegularFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

int OpenOwnFile(const std::string& path, int flags) {
  int fd = -1;
  do {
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
    return errno == ENOENT || errno == ENOTDIR ? EFolderState::kMissing : EFolderState::kRefused;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() ? EFolderState::kOwn : EFolderState::kRefused;
}

EMakeFolder MakeOwnFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return EMakeFolder::kMade;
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

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

bool RenameFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

std::string GetUserLogBase() {
  const char* state = secure_getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  std::string home = GetUserHome();
  return home.empty() ? std::string() : home + "/.cache";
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
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      Unlock();
      return false;
    }
    struct stat held {};
    struct stat named {};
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
