/*
 * Lists the system's drives and opens, reads and writes existing files on them. CDriveFile::Open
 * judges a file by the handle it has opened, not by its path, and only then fills the members that
 * ReadAt, WriteAt and Close work from. These calls give errno numbers, 0 for success, in place of
 * Windows error codes. Unbuffered transfers need aligned memory, which AllocSectorBuffer provides.
 */
#include "platform/Drive.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <malloc.h>

#include <cstring>
#include <iterator>

#include "platform/win32/WinText.h"

namespace plat {
namespace {

constexpr size_t kMaxDrivePath = 260;

// An error without a case of its own becomes EIO, so a failure never turns into 0.
int ToErrno(DWORD dwError) {
  switch (dwError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// The volume a path lies on: its serial number.
bool VolumeSerialOf(const std::wstring& root, DWORD& dwSerial) {
  // Windows wants the root with its trailing backslash, as in "E:\"; other folders of the drive
  // make the call fail.
  return GetVolumeInformationW(root.c_str(), nullptr, 0, &dwSerial, nullptr, nullptr, nullptr, 0) != FALSE;
}

}  // namespace

// There is no sysfs here; the setting is only Linux's.
std::string GetBlockSysfsRoot() { return {}; }

// The drives of the system, each as "E:\" for both the device and the mount
// point.
bool ReadMountTable(std::vector<SMountEntry>& mounts) {
  mounts.clear();
  // Each of 26 letters takes four characters, "E:\" and its null, and one more null ends the list:
  // 105 in all, which fits the 109 here.
  wchar_t buffer[27 * 4 + 1] = {};
  const DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buffer) - 1), buffer);
  // A list that does not fit is reported by a result larger than the buffer, whose content is then
  // of no use.
  if (n == 0 || n >= std::size(buffer)) return false;
  for (const wchar_t* p = buffer; *p != L'\0'; p += wcslen(p) + 1) {
    const std::string root = win32::ToUtf8(p);
    mounts.push_back({root, root});
  }
  return true;
}

bool IsRemovableBlockDevice(const std::string& device) {
  // Only a bare root such as "E:\" is asked about, the form ReadMountTable gives; anything longer
  // counts as not removable.
  if (device.size() != 3 || device[1] != ':' || device[2] != '\\') return false;
  return GetDriveTypeW(win32::ToWide(device).c_str()) == DRIVE_REMOVABLE;
}

// Only a path from a drive letter's root: no relative, device or UNC path.
bool DriveFilePath(const std::string& dir, const char* szName, std::string& path) {
  if (dir.size() < 3 || !std::isalpha(static_cast<unsigned char>(dir[0])) || dir[1] != ':' || dir[2] != '\\') {
    return false;
  }
  // "E:\" and "a.bin" give "E:\a.bin", "E:\dir" gives "E:\dir\a.bin". The output is left alone
  // when the folder is refused. szName must not be null.
  path = dir;
  if (path.back() != '\\') path.push_back('\\');
  path += szName;
  return true;
}

bool GetFileSystemSize(const std::string& dir, uint64_t& qwBytes) {
  if (dir.size() > kMaxDrivePath) return false;
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(win32::ToWide(dir).c_str(), nullptr, &total, nullptr)) return false;
  qwBytes = total.QuadPart;
  return true;
}

int CDriveFile::Open(const std::string& path, const std::string& driveDir, EMode mode) {
  Close();
  if (path.size() > kMaxDrivePath || driveDir.size() > kMaxDrivePath) return ENAMETOOLONG;
  const DWORD dwAccess = mode == EMode::ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // Unbuffered: every read and write goes to the device, whole sectors at
  // aligned offsets.
  const DWORD dwFlags = FILE_FLAG_OPEN_REPARSE_POINT |
                        (mode == EMode::Unbuffered ? FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH : 0);
  // The reparse flag opens a link itself rather than its target; without it the attribute test
  // below would see the target and let the link pass. Deletion is not shared, so the file keeps
  // its name while it is open.
  HANDLE h = CreateFileW(win32::ToWide(path).c_str(), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, dwFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ToErrno(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD dwDriveSerial = 0;
  if (!GetFileInformationByHandle(h, &info)) {
    const int e = ToErrno(GetLastError());
    CloseHandle(h);
    return e;
  }
  // A link, a folder, or a file that lies on another volume than the drive's.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      !VolumeSerialOf(win32::ToWide(driveDir), dwDriveSerial) || dwDriveSerial != info.dwVolumeSerialNumber) {
    CloseHandle(h);
    // A drive whose serial number cannot be read is refused with the same code as a link.
    return ELOOP;
  }
  // Handles have 32 significant bits, so the value fits m_fd, and widening it with its sign
  // restores the handle. The members are set only here, after the last check, so a failed Open
  // leaves the object closed.
  m_fd = static_cast<int>(reinterpret_cast<intptr_t>(h));
  m_bDirect = mode == EMode::Unbuffered;
  m_qwSize = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  m_qwDevice = info.dwVolumeSerialNumber;
  m_qwInode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

void CDriveFile::Close() {
  if (m_fd >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_fd)));
  m_fd = -1;
  m_bDirect = false;
}

// The offset travels in the OVERLAPPED in two halves: 0x100001000 becomes Offset 0x1000 and
// OffsetHigh 1. The handle is synchronous, so the call returns when the data is there. After an
// unbuffered Open the offset, n and pb must all be sector-aligned.
int CDriveFile::ReadAt(uint64_t qwOffset, uint8_t* pb, size_t n) {
  if (m_fd < 0) return EBADF;
  if (n > 0xFFFFFFFFu) return EINVAL;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(qwOffset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(qwOffset >> 32);
  DWORD dwRead = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_fd)), pb, static_cast<DWORD>(n), &dwRead, &at)) {
    return ToErrno(GetLastError());
  }
  // There are no partial results: a read that crosses the end of the file is EIO, even though pb
  // then holds the bytes before the end.
  return dwRead == n ? 0 : EIO;
}

int CDriveFile::WriteAt(uint64_t qwOffset, const uint8_t* pb, size_t n) {
  if (m_fd < 0) return EBADF;
  if (n > 0xFFFFFFFFu) return EINVAL;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(qwOffset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(qwOffset >> 32);
  DWORD dwWritten = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_fd)), pb, static_cast<DWORD>(n), &dwWritten, &at)) {
    return ToErrno(GetLastError());
  }
  return dwWritten == n ? 0 : EIO;
}

// The 4096-byte alignment suits sectors of 512 and of 4096 bytes. A request for 0 bytes still
// gives a pointer of its own, so null means only that memory ran out. The memory must go back
// through FreeSectorBuffer, not free.
uint8_t* AllocSectorBuffer(size_t n) {
  void* p = _aligned_malloc(n > 0 ? n : 1, 4096);
  if (p != nullptr) std::memset(p, 0, n);
  return static_cast<uint8_t*>(p);
}

void FreeSectorBuffer(uint8_t* pb) { _aligned_free(pb); }

}  // namespace plat
