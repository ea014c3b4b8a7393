/*
 * Gives callers mutexes, shared memory and events behind opaque handles, with Windows-style
 * results and error numbers. Create and open calls wrap a platform object in an SKernelObject and
 * enter it in one process-wide table; calls that take a handle look it up there and use the object
 * after the table lock is released. Mapped views are counted in a second map of that table, so
 * memory outlives its handle while a view is left. Failures leave a number in a per-thread
 * variable, and fork handlers hold the table lock across a fork.
 */
#include "runtime/KernelObjects.h"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/Event.h"
#include "platform/NamedMutex.h"
#include "platform/NoDestroy.h"
#include "platform/SharedMemory.h"
#include "platform/System.h"
#include "runtime/Log.h"

// QVWaitForSingleObject passes the timeout and the platform's wait result through untranslated, so
// the two sets of numbers have to be equal.
static_assert(QV_WAIT_OBJECT_0 == plat::kWaitObject0 && QV_WAIT_ABANDONED == plat::kWaitAbandoned &&
              QV_WAIT_TIMEOUT == plat::kWaitTimeout && QV_WAIT_FAILED == plat::kWaitFailed &&
              QV_INFINITE == plat::kInfinite);

namespace {

thread_local uint32_t t_dwLastError = QV_ERROR_SUCCESS;

void SetLastError(uint32_t dwError) { t_dwLastError = dwError; }

// kFailed and any value outside the list end in QV_ERROR_GEN_FAILURE. There is no default case, so
// a compiler that checks enum switches can point out a new ObjResult without a number.
uint32_t ToWindowsError(plat::ObjResult r) {
  switch (r) {
    case plat::ObjResult::kOk:
      return QV_ERROR_SUCCESS;
    case plat::ObjResult::kNotFound:
      return QV_ERROR_FILE_NOT_FOUND;
    case plat::ObjResult::kAccessDenied:
      return QV_ERROR_ACCESS_DENIED;
    case plat::ObjResult::kWrongSize:
      return QV_ERROR_BAD_LENGTH;
    case plat::ObjResult::kInvalidName:
      return QV_ERROR_INVALID_NAME;
    case plat::ObjResult::kInvalidParam:
      return QV_ERROR_INVALID_PARAMETER;
    case plat::ObjResult::kNoResources:
      return QV_ERROR_NOT_ENOUGH_MEMORY;
    case plat::ObjResult::kFailed:
      break;
  }
  return QV_ERROR_GEN_FAILURE;
}

enum class EKind { kMutex, kMapping, kEvent };

// What a handle stands for. Only the member that matches kind is put to use; memory and event stay
// null for the other kinds. The memory is shared because views hold it too.
struct SKernelObject {
  explicit SKernelObject(EKind k) : kind(k) {}
  const EKind kind;
  plat::CNamedMutex mutex;
  std::shared_ptr<plat::CSharedMemory> memory;
  std::unique_ptr<plat::CEvent> event;
};

// Keeps mapped memory alive without its handle. nCount is the number of QVMapViewOfFile calls for
// the address that have not been undone yet.
struct SView {
  std::shared_ptr<plat::CSharedMemory> memory;
  uint32_t nCount = 0;
};

// The table lock is never held while another lock is taken or an object is
// destroyed: objects leave the table first and die outside it.
void ForkPrepare();
void ForkParent();
void ForkChild();

struct SHandleTable {
  SHandleTable() {
    plat::RegisterForkHandlers(plat::EForkOrder::kKernelObjects, ForkPrepare, ForkParent, ForkChild);
  }
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<SKernelObject>> objects;
  std::map<const void*, SView> views;
  // Only counts up, so a closed handle's number does not come straight back: after 4, 8 and 12,
  // closing 8 makes the next handle 16.
  uintptr_t nLastHandle = 0;
};

// Lives until exit: handles may be closed by late destructors.
SHandleTable& Table() {
  static plat::CNoDestroy<SHandleTable> table;
  return *table;
}

// Holding the lock over the fork means that no other thread is halfway through a change to the
// maps when the child gets its copy. The parent then unlocks, while the child resets its own copy
// of the mutex.
void ForkPrepare() { Table().lock.lock(); }
void ForkParent() { Table().lock.unlock(); }
void ForkChild() { plat::ReinitInChild(Table().lock); }

QVHANDLE AddObject(std::shared_ptr<SKernelObject> object) {
  SHandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // Multiples of 4 from 4 up, as Windows hands them out; never 0 or ~0.
  table.nLastHandle += 4;
  table.objects.emplace(table.nLastHandle, std::move(object));
  return reinterpret_cast<QVHANDLE>(table.nLastHandle);
}

// Returns a counted reference, so a QVCloseHandle on another thread cannot destroy the object
// while the caller still works on it. A handle of another kind is refused with the same error as
// an unknown one.
std::shared_ptr<SKernelObject> FindObject(QVHANDLE h, EKind kind) {
  SHandleTable& table = Table();
  std::shared_ptr<SKernelObject> object;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it != table.objects.end()) object = it->second;
  }
  if (object == nullptr || object->kind != kind) {
    SetLastError(QV_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

QVHANDLE AddMapping(std::shared_ptr<plat::CSharedMemory> memory, const char* szName,
                    const char* szCaller) {
  if (memory->Redirected()) {
    QVLOG_WRN("%s %s: the name belongs to another user; using %s instead.", szCaller, szName,
              memory->ObjectName().c_str());
  }
  auto object = std::make_shared<SKernelObject>(EKind::kMapping);
  object->memory = std::move(memory);
  return AddObject(std::move(object));
}

}  // namespace

uint32_t QVGetLastError() { return t_dwLastError; }

QVHANDLE QVCreateMutexAdv(const QV_SECURITY_ATTRIBUTES*, int bInitialOwner, const char* szName) {
  if (szName == nullptr) {
    SetLastError(QV_ERROR_INVALID_NAME);
    return nullptr;
  }
  auto object = std::make_shared<SKernelObject>(EKind::kMutex);
  plat::ObjResult r = object->mutex.Open(szName, bInitialOwner != 0);
  if (r != plat::ObjResult::kOk) {
    SetLastError(ToWindowsError(r));
    return nullptr;
  }
  if (object->mutex.Redirected()) {
    QVLOG_WRN("QVCreateMutexAdv %s: the name belongs to another user; using %s instead.", szName,
              object->mutex.ObjectName().c_str());
  }
  // Read first, because the move below leaves object empty.
  bool bCreated = object->mutex.Created();
  QVHANDLE h = AddObject(std::move(object));
  // Set on success too, because a non-null handle alone does not tell the caller whether the mutex
  // was there before.
  SetLastError(bCreated ? QV_ERROR_SUCCESS : QV_ERROR_ALREADY_EXISTS);
  return h;
}

int QVReleaseMutex(QVHANDLE hMutex) {
  auto object = FindObject(hMutex, EKind::kMutex);
  if (object == nullptr) return 0;
  if (!object->mutex.Release()) {
    SetLastError(QV_ERROR_NOT_OWNER);
    return 0;
  }
  return 1;
}

QVHANDLE QVCreateFileMapping(QVHANDLE hFile, const QV_SECURITY_ATTRIBUTES*, uint32_t flProtect,
                             uint32_t dwMaximumSizeHigh, uint32_t dwMaximumSizeLow, const char* szName) {
  if (hFile != QV_INVALID_HANDLE_VALUE && hFile != nullptr) {
    SetLastError(QV_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Takes the optional commit flag out before comparing: 0x08000004 becomes 0x04 and passes, while
  // any other extra bit is refused.
  if ((flProtect & ~QV_SEC_COMMIT) != QV_PAGE_READWRITE) {
    SetLastError(QV_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (szName == nullptr) {
    SetLastError(QV_ERROR_INVALID_NAME);
    return nullptr;
  }
  uint64_t nSize = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
  // The SIZE_MAX test matters where size_t has 32 bits, as the cast below would otherwise cut the
  // size short.
  if (nSize == 0 || nSize > SIZE_MAX) {
    SetLastError(QV_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto memory = std::make_shared<plat::CSharedMemory>();
  plat::ObjResult r = memory->Open(szName, static_cast<size_t>(nSize), true);
  if (r != plat::ObjResult::kOk) {
    SetLastError(ToWindowsError(r));
    return nullptr;
  }
  bool bCreated = memory->Created();
  QVHANDLE h = AddMapping(std::move(memory), szName, "QVCreateFileMapping");
  SetLastError(bCreated ? QV_ERROR_SUCCESS : QV_ERROR_ALREADY_EXISTS);
  return h;
}

QVHANDLE QVOpenFileMapping(uint32_t, int, const char* szName) {
  if (szName == nullptr) {
    SetLastError(QV_ERROR_INVALID_NAME);
    return nullptr;
  }
  auto memory = std::make_shared<plat::CSharedMemory>();
  // Size 0 with false asks for an existing memory without naming a size; the caller can learn it
  // from QVGetFileMappingSize.
  plat::ObjResult r = memory->Open(szName, 0, false);
  if (r != plat::ObjResult::kOk) {
    SetLastError(ToWindowsError(r));
    return nullptr;
  }
  QVHANDLE h = AddMapping(std::move(memory), szName, "QVOpenFileMapping");
  SetLastError(QV_ERROR_SUCCESS);
  return h;
}

uint64_t QVGetFileMappingSize(QVHANDLE hMapping) {
  auto object = FindObject(hMapping, EKind::kMapping);
  return object == nullptr ? 0 : object->memory->Size();
}

void* QVMapViewOfFile(QVHANDLE hMapping, uint32_t, uint32_t dwFileOffsetHigh, uint32_t dwFileOffsetLow,
                      size_t nNumberOfBytesToMap) {
  auto object = FindObject(hMapping, EKind::kMapping);
  if (object == nullptr) return nullptr;
  // The byte count is only checked against the size. The pointer returned is the start of the
  // whole memory whatever count was asked for, and 0 passes the test.
  if (dwFileOffsetHigh != 0 || dwFileOffsetLow != 0 || nNumberOfBytesToMap > object->memory->Size()) {
    SetLastError(QV_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* pView = object->memory->Data();
  SHandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // operator[] adds an entry with nCount 0 for a new address, so the first call ends with 1. A
  // repeated address shares its entry, and two calls then need two calls of QVUnmapViewOfFile.
  SView& view = table.views[pView];
  view.memory = object->memory;
  ++view.nCount;
  return pView;
}

int QVUnmapViewOfFile(const void* pView) {
  SHandleTable& table = Table();
  std::shared_ptr<plat::CSharedMemory> last;  // closed, if it is the last use, after the unlock
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.views.find(pView);
    if (it == table.views.end()) {
      SetLastError(QV_ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (--it->second.nCount == 0) {
      // Taking the reference out first keeps erase from dropping the last one while the lock is
      // held.
      last = std::move(it->second.memory);
      table.views.erase(it);
    }
  }
  return 1;
}

QVHANDLE QVCreateEvent(const QV_SECURITY_ATTRIBUTES*, int bManualReset, int bInitialState) {
  auto object = std::make_shared<SKernelObject>(EKind::kEvent);
  object->event = std::make_unique<plat::CEvent>(bManualReset != 0, bInitialState != 0);
  QVHANDLE h = AddObject(std::move(object));
  SetLastError(QV_ERROR_SUCCESS);
  return h;
}

int QVSetEvent(QVHANDLE hEvent) {
  auto object = FindObject(hEvent, EKind::kEvent);
  if (object == nullptr) return 0;
  object->event->Set();
  return 1;
}

// Does its own lookup because FindObject accepts just one kind, and both mutexes and events can be
// waited on. The copied reference keeps the object alive through the wait even if the handle is
// closed meanwhile, and with the lock released another thread can still get through QVSetEvent.
uint32_t QVWaitForSingleObject(QVHANDLE hHandle, uint32_t dwMilliseconds) {
  SHandleTable& table = Table();
  std::shared_ptr<SKernelObject> object;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(hHandle));
    if (it != table.objects.end()) object = it->second;
  }
  if (object == nullptr || object->kind == EKind::kMapping) {
    SetLastError(QV_ERROR_INVALID_HANDLE);
    return QV_WAIT_FAILED;
  }
  if (object->kind == EKind::kMutex) return object->mutex.Wait(dwMilliseconds);
  return object->event->Wait(dwMilliseconds);
}

// Removes the handle, not necessarily the object: a running wait or another call may still hold a
// reference, and the views of a mapping keep its memory.
int QVCloseHandle(QVHANDLE hObject) {
  SHandleTable& table = Table();
  std::shared_ptr<SKernelObject> object;  // destroyed after the unlock
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == table.objects.end()) {
      SetLastError(QV_ERROR_INVALID_HANDLE);
      return 0;
    }
    object = std::move(it->second);
    table.objects.erase(it);
    // An empty table gives its buckets back, so that a library unloaded with
    // every handle closed leaves nothing on the heap.
    if (table.objects.empty()) table.objects = decltype(table.objects)();
  }
  return 1;
}

int IsVistaOrLater() { return 1; }

int IsLowIntegrityProcess() { return plat::IsLowIntegrityProcess() ? 1 : 0; }

uint32_t GetFileIntegrityLevel(const char* szPath) { return plat::GetFileIntegrityLevel(szPath); }

int SetFileLowIntegrity(const char* szPath) { return plat::SetFileLowIntegrity(szPath) ? 1 : 0; }
