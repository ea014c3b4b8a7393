/*
 * Makes, opens, locks, reads and writes files and folders that belong to the current user. The
 * openers share one pattern: open without following a link, then ask the handle for its attributes
 * and owner, and close it again if either is wrong. CPrivateFolder holds a folder open, and
 * CLockedFile opens names below it under an exclusive lock; CAppendFile and CFileLock take full
 * paths through OpenOwnFile. In these classes a handle of -1 means closed, and opening first
 * closes what was open.
 */
#include "platform/Files.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cwctype>

#include "platform/System.h"
#include "platform/win32/WinText.h"

namespace plat {
namespace {

// Paths are bounded: the log's names are short, and a configured folder
// longer than this is not used.
constexpr size_t kMaxFilePath = 1024;

// The handle must have been opened with READ_CONTROL. An owner that cannot be read counts as a
// stranger. The descriptor is allocated by the system and freed here.
bool IsOwnedByUs(HANDLE h) {
  PSECURITY_DESCRIPTOR pSd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &pSd) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool bOurs = win32::IsOwnedByCurrentUser(pSd);
  LocalFree(pSd);
  return bOurs;
}

// Opens an own regular file, never through a link, making a missing one for
// the user alone. No sharing of deletion: the name keeps leading to this
// file while it is open. The owner check reads the file's security, which
// needs READ_CONTROL whatever else the caller asks for.
HANDLE OpenOwnFile(const std::string& path, DWORD dwAccess) {
  if (path.empty() || path.size() > kMaxFilePath) return INVALID_HANDLE_VALUE;
  win32::COwnSecurity security(win32::EObjectKind::kPrivateFile);
  // The security attributes take effect only when the file is made now. One that already exists
  // keeps its own, which is why the owner is checked afterwards.
  HANDLE h = CreateFileW(win32::ToWide(path).c_str(), dwAccess | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         security.Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 || !IsOwnedByUs(h)) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Stops at three characters, so "C:\" stays a root, while "C:\Temp\" becomes "C:\Temp".
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

}  // namespace

EFolderState CheckOwnFolder(const std::string& path) {
  if (path.empty() || path.size() > kMaxFilePath) return EFolderState::kRefused;
  const std::wstring wide = win32::ToWide(path);
  // The attributes are read first because they tell a missing folder, which the caller may make,
  // from one that is there but refused.
  const DWORD dwAttributes = GetFileAttributesW(wide.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD dwError = GetLastError();
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ? EFolderState::kMissing
                                                                               : EFolderState::kRefused;
  }
  if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return EFolderState::kRefused;
  }
  // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS. READ_CONTROL is enough for the
  // owner check, and full sharing keeps this short look from disturbing other users of the folder.
  HANDLE h = CreateFileW(wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return EFolderState::kRefused;
  const bool bOurs = IsOwnedByUs(h);
  CloseHandle(h);
  return bOurs ? EFolderState::kOwn : EFolderState::kRefused;
}

// Makes the last level only. kExists says just that the name is taken; neither its kind nor its
// owner has been looked at, so that check is still to be made.
EMakeFolder MakeOwnFolder(const std::string& path) {
  if (path.empty() || path.size() > kMaxFilePath) return EMakeFolder::kFailed;
  win32::COwnSecurity security(win32::EObjectKind::kPrivateFile);
  if (CreateDirectoryW(win32::ToWide(path).c_str(), security.Attributes())) return EMakeFolder::kMade;
  switch (GetLastError()) {
    case ERROR_ALREADY_EXISTS:
      return EMakeFolder::kExists;
    case ERROR_PATH_NOT_FOUND:
      return EMakeFolder::kNoParent;
    default:
      return EMakeFolder::kFailed;
  }
}

// Works from the directory entry without opening the file, so it succeeds even while another
// handle denies sharing. llSize is unchanged on failure.
bool GetFileSize(const std::string& path, int64_t& llSize) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.size() > kMaxFilePath || !GetFileAttributesExW(win32::ToWide(path).c_str(), GetFileExInfoStandard, &data)) {
    return false;
  }
  llSize = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return true;
}

bool FileExists(const std::string& path) {
  return path.size() <= kMaxFilePath && GetFileAttributesW(win32::ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The outcome is not reported; a caller that needs to know can ask FileExists.
void RemoveFile(const std::string& path) {
  if (path.size() <= kMaxFilePath) DeleteFileW(win32::ToWide(path).c_str());
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (from.size() > kMaxFilePath || to.size() > kMaxFilePath) return false;
  // An existing target is replaced. Copying is not allowed, so a move to another volume fails
  // instead of turning into a copy.
  return MoveFileExW(win32::ToWide(from).c_str(), win32::ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::string GetUserLogBase() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  // On success n excludes the null and is at most MAX_PATH; a larger value is the size that would
  // have been needed.
  if (n == 0 || n > MAX_PATH) return {};
  std::wstring base(temp, n);
  if (IsLowIntegrityProcess()) {
    // A low-integrity process may write only below the Low folder, which
    // its temporary folder may be already.
    std::wstring tail = base.size() >= 5 ? base.substr(base.size() - 5) : std::wstring();
    // The comparison ignores case. "C:\Temp\" becomes "C:\Temp\Low", while "C:\Temp\LOW\" is left
    // as it is; appending without a separator relies on the backslash GetTempPathW ends with.
    for (wchar_t& c : tail) c = static_cast<wchar_t>(std::towlower(c));
    if (tail != L"\\low\\") base += L"Low";
  }
  return WithoutTrailingSeparator(win32::ToUtf8(base));
}

// The temporary folder itself, with no Low folder added for a low-integrity process as
// GetUserLogBase does.
std::string GetUserCacheBase() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return {};
  return WithoutTrailingSeparator(win32::ToUtf8(std::wstring_view(temp, n)));
}

bool CPrivateFolder::Open(const std::string& path) {
  Close();
  if (path.empty() || path.size() > kMaxFilePath) return false;
  // At most one missing parent is made. For "C:\Temp\A\B" without A, A is made and then B; if Temp
  // is missing too, making A fails and so does the open below. The other results can be ignored,
  // since the opened handle decides.
  if (MakeOwnFolder(path) == EMakeFolder::kNoParent) {
    const size_t sep = path.find_last_of(kPathSeparators);
    if (sep != std::string::npos && sep > 0 && MakeOwnFolder(path.substr(0, sep)) == EMakeFolder::kMade) {
      MakeOwnFolder(path);
    }
  }
  // Held without delete sharing: the folder cannot be renamed or replaced
  // while its files are used.
  HANDLE h = CreateFileW(win32::ToWide(path).c_str(), FILE_LIST_DIRECTORY | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !IsOwnedByUs(h)) {
    CloseHandle(h);
    return false;
  }
  // Set only after the checks, so the other methods never see a folder that was refused.
  m_handle = reinterpret_cast<intptr_t>(h);
  m_path = path;
  return true;
}

void CPrivateFolder::Close() {
  if (m_handle != -1) CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  m_handle = -1;
  m_path.clear();
}

std::string CPrivateFolder::PathOf(const std::string& name) const { return m_path + "\\" + name; }

void CPrivateFolder::Remove(const std::string& name) const {
  // A closed folder has an empty path, and the name would then lead to the root of the current
  // drive.
  if (m_handle != -1) RemoveFile(PathOf(name));
}

// Waits without a time limit while another handle holds the lock, so a thread must not open the
// same file twice. On any result but kOpened the object is closed.
EOpenFile CLockedFile::Open(const CPrivateFolder& folder, const std::string& name, bool bCreate) {
  Close();
  const std::string path = folder.PathOf(name);
  if (folder.m_handle == -1 || path.size() > kMaxFilePath) return EOpenFile::kFailed;
  win32::COwnSecurity security(win32::EObjectKind::kPrivateFile);
  // Delete sharing lets the folder remove the file while it is open.
  HANDLE h = CreateFileW(win32::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.Attributes(),
                         bCreate ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD dwError = GetLastError();
    // Only a missing file is kMissing; a missing folder on the way is kFailed.
    return dwError == ERROR_FILE_NOT_FOUND ? EOpenFile::kMissing : EOpenFile::kFailed;
  }
  // Stored before the checks so that Close can clean up after each failure below. Its unlock then
  // finds no lock and simply fails.
  m_handle = reinterpret_cast<intptr_t>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 || !IsOwnedByUs(h)) {
    Close();
    return EOpenFile::kFailed;
  }
  // Locks belong to the handle: another handle of this process waits too.
  OVERLAPPED whole{};
  // The range starts at 0 and has the greatest length, so it also covers what is appended later.
  // Close must name the same range to release it.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    Close();
    return EOpenFile::kFailed;
  }
  return EOpenFile::kOpened;
}

void CLockedFile::Close() {
  if (m_handle == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  OVERLAPPED whole{};
  // Unlocked before closing, because the system does not promise how soon it drops the locks of a
  // closed handle.
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(h);
  m_handle = -1;
}

bool CLockedFile::GetSize(uint64_t& ullSize) const {
  LARGE_INTEGER size{};
  if (m_handle == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(m_handle), &size)) return false;
  ullSize = static_cast<uint64_t>(size.QuadPart);
  return true;
}

namespace {
OVERLAPPED At(uint64_t ullOffset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(ullOffset);
  at.OffsetHigh = static_cast<DWORD>(ullOffset >> 32);
  return at;
}
// ReadFile and WriteFile count in 32 bits; chunks of 1 GiB keep each request within that, whatever
// size_t holds.
constexpr size_t kMaxChunk = size_t{1} << 30;
}  // namespace

// Returns the bytes read, fewer than nLen when the file ends first, or -1 on an error even if
// earlier chunks succeeded. Asking for 50 bytes at offset 100 of a 120-byte file gives 20: the
// second turn starts at 120 and meets the end.
int64_t CLockedFile::ReadAt(uint64_t ullOffset, void* pData, size_t nLen) const {
  if (m_handle == -1) return -1;
  size_t nDone = 0;
  while (nDone < nLen) {
    OVERLAPPED at = At(ullOffset + nDone);
    DWORD dwRead = 0;
    const DWORD dwChunk = static_cast<DWORD>(std::min(nLen - nDone, kMaxChunk));
    if (!ReadFile(reinterpret_cast<HANDLE>(m_handle), static_cast<char*>(pData) + nDone, dwChunk, &dwRead, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (dwRead == 0) break;
    nDone += dwRead;
  }
  return static_cast<int64_t>(nDone);
}

// Writing past the end makes the file longer. On failure, earlier chunks stay written.
bool CLockedFile::WriteAt(uint64_t ullOffset, const void* pData, size_t nLen) const {
  if (m_handle == -1) return false;
  size_t nDone = 0;
  while (nDone < nLen) {
    OVERLAPPED at = At(ullOffset + nDone);
    DWORD dwWritten = 0;
    const DWORD dwChunk = static_cast<DWORD>(std::min(nLen - nDone, kMaxChunk));
    if (!WriteFile(reinterpret_cast<HANDLE>(m_handle), static_cast<const char*>(pData) + nDone, dwChunk, &dwWritten,
                   &at) ||
        dwWritten == 0) {
      return false;
    }
    nDone += dwWritten;
  }
  return true;
}

// The size is set through the handle without moving a file position. A size above the present one
// extends the file.
bool CLockedFile::Truncate(uint64_t ullSize) const {
  if (m_handle == -1) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(ullSize);
  return SetFileInformationByHandle(reinterpret_cast<HANDLE>(m_handle), FileEndOfFileInfo, &end, sizeof end) != FALSE;
}

bool CAppendFile::Open(const std::string& path) {
  Close();
  // With append access and no FILE_WRITE_DATA, each write lands at the current end of the file,
  // even when other handles have added to it since.
  HANDLE h = OpenOwnFile(path, FILE_APPEND_DATA | SYNCHRONIZE);
  if (h == INVALID_HANDLE_VALUE) return false;
  m_handle = reinterpret_cast<intptr_t>(h);
  return true;
}

// Text above 1 GiB, or a write that is cut short, takes several appends, and those of other
// writers may come in between. After a failure part of the text may already be in the file.
bool CAppendFile::WriteAll(const char* pData, size_t nLen) {
  if (m_handle == -1) return false;
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  while (nLen > 0) {
    const DWORD dwChunk = nLen > (1u << 30) ? (1u << 30) : static_cast<DWORD>(nLen);
    DWORD dwWritten = 0;
    if (!WriteFile(h, pData, dwChunk, &dwWritten, nullptr) || dwWritten == 0) return false;
    pData += dwWritten;
    nLen -= dwWritten;
  }
  return true;
}

void CAppendFile::Close() {
  if (m_handle != -1) CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  m_handle = -1;
}

bool CFileLock::Lock(const std::string& path) {
  Unlock();
  HANDLE h = OpenOwnFile(path, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED whole{};
  // One byte at offset 0 stands for the whole lock; it may lie beyond the end, so an empty file
  // serves. The call waits until the lock is free, and a thread that already holds it through
  // another CFileLock would wait for itself.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    CloseHandle(h);
    return false;
  }
  m_handle = reinterpret_cast<intptr_t>(h);
  return true;
}

// Releases the byte that Lock took and leaves the file in place for the next user. Calling it with
// nothing locked does nothing.
void CFileLock::Unlock() {
  if (m_handle == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  OVERLAPPED whole{};
  UnlockFileEx(h, 0, 1, 0, &whole);
  CloseHandle(h);
  m_handle = -1;
}

}  // namespace plat
