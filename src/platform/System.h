#pragma once
// Process, thread and clock facts the library asks the operating system for.

#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

namespace plat {

// Milliseconds since boot, wrapping at 2^32. One clock for every process of
// the machine, so values from different processes compare; do arithmetic on
// it unsigned (now - then).
uint32_t GetTickCount();

void Sleep(uint32_t dwMilliseconds);
// Sleeps at least dwMicroseconds against the monotonic clock, so that waits
// below a millisecond are honoured without spinning.
void SleepMicroseconds(uint32_t dwMicroseconds);

uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();

// False only when no process of that id exists (0 is never one); a process
// of another user counts as alive. Ids are reused, so true means "perhaps".
bool IsProcessAlive(uint32_t dwProcessID);

// Whether the process runs as the system's own account (root here), which
// system services use.
bool IsSystemAccount();

// Names the calling thread for debuggers and process listings (at most 15
// characters are kept).
void SetCurrentThreadName(const char* szName);

// Full path of the module (shared library or executable) this code is linked
// into, and its folder without a trailing separator. Empty when unknown.
std::string GetModulePath();
std::string GetModuleDirectory();

// Full path of the module that holds the address (a module handle or any
// address inside the module); the executable's for null. Empty when unknown.
std::string GetModulePathOf(const void* pAddress);

// File name of the running executable, without its folder.
std::string GetExecutableName();

// The user's home folder as the password database gives it, HOME only when
// the database has no entry; empty when neither gives an absolute path.
std::string GetUserHome();

// The local time of a time value; false when it cannot be converted.
bool ToLocalTime(int64_t llTime, struct tm& local);

// Mandatory integrity labels (Windows). A low-integrity process (a
// sandboxed browser) may write only to objects labelled low. Linux has no
// such labels: no process is low, no file has a label.
inline constexpr uint32_t kLowIntegrityLevel = 0x1000;
bool IsLowIntegrityProcess();
// The integrity level of the label of a file or device path, 0 when none.
uint32_t GetFileIntegrityLevel(const char* szPath);
// Labels a file or device path low; true when that is done (or there are
// no labels).
bool SetFileLowIntegrity(const char* szPath);

struct OsVersion {
  uint32_t dwMajor = 0;
  uint32_t dwMinor = 0;
  uint32_t dwBuild = 0;
};
// The numbers of the running kernel's release ("6.1.0-18-amd64" gives 6, 1, 0).
OsVersion GetOsVersion();

// The library's in-process locks by how they nest, outermost first. A fork
// takes every lock, in this order, in one prepare handler, so that no child
// inherits a lock that a thread of its parent held (the child has no such
// thread); the parent then releases them, innermost first. A lock is taken
// only while no lock of a later entry is held.
enum class EForkOrder : uint32_t {
  kLibrary,          // attach and detach; the device-state manager and its list, queue and wait
  kHandleTable,      // the SKF handle table
  kShortNames,       // the short-name table's making
  kTokenManager,     // the token manager's start and stop of its monitor, and its tables
  kCoreMonitor,      // the core device monitor's device list, event queue, hand-over and listeners
  kTokens,           // the token core's tokens and their session locks
  kDeviceMap,        // the device layer's map of device names
  kPcscContext,      // the PC/SC transport's shared context
  kSdChannels,       // the placeholder-file transport's open channels
  kCacheFactory,     // the record caches' making
  kFileInApp,        // the file-in-app memories' making
  kLargeFileInApp,
  kSharedPreference, // the in-process login table
  kKernelObjects,    // the handle table of the named kernel objects
  kNamedMutexes,     // the registry of named mutexes
  kSharedMemories,   // the holds of shared memories
  kSettings,
  kLogManager,
  kLog,              // the log lock, innermost of all
  kCount
};

// Registers the fork handlers of one entry (again: the same handlers; any
// may be null). prepare runs before every fork, parent in the parent after
// it, child in the child. A child handler re-initialises its locks rather
// than unlock them: a recursive mutex belongs to the parent's thread and
// cannot be unlocked by the child, and the child has no other thread that
// could hold one. Registering takes no lock, so it may happen anywhere.
void RegisterForkHandlers(EForkOrder order, void (*prepare)(), void (*parent)(), void (*child)());

// In a child made by fork, where no thread but the caller exists: puts a
// lock (or condition variable) back into its first state, whatever state
// the parent's threads left it in. Never used anywhere else.
template <class T>
void ReinitInChild(T& object) {
  new (&object) T();
}

// The fork handlers of an entry that is one process-wide mutex.
template <std::mutex* pLock>
void RegisterForkHandlersOf(EForkOrder order) {
  RegisterForkHandlers(
      order, [] { pLock->lock(); }, [] { pLock->unlock(); }, [] { ReinitInChild(*pLock); });
}

}  // namespace plat
