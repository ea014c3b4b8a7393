#include "platform/System.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plat {
namespace {

std::string ReadExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string AbsolutePath(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

uint32_t GetTickCount() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void Sleep(uint32_t dwMilliseconds) {
  struct timespec left {};
  left.tv_sec = dwMilliseconds / 1000;
  left.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void SleepMicroseconds(uint32_t dwMicroseconds) {
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(dwMicroseconds / 1000000u);
  until.tv_nsec += static_cast<long>(dwMicroseconds % 1000000u) * 1000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  // An absolute deadline: a signal that interrupts the sleep does not lengthen it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(gettid()); }

bool IsProcessAlive(uint32_t dwProcessID) {
  if (dwProcessID == 0 || dwProcessID > static_cast<uint32_t>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(dwProcessID), 0) == 0 || errno != ESRCH;
}

void SetCurrentThreadName(const char* szName) {
  if (szName == nullptr) return;
  char name[16] = {};
  std::strncpy(name, szName, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);
}

std::string GetModulePath() {
  Dl_info info {};
  struct link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&GetModulePath), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    return AbsolutePath(map->l_name);
  }
  // The main program's link map has no name: we are linked into the executable.
  return ReadExecutablePath();
}

std::string GetModuleDirectory() {
  std::string path = GetModulePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string GetModulePathOf(const void* pAddress) {
  if (pAddress == nullptr) return ReadExecutablePath();
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(pAddress, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr ||
      map->l_name == nullptr) {
    return {};
  }
  // The executable's own entry has no name (dladdr would give argv[0]).
  return map->l_name[0] != '\0' ? std::string(map->l_name) : ReadExecutablePath();
}

bool ToLocalTime(int64_t llTime, struct tm& local) {
  const time_t t = static_cast<time_t>(llTime);
  return localtime_r(&t, &local) != nullptr;
}

bool IsLowIntegrityProcess() { return false; }

uint32_t GetFileIntegrityLevel(const char*) { return 0; }

bool SetFileLowIntegrity(const char*) { return true; }

std::string GetExecutableName() {
  std::string path = ReadExecutablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetUserHome() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      return found->pw_dir;
    }
    break;
  }
  const char* home = secure_getenv("HOME");
  return home != nullptr && home[0] == '/' ? home : "";
}

OsVersion GetOsVersion() {
  OsVersion version;
  struct utsname u {};
  if (uname(&u) != 0) return version;
  uint32_t* fields[] = {&version.dwMajor, &version.dwMinor, &version.dwBuild};
  const char* p = u.release;
  for (uint32_t* field : fields) {
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    *field = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    p = end;
    if (*p != '.') break;
    ++p;
  }
  return version;
}

bool IsSystemAccount() { return geteuid() == 0; }

namespace {

struct SForkEntry {
  std::atomic<void (*)()> prepare{nullptr};
  std::atomic<void (*)()> parent{nullptr};
  std::atomic<void (*)()> child{nullptr};
};

constexpr size_t kForkEntries = static_cast<size_t>(EForkOrder::kCount);
static_assert(kForkEntries <= 64, "the entries a prepare ran are kept in 64 bits");
constinit SForkEntry g_forkEntries[kForkEntries];
// The entries whose prepare this fork ran: only those are released in the
// parent. Kept per thread, since the fork's three steps run on its thread.
constinit thread_local uint64_t t_qwForkPrepared = 0;
constinit std::atomic<bool> g_bForkHandlersInstalled{false};

void RunForkPrepare() {
  uint64_t qwPrepared = 0;
  for (size_t i = 0; i < kForkEntries; ++i) {
    if (void (*fn)() = g_forkEntries[i].prepare.load(std::memory_order_acquire)) {
      fn();
      qwPrepared |= uint64_t{1} << i;
    }
  }
  t_qwForkPrepared = qwPrepared;
}

void RunForkParent() {
  for (size_t i = kForkEntries; i-- > 0;) {
    if ((t_qwForkPrepared & (uint64_t{1} << i)) == 0) continue;
    if (void (*fn)() = g_forkEntries[i].parent.load(std::memory_order_acquire)) fn();
  }
}

// Every entry, also one registered while the fork was under way: its lock
// may have been taken after the prepare and before the fork itself.
void RunForkChild() {
  for (size_t i = kForkEntries; i-- > 0;) {
    if (void (*fn)() = g_forkEntries[i].child.load(std::memory_order_acquire)) fn();
  }
}

// The one registration with the system, before any other initialiser of
// the module runs and so before any lock of the library is taken: a
// pthread_atfork waits for a fork under way, which waits for our locks.
void InstallForkHandlers() {
  if (!g_bForkHandlersInstalled.exchange(true)) pthread_atfork(RunForkPrepare, RunForkParent, RunForkChild);
}

__attribute__((constructor(101))) void InstallForkHandlersAtLoad() { InstallForkHandlers(); }

}  // namespace

void RegisterForkHandlers(EForkOrder order, void (*prepare)(), void (*parent)(), void (*child)()) {
  const size_t i = static_cast<size_t>(order);
  if (i >= kForkEntries) return;
  InstallForkHandlers();
  // The prepare last: a fork that runs it finds the parent handler there.
  g_forkEntries[i].child.store(child, std::memory_order_release);
  g_forkEntries[i].parent.store(parent, std::memory_order_release);
  g_forkEntries[i].prepare.store(prepare, std::memory_order_release);
}

}  // namespace plat
