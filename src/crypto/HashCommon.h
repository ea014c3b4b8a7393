#pragma once
// Rotations, byte-order helpers and block buffering shared by the hash
// functions.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/ByteOrder.h"

namespace hashutil {

inline uint32_t Rotl32(uint32_t x, int n) { return std::rotl(x, n); }

using ::LoadBE32;
using ::LoadLE32;
using ::StoreBE32;
using ::StoreBE64;
using ::StoreLE32;
using ::StoreLE64;

inline constexpr size_t kBlockLen = 64;

// Streams data through a 64-byte block buffer: a partly filled buffer is
// completed and compressed first, then every whole block is compressed
// straight from the caller's memory, and the rest is kept in the buffer.
// ullCount is the number of bytes hashed so far; blocks(p, n) compresses n
// blocks at p.
template <typename Blocks>
inline void BufferedUpdate(uint8_t* buf, uint64_t& ullCount, const uint8_t* p, size_t n,
                           Blocks blocks) {
  if (n == 0 || p == nullptr) return;
  size_t used = static_cast<size_t>(ullCount % kBlockLen);
  ullCount += n;
  if (used != 0) {
    size_t room = kBlockLen - used;
    if (n < room) {
      std::memcpy(buf + used, p, n);
      return;
    }
    std::memcpy(buf + used, p, room);
    blocks(buf, 1);
    p += room;
    n -= room;
  }
  size_t whole = n / kBlockLen;
  if (whole > 0) {
    blocks(p, whole);
    p += whole * kBlockLen;
    n -= whole * kBlockLen;
  }
  if (n > 0) std::memcpy(buf, p, n);
}

// Merkle-Damgard padding: 0x80, zeros, and the 64-bit bit length in the last
// 8 bytes (big-endian, or little-endian for MD5); one extra block when fewer
// than 8 bytes remain after the 0x80.
template <typename Blocks>
inline void PadAndFinish(uint8_t* buf, uint64_t ullCount, bool bBigEndianLength, Blocks blocks) {
  size_t used = static_cast<size_t>(ullCount % kBlockLen);
  uint64_t bits = ullCount << 3;
  buf[used++] = 0x80;
  if (used > kBlockLen - 8) {
    std::memset(buf + used, 0, kBlockLen - used);
    blocks(buf, 1);
    used = 0;
  }
  std::memset(buf + used, 0, kBlockLen - 8 - used);
  if (bBigEndianLength) {
    StoreBE64(buf + kBlockLen - 8, bits);
  } else {
    StoreLE64(buf + kBlockLen - 8, bits);
  }
  blocks(buf, 1);
}

}  // namespace hashutil
