#include "vtoken/hid/HidrawIoctl.h"

#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vtoken {
namespace {

constexpr unsigned int NR_RAWNAME = _IOC_NR(HIDIOCGRAWNAME(0));
constexpr unsigned int NR_SFEATURE = _IOC_NR(HIDIOCSFEATURE(0));
constexpr unsigned int NR_GFEATURE = _IOC_NR(HIDIOCGFEATURE(0));

template <typename T>
int PutStruct(std::span<uint8_t> data, const T& value) {
  if (data.size() != sizeof(T)) return -EINVAL;
  std::memcpy(data.data(), &value, sizeof(T));
  return 0;
}

}  // namespace

int HidrawIoctl(CHidToken& token, unsigned int cmd, std::span<uint8_t> data, uint32_t dwClient) {
  if (token.IsVanished()) return -ENODEV;
  if (_IOC_TYPE(cmd) != 'H' || data.size() != _IOC_SIZE(cmd)) return -ENOTTY;

  switch (cmd) {
    case HIDIOCGRDESCSIZE:
      return PutStruct(data, static_cast<int>(token.ReportDescriptor().size()));
    case HIDIOCGRDESC: {
      // The kernel copies as many bytes as the caller's size field asks for;
      // here the caller's area is not seen, so the whole descriptor goes back.
      hidraw_report_descriptor desc{};
      const std::vector<uint8_t>& d = token.ReportDescriptor();
      desc.size = static_cast<uint32_t>(d.size());
      std::copy(d.begin(), d.end(), desc.value);
      return PutStruct(data, desc);
    }
    case HIDIOCGRAWINFO: {
      hidraw_devinfo info{};
      info.bustype = BUS_USB;
      info.vendor = static_cast<int16_t>(token.Identity().wVendorId);
      info.product = static_cast<int16_t>(token.Identity().wProductId);
      return PutStruct(data, info);
    }
    default:
      break;
  }

  const unsigned int dir = _IOC_DIR(cmd);
  const unsigned int nr = _IOC_NR(cmd);
  if (nr == NR_RAWNAME && dir == _IOC_READ) {
    const std::string& name = token.Identity().name;
    const size_t n = std::min(name.size() + 1, data.size());
    std::copy_n(name.c_str(), n, data.begin());
    return static_cast<int>(n);
  }
  if (dir == (_IOC_READ | _IOC_WRITE) && nr == NR_SFEATURE) return token.SetFeature(data, dwClient);
  if (dir == (_IOC_READ | _IOC_WRITE) && nr == NR_GFEATURE) return token.GetFeature(data);
  return -ENOTTY;
}

}  // namespace vtoken
