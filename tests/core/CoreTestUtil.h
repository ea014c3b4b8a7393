#pragma once
// Helpers of the core tests: hex text and a stand-in device.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class IDevice;

namespace coretest {

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

// Hex text to bytes; spaces are skipped.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (hi < 0) {
      hi = nibble(c);
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | nibble(c)));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Objects that only need to be bound to some device never call it.
inline IDevice* StandInDevice() {
  static char device;
  return reinterpret_cast<IDevice*>(&device);
}

}  // namespace coretest
