#pragma once
// Files and folders of the user's own: those the log appends to in whole
// entries, a lock file that orders the writers of every process that share
// a folder, and the private folder of locked record files that the
// certificate cache keeps.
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

// The base of the user's cache folders ($XDG_CACHE_HOME or ~/.cache on
// Linux; the temporary folder on Windows); empty when there is none.
std::string GetUserCacheBase();

// A folder of the user alone, held open so that its files are opened in the
// very folder that was checked.
class CPrivateFolder {
 public:
  CPrivateFolder() = default;
  ~CPrivateFolder() { Close(); }
  CPrivateFolder(const CPrivateFolder&) = delete;
  CPrivateFolder& operator=(const CPrivateFolder&) = delete;

  // Makes the folder for the user alone when it is missing (its base first
  // when that is missing too) and opens it, never through a link. False,
  // holding nothing, for a folder that is not the user's own or that others
  // may enter (on Linux: any of the group and other bits set).
  bool Open(const std::string& path);
  void Close();
  const std::string& Path() const { return m_path; }
  // The path of a file of the folder.
  std::string PathOf(const std::string& name) const;
  // Removes a file of the folder, open or not.
  void Remove(const std::string& name) const;

 private:
  friend class CLockedFile;
  intptr_t m_handle = -1;
  std::string m_path;
};

enum class EOpenFile {
  kOpened,
  kMissing,  // no file of that name, and none was to be made
  kFailed,   // a link, a file of another or no regular file, an error
};

// A regular file of the user's own in a private folder, opened for reading
// and writing, never through a link, made for the user alone when asked,
// and locked whole for as long as it is open: other processes and other
// threads of this one wait for it.
class CLockedFile {
 public:
  CLockedFile() = default;
  ~CLockedFile() { Close(); }
  CLockedFile(const CLockedFile&) = delete;
  CLockedFile& operator=(const CLockedFile&) = delete;

  EOpenFile Open(const CPrivateFolder& folder, const std::string& name, bool bCreate);
  void Close();
  bool GetSize(uint64_t& ullSize) const;
  // The number of bytes read at the offset (fewer at the end), -1 on an error.
  int64_t ReadAt(uint64_t ullOffset, void* pData, size_t nLen) const;
  // True when all of it was written at the offset.
  bool WriteAt(uint64_t ullOffset, const void* pData, size_t nLen) const;
  bool Truncate(uint64_t ullSize) const;

 private:
  intptr_t m_handle = -1;
};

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
