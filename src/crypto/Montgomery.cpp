#include "crypto/Montgomery.h"

#include <cassert>

#include "platform/Random.h"

namespace nnw {

namespace {

// Coarsely integrated operand scanning with the accumulator in r itself and
// its two top limbs in registers. The result is below m.
template <uint32_t N>
inline void MontMulImpl(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb m0inv,
                        uint32_t nRuntime) {
  const uint32_t n = N != 0 ? N : nRuntime;
  for (uint32_t j = 0; j < n; ++j) r[j] = 0;
  Limb top = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Limb bi = b[i];
    Limb carry = 0;
    for (uint32_t j = 0; j < n; ++j) {
      Wide p = static_cast<Wide>(a[j]) * bi + r[j] + carry;
      r[j] = static_cast<Limb>(p);
      carry = static_cast<Limb>(p >> 64);
    }
    Wide s = static_cast<Wide>(top) + carry;
    top = static_cast<Limb>(s);
    Limb overflow = static_cast<Limb>(s >> 64);

    const Limb k = r[0] * m0inv;
    Wide p = static_cast<Wide>(k) * m[0] + r[0];
    carry = static_cast<Limb>(p >> 64);
    for (uint32_t j = 1; j < n; ++j) {
      p = static_cast<Wide>(k) * m[j] + r[j] + carry;
      r[j - 1] = static_cast<Limb>(p);
      carry = static_cast<Limb>(p >> 64);
    }
    s = static_cast<Wide>(top) + carry;
    r[n - 1] = static_cast<Limb>(s);
    top = overflow + static_cast<Limb>(s >> 64);
  }
  if (top != 0 || Cmp(r, m, n) >= 0) Sub(r, r, m, n);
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

  // R mod m and R^2 mod m by division.
  Limb pow[kMaxDividendLimbs];
  Zero(pow, 2 * n + 1);
  pow[n] = 1;
  DivMod(nullptr, m_one, pow, n + 1, m, n);
  pow[n] = 0;
  pow[2 * n] = 1;
  DivMod(nullptr, m_rr, pow, 2 * n + 1, m, n);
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
