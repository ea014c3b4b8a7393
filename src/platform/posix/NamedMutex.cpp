// The named mutex is a robust, process-shared, recursive pthread mutex in a
// small object file of its own. The kernel hands a mutex whose owner died to
// the next locker with EOWNERDEAD; that locker makes it consistent and reports
// kWaitAbandoned. glibc links the robust mutexes a thread holds into a list
// through the mutexes themselves, so one process must reach a mutex through
// one mapping only: every handle of a name shares one registry entry.

#include "platform/NamedMutex.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/NoDestroy.h"
#include "platform/System.h"
#include "platform/posix/ObjectFile.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace plat {
namespace {

constexpr uint32_t kMutexMagic = 0x584D5651;  // "QVMX"

// The layout of a mutex object. The magic is written last, before the object
// gets its name, and tells an opener that the file really is a mutex of this
// layout.
struct SMutexBlock {
  uint32_t dwMagic;
  uint32_t dwLayout;
  pthread_mutex_t mutex;
};
constexpr uint32_t kMutexLayout = sizeof(SMutexBlock);

// Timed waits run on the monotonic clock, which no change of the date moves.
// ThreadSanitizer does not see pthread_mutex_clocklock, so its builds use the
// real-time clock that pthread_mutex_timedlock takes.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kWaitClock = CLOCK_REALTIME;
#else
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;
#endif

}  // namespace

struct CNamedMutex::SEntry {
  std::string key;              // the name's object name before redirection
  std::string objectName;
  SMutexBlock* pBlock = nullptr;
  bool bRedirected = false;
  int nHandles = 0;             // under the registry lock
  // The thread of this process that owns the mutex (0: none) and its depth,
  // changed only by that thread. The mutex itself is the authority; this
  // lets a non-owner's release fail without touching it, and tells Close
  // that the mapping is still in use.
  std::atomic<uintptr_t> owner{0};
  std::atomic<uint32_t> nDepth{0};
};

namespace {

void ForkPrepare();
void ForkParent();
void ForkChild();

struct SRegistry {
  SRegistry() { RegisterForkHandlers(EForkOrder::kNamedMutexes, ForkPrepare, ForkParent, ForkChild); }
  std::mutex lock;
  std::map<std::string, std::unique_ptr<CNamedMutex::SEntry>, std::less<>> entries;
};

// Lives until exit: late destructors may still close handles.
SRegistry& Registry() {
  static CNoDestroy<SRegistry> registry;
  return *registry;
}

// No fork happens while a mutex is being opened or closed, so a child never
// finds the registry locked or an object half made.
void ForkPrepare() { Registry().lock.lock(); }
void ForkParent() { Registry().lock.unlock(); }
// The mutex belongs to a thread of the parent; in the child no thread owns
// any of it.
void ForkChild() {
  SRegistry& r = Registry();
  for (auto& [key, entry] : r.entries) {
    entry->owner.store(0, std::memory_order_relaxed);
    entry->nDepth.store(0, std::memory_order_relaxed);
  }
  ReinitInChild(r.lock);
}

ObjResult InitMutex(SMutexBlock* pBlock) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return ObjResult::kNoResources;
  bool bOk = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
             pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
             pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(&pBlock->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return bOk ? ObjResult::kOk : ObjResult::kFailed;
}

SMutexBlock* MapBlock(int fd) {
  void* p = mmap(nullptr, sizeof(SMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SMutexBlock*>(p);
}

// The calling thread, unique among the live threads of this process and
// cheaper to get than its kernel id.
uintptr_t Self() { return static_cast<uintptr_t>(pthread_self()); }

// After a successful wait. An abandoned mutex starts at depth 1 whatever a
// thread of ours that died holding it left in the note.
void NoteAcquired(CNamedMutex::SEntry& entry, bool bAbandoned) {
  const uintptr_t self = Self();
  if (!bAbandoned && entry.owner.load(std::memory_order_relaxed) == self) {
    entry.nDepth.fetch_add(1, std::memory_order_relaxed);
  } else {
    entry.owner.store(self, std::memory_order_relaxed);
    entry.nDepth.store(1, std::memory_order_relaxed);
  }
}

const std::string& EmptyName() {
  static CNoDestroy<const std::string> empty;
  return *empty;
}

}  // namespace

ObjResult CNamedMutex::Open(std::string_view name, bool bInitialOwner) {
  Close();
  std::string key;
  if (!posix::MakeObjectName(name, key)) return ObjResult::kInvalidName;
  const posix::SPolicy policy = posix::CurrentPolicy();

  SRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto found = registry.entries.find(key);
  if (found != registry.entries.end()) {
    ++found->second->nHandles;
    m_pEntry = found->second.get();
    return ObjResult::kOk;
  }

  // A new object gets its mutex (and, for an initial owner, its first lock)
  // while still private, so nobody ever sees a mutex before it is ready.
  SMutexBlock* pFresh = nullptr;
  posix::SObjectInit init;
  init.prepare = [&](int fd) {
    if (ftruncate(fd, sizeof(SMutexBlock)) != 0) return ObjResult::kNoResources;
    pFresh = MapBlock(fd);
    if (pFresh == nullptr) return ObjResult::kNoResources;
    ObjResult r = InitMutex(pFresh);
    // Nobody else can see it yet: the try always succeeds.
    if (r == ObjResult::kOk && bInitialOwner && pthread_mutex_trylock(&pFresh->mutex) != 0) {
      r = ObjResult::kFailed;
    }
    if (r != ObjResult::kOk) {
      munmap(pFresh, sizeof(SMutexBlock));
      pFresh = nullptr;
      return r;
    }
    pFresh->dwLayout = kMutexLayout;
    __atomic_store_n(&pFresh->dwMagic, kMutexMagic, __ATOMIC_RELEASE);
    return ObjResult::kOk;
  };
  init.discard = [&] {
    if (bInitialOwner) pthread_mutex_unlock(&pFresh->mutex);
    munmap(pFresh, sizeof(SMutexBlock));
    pFresh = nullptr;
  };

  posix::SObjectFile file;
  ObjResult r = posix::OpenObjectFile(key, policy, true, &init, file);
  if (r != ObjResult::kOk) return r;

  SMutexBlock* pBlock = pFresh;
  if (!file.bPublished) {
    // Never map a file that is not exactly one mutex: no access past its end.
    if (file.nSize != sizeof(SMutexBlock)) {
      close(file.fd);
      return ObjResult::kWrongSize;
    }
    pBlock = MapBlock(file.fd);
    if (pBlock == nullptr) {
      close(file.fd);
      return ObjResult::kNoResources;
    }
    if (__atomic_load_n(&pBlock->dwMagic, __ATOMIC_ACQUIRE) != kMutexMagic ||
        pBlock->dwLayout != kMutexLayout) {
      munmap(pBlock, sizeof(SMutexBlock));
      close(file.fd);
      return ObjResult::kWrongSize;
    }
  }
  close(file.fd);  // the mapping is all a mutex needs

  auto entry = std::make_unique<SEntry>();
  entry->key = key;
  entry->objectName = file.objectName;
  entry->pBlock = pBlock;
  entry->bRedirected = file.bRedirected;
  entry->nHandles = 1;
  if (file.bPublished && bInitialOwner) {
    entry->owner.store(Self(), std::memory_order_relaxed);
    entry->nDepth.store(1, std::memory_order_relaxed);
  }
  m_pEntry = entry.get();
  m_bCreated = file.bPublished;
  registry.entries.emplace(std::move(key), std::move(entry));
  return ObjResult::kOk;
}

void CNamedMutex::Close() {
  if (m_pEntry == nullptr) return;
  SRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  // An entry that a thread of this process still holds stays mapped: the
  // thread's robust list points into it, and a later open of the name must
  // reach the same mapping.
  if (--m_pEntry->nHandles == 0 && m_pEntry->owner.load(std::memory_order_relaxed) == 0) {
    munmap(m_pEntry->pBlock, sizeof(SMutexBlock));
    std::string key = m_pEntry->key;  // erase destroys the entry and its key
    registry.entries.erase(key);
  }
  m_pEntry = nullptr;
  m_bCreated = false;
}

uint32_t CNamedMutex::Wait(uint32_t dwMilliseconds) {
  if (m_pEntry == nullptr) return kWaitFailed;
  pthread_mutex_t* pMutex = &m_pEntry->pBlock->mutex;
  // Uncontended, the try is all it takes; only a wait needs the clock.
  int rc = pthread_mutex_trylock(pMutex);
  if (rc == EBUSY && dwMilliseconds == kInfinite) {
    rc = pthread_mutex_lock(pMutex);
  } else if (rc == EBUSY && dwMilliseconds != 0) {
    struct timespec deadline {};
    clock_gettime(kWaitClock, &deadline);
    deadline.tv_sec += dwMilliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
#if defined(__SANITIZE_THREAD__)
    rc = pthread_mutex_timedlock(pMutex, &deadline);
    // Its timedlock notes only a plain success as a lock, while the mutex of
    // a dead holder is this thread's as well: say so, or the Release below
    // counts as an unlock of a mutex nobody holds.
    if (rc == EOWNERDEAD) {
      __tsan_mutex_pre_lock(pMutex, __tsan_mutex_try_lock);
      __tsan_mutex_post_lock(pMutex, __tsan_mutex_try_lock, 0);
    }
#else
    rc = pthread_mutex_clocklock(pMutex, kWaitClock, &deadline);
#endif
  }
  switch (rc) {
    case 0:
      NoteAcquired(*m_pEntry, false);
      return kWaitObject0;
    case EOWNERDEAD:
      pthread_mutex_consistent(pMutex);
      NoteAcquired(*m_pEntry, true);
      return kWaitAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return kWaitTimeout;
    default:
      return kWaitFailed;
  }
}

bool CNamedMutex::Release() {
  if (m_pEntry == nullptr) return false;
  SEntry& entry = *m_pEntry;
  const uintptr_t self = Self();
  if (entry.owner.load(std::memory_order_relaxed) != self) return false;
  pthread_mutex_t* pMutex = &entry.pBlock->mutex;
  if (entry.nDepth.load(std::memory_order_relaxed) > 1) {
    if (pthread_mutex_unlock(pMutex) != 0) return false;
    entry.nDepth.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  // The last level: give up the note before the mutex, or a thread that gets
  // it next could find its own note overwritten.
  entry.nDepth.store(0, std::memory_order_relaxed);
  entry.owner.store(0, std::memory_order_relaxed);
  if (pthread_mutex_unlock(pMutex) != 0) {
    entry.owner.store(self, std::memory_order_relaxed);
    entry.nDepth.store(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool CNamedMutex::Redirected() const { return m_pEntry != nullptr && m_pEntry->bRedirected; }

const std::string& CNamedMutex::ObjectName() const {
  return m_pEntry != nullptr ? m_pEntry->objectName : EmptyName();
}

}  // namespace plat
