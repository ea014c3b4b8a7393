/*
 * Computes SHA-256 for CSHA256, with one block function in plain C++ and another for x86-64 CPUs
 * that have the SHA instructions. Init loads the start value; Update and Final pass 64-byte blocks
 * through lambdas to SHA256Blocks, which folds them into m_adwState. The block function is chosen
 * on the first call and kept from then on. Final wipes the object, so Init has to come before the
 * next message.
 */
#include "crypto/SHA256.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "crypto/CpuFeatures.h"
#include "crypto/HashCommon.h"
#include "platform/Random.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using hashutil::LoadBE32;

using BlocksFn = void (*)(uint32_t state[8], const uint8_t* p, size_t nBlocks);

// The 16-byte alignment is needed by _mm_load_si128 in ShaNiGroup, which faults on an unaligned
// address.
alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Rotr(uint32_t x, int n) { return std::rotr(x, n); }
inline uint32_t BigSigma0(uint32_t x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
inline uint32_t BigSigma1(uint32_t x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
inline uint32_t SmallSigma0(uint32_t x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
inline uint32_t SmallSigma1(uint32_t x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }
// Takes the bit of y where x is 1 and the bit of z where x is 0, without a NOT.
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

// Message words in a ring of 16; W(i) for i >= 16 expands in place.
#define SHA256_LOAD(i) (w[i] = LoadBE32(p + 4 * (i)))
#define SHA256_W(i) w[(i) & 15]
// Slot i & 15 still holds W[i-16], so += supplies that term, while offsets 14, 9 and 1 reach
// W[i-2], W[i-7] and W[i-15] modulo 16. For i = 16, slot 0 holds W[0] and gains terms from slots
// 14, 9 and 1. Each word must be expanded once, in rising order.
#define SHA256_EXPAND(i)                                                 \
  (SHA256_W(i) += SmallSigma1(SHA256_W((i) + 14)) + SHA256_W((i) + 9) + \
                  SmallSigma0(SHA256_W((i) + 1)))

// The callers rotate the names instead of moving the eight words.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, W)            \
  do {                                                        \
    uint32_t t1 = h + BigSigma1(e) + Ch(e, f, g) + (k) + (W); \
    d += t1;                                                  \
    h = t1 + BigSigma0(a) + Maj(a, b, c);                     \
  } while (0)

#define SHA256_8(WX, i)                                                 \
  SHA256_ROUND(a, b, c, d, e, f, g, h, kK[(i) + 0], WX((i) + 0));       \
  SHA256_ROUND(h, a, b, c, d, e, f, g, kK[(i) + 1], WX((i) + 1));       \
  SHA256_ROUND(g, h, a, b, c, d, e, f, kK[(i) + 2], WX((i) + 2));       \
  SHA256_ROUND(f, g, h, a, b, c, d, e, kK[(i) + 3], WX((i) + 3));       \
  SHA256_ROUND(e, f, g, h, a, b, c, d, kK[(i) + 4], WX((i) + 4));       \
  SHA256_ROUND(d, e, f, g, h, a, b, c, kK[(i) + 5], WX((i) + 5));       \
  SHA256_ROUND(c, d, e, f, g, h, a, b, kK[(i) + 6], WX((i) + 6));       \
  SHA256_ROUND(b, c, d, e, f, g, h, a, kK[(i) + 7], WX((i) + 7))

void SHA256BlocksPortable(uint32_t state[8], const uint8_t* p, size_t nBlocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint32_t w[16];
  for (; nBlocks > 0; --nBlocks, p += 64) {
    SHA256_8(SHA256_LOAD, 0);
    SHA256_8(SHA256_LOAD, 8);
    SHA256_8(SHA256_EXPAND, 16);
    SHA256_8(SHA256_EXPAND, 24);
    SHA256_8(SHA256_EXPAND, 32);
    SHA256_8(SHA256_EXPAND, 40);
    SHA256_8(SHA256_EXPAND, 48);
    SHA256_8(SHA256_EXPAND, 56);
    // Adds the block's result to the chaining value and reloads the working variable, ready for
    // the next block.
    a = state[0] += a;
    b = state[1] += b;
    c = state[2] += c;
    d = state[3] += d;
    e = state[4] += e;
    f = state[5] += f;
    g = state[6] += g;
    h = state[7] += h;
  }
  // The message words may be secret.
  plat::SecureWipe(w, sizeof w);
}

#if defined(__x86_64__)

// Enables the instructions for the marked functions alone, so these may run only after the CPU
// check in SelectBlocks.
#define SHA256_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds (group g of 16) with the SHA instructions. msg[g % 4] holds the
// message words of this group; the words of later groups are prepared as the
// rounds go.
template <int g>
SHA256_NI_TARGET __attribute__((always_inline)) inline void ShaNiGroup(__m128i& abef, __m128i& cdgh,
                                                                       __m128i* msg) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * g));
  const __m128i wk = _mm_add_epi32(msg[g % 4], k);
  // Does two rounds with the low two words of wk. The result is the new ABEF and the old ABEF
  // becomes the new CDGH, so the variables swap roles here and the second call swaps them back.
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  // Finishes the words of group g + 1: alignr picks the W[t-7] terms and msg2 adds those from
  // W[t-2]. At g = 3 that is W[9..12] for W[16..19].
  if constexpr (g >= 3 && g <= 14) {
    __m128i shifted = _mm_alignr_epi8(msg[g % 4], msg[(g + 3) % 4], 4);
    msg[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(msg[(g + 1) % 4], shifted), msg[g % 4]);
  }
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
  // Starts group g + 3 in the slot of group g - 1, adding the SmallSigma0 terms to W[t-16]. It
  // must follow the alignr above, which reads that slot's old contents.
  if constexpr (g >= 1 && g <= 12) {
    msg[(g + 3) % 4] = _mm_sha256msg1_epu32(msg[(g + 3) % 4], msg[g % 4]);
  }
}

// The comma fold runs the groups strictly left to right, since each needs the state and words left
// by the one before.
template <int... g>
SHA256_NI_TARGET __attribute__((always_inline)) inline void ShaNiGroups(
    __m128i& abef, __m128i& cdgh, __m128i* msg, std::integer_sequence<int, g...>) {
  (ShaNiGroup<g>(abef, cdgh, msg), ...);
}

SHA256_NI_TARGET void SHA256BlocksShaNi(uint32_t state[8], const uint8_t* p, size_t nBlocks) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions want the state as {A, B, E, F} and {C, D, G, H}.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  // The names list the highest lane first: alignr joins {A, B} from cdab to {E, F} from efgh, and
  // the blend joins the other halves.
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  __m128i msg[4];
  for (; nBlocks > 0; --nBlocks, p += 64) {
    const __m128i abefSave = abef;
    const __m128i cdghSave = cdgh;
    for (int i = 0; i < 4; ++i) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      msg[i] = _mm_shuffle_epi8(bytes, kByteSwap);
    }
    ShaNiGroups(abef, cdgh, msg, std::make_integer_sequence<int, 16>{});
    abef = _mm_add_epi32(abef, abefSave);
    cdgh = _mm_add_epi32(cdgh, cdghSave);
  }
  // Undoes the shuffles above, so that state is stored as A..D, then E..H.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

BlocksFn SelectBlocks() {
#if defined(__x86_64__)
  if (GetCpuFeatures().bShaNi) return SHA256BlocksShaNi;
#endif
  return SHA256BlocksPortable;
}

void SHA256Blocks(uint32_t state[8], const uint8_t* p, size_t nBlocks) {
  // A local static is initialised once, even when several threads make the first call together.
  static const BlocksFn blocks = SelectBlocks();
  blocks(state, p, nBlocks);
}

}  // namespace

CSHA256::CSHA256() { Init(); }

CSHA256::~CSHA256() { Wipe(); }

// The object must come from new, and the caller may not touch it afterwards.
void CSHA256::Release() { delete this; }

void CSHA256::Init() {
  static constexpr uint32_t kIV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(m_adwState, kIV, sizeof kIV);
  m_ullCount = 0;
  std::memset(m_abBuffer, 0, sizeof m_abBuffer);
}

void CSHA256::Update(const uint8_t* pbData, uint32_t ulLen) {
  hashutil::BufferedUpdate(m_abBuffer, m_ullCount, pbData, ulLen,
                           [this](const uint8_t* p, size_t n) { SHA256Blocks(m_adwState, p, n); });
}

void CSHA256::Final(uint8_t* pbDigest) {
  hashutil::PadAndFinish(m_abBuffer, m_ullCount, true,
                         [this](const uint8_t* p, size_t n) { SHA256Blocks(m_adwState, p, n); });
  // A null pbDigest skips the output, but the state is still wiped below.
  if (pbDigest != nullptr) {
    for (int i = 0; i < 8; ++i) hashutil::StoreBE32(pbDigest + 4 * i, m_adwState[i]);
  }
  Wipe();
}

void CSHA256::Wipe() {
  plat::SecureWipe(m_adwState, sizeof m_adwState);
  plat::SecureWipe(&m_ullCount, sizeof m_ullCount);
  plat::SecureWipe(m_abBuffer, sizeof m_abBuffer);
}
