#include "crypto/DES.h"

#include <bit>

#include "crypto/ByteOrder.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

// ---- The tables of FIPS 46-3. Bit 1 is the most significant bit.

// clang-format off
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// clang-format on

// ---- Working form.
//
// A half X is carried in 64 bits as rotr(X, 1) | rotl(X, 3) << 32. In that
// form the expansion E is free: the 6-bit groups 1, 3, 5, 7 of E(R) sit in
// bits 2..7 of bytes 3, 2, 1, 0 and the groups 2, 4, 6, 8 in bits 2..7 of
// bytes 7, 6, 5, 4. One XOR with a round key packed the same way gives eight
// bytes, each the index of a 256-entry table (the two low bits are don't
// cares) that folds an S-box, the permutation P and the carrier form into
// one lookup. Rotation distributes over XOR, so the halves stay in this
// form through every round.

inline uint64_t Carry(uint32_t x) {
  return uint64_t{std::rotr(x, 1)} | (uint64_t{std::rotl(x, 3)} << 32);
}

inline uint32_t Uncarry(uint64_t c) { return std::rotl(static_cast<uint32_t>(c), 1); }

struct SpTables {
  uint64_t sp[8][256];  // by byte of the key-mixed half, least significant first
};

constexpr uint32_t PermuteP(uint32_t v) {
  uint32_t out = 0;
  for (int j = 0; j < 32; ++j) out |= ((v >> (32 - kP[j])) & 1) << (31 - j);
  return out;
}

// The S-box whose group lies in each byte of the carrier.
constexpr int kSboxOfByte[8] = {7, 5, 3, 1, 8, 6, 4, 2};

constexpr SpTables MakeSpTables() {
  SpTables t{};
  for (int byte = 0; byte < 8; ++byte) {
    const int i = kSboxOfByte[byte] - 1;
    for (int x = 0; x < 256; ++x) {
      const int g = x >> 2;
      const int row = ((g >> 4) & 2) | (g & 1);
      const int col = (g >> 1) & 15;
      const uint32_t f = PermuteP(uint32_t{kS[i][row * 16 + col]} << (28 - 4 * i));
      t.sp[byte][x] = uint64_t{std::rotr(f, 1)} | (uint64_t{std::rotl(f, 3)} << 32);
    }
  }
  return t;
}

constexpr SpTables kSP = MakeSpTables();

// Where bit j (0-based, of 48) of a PC-2 output lands in a packed round key:
// group g (0-based) in bits 2..7 of byte 3 - g / 2, of the low word for the
// odd groups 1, 3, 5, 7 and of the high word for the even ones.
constexpr uint64_t PackedBit(int j) {
  const int g = j / 6;
  const int bit = 2 + 5 - j % 6;
  const int word = g % 2 == 0 ? 0 : 32;
  return uint64_t{1} << (word + 8 * (3 - g / 2) + bit);
}

// PC-2 and the packing in one step: the 56-bit C || D in eight 7-bit chunks,
// each looked up in its own table.
struct Pc2Tables {
  uint64_t t[8][128];
};

constexpr Pc2Tables MakePc2Tables() {
  uint64_t mask[56] = {};  // by bit of C || D, least significant first
  for (int j = 0; j < 48; ++j) mask[56 - kPC2[j]] |= PackedBit(j);
  Pc2Tables t{};
  for (int c = 0; c < 8; ++c)
    for (int v = 0; v < 128; ++v)
      for (int b = 0; b < 7; ++b)
        if (((v >> b) & 1) != 0) t.t[c][v] |= mask[49 - 7 * c + b];
  return t;
}

constexpr Pc2Tables kPC2Packed = MakePc2Tables();

// The 16 round keys in encryption order.
void Schedule(const uint8_t* pbKey, uint64_t* ek) {
  struct {
    uint64_t key, c, d, cd;
  } w{};
  w.key = (uint64_t{LoadBE32(pbKey)} << 32) | LoadBE32(pbKey + 4);
  for (int n = 0; n < 56; ++n) {
    const uint64_t bit = (w.key >> (64 - kPC1[n])) & 1;
    if (n < 28)
      w.c |= bit << (27 - n);
    else
      w.d |= bit << (55 - n);
  }
  constexpr uint64_t kMask28 = (uint64_t{1} << 28) - 1;
  for (int i = 0; i < 16; ++i) {
    const int s = kShifts[i];
    w.c = ((w.c << s) | (w.c >> (28 - s))) & kMask28;
    w.d = ((w.d << s) | (w.d >> (28 - s))) & kMask28;
    w.cd = (w.c << 28) | w.d;
    uint64_t packed = 0;
    for (int c = 0; c < 8; ++c) packed |= kPC2Packed.t[c][(w.cd >> (49 - 7 * c)) & 0x7f];
    ek[i] = packed;
  }
  plat::SecureWipe(&w, sizeof w);
}

void Reverse(const uint64_t* ek, uint64_t* dk) {
  for (int i = 0; i < 16; ++i) dk[i] = ek[15 - i];
}

// The initial permutation by swapping bit groups between the halves.
inline void InitialPermutation(uint32_t hi, uint32_t lo, uint64_t& left, uint64_t& right) {
  uint32_t t;
  t = ((hi >> 4) ^ lo) & 0x0f0f0f0f, lo ^= t, hi ^= t << 4;
  t = ((hi >> 16) ^ lo) & 0x0000ffff, lo ^= t, hi ^= t << 16;
  t = ((lo >> 2) ^ hi) & 0x33333333, hi ^= t, lo ^= t << 2;
  t = ((lo >> 8) ^ hi) & 0x00ff00ff, hi ^= t, lo ^= t << 8;
  t = ((hi >> 1) ^ lo) & 0x55555555, lo ^= t, hi ^= t << 1;
  left = Carry(hi);
  right = Carry(lo);
}

// The inverse of InitialPermutation, over the swapped halves R16 || L16.
inline void FinalPermutation(uint64_t left, uint64_t right, uint32_t& hi, uint32_t& lo) {
  hi = Uncarry(right);
  lo = Uncarry(left);
  uint32_t t;
  t = ((hi >> 1) ^ lo) & 0x55555555, lo ^= t, hi ^= t << 1;
  t = ((lo >> 8) ^ hi) & 0x00ff00ff, hi ^= t, lo ^= t << 8;
  t = ((lo >> 2) ^ hi) & 0x33333333, hi ^= t, lo ^= t << 2;
  t = ((hi >> 16) ^ lo) & 0x0000ffff, lo ^= t, hi ^= t << 16;
  t = ((hi >> 4) ^ lo) & 0x0f0f0f0f, lo ^= t, hi ^= t << 4;
}

// One round: l ^= f(r, k). The round's latency is what limits CBC
// encryption, so the lookups are combined as a tree, not a chain; the bytes
// that take two instructions to extract join last. The empty asm statements
// keep the compiler from chaining the XORs again.
inline void Round(uint64_t& l, uint64_t r, uint64_t k) {
  const uint64_t e = r ^ k;
  uint64_t a = kSP.sp[0][e & 0xff] ^ kSP.sp[1][(e >> 8) & 0xff];
  uint64_t b = kSP.sp[3][static_cast<uint32_t>(e) >> 24] ^ kSP.sp[7][e >> 56];
  uint64_t c = kSP.sp[2][(e >> 16) & 0xff] ^ kSP.sp[4][(e >> 32) & 0xff];
  uint64_t d = kSP.sp[5][(e >> 40) & 0xff] ^ kSP.sp[6][(e >> 48) & 0xff];
  __asm__("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
  a ^= l;
  c ^= d;
  __asm__("" : "+r"(a), "+r"(c));
  a ^= b;
  __asm__("" : "+r"(a));
  l = a ^ c;
}

// Sixteen Feistel rounds, two at a time so that the halves never swap.
inline void Rounds16(const uint64_t* k, uint64_t& left, uint64_t& right) {
  uint64_t l = left, r = right;
  for (int i = 0; i < 16; i += 2) {
    Round(l, r, k[i]);
    Round(r, l, k[i + 1]);
  }
  left = l;
  right = r;
}

// One block as two big-endian words, replaced by the result. Three stages
// chain as E-D-E: the permutations between them cancel, and each stage
// starts from the halves the previous one left swapped.
template <int kStages>
inline void CryptWords(const uint64_t* k, uint32_t& hi, uint32_t& lo) {
  uint64_t l, r;
  InitialPermutation(hi, lo, l, r);
  Rounds16(k, l, r);
  if constexpr (kStages == 3) {
    Rounds16(k + 16, r, l);
    Rounds16(k + 32, l, r);
  }
  FinalPermutation(l, r, hi, lo);
}

// Two independent blocks at once: their rounds interleave and hide each
// other's latency. For ECB and CBC decryption.
inline void Rounds16x2(const uint64_t* k, uint64_t& left0, uint64_t& right0, uint64_t& left1,
                       uint64_t& right1) {
  uint64_t l0 = left0, r0 = right0, l1 = left1, r1 = right1;
  for (int i = 0; i < 16; i += 2) {
    Round(l0, r0, k[i]);
    Round(l1, r1, k[i]);
    Round(r0, l0, k[i + 1]);
    Round(r1, l1, k[i + 1]);
  }
  left0 = l0, right0 = r0, left1 = l1, right1 = r1;
}

template <int kStages>
inline void CryptWords2(const uint64_t* k, uint32_t (&hi)[2], uint32_t (&lo)[2]) {
  uint64_t l0, r0, l1, r1;
  InitialPermutation(hi[0], lo[0], l0, r0);
  InitialPermutation(hi[1], lo[1], l1, r1);
  Rounds16x2(k, l0, r0, l1, r1);
  if constexpr (kStages == 3) {
    Rounds16x2(k + 16, r0, l0, r1, l1);
    Rounds16x2(k + 32, l0, r0, l1, r1);
  }
  FinalPermutation(l0, r0, hi[0], lo[0]);
  FinalPermutation(l1, r1, hi[1], lo[1]);
}

template <int kStages>
void Ecb(const uint64_t* k, const uint8_t* in, size_t nBlocks, uint8_t* out) {
  for (; nBlocks >= 2; nBlocks -= 2, in += 16, out += 16) {
    uint32_t hi[2] = {LoadBE32(in), LoadBE32(in + 8)};
    uint32_t lo[2] = {LoadBE32(in + 4), LoadBE32(in + 12)};
    CryptWords2<kStages>(k, hi, lo);
    StoreBE32(out, hi[0]);
    StoreBE32(out + 4, lo[0]);
    StoreBE32(out + 8, hi[1]);
    StoreBE32(out + 12, lo[1]);
  }
  if (nBlocks > 0) {
    uint32_t hi = LoadBE32(in), lo = LoadBE32(in + 4);
    CryptWords<kStages>(k, hi, lo);
    StoreBE32(out, hi);
    StoreBE32(out + 4, lo);
  }
}

template <int kStages>
void CbcEncrypt(const uint64_t* k, const uint8_t* in, size_t nBlocks, uint8_t* out, uint8_t* iv) {
  if (nBlocks == 0) return;
  uint32_t hi = LoadBE32(iv), lo = LoadBE32(iv + 4);
  for (; nBlocks > 0; --nBlocks, in += 8, out += 8) {
    hi ^= LoadBE32(in);
    lo ^= LoadBE32(in + 4);
    CryptWords<kStages>(k, hi, lo);
    StoreBE32(out, hi);
    StoreBE32(out + 4, lo);
  }
  StoreBE32(iv, hi);
  StoreBE32(iv + 4, lo);
}

template <int kStages>
void CbcDecrypt(const uint64_t* k, const uint8_t* in, size_t nBlocks, uint8_t* out, uint8_t* iv) {
  if (nBlocks == 0) return;
  // Ciphertext blocks are read whole and kept as the next chaining value
  // before their plaintext is written, so input and output may coincide.
  uint32_t prevHi = LoadBE32(iv), prevLo = LoadBE32(iv + 4);
  for (; nBlocks >= 2; nBlocks -= 2, in += 16, out += 16) {
    const uint32_t cHi[2] = {LoadBE32(in), LoadBE32(in + 8)};
    const uint32_t cLo[2] = {LoadBE32(in + 4), LoadBE32(in + 12)};
    uint32_t hi[2] = {cHi[0], cHi[1]}, lo[2] = {cLo[0], cLo[1]};
    CryptWords2<kStages>(k, hi, lo);
    StoreBE32(out, hi[0] ^ prevHi);
    StoreBE32(out + 4, lo[0] ^ prevLo);
    StoreBE32(out + 8, hi[1] ^ cHi[0]);
    StoreBE32(out + 12, lo[1] ^ cLo[0]);
    prevHi = cHi[1];
    prevLo = cLo[1];
  }
  if (nBlocks > 0) {
    const uint32_t cHi = LoadBE32(in), cLo = LoadBE32(in + 4);
    uint32_t hi = cHi, lo = cLo;
    CryptWords<kStages>(k, hi, lo);
    StoreBE32(out, hi ^ prevHi);
    StoreBE32(out + 4, lo ^ prevLo);
    prevHi = cHi;
    prevLo = cLo;
  }
  StoreBE32(iv, prevHi);
  StoreBE32(iv + 4, prevLo);
}

}  // namespace

void CDESKey::SetKey(const uint8_t* pbKey) {
  Schedule(pbKey, m_ek);
  Reverse(m_ek, m_dk);
}

void CDESKey::Clear() {
  plat::SecureWipe(m_ek, sizeof m_ek);
  plat::SecureWipe(m_dk, sizeof m_dk);
}

void CDESKey::EncryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const {
  Ecb<1>(m_ek, pbIn, 1, pbOut);
}
void CDESKey::DecryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const {
  Ecb<1>(m_dk, pbIn, 1, pbOut);
}

void CDESKey::EncryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const {
  Ecb<1>(m_ek, pbIn, nBlocks, pbOut);
}

void CDESKey::DecryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const {
  Ecb<1>(m_dk, pbIn, nBlocks, pbOut);
}

void CDESKey::EncryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const {
  CbcEncrypt<1>(m_ek, pbIn, nBlocks, pbOut, pbIV);
}

void CDESKey::DecryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const {
  CbcDecrypt<1>(m_dk, pbIn, nBlocks, pbOut, pbIV);
}

void CTDESKey::SetKey(const uint8_t* pbKey) {
  // Encryption E1 D2 E3 and decryption D3 E2 D1, each as 48 rounds in a row.
  Schedule(pbKey, m_ek);
  Schedule(pbKey + 8, m_dk + 16);
  Schedule(pbKey + 16, m_ek + 32);
  Reverse(m_dk + 16, m_ek + 16);
  Reverse(m_ek, m_dk + 32);
  Reverse(m_ek + 32, m_dk);
}

void CTDESKey::Clear() {
  plat::SecureWipe(m_ek, sizeof m_ek);
  plat::SecureWipe(m_dk, sizeof m_dk);
}

void CTDESKey::EncryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const {
  Ecb<3>(m_ek, pbIn, 1, pbOut);
}
void CTDESKey::DecryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const {
  Ecb<3>(m_dk, pbIn, 1, pbOut);
}

void CTDESKey::EncryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const {
  Ecb<3>(m_ek, pbIn, nBlocks, pbOut);
}

void CTDESKey::DecryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const {
  Ecb<3>(m_dk, pbIn, nBlocks, pbOut);
}

void CTDESKey::EncryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut,
                          uint8_t* pbIV) const {
  CbcEncrypt<3>(m_ek, pbIn, nBlocks, pbOut, pbIV);
}

void CTDESKey::DecryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut,
                          uint8_t* pbIV) const {
  CbcDecrypt<3>(m_dk, pbIn, nBlocks, pbOut, pbIV);
}

namespace {

// The checks of every front end; a refusal touches nothing.
QVRESULT CheckArguments(const char* szName, bool bPointersGiven, const uint32_t* pulLen) {
  if (bPointersGiven && pulLen != nullptr && *pulLen % kDESBlockSize == 0) return QVR_OK;
  QVLOG_ERR("%s failed. rv = 0x%08x", szName, QVR_INVALID_PARAM);
  return QVR_INVALID_PARAM;
}

template <class Key>
QVRESULT EcbFrontEnd(const char* szName, uint32_t dwEncrypt, const uint8_t* pbKey,
                     const uint8_t* pbIn, const uint32_t* pulLen, uint8_t* pbOut) {
  const QVRESULT rv =
      CheckArguments(szName, pbKey != nullptr && pbIn != nullptr && pbOut != nullptr, pulLen);
  if (rv != QVR_OK || *pulLen == 0) return rv;
  const size_t nBlocks = *pulLen / kDESBlockSize;
  Key key(pbKey);
  if (dwEncrypt != 0)
    key.EncryptECB(pbIn, nBlocks, pbOut);
  else
    key.DecryptECB(pbIn, nBlocks, pbOut);
  return QVR_OK;
}

template <class Key>
QVRESULT CbcFrontEnd(const char* szName, uint32_t dwEncrypt, const uint8_t* pbKey,
                     const uint8_t* pbIn, const uint32_t* pulLen, uint8_t* pbOut, uint8_t* pbIV) {
  const QVRESULT rv = CheckArguments(
      szName, pbKey != nullptr && pbIn != nullptr && pbOut != nullptr && pbIV != nullptr, pulLen);
  if (rv != QVR_OK || *pulLen == 0) return rv;
  const size_t nBlocks = *pulLen / kDESBlockSize;
  Key key(pbKey);
  if (dwEncrypt != 0)
    key.EncryptCBC(pbIn, nBlocks, pbOut, pbIV);
  else
    key.DecryptCBC(pbIn, nBlocks, pbOut, pbIV);
  return QVR_OK;
}

}  // namespace

QVRESULT DES_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn,
                 const uint32_t* pulLen, uint8_t* pbOut) {
  return EcbFrontEnd<CDESKey>("DES_ECB", dwEncrypt, pbKey, pbIn, pulLen, pbOut);
}

QVRESULT DES_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn,
                 const uint32_t* pulLen, uint8_t* pbOut, uint8_t* pbIV) {
  return CbcFrontEnd<CDESKey>("DES_CBC", dwEncrypt, pbKey, pbIn, pulLen, pbOut, pbIV);
}

QVRESULT TDES_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn,
                  const uint32_t* pulLen, uint8_t* pbOut) {
  return EcbFrontEnd<CTDESKey>("TDES_ECB", dwEncrypt, pbKey, pbIn, pulLen, pbOut);
}

QVRESULT TDES_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn,
                  const uint32_t* pulLen, uint8_t* pbOut, uint8_t* pbIV) {
  return CbcFrontEnd<CTDESKey>("TDES_CBC", dwEncrypt, pbKey, pbIn, pulLen, pbOut, pbIV);
}
