#pragma once
// Files and folders as the log uses them: the user's own folders and files,
// appended to in whole entries, and a lock file that orders the writers of
// every process that share a folder.
//
// "Own" means: a real folder or regular file (never followed through a
// link) that belongs to the user of this process. On Windows that is the
// owner of its security descriptor; the folders the library makes there
// give that user alone access.

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// The characters that end a folder part of a path here.
#if defined(_WIN32)
inline constexpr const char* kPathSeparators = "\\/";
#else
inline constexpr const char* kPathSeparators = "/";
#endif

enum class EFolderState {
  kOwn,      // a folder of ours
  kMissing,  // nothing of that name (or a parent that is not there)
  kRefused,  // something else: a file, another user's folder, an error
};
EFolderState CheckOwnFolder(const std::string& path);

enum class EMakeFolder {
  kMade,
  kExists,    // something of that name is there already
  kNoParent,  // the folder above is missing
  kFailed,
};
// Makes one folder for the user alone.
EMakeFolder MakeOwnFolder(const std::string& path);

// The size of a file; false when there is none of that name.
bool GetFileSize(const std::string& path, int64_t& llSize);
bool FileExists(const std::string& path);
void RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);

// Where the user's default log folder lives ($XDG_STATE_HOME or ~/.cache on
// Linux; the temporary folder on Windows, its Low folder for a low-integrity
// process); empty when there is none.
std::string GetUserLogBase();

// A file opened for appending. Open refuses a link and a file that is not
// our own regular file, and makes a missing one for the user alone.
class CAppendFile {
 public:
  CAppendFile() = default;
  ~CAppendFile() { Close(); }
  CAppendFile(const CAppendFile&) = delete;
  CAppendFile& operator=(const CAppendFile&) = delete;

  bool Open(const std::string& path);
  // Writes everything at the end of the file; false when not all of it went.
  bool WriteAll(const char* pData, size_t nLen);
  void Close();

 private:
  intptr_t m_handle = -1;
};

// An exclusive lock between processes on a lock file of our own: Lock makes
// the file when needed and waits as long as another process holds it. The
// lock goes with Unlock, and with the process. Trivially destroyed, so that
// a lock of static storage stays usable while the process exits: the holder
// unlocks.
class CFileLock {
 public:
  constexpr CFileLock() = default;
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;

  // False, holding nothing, when the file cannot be opened, is no regular
  // file of ours or cannot be locked.
  bool Lock(const std::string& path);
  void Unlock();

 private:
  intptr_t m_handle = -1;
};

}  // namespace plat
