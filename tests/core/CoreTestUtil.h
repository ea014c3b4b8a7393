#pragma once
// Helpers of the core tests: hex text and a stand-in device.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/HexBytes.h"

class IDevice;

namespace coretest {

inline std::string Hex(const uint8_t* p, size_t n) { return qvtest::HexText(p, n); }
inline std::string Hex(const std::vector<uint8_t>& v) { return qvtest::HexText(v.data(), v.size()); }

// Hex text to bytes; spaces are skipped.
inline std::vector<uint8_t> FromHex(std::string_view hex) { return qvtest::HexBytes(hex); }

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Objects that only need to be bound to some device never call it.
inline IDevice* StandInDevice() {
  static char device;
  return reinterpret_cast<IDevice*>(&device);
}

}  // namespace coretest
