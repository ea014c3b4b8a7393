#pragma once
// Process, thread and clock facts the library asks the operating system for.

#include <cstdint>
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

// File name of the running executable, without its folder.
std::string GetExecutableName();

struct OsVersion {
  uint32_t dwMajor = 0;
  uint32_t dwMinor = 0;
  uint32_t dwBuild = 0;
};
// The numbers of the running kernel's release ("6.1.0-18-amd64" gives 6, 1, 0).
OsVersion GetOsVersion();

// Runs prepare before every fork, parent in the parent after it and child in
// the child, for in-process state (locks, tables) that must stay usable in a
// child. Any of them may be null.
void RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace plat
