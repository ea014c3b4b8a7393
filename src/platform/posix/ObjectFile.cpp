#include "platform/posix/ObjectFile.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/Random.h"
#include "platform/Settings.h"

namespace plat {
namespace posix {
namespace {

// A temporary file is the object name plus this marker and 16 hex digits. The
// marker cannot occur in an escaped name ("%t" is no escape), so a temporary
// file never has the name of an object.
constexpr std::string_view kTempMarker = "%tmp";
constexpr size_t kTempSuffixLen = 4 + 16;

bool LookUpGroup(const std::string& group, gid_t& gid) {
  if (group.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(group.c_str(), &end, 10);
  if (errno == 0 && end != group.c_str() && *end == '\0' && n <= UINT32_MAX) {
    gid = static_cast<gid_t>(n);
    return true;
  }
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    gid = found->gr_gid;
    return true;
  }
}

// Ours when we own it (or, in group mode, the group does) and nobody outside
// owner and that group can get at it.
bool Acceptable(const struct stat& st, const SPolicy& policy) {
  if (!S_ISREG(st.st_mode)) return false;
  bool bGroupOk = policy.bGroup && st.st_gid == policy.gid;
  if (st.st_uid != policy.euid && !bGroupOk) return false;
  if ((st.st_mode & S_IRWXO) != 0) return false;
  if ((st.st_mode & S_IRWXG) != 0 && !bGroupOk) return false;
  return true;
}

ObjResult FromErrno(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
      return ObjResult::kNoResources;
    case ENAMETOOLONG:
      return ObjResult::kInvalidName;
    default:
      return ObjResult::kFailed;
  }
}

std::string TempName(const std::string& objectName) {
  uint8_t rnd[8] = {};
  RandomBytes(rnd, sizeof rnd);
  static const char kHex[] = "0123456789abcdef";
  std::string name = objectName;
  name += kTempMarker;
  for (uint8_t b : rnd) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

enum class Outcome { kOpened, kTaken, kExists, kError };

// Makes the object privately, then links it into place; kExists when another
// process published the name first.
Outcome CreateObject(const std::string& objectName, const SObjectInit* pInit, const SPolicy& policy,
                     SObjectFile& file, ObjResult& error) {
  const std::string path = ObjectPath(objectName);
  const std::string tempPath = ObjectPath(TempName(objectName));
  int fd = open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = FromErrno(errno);
    return Outcome::kError;
  }
  // The group is set before the group bits, so the object is never open to
  // a group it does not carry. A group we may not give keeps it owner-only.
  mode_t mode = 0600;
  if (policy.bGroup && fchown(fd, static_cast<uid_t>(-1), policy.gid) == 0) mode = 0660;
  ObjResult prepared = ObjResult::kOk;
  if (fchmod(fd, mode) != 0) {
    prepared = FromErrno(errno);
  } else if (pInit != nullptr && pInit->prepare) {
    prepared = pInit->prepare(fd);
  }
  if (prepared != ObjResult::kOk) {
    unlink(tempPath.c_str());
    close(fd);
    error = prepared;
    return Outcome::kError;
  }
  if (link(tempPath.c_str(), path.c_str()) == 0) {
    unlink(tempPath.c_str());
    struct stat st {};
    fstat(fd, &st);
    file.fd = fd;
    file.objectName = objectName;
    file.bPublished = true;
    file.nSize = static_cast<uint64_t>(st.st_size);
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    return Outcome::kOpened;
  }
  int e = errno;
  unlink(tempPath.c_str());
  if (pInit != nullptr && pInit->discard) pInit->discard();
  close(fd);
  if (e == EEXIST) return Outcome::kExists;
  error = FromErrno(e);
  return Outcome::kError;
}

Outcome OpenCandidate(const std::string& objectName, bool bCreate, const SObjectInit* pInit,
                      const SPolicy& policy, SObjectFile& file, ObjResult& error) {
  if (objectName.size() + kTempSuffixLen > NAME_MAX) {
    error = ObjResult::kInvalidName;
    return Outcome::kError;
  }
  const std::string path = ObjectPath(objectName);
  // Each round either opens the object or finds it missing and tries to make
  // it; losing that race sends us back to open what the winner made. The
  // bound only stops a name that is made and removed again without end.
  for (int round = 0; round < 64; ++round) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) != 0 || !Acceptable(st, policy)) {
        close(fd);
        return Outcome::kTaken;
      }
      file.fd = fd;
      file.objectName = objectName;
      file.bPublished = false;
      file.nSize = static_cast<uint64_t>(st.st_size);
      file.dev = st.st_dev;
      file.ino = st.st_ino;
      return Outcome::kOpened;
    }
    int e = errno;
    if (e == EINTR) continue;
    // Someone else's object, a symbolic link, a folder: not ours to use.
    if (e == EACCES || e == EPERM || e == ELOOP || e == EISDIR || e == ENXIO || e == ETXTBSY) {
      return Outcome::kTaken;
    }
    if (e != ENOENT) {
      error = FromErrno(e);
      return Outcome::kError;
    }
    if (!bCreate) {
      error = ObjResult::kNotFound;
      return Outcome::kError;
    }
    Outcome made = CreateObject(objectName, pInit, policy, file, error);
    if (made != Outcome::kExists) return made;
  }
  error = ObjResult::kFailed;
  return Outcome::kError;
}

}  // namespace

// Read on every open so that a changed setting applies to the next object.
// A group that does not resolve leaves the objects owner-only.
SPolicy CurrentPolicy() {
  SPolicy policy;
  policy.euid = geteuid();
  policy.bGroup = LookUpGroup(GetSettingString(kObjectGroupSetting, ""), policy.gid);
  return policy;
}

bool MakeObjectName(std::string_view name, std::string& objectName) {
  // A file name holds no '/' (nor NUL), and a leading '.' would hide it.
  return EscapedObjectName(
      name, [](unsigned char c, size_t i) { return c == '/' || c == '\\' || c == '%' || c == '\0' || (i == 0 && c == '.'); },
      objectName);
}

std::string ObjectPath(std::string_view objectName) {
  std::string path = kObjectDir;
  path.append(objectName);
  return path;
}

ObjResult OpenObjectFile(const std::string& objectName, const SPolicy& policy, bool bCreate,
                         const SObjectInit* pInit, SObjectFile& file) {
  ObjResult error = ObjResult::kFailed;
  Outcome outcome = OpenCandidate(objectName, bCreate, pInit, policy, file, error);
  if (outcome == Outcome::kOpened) return ObjResult::kOk;
  if (outcome != Outcome::kTaken) return error;

  // The name belongs to someone else: our own per-user object instead.
  std::string perUser = objectName + "-u" + std::to_string(policy.euid);
  outcome = OpenCandidate(perUser, bCreate, pInit, policy, file, error);
  if (outcome == Outcome::kOpened) {
    file.bRedirected = true;
    return ObjResult::kOk;
  }
  if (outcome == Outcome::kTaken) return ObjResult::kAccessDenied;
  return error;
}

}  // namespace posix

std::string NamedObjectName(std::string_view name) {
  std::string objectName;
  if (!posix::MakeObjectName(name, objectName)) return {};
  return objectName;
}

bool RemoveNamedObject(std::string_view objectName) {
  if (objectName.empty() || objectName.find('/') != std::string_view::npos) return false;
  return unlink(posix::ObjectPath(objectName).c_str()) == 0;
}

}  // namespace plat
