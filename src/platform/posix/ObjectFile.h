#pragma once
// The POSIX side of named objects: every mutex and shared memory is a file in
// /dev/shm, opened or created here under the access rules of NamedObject.h.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/NamedObject.h"

namespace plat::posix {

inline constexpr const char* kObjectDir = "/dev/shm/";

// The object name of a name before any per-user redirection; false for a name
// that is empty once "Global\" is dropped.
bool MakeObjectName(std::string_view name, std::string& objectName);

std::string ObjectPath(std::string_view objectName);

struct SObjectFile {
  int fd = -1;                // read-write, close-on-exec
  std::string objectName;     // the object opened (maybe the per-user name)
  bool bPublished = false;    // this call made the object
  bool bRedirected = false;   // the per-user name is used
  uint64_t nSize = 0;         // size of the file when opened
  dev_t dev = 0;
  ino_t ino = 0;
};

// Who may use the objects: read from the settings by CurrentPolicy. Callers
// read it before they take a lock of their own, so that no lock that a fork
// handler takes is ever held while the settings lock is taken.
struct SPolicy {
  uid_t euid = 0;
  bool bGroup = false;  // share with gid, else owner only
  gid_t gid = 0;
};
SPolicy CurrentPolicy();

// Sets up a new object before anyone else can see it. prepare gets the file
// while it is private (mode and group already set); discard undoes prepare
// when another process published the name first.
struct SObjectInit {
  std::function<ObjResult(int fd)> prepare;
  std::function<void()> discard;
};

// Opens the object file of this object name (from MakeObjectName), creating
// it with bCreate. A new object becomes visible under its name only when it
// is complete (made private, prepared, then linked into place), so an opener
// never sees it half made or with the wrong mode.
ObjResult OpenObjectFile(const std::string& objectName, const SPolicy& policy, bool bCreate,
                         const SObjectInit* pInit, SObjectFile& file);

}  // namespace plat::posix
