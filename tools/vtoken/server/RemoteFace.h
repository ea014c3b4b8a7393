#pragma once
// The server's remote face: a TCP listener on 127.0.0.1, for clients that
// reach neither the FUSE nodes nor the control socket (the Windows tests
// under Wine, whose sockets are the host's). The protocol is in
// vtoken/remote/RemoteProtocol.h: a connection's first line makes it a
// control connection (the control socket's lines and answers) or a token
// connection (command frames for one token's card, through the same
// processor, counting and failure injection as its hidraw node).
//
// Each connection has a thread of its own, so a slow or silent client holds
// up nobody else; a connection that breaks the protocol is closed. Like the
// control socket, only processes of the server's own user (or root) are
// served: the peer's socket owner is looked up in /proc/net/tcp.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vtoken/hid/HidToken.h"
#include "vtoken/server/ControlSocket.h"

namespace vtoken {

class CRemoteFace {
 public:
  using LineHandler = CControlSocket::LineHandler;
  // Token n, or null when none is plugged under that number.
  using TokenFinder = std::function<std::shared_ptr<CHidToken>(unsigned int n)>;

  CRemoteFace() = default;
  ~CRemoteFace();
  CRemoteFace(const CRemoteFace&) = delete;
  CRemoteFace& operator=(const CRemoteFace&) = delete;

  // Listens on 127.0.0.1:wPort (0: any free port) and writes the port into
  // portFile (mode 0600, renamed into place whole). The handlers are called
  // from the connections' threads; answered after each batch of control
  // lines has been answered on the connection.
  bool Listen(uint16_t wPort, const std::string& portFile, LineHandler control, TokenFinder finder,
              std::function<void()> answered, std::string& error);
  // Closes every connection, waits for their threads, removes the port file.
  void Close();
  // Closes the token connections of token n (it was unplugged).
  void DropToken(unsigned int n);

  uint16_t Port() const { return m_wPort; }

 private:
  struct SConnection {
    int fd = -1;
    uint32_t dwClient = 0;
    long lToken = -1;  // the token number of a token connection
    std::atomic<bool> bDone{false};
    std::thread thread;
  };

  void AcceptMain();
  void Serve(SConnection& connection);
  void ServeControl(SConnection& connection);
  void ServeToken(SConnection& connection, unsigned int n);
  // Joins and forgets the connections whose threads have ended.
  void Reap();
  bool IsOwnUser(int fd, const sockaddr_in& peer) const;

  LineHandler m_control;
  TokenFinder m_finder;
  std::function<void()> m_answered;
  std::string m_portFile;
  uint16_t m_wPort = 0;
  int m_listenFd = -1;
  int m_wakePipe[2] = {-1, -1};
  std::thread m_acceptThread;
  std::mutex m_mutex;  // the connection list and their token numbers
  std::list<SConnection> m_connections;
  uint32_t m_dwNextClient = 0x10000;
};

}  // namespace vtoken
