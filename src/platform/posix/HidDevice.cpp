// HID devices through the hidraw driver. Discovery reads sysfs:
//
//   <sysfs>/class/hidraw/hidrawN/device/uevent   HID_ID=BBBB:VVVVVVVV:PPPPPPPP
//
// and the node is <dev>/hidrawN. FUSE-backed nodes of the virtual token are
// regular files, so the node's file type is not checked.

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/HidDevice.h"
#include "platform/Settings.h"
#include "platform/posix/HidErrors.h"

namespace plat {
namespace {

// MakeHidInterfacePath spells out these same pieces in its format string, so both must change
// together or listed paths no longer parse. Vendor 0x1234, product 0x00ab on node 3 reads
// \\?\hid#vid_1234&pid_00ab#hidraw3.
constexpr std::string_view kPathPrefix = "\\\\?\\hid#vid_";
constexpr std::string_view kPathPid = "&pid_";
constexpr std::string_view kPathNode = "#hidraw";
constexpr std::string_view kNodePrefix = "hidraw";
constexpr std::string_view kHidIdKey = "HID_ID=";
// hidraw minors are far below this; longer numbers are not ours.
constexpr size_t kMaxNodeDigits = 9;
// A uevent file is a few hundred bytes.
constexpr size_t kMaxUeventSize = 4096;

// Callers append "/class/..." or "/hidrawN", so trailing slashes go: "/dev//" becomes "/dev". A
// lone "/" stays, which only doubles the slash in the joined path.
std::string RootSetting(const char* szName, const char* szDefault) {
  std::string root = GetSettingString(szName, szDefault);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A decimal number without sign or leading zeros, as the kernel names nodes.
bool ParseNodeNumber(std::string_view text, uint32_t& ulNode) {
  // Nine digits end at 999999999, which fits 32 bits, so the conversion below cannot overflow and
  // its result needs no check. Refusing leading zeros leaves each node one spelling: "0" passes,
  // "03" does not.
  if (text.empty() || text.size() > kMaxNodeDigits || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(text.data(), text.data() + text.size(), ulNode);
  return true;
}

// Exactly four lower-case hex digits, as MakeHidInterfacePath writes them.
bool ParseHex4(std::string_view text, uint16_t& wValue) {
  if (text.size() != 4) return false;
  wValue = 0;
  for (char c : text) {
    uint16_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint16_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint16_t>(c - 'a' + 10);
    } else {
      return false;
    }
    // Each digit shifts the earlier ones up by four bits: "1a2b" goes 0x1, 0x1a, 0x1a2, 0x1a2b. A
    // bad digit midway leaves a partial value behind, so callers must not use wValue after false.
    wValue = static_cast<uint16_t>((wValue << 4) | digit);
  }
  return true;
}

// One to eight hex digits of either case.
bool ParseHexField(std::string_view text, uint32_t& ulValue) {
  if (text.empty() || text.size() > 8) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ulValue, 16);
  // from_chars stops quietly at the first character that is no hex digit, so the end is compared
  // too: "12G4" would otherwise pass as 0x12.
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads until end of file or kMaxUeventSize, since one read may return less than asked. A longer
// file is cut at that size and still counts as success; after a read error, content keeps what
// came before it.
bool ReadSmallFile(const std::string& path, std::string& content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.assign(kMaxUeventSize, '\0');
  size_t nTotal = 0;
  bool bOk = true;
  while (nTotal < content.size()) {
    const ssize_t n = read(fd, content.data() + nTotal, content.size() - nTotal);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bOk = false;
    if (n <= 0) break;
    nTotal += static_cast<size_t>(n);
  }
  close(fd);
  content.resize(nTotal);
  return bOk;
}

// The USB ids from the HID_ID line of a device's uevent; false when there
// is none or they do not fit 16 bits.
bool ReadHidIds(const std::string& sysfsRoot, uint32_t ulNode, uint16_t& wVendorId,
                uint16_t& wProductId) {
  std::string uevent;
  if (!ReadSmallFile(sysfsRoot + "/class/hidraw/hidraw" + std::to_string(ulNode) + "/device/uevent",
                     uevent)) {
    return false;
  }
  std::string_view rest = uevent;
  while (!rest.empty()) {
    const size_t nEnd = rest.find('\n');
    std::string_view line = rest.substr(0, nEnd);
    // A last line without a newline empties rest, which ends the loop after that line is handled.
    rest = nEnd == std::string_view::npos ? std::string_view{} : rest.substr(nEnd + 1);
    if (line.substr(0, kHidIdKey.size()) != kHidIdKey) continue;
    line.remove_prefix(kHidIdKey.size());
    const size_t nColon1 = line.find(':');
    const size_t nColon2 = nColon1 == std::string_view::npos ? nColon1 : line.find(':', nColon1 + 1);
    if (nColon2 == std::string_view::npos) return false;
    uint32_t ulBus = 0, ulVendor = 0, ulProduct = 0;
    // The first HID_ID line decides, and a malformed one fails the whole lookup.
    // "0003:00001234:000000AB" gives 0x1234 and 0x00AB, while a vendor field of 00012345 is
    // refused rather than cut to 16 bits. The bus must parse but is not otherwise used.
    if (!ParseHexField(line.substr(0, nColon1), ulBus) ||
        !ParseHexField(line.substr(nColon1 + 1, nColon2 - nColon1 - 1), ulVendor) ||
        !ParseHexField(line.substr(nColon2 + 1), ulProduct) || ulVendor > 0xFFFF ||
        ulProduct > 0xFFFF) {
      return false;
    }
    wVendorId = static_cast<uint16_t>(ulVendor);
    wProductId = static_cast<uint16_t>(ulProduct);
    return true;
  }
  return false;
}

// Owns one hidraw descriptor, which is why it cannot be copied: two objects would close the same
// one. m_bOpen guards the descriptor, while m_bOpened and m_parts outlive Close so that IsPresent
// can still answer for a closed device.
class CHidrawDevice final : public IHidDevice {
 public:
  CHidrawDevice() = default;
  ~CHidrawDevice() override { Close(); }
  CHidrawDevice(const CHidrawDevice&) = delete;
  CHidrawDevice& operator=(const CHidrawDevice&) = delete;

  uint32_t Open(const char* szPath) override;
  void Close() override;
  bool IsOpen() const override { return m_bOpen; }
  bool IsPresent() const override;
  uint32_t GetFeatureValueCaps(std::vector<SHidValueCaps>& caps) override;
  uint32_t SetFeature(std::span<uint8_t> report) override;
  uint32_t GetFeature(std::span<uint8_t> report, uint32_t* pulRead) override;
  uint32_t TryLock() override;
  void Unlock() override;

 private:
  // The ioctl's result (>= 0), or -1 with errno set; retried on EINTR.
  int Ioctl(unsigned long request, void* pArg) const;

  // Descriptor 0 is a valid descriptor, so the state is kept apart from it.
  bool m_bOpen = false;
  int m_fd = -1;
  bool m_bOpened = false;  // m_parts names the device last opened
  SHidInterfacePath m_parts;
};

// Reads m_fd without checking it, so callers test m_bOpen first. They also read errno right after
// a failure, before another call can change it.
int CHidrawDevice::Ioctl(unsigned long request, void* pArg) const {
  int rc;
  do {
    rc = ioctl(m_fd, request, pArg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

uint32_t CHidrawDevice::Open(const char* szPath) {
  // A failed Open therefore leaves the object closed, even if it was open before. m_parts changes
  // only on success, so IsPresent then still speaks of the device opened earlier.
  Close();
  SHidInterfacePath parts;
  if (szPath == nullptr || !ParseHidInterfacePath(szPath, parts)) return kErrorFileNotFound;
  // The node number may have gone to another device since the name was
  // listed: open it only while it still belongs to the named ids.
  uint16_t wVendorId = 0, wProductId = 0;
  if (!ReadHidIds(GetHidSysfsRoot(), parts.ulNode, wVendorId, wProductId) ||
      wVendorId != parts.wVendorId || wProductId != parts.wProductId) {
    return kErrorFileNotFound;
  }
  const std::string node = GetHidDeviceRoot() + "/hidraw" + std::to_string(parts.ulNode);
  int fd;
  do {
    // Without O_CLOEXEC a program started by this process could inherit the descriptor, and with
    // it keep a lock from TryLock alive after Close.
    fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return HidErrorFromErrno(errno);
  m_fd = fd;
  m_bOpen = true;
  m_bOpened = true;
  m_parts = parts;
  return kErrorSuccess;
}

// Asks sysfs afresh instead of using the descriptor, so it works after Close. A node number now
// held by a device with other ids counts as absent; one with the same ids counts as present.
bool CHidrawDevice::IsPresent() const {
  uint16_t wVendorId = 0, wProductId = 0;
  return m_bOpened && ReadHidIds(GetHidSysfsRoot(), m_parts.ulNode, wVendorId, wProductId) &&
         wVendorId == m_parts.wVendorId && wProductId == m_parts.wProductId;
}

void CHidrawDevice::Close() {
  if (!m_bOpen) return;
  close(m_fd);  // drops the exchange lock with the descriptor
  m_fd = -1;
  m_bOpen = false;
}

// Asks for the descriptor's size, then its bytes, then has them parsed into caps. Every failure
// returns with caps empty.
uint32_t CHidrawDevice::GetFeatureValueCaps(std::vector<SHidValueCaps>& caps) {
  caps.clear();
  if (!m_bOpen) return kErrorInvalidHandle;
  int nSize = 0;
  if (Ioctl(HIDIOCGRDESCSIZE, &nSize) < 0) return HidErrorFromErrno(errno);
  if (nSize <= 0 || static_cast<uint32_t>(nSize) > kHidMaxDescriptorSize) return kErrorInvalidData;
  // The driver takes at most HID_MAX_DESCRIPTOR_SIZE - 1 bytes.
  hidraw_report_descriptor desc{};
  desc.size = std::min<uint32_t>(static_cast<uint32_t>(nSize), HID_MAX_DESCRIPTOR_SIZE - 1);
  // Kept before the ioctl gets a writable desc, so nothing written back to desc.size can stretch
  // the parsed span beyond the length asked for.
  const uint32_t ulSize = desc.size;
  if (Ioctl(HIDIOCGRDESC, &desc) < 0) return HidErrorFromErrno(errno);
  if (!ParseHidFeatureValueCaps(std::span<const uint8_t>(desc.value, ulSize), caps)) {
    caps.clear();
    return kErrorInvalidData;
  }
  return kErrorSuccess;
}

// The first byte of report is the report number, as hidraw expects. The length is encoded in the
// ioctl request itself, so its limits are checked before the request is built.
uint32_t CHidrawDevice::SetFeature(std::span<uint8_t> report) {
  if (!m_bOpen) return kErrorInvalidHandle;
  if (report.empty() || report.size() > kHidMaxReportLength) return kErrorInvalidParameter;
  if (Ioctl(HIDIOCSFEATURE(report.size()), report.data()) < 0) return HidErrorFromErrno(errno);
  return kErrorSuccess;
}

// The buffer works both ways: hidraw takes the report number from its first byte and overwrites
// the buffer with the answer. *pulRead is zeroed first, so it reads 0 after every failure.
uint32_t CHidrawDevice::GetFeature(std::span<uint8_t> report, uint32_t* pulRead) {
  if (pulRead != nullptr) *pulRead = 0;
  if (!m_bOpen) return kErrorInvalidHandle;
  if (report.empty() || report.size() > kHidMaxReportLength || pulRead == nullptr) {
    return kErrorInvalidParameter;
  }
  const int n = Ioctl(HIDIOCGFEATURE(report.size()), report.data());
  if (n < 0) return HidErrorFromErrno(errno);
  // The count comes from the driver (or a FUSE server): never more than asked.
  if (static_cast<size_t>(n) > report.size()) return kErrorGenFailure;
  *pulRead = static_cast<uint32_t>(n);
  return kErrorSuccess;
}

uint32_t CHidrawDevice::TryLock() {
  if (!m_bOpen) return kErrorInvalidHandle;
  int rc;
  do {
    // flock belongs to the open file description, so a second device object on the same node is
    // shut out even within this process. Locking again through the same object succeeds without
    // counting, and one Unlock then releases it.
    rc = flock(m_fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return kErrorSuccess;
  // A lock held elsewhere is told apart here because HidErrorFromErrno would turn EWOULDBLOCK into
  // kErrorGenFailure.
  return errno == EWOULDBLOCK ? kErrorLockViolation : HidErrorFromErrno(errno);
}

void CHidrawDevice::Unlock() {
  if (m_bOpen) flock(m_fd, LOCK_UN);
}

}  // namespace

uint32_t HidErrorFromErrno(int nErrno) {
  switch (nErrno) {
    case ETIMEDOUT: return kErrorSemTimeout;
    case ENODEV:
    case ESHUTDOWN:
    case ENXIO:
    case ENOTCONN: return kErrorDeviceNotConnected;
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorGenFailure;
  }
}

std::string GetHidSysfsRoot() { return RootSetting(kHidSysfsRootSetting, kDefaultHidSysfsRoot); }
std::string GetHidDeviceRoot() { return RootSetting(kHidDeviceRootSetting, kDefaultHidDeviceRoot); }

// Strips the path piece by piece and accepts only the spelling MakeHidInterfacePath produces, so
// upper-case hex or text after the node number fails. The result is built in out, leaving parts
// untouched on failure.
bool ParseHidInterfacePath(std::string_view path, SHidInterfacePath& parts) {
  if (path.substr(0, kPathPrefix.size()) != kPathPrefix) return false;
  path.remove_prefix(kPathPrefix.size());
  SHidInterfacePath out;
  if (path.size() < 4 || !ParseHex4(path.substr(0, 4), out.wVendorId)) return false;
  path.remove_prefix(4);
  if (path.substr(0, kPathPid.size()) != kPathPid) return false;
  path.remove_prefix(kPathPid.size());
  if (path.size() < 4 || !ParseHex4(path.substr(0, 4), out.wProductId)) return false;
  path.remove_prefix(4);
  if (path.substr(0, kPathNode.size()) != kPathNode) return false;
  path.remove_prefix(kPathNode.size());
  if (!ParseNodeNumber(path, out.ulNode)) return false;
  parts = out;
  return true;
}

std::string MakeHidInterfacePath(const SHidInterfacePath& parts) {
  // The longest result is 12 + 4 + 5 + 4 + 7 characters plus ten digits for the node, 42 in all,
  // so 64 bytes leave room for the terminator.
  char sz[64];
  std::snprintf(sz, sizeof sz, "\\\\?\\hid#vid_%04x&pid_%04x#hidraw%u", parts.wVendorId, parts.wProductId,
                parts.ulNode);
  return sz;
}

uint32_t EnumHidDeviceInterfaces(std::vector<std::string>& paths) {
  paths.clear();
  const std::string sysfsRoot = GetHidSysfsRoot();
  DIR* pDir = opendir((sysfsRoot + "/class/hidraw").c_str());
  // A missing class directory means no devices, not an error: the caller gets success and an empty
  // list.
  if (pDir == nullptr) return errno == ENOENT ? kErrorSuccess : HidErrorFromErrno(errno);
  std::vector<uint32_t> nodes;
  while (const dirent* pEntry = readdir(pDir)) {
    std::string_view name = pEntry->d_name;
    uint32_t ulNode = 0;
    if (name.substr(0, kNodePrefix.size()) == kNodePrefix &&
        ParseNodeNumber(name.substr(kNodePrefix.size()), ulNode)) {
      nodes.push_back(ulNode);
    }
  }
  closedir(pDir);
  // readdir promises no order. Sorting numbers instead of names puts hidraw2 before hidraw10.
  std::sort(nodes.begin(), nodes.end());
  for (uint32_t ulNode : nodes) {
    SHidInterfacePath parts;
    parts.ulNode = ulNode;
    // A node whose ids cannot be read, perhaps because it vanished since the directory was listed,
    // is left out without failing the rest.
    if (ReadHidIds(sysfsRoot, ulNode, parts.wVendorId, parts.wProductId)) {
      paths.push_back(MakeHidInterfacePath(parts));
    }
  }
  return kErrorSuccess;
}

std::unique_ptr<IHidDevice> CreateHidDevice() {
  // When memory runs out this yields an empty pointer instead of throwing, so callers must test
  // the result.
  return std::unique_ptr<IHidDevice>(new (std::nothrow) CHidrawDevice);
}

}  // namespace plat
