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

  // Waits until a client sends something or a wake descriptor becomes
  // readable (wakeFd2 -1: none), then answers every complete line through
  // the handler. False when a wake descriptor woke it.
  bool ServeOnce(int wakeFd, const LineHandler& handler, int wakeFd2 = -1);

  // The line protocol, for every face that takes control lines: the bytes
  // received join what is pending, and every complete line (a trailing CR
  // dropped) is answered by one line on fd. False when what is left is
  // longer than a line may be (answered "err line too long"): drop the peer.
  static bool AnswerLines(int fd, std::string& pending, const char* pbData, size_t nLen,
                          const LineHandler& handler);
  static void SendLine(int fd, const std::string& text);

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
