/*
 * Implements AES block, ECB and CBC operations over key schedules held in a CAESKey. SetKey
 * expands the key into m_ek and derives m_dk from it, and must succeed before any blocks are run.
 * Each mode function then asks UseHardware whether to take the instruction path or the table path;
 * both read the same schedule layout, so either can follow either way of building it. The one-shot
 * functions at the end funnel into AesEcb or AesCbc, which check arguments, key a local CAESKey
 * and let its destructor wipe it.
 */
#include "crypto/AES.h"

#include <bit>
#include <cstring>

#include "crypto/ByteOrder.h"
#include "crypto/CpuFeatures.h"
#include "platform/Random.h"
#include "runtime/Log.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Left undefined on other processors, where #if reads it as 0 and only the portable code is built.
#define QV_AES_HARDWARE 1
#endif

namespace {

// ---- Tables, all derived from the field GF(2^8) mod x^8 + x^4 + x^3 + x + 1.

constexpr uint8_t XTime(uint8_t a) {
  // Multiplies by x in the field. The cast drops bit 8, and the XOR with 0x1b reduces for it: 0x57
  // gives 0xae, while 0x80 gives 0x1b.
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
}

// Shift-and-add multiplication: a is doubled for each bit of b and added (XOR) where the bit is
// set. Mul(0x57, 3) is 0x57 ^ 0xae = 0xf9.
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (; b != 0; b >>= 1, a = XTime(a))
    if ((b & 1) != 0) r ^= a;
  return r;
}

// Plain repeated multiplication is enough because it is only used while the tables are built.
// Inverse(2) is 0x8d, since Mul(2, 0x8d) is 1.
constexpr uint8_t Inverse(uint8_t a) {
  // a^254 is the inverse of a, and 0 for 0.
  uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = Mul(r, a);
  return a == 0 ? 0 : r;
}

constexpr uint8_t Rotl8(uint8_t b, int n) {
  // b is promoted to int, so the bits shifted past bit 7 survive until the cast removes them.
  return static_cast<uint8_t>((b << n) | (b >> (8 - n)));
}

struct Tables {
  uint8_t sbox[256];
  uint8_t invSbox[256];
  // Round tables over little-endian column words (row r in bits 8r..8r+7):
  // SubBytes and MixColumns for a byte in row r, and their inverses.
  uint32_t te[4][256];
  uint32_t td[4][256];
};

// Packs four state bytes into a word with row 0 lowest, the same layout LoadLE32 gives for four
// consecutive input bytes.
constexpr uint32_t Column(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  return uint32_t{r0} | (uint32_t{r1} << 8) | (uint32_t{r2} << 16) | (uint32_t{r3} << 24);
}

constexpr Tables MakeTables() {
  Tables t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t b = Inverse(static_cast<uint8_t>(x));
    // The affine step of the S-box. For x = 0 the inverse is 0 and s is 0x63; for x = 1 the
    // rotations combine to 0x1f and s is 0x7c.
    const uint8_t s =
        static_cast<uint8_t>(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
    t.sbox[x] = s;
    t.invSbox[s] = static_cast<uint8_t>(x);
  }
  // Needs a second loop: the first fills invSbox in the scattered order of s, so invSbox[x] is
  // only certain to be set once that loop has ended.
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = t.sbox[x];
    const uint8_t v = t.invSbox[x];
    // One MixColumns column for a substituted byte in row 0. For x = 0, s is 0x63 and the bytes
    // are c6, 63, 63, a5, so e is 0xa56363c6.
    const uint32_t e = Column(Mul(s, 2), s, s, Mul(s, 3));
    const uint32_t d = Column(Mul(v, 14), Mul(v, 9), Mul(v, 13), Mul(v, 11));
    for (int r = 0; r < 4; ++r) {
      // A byte one row lower contributes the same column rotated by one byte, so te[1][0] is
      // 0x6363c6a5.
      t.te[r][x] = std::rotl(e, 8 * r);
      t.td[r][x] = std::rotl(d, 8 * r);
    }
  }
  return t;
}

// Being constexpr, the tables are computed at compile time and are read-only at run time, so
// threads can share them without setup.
constexpr Tables kT = MakeTables();

// Successive XTime values starting at 1; 0x80 wraps to 0x1b. Ten entries suffice because the
// 16-byte key uses the most, its last index being 40 / 4 - 1 = 9.
constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint32_t B0(uint32_t w) { return w & 0xff; }
inline uint32_t B1(uint32_t w) { return (w >> 8) & 0xff; }
inline uint32_t B2(uint32_t w) { return (w >> 16) & 0xff; }
inline uint32_t B3(uint32_t w) { return w >> 24; }

uint32_t SubWord(uint32_t w) {
  return Column(kT.sbox[B0(w)], kT.sbox[B1(w)], kT.sbox[B2(w)], kT.sbox[B3(w)]);
}

uint32_t InvMixColumn(uint32_t w) {
  // The td tables include InvSubBytes; the S-box in front cancels it.
  return kT.td[0][kT.sbox[B0(w)]] ^ kT.td[1][kT.sbox[B1(w)]] ^ kT.td[2][kT.sbox[B2(w)]] ^
         kT.td[3][kT.sbox[B3(w)]];
}

// ---- Portable block functions.

void EncryptPortable(const uint32_t* rk, int nRounds, const uint8_t* in, uint8_t* out) {
  // The whole input is loaded before anything is stored, which lets in and out be the same block.
  uint32_t s0 = LoadLE32(in) ^ rk[0], s1 = LoadLE32(in + 4) ^ rk[1];
  uint32_t s2 = LoadLE32(in + 8) ^ rk[2], s3 = LoadLE32(in + 12) ^ rk[3];
  // Runs rounds 1 to nRounds - 1, nine of them for a 16-byte key. The last round lacks MixColumns
  // and is done after the loop.
  for (int r = 1; r < nRounds; ++r) {
    rk += 4;
    // ShiftRows is done by the choice of columns: row r of new column c comes from old column c +
    // r, modulo 4. The table lookups supply SubBytes and MixColumns, and their XOR sums the four
    // contributions.
    const uint32_t t0 =
        kT.te[0][B0(s0)] ^ kT.te[1][B1(s1)] ^ kT.te[2][B2(s2)] ^ kT.te[3][B3(s3)] ^ rk[0];
    const uint32_t t1 =
        kT.te[0][B0(s1)] ^ kT.te[1][B1(s2)] ^ kT.te[2][B2(s3)] ^ kT.te[3][B3(s0)] ^ rk[1];
    const uint32_t t2 =
        kT.te[0][B0(s2)] ^ kT.te[1][B1(s3)] ^ kT.te[2][B2(s0)] ^ kT.te[3][B3(s1)] ^ rk[2];
    const uint32_t t3 =
        kT.te[0][B0(s3)] ^ kT.te[1][B1(s0)] ^ kT.te[2][B2(s1)] ^ kT.te[3][B3(s2)] ^ rk[3];
    // The old columns may only be replaced now, because each of the four new ones reads all of
    // them.
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const uint8_t* S = kT.sbox;
  // Final round: plain S-box bytes, still picked with the ShiftRows pattern, then the last round
  // key.
  StoreLE32(out, Column(S[B0(s0)], S[B1(s1)], S[B2(s2)], S[B3(s3)]) ^ rk[0]);
  StoreLE32(out + 4, Column(S[B0(s1)], S[B1(s2)], S[B2(s3)], S[B3(s0)]) ^ rk[1]);
  StoreLE32(out + 8, Column(S[B0(s2)], S[B1(s3)], S[B2(s0)], S[B3(s1)]) ^ rk[2]);
  StoreLE32(out + 12, Column(S[B0(s3)], S[B1(s0)], S[B2(s1)], S[B3(s2)]) ^ rk[3]);
}

// Mirrors EncryptPortable with the inverse tables. It has to be given m_dk, whose middle round
// keys have been through InvMixColumns; with m_ek the result would be wrong.
void DecryptPortable(const uint32_t* rk, int nRounds, const uint8_t* in, uint8_t* out) {
  uint32_t s0 = LoadLE32(in) ^ rk[0], s1 = LoadLE32(in + 4) ^ rk[1];
  uint32_t s2 = LoadLE32(in + 8) ^ rk[2], s3 = LoadLE32(in + 12) ^ rk[3];
  for (int r = 1; r < nRounds; ++r) {
    rk += 4;
    // The inverse row shift goes the other way: row r of column c comes from column c - r, modulo
    // 4, so t0 reads s0, s3, s2 and s1.
    const uint32_t t0 =
        kT.td[0][B0(s0)] ^ kT.td[1][B1(s3)] ^ kT.td[2][B2(s2)] ^ kT.td[3][B3(s1)] ^ rk[0];
    const uint32_t t1 =
        kT.td[0][B0(s1)] ^ kT.td[1][B1(s0)] ^ kT.td[2][B2(s3)] ^ kT.td[3][B3(s2)] ^ rk[1];
    const uint32_t t2 =
        kT.td[0][B0(s2)] ^ kT.td[1][B1(s1)] ^ kT.td[2][B2(s0)] ^ kT.td[3][B3(s3)] ^ rk[2];
    const uint32_t t3 =
        kT.td[0][B0(s3)] ^ kT.td[1][B1(s2)] ^ kT.td[2][B2(s1)] ^ kT.td[3][B3(s0)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const uint8_t* V = kT.invSbox;
  StoreLE32(out, Column(V[B0(s0)], V[B1(s3)], V[B2(s2)], V[B3(s1)]) ^ rk[0]);
  StoreLE32(out + 4, Column(V[B0(s1)], V[B1(s0)], V[B2(s3)], V[B3(s2)]) ^ rk[1]);
  StoreLE32(out + 8, Column(V[B0(s2)], V[B1(s1)], V[B2(s0)], V[B3(s3)]) ^ rk[2]);
  StoreLE32(out + 12, Column(V[B0(s3)], V[B1(s2)], V[B2(s1)], V[B3(s0)]) ^ rk[3]);
}

inline void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

// ---- Hardware block functions. The schedules' bytes lie in memory in the
// order of the standard, which is what the instructions take.

#if QV_AES_HARDWARE

#define QV_TARGET_AES __attribute__((target("aes")))

QV_TARGET_AES inline __m128i RoundKey(const uint32_t* rk, int r) {
  // An aligned load, which faults on an address that is not a multiple of 16. The alignas(16) on
  // the schedules in CAESKey guarantees that, and a step of 4 words keeps it.
  return _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
}

QV_TARGET_AES inline __m128i LoadBlock(const uint8_t* p) {
  // Caller buffers may have any alignment, hence the unaligned load here and the unaligned store
  // in StoreBlock.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

QV_TARGET_AES inline void StoreBlock(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

QV_TARGET_AES inline __m128i EncryptOne(const uint32_t* rk, int nRounds, __m128i x) {
  x = _mm_xor_si128(x, RoundKey(rk, 0));
  for (int r = 1; r < nRounds; ++r) x = _mm_aesenc_si128(x, RoundKey(rk, r));
  return _mm_aesenclast_si128(x, RoundKey(rk, nRounds));
}

// The decrypt instruction performs a round of the equivalent inverse cipher, so rk must be m_dk,
// in which round 0 is the last encryption round key.
QV_TARGET_AES inline __m128i DecryptOne(const uint32_t* rk, int nRounds, __m128i x) {
  x = _mm_xor_si128(x, RoundKey(rk, 0));
  for (int r = 1; r < nRounds; ++r) x = _mm_aesdec_si128(x, RoundKey(rk, r));
  return _mm_aesdeclast_si128(x, RoundKey(rk, nRounds));
}

constexpr size_t kLanes = 8;

// Eight independent blocks in flight hide the latency of the instructions.
template <bool bDecrypt>
QV_TARGET_AES inline void CryptLanes(const uint32_t* rk, int nRounds, __m128i (&x)[kLanes]) {
  const __m128i k0 = RoundKey(rk, 0);
  for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_xor_si128(x[i], k0);
  for (int r = 1; r < nRounds; ++r) {
    const __m128i k = RoundKey(rk, r);
    for (size_t i = 0; i < kLanes; ++i)
      x[i] = bDecrypt ? _mm_aesdec_si128(x[i], k) : _mm_aesenc_si128(x[i], k);
  }
  const __m128i kLast = RoundKey(rk, nRounds);
  for (size_t i = 0; i < kLanes; ++i)
    x[i] = bDecrypt ? _mm_aesdeclast_si128(x[i], kLast) : _mm_aesenclast_si128(x[i], kLast);
}

template <bool bDecrypt>
QV_TARGET_AES void EcbHardware(const uint32_t* rk, int nRounds, const uint8_t* in, size_t nBlocks,
                               uint8_t* out) {
  // Full groups of eight go first and the loop below finishes the rest: 19 blocks run as two
  // groups and three single blocks. Each group is loaded completely before it is stored, so
  // working in place is fine.
  for (; nBlocks >= kLanes; nBlocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i x[kLanes];
    for (size_t i = 0; i < kLanes; ++i) x[i] = LoadBlock(in + 16 * i);
    CryptLanes<bDecrypt>(rk, nRounds, x);
    for (size_t i = 0; i < kLanes; ++i) StoreBlock(out + 16 * i, x[i]);
  }
  for (; nBlocks > 0; --nBlocks, in += 16, out += 16) {
    const __m128i x = LoadBlock(in);
    StoreBlock(out, bDecrypt ? DecryptOne(rk, nRounds, x) : EncryptOne(rk, nRounds, x));
  }
}

// Encrypts one block at a time, because each block's input depends on the previous ciphertext and
// so cannot be run in parallel lanes.
QV_TARGET_AES void CbcEncryptHardware(const uint32_t* rk, int nRounds, const uint8_t* in,
                                      size_t nBlocks, uint8_t* out, uint8_t* iv) {
  __m128i v = LoadBlock(iv);
  for (; nBlocks > 0; --nBlocks, in += 16, out += 16) {
    v = EncryptOne(rk, nRounds, _mm_xor_si128(LoadBlock(in), v));
    StoreBlock(out, v);
  }
  // Hands the last ciphertext block back as the chaining value for a following call.
  StoreBlock(iv, v);
}

QV_TARGET_AES void CbcDecryptHardware(const uint32_t* rk, int nRounds, const uint8_t* in,
                                      size_t nBlocks, uint8_t* out, uint8_t* iv) {
  // Every input block of a group is in a register before any output of the
  // group is written, so input and output may be the same buffer.
  __m128i prev = LoadBlock(iv);
  for (; nBlocks >= kLanes; nBlocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i c[kLanes], x[kLanes];
    // CryptLanes overwrites x, so c keeps the ciphertext that the next blocks are XORed with.
    for (size_t i = 0; i < kLanes; ++i) x[i] = c[i] = LoadBlock(in + 16 * i);
    CryptLanes<true>(rk, nRounds, x);
    StoreBlock(out, _mm_xor_si128(x[0], prev));
    for (size_t i = 1; i < kLanes; ++i) StoreBlock(out + 16 * i, _mm_xor_si128(x[i], c[i - 1]));
    // The group's last ciphertext block chains into the next group or into the single-block loop.
    prev = c[kLanes - 1];
  }
  for (; nBlocks > 0; --nBlocks, in += 16, out += 16) {
    const __m128i c = LoadBlock(in);
    StoreBlock(out, _mm_xor_si128(DecryptOne(rk, nRounds, c), prev));
    prev = c;
  }
  StoreBlock(iv, prev);
}

// The decryption schedule from the encryption one, with the instruction
// that computes InvMixColumns.
QV_TARGET_AES void InverseScheduleHardware(const uint32_t* ek, int nRounds, uint32_t* dk) {
  // The order is reversed: with 10 rounds, dk round 0 is ek round 10, dk round 1 is the
  // transformed ek round 9, and dk round 10 is ek round 0.
  StoreBlock(reinterpret_cast<uint8_t*>(dk), RoundKey(ek, nRounds));
  for (int r = 1; r < nRounds; ++r)
    StoreBlock(reinterpret_cast<uint8_t*>(dk + 4 * r), _mm_aesimc_si128(RoundKey(ek, nRounds - r)));
  StoreBlock(reinterpret_cast<uint8_t*>(dk + 4 * nRounds), RoundKey(ek, 0));
}

// The target attribute lets the AES instructions be compiled without enabling them for the whole
// build, so the processor must be asked before any of them is run.
bool UseHardware() { return GetCpuFeatures().bAesNi; }

#else

bool UseHardware() { return false; }

#endif

}  // namespace

bool CAESKey::SetKey(const uint8_t* pbKey, size_t cbKey) {
  // Wiping first means that a refused key leaves the object unkeyed instead of holding the
  // previous key.
  Clear();
  if (pbKey == nullptr || (cbKey != 16 && cbKey != 24 && cbKey != 32)) return false;
  const int nk = static_cast<int>(cbKey / 4);
  // Key words of 4, 6 or 8 give 10, 12 or 14 rounds and 44, 52 or 60 schedule words; the largest
  // just fills the arrays.
  const int nRounds = nk + 6;
  const int nWords = 4 * (nRounds + 1);
  for (int i = 0; i < nk; ++i) m_ek[i] = LoadLE32(pbKey + 4 * i);
  for (int i = nk; i < nWords; ++i) {
    uint32_t temp = m_ek[i - 1];
    // Every nk-th word is rotated, substituted and mixed with a round constant. In little-endian
    // words the standard's left byte rotation is a right rotation by 8, and the constant lands in
    // the first byte. Only 32-byte keys take the extra substitution halfway through each group of
    // eight.
    if (i % nk == 0)
      temp = SubWord(std::rotr(temp, 8)) ^ kRcon[i / nk - 1];
    else if (nk > 6 && i % nk == 4)
      temp = SubWord(temp);
    m_ek[i] = m_ek[i - nk] ^ temp;
  }
  // Equivalent inverse cipher: the rounds in reverse, InvMixColumns applied
  // to all but the first and the last.
#if QV_AES_HARDWARE
  if (UseHardware()) {
    InverseScheduleHardware(m_ek, nRounds, m_dk);
    m_nRounds = static_cast<uint32_t>(nRounds);
    return true;
  }
#endif
  for (int r = 0; r <= nRounds; ++r) {
    for (int j = 0; j < 4; ++j) {
      // Takes the round keys from the end: for 10 rounds, r = 1 reads words 36 to 39, which are
      // round 9.
      const uint32_t w = m_ek[4 * (nRounds - r) + j];
      m_dk[4 * r + j] = (r == 0 || r == nRounds) ? w : InvMixColumn(w);
    }
  }
  // Set only after both schedules are complete, so a non-zero round count means that the key is
  // usable.
  m_nRounds = static_cast<uint32_t>(nRounds);
  return true;
}

void CAESKey::Clear() {
  plat::SecureWipe(m_ek, sizeof m_ek);
  plat::SecureWipe(m_dk, sizeof m_dk);
  m_nRounds = 0;
}

void CAESKey::EncryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const {
  EncryptECB(pbIn, 1, pbOut);
}

void CAESKey::DecryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const {
  DecryptECB(pbIn, 1, pbOut);
}

void CAESKey::EncryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const {
  const int nRounds = Rounds();
#if QV_AES_HARDWARE
  if (UseHardware()) return EcbHardware<false>(m_ek, nRounds, pbIn, nBlocks, pbOut);
#endif
  // The portable path handles blocks singly; EncryptPortable reads a block fully before writing
  // it, so pbIn may equal pbOut.
  for (; nBlocks > 0; --nBlocks, pbIn += 16, pbOut += 16)
    EncryptPortable(m_ek, nRounds, pbIn, pbOut);
}

void CAESKey::DecryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const {
  const int nRounds = Rounds();
#if QV_AES_HARDWARE
  if (UseHardware()) return EcbHardware<true>(m_dk, nRounds, pbIn, nBlocks, pbOut);
#endif
  for (; nBlocks > 0; --nBlocks, pbIn += 16, pbOut += 16)
    DecryptPortable(m_dk, nRounds, pbIn, pbOut);
}

void CAESKey::EncryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const {
  // With no blocks there is no new chaining value, so the IV stays as it was.
  if (nBlocks == 0) return;
  const int nRounds = Rounds();
#if QV_AES_HARDWARE
  if (UseHardware()) return CbcEncryptHardware(m_ek, nRounds, pbIn, nBlocks, pbOut, pbIV);
#endif
  uint8_t v[16];
  std::memcpy(v, pbIV, 16);
  for (; nBlocks > 0; --nBlocks, pbIn += 16, pbOut += 16) {
    // v holds the chaining value and becomes the ciphertext, which is then the chaining value for
    // the next block. The input is absorbed before pbOut is written.
    Xor16(v, v, pbIn);
    EncryptPortable(m_ek, nRounds, v, v);
    std::memcpy(pbOut, v, 16);
  }
  std::memcpy(pbIV, v, 16);
}

void CAESKey::DecryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const {
  if (nBlocks == 0) return;
  const int nRounds = Rounds();
#if QV_AES_HARDWARE
  if (UseHardware()) return CbcDecryptHardware(m_dk, nRounds, pbIn, nBlocks, pbOut, pbIV);
#endif
  // The plaintext goes through a temporary so that, in place, the
  // ciphertext block is kept as the next chaining value before the output
  // overwrites it.
  uint8_t prev[16], cipher[16], plain[16];
  std::memcpy(prev, pbIV, 16);
  for (; nBlocks > 0; --nBlocks, pbIn += 16, pbOut += 16) {
    std::memcpy(cipher, pbIn, 16);
    DecryptPortable(m_dk, nRounds, cipher, plain);
    Xor16(pbOut, plain, prev);
    std::memcpy(prev, cipher, 16);
  }
  std::memcpy(pbIV, prev, 16);
  // The plaintext may be a key or a PIN.
  plat::SecureWipe(plain, sizeof plain);
}

namespace {

// The checks of every front end; a refusal touches nothing.
QVRESULT CheckArguments(const char* szName, bool bPointersGiven, uint32_t ulLen) {
  // A length of 0 passes this test, but null pointers are still refused with it.
  if (bPointersGiven && ulLen % kAESBlockSize == 0) return QVR_OK;
  QVLOG_ERR("%s failed. rv = 0x%08x", szName, QVR_INVALID_PARAM);
  return QVR_INVALID_PARAM;
}

QVRESULT AesEcb(const char* szName, size_t cbKey, uint32_t dwEncrypt, const uint8_t* pbKey,
                const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut) {
  const QVRESULT rv =
      CheckArguments(szName, pbKey != nullptr && pbIn != nullptr && pbOut != nullptr, ulLen);
  // An empty request succeeds here, before any key expansion.
  if (rv != QVR_OK || ulLen == 0) return rv;
  // Lives only for this call; its destructor wipes the expanded key on every return path.
  CAESKey key;
  if (!key.SetKey(pbKey, cbKey)) return QVR_INVALID_PARAM;  // not reached: the size is fixed
  if (dwEncrypt != 0)
    key.EncryptECB(pbIn, ulLen / kAESBlockSize, pbOut);
  else
    key.DecryptECB(pbIn, ulLen / kAESBlockSize, pbOut);
  return QVR_OK;
}

QVRESULT AesCbc(const char* szName, size_t cbKey, uint32_t dwEncrypt, const uint8_t* pbKey,
                const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut, uint8_t* pbIV) {
  const QVRESULT rv = CheckArguments(
      szName, pbKey != nullptr && pbIn != nullptr && pbOut != nullptr && pbIV != nullptr, ulLen);
  if (rv != QVR_OK || ulLen == 0) return rv;
  CAESKey key;
  if (!key.SetKey(pbKey, cbKey)) return QVR_INVALID_PARAM;  // not reached: the size is fixed
  // Either direction updates pbIV, so a caller can continue a long message by passing the same
  // buffer again.
  if (dwEncrypt != 0)
    key.EncryptCBC(pbIn, ulLen / kAESBlockSize, pbOut, pbIV);
  else
    key.DecryptCBC(pbIn, ulLen / kAESBlockSize, pbOut, pbIV);
  return QVR_OK;
}

}  // namespace

QVRESULT AES128_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut) {
  return AesEcb("AES128_ECB", 16, dwEncrypt, pbKey, pbIn, ulLen, pbOut);
}

QVRESULT AES192_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut) {
  return AesEcb("AES192_ECB", 24, dwEncrypt, pbKey, pbIn, ulLen, pbOut);
}

QVRESULT AES256_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut) {
  return AesEcb("AES256_ECB", 32, dwEncrypt, pbKey, pbIn, ulLen, pbOut);
}

QVRESULT AES128_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut, uint8_t* pbIV) {
  return AesCbc("AES128_CBC", 16, dwEncrypt, pbKey, pbIn, ulLen, pbOut, pbIV);
}

QVRESULT AES192_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut, uint8_t* pbIV) {
  return AesCbc("AES192_CBC", 24, dwEncrypt, pbKey, pbIn, ulLen, pbOut, pbIV);
}

QVRESULT AES256_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut, uint8_t* pbIV) {
  return AesCbc("AES256_CBC", 32, dwEncrypt, pbKey, pbIn, ulLen, pbOut, pbIV);
}
