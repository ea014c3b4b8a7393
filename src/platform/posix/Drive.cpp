/*
 * Looks up mounted drives and transfers blocks of files on them, going past the page cache where
 * the file system allows it. The mount table gives device and folder pairs, sysfs tells whether a
 * device is removable, and CDriveFile then opens a file below such a folder and reads or writes it
 * at given offsets. CDriveFile reports 0 or an errno value, and a transfer counts only when it is
 * complete.
 */
#include "platform/Drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Settings.h"

namespace plat {
namespace {

// O_DIRECT wants buffers aligned to the device's logical block; 4096 suits sectors of 512 and of
// 4096 bytes.
constexpr size_t kSectorAlignment = 4096;
constexpr const char kDevPrefix[] = "/dev/";

// The table writes blanks, tabs, newlines and backslashes in names as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // The first digit stops at 3 so that the value fits one byte: \040 gives 4 << 3 = 32, a
      // blank, and \377 gives 255. A backslash without three such digits is copied as it stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') << 6 | (b - '0') << 3 | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The first line of a small sysfs file.
bool ReadLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, line));
}

// 0 when all n bytes moved, EIO when fewer did, else the errno.
int Result(ssize_t got, size_t n) {
  // Reads errno, so it must run straight after the transfer, before another call can change it.
  if (got < 0) return errno;
  return static_cast<size_t>(got) == n ? 0 : EIO;
}

}  // namespace

std::string GetBlockSysfsRoot() {
  std::string root = GetSettingString(kBlockSysfsRootSetting, kDefaultBlockSysfsRoot);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool ReadMountTable(std::vector<SMountEntry>& mounts) {
  mounts.clear();
  std::ifstream in(GetSettingString(kDriveMountTableSetting, kDefaultDriveMountTable));
  // Only a table that cannot be opened is a failure; an empty one gives true and no entries.
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    SMountEntry entry;
    if (!(fields >> entry.device >> entry.dir)) continue;
    // Unescaped only after the split, because a decoded blank in a name would otherwise end the
    // field early.
    entry.device = Unescape(entry.device);
    entry.dir = Unescape(entry.dir);
    mounts.push_back(std::move(entry));
  }
  return true;
}

bool IsRemovableBlockDevice(const std::string& device) {
  if (device.compare(0, sizeof kDevPrefix - 1, kDevPrefix) != 0) return false;
  const std::string name = device.substr(sizeof kDevPrefix - 1);
  // The name becomes one component of a sysfs path, so anything that could lead to another folder
  // is turned down; "/dev/mapper/x" gives false.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  const std::string dir = GetBlockSysfsRoot() + "/class/block/" + name;
  std::string value;
  // A partition has no flag of its own: its disk, the folder above it, has.
  struct stat st {};
  const bool bPartition = stat((dir + "/partition").c_str(), &st) == 0;
  // The class entry is a link into the device tree, and ".." is resolved after following it: for
  // sdb1 it leads to the folder of sdb. A flag that cannot be read means not removable.
  if (!ReadLine(bPartition ? dir + "/../removable" : dir + "/removable", value)) return false;
  return value == "1";
}

bool DriveFilePath(const std::string& dir, const char* szName, std::string& path) {
  if (dir.empty() || dir[0] != '/') return false;
  path = dir;
  if (path.back() != '/') path.push_back('/');
  path += szName;
  return true;
}

bool GetFileSystemSize(const std::string& dir, uint64_t& qwBytes) {
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) return false;
  // f_blocks counts units of f_frsize, and the cast makes the product 64 bits wide. This is the
  // total size, not the free space.
  qwBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return true;
}

int CDriveFile::Open(const std::string& path, const std::string& driveDir, EMode mode) {
  Close();
  struct stat drive {};
  if (stat(driveDir.c_str(), &drive) != 0) return errno;
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // waiting on something like a FIFO.
  const int flags = (mode == EMode::ReadOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  bool bDirect = mode == EMode::Unbuffered;
  int fd;
  do {
    fd = open(path.c_str(), flags | (bDirect ? O_DIRECT : 0));
  } while (fd < 0 && errno == EINTR);
  // EINVAL is how a file system without O_DIRECT answers. The file is then opened buffered, and
  // the cleared flag makes ReadAt and WriteAt deal with the page cache themselves.
  if (fd < 0 && bDirect && errno == EINVAL) {
    bDirect = false;
    do {
      fd = open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return errno;
  // The checks look at the open descriptor, not the path, so they hold for the very file used
  // later. It must be a regular file on the same file system as driveDir; O_NONBLOCK is taken off
  // again as it served only the open.
  struct stat st {};
  int rc = 0;
  if (fstat(fd, &st) != 0) {
    rc = errno;
  } else if (!S_ISREG(st.st_mode)) {
    rc = EINVAL;
  } else if (st.st_dev != drive.st_dev) {
    rc = EXDEV;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    rc = errno;
  }
  if (rc != 0) {
    close(fd);
    return rc;
  }
  m_fd = fd;
  m_bDirect = bDirect;
  m_qwSize = static_cast<uint64_t>(st.st_size);
  m_qwDevice = static_cast<uint64_t>(st.st_dev);
  m_qwInode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

void CDriveFile::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_bDirect = false;
}

int CDriveFile::ReadAt(uint64_t qwOffset, uint8_t* pb, size_t n) {
  if (m_fd < 0) return EBADF;
  // Without O_DIRECT the page cache would answer: drop what it holds first.
  if (!m_bDirect) posix_fadvise(m_fd, static_cast<off_t>(qwOffset), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
  ssize_t got;
  do {
    got = pread(m_fd, pb, n, static_cast<off_t>(qwOffset));
  } while (got < 0 && errno == EINTR);
  // A read that runs past the end of the file comes back short and so gives EIO.
  return Result(got, n);
}

int CDriveFile::WriteAt(uint64_t qwOffset, const uint8_t* pb, size_t n) {
  if (m_fd < 0) return EBADF;
  ssize_t got;
  do {
    got = pwrite(m_fd, pb, n, static_cast<off_t>(qwOffset));
  } while (got < 0 && errno == EINTR);
  const int rc = Result(got, n);
  if (rc != 0 || m_bDirect) return rc;
  // A buffered write may still sit in the page cache, so success is reported only after it has
  // been flushed to the device.
  return fdatasync(m_fd) == 0 ? 0 : errno;
}

// The buffer comes back zeroed, or null when the allocation fails; it is released with
// FreeSectorBuffer.
uint8_t* AllocSectorBuffer(size_t n) {
  void* p = nullptr;
  if (posix_memalign(&p, kSectorAlignment, n) != 0) return nullptr;
  std::memset(p, 0, n);
  return static_cast<uint8_t*>(p);
}

void FreeSectorBuffer(uint8_t* pb) { std::free(pb); }

}  // namespace plat
