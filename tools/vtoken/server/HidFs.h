#pragma once
// The FUSE file system that stands in for the device folder: one regular
// file "hidrawN" per plugged token, whose hidraw ioctls reach the token.
//
// Nodes come and go only through the mount (a mknod or unlink that this
// server itself makes), so that the kernel, and with it every inotify
// watcher of the folder, sees them arrive and leave. A node removed while
// open stays open: its token has vanished and every ioctl answers -ENODEV.
// Other processes can neither create nor remove nodes. flock on a node is
// the kernel's own, shared by every process on the machine.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vtoken/hid/HidToken.h"
#include "vtoken/server/FuseSession.h"

namespace vtoken {

class CHidFs {
 public:
  CHidFs() = default;
  ~CHidFs();
  CHidFs(const CHidFs&) = delete;
  CHidFs& operator=(const CHidFs&) = delete;

  // Mounts on dir, an empty folder, and starts serving requests.
  bool Mount(const std::string& dir, std::string& error);
  // Stops serving and unmounts; nodes still open elsewhere then answer
  // ENOTCONN.
  void Unmount();

  // Makes "hidrawN" appear for the token. 0 or an errno value.
  int AddNode(unsigned int n, std::shared_ptr<CHidToken> pToken);
  // Makes it disappear; the token vanishes for every open handle.
  int RemoveNode(unsigned int n);

 private:
  struct SNode {
    std::shared_ptr<CHidToken> pToken;
    bool bVisible = false;
    time_t tPlugged = 0;
  };
  enum class EPending { None, Create, Remove };

  friend struct SHidFsOps;  // the FUSE operations, in HidFs.cpp

  std::string NodePath(unsigned int n) const;

  CFuseSession m_session;
  std::string m_dir;

  std::mutex m_changeMutex;  // one node change at a time
  std::mutex m_mutex;        // everything below
  bool m_bMounted = false;
  std::map<unsigned int, SNode> m_nodes;
  std::map<uint64_t, std::shared_ptr<CHidToken>> m_handles;
  uint64_t m_qwNextHandle = 1;
  EPending m_pending = EPending::None;
  unsigned int m_pendingNode = 0;
  pid_t m_pendingTid = 0;
};

}  // namespace vtoken
