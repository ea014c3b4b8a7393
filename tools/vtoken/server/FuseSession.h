#pragma once
// One FUSE file system of the server mounted on a folder and served by a
// few request threads until it is unmounted. The file systems (HidFs,
// DriveFs) give their operations and the object those reach through
// fuse_get_context()->private_data.

#include <string>
#include <thread>
#include <vector>

struct fuse;
struct fuse_operations;

namespace vtoken {

class CFuseSession {
 public:
  CFuseSession() = default;
  ~CFuseSession() { Unmount(); }
  CFuseSession(const CFuseSession&) = delete;
  CFuseSession& operator=(const CFuseSession&) = delete;

  // Mounts on dir (an empty folder) under the name fsname and starts
  // serving requests.
  bool Mount(const std::string& dir, const char* szFsName, const fuse_operations& ops, void* pPrivate,
             std::string& error);
  // Stops serving and unmounts; open files elsewhere then answer ENOTCONN.
  void Unmount();
  bool IsMounted() const { return m_pFuse != nullptr; }

 private:
  void ServeMain();

  struct fuse* m_pFuse = nullptr;
  int m_stopFd = -1;
  std::vector<std::thread> m_servers;
};

}  // namespace vtoken
