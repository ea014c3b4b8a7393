#include "crypto/Montgomery.h"

#include <cassert>

#include "platform/Random.h"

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

}  // namespace

CMontgomery::~CMontgomery() { plat::SecureWipe(this, sizeof(*this)); }

void CMontgomery::Init(const Limb* m, uint32_t n) {
  assert(n >= 1 && n <= kMaxLimbs && (m[0] & 1) != 0);
  m_n = n;
  Copy(m_m, m, n);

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
  switch (m_n) {
    case 4: MontMulImpl<4>(r, a, b, m_m, m_m0inv, 4); break;
    case 8: MontMulImpl<8>(r, a, b, m_m, m_m0inv, 8); break;
    case 16: MontMulImpl<16>(r, a, b, m_m, m_m0inv, 16); break;
    case 32: MontMulImpl<32>(r, a, b, m_m, m_m0inv, 32); break;
    default: MontMulImpl<0>(r, a, b, m_m, m_m0inv, m_n); break;
  }
}

void CMontgomery::Sqr(Limb* r, const Limb* a) const {
  // The separate square and reduction pay off only where the compiler
  // unrolls them for the sizes of RSA-2048's halves and modulus; elsewhere
  // the general product is as fast.
  switch (m_n) {
    case 16: MontSqrImpl<16>(r, a, m_m, m_m0inv, m_square); break;
    case 32: MontSqrImpl<32>(r, a, m_m, m_m0inv, m_square); break;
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
