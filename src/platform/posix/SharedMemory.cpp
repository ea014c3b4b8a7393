// Shared memory lifetime through open-file-description locks on the object
// file. Every holder keeps a read lock on byte 0 for as long as it has the
// memory open; the kernel drops it when the holder closes or dies. An opener
// that can turn its own read lock into a write lock is the only holder, so the
// memory has ended in effect and is made anew (truncated, then sized: zeroed).
// Openers go through one at a time under a write lock on byte 1, so two first
// holders can never both find themselves alone.

#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/NoDestroy.h"
#include "platform/System.h"
#include "platform/posix/ObjectFile.h"

namespace plat {

struct CSharedMemory::SHold {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

constexpr off_t kHoldByte = 0;
constexpr off_t kGateByte = 1;

bool LockByte(int fd, short type, off_t byte, bool bWait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, bWait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The holds of this process, for the fork handlers.
void ForkPrepare();
void ForkParent();
void ForkChild();

struct SHoldList {
  SHoldList() { RegisterForkHandlers(EForkOrder::kSharedMemories, ForkPrepare, ForkParent, ForkChild); }
  std::mutex lock;
  std::set<CSharedMemory::SHold*> holds;
};

SHoldList& Holds() {
  static CNoDestroy<SHoldList> list;
  return *list;
}

// Opens hold the list lock throughout, so no fork lands inside one.
void ForkPrepare() { Holds().lock.lock(); }
void ForkParent() { Holds().lock.unlock(); }

// A child shares its parent's open file descriptions, and with them the
// parent's read locks: its hold would be the parent's hold. Give each memory
// a file description (and read lock) of the child's own under the same
// descriptor number, so that each process's close ends only its own hold.
// When that cannot be done the child keeps the shared one, which at worst
// keeps the memory alive longer, never shorter.
void ForkChild() {
  SHoldList& list = Holds();
  for (CSharedMemory::SHold* hold : list.holds) {
    int fd = open(hold->path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    bool bSame = fstat(fd, &st) == 0 && st.st_dev == hold->dev && st.st_ino == hold->ino;
    if (!bSame || !LockByte(fd, F_RDLCK, kHoldByte, false) || dup3(fd, hold->fd, O_CLOEXEC) < 0) {
      close(fd);
      continue;
    }
    close(fd);
  }
  ReinitInChild(list.lock);
}

}  // namespace

CSharedMemory::CSharedMemory() = default;

CSharedMemory::~CSharedMemory() { Close(); }

uint64_t SharedMemoryExtent(uint64_t nSize) { return nSize; }

ObjResult CSharedMemory::Open(std::string_view name, size_t nSize, bool bCreate) {
  Close();
  if (bCreate && nSize == 0) return ObjResult::kInvalidParam;
  if (nSize > static_cast<size_t>(INT64_MAX)) return ObjResult::kInvalidParam;
  std::string objectName;
  if (!posix::MakeObjectName(name, objectName)) return ObjResult::kInvalidName;
  const posix::SPolicy policy = posix::CurrentPolicy();

  SHoldList& list = Holds();
  std::lock_guard<std::mutex> guard(list.lock);
  posix::SObjectFile file;
  ObjResult r = posix::OpenObjectFile(objectName, policy, bCreate, nullptr, file);
  if (r != ObjResult::kOk) return r;
  const int fd = file.fd;
  auto fail = [fd](ObjResult e) {
    close(fd);  // drops every lock of this file description
    return e;
  };

  if (!LockByte(fd, F_WRLCK, kGateByte, true)) return fail(ObjResult::kFailed);
  if (!LockByte(fd, F_RDLCK, kHoldByte, true)) return fail(ObjResult::kFailed);
  bool bCreated = false;
  size_t nMapSize = nSize;
  if (LockByte(fd, F_WRLCK, kHoldByte, false)) {
    // Nobody else holds it: whatever it contains is left from holders that
    // are gone. As on Windows, such a memory does not exist any more.
    if (!bCreate) return fail(ObjResult::kNotFound);
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(nSize)) != 0) {
      return fail(ObjResult::kNoResources);
    }
    if (!LockByte(fd, F_RDLCK, kHoldByte, false)) return fail(ObjResult::kFailed);
    bCreated = true;
  } else {
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(ObjResult::kFailed);
    if (st.st_size <= 0 || (nSize != 0 && static_cast<uint64_t>(st.st_size) != nSize)) {
      return fail(ObjResult::kWrongSize);
    }
    nMapSize = static_cast<size_t>(st.st_size);
  }
  LockByte(fd, F_UNLCK, kGateByte, false);

  void* pView = mmap(nullptr, nMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pView == MAP_FAILED) return fail(ObjResult::kNoResources);

  m_pHold = std::make_unique<SHold>();
  m_pHold->fd = fd;
  m_pHold->path = posix::ObjectPath(file.objectName);
  m_pHold->dev = file.dev;
  m_pHold->ino = file.ino;
  list.holds.insert(m_pHold.get());
  m_pView = pView;
  m_nSize = nMapSize;
  m_bCreated = bCreated;
  m_bRedirected = file.bRedirected;
  m_objectName = file.objectName;
  return ObjResult::kOk;
}

void CSharedMemory::Close() {
  if (m_pHold == nullptr) return;
  SHoldList& list = Holds();
  {
    std::lock_guard<std::mutex> guard(list.lock);
    list.holds.erase(m_pHold.get());
    munmap(m_pView, m_nSize);
    close(m_pHold->fd);
  }
  m_pHold.reset();
  m_pView = nullptr;
  m_nSize = 0;
  m_bCreated = false;
  m_bRedirected = false;
  m_objectName.clear();
}

}  // namespace plat
