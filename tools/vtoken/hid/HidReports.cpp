#include "vtoken/hid/HidReports.h"

namespace vtoken {

std::vector<SHidReport> DefaultHidReports() { return {{1, 64}, {2, 256}, {3, 1024}, {4, 2039}}; }

std::vector<uint8_t> MakeHidReportDescriptor(std::span<const SHidReport> reports) {
  std::vector<uint8_t> d = {
      0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8)
  };
  for (const SHidReport& r : reports) {
    d.insert(d.end(), {0x85, r.byId, 0x09, r.byId});  // Report ID, Usage
    if (r.wSize <= 0xFF) {
      d.insert(d.end(), {0x95, static_cast<uint8_t>(r.wSize)});
    } else {
      d.insert(d.end(), {0x96, static_cast<uint8_t>(r.wSize), static_cast<uint8_t>(r.wSize >> 8)});
    }
    d.insert(d.end(), {0xB1, 0x02});  // Feature (Data, Var, Abs)
  }
  d.push_back(0xC0);  // End Collection
  return d;
}

}  // namespace vtoken
