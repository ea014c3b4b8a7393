/*
 * Moves bytes and lines between a client and a server on the loopback address, with the
 * differences between Winsock and BSD sockets kept in a few small helpers at the top. Connect must
 * succeed before a transfer can; the handle it stores is shared by the rest. A transfer turns its
 * timeout into one absolute deadline and then alternates Wait with a single send or recv until the
 * whole buffer is through. SendLine and RecvLine are built on SendAll and RecvAll, so they fail in
 * the same ways.
 */
#include "vtoken/remote/RemoteSocket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <mutex>

namespace vtoken {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

#ifdef _WIN32
using NativeSocket = SOCKET;
// WSAStartup runs once per process; threads that connect at the same moment wait in call_once for
// its result. A failure is remembered, so later Connect calls fail as well.
bool StartSockets() {
  static std::once_flag once;
  static bool bStarted = false;
  std::call_once(once, [] {
    WSADATA data;
    bStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return bStarted;
}
void CloseNative(NativeSocket s) { closesocket(s); }
int PollNative(pollfd* pfd, int ms) { return WSAPoll(pfd, 1, ms); }
bool Interrupted() { return false; }
constexpr int kSendFlags = 0;
#else
using NativeSocket = int;
bool StartSockets() { return true; }
void CloseNative(NativeSocket s) { close(s); }
int PollNative(pollfd* pfd, int ms) { return poll(pfd, 1, ms); }
bool Interrupted() { return errno == EINTR; }
// Without this flag, sending to a peer that has closed raises SIGPIPE, which by default ends the
// process; with it send just fails.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

}  // namespace

bool CRemoteSocket::Connect(uint16_t wPort) {
  Close();
  if (!StartSockets()) return false;
  const NativeSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return false;
#else
  if (s < 0) return false;
#endif
  // Stored before connect is tried, so that Close can release the socket when the connection is
  // refused.
  m_handle = static_cast<Handle>(s);
  // Each frame is answered before the next goes: no waiting for more to send.
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wPort);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    Close();
    return false;
  }
  return true;
}

void CRemoteSocket::Close() {
  if (m_handle == kInvalid) return;
  CloseNative(static_cast<NativeSocket>(m_handle));
  m_handle = kInvalid;
}

bool CRemoteSocket::Wait(bool bWrite, uint64_t ullDeadlineMs) {
  m_bTimedOut = false;
  for (;;) {
    const uint64_t ullNow = NowMs();
    if (ullNow >= ullDeadlineMs) {
      m_bTimedOut = true;
      return false;
    }
    pollfd pfd{};
    pfd.fd = static_cast<NativeSocket>(m_handle);
    pfd.events = bWrite ? POLLOUT : POLLIN;
    // The time left is worked out again on each pass, so a signal does not lengthen the wait. A
    // result of 0 goes round once more, and the check above then records the timeout.
    const int rc = PollNative(&pfd, static_cast<int>(ullDeadlineMs - ullNow));
    if (rc > 0) return true;  // ready, or an error the transfer then reports
    if (rc < 0 && !Interrupted()) return false;
  }
}

bool CRemoteSocket::SendAll(const uint8_t* pbData, size_t nLen, uint32_t ulTimeoutMs) {
  const uint64_t ullDeadline = NowMs() + ulTimeoutMs;
  while (nLen > 0) {
    if (!IsOpen() || !Wait(true, ullDeadline)) return false;
    // The length must fit the int that Winsock takes. If each call accepts its full chunk, 150000
    // bytes go as 65536, 65536 and 18928.
    const int nChunk = static_cast<int>(nLen > 65536 ? 65536 : nLen);
    const auto sent = send(static_cast<NativeSocket>(m_handle), reinterpret_cast<const char*>(pbData), nChunk,
                           kSendFlags);
    if (sent < 0 && Interrupted()) continue;
    if (sent <= 0) return false;
    pbData += sent;
    nLen -= static_cast<size_t>(sent);
  }
  return true;
}

bool CRemoteSocket::RecvAll(uint8_t* pbData, size_t nLen, uint32_t ulTimeoutMs) {
  const uint64_t ullDeadline = NowMs() + ulTimeoutMs;
  while (nLen > 0) {
    if (!IsOpen() || !Wait(false, ullDeadline)) return false;
    const int nChunk = static_cast<int>(nLen > 65536 ? 65536 : nLen);
    const auto got = recv(static_cast<NativeSocket>(m_handle), reinterpret_cast<char*>(pbData), nChunk, 0);
    if (got < 0 && Interrupted()) continue;
    // Zero means the peer closed its side. Bytes received before that stay in the buffer, but the
    // call still fails.
    if (got <= 0) return false;
    pbData += got;
    nLen -= static_cast<size_t>(got);
  }
  return true;
}

bool CRemoteSocket::SendLine(const std::string& text, uint32_t ulTimeoutMs) {
  const std::string line = text + "\n";
  return SendAll(reinterpret_cast<const uint8_t*>(line.data()), line.size(), ulTimeoutMs);
}

bool CRemoteSocket::RecvLine(std::string& line, size_t nMaxLen, uint32_t ulTimeoutMs) {
  const uint64_t ullDeadline = NowMs() + ulTimeoutMs;
  line.clear();
  for (;;) {
    const uint64_t ullNow = NowMs();
    if (ullNow >= ullDeadline) {
      m_bTimedOut = true;
      return false;
    }
    // A byte at a time, so that nothing after the line is taken.
    uint8_t c = 0;
    // Each byte gets just what is left of the line's time, so a peer that sends slowly cannot
    // stretch the limit.
    if (!RecvAll(&c, 1, static_cast<uint32_t>(ullDeadline - ullNow))) return false;
    if (c == '\n') break;
    // The newline is tested first: with nMaxLen 64, 64 bytes and a newline pass, while a 65th byte
    // before the newline fails. A CR counts towards the limit.
    if (line.size() >= nMaxLen) return false;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace vtoken
