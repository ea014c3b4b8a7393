#pragma once
// Input, output, key and IV of the symmetric-cipher benchmarks, filled from a
// fixed seed so that every run enciphers the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvbench {

template <size_t kLen, size_t kKeyLen>
struct SCipherBuffers {
  std::vector<uint8_t> in = std::vector<uint8_t>(kLen);
  std::vector<uint8_t> out = std::vector<uint8_t>(kLen);
  uint8_t key[kKeyLen];
  uint8_t iv[16];

  explicit SCipherBuffers(uint32_t seed) {
    uint32_t x = seed;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return static_cast<uint8_t>(x);
    };
    for (auto& b : in) b = next();
    for (auto& b : key) b = next();
    for (auto& b : iv) b = next();
  }
};

}  // namespace qvbench
