/*
 * Runs a vtoken-server child process for a test and talks to it over a Unix socket in its
 * temporary root folder. Start makes the folder, forks and execs the server, then polls with the
 * list command until an answer begins with ok. The control calls each build one text line, pass it
 * to Command and turn the reply into a number, a list or a bool. Stop asks the server to quit,
 * reaps it and has Cleanup unmount and delete the folder. From then on m_root is empty and Command
 * returns at once.
 */
#include "support/VTokenServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace qvtest {
namespace {

#ifdef QV_VTOKEN_SERVER
const char* const SERVER_PATH = QV_VTOKEN_SERVER;
#else
const char* const SERVER_PATH = nullptr;
#endif

using Clock = std::chrono::steady_clock;

std::string Hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%04X", v);
  return buf;
}

bool IsMountPoint(const std::string& dir, const std::string& parent) {
  struct stat a {
  }, b{};
  if (lstat(parent.c_str(), &b) != 0) return false;
  // A dead FUSE mount cannot be stat'ed at all, which tells as much.
  if (lstat(dir.c_str(), &a) != 0) return errno == ENOTCONN;
  // A mounted file system has a different device number from the folder that holds it.
  return a.st_dev != b.st_dev;
}

// The direct call needs mount privileges; the fusermount3 helper lets an ordinary user detach
// their own FUSE mount. No result is reported, so Cleanup tests the mount point again afterwards.
void LazyUnmount(const std::string& dir) {
  if (umount2(dir.c_str(), MNT_DETACH) == 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("fusermount3", "fusermount3", "-u", "-z", "--", dir.c_str(),
           static_cast<char*>(nullptr));
    // If the exec fails, _exit ends the child without running the exit handlers or flushing the
    // stdio buffers it inherited from the test.
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

}  // namespace

VTokenServer::~VTokenServer() { Stop(); }

std::string VTokenServer::UnusableReason() {
  if (SERVER_PATH == nullptr)
    return "vtoken-server was not built (libfuse3 was missing when configuring)";
  if (access(SERVER_PATH, X_OK) != 0) return std::string(SERVER_PATH) + ": " + std::strerror(errno);
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse: ") + std::strerror(errno);
  close(fd);
  return {};
}

bool VTokenServer::Start(uint32_t tokens, const std::vector<std::string>& images, bool bDrive, bool bRemote) {
  m_error.clear();
  if (m_pid > 0) {
    m_error = "already started";
    return false;
  }
  const std::string why = UnusableReason();
  if (!why.empty()) {
    m_error = why;
    return false;
  }
  // A short root keeps the socket path within sun_path: 22 characters here plus 8 for /control
  // make 30, where Linux has room for 108 with the terminator.
  char tmpl[] = "/tmp/qvt-vtoken-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    m_error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  m_root = tmpl;

  std::vector<std::string> argStore = {SERVER_PATH, m_root, "--tokens", std::to_string(tokens)};
  for (const std::string& image : images) {
    argStore.push_back("--image");
    argStore.push_back(image);
  }
  if (bDrive) argStore.push_back("--drive");
  if (bRemote) argStore.insert(argStore.end(), {"--remote", "0"});
  // These pointers lead into the strings of argStore, so they are taken only once it has stopped
  // growing; a later push_back could move the strings.
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid == 0) {
    // The server goes with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal works only from the prctl call on. If the parent died before that, the
    // parent id has already changed and the child must leave by itself.
    if (getppid() != parent) _exit(126);
    // Only stdout is silenced; stderr stays open because the start error points the reader there.
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    execv(SERVER_PATH, argv.data());
    _exit(127);
  }
  if (m_pid < 0) {
    m_error = std::string("fork: ") + std::strerror(errno);
    Cleanup();
    return false;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    // Looking for an early exit before each poll reports a failed start without using up the 10 s.
    // The call also reaps the child, so m_pid is reset to keep Stop from waiting for or killing
    // that id.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      // This is the raw wait status, not the exit code: a failed exec, code 127, shows as 127 *
      // 256 = 32512.
      m_error = "vtoken-server exited at start with status " + std::to_string(status) +
                " (its reason is on stderr)";
      Cleanup();
      return false;
    }
    if (Command("list").rfind("ok", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_error = "vtoken-server did not answer within 10 s";
  Stop();
  return false;
}

bool VTokenServer::Stop() {
  if (m_pid <= 0) {
    Cleanup();
    // With no process to stop, an error kept from a failed Start still makes the result false.
    return m_error.empty();
  }
  Command("quit");
  int status = 0;
  bool bExited = false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bExited && Clock::now() < deadline) {
    const pid_t rc = waitpid(m_pid, &status, WNOHANG);
    // A wait that fails for any reason but an interruption also ends the loop, as there is no
    // child left to wait for.
    if (rc == m_pid || (rc < 0 && errno != EINTR)) {
      bExited = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!bExited) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_error = "vtoken-server did not quit within 10 s";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    m_error = "vtoken-server ended with status " + std::to_string(status);
  }
  m_pid = -1;
  Cleanup();
  return m_error.empty();
}

// The folder is deleted only when neither mount is left, since remove_all would otherwise descend
// into the mounted file system. m_root is cleared either way, so a second call does nothing. Mount
// errors are appended to m_error, keeping an earlier cause in front.
void VTokenServer::Cleanup() {
  if (m_root.empty()) return;
  bool bMounted = false;
  for (const std::string& dir : {DevDir(), DriveDir()}) {
    if (IsMountPoint(dir, m_root)) LazyUnmount(dir);
    if (IsMountPoint(dir, m_root)) {
      m_error += (m_error.empty() ? "" : "; ") + dir + " is still mounted";
      bMounted = true;
    }
  }
  if (!bMounted) {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  m_root.clear();
}

// Uses a new connection for each command and reads up to the newline, which is not part of the
// reply. A failed connect, a short send, a timeout or a connection closed in mid-line all give an
// empty string.
std::string VTokenServer::Command(const std::string& line) {
  if (m_root.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = m_root + "/control";
  // The path must be shorter than the array, because the copy includes the terminating null.
  if (path.size() >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Limits each recv, so a silent server cannot hang the test for good.
  const timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string reply;
  const std::string out = line + "\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the test process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
    char c = 0;
    for (;;) {
      const ssize_t n = recv(fd, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reply.clear();  // no whole line: no answer
        break;
      }
      if (c == '\n') break;
      reply += c;
    }
  }
  close(fd);
  return reply;
}

int VTokenServer::Plug(const std::string& image) {
  const std::string reply = Command(image.empty() ? "plug" : "plug " + image);
  if (reply.rfind("ok ", 0) != 0) return -1;
  return std::stoi(reply.substr(3));
}

int VTokenServer::PlugWithIds(uint16_t vendorId, uint16_t productId) {
  // Ids are padded to four digits: 0x1A2B and 0x3 send "plug id=1A2B:0003".
  const std::string reply = Command("plug id=" + Hex4(vendorId) + ":" + Hex4(productId));
  if (reply.rfind("ok ", 0) != 0) return -1;
  return std::stoi(reply.substr(3));
}

bool VTokenServer::Unplug(int n) { return Command("unplug " + std::to_string(n)) == "ok"; }

std::vector<int> VTokenServer::List() {
  const std::string reply = Command("list");
  std::vector<int> numbers;
  // Tested without a trailing space, so a bare "ok" is an empty list, while "ok 0 2" gives 0 and
  // 2. A failed command also returns an empty list.
  if (reply.rfind("ok", 0) != 0) return numbers;
  std::istringstream in(reply.substr(2));
  int n = 0;
  while (in >> n) numbers.push_back(n);
  return numbers;
}

int VTokenServer::VpcdConnect(uint16_t port, const std::string& atrHex) {
  const std::string reply =
      Command("vpcd connect " + std::to_string(port) + (atrHex.empty() ? "" : " " + atrHex));
  if (reply.rfind("ok ", 0) != 0) return -1;
  return std::stoi(reply.substr(3));
}

bool VTokenServer::DriveSet(const std::string& what, uint64_t value) {
  return Command("drive " + what + " " + std::to_string(value)) == "ok";
}

bool VTokenServer::DriveForge(const std::vector<uint8_t>& block) {
  std::string hex;
  char sz[4];
  for (uint8_t b : block) {
    snprintf(sz, sizeof sz, "%02X", b);
    hex += sz;
  }
  return Command("drive forge " + hex) == "ok";
}

std::vector<uint8_t> VTokenServer::DriveWritten() {
  const std::string reply = Command("drive written");
  std::vector<uint8_t> bytes;
  if (reply.compare(0, 3, "ok ") != 0) return bytes;
  // Takes two hex digits at a time from index 3: "ok 0AFF" reads "0A" and "FF" and gives the bytes
  // 0x0A and 0xFF.
  for (size_t i = 3; i + 1 < reply.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(reply.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

long VTokenServer::DriveReloads() {
  const std::string reply = Command("drive reloads");
  if (reply.compare(0, 3, "ok ") != 0) return -1;
  return std::strtol(reply.c_str() + 3, nullptr, 10);
}

bool VTokenServer::VpcdLeave(int n) { return Command("vpcd leave " + std::to_string(n)) == "ok"; }

bool VTokenServer::VpcdReturn(int n) { return Command("vpcd return " + std::to_string(n)) == "ok"; }

std::vector<std::string> VTokenServer::VpcdEvents(int n) {
  const std::string reply = Command("vpcd events " + std::to_string(n));
  std::vector<std::string> events;
  if (reply.rfind("ok", 0) != 0) return events;
  std::istringstream in(reply.substr(2));
  std::string event;
  while (in >> event) events.push_back(event);
  return events;
}

bool VTokenServer::SetLatency(int n, uint32_t ms) {
  return Command("set " + std::to_string(n) + " latency " + std::to_string(ms)) == "ok";
}

bool VTokenServer::SetBusyPolls(int n, uint32_t polls) {
  return Command("set " + std::to_string(n) + " busy " + std::to_string(polls)) == "ok";
}

namespace {

// The number of an "ok K" answer, or -1.
long OkNumber(const std::string& reply) {
  if (reply.compare(0, 3, "ok ") != 0) return -1;
  char* pEnd = nullptr;
  const long count = std::strtol(reply.c_str() + 3, &pEnd, 10);
  // Needs at least one digit and nothing after the number: "ok 12" gives 12, while "ok " and "ok
  // 12x" give -1.
  return pEnd != reply.c_str() + 3 && *pEnd == '\0' ? count : -1;
}

}  // namespace

bool VTokenServer::SetCryptDataWithKeyId(int n, bool bOn) {
  return Command("set " + std::to_string(n) + " keyidcrypt " + (bOn ? "1" : "0")) == "ok";
}

// The braces make a two-byte vector, which selects the prefix overload.
long VTokenServer::CommandCount(int n, uint8_t cla, uint8_t ins) { return CommandCount(n, {cla, ins}); }

long VTokenServer::CommandCount(int n, const std::vector<uint8_t>& prefix) {
  std::string line = "count " + std::to_string(n);
  for (const uint8_t b : prefix) {
    char szByte[4];
    // A space, two digits and the terminator fill the four bytes exactly; token 3 with prefix 80
    // A2 sends "count 3 80 A2".
    snprintf(szByte, sizeof(szByte), " %02X", b);
    line += szByte;
  }
  return OkNumber(Command(line));
}

bool VTokenServer::FailCommand(int n, uint32_t nth, uint16_t sw) {
  char szSW[8];
  snprintf(szSW, sizeof(szSW), "%04X", sw);
  return Command("fail " + std::to_string(n) + " " + std::to_string(nth) + " " + szSW) == "ok";
}

// Without a position and status word the same verb only queries, so nothing is armed or disarmed.
long VTokenServer::PendingFailure(int n) { return OkNumber(Command("fail " + std::to_string(n))); }

bool VTokenServer::SaveImage(int n, const std::string& path) {
  return Command("save " + std::to_string(n) + " " + path) == "ok";
}

}  // namespace qvtest
