#pragma once
// Byte-order loads and stores and rotations shared by the hash functions.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hashutil {

inline uint32_t Rotl32(uint32_t x, int n) { return std::rotl(x, n); }

inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint32_t LoadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, static_cast<uint32_t>(v >> 32));
  StoreBE32(p + 4, static_cast<uint32_t>(v));
}

inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, static_cast<uint32_t>(v));
  StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace hashutil

namespace hashutil {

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
