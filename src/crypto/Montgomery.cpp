#include "crypto/Montgomery.h"

#include <cassert>
#include <utility>

#include "crypto/CpuFeatures.h"
#include "platform/Random.h"

#if defined(__x86_64__)
#define QV_MONT_ADX 1
#endif

namespace nnw {

namespace {

// A three-limb column accumulator (t2:t1:t0) for product scanning.
struct Column {
  Limb t0 = 0, t1 = 0, t2 = 0;

  inline void MulAdd(Limb a, Limb b) {
    Wide p = static_cast<Wide>(a) * b;
    Wide s = (static_cast<Wide>(t1) << 64 | t0) + p;
    t2 += s < p;
    t0 = static_cast<Limb>(s);
    t1 = static_cast<Limb>(s >> 64);
  }
  inline void Shift() {
    t0 = t1;
    t1 = t2;
    t2 = 0;
  }
  inline void AddLimb(Limb x) {
    Wide s = (static_cast<Wide>(t1) << 64 | t0) + x;
    t2 += s < x;
    t0 = static_cast<Limb>(s);
    t1 = static_cast<Limb>(s >> 64);
  }
  // Adds twice the other column.
  inline void AddTwice(const Column& c) {
    Wide d = static_cast<Wide>(c.t1 << 1 | c.t0 >> 63) << 64 | (c.t0 << 1);
    Wide s = (static_cast<Wide>(t1) << 64 | t0) + d;
    t2 += (c.t2 << 1 | c.t1 >> 63) + (s < d);
    t0 = static_cast<Limb>(s);
    t1 = static_cast<Limb>(s >> 64);
  }
};

// Finely integrated product scanning: column i of a * b + k * m is summed
// in registers, with the Montgomery digit k[i] chosen so that the low n
// columns vanish. The digits k are kept in r, whose limb i - n is written
// only once k[i - n] is no longer needed. The result is below m.
template <uint32_t N>
inline void MontMulImpl(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb m0inv,
                        uint32_t nRuntime) {
  const uint32_t n = N != 0 ? N : nRuntime;
  Limb* k = r;
  Column acc;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < i; ++j) {
      acc.MulAdd(a[j], b[i - j]);
      acc.MulAdd(k[j], m[i - j]);
    }
    acc.MulAdd(a[i], b[0]);
    k[i] = acc.t0 * m0inv;
    acc.MulAdd(k[i], m[0]);
    acc.Shift();
  }
  for (uint32_t i = n; i < 2 * n; ++i) {
    for (uint32_t j = i - n + 1; j < n; ++j) {
      acc.MulAdd(a[j], b[i - j]);
      acc.MulAdd(k[j], m[i - j]);
    }
    r[i - n] = acc.t0;
    acc.Shift();
  }
  if (acc.t0 != 0 || Cmp(r, m, n) >= 0) Sub(r, r, m, n);
}

// a * a / R mod m: first the square into t (2n limbs) by columns, each
// cross product a[j] a[l] (j < l) formed once and its column doubled, which
// saves a quarter of the products; then the Montgomery reduction of t, also
// by columns.
template <uint32_t n>
inline void MontSqrImpl(Limb* r, const Limb* a, const Limb* m, Limb m0inv, Limb* t) {
  Column acc;
  for (uint32_t i = 0; i < 2 * n - 1; ++i) {
    Column cross;
    const uint32_t lo = i < n ? 0 : i - n + 1;
    for (uint32_t j = lo; j < i - j; ++j) cross.MulAdd(a[j], a[i - j]);
    acc.AddTwice(cross);
    if ((i & 1) == 0) acc.MulAdd(a[i / 2], a[i / 2]);
    t[i] = acc.t0;
    acc.Shift();
  }
  t[2 * n - 1] = acc.t0;

  Limb* k = r;
  Column red;
  for (uint32_t i = 0; i < n; ++i) {
    red.AddLimb(t[i]);
    for (uint32_t j = 0; j < i; ++j) red.MulAdd(k[j], m[i - j]);
    k[i] = red.t0 * m0inv;
    red.MulAdd(k[i], m[0]);
    red.Shift();
  }
  for (uint32_t i = n; i < 2 * n; ++i) {
    red.AddLimb(t[i]);
    for (uint32_t j = i - n + 1; j < n; ++j) red.MulAdd(k[j], m[i - j]);
    r[i - n] = red.t0;
    red.Shift();
  }
  if (red.t0 != 0 || Cmp(r, m, n) >= 0) Sub(r, r, m, n);
}

#if QV_MONT_ADX

// ---- Products with MULX, ADCX and ADOX (BMI2 and ADX).
//
// Coarsely integrated operand scanning: for each limb b[i] one pass adds
// a * b[i] to the running sum t (N + 2 limbs), and a second adds u * m, with u
// chosen so that the lowest limb vanishes, while shifting t down a limb. MULX
// leaves the flags alone and ADCX and ADOX carry through CF and OF only, so
// the low halves of the products ride one carry chain and the high halves the
// other, and a pass takes about a cycle a limb. Each pass is one asm
// statement, unrolled by the assembler two limbs at a time, so that no
// compiled code runs between its carries. N is even.

// One limb of a pass: acc = [from] + lo(rdx * [src]) (CF) + hPrev (OF), stored
// to [to]; hNext receives the product's high half for the next limb.
#define QV_ADX_STEP(src, from, to, hPrev, hNext)           \
  "mulxq " src ", %[lo], %[" hNext "]\n\t"                 \
  "movq " from ", %[acc]\n\t"                               \
  "adcxq %[lo], %[acc]\n\t"                                 \
  "adoxq %[" hPrev "], %[acc]\n\t"                          \
  "movq %[acc], " to "\n\t"

// The carries of both chains and h into a limb: [to] = [from] + CF + h + OF.
#define QV_ADX_CARRY(from, to, h) \
  "movq " from ", %[acc]\n\t"      \
  "adcxq %[zero], %[acc]\n\t"      \
  "adoxq %[" h "], %[acc]\n\t"     \
  "movq %[acc], " to "\n\t"

// t[0..N+1] += a * bi, where t[0] is held in t0 alone (its value in memory
// is not read or written) and t[N+1] is 0 on entry. Keeping the lowest limb in
// a register spares the reduction that follows a round trip through memory
// before it can choose its multiplier.
template <uint32_t N>
inline void AddMulRow(Limb* t, const Limb* a, Limb bi, Limb& t0) {
  Limb lo, h0, h1, acc, zero;
  __asm__ volatile(
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq (%[a]), %[lo], %[h1]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      ".set qv_mont_j, 8\n\t"
      ".rept %c[pairs]\n\t"
      QV_ADX_STEP("qv_mont_j(%[a])", "qv_mont_j(%[t])", "qv_mont_j(%[t])", "h1", "h0")
      QV_ADX_STEP("qv_mont_j+8(%[a])", "qv_mont_j+8(%[t])", "qv_mont_j+8(%[t])", "h0", "h1")
      ".set qv_mont_j, qv_mont_j+16\n\t"
      ".endr\n\t"
      QV_ADX_STEP("qv_mont_j(%[a])", "qv_mont_j(%[t])", "qv_mont_j(%[t])", "h1", "h0")
      QV_ADX_CARRY("qv_mont_j+8(%[t])", "qv_mont_j+8(%[t])", "h0")
      QV_ADX_CARRY("%[zero]", "qv_mont_j+16(%[t])", "zero")
      : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [acc] "=&r"(acc), [zero] "=&r"(zero),
        [t0] "+r"(t0)
      : [t] "r"(t), [a] "r"(a), "d"(bi), [pairs] "i"((N - 2) / 2)
      : "cc", "memory");
}

// t[0..N] = (t + u * m) / 2^64 with u = t[0] * m0inv, so the division is
// exact; t[N+1] becomes 0. t[0] comes in t0 and the new t[0] goes out in t0
// as well as to memory.
template <uint32_t N>
inline void ReduceRow(Limb* t, const Limb* m, Limb m0inv, Limb& t0) {
  const Limb u = t0 * m0inv;
  Limb lo, h0, h1, acc, zero;
  __asm__ volatile(
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq (%[m]), %[lo], %[h0]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "mulxq 8(%[m]), %[lo], %[h1]\n\t"
      "movq 8(%[t]), %[t0]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "adoxq %[h0], %[t0]\n\t"
      "movq %[t0], (%[t])\n\t"
      ".set qv_mont_j, 16\n\t"
      ".rept %c[pairs]\n\t"
      QV_ADX_STEP("qv_mont_j(%[m])", "qv_mont_j(%[t])", "qv_mont_j-8(%[t])", "h1", "h0")
      QV_ADX_STEP("qv_mont_j+8(%[m])", "qv_mont_j+8(%[t])", "qv_mont_j(%[t])", "h0", "h1")
      ".set qv_mont_j, qv_mont_j+16\n\t"
      ".endr\n\t"
      QV_ADX_CARRY("qv_mont_j(%[t])", "qv_mont_j-8(%[t])", "h1")
      QV_ADX_CARRY("qv_mont_j+8(%[t])", "qv_mont_j(%[t])", "zero")
      "movq %[zero], qv_mont_j+8(%[t])\n\t"
      : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [acc] "=&r"(acc), [zero] "=&r"(zero),
        [t0] "+r"(t0)
      : [t] "r"(t), [m] "r"(m), "d"(u), [pairs] "i"((N - 2) / 2)
      : "cc", "memory");
}

// r = a * b / R mod m through t (N + 2 limbs of scratch).
template <uint32_t N>
void MontMulAdx(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb m0inv, Limb* t) {
  Zero(t, N + 2);
  Limb t0 = 0;
  for (uint32_t i = 0; i < N; ++i) {
    AddMulRow<N>(t, a, b[i], t0);
    ReduceRow<N>(t, m, m0inv, t0);
  }
  // t < 2m: one subtraction at most.
  if (t[N] != 0 || Cmp(t, m, N) >= 0) {
    Sub(r, t, m, N);
  } else {
    Copy(r, t, N);
  }
}

// t[0..L] = a[0..L-1] * ai with t[0..L-1] added in; t[L] is 0 on entry and
// takes the last carries (the callers' sums fit L + 1 limbs).
template <uint32_t L>
inline void AddMulRowInto(Limb* t, const Limb* a, Limb ai) {
  Limb lo, h0, h1, acc, zero;
  __asm__ volatile(
      "xorl %k[zero], %k[zero]\n\t"
      "xorl %k[h0], %k[h0]\n\t"
      ".set qv_mont_j, 0\n\t"
      ".rept %c[len]\n\t"
      QV_ADX_STEP("qv_mont_j(%[a])", "qv_mont_j(%[t])", "qv_mont_j(%[t])", "h0", "h1")
      "movq %[h1], %[h0]\n\t"
      ".set qv_mont_j, qv_mont_j+8\n\t"
      ".endr\n\t"
      QV_ADX_CARRY("%[zero]", "qv_mont_j(%[t])", "h0")
      : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [acc] "=&r"(acc), [zero] "=&r"(zero)
      : [t] "r"(t), [a] "r"(a), "d"(ai), [len] "i"(L)
      : "cc", "memory");
}

// The products a[i] * a[j] for j > i of the square, row i at limb 2i + 1.
template <uint32_t N, uint32_t... I>
inline void CrossProducts(Limb* t, const Limb* a, std::integer_sequence<uint32_t, I...>) {
  (AddMulRowInto<N - 1 - I>(t + 2 * I + 1, a + I + 1, a[I]), ...);
}

// t (2N limbs) = 2 t + the squares a[i]^2 at limb 2i: the doubling rides CF,
// the squares OF.
template <uint32_t N>
inline void DoubleAddSquares(Limb* t, const Limb* a) {
  Limb lo, hi, acc, sq;
  __asm__ volatile(
      "xorl %k[acc], %k[acc]\n\t"
      ".set qv_mont_j, 0\n\t"
      ".rept %c[n]\n\t"
      "movq qv_mont_j(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq 2*qv_mont_j(%[t]), %[acc]\n\t"
      "adcxq %[acc], %[acc]\n\t"
      "adoxq %[lo], %[acc]\n\t"
      "movq %[acc], 2*qv_mont_j(%[t])\n\t"
      "movq 2*qv_mont_j+8(%[t]), %[sq]\n\t"
      "adcxq %[sq], %[sq]\n\t"
      "adoxq %[hi], %[sq]\n\t"
      "movq %[sq], 2*qv_mont_j+8(%[t])\n\t"
      ".set qv_mont_j, qv_mont_j+8\n\t"
      ".endr\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [acc] "=&r"(acc), [sq] "=&r"(sq)
      : [t] "r"(t), [a] "r"(a), [n] "i"(N)
      : "rdx", "cc", "memory");
}

// r = a * a / R mod m through t (3N + 2 limbs of scratch): the square T in
// t[0..2N-1] from each cross product once, doubled, and the diagonal; then
// (T_low + U m) / R by N reduction passes over a copy of the low half, and
// the high half added, which stays below 2m since T < m^2.
template <uint32_t N>
void MontSqrAdx(Limb* r, const Limb* a, const Limb* m, Limb m0inv, Limb* t) {
  Zero(t, 2 * N);
  CrossProducts<N>(t, a, std::make_integer_sequence<uint32_t, N - 1>{});
  DoubleAddSquares<N>(t, a);
  Limb* w = t + 2 * N;
  Copy(w, t, N);
  w[N] = w[N + 1] = 0;
  Limb w0 = w[0];
  for (uint32_t i = 0; i < N; ++i) ReduceRow<N>(w, m, m0inv, w0);
  const Limb carry = w[N] + Add(r, w, t + N, N);
  if (carry != 0 || Cmp(r, m, N) >= 0) Sub(r, r, m, N);
}

#undef QV_ADX_STEP
#undef QV_ADX_CARRY

#endif

}  // namespace

CMontgomery::~CMontgomery() { plat::SecureWipe(this, sizeof(*this)); }

void CMontgomery::Init(const Limb* m, uint32_t n) {
  assert(n >= 1 && n <= kMaxLimbs && (m[0] & 1) != 0);
  m_n = n;
  Copy(m_m, m, n);

#if QV_MONT_ADX
  // The kernels are unrolled for the sizes of RSA-1024's and RSA-2048's
  // moduli and halves.
  const CpuFeatures& cpu = GetCpuFeatures();
  m_bAdx = cpu.bBmi2 && cpu.bAdx && (n == 8 || n == 16 || n == 32);
#endif

  // Newton's iteration doubles the correct low bits of m^-1 each step,
  // starting from 3 bits (m * m = 1 mod 8 for odd m).
  Limb inv = m[0];
  for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
  m_m0inv = 0 - inv;

  // R mod m by division.
  Limb pow[kMaxLimbs + 1];
  Zero(pow, n);
  pow[n] = 1;
  DivMod(nullptr, m_one, pow, n + 1, m, n);
}

void CMontgomery::ToMont(Limb* r, const Limb* a) const {
  // a R mod m by one division, cheaper than a product with R^2 mod m, which
  // would itself take a division of twice the length to find.
  Limb shifted[kMaxLimbs2];
  Zero(shifted, m_n);
  Copy(shifted + m_n, a, m_n);
  DivMod(nullptr, r, shifted, 2 * m_n, m_m, m_n);
  plat::SecureWipe(shifted, sizeof(shifted));
}

void CMontgomery::Mul(Limb* r, const Limb* a, const Limb* b) const {
#if QV_MONT_ADX
  if (m_bAdx) {
    switch (m_n) {
      case 8: MontMulAdx<8>(r, a, b, m_m, m_m0inv, m_scratch); return;
      case 16: MontMulAdx<16>(r, a, b, m_m, m_m0inv, m_scratch); return;
      case 32: MontMulAdx<32>(r, a, b, m_m, m_m0inv, m_scratch); return;
      default: break;
    }
  }
#endif
  switch (m_n) {
    case 4: MontMulImpl<4>(r, a, b, m_m, m_m0inv, 4); break;
    case 8: MontMulImpl<8>(r, a, b, m_m, m_m0inv, 8); break;
    case 16: MontMulImpl<16>(r, a, b, m_m, m_m0inv, 16); break;
    case 32: MontMulImpl<32>(r, a, b, m_m, m_m0inv, 32); break;
    default: MontMulImpl<0>(r, a, b, m_m, m_m0inv, m_n); break;
  }
}

void CMontgomery::Sqr(Limb* r, const Limb* a) const {
#if QV_MONT_ADX
  if (m_bAdx) {
    switch (m_n) {
      case 8: MontSqrAdx<8>(r, a, m_m, m_m0inv, m_scratch); return;
      case 16: MontSqrAdx<16>(r, a, m_m, m_m0inv, m_scratch); return;
      case 32: MontSqrAdx<32>(r, a, m_m, m_m0inv, m_scratch); return;
      default: break;
    }
  }
#endif
  // The separate square and reduction pay off only where the compiler
  // unrolls them for the sizes of RSA-2048's halves and modulus; elsewhere
  // the general product is as fast.
  switch (m_n) {
    case 16: MontSqrImpl<16>(r, a, m_m, m_m0inv, m_scratch); break;
    case 32: MontSqrImpl<32>(r, a, m_m, m_m0inv, m_scratch); break;
    default: Mul(r, a, a); break;
  }
}

void CMontgomery::FromMont(Limb* r, const Limb* a) const {
  Limb one[kMaxLimbs];
  Zero(one, m_n);
  one[0] = 1;
  Mul(r, a, one);
}

void CMontgomery::Double(Limb* r, const Limb* a) const {
  Limb carry = Add(r, a, a, m_n);
  if (carry != 0 || Cmp(r, m_m, m_n) >= 0) Sub(r, r, m_m, m_n);
}

}  // namespace nnw
