// vtoken-ctl ROOT COMMAND [ARGS...]
// Sends one control command to the vtoken-server serving ROOT and prints its
// answer. Exit code 0 for "ok", 1 for "err", 2 when no server answers.
// A relative image path given to "plug" is taken from the current folder.

#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: vtoken-ctl ROOT COMMAND [ARGS...]\n"
                 "  plug [id=VVVV:PPPP] [IMAGE] | unplug N | list | set N latency MS |\n"
                 "  set N busy COUNT | set N keyidcrypt 0|1 | count N CLA INS [P1 [P2 [P3 [D1 [D2]]]]] |\n"
                 "  fail N [NTH SW] | save N FILE | quit\n");
    return 2;
  }
  // The arguments are joined by single spaces into one command line: "set 2 latency 50" arrives at
  // the server as typed.
  std::string line = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    char real[PATH_MAX];
    if (line == "plug" && arg.compare(0, 3, "id=") != 0 && arg[0] != '/' &&
        realpath(arg.c_str(), real) != nullptr) {
      arg = real;
    }
    line += " " + arg;
  }
  // The server acts on a line once it sees its newline; without it both sides would wait.
  line += "\n";

  const std::string path = std::string(argv[1]) + "/control";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison leaves a byte for the closing zero that is copied with the path.
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "vtoken-ctl: path too long: %s\n", path.c_str());
    return 2;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "vtoken-ctl: no server at %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  // A short send counts as a failure too, because a command without its end would get no answer.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "vtoken-ctl: cannot send: %s\n", std::strerror(errno));
    return 2;
  }
  std::string reply;
  char c = 0;
  // Reading stops at the newline rather than at the end of the stream, since the server keeps the
  // connection open after answering. The size limit ends the loop if no newline comes.
  while (reply.size() < 65536) {
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    reply += c;
  }
  close(fd);
  if (reply.empty()) {
    std::fprintf(stderr, "vtoken-ctl: no answer\n");
    return 2;
  }
  std::printf("%s\n", reply.c_str());
  // The first two characters decide: "ok 3" gives exit code 0, and a reply that starts otherwise
  // gives 1.
  return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}
