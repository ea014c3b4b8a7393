/*
 * Connects a card to a vpcd slot over TCP and answers what vpcd sends. Connect starts a thread in
 * ServeMain, which reads one message at a time, records it, acts on the card and replies where a
 * reply is due, until a read or send fails. Leave brings that about by shutting the socket down,
 * then joins the thread. The mutex guards the descriptor, the thread object and the event queue,
 * but is not held during socket traffic or card calls.
 */
#include "vtoken/pcsc/VpcdLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "vtoken/core/CardImage.h"

namespace vtoken {
namespace {

constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kGetAtr = 0x04;

bool ReadAll(int fd, uint8_t* pb, size_t n) {
  while (n > 0) {
    // vpcd writes a message's length and its bytes apart, without
    // TCP_NODELAY: its second write waits for our acknowledgement of the
    // first, which must not be delayed (quick acks are turned off again by
    // the kernel after a while, so before every read).
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    const ssize_t got = recv(fd, pb, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 means the connection has ended, by the peer or by Leave's shutdown; a message cut short
    // counts as a failure too.
    if (got <= 0) return false;
    pb += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool SendFrame(int fd, const Bytes& payload) {
  // The length field has two bytes, so 65535 is the largest payload. A 258-byte payload is sent
  // behind 01 02.
  if (payload.size() > 0xFFFF) return false;
  Bytes frame = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  size_t off = 0;
  while (off < frame.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end the
    // whole process.
    const ssize_t n = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool CVpcdLink::Connect(uint16_t wPort, std::string& error) {
  Leave();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(wPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each try takes a new socket, because the state of one whose connect failed is unspecified.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_fd = fd;
      // The thread gets the descriptor by value, as Leave clears m_fd while the thread may still
      // be reading.
      m_server = std::thread([this, fd] { ServeMain(fd); });
      return true;
    }
    // Saved first, since close may overwrite errno.
    const int err = errno;
    close(fd);
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() > deadline) {
      error = "connect to vpcd on port " + std::to_string(wPort) + ": " + std::strerror(err);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CVpcdLink::Leave() {
  std::thread server;
  int fd = -1;
  {
    // The lock covers just the handover. Joining under it would deadlock with a server thread that
    // waits for the mutex in Record.
    std::lock_guard<std::mutex> lock(m_mutex);
    fd = std::exchange(m_fd, -1);
    server = std::move(m_server);
  }
  if (fd >= 0) shutdown(fd, SHUT_RDWR);  // ends the server's wait
  if (server.joinable()) server.join();
  // Closed after the join, so the number cannot be reused for another file while the server still
  // reads from it.
  if (fd >= 0) close(fd);
}

bool CVpcdLink::IsConnected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fd >= 0;
}

std::vector<std::string> CVpcdLink::TakeEvents() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> events(m_events.begin(), m_events.end());
  m_events.clear();
  return events;
}

void CVpcdLink::Record(std::string event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_events.size() == kMaxEvents) m_events.pop_front();
  m_events.push_back(std::move(event));
}

void CVpcdLink::ServeMain(int fd) {
  Bytes message;
  for (;;) {
    uint8_t abLen[2];
    if (!ReadAll(fd, abLen, sizeof abLen)) return;
    message.resize(static_cast<size_t>(abLen[0]) << 8 | abLen[1]);
    if (!ReadAll(fd, message.data(), message.size())) return;
    // The length alone tells a control from a command, so a one-byte message does not reach the
    // card's Transmit.
    if (message.size() == 1) {
      switch (message[0]) {
        // The card keeps its state at power-off; the next power-on resets it.
        case kPowerOff: Record("off"); break;
        case kPowerOn:
          Record("on");
          m_card.Reset();
          break;
        case kReset:
          Record("reset");
          m_card.Reset();
          break;
        case kGetAtr:
          Record("atr");
          if (!SendFrame(fd, m_card.GetIdentity().atr)) return;
          break;
        default: Record("control " + ToHex(message)); break;
      }
      continue;
    }
    // Recorded before the card runs it, so whoever has the reply will already find the command in
    // the event queue, unless newer events have pushed it out.
    Record(ToHex(message));
    Bytes reply;
    m_card.Transmit(ByteView(message), reply, m_dwClient);
    if (!SendFrame(fd, reply)) return;
  }
}

}  // namespace vtoken
