/*
 * Serves a line protocol to local processes over a Unix stream socket, from one poll loop. After
 * Listen has claimed the path, ServeOnce is to be called again and again: a call waits, feeds what
 * ready clients sent through AnswerLines to the handler, and then takes in at most one new
 * connection. Unfinished lines are kept with their client between calls. The client list has no
 * lock, so one thread at a time may use an object.
 */
#include "vtoken/server/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtoken {
namespace {

constexpr size_t MAX_CLIENTS = 16;
constexpr size_t MAX_LINE = 4096;

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The path needs its closing zero byte inside sun_path, so a length equal to the array's size is
  // already too long.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

void CControlSocket::SendLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool CControlSocket::AnswerLines(int fd, std::string& pending, const char* pbData, size_t nLen,
                                 const LineHandler& handler) {
  pending.append(pbData, nLen);
  // One read may hold several lines or part of one: with "li" pending, the bytes "st\nplug" hand
  // "list" to the handler and leave "plug" pending.
  for (;;) {
    const size_t end = pending.find('\n');
    if (end == std::string::npos) break;
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SendLine(fd, handler(line));
  }
  // What is measured here is the unfinished rest, after the complete lines have been answered and
  // removed.
  if (pending.size() > MAX_LINE) {
    SendLine(fd, "err line too long");
    return false;
  }
  return true;
}

CControlSocket::~CControlSocket() { Close(); }

bool CControlSocket::Listen(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  if (!MakeAddress(path, addr)) {
    error = "control socket path too long: " + path;
    return false;
  }
  // A trial connection tells a running server from a socket file left behind, since connecting to
  // the latter is refused.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool bLive = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(probe);
    if (bLive) {
      error = "another server answers on " + path;
      return false;
    }
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path counts as something other than a
  // socket and is left alone.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return false;
    }
    unlink(path.c_str());
  }

  m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // The socket file is made with the owner's rights only.
  const mode_t oldMask = umask(0177);
  const int rcBind = bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // The mask belongs to the whole process and is put back whether or not bind worked. While set,
  // it reduces 0777 to 0600.
  umask(oldMask);
  if (rcBind != 0 || listen(m_listenFd, 8) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(m_listenFd);
    m_listenFd = -1;
    return false;
  }
  m_path = path;
  return true;
}

void CControlSocket::Close() {
  for (SClient& c : m_clients) close(c.fd);
  m_clients.clear();
  // The file is removed only while this object is listening, so a Listen that found another server
  // does not delete that server's socket at Close.
  if (m_listenFd >= 0) {
    close(m_listenFd);
    m_listenFd = -1;
    unlink(m_path.c_str());
  }
}

void CControlSocket::Accept() {
  // The client's descriptor does not block, so a read with nothing to fetch returns EAGAIN instead
  // of stopping the loop for the others.
  const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred peer{};
  socklen_t len = sizeof(peer);
  // The kernel supplies the peer's user id, so the decision does not rest on what the client says
  // about itself.
  const bool bAllowed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                        (peer.uid == geteuid() || peer.uid == 0);
  if (!bAllowed || m_clients.size() >= MAX_CLIENTS) {
    SendLine(fd, bAllowed ? "err too many connections" : "err not allowed");
    close(fd);
    return;
  }
  m_clients.push_back({fd, {}});
}

bool CControlSocket::ReadFrom(SClient& client, const LineHandler& handler) {
  char buf[1024];
  const ssize_t n = recv(client.fd, buf, sizeof(buf), 0);
  // An interrupted or empty read keeps the client for the next round; other errors, and the end of
  // the stream below, drop it along with its unfinished line.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  return AnswerLines(client.fd, client.pending, buf, static_cast<size_t>(n), handler);
}

bool CControlSocket::ServeOnce(int wakeFd, const LineHandler& handler, int wakeFd2) {
  // Slots 0 to 2 hold the first wake descriptor, the listener and the second wake descriptor, so
  // client i is at i + 3. poll ignores a negative descriptor and reports no events for it.
  constexpr size_t kFirstClient = 3;
  std::vector<pollfd> fds = {{wakeFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}, {wakeFd2, POLLIN, 0}};
  for (const SClient& c : m_clients) fds.push_back({c.fd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), -1) < 0) return true;  // EINTR: look again
  // A wake goes before waiting clients; their bytes stay in the sockets until a later call.
  if (fds[0].revents != 0 || fds[2].revents != 0) return false;

  // Clients first, in the order polled; one accepted now is served next time.
  std::vector<SClient> kept;
  for (size_t i = 0; i < m_clients.size(); ++i) {
    SClient& c = m_clients[i];
    const short ev = fds[i + kFirstClient].revents;
    if (ev != 0 && !ReadFrom(c, handler)) {
      close(c.fd);
      continue;
    }
    kept.push_back(std::move(c));
  }
  m_clients = std::move(kept);
  // Accept appends to m_clients, so it runs after the kept clients have been moved back and the
  // indexes into fds are no longer needed.
  if (fds[1].revents != 0) Accept();
  return true;
}

}  // namespace vtoken
