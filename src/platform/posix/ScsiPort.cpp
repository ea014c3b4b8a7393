// SCSI generic devices: discovery reads sysfs,
//
//   <sysfs>/class/scsi_generic/sgN/device/{type,vendor,model}
//
// and commands go through ioctl(SG_IO) on <dev>/sgN.

#include "platform/ScsiPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>

#include "platform/Drive.h"
#include "platform/Settings.h"

namespace plat {
namespace {

constexpr std::string_view kNamePrefix = "\\\\?\\usbstor#";
constexpr std::string_view kNodePrefix = "sg";
constexpr std::string_view kNodeMark = "#sg";
// Nine digits give at most 999999999, which fits in 32 bits, so ParseNode need not check
// from_chars for overflow.
constexpr size_t kMaxNodeDigits = 9;
// DescribeNode fails for a longer name, so such a device is neither listed nor opened.
constexpr size_t kMaxNameLen = 259;

// Cuts trailing slashes, as Open adds its own: "/dev//" becomes "/dev", while a lone "/" stays.
std::string DeviceRoot() {
  std::string root = GetSettingString(kScsiDeviceRootSetting, kDefaultScsiDeviceRoot);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A decimal number without sign or leading zeros, as the kernel names nodes.
bool ParseNode(std::string_view text, uint32_t& ulNode) {
  // Refusing leading zeros leaves one spelling for each node: "0" and "7" pass, "07" does not.
  if (text.empty() || text.size() > kMaxNodeDigits || (text.size() > 1 && text[0] == '0')) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::from_chars(text.data(), text.data() + text.size(), ulNode);
  return true;
}

// A sysfs attribute's first line, trailing blanks cut and blanks inside as
// '_'; false when it cannot be read.
bool ReadAttribute(const std::string& path, std::string& value) {
  std::ifstream in(path);
  // An empty file fails here, but a line of blanks succeeds with an empty value.
  if (!std::getline(in, value)) return false;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
  std::replace(value.begin(), value.end(), ' ', '_');
  return true;
}

// The name sysfs gives node N now, with its SCSI type; false for a node that
// is not a disk or CD-ROM, or whose attributes cannot be read.
bool DescribeNode(const std::string& sysfsRoot, uint32_t ulNode, SScsiDevice& device) {
  const std::string dir = sysfsRoot + "/class/scsi_generic/sg" + std::to_string(ulNode) + "/device/";
  std::string type, vendor, model;
  if (!ReadAttribute(dir + "type", type) || !ReadAttribute(dir + "vendor", vendor) ||
      !ReadAttribute(dir + "model", model)) {
    return false;
  }
  uint32_t ulType = 0;
  auto [end, ec] = std::from_chars(type.data(), type.data() + type.size(), ulType);
  // The whole text must be a number: both an empty type and one with trailing characters are
  // refused.
  if (ec != std::errc() || end != type.data() + type.size()) return false;
  if (ulType != kScsiTypeDisk && ulType != kScsiTypeCdrom) return false;
  device.name = std::string(kNamePrefix) + (ulType == kScsiTypeDisk ? "disk" : "cdrom") + "&ven_" + vendor +
                "&prod_" + model + std::string(kNodeMark) + std::to_string(ulNode);
  device.dwScsiType = ulType;
  return device.name.size() <= kMaxNameLen;
}

// A port on one sg node. It owns its descriptor, hence no copies, and -1 means closed. Open and
// PassThrough return 0 or an errno value.
class CSgPort final : public IScsiPort {
 public:
  CSgPort() = default;
  ~CSgPort() override { Close(); }
  CSgPort(const CSgPort&) = delete;
  CSgPort& operator=(const CSgPort&) = delete;

  int Open(const char* szName) override;
  void Close() override;
  bool IsOpen() const override { return m_fd >= 0; }
  uint32_t GetScsiType() const override { return m_dwScsiType; }
  int PassThrough(SScsiRequest& request) override;

 private:
  int m_fd = -1;
  uint32_t m_dwScsiType = 0;
};

// Closes the old device first, so after a failed Open the port is closed and does not still point
// at the previous device.
int CSgPort::Open(const char* szName) {
  Close();
  if (szName == nullptr) return ENOENT;
  const std::string_view name = szName;
  // The last mark is the one DescribeNode appended; vendor or model text could contain "#sg" as
  // well.
  const size_t nMark = name.rfind(kNodeMark);
  uint32_t ulNode = 0;
  // Only the prefix and the node number are parsed. The text between them is checked below, by
  // comparing the whole name with one built afresh from sysfs.
  if (name.substr(0, kNamePrefix.size()) != kNamePrefix || nMark == std::string_view::npos ||
      !ParseNode(name.substr(nMark + kNodeMark.size()), ulNode)) {
    return ENOENT;
  }
  // The node may have gone to another device since the name was listed.
  SScsiDevice now;
  if (!DescribeNode(GetBlockSysfsRoot(), ulNode, now) || now.name != name) return ENOENT;
  const std::string node = DeviceRoot() + "/" + std::string(kNodePrefix) + std::to_string(ulNode);
  int fd;
  do {
    fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  m_fd = fd;
  m_dwScsiType = now.dwScsiType;
  return 0;
}

void CSgPort::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_dwScsiType = 0;
}

int CSgPort::PassThrough(SScsiRequest& request) {
  if (m_fd < 0) return EBADF;
  // Zeroed so that the fields not set below, such as flags and iovec_count, ask for nothing
  // special.
  sg_io_hdr_t io{};
  // The sg driver requires 'S' here to accept this header.
  io.interface_id = 'S';
  io.cmd_len = request.byCdbLen;
  io.cmdp = const_cast<unsigned char*>(request.pbCdb);
  // Any direction other than ToDevice goes out as a read from the device.
  io.dxfer_direction = request.direction == EScsiDirection::ToDevice ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
  io.dxfer_len = request.ulDataLen;
  io.dxferp = request.pbData;
  io.mx_sb_len = sizeof request.abSense;
  io.sbp = request.abSense;
  io.timeout = request.ulTimeoutMs;
  int rc;
  do {
    rc = ioctl(m_fd, SG_IO, &io);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return errno;
  // Returning 0 means only that the ioctl went through. The device may still have rejected the
  // command, so the caller must look at the three status fields and the sense data.
  request.byStatus = io.status;
  request.wHostStatus = io.host_status;
  request.wDriverStatus = io.driver_status;
  request.bySenseLen = std::min<uint8_t>(io.sb_len_wr, sizeof request.abSense);
  return 0;
}

}  // namespace

int EnumScsiDevices(std::vector<SScsiDevice>& devices) {
  devices.clear();
  const std::string sysfsRoot = GetBlockSysfsRoot();
  DIR* pDir = opendir((sysfsRoot + "/class/scsi_generic").c_str());
  // Without the scsi_generic directory there are no devices to list, which is success with an
  // empty list.
  if (pDir == nullptr) return errno == ENOENT ? 0 : errno;
  std::vector<uint32_t> nodes;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string_view name = pEntry->d_name;
    uint32_t ulNode = 0;
    if (name.substr(0, kNodePrefix.size()) == kNodePrefix && ParseNode(name.substr(kNodePrefix.size()), ulNode)) {
      nodes.push_back(ulNode);
    }
  }
  closedir(pDir);
  // readdir gives no fixed order. Sorting the numbers puts node 2 before node 10, which sorting by
  // text would not.
  std::sort(nodes.begin(), nodes.end());
  for (uint32_t ulNode : nodes) {
    SScsiDevice device;
    // A node that is of another type, or vanished since the directory was read, is skipped without
    // failing the listing.
    if (DescribeNode(sysfsRoot, ulNode, device)) devices.push_back(std::move(device));
  }
  return 0;
}

// Null when memory runs out, so the caller must check it.
std::unique_ptr<IScsiPort> CreateScsiPort() { return std::unique_ptr<IScsiPort>(new (std::nothrow) CSgPort); }

}  // namespace plat
