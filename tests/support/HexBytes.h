#pragma once
// Expected bytes written as hex text in the tests ("80 E0 00 00"); spaces are
// ignored. Kept apart from the code under test so the two cannot share a fault.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qvtest {

inline std::vector<uint8_t> HexBytes(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not a hex digit in a test vector");
  };
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd digit count in a test vector");
  return out;
}

}  // namespace qvtest
