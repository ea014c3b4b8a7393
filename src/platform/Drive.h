#pragma once
// Removable drives as the placeholder-file transport uses them: the mounted
// file systems, whether the block device under one is removable, its size,
// and a file on it read and written in whole sectors past the operating
// system's cache.
//
// A drive is a mount point. The mounts come from a table in the format of
// /proc/self/mounts ("device mount-point type options 0 0", blanks in names
// written as octal escapes), whose path is the setting DriveMountTable; a
// block device /dev/NAME is removable when <BlockSysfsRoot>/class/block/NAME/
// removable (for a partition, its disk's) reads 1. Both are settings so
// that tests point the unchanged code at drives of their own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr const char* kDriveMountTableSetting = "DriveMountTable";
inline constexpr const char* kBlockSysfsRootSetting = "BlockSysfsRoot";
inline constexpr const char* kDefaultDriveMountTable = "/proc/self/mounts";
inline constexpr const char* kDefaultBlockSysfsRoot = "/sys";

// The sysfs root from the setting, without a trailing '/'.
std::string GetBlockSysfsRoot();

struct SMountEntry {
  std::string device;  // as the table gives it ("/dev/sdb1", "tmpfs", ...)
  std::string dir;     // the mount point
};

// The table's entries in its order; false when it cannot be read.
bool ReadMountTable(std::vector<SMountEntry>& mounts);

// Whether device is a block device /dev/NAME that sysfs marks removable.
bool IsRemovableBlockDevice(const std::string& device);

// The path of the file szName on the drive at dir; false when dir is no
// absolute path of the system ("/..." here, "X:\..." on Windows).
bool DriveFilePath(const std::string& dir, const char* szName, std::string& path);

// The size of the file system mounted at dir (blocks times fragment size);
// false when it cannot be asked.
bool GetFileSystemSize(const std::string& dir, uint64_t& qwBytes);

// One regular file on a drive. A path that is a link (in its last part), or
// that is no regular file, or whose file lies on another file system than
// the drive's (a mount over it), is refused. Results are errno values (0
// for success). One thread uses an object at a time.
class CDriveFile {
 public:
  enum class EMode {
    ReadOnly,
    // Reads and writes go to the device: O_DIRECT, and where the file
    // system refuses it (tmpfs), a plain open whose writes are synced and
    // whose reads first drop the cached pages.
    Unbuffered,
  };

  CDriveFile() = default;
  ~CDriveFile() { Close(); }
  CDriveFile(const CDriveFile&) = delete;
  CDriveFile& operator=(const CDriveFile&) = delete;

  int Open(const std::string& path, const std::string& driveDir, EMode mode);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // False when an unbuffered open had to fall back to the plain one.
  bool IsDirect() const { return m_bDirect; }
  // The file as it was at the open.
  uint64_t Size() const { return m_qwSize; }
  uint64_t Device() const { return m_qwDevice; }
  uint64_t Inode() const { return m_qwInode; }

  // Reads or writes exactly n bytes at the offset (EIO when fewer move).
  // For an O_DIRECT file the buffer, offset and length must be aligned to
  // the device's block (AllocSectorBuffer gives such buffers).
  int ReadAt(uint64_t qwOffset, uint8_t* pb, size_t n);
  int WriteAt(uint64_t qwOffset, const uint8_t* pb, size_t n);

 private:
  int m_fd = -1;
  bool m_bDirect = false;
  uint64_t m_qwSize = 0;
  uint64_t m_qwDevice = 0;
  uint64_t m_qwInode = 0;
};

// A zeroed buffer aligned for unbuffered I/O (to a page); null when out of
// memory. Freed with FreeSectorBuffer.
uint8_t* AllocSectorBuffer(size_t n);
void FreeSectorBuffer(uint8_t* pb);

}  // namespace plat
