#pragma once
// Test data: n bytes of a xorshift sequence from a seed, the same on every
// run and different for every seed.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvtest {

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace qvtest
