// Second processes on Windows: the test binary started again with
// CreateProcess, since there is no fork.

#include "support/Child.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/win32/WinText.h"

namespace qvtest {
namespace {

// The process handles of the children started, by process id.
std::mutex g_childLock;
// Built on first use, so it does not depend on the order of static initialisation. Callers must
// hold g_childLock.
std::map<pid_t, HANDLE>& Children() {
  static std::map<pid_t, HANDLE> children;
  return children;
}

// Taking the entry out under the lock hands the handle to one caller, who must close it. A second
// wait for the same id finds nothing and returns -1.
HANDLE TakeChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_childLock);
  auto it = Children().find(pid);
  if (it == Children().end()) return nullptr;
  HANDLE h = it->second;
  Children().erase(it);
  return h;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring Quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t nBackslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++nBackslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so they are counted until the next
    // character decides. One backslash before a quote becomes three: two for itself, one to escape
    // the quote.
    if (c == L'"') out.append(nBackslashes * 2 + 1, L'\\');
    else out.append(nBackslashes, L'\\');
    nBackslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled, or the last would escape the closing quote.
  out.append(nBackslashes * 2, L'\\');
  return out + L"\"";
}

int ExitCodeOf(HANDLE h) {
  DWORD dwCode = 0;
  if (!GetExitCodeProcess(h, &dwCode)) return -1;
  return static_cast<int>(dwCode);
}

}  // namespace

pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args) {
  wchar_t exe[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
  // A length equal to the buffer size means the path was cut off.
  if (n == 0 || n >= MAX_PATH * 2) return -1;
  std::wstring cmd = Quoted(exe) + L" --qv-child " + Quoted(plat::win32::ToWide(name));
  for (const std::string& a : args) cmd += L" " + Quoted(plat::win32::ToWide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to its command line, hence the mutable buffer.
  if (!CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  std::lock_guard<std::mutex> lock(g_childLock);
  Children()[static_cast<pid_t>(pi.dwProcessId)] = pi.hProcess;
  return static_cast<pid_t>(pi.dwProcessId);
}

int WaitChild(pid_t pid) {
  HANDLE h = TakeChild(pid);
  if (h == nullptr) return -1;
  WaitForSingleObject(h, INFINITE);
  const int rc = ExitCodeOf(h);
  CloseHandle(h);
  return rc;
}

int WaitChildFor(pid_t pid, int nTimeoutMs) {
  HANDLE h = TakeChild(pid);
  if (h == nullptr) return -1;
  int rc = kChildTimedOut;
  if (WaitForSingleObject(h, static_cast<DWORD>(nTimeoutMs)) == WAIT_OBJECT_0) {
    rc = ExitCodeOf(h);
  } else {
    TerminateProcess(h, 137);
    // TerminateProcess only starts the ending, so this wait makes sure the child is gone; the
    // caller still gets kChildTimedOut, not 137.
    WaitForSingleObject(h, INFINITE);
  }
  CloseHandle(h);
  return rc;
}

// Kernel objects go with their last handle.
void RemoveOwnNamedObjects() {}

}  // namespace qvtest
