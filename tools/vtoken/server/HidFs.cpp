#include "vtoken/server/HidFs.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vtoken/hid/HidrawIoctl.h"

namespace vtoken {
namespace {

constexpr unsigned int MAX_NODE = 999;
constexpr char NODE_PREFIX[] = "/hidraw";

// "/hidrawN" with N in decimal without leading zeros.
bool ParseNodeName(const char* path, unsigned int& n) {
  const size_t prefix = sizeof(NODE_PREFIX) - 1;
  if (std::strncmp(path, NODE_PREFIX, prefix) != 0) return false;
  const char* digits = path + prefix;
  const size_t len = std::strlen(digits);
  if (len == 0 || len > 3 || (len > 1 && digits[0] == '0')) return false;
  unsigned int value = 0;
  for (size_t i = 0; i < len; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + static_cast<unsigned int>(digits[i] - '0');
  }
  n = value;
  return true;
}

void FillNodeStat(struct stat* st, time_t tPlugged) {
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_uid = geteuid();
  st->st_gid = getegid();
  st->st_atime = st->st_mtime = st->st_ctime = tPlugged;
}

}  // namespace

struct SHidFsOps {
  static CHidFs& Self() { return *static_cast<CHidFs*>(fuse_get_context()->private_data); }

  static void* Init(fuse_conn_info*, fuse_config* cfg) {
    // Nothing is cached, so every process sees a change at once; a node
    // removed while open is really removed (not renamed to a hidden name),
    // and its handle keeps working without a path.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    return fuse_get_context()->private_data;
  }

  static int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    CHidFs& fs = Self();
    std::memset(st, 0, sizeof(*st));
    // Without a path, the handle tells: directory handles are 0, node handles
    // count from 1.
    const bool bRoot = path != nullptr ? std::strcmp(path, "/") == 0 : fi != nullptr && fi->fh == 0;
    if (bRoot) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      st->st_uid = geteuid();
      st->st_gid = getegid();
      return 0;
    }
    std::lock_guard lock(fs.m_mutex);
    if (fi != nullptr && fs.m_handles.count(fi->fh) != 0) {
      FillNodeStat(st, 0);
      return 0;
    }
    unsigned int n = 0;
    if (path == nullptr || !ParseNodeName(path, n)) return -ENOENT;
    auto it = fs.m_nodes.find(n);
    if (it == fs.m_nodes.end() || !it->second.bVisible) return -ENOENT;
    FillNodeStat(st, it->second.tPlugged);
    return 0;
  }

  static int Readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
                     fuse_readdir_flags) {
    CHidFs& fs = Self();
    if (path != nullptr && std::strcmp(path, "/") != 0) return -ENOTDIR;  // the only folder
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    std::lock_guard lock(fs.m_mutex);
    for (const auto& [n, node] : fs.m_nodes) {
      if (!node.bVisible) continue;
      const std::string name = "hidraw" + std::to_string(n);
      filler(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
  }

  static int Open(const char* path, fuse_file_info* fi) {
    CHidFs& fs = Self();
    unsigned int n = 0;
    if (path == nullptr || !ParseNodeName(path, n)) return -ENOENT;
    std::lock_guard lock(fs.m_mutex);
    auto it = fs.m_nodes.find(n);
    if (it == fs.m_nodes.end() || !it->second.bVisible) return -ENOENT;
    fi->fh = fs.m_qwNextHandle++;
    fs.m_handles[fi->fh] = it->second.pToken;
    return 0;
  }

  static int Release(const char*, fuse_file_info* fi) {
    CHidFs& fs = Self();
    std::shared_ptr<CHidToken> pToken;  // the last holder may be this handle
    std::lock_guard lock(fs.m_mutex);
    auto it = fs.m_handles.find(fi->fh);
    if (it != fs.m_handles.end()) {
      pToken = std::move(it->second);
      fs.m_handles.erase(it);
    }
    return 0;
  }

  static int Ioctl(const char*, unsigned int cmd, void*, fuse_file_info* fi, unsigned int flags,
                   void* data) {
    CHidFs& fs = Self();
    if ((flags & FUSE_IOCTL_DIR) != 0) return -ENOTTY;
    std::shared_ptr<CHidToken> pToken;
    {
      std::lock_guard lock(fs.m_mutex);
      auto it = fs.m_handles.find(fi->fh);
      if (it == fs.m_handles.end()) return -EBADF;
      pToken = it->second;
    }
    const size_t size = data != nullptr ? _IOC_SIZE(cmd) : 0;
    const auto dwClient = static_cast<uint32_t>(fuse_get_context()->pid);
    return HidrawIoctl(*pToken, cmd, std::span(static_cast<uint8_t*>(data), size), dwClient);
  }

  static int Mknod(const char* path, mode_t mode, dev_t) {
    CHidFs& fs = Self();
    unsigned int n = 0;
    if (!S_ISREG(mode) || !ParseNodeName(path, n)) return -EPERM;
    std::lock_guard lock(fs.m_mutex);
    if (fs.m_pending != CHidFs::EPending::Create || fs.m_pendingNode != n ||
        fs.m_pendingTid != fuse_get_context()->pid) {
      return -EPERM;
    }
    auto it = fs.m_nodes.find(n);
    if (it == fs.m_nodes.end()) return -EPERM;
    it->second.bVisible = true;
    it->second.tPlugged = time(nullptr);
    return 0;
  }

  static int Unlink(const char* path) {
    CHidFs& fs = Self();
    unsigned int n = 0;
    if (!ParseNodeName(path, n)) return -EPERM;
    std::shared_ptr<CHidToken> pToken;
    {
      std::lock_guard lock(fs.m_mutex);
      if (fs.m_pending != CHidFs::EPending::Remove || fs.m_pendingNode != n ||
          fs.m_pendingTid != fuse_get_context()->pid) {
        return -EPERM;
      }
      auto it = fs.m_nodes.find(n);
      if (it == fs.m_nodes.end()) return -ENOENT;
      pToken = std::move(it->second.pToken);
      fs.m_nodes.erase(it);
    }
    pToken->Vanish();
    return 0;
  }
};

CHidFs::~CHidFs() { Unmount(); }

bool CHidFs::Mount(const std::string& dir, std::string& error) {
  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.init = SHidFsOps::Init;
    o.getattr = SHidFsOps::Getattr;
    o.readdir = SHidFsOps::Readdir;
    o.open = SHidFsOps::Open;
    o.release = SHidFsOps::Release;
    o.ioctl = SHidFsOps::Ioctl;
    o.mknod = SHidFsOps::Mknod;
    o.unlink = SHidFsOps::Unlink;
    return o;
  }();
  if (!m_session.Mount(dir, "vtoken", ops, this, error)) return false;
  std::lock_guard lock(m_mutex);
  m_bMounted = true;
  m_dir = dir;
  return true;
}

void CHidFs::Unmount() {
  std::lock_guard change(m_changeMutex);
  m_session.Unmount();
  std::lock_guard lock(m_mutex);
  m_bMounted = false;
  for (auto& [n, node] : m_nodes) node.pToken->Vanish();
  m_nodes.clear();
  m_handles.clear();
}

std::string CHidFs::NodePath(unsigned int n) const {
  return m_dir + NODE_PREFIX + std::to_string(n);
}

int CHidFs::AddNode(unsigned int n, std::shared_ptr<CHidToken> pToken) {
  if (n > MAX_NODE || pToken == nullptr) return EINVAL;
  std::lock_guard change(m_changeMutex);
  {
    std::lock_guard lock(m_mutex);
    if (!m_bMounted) return ENOTCONN;
    if (m_nodes.count(n) != 0) return EEXIST;
    m_nodes[n] = SNode{std::move(pToken), false, 0};
    m_pending = EPending::Create;
    m_pendingNode = n;
    m_pendingTid = gettid();
  }
  const int rc = mknod(NodePath(n).c_str(), S_IFREG | 0600, 0) == 0 ? 0 : errno;
  std::shared_ptr<CHidToken> pFailed;
  {
    std::lock_guard lock(m_mutex);
    m_pending = EPending::None;
    auto it = m_nodes.find(n);
    if (rc != 0 && it != m_nodes.end() && !it->second.bVisible) {
      pFailed = std::move(it->second.pToken);
      m_nodes.erase(it);
    }
  }
  return rc;
}

int CHidFs::RemoveNode(unsigned int n) {
  std::lock_guard change(m_changeMutex);
  {
    std::lock_guard lock(m_mutex);
    if (!m_bMounted) return ENOTCONN;
    auto it = m_nodes.find(n);
    if (it == m_nodes.end() || !it->second.bVisible) return ENOENT;
    m_pending = EPending::Remove;
    m_pendingNode = n;
    m_pendingTid = gettid();
  }
  const int rc = unlink(NodePath(n).c_str()) == 0 ? 0 : errno;
  std::lock_guard lock(m_mutex);
  m_pending = EPending::None;
  return rc;
}

}  // namespace vtoken
