#include "crypto/SM4.h"

#include <bit>
#include <cstring>

#include "crypto/ByteOrder.h"
#include "crypto/CpuFeatures.h"
#include "platform/Random.h"
#include "runtime/Log.h"

#if defined(__x86_64__)
#define QV_SM4_SPREAD 1
#endif

namespace {

constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK[i] byte j (most significant first) is (4i + j) * 7 mod 256.
struct KeyConstants {
  uint32_t ck[32];
};

constexpr KeyConstants MakeKeyConstants() {
  KeyConstants c{};
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 4; ++j) c.ck[i] = (c.ck[i] << 8) | static_cast<uint8_t>((4 * i + j) * 7);
  return c;
}

constexpr KeyConstants kCK = MakeKeyConstants();

constexpr uint32_t LinearRound(uint32_t b) {
  return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}

constexpr uint32_t LinearKey(uint32_t b) { return b ^ std::rotl(b, 13) ^ std::rotl(b, 23); }

constexpr uint32_t SubWord(uint32_t x) {
  return (uint32_t{kSbox[x >> 24]} << 24) | (uint32_t{kSbox[(x >> 16) & 0xff]} << 16) |
         (uint32_t{kSbox[(x >> 8) & 0xff]} << 8) | uint32_t{kSbox[x & 0xff]};
}

// The round transform T = L(tau(x)) folded into one table per byte position.
struct RoundTables {
  uint32_t t[4][256];
};

constexpr RoundTables MakeRoundTables() {
  RoundTables tables{};
  for (int a = 0; a < 256; ++a) {
    const uint32_t s = kSbox[a];
    tables.t[0][a] = LinearRound(s << 24);
    tables.t[1][a] = LinearRound(s << 16);
    tables.t[2][a] = LinearRound(s << 8);
    tables.t[3][a] = LinearRound(s);
  }
  return tables;
}

constexpr RoundTables kRound = MakeRoundTables();

inline uint32_t T(uint32_t x) {
  return kRound.t[0][x >> 24] ^ kRound.t[1][(x >> 16) & 0xff] ^ kRound.t[2][(x >> 8) & 0xff] ^
         kRound.t[3][x & 0xff];
}

// The 32 rounds over N independent blocks at once (ECB, CBC decryption):
// their table loads overlap, so throughput counts, not a round's latency.
template <bool bDecrypt, int N>
inline void RoundsInterleaved(const uint32_t* rk, uint32_t (&x)[N][4]) {
  for (int i = 0; i < 32; i += 4) {
    const uint32_t k0 = rk[bDecrypt ? 31 - i : i];
    const uint32_t k1 = rk[bDecrypt ? 30 - i : i + 1];
    const uint32_t k2 = rk[bDecrypt ? 29 - i : i + 2];
    const uint32_t k3 = rk[bDecrypt ? 28 - i : i + 3];
    for (int n = 0; n < N; ++n) x[n][0] ^= T(x[n][1] ^ x[n][2] ^ x[n][3] ^ k0);
    for (int n = 0; n < N; ++n) x[n][1] ^= T(x[n][2] ^ x[n][3] ^ x[n][0] ^ k1);
    for (int n = 0; n < N; ++n) x[n][2] ^= T(x[n][3] ^ x[n][0] ^ x[n][1] ^ k2);
    for (int n = 0; n < N; ++n) x[n][3] ^= T(x[n][0] ^ x[n][1] ^ x[n][2] ^ k3);
  }
}

// For one block alone (CBC encryption, single blocks such as OFB keystream)
// a round's latency is all that counts. Round i reads y = the XOR of three
// state words and a round key, and its successor's input is
// T(y) ^ pre, pre being the three other terms of that input, all known
// before T(y) is: one XOR tree after the table loads, not a chain.
inline uint32_t NextInput(uint32_t y, uint32_t pre) {
  // The byte at bits 16..23 takes two instructions to extract, so its word
  // joins last. The empty asm statements keep the compiler from turning the
  // tree back into a chain of dependent XORs.
  uint32_t outer = kRound.t[0][y >> 24] ^ kRound.t[3][y & 0xff];
  uint32_t inner = kRound.t[2][(y >> 8) & 0xff] ^ pre;
  __asm__("" : "+r"(outer));
  __asm__("" : "+r"(inner));
  return (outer ^ inner) ^ kRound.t[1][(y >> 16) & 0xff];
}

template <bool bDecrypt>
inline void RoundsSerial(const uint32_t* rk, uint32_t (&x)[1][4]) {
  auto key = [rk](int i) { return i < 32 ? rk[bDecrypt ? 31 - i : i] : 0; };
  uint32_t a = x[0][0], b = x[0][1], c = x[0][2], d = x[0][3];
  uint32_t y = b ^ c ^ d ^ key(0);
#pragma GCC unroll 8
  for (int i = 0; i < 32; i += 4) {
    // Each round updates one word w to w ^ T(y); the word follows from the
    // next input as y' ^ (the other terms of y'), off the critical path.
    y = NextInput(y, a ^ c ^ d ^ key(i + 1));
    a = y ^ c ^ d ^ key(i + 1);
    y = NextInput(y, b ^ d ^ a ^ key(i + 2));
    b = y ^ d ^ a ^ key(i + 2);
    y = NextInput(y, c ^ a ^ b ^ key(i + 3));
    c = y ^ a ^ b ^ key(i + 3);
    y = NextInput(y, d ^ b ^ c ^ key(i + 4));
    d = y ^ b ^ c ^ key(i + 4);
  }
  x[0][0] = a, x[0][1] = b, x[0][2] = c, x[0][3] = d;
}

template <int N>
inline void Load(const uint8_t* p, uint32_t (&x)[N][4]) {
  for (int n = 0; n < N; ++n)
    for (int j = 0; j < 4; ++j) x[n][j] = LoadBE32(p + 16 * n + 4 * j);
}

// Writes the blocks in the reversed word order R of the standard.
template <int N>
inline void Store(const uint32_t (&x)[N][4], uint8_t* p) {
  for (int n = 0; n < N; ++n)
    for (int j = 0; j < 4; ++j) StoreBE32(p + 16 * n + 4 * j, x[n][3 - j]);
}

constexpr size_t kLanes = 4;

// kLanes blocks, or one, from in to out (which may be the same buffer).
template <bool bDecrypt>
inline void CryptBlocks(const uint32_t* rk, const uint8_t* in, size_t nBlocks, uint8_t* out) {
  if (nBlocks == kLanes) {
    uint32_t x[kLanes][4];
    Load(in, x);
    RoundsInterleaved<bDecrypt>(rk, x);
    Store(x, out);
  } else {
    uint32_t x[1][4];
    Load(in, x);
    RoundsSerial<bDecrypt>(rk, x);
    Store(x, out);
  }
}

template <bool bDecrypt>
void CryptECB(const uint32_t* rk, const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) {
  for (; nBlocks >= kLanes; nBlocks -= kLanes, pbIn += 16 * kLanes, pbOut += 16 * kLanes)
    CryptBlocks<bDecrypt>(rk, pbIn, kLanes, pbOut);
  for (; nBlocks > 0; --nBlocks, pbIn += 16, pbOut += 16) CryptBlocks<bDecrypt>(rk, pbIn, 1, pbOut);
}

#if QV_SM4_SPREAD

// ---- The CBC encryption chain on x86-64 with BMI1 and a fast BMI2 PDEP.
//
// CBC encryption is one chain of rounds, each waiting for the one before, so
// a round's latency is all that counts. In the word form a round spends it on
// extracting four index bytes (two instructions for the third), on loads
// whose address adds a scaled index and a table offset (a cycle slower than a
// plain base plus index) and on the XOR of the results.
//
// Here each word of the state is held spread over 64 bits: byte k lies in a
// 13-bit slot at bit kSlot[k], made of three zero bits, the byte and two bits
// that name byte k's table. One instruction (movzwl, 32-bit shift, bextr,
// shift) turns a slot into the byte offset of its entry in one 8 KiB block
// holding the four tables, and the load needs only that block's base plus
// the offset. Spreading commutes with XOR, so the tables and the round keys
// are spread the same way, and the table bits travel in the round keys: a
// round input is three state words and one round key, so it holds them
// once, and a state word, which adds a second round key, holds none.

constexpr uint32_t kSlot[4] = {0, 19, 32, 51};

// The slots follow from two shifts of a 32-bit word: bytes 2 and 3 move up by
// 16, then bytes 1 and 3 by 11, and all by the 3 zero bits.
constexpr uint64_t kKeepHalves = 0x0000ffff0000ffff;
constexpr uint64_t kKeepBytes = 0xffull | 0xffull << 19 | 0xffull << 32 | 0xffull << 51;

constexpr uint64_t Spread(uint32_t x) {
  uint64_t t = x;
  t = (t | t << 16) & kKeepHalves;
  t = (t | t << 11) & kKeepBytes;
  return t << 3;
}

constexpr uint32_t Gather(uint64_t r) {
  uint64_t t = (r >> 3) & kKeepBytes;
  t = (t | t >> 11) & kKeepHalves;
  return static_cast<uint32_t>(t | t >> 16);
}

constexpr uint64_t MakeTableBits() {
  uint64_t r = 0;
  for (uint32_t k = 0; k < 4; ++k) r |= uint64_t{k} << (kSlot[k] + 11);
  return r;
}

constexpr uint64_t kTableBits = MakeTableBits();

// Table k, indexed by byte k of the round input, at byte offset 2048 k.
struct SpreadTables {
  uint64_t t[4][256];
};

constexpr SpreadTables MakeSpreadTables() {
  SpreadTables tables{};
  for (int k = 0; k < 4; ++k)
    for (int a = 0; a < 256; ++a) tables.t[k][a] = Spread(kRound.t[3 - k][a]);
  return tables;
}

alignas(64) constexpr SpreadTables kSpread = MakeSpreadTables();

// The bytes of the slots, for PDEP and PEXT: what Spread and Gather do in one
// instruction each, which the chain feels less than their shifts.
constexpr uint64_t kSlotBytes = kKeepBytes << 3;

inline uint64_t SpreadFast(uint32_t x) {
  uint64_t r;
  __asm__("pdepq %2, %1, %0" : "=r"(r) : "r"(uint64_t{x}), "r"(kSlotBytes));
  return r;
}

inline uint32_t GatherFast(uint64_t r) {
  uint64_t x;
  __asm__("pextq %2, %1, %0" : "=r"(x) : "r"(r), "r"(kSlotBytes));
  return static_cast<uint32_t>(x);
}

static_assert(Gather(Spread(0x01234567)) == 0x01234567);
static_assert(Spread(0x01020408) == (uint64_t{8} << 3 | uint64_t{4} << 22 | uint64_t{2} << 35 |
                                     uint64_t{1} << 54));
static_assert((Spread(0xffffffff) & kTableBits) == 0);

// With x[i] the state words and y[i] = x[i+1] ^ x[i+2] ^ x[i+3] ^ rk[i] the
// round inputs, round i gives y[i+1] = T(y[i]) ^ y[i] ^ ahead, where
// ahead = x[i] ^ x[i+1] ^ rk[i] ^ rk[i+1] comes from words two rounds old, so
// the chain waits on nothing but T. The slot extractions come first so that
// no older instruction holds them up; the loads of the first two slots lead
// and the late pair joins last, which suits cores that start two loads a
// cycle. base is pinned to rbx: rbp or r13 as base would carry a displacement
// byte, and a cycle.
inline uint64_t SpreadRound(const uint64_t* base, uint64_t y, uint64_t ahead) {
  uint64_t out, i0, i1, i2, i3;
  __asm__(
      "movzwl %w[y], %k[i0]\n\t"
      "movl %k[y], %k[i1]\n\t"
      "shrl $19, %k[i1]\n\t"
      "bextrq %[ctl], %[y], %[i2]\n\t"
      "movq %[y], %[i3]\n\t"
      "shrq $51, %[i3]\n\t"
      "xorq %[y], %[ahead]\n\t"
      "movq (%[base],%[i0]), %[out]\n\t"
      "xorq (%[base],%[i1]), %[out]\n\t"
      "xorq (%[base],%[i2]), %[ahead]\n\t"
      "xorq (%[base],%[i3]), %[out]\n\t"
      "xorq %[ahead], %[out]\n\t"
      : [out] "=&r"(out), [i0] "=&r"(i0), [i1] "=&r"(i1), [i2] "=&r"(i2), [i3] "=&r"(i3),
        [ahead] "+r"(ahead)
      : [y] "r"(y), [base] "b"(base), [ctl] "r"(uint64_t{(13 << 8) | 32})
      : "cc");
  return out;
}

// Keeps a XOR of state words and keys computed on its own, ahead of the
// round that needs it, instead of being folded into the chain.
inline uint64_t Ahead(uint64_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// rk: the 32 spread round keys with the table bits, kTableBits, and the 32
// XORs rk[i] ^ rk[i + 1] (one load a round less on the busy load ports).
// Kept out of line and aligned, so that its timing does not move with the
// code around it.
__attribute__((noinline, aligned(64))) void EncryptCBCSpread(const uint64_t* rk, const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut,
                      uint8_t* pbIV) {
  const uint64_t* base = &kSpread.t[0][0];
  uint64_t x[4];
  for (int j = 0; j < 4; ++j) x[j] = Spread(LoadBE32(pbIV + 12 - 4 * j));
  for (; nBlocks > 0; --nBlocks, pbIn += 16, pbOut += 16) {
    // The chaining value is the last block's output (x[3], x[2], x[1], x[0]).
    const uint64_t c0 = x[0], c1 = x[1], c2 = x[2], c3 = x[3];
    x[0] = SpreadFast(LoadBE32(pbIn)) ^ c3;
    x[1] = SpreadFast(LoadBE32(pbIn + 4)) ^ c2;
    x[2] = SpreadFast(LoadBE32(pbIn + 8)) ^ c1;
    x[3] = SpreadFast(LoadBE32(pbIn + 12)) ^ c0;
    uint64_t y = x[1] ^ x[2] ^ x[3] ^ rk[0];
    // Round i's new word x[i+4] = y[i+1] ^ x[i+2] ^ x[i+3] ^ rk[i+1] is written
    // after round i+1 has started, where it competes with nothing urgent.
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) {
      const uint64_t next = SpreadRound(base, y, Ahead(x[i % 4] ^ x[(i + 1) % 4] ^ rk[33 + i]));
      if (i > 0) x[(i + 3) % 4] = y ^ Ahead(x[(i + 1) % 4] ^ x[(i + 2) % 4] ^ rk[i]);
      y = next;
    }
    x[3] = y ^ Ahead(x[1] ^ x[2] ^ rk[32]);
    for (int j = 0; j < 4; ++j) StoreWordBE32(pbOut + 4 * j, GatherFast(x[3 - j]));
  }
  for (int j = 0; j < 4; ++j) StoreBE32(pbIV + 4 * j, Gather(x[3 - j]));
}

bool UseSpread() {
  static const bool bUse = GetCpuFeatures().bBmi1 && GetCpuFeatures().bFastBitDeposit;
  return bUse;
}

#else

bool UseSpread() { return false; }

#endif
}  // namespace

void CSM4Key::SetKey(const uint8_t* pbKey) {
  uint32_t k[4];
  for (int j = 0; j < 4; ++j) k[j] = LoadBE32(pbKey + 4 * j) ^ kFK[j];
  for (int i = 0; i < 32; ++i) {
    const uint32_t next = k[0] ^ LinearKey(SubWord(k[1] ^ k[2] ^ k[3] ^ kCK.ck[i]));
    m_rk[i] = next;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
  }
  plat::SecureWipe(k, sizeof k);
#if QV_SM4_SPREAD
  if (UseSpread()) {
    for (int i = 0; i < 32; ++i) m_rkSpread[i] = Spread(m_rk[i]) ^ kTableBits;
    m_rkSpread[32] = kTableBits;
    for (int i = 0; i < 32; ++i) m_rkSpread[33 + i] = m_rkSpread[i] ^ m_rkSpread[i + 1];
  }
#endif
}

void CSM4Key::Clear() {
  plat::SecureWipe(m_rk, sizeof m_rk);
  plat::SecureWipe(m_rkSpread, sizeof m_rkSpread);
}

void CSM4Key::EncryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const {
  CryptECB<false>(m_rk, pbIn, 1, pbOut);
}

void CSM4Key::DecryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const {
  CryptECB<true>(m_rk, pbIn, 1, pbOut);
}

void CSM4Key::EncryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const {
  CryptECB<false>(m_rk, pbIn, nBlocks, pbOut);
}

void CSM4Key::DecryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const {
  CryptECB<true>(m_rk, pbIn, nBlocks, pbOut);
}

void CSM4Key::EncryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const {
  if (nBlocks == 0) return;
#if QV_SM4_SPREAD
  if (UseSpread()) {
    EncryptCBCSpread(m_rkSpread, pbIn, nBlocks, pbOut, pbIV);
    return;
  }
#endif
  uint32_t v[1][4];
  Load(pbIV, v);
  for (; nBlocks > 0; --nBlocks, pbIn += 16, pbOut += 16) {
    uint32_t x[1][4];
    for (int j = 0; j < 4; ++j) x[0][j] = LoadBE32(pbIn + 4 * j) ^ v[0][j];
    RoundsSerial<false>(m_rk, x);
    for (int j = 0; j < 4; ++j) v[0][j] = x[0][3 - j];
    for (int j = 0; j < 4; ++j) StoreWordBE32(pbOut + 4 * j, v[0][j]);
  }
  for (int j = 0; j < 4; ++j) StoreBE32(pbIV + 4 * j, v[0][j]);
}

void CSM4Key::DecryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const {
  if (nBlocks == 0) return;
  // chain[0] is the previous ciphertext block, chain[1..] the blocks being
  // deciphered: every input block is copied before its output is written,
  // so input and output may be the same buffer.
  uint8_t chain[16 * (kLanes + 1)];
  uint8_t plain[16 * kLanes];
  std::memcpy(chain, pbIV, 16);
  while (nBlocks > 0) {
    const size_t lanes = nBlocks >= kLanes ? kLanes : 1;
    std::memcpy(chain + 16, pbIn, 16 * lanes);
    CryptBlocks<true>(m_rk, chain + 16, lanes, plain);
    for (size_t i = 0; i < 16 * lanes; ++i) pbOut[i] = plain[i] ^ chain[i];
    std::memcpy(chain, chain + 16 * lanes, 16);
    pbIn += 16 * lanes;
    pbOut += 16 * lanes;
    nBlocks -= lanes;
  }
  std::memcpy(pbIV, chain, 16);
  // The plaintext may be a key or a PIN.
  plat::SecureWipe(plain, sizeof plain);
}

namespace {

// The checks of both front ends; a refusal touches nothing.
QVRESULT CheckArguments(const char* szName, bool bPointersGiven, uint32_t ulLen) {
  QVRESULT rv = QVR_OK;
  if (!bPointersGiven)
    rv = QVR_INVALID_PARAM;
  else if (ulLen % kSM4BlockSize != 0)
    rv = QVR_FAILED;
  if (rv != QVR_OK) QVLOG_ERR("%s failed. rv = 0x%08x", szName, rv);
  return rv;
}

}  // namespace

QVRESULT SM4_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                 uint8_t* pbOut) {
  const QVRESULT rv =
      CheckArguments("SM4_ECB", pbKey != nullptr && pbIn != nullptr && pbOut != nullptr, ulLen);
  if (rv != QVR_OK || ulLen == 0) return rv;
  CSM4Key key(pbKey);
  if (dwEncrypt != 0)
    key.EncryptECB(pbIn, ulLen / kSM4BlockSize, pbOut);
  else
    key.DecryptECB(pbIn, ulLen / kSM4BlockSize, pbOut);
  return QVR_OK;
}

QVRESULT SM4_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                 uint8_t* pbOut, uint8_t* pbIV) {
  const QVRESULT rv = CheckArguments(
      "SM4_CBC", pbKey != nullptr && pbIn != nullptr && pbOut != nullptr && pbIV != nullptr, ulLen);
  if (rv != QVR_OK || ulLen == 0) return rv;
  CSM4Key key(pbKey);
  if (dwEncrypt != 0)
    key.EncryptCBC(pbIn, ulLen / kSM4BlockSize, pbOut, pbIV);
  else
    key.DecryptCBC(pbIn, ulLen / kSM4BlockSize, pbOut, pbIV);
  return QVR_OK;
}
