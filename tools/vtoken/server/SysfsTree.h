#pragma once
// The fake sysfs tree beside the device folder, laid out as the kernel lays
// out a USB HID device with its hidraw node, so that discovery reads it as
// it reads the real one:
//
//   sys/devices/vtoken/0003:VVVV:PPPP.SSSS/uevent             HID_ID, HID_NAME, ...
//   sys/devices/vtoken/0003:VVVV:PPPP.SSSS/report_descriptor
//   sys/devices/vtoken/0003:VVVV:PPPP.SSSS/hidraw/hidrawN/{uevent,dev}
//   sys/devices/vtoken/0003:VVVV:PPPP.SSSS/hidraw/hidrawN/device -> ../..
//   sys/class/hidraw/hidrawN -> ../../devices/vtoken/0003:VVVV:PPPP.SSSS/hidraw/hidrawN
//
// SSSS counts plugs, as the kernel's HID device sequence does. An entry is
// complete before its class link appears, and the link goes first on removal.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vtoken/hid/HidToken.h"

namespace vtoken {

class CSysfsTree {
 public:
  // sysDir is "<root>/sys"; its class/hidraw folder must be empty or missing.
  bool Init(const std::string& sysDir, std::string& error);
  bool Add(unsigned int n, const CHidToken& token, std::string& error);
  void Remove(unsigned int n);
  // Removes every entry and the folders Init made.
  void Cleanup();

 private:
  std::string m_sysDir;
  uint32_t m_dwSequence = 0;
  std::map<unsigned int, std::string> m_deviceDirs;  // by hidraw number
  std::vector<std::string> m_madeDirs;               // in the order made
};

}  // namespace vtoken
