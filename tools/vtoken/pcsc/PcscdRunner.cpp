/*
 * Runs a private pcscd as a child process and reports when its readers can be used. Start takes
 * the machine-wide lock, makes the folder, the reader file and the listening socket, then launches
 * pcscd and polls it; once the lock file is open, a failure goes through Stop, which undoes
 * whatever exists so far. Restart replaces the child alone and keeps the lock, folder, ports and
 * socket. The lock must be held before pcscd starts and released after it has ended.
 */
#include "vtoken/pcsc/PcscdRunner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "vtoken/pcsc/PcscClient.h"

namespace vtoken {
namespace {

using Clock = std::chrono::steady_clock;

// A test holds the lock for seconds; a wait this long means a runner that
// hangs, and the caller's own time limit is near.
constexpr auto kLockWait = std::chrono::seconds(240);
constexpr auto kReadyWait = std::chrono::seconds(10);
constexpr auto kEndWait = std::chrono::seconds(5);

bool Bindable(int fd, uint16_t wPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(wPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// A port p the kernel hands out with p + 1 free as well, or 0.
uint16_t FreePortPair() {
  // Both sockets stay open until the pair is tested. If the kernel gives 40000, the second socket
  // tries 40001; when that is taken, both are closed and a new port is asked for.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t wPort = 0;
    if (a >= 0 && b >= 0 && Bindable(a, 0)) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
      const uint16_t p = ntohs(addr.sin_port);
      // 65535 has no successor: the sum would wrap to 0, which bind takes as a request for any
      // port and would grant.
      if (p < 0xFFFF && Bindable(b, static_cast<uint16_t>(p + 1))) wPort = p;
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (wPort != 0) return wPort;
  }
  return 0;
}

}  // namespace

std::string CPcscdRunner::UnusableReason() {
  if (access(kPcscdPath, X_OK) != 0) return std::string(kPcscdPath) + ": " + std::strerror(errno);
  if (access(kVpcdDriverPath, R_OK) != 0) return std::string(kVpcdDriverPath) + ": " + std::strerror(errno);
  return {};
}

// The 0 before the slot number is fixed, so this suits single digits: slot 1 of "vt" is "vt 00
// 01".
std::string CPcscdRunner::SlotName(unsigned int slot) const { return m_name + " 00 0" + std::to_string(slot); }

std::string CPcscdRunner::Log() const {
  if (m_dir.empty()) return {};
  std::ifstream in(m_dir + "/pcscd.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CPcscdRunner::Start(const std::string& friendlyName, std::string& error) {
  // A lock this runner still holds would block the new one, since flock treats two opens of a file
  // as rivals even within one process.
  Stop();
  error.clear();
  if (const std::string why = UnusableReason(); !why.empty()) {
    error = why;
    return false;
  }
  m_lockFd = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (m_lockFd < 0) {
    error = std::string(kLockPath) + ": " + std::strerror(errno);
    return false;
  }
  const auto lockDeadline = Clock::now() + kLockWait;
  // Polled without blocking so that the deadline can apply. EWOULDBLOCK means another holder; an
  // error other than that or EINTR ends the wait at once.
  while (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() > lockDeadline) {
      error = std::string("cannot lock ") + kLockPath + ": " + std::strerror(errno);
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // pcsclite reads the socket's name once per process: every runner of a
  // process uses one folder name.
  static std::string s_dir;
  // Stop removes the folder but s_dir keeps its name, so the first Start invents a name and later
  // ones make the same folder again.
  if (s_dir.empty()) {
    char tmpl[] = "/tmp/qvt-pcscd-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = std::string("mkdtemp: ") + std::strerror(errno);
      Stop();
      return false;
    }
    s_dir = tmpl;
  } else if (mkdir(s_dir.c_str(), 0700) != 0) {
    error = "mkdir " + s_dir + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  // Set once the folder exists, because Stop deletes whatever m_dir names.
  m_dir = s_dir;
  const std::string conf = m_dir + "/conf";
  std::error_code ec;
  std::filesystem::create_directory(conf, ec);
  m_name = friendlyName;
  m_wPort = FreePortPair();
  if (m_wPort == 0) {
    error = "no free TCP port pair";
    Stop();
    return false;
  }
  // The temporary stream closes at the end of this statement, so the file is complete before pcscd
  // is launched.
  std::ofstream(conf + "/reader") << "FRIENDLYNAME \"" << m_name << "\"\nDEVICENAME /dev/null:" << m_wPort
                                  << "\nLIBPATH " << kVpcdDriverPath << "\nCHANNELID " << m_wPort << "\n";

  m_socketPath = m_dir + "/pcscd.comm";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
  // Listening starts before the fork, so clients that connect early wait in the backlog until
  // pcscd accepts them.
  m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(m_listenFd, 64) != 0) {
    error = "cannot listen on " + m_socketPath + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  // Must come before WaitReady, whose ListReaders call may be this process's first use of
  // pcsclite.
  setenv("PCSCLITE_CSOCK_NAME", m_socketPath.c_str(), 1);
  if (!Launch(error) || !WaitReady(error)) {
    // The log has to be read before Stop, which deletes it with the folder.
    error += "\npcscd's output:\n" + Log();
    Stop();
    return false;
  }
  return true;
}

bool CPcscdRunner::Restart(std::string& error) {
  error.clear();
  if (m_listenFd < 0) {
    error = "not started";
    return false;
  }
  // This process keeps its own copy of the listening socket, so the path stays bound while no
  // pcscd runs.
  EndPcscd();
  if (!Launch(error) || !WaitReady(error)) {
    error += "\npcscd's output:\n" + Log();
    return false;
  }
  return true;
}

bool CPcscdRunner::Launch(std::string& error) {
  const std::string conf = m_dir + "/conf";
  const std::string log = m_dir + "/pcscd.log";
  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid == 0) {
    // pcscd goes with the process that started it, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, its death signal would not come any more; a
    // changed parent pid shows that case.
    if (getppid() != parent) _exit(126);
    // Blocked and ignored signals survive an exec. Without this reset pcscd could inherit a
    // blocked SIGTERM and not react to EndPcscd.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    // Moved to 10 or above, clear of the targets 0 to 3 below. It also makes sure that dup2 really
    // copies: a descriptor already at 3 would be left as it is, with close-on-exec still set.
    const int listenFd = fcntl(m_listenFd, F_DUPFD, 10);
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int nullFd = open("/dev/null", O_RDONLY);
    if (listenFd < 0 || logFd < 0 || nullFd < 0) _exit(125);
    dup2(nullFd, STDIN_FILENO);
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    dup2(listenFd, 3);  // the new descriptor is inherited by the exec
    // A flock lasts until the last inherited copy of its descriptor is closed, so pcscd must not
    // keep one, nor other files of the parent.
    close_range(4, ~0U, 0);
    setenv("LISTEN_FDS", "1", 1);
    // The pid must be the child's own, which is known only after the fork and stays the same
    // through execl.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    unsetenv("LISTEN_FDNAMES");
    execl(kPcscdPath, "pcscd", "--foreground", "--config", conf.c_str(), static_cast<char*>(nullptr));
    // Reached when execl fails. WaitReady prints the raw wait status, so on Linux exit code 127
    // appears as 32512 (127 * 256).
    _exit(127);
  }
  if (m_pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool CPcscdRunner::WaitReady(std::string& error) {
  const std::string expected[] = {SlotName(0), SlotName(1)};
  const auto deadline = Clock::now() + kReadyWait;
  for (;;) {
    int status = 0;
    // Notices an early end without waiting for the deadline. The child is reaped by this call, so
    // m_pid is cleared: its number may go to another process, which EndPcscd must not signal.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      error = "pcscd ended at start with status " + std::to_string(status);
      return false;
    }
    const std::vector<std::string> listed = CPcscClient::ListReaders();
    if (std::all_of(std::begin(expected), std::end(expected), [&](const std::string& name) {
          return std::find(listed.begin(), listed.end(), name) != listed.end();
        })) {
      return true;
    }
    if (Clock::now() > deadline) {
      error = "pcscd did not list its readers within 10 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CPcscdRunner::EndPcscd() {
  // More than a shortcut: kill with -1 would signal every process this user may signal, and with 0
  // the whole process group.
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  const auto deadline = Clock::now() + kEndWait;
  int status = 0;
  for (;;) {
    const pid_t rc = waitpid(m_pid, &status, WNOHANG);
    // An error other than EINTR means there is no such child left to wait for.
    if (rc == m_pid || (rc < 0 && errno != EINTR)) break;
    if (Clock::now() > deadline) {
      // SIGKILL cannot be caught or ignored, so the wait that follows may block.
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_pid = -1;
}

// Serves a running, half-started or stopped runner alike, as each step checks or resets its own
// field. pcscd ends before its folder goes, and the lock is released last so that another runner
// cannot start while this pcscd still lives.
void CPcscdRunner::Stop() {
  EndPcscd();
  if (m_listenFd >= 0) close(m_listenFd);
  m_listenFd = -1;
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
    m_dir.clear();
  }
  m_socketPath.clear();
  m_name.clear();
  m_wPort = 0;
  if (m_lockFd >= 0) close(m_lockFd);  // and with it the lock
  m_lockFd = -1;
}

}  // namespace vtoken
