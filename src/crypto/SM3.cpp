#include "crypto/SM3.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "crypto/CpuFeatures.h"
#include "crypto/HashCommon.h"
#include "platform/Random.h"

namespace {

using hashutil::LoadBE32;
using hashutil::Rotl32;
using hashutil::StoreBE32;

constexpr uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// Tj <<< (j mod 32), so that no round rotates its constant.
constexpr std::array<uint32_t, 64> MakeRoundConstants() {
  std::array<uint32_t, 64> t{};
  for (int j = 0; j < 64; ++j) {
    uint32_t tj = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
    int n = j % 32;
    t[j] = n == 0 ? tj : (tj << n) | (tj >> (32 - n));
  }
  return t;
}
constexpr std::array<uint32_t, 64> kT = MakeRoundConstants();

inline uint32_t P0(uint32_t x) { return x ^ Rotl32(x, 9) ^ Rotl32(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl32(x, 15) ^ Rotl32(x, 23); }
inline uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
inline uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }

// One round on the words Wj = W[j] and Wj1 = W[j] ^ W[j + 4]. Instead of
// shifting the eight words each round, the callers rotate the argument names:
// the new A lands in D and the new E in H.
#define SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, j, Wj, Wj1)  \
  do {                                                         \
    uint32_t a12 = Rotl32(A, 12);                              \
    uint32_t ss1 = Rotl32(a12 + E + kT[j], 7);                 \
    uint32_t ss2 = ss1 ^ a12;                                  \
    uint32_t tt1 = FF(A, B, C) + D + ss2 + (Wj1);              \
    uint32_t tt2 = GG(E, F, G) + H + ss1 + (Wj);               \
    B = Rotl32(B, 9);                                          \
    F = Rotl32(F, 19);                                         \
    D = tt1;                                                   \
    H = P0(tt2);                                               \
  } while (0)

#define SM3_XOR3(x, y, z) ((x) ^ (y) ^ (z))

// Eight rounds from j; R is the round with its message words.
#define SM3_ROUNDS8(R, FF, GG, j)           \
  R(FF, GG, a, b, c, d, e, f, g, h, (j) + 0); \
  R(FF, GG, d, a, b, c, h, e, f, g, (j) + 1); \
  R(FF, GG, c, d, a, b, g, h, e, f, (j) + 2); \
  R(FF, GG, b, c, d, a, f, g, h, e, (j) + 3); \
  R(FF, GG, a, b, c, d, e, f, g, h, (j) + 4); \
  R(FF, GG, d, a, b, c, h, e, f, g, (j) + 5); \
  R(FF, GG, c, d, a, b, g, h, e, f, (j) + 6); \
  R(FF, GG, b, c, d, a, f, g, h, e, (j) + 7)

#define SM3_ROUNDS64(R)                 \
  SM3_ROUNDS8(R, SM3_XOR3, SM3_XOR3, 0); \
  SM3_ROUNDS8(R, SM3_XOR3, SM3_XOR3, 8); \
  SM3_ROUNDS8(R, FF1, GG1, 16);          \
  SM3_ROUNDS8(R, FF1, GG1, 24);          \
  SM3_ROUNDS8(R, FF1, GG1, 32);          \
  SM3_ROUNDS8(R, FF1, GG1, 40);          \
  SM3_ROUNDS8(R, FF1, GG1, 48);          \
  SM3_ROUNDS8(R, FF1, GG1, 56)

#define SM3_FEED_FORWARD() \
  a = V[0] ^= a;           \
  b = V[1] ^= b;           \
  c = V[2] ^= c;           \
  d = V[3] ^= d;           \
  e = V[4] ^= e;           \
  f = V[5] ^= f;           \
  g = V[6] ^= g;           \
  h = V[7] ^= h

// W[j] from the words before it.
inline uint32_t Expand(uint32_t w16, uint32_t w13, uint32_t w9, uint32_t w6, uint32_t w3) {
  return P1(w16 ^ w9 ^ Rotl32(w3, 15)) ^ Rotl32(w13, 7) ^ w6;
}

// The message words live in a ring of 16. Round j uses W[j] and W[j + 4];
// from round 12 on, W[j + 4] is expanded in place of W[j - 12], which no later
// round needs.
#define SM3_W(j) w[(j) & 15]
#define SM3_ROUND_RING(FF, GG, A, B, C, D, E, F, G, H, j)                                    \
  do {                                                                                       \
    if ((j) >= 12) {                                                                         \
      SM3_W((j) + 4) = Expand(SM3_W((j) - 12), SM3_W((j) - 9), SM3_W((j) - 5), SM3_W((j) - 2), \
                              SM3_W((j) + 1));                                               \
    }                                                                                        \
    SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, j, SM3_W(j), SM3_W(j) ^ SM3_W((j) + 4));       \
  } while (0)

// The compression over n blocks; defined once for each target below.
#define SM3_COMPRESS_BLOCKS_BODY                                       \
  uint32_t w[16];                                                      \
  uint32_t a = V[0], b = V[1], c = V[2], d = V[3];                     \
  uint32_t e = V[4], f = V[5], g = V[6], h = V[7];                     \
  for (; nBlocks > 0; --nBlocks, p += SM3_BLOCK_LEN) {                 \
    for (int j = 0; j < 16; ++j) w[j] = LoadBE32(p + 4 * j);           \
    SM3_ROUNDS64(SM3_ROUND_RING);                                      \
    SM3_FEED_FORWARD();                                                \
  }                                                                    \
  /* The message words may be a seed. */                               \
  plat::SecureWipe(w, sizeof w)

void CompressBlocksPortable(uint32_t V[8], const uint8_t* p, size_t nBlocks) {
  SM3_COMPRESS_BLOCKS_BODY;
}

#if defined(__x86_64__)
// The same code with BMI2's non-destructive rotate (RORX), which saves the
// register copies that the many rotations of SM3 otherwise need.
__attribute__((target("bmi2"))) void CompressBlocksBmi2(uint32_t V[8], const uint8_t* p,
                                                       size_t nBlocks) {
  SM3_COMPRESS_BLOCKS_BODY;
}
#endif

using BlocksFn = void (*)(uint32_t V[8], const uint8_t* p, size_t nBlocks);

BlocksFn SelectBlocks() {
#if defined(__x86_64__)
  if (GetCpuFeatures().bBmi2) return CompressBlocksBmi2;
#endif
  return CompressBlocksPortable;
}

void CompressBlocks(uint32_t V[8], const uint8_t* p, size_t nBlocks) {
  static const BlocksFn blocks = SelectBlocks();
  blocks(V, p, nBlocks);
}

}  // namespace

void SM3Start(SM3_CTX* pCtx) {
  pCtx->ulCountLow = 0;
  pCtx->ulCountHigh = 0;
  std::memcpy(pCtx->V, kIV, sizeof kIV);
  std::memset(pCtx->abBuffer, 0, sizeof pCtx->abBuffer);
}

void SM3Compress(SM3_CTX* pCtx, const uint8_t* pbBlock) { CompressBlocks(pCtx->V, pbBlock, 1); }

void SM3Update(SM3_CTX* pCtx, const uint8_t* pbData, uint32_t ulLen) {
  if (ulLen == 0 || pbData == nullptr) return;
  uint32_t used = pCtx->ulCountLow % SM3_BLOCK_LEN;
  pCtx->ulCountLow += ulLen;
  if (pCtx->ulCountLow < ulLen) ++pCtx->ulCountHigh;

  if (used != 0) {
    uint32_t room = SM3_BLOCK_LEN - used;
    if (ulLen < room) {
      std::memcpy(pCtx->abBuffer + used, pbData, ulLen);
      return;
    }
    std::memcpy(pCtx->abBuffer + used, pbData, room);
    CompressBlocks(pCtx->V, pCtx->abBuffer, 1);
    pbData += room;
    ulLen -= room;
  }
  size_t nBlocks = ulLen / SM3_BLOCK_LEN;
  if (nBlocks > 0) {
    CompressBlocks(pCtx->V, pbData, nBlocks);
    pbData += nBlocks * SM3_BLOCK_LEN;
    ulLen -= static_cast<uint32_t>(nBlocks * SM3_BLOCK_LEN);
  }
  if (ulLen > 0) std::memcpy(pCtx->abBuffer, pbData, ulLen);
}

void SM3Finish(SM3_CTX* pCtx, uint8_t* pbDigest) {
  // Bit length of the whole message, taken before the padding is added.
  uint64_t bits = ((static_cast<uint64_t>(pCtx->ulCountHigh) << 32) | pCtx->ulCountLow) << 3;
  uint32_t used = pCtx->ulCountLow % SM3_BLOCK_LEN;
  uint8_t* buf = pCtx->abBuffer;
  buf[used++] = 0x80;
  if (used > SM3_BLOCK_LEN - 8) {
    std::memset(buf + used, 0, SM3_BLOCK_LEN - used);
    CompressBlocks(pCtx->V, buf, 1);
    used = 0;
  }
  std::memset(buf + used, 0, SM3_BLOCK_LEN - 8 - used);
  hashutil::StoreBE64(buf + SM3_BLOCK_LEN - 8, bits);
  CompressBlocks(pCtx->V, buf, 1);
  if (pbDigest != nullptr) {
    for (int i = 0; i < 8; ++i) StoreBE32(pbDigest + 4 * i, pCtx->V[i]);
  }
  plat::SecureWipe(pCtx, sizeof *pCtx);
}

CSM3::CSM3() { SM3Start(&m_ctx); }

CSM3::~CSM3() { plat::SecureWipe(&m_ctx, sizeof m_ctx); }

void CSM3::Release() { delete this; }

void CSM3::Init() { SM3Start(&m_ctx); }

void CSM3::Update(const uint8_t* pbData, uint32_t ulLen) { SM3Update(&m_ctx, pbData, ulLen); }

void CSM3::Final(uint8_t* pbDigest) { SM3Finish(&m_ctx, pbDigest); }
