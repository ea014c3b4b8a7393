#pragma once
// The token's feature reports and the HID report descriptor that announces
// them. Every report carries its id in byte 0 and `wSize` bytes after it;
// fields are 8 bits wide, so a report's count is its size in bytes.

#include <cstdint>
#include <span>
#include <vector>

namespace vtoken {

struct SHidReport {
  uint8_t byId = 0;
  uint16_t wSize = 0;
};

// 1: 64, 2: 256, 3: 1024 and 4: 2039 bytes, in this order. The host sends a
// command in the first report it fits and polls the largest one, which holds
// the longest reply ('R', two length bytes, 1536 data bytes and SW1 SW2)
// and stays below the host's 2048-byte report buffers.
std::vector<SHidReport> DefaultHidReports();

// A vendor-defined application collection with one Feature item per report,
// in table order: Report ID, Usage, Report Count (one-byte form up to 255,
// two-byte form above) and Feature (Data, Var, Abs), after a shared Report
// Size of 8 and logical range 0..255.
std::vector<uint8_t> MakeHidReportDescriptor(std::span<const SHidReport> reports);

}  // namespace vtoken
