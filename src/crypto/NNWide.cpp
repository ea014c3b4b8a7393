/*
 * Schoolbook arithmetic on little-endian arrays of 64-bit limbs, with a 128-bit Wide holding each
 * intermediate sum, difference or product. Numbers enter through FromDigits, pass through Add,
 * Sub, Mul and DivMod, and leave through ToDigits. No state is kept between calls, and the caller
 * supplies every length. DivMod builds on the shift helpers and Add, and clears q before it has
 * finished reading u, so the two must not overlap.
 */
#include "crypto/NNWide.h"

#include <cassert>

#include "platform/Random.h"

namespace nnw {

void FromDigits(Limb* w, uint32_t limbs, const NN_DIGIT* a, uint32_t digits) {
  assert(limbs >= LimbsFor(digits));
  uint32_t i = 0;
  for (; 2 * i + 1 < digits; ++i) w[i] = a[2 * i] | static_cast<Limb>(a[2 * i + 1]) << 32;
  // An odd count leaves one digit: of 65 digits, 64 fill limbs 0 to 31 and the last becomes the
  // low half of limb 32.
  if (2 * i < digits) {
    w[i] = a[2 * i];
    ++i;
  }
  for (; i < limbs; ++i) w[i] = 0;
}

void ToDigits(NN_DIGIT* a, uint32_t digits, const Limb* w, uint32_t limbs) {
  for (uint32_t i = 0; i < digits; ++i) {
    uint32_t limb = i / 2;
    a[i] = limb < limbs ? static_cast<NN_DIGIT>(w[limb] >> (32 * (i & 1))) : 0;
  }
}

void Zero(Limb* a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) a[i] = 0;
}

void Copy(Limb* a, const Limb* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) a[i] = b[i];
}

bool IsZero(const Limb* a, uint32_t n) {
  Limb any = 0;
  for (uint32_t i = 0; i < n; ++i) any |= a[i];
  return any == 0;
}

uint32_t Significant(const Limb* a, uint32_t n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

uint32_t BitLength(const Limb* a, uint32_t n) {
  n = Significant(a, n);
  if (n == 0) return 0;
  // The top limb is non-zero here, as __builtin_clzll requires. For {0, 1} this gives 128 - 63 =
  // 65.
  return 64 * n - static_cast<uint32_t>(__builtin_clzll(a[n - 1]));
}

int Cmp(const Limb* a, const Limb* b, uint32_t n) {
  while (n-- > 0) {
    if (a[n] != b[n]) return a[n] > b[n] ? 1 : -1;
  }
  return 0;
}

Limb Add(Limb* r, const Limb* a, const Limb* b, uint32_t n) {
  Limb carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Wide s = static_cast<Wide>(a[i]) + b[i] + carry;
    r[i] = static_cast<Limb>(s);
    carry = static_cast<Limb>(s >> 64);
  }
  return carry;
}

Limb Sub(Limb* r, const Limb* a, const Limb* b, uint32_t n) {
  Limb borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
    r[i] = static_cast<Limb>(d);
    // A negative difference wraps modulo 2^128 and sets the whole upper half, so its lowest bit is
    // the borrow.
    borrow = static_cast<Limb>(d >> 64) & 1;
  }
  return borrow;
}

void Mul(Limb* r, const Limb* a, uint32_t an, const Limb* b, uint32_t bn) {
  Zero(r, an + bn);
  for (uint32_t i = 0; i < an; ++i) {
    Limb ai = a[i];
    if (ai == 0) continue;
    Limb carry = 0;
    for (uint32_t j = 0; j < bn; ++j) {
      // Cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) = 2^128 - 1.
      Wide p = static_cast<Wide>(ai) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<Limb>(p);
      carry = static_cast<Limb>(p >> 64);
    }
    // Earlier rows reached only r[i + bn - 1], so this limb is still zero and can be assigned.
    r[i + bn] = carry;
  }
}

namespace {

// dst (n limbs) = src << shift, returning the bits shifted out; 0 <= shift < 64.
Limb ShiftLeft(Limb* dst, const Limb* src, uint32_t n, unsigned shift) {
  // Handled apart because shifting a 64-bit limb by 64 - 0 would be undefined.
  if (shift == 0) {
    Copy(dst, src, n);
    return 0;
  }
  Limb out = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Limb v = src[i];
    dst[i] = v << shift | out;
    out = v >> (64 - shift);
  }
  return out;
}

// dst (n limbs) = src (n limbs) >> shift; 0 <= shift < 64.
void ShiftRight(Limb* dst, const Limb* src, uint32_t n, unsigned shift) {
  if (shift == 0) {
    Copy(dst, src, n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    Limb hi = i + 1 < n ? src[i + 1] << (64 - shift) : 0;
    dst[i] = src[i] >> shift | hi;
  }
}

}  // namespace

void DivMod(Limb* q, Limb* r, const Limb* u, uint32_t un, const Limb* v, uint32_t vn) {
  assert(un <= kMaxDividendLimbs && vn <= kMaxLimbs);
  const uint32_t vs = Significant(v, vn);
  const uint32_t us = Significant(u, un);
  if (q != nullptr) Zero(q, un);
  if (vs == 0) {
    if (r != nullptr) Zero(r, vn);
    return;
  }
  // Here u is the remainder and q stays zero; us <= vs <= vn, so the copy fits r.
  if (us < vs || (us == vs && Cmp(u, v, vs) < 0)) {
    if (r != nullptr) {
      Copy(r, u, us);
      Zero(r + us, vn - us);
    }
    return;
  }

  if (vs == 1) {
    const Limb d = v[0];
    Limb rem = 0;
    for (uint32_t i = us; i-- > 0;) {
      // rem < d keeps each quotient within one limb. For u = {5, 1} and d = 2, the top limb leaves
      // rem 1, then 2^64 + 5 gives 2^63 + 2, remainder 1.
      Wide num = static_cast<Wide>(rem) << 64 | u[i];
      Limb qi = static_cast<Limb>(num / d);
      rem = static_cast<Limb>(num - static_cast<Wide>(qi) * d);
      if (q != nullptr) q[i] = qi;
    }
    if (r != nullptr) {
      r[0] = rem;
      Zero(r + 1, vn - 1);
    }
    return;
  }

  // Normalise so that the divisor's top bit is set; the quotient estimate
  // from the top two limbs is then at most two too large.
  Limb un_[kMaxDividendLimbs + 1];
  Limb vn_[kMaxLimbs];
  const unsigned shift = static_cast<unsigned>(__builtin_clzll(v[vs - 1]));
  ShiftLeft(vn_, v, vs, shift);
  // The extra top limb takes the bits shifted out, so the first step can read un_[j + vs].
  un_[us] = ShiftLeft(un_, u, us, shift);
  const Limb vTop = vn_[vs - 1];
  const Limb vNext = vn_[vs - 2];

  for (uint32_t j = us - vs + 1; j-- > 0;) {
    Wide num = static_cast<Wide>(un_[j + vs]) << 64 | un_[j + vs - 1];
    Wide qhat = num / vTop;
    Wide rhat = num - qhat * vTop;
    // Once rhat reaches 2^64 the test can no longer hold, and rhat << 64 would lose bits, hence
    // the break.
    while ((qhat >> 64) != 0 ||
           qhat * vNext > (rhat << 64 | un_[j + vs - 2])) {
      --qhat;
      rhat += vTop;
      if ((rhat >> 64) != 0) break;
    }

    // Multiply and subtract; a negative result means qhat was one too large.
    Limb qd = static_cast<Limb>(qhat);
    Limb mulCarry = 0;
    Limb borrow = 0;
    for (uint32_t i = 0; i < vs; ++i) {
      Wide p = static_cast<Wide>(qd) * vn_[i] + mulCarry;
      mulCarry = static_cast<Limb>(p >> 64);
      Wide d = static_cast<Wide>(un_[i + j]) - static_cast<Limb>(p) - borrow;
      un_[i + j] = static_cast<Limb>(d);
      borrow = static_cast<Limb>(d >> 64) & 1;
    }
    Wide top = static_cast<Wide>(un_[j + vs]) - mulCarry - borrow;
    un_[j + vs] = static_cast<Limb>(top);
    // Adding the divisor back carries out of the low limbs, which turns the wrapped top limb from
    // 2^64 - 1 to 0.
    if ((top >> 64) != 0) {
      --qd;
      un_[j + vs] += Add(un_ + j, un_ + j, vn_, vs);
    }
    if (q != nullptr) q[j] = qd;
  }

  if (r != nullptr) {
    // What is left in un_ is the remainder times 2^shift, below the shifted divisor, so vs limbs
    // hold it.
    ShiftRight(r, un_, vs, shift);
    Zero(r + vs, vn - vs);
  }
  plat::SecureWipe(un_, sizeof(un_));
  plat::SecureWipe(vn_, sizeof(vn_));
}

}  // namespace nnw
