/*
 * Computes SHA-1 digests over data that arrives in pieces. Update and Final pass the object's
 * buffer and byte count to the hashutil helpers, which call back into SHA1Blocks to compress
 * blocks into the five state words. SHA1Blocks runs either the SHA-NI or the portable routine, so
 * both must produce the same state. Final wipes the object, so Init has to run before it hashes
 * again.
 */
#include "crypto/SHA1.h"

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
using hashutil::Rotl32;

using BlocksFn = void (*)(uint32_t state[5], const uint8_t* p, size_t nBlocks);

// Message words live in a ring of 16; W(i) for i >= 16 expands in place.
#define SHA1_LOAD(i) (w[i] = LoadBE32(p + 4 * (i)))
#define SHA1_W(i) w[(i) & 15]
// Modulo 16, the offsets 13, 8, 2 and 0 are the words 3, 8, 14 and 16 back: W(16) mixes w[13],
// w[8], w[2] and w[0], then overwrites w[0]. Each index must be expanded once and in order.
#define SHA1_EXPAND(i) \
  (SHA1_W(i) = Rotl32(SHA1_W((i) + 13) ^ SHA1_W((i) + 8) ^ SHA1_W((i) + 2) ^ SHA1_W(i), 1))

#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
// Majority of the three bits. The two terms never share a set bit, so the addition cannot carry
// and equals an OR.
#define SHA1_F2(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

// The callers rotate the names instead of moving the five words.
#define SHA1_ROUND(F, K, a, b, c, d, e, W)        \
  do {                                            \
    e += Rotl32(a, 5) + F(b, c, d) + (W) + (K);   \
    b = Rotl32(b, 30);                            \
  } while (0)

// After five rounds the names are back in their first places, so calls can follow one another
// without moving any words.
#define SHA1_5(F, K, WX, i)                              \
  SHA1_ROUND(F, K, a, b, c, d, e, WX((i) + 0));          \
  SHA1_ROUND(F, K, e, a, b, c, d, WX((i) + 1));          \
  SHA1_ROUND(F, K, d, e, a, b, c, WX((i) + 2));          \
  SHA1_ROUND(F, K, c, d, e, a, b, WX((i) + 3));          \
  SHA1_ROUND(F, K, b, c, d, e, a, WX((i) + 4))

constexpr uint32_t kK0 = 0x5A827999, kK1 = 0x6ED9EBA1, kK2 = 0x8F1BBCDC, kK3 = 0xCA62C1D6;

void SHA1BlocksPortable(uint32_t state[5], const uint8_t* p, size_t nBlocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  uint32_t w[16];
  for (; nBlocks > 0; --nBlocks, p += 64) {
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    SHA1_5(SHA1_F0, kK0, SHA1_LOAD, 0);
    SHA1_5(SHA1_F0, kK0, SHA1_LOAD, 5);
    SHA1_5(SHA1_F0, kK0, SHA1_LOAD, 10);
    // Round 15 takes the last input word, so this group is split: rounds 16 to 19 keep F0 and kK0
    // but expand their words.
    SHA1_ROUND(SHA1_F0, kK0, a, b, c, d, e, SHA1_LOAD(15));
    SHA1_ROUND(SHA1_F0, kK0, e, a, b, c, d, SHA1_EXPAND(16));
    SHA1_ROUND(SHA1_F0, kK0, d, e, a, b, c, SHA1_EXPAND(17));
    SHA1_ROUND(SHA1_F0, kK0, c, d, e, a, b, SHA1_EXPAND(18));
    SHA1_ROUND(SHA1_F0, kK0, b, c, d, e, a, SHA1_EXPAND(19));
    SHA1_5(SHA1_F1, kK1, SHA1_EXPAND, 20);
    SHA1_5(SHA1_F1, kK1, SHA1_EXPAND, 25);
    SHA1_5(SHA1_F1, kK1, SHA1_EXPAND, 30);
    SHA1_5(SHA1_F1, kK1, SHA1_EXPAND, 35);
    SHA1_5(SHA1_F2, kK2, SHA1_EXPAND, 40);
    SHA1_5(SHA1_F2, kK2, SHA1_EXPAND, 45);
    SHA1_5(SHA1_F2, kK2, SHA1_EXPAND, 50);
    SHA1_5(SHA1_F2, kK2, SHA1_EXPAND, 55);
    SHA1_5(SHA1_F1, kK3, SHA1_EXPAND, 60);
    SHA1_5(SHA1_F1, kK3, SHA1_EXPAND, 65);
    SHA1_5(SHA1_F1, kK3, SHA1_EXPAND, 70);
    SHA1_5(SHA1_F1, kK3, SHA1_EXPAND, 75);
    // The values from before the block are added back, and the sums start the next block. The
    // state array is written only after the last one.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
  // The message words may be PIN bytes.
  plat::SecureWipe(w, sizeof w);
}

#if defined(__x86_64__)

// Enables these instructions per function, so such code may run only after the CPU check in
// SelectBlocks.
#define SHA1_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds (group g of 20) with the SHA instructions. msg[g % 4] holds the
// message words of this group; the words of later groups are prepared as the
// rounds go. E values alternate between e0 (even groups) and e1.
template <int g>
SHA1_NI_TARGET __attribute__((always_inline)) inline void ShaNiGroup(__m128i& abcd, __m128i& e0,
                                                                     __m128i& e1, __m128i* msg) {
  __m128i& eIn = (g % 2 == 0) ? e0 : e1;
  __m128i& eOut = (g % 2 == 0) ? e1 : e0;
  if constexpr (g == 0) {
    eIn = _mm_add_epi32(eIn, msg[0]);
  } else {
    // eIn holds abcd as it was before the previous group; its a, rotated by 30, is the E of this
    // group. Group 0 has a ready E and only adds the words.
    eIn = _mm_sha1nexte_epu32(eIn, msg[g % 4]);
  }
  eOut = abcd;
  // The words of a later group take three steps in the three groups before it: for group 4, msg1
  // in group 1, the XOR in group 2 and msg2 here in group 3. The bounds stop work for groups past
  // 19.
  if constexpr (g >= 3 && g <= 18) {
    msg[(g + 1) % 4] = _mm_sha1msg2_epu32(msg[(g + 1) % 4], msg[g % 4]);
  }
  // g / 5 selects the round function and constant, 0 to 3, each for five groups or 20 rounds.
  abcd = _mm_sha1rnds4_epu32(abcd, eIn, g / 5);
  if constexpr (g >= 1 && g <= 16) {
    msg[(g + 3) % 4] = _mm_sha1msg1_epu32(msg[(g + 3) % 4], msg[g % 4]);
  }
  if constexpr (g >= 2 && g <= 17) {
    msg[(g + 2) % 4] = _mm_xor_si128(msg[(g + 2) % 4], msg[g % 4]);
  }
}

// The comma fold runs the groups from left to right, which the shared E values and message words
// depend on.
template <int... g>
SHA1_NI_TARGET __attribute__((always_inline)) inline void ShaNiGroups(
    __m128i& abcd, __m128i& e0, __m128i& e1, __m128i* msg, std::integer_sequence<int, g...>) {
  (ShaNiGroup<g>(abcd, e0, e1, msg), ...);
}

SHA1_NI_TARGET void SHA1BlocksShaNi(uint32_t state[5], const uint8_t* p, size_t nBlocks) {
  // Reverses all 16 bytes, which both converts the big-endian words and puts the first word in the
  // top lane.
  const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four words so that a sits in the top lane; the same shuffle undoes it at the
  // end.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;
  __m128i msg[4];
  for (; nBlocks > 0; --nBlocks, p += 64) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    for (int i = 0; i < 4; ++i) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      msg[i] = _mm_shuffle_epi8(bytes, kByteSwap);
    }
    ShaNiGroups(abcd, e0, e1, msg, std::make_integer_sequence<int, 20>{});
    // Group 19 left the earlier abcd in e0, so this derives the final E and adds the saved one in
    // a single step.
    e0 = _mm_sha1nexte_epu32(e0, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#endif

BlocksFn SelectBlocks() {
#if defined(__x86_64__)
  if (GetCpuFeatures().bShaNi) return SHA1BlocksShaNi;
#endif
  return SHA1BlocksPortable;
}

void SHA1Blocks(uint32_t state[5], const uint8_t* p, size_t nBlocks) {
  // The static is initialised once, on the first call, so the CPU is queried a single time even
  // with several threads.
  static const BlocksFn blocks = SelectBlocks();
  blocks(state, p, nBlocks);
}

}  // namespace

CSHA1::CSHA1() { Init(); }

CSHA1::~CSHA1() { Wipe(); }

// The object must have been created with new and is gone after this call.
void CSHA1::Release() { delete this; }

void CSHA1::Init() {
  m_adwState[0] = 0x67452301;
  m_adwState[1] = 0xEFCDAB89;
  m_adwState[2] = 0x98BADCFE;
  m_adwState[3] = 0x10325476;
  m_adwState[4] = 0xC3D2E1F0;
  m_ullCount = 0;
  std::memset(m_abBuffer, 0, sizeof m_abBuffer);
}

void CSHA1::Update(const uint8_t* pbData, uint32_t ulLen) {
  hashutil::BufferedUpdate(m_abBuffer, m_ullCount, pbData, ulLen,
                           [this](const uint8_t* p, size_t n) { SHA1Blocks(m_adwState, p, n); });
}

void CSHA1::Final(uint8_t* pbDigest) {
  hashutil::PadAndFinish(m_abBuffer, m_ullCount, true,
                         [this](const uint8_t* p, size_t n) { SHA1Blocks(m_adwState, p, n); });
  // A null pbDigest discards the result, but the hash is still finished and wiped.
  if (pbDigest != nullptr) {
    for (int i = 0; i < 5; ++i) hashutil::StoreBE32(pbDigest + 4 * i, m_adwState[i]);
  }
  Wipe();
}

void CSHA1::Wipe() {
  plat::SecureWipe(m_adwState, sizeof m_adwState);
  plat::SecureWipe(&m_ullCount, sizeof m_ullCount);
  plat::SecureWipe(m_abBuffer, sizeof m_abBuffer);
}
