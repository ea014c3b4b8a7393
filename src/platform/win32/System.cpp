/*
 * Answers questions about the process, its modules, the clock and the Windows version with direct
 * system calls. The path functions all rest on ModuleFileName, which turns a module handle into a
 * UTF-8 path, and the others cut that path at its last separator. Failures come back as empty
 * strings, false or a default-constructed value, so callers see no Windows error codes.
 */
#include "platform/System.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/win32/WinText.h"

namespace plat {
namespace {

// A path that does not fit fills the buffer and returns its full size, so only n below the size is
// a complete path. The buffer doubles from 260 to 8320 characters over six rounds; a longer path
// gives an empty string.
std::string ModuleFileName(HMODULE hModule) {
  std::wstring path(MAX_PATH, L'\0');
  for (int round = 0; round < 6; ++round) {
    const DWORD n = GetModuleFileNameW(hModule, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return win32::ToUtf8(path);
    }
    path.resize(path.size() * 2);
  }
  return {};
}

std::string AfterLastSeparator(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The 64-bit count is cut to 32 bits and wraps after about 49.7 days; unsigned differences stay
// right across one wrap.
uint32_t GetTickCount() { return static_cast<uint32_t>(::GetTickCount64()); }

void Sleep(uint32_t dwMilliseconds) { ::Sleep(dwMilliseconds); }

// Waits at least the given time. For 2500 at a 10 MHz counter the target is 25000 ticks: Sleep(1)
// covers the first part and the loop yields until the counter gets there. Below 2000 there is only
// the yielding loop.
void SleepMicroseconds(uint32_t dwMicroseconds) {
  LARGE_INTEGER frequency{}, start{}, now{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const long long llTicks = static_cast<long long>(dwMicroseconds) * frequency.QuadPart / 1000000LL;
  // Whole milliseconds sleep; the rest yields until the counter passes.
  if (dwMicroseconds >= 2000) ::Sleep(dwMicroseconds / 1000 - 1);
  for (;;) {
    QueryPerformanceCounter(&now);
    if (now.QuadPart - start.QuadPart >= llTicks) return;
    SwitchToThread();
  }
}

uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

bool IsProcessAlive(uint32_t dwProcessID) {
  if (dwProcessID == 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessID);
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // another user's process is alive
  // A process handle is signalled once the process ends, and an ended process can still be opened
  // while others hold handles to it. A zero wait that times out therefore means it is running.
  const bool bAlive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return bAlive;
}

// S-1-5-18 is the well-known SID of the LocalSystem account.
bool IsSystemAccount() { return win32::CurrentUserSidString() == "S-1-5-18"; }

void SetCurrentThreadName(const char* szName) {
  if (szName == nullptr) return;
  using PFN_SetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up at run time, once, because older Windows versions lack the function; there the call
  // does nothing.
  static const auto pfn = reinterpret_cast<PFN_SetThreadDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (pfn == nullptr) return;
  std::string name(szName);
  if (name.size() > 15) name.resize(15);
  pfn(GetCurrentThread(), win32::ToWide(name).c_str());
}

std::string GetModulePathOf(const void* pAddress) {
  if (pAddress == nullptr) return ModuleFileName(nullptr);
  HMODULE hModule = nullptr;
  // The reference count is left unchanged, so the handle needs no FreeLibrary.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(pAddress), &hModule)) {
    return {};
  }
  return ModuleFileName(hModule);
}

// The address of a function in this code finds the module it is linked into, which is the DLL and
// not the executable when built as one.
std::string GetModulePath() { return GetModulePathOf(reinterpret_cast<const void*>(&GetModulePath)); }

std::string GetModuleDirectory() {
  const std::string path = GetModulePath();
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string GetExecutableName() { return AfterLastSeparator(ModuleFileName(nullptr)); }

bool ToLocalTime(int64_t llTime, struct tm& local) {
  const time_t t = static_cast<time_t>(llTime);
  return localtime_s(&local, &t) == 0;
}

OsVersion GetOsVersion() {
  // GetVersionEx answers what the program's manifest allows; the kernel's
  // own call gives the real numbers.
  struct SOsVersionInfo {
    ULONG dwOSVersionInfoSize, dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
    WCHAR szCSDVersion[128];
  };
  using PFN_RtlGetVersion = LONG(WINAPI*)(SOsVersionInfo*);
  OsVersion version;
  const auto pfn = reinterpret_cast<PFN_RtlGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  SOsVersionInfo info{};
  // The call reads the size field to know the structure's layout, so it is set first.
  info.dwOSVersionInfoSize = sizeof info;
  if (pfn != nullptr && pfn(&info) >= 0) {
    version.dwMajor = info.dwMajorVersion;
    version.dwMinor = info.dwMinorVersion;
    version.dwBuild = info.dwBuildNumber;
  }
  return version;
}

bool IsLowIntegrityProcess() {
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return false;
  DWORD dwSize = 0;
  // The first call only asks for the size and is expected to fail with ERROR_INSUFFICIENT_BUFFER.
  GetTokenInformation(hToken, TokenIntegrityLevel, nullptr, 0, &dwSize);
  bool bLow = false;
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && dwSize > 0 && dwSize <= 1024) {
    std::string buffer(dwSize, '\0');
    if (GetTokenInformation(hToken, TokenIntegrityLevel, buffer.data(), dwSize, &dwSize)) {
      PSID pSid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
      const UCHAR count = *GetSidSubAuthorityCount(pSid);
      // The last sub-authority of the label's SID is the integrity level: 4096 in S-1-16-4096.
      bLow = count > 0 && *GetSidSubAuthority(pSid, count - 1u) == kLowIntegrityLevel;
    }
  }
  CloseHandle(hToken);
  return bLow;
}

// A Windows process is never forked: the handlers are never run.
void RegisterForkHandlers(EForkOrder, void (*)(), void (*)(), void (*)()) {}

}  // namespace plat
