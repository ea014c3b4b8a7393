#pragma once
// The server's control channel: a Unix stream socket in the root folder,
// readable and writable by its owner only, taking one command per line and
// answering one line per command. Only processes of the server's own user
// (or root) are served.

#include <functional>
#include <string>
#include <vector>

namespace vtoken {

class CControlSocket {
 public:
  using LineHandler = std::function<std::string(const std::string& line)>;

  CControlSocket() = default;
  ~CControlSocket();
  CControlSocket(const CControlSocket&) = delete;
  CControlSocket& operator=(const CControlSocket&) = delete;

  // A socket file left by a server that is gone is replaced; a live one is
  // an error.
  bool Listen(const std::string& path, std::string& error);
  // Closes every connection and removes the socket file.
  void Close();

  // Waits until a client sends something or wakeFd becomes readable, then
  // answers every complete line through the handler. False when wakeFd woke it.
  bool ServeOnce(int wakeFd, const LineHandler& handler);

 private:
  struct SClient {
    int fd = -1;
    std::string pending;
  };

  void Accept();
  // False when the client is to be dropped.
  bool ReadFrom(SClient& client, const LineHandler& handler);

  std::string m_path;
  int m_listenFd = -1;
  std::vector<SClient> m_clients;
};

}  // namespace vtoken
