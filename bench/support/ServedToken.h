#pragma once
// A token served through its HID face for the benchmarks of the exports:
// one vtoken-server of the run in a temporary folder, the library pointed
// at it by a settings file of its own and attached for the whole run, and
// the count of the commands its card was handed. Without /dev/fuse there is
// no token: Path() is empty.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "device/Device.h"
#include "platform/Settings.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/VTokenServer.h"

namespace qvbench {

class CServedToken {
 public:
  CServedToken() {
    if (!qvtest::VTokenServer::UnusableReason().empty() || !m_server.Start(1)) return;
    const std::string conf = m_server.Root() + "/qvk5730.conf";
    std::ofstream(conf) << "HidSysfsRoot=" << m_server.SysDir() << "\nHidDeviceRoot=" << m_server.DevDir() << "\n";
    setenv("QVK5730_CONFIG", conf.c_str(), 1);
    plat::ReloadSettings();
    LibraryAttach();
    std::vector<char> names(QV_MAX_DEV_SUM * QV_DEV_NAME_SIZE, '\0');
    uint32_t ulCount = QV_MAX_DEV_SUM;
    if (IDevice::EnumDevice(4, names.data(), &ulCount) == QVR_OK && ulCount > 0) m_path = names.data();
  }
  ~CServedToken() { LibraryDetach(); }
  CServedToken(const CServedToken&) = delete;
  CServedToken& operator=(const CServedToken&) = delete;

  const std::string& Path() const { return m_path; }
  // The commands the card was handed whose class and instruction are one
  // of these pairs.
  template <size_t N>
  long Commands(const std::pair<uint8_t, uint8_t> (&counted)[N]) {
    long n = 0;
    for (const auto& c : counted) n += m_server.CommandCount(0, c.first, c.second);
    return n;
  }

 private:
  qvtest::VTokenServer m_server;
  std::string m_path;
};

inline double Median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace qvbench
