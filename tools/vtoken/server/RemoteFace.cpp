#include "vtoken/server/RemoteFace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vtoken/remote/RemoteProtocol.h"

namespace vtoken {
namespace {

constexpr size_t MAX_CONNECTIONS = 64;

bool RecvAll(int fd, uint8_t* pb, size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, pb, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pb += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool SendAll(int fd, const uint8_t* pb, size_t n) {
  while (n > 0) {
    const ssize_t sent = send(fd, pb, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    pb += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// The first line, read a byte at a time so that nothing after it is taken.
bool RecvRoleLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    if (!RecvAll(fd, reinterpret_cast<uint8_t*>(&c), 1)) return false;
    if (c == '\n') break;
    if (line.size() >= remote::kMaxRoleLineLen) return false;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// "AAAAAAAA:PPPP" of /proc/net/tcp: the address as the kernel holds it
// (network order read as a native word), the port in host order.
bool ParseProcEndpoint(const std::string& text, uint32_t& dwAddr, uint16_t& wPort) {
  if (text.size() != 13 || text[8] != ':') return false;
  const char* p = text.data();
  return std::from_chars(p, p + 8, dwAddr, 16).ptr == p + 8 &&
         std::from_chars(p + 9, p + 13, wPort, 16).ptr == p + 13;
}

// Writes the port into path whole: a reader sees the old file, no file or
// all of it.
bool WritePortFile(const std::string& path, uint16_t wPort, std::string& error) {
  const std::string temp = path + ".tmp";
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = std::to_string(wPort) + "\n";
  const ssize_t n = write(fd, text.data(), text.size());
  const bool bOk = n == static_cast<ssize_t>(text.size()) && close(fd) == 0;
  if (!bOk || rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

CRemoteFace::~CRemoteFace() { Close(); }

bool CRemoteFace::Listen(uint16_t wPort, const std::string& portFile, LineHandler control, TokenFinder finder,
                         std::function<void()> answered, std::string& error) {
  m_control = std::move(control);
  m_finder = std::move(finder);
  m_answered = std::move(answered);
  m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0 || pipe2(m_wakePipe, O_CLOEXEC) != 0) {
    error = std::string("remote face: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wPort);
  socklen_t len = sizeof(addr);
  if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_listenFd, 16) != 0 ||
      getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(wPort) + ": " + std::strerror(errno);
    return false;
  }
  m_wPort = ntohs(addr.sin_port);
  if (!WritePortFile(portFile, m_wPort, error)) return false;
  m_portFile = portFile;
  m_acceptThread = std::thread([this] { AcceptMain(); });
  return true;
}

void CRemoteFace::Close() {
  if (m_acceptThread.joinable()) {
    const char c = 0;
    while (write(m_wakePipe[1], &c, 1) < 0 && errno == EINTR) {
    }
    m_acceptThread.join();
  }
  {
    std::lock_guard lock(m_mutex);
    for (SConnection& c : m_connections) shutdown(c.fd, SHUT_RDWR);
  }
  for (SConnection& c : m_connections) {
    if (c.thread.joinable()) c.thread.join();
    close(c.fd);
  }
  m_connections.clear();
  for (int& fd : m_wakePipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (m_listenFd >= 0) close(m_listenFd);
  m_listenFd = -1;
  if (!m_portFile.empty()) unlink(m_portFile.c_str());
  m_portFile.clear();
}

void CRemoteFace::DropToken(unsigned int n) {
  std::lock_guard lock(m_mutex);
  for (SConnection& c : m_connections) {
    if (c.lToken == static_cast<long>(n)) shutdown(c.fd, SHUT_RDWR);
  }
}

void CRemoteFace::Reap() {
  std::lock_guard lock(m_mutex);
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    if (!it->bDone) {
      ++it;
      continue;
    }
    it->thread.join();
    close(it->fd);
    it = m_connections.erase(it);
  }
}

bool CRemoteFace::IsOwnUser(int fd, const sockaddr_in& peer) const {
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  // The peer's own socket: its local end is the peer's address, its remote
  // end ours. Fields: sl local rem st queues timer retransmits uid ...
  std::ifstream table("/proc/net/tcp");
  std::string row;
  std::getline(table, row);
  while (std::getline(table, row)) {
    std::istringstream in(row);
    std::string sl, loc, rem, st, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(in >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> uid)) continue;
    uint32_t dwLocAddr = 0, dwRemAddr = 0;
    uint16_t wLocPort = 0, wRemPort = 0;
    if (!ParseProcEndpoint(loc, dwLocAddr, wLocPort) || !ParseProcEndpoint(rem, dwRemAddr, wRemPort)) continue;
    if (dwLocAddr == peer.sin_addr.s_addr && wLocPort == ntohs(peer.sin_port) &&
        dwRemAddr == local.sin_addr.s_addr && wRemPort == ntohs(local.sin_port)) {
      return uid == geteuid() || uid == 0;
    }
  }
  return false;
}

void CRemoteFace::AcceptMain() {
  for (;;) {
    pollfd fds[2] = {{m_wakePipe[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR: look again
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Reap();
    const bool bAllowed = IsOwnUser(fd, peer);
    std::lock_guard lock(m_mutex);
    if (!bAllowed || m_connections.size() >= MAX_CONNECTIONS) {
      CControlSocket::SendLine(fd, bAllowed ? "err too many connections" : "err not allowed");
      close(fd);
      continue;
    }
    // Each frame is answered before the next comes: nothing to wait for.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SConnection& c = m_connections.emplace_back();
    c.fd = fd;
    c.dwClient = m_dwNextClient++;
    c.thread = std::thread([this, &c] {
      Serve(c);
      // The peer sees the end now; the descriptor itself is closed once
      // the thread is joined, so that no other one reuses it meanwhile.
      shutdown(c.fd, SHUT_RDWR);
      c.bDone = true;
    });
  }
}

void CRemoteFace::Serve(SConnection& connection) {
  std::string role;
  if (!RecvRoleLine(connection.fd, role)) return;
  if (role == "control") return ServeControl(connection);
  unsigned int n = 0;
  const char* pDigits = role.data() + 6;
  const char* pEnd = role.data() + role.size();
  if (role.size() > 6 && role.compare(0, 6, "token ") == 0 &&
      std::from_chars(pDigits, pEnd, n).ptr == pEnd) {
    return ServeToken(connection, n);
  }
  CControlSocket::SendLine(connection.fd, "err usage: control | token N");
}

void CRemoteFace::ServeControl(SConnection& connection) {
  std::string pending;
  char buf[1024];
  for (;;) {
    const ssize_t got = recv(connection.fd, buf, sizeof(buf), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (!CControlSocket::AnswerLines(connection.fd, pending, buf, static_cast<size_t>(got), m_control)) return;
    m_answered();
  }
}

void CRemoteFace::ServeToken(SConnection& connection, unsigned int n) {
  // Registered before the token is looked up, so that an unplug from now on
  // closes this connection; one before it leaves no token to find.
  {
    std::lock_guard lock(m_mutex);
    connection.lToken = static_cast<long>(n);
  }
  const std::shared_ptr<CHidToken> pToken = m_finder(n);
  if (pToken == nullptr) {
    CControlSocket::SendLine(connection.fd, "err no token " + std::to_string(n));
    return;
  }
  CControlSocket::SendLine(connection.fd, "ok");
  std::vector<uint8_t> command;
  std::vector<uint8_t> reply;
  for (;;) {
    uint8_t header[remote::kFrameHeaderLen];
    if (!RecvAll(connection.fd, header, sizeof(header))) return;
    const uint32_t dwLen = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                           (uint32_t{header[2]} << 8) | header[3];
    if (dwLen == 0 || dwLen > remote::kMaxFrameLen) return;
    command.resize(dwLen);
    if (!RecvAll(connection.fd, command.data(), command.size())) return;
    if (pToken->Exchange(command, connection.dwClient, reply) != 0) return;
    if (reply.size() > remote::kMaxFrameLen) return;
    // Length and reply in one send.
    const uint32_t dwReplyLen = static_cast<uint32_t>(reply.size());
    reply.insert(reply.begin(), {static_cast<uint8_t>(dwReplyLen >> 24), static_cast<uint8_t>(dwReplyLen >> 16),
                                 static_cast<uint8_t>(dwReplyLen >> 8), static_cast<uint8_t>(dwReplyLen)});
    if (!SendAll(connection.fd, reply.data(), reply.size())) return;
  }
}

}  // namespace vtoken
