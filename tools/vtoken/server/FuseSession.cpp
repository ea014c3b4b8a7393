#include "vtoken/server/FuseSession.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vtoken {
namespace {

constexpr unsigned int SERVE_THREADS = 4;

}  // namespace

bool CFuseSession::Mount(const std::string& dir, const char* szFsName, const fuse_operations& ops,
                         void* pPrivate, std::string& error) {
  const std::string options = std::string("fsname=") + szFsName + ",subtype=" + szFsName;
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  if (fuse_opt_add_arg(&args, "vtoken-server") != 0 || fuse_opt_add_arg(&args, "-o") != 0 ||
      fuse_opt_add_arg(&args, options.c_str()) != 0) {
    fuse_opt_free_args(&args);
    error = "out of memory";
    return false;
  }
  m_pFuse = fuse_new(&args, &ops, sizeof(ops), pPrivate);
  fuse_opt_free_args(&args);
  if (m_pFuse == nullptr) {
    error = "cannot set up the FUSE file system";
    return false;
  }
  if (fuse_mount(m_pFuse, dir.c_str()) != 0) {
    fuse_destroy(m_pFuse);
    m_pFuse = nullptr;
    error = "cannot mount on " + dir + " (is /dev/fuse usable?)";
    return false;
  }
  // Several request threads poll the device; whichever reads a request
  // serves it, the others find nothing and poll again.
  const int fd = fuse_session_fd(fuse_get_session(m_pFuse));
  m_stopFd = eventfd(0, EFD_CLOEXEC);
  if (m_stopFd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    error = std::string("cannot start serving: ") + std::strerror(errno);
    Unmount();
    return false;
  }
  for (unsigned int i = 0; i < SERVE_THREADS; ++i) m_servers.emplace_back([this] { ServeMain(); });
  return true;
}

void CFuseSession::ServeMain() {
  fuse_session* se = fuse_get_session(m_pFuse);
  fuse_buf buf{};
  pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) break;  // unmounted, or the connection was aborted
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);
}

void CFuseSession::Unmount() {
  if (m_pFuse == nullptr) return;
  if (m_stopFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t rc = write(m_stopFd, &one, sizeof(one));
  }
  for (std::thread& t : m_servers) t.join();
  m_servers.clear();
  if (m_stopFd >= 0) close(m_stopFd);
  m_stopFd = -1;
  fuse_unmount(m_pFuse);
  fuse_destroy(m_pFuse);
  m_pFuse = nullptr;
}

}  // namespace vtoken
