#include "crypto/NN.h"

#include <cassert>
#include <utility>

#include "crypto/Montgomery.h"
#include "crypto/NNWide.h"
#include "platform/Random.h"

using nnw::Limb;
using nnw::LimbsFor;

void NN_Decode(NN_DIGIT* a, uint32_t digits, const uint8_t* b, uint32_t len) {
  assert(digits <= MAX_NN_DIGITS2);
  for (uint32_t i = 0; i < digits; ++i) {
    NN_DIGIT t = 0;
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t back = 4 * i + k;  // bytes from the end of b
      if (back < len) t |= static_cast<NN_DIGIT>(b[len - 1 - back]) << (8 * k);
    }
    a[i] = t;
  }
}

void NN_Encode(uint8_t* a, uint32_t len, const NN_DIGIT* b, uint32_t digits) {
  assert(digits <= MAX_NN_DIGITS2);
  for (uint32_t back = 0; back < len; ++back) {
    uint32_t i = back / 4;
    a[len - 1 - back] = i < digits ? static_cast<uint8_t>(b[i] >> (8 * (back % 4))) : 0;
  }
}

void NN_AssignZero(NN_DIGIT* a, uint32_t digits) {
  for (uint32_t i = 0; i < digits; ++i) a[i] = 0;
}

void NN_Assign2Exp(NN_DIGIT* a, uint32_t b, uint32_t digits) {
  NN_AssignZero(a, digits);
  if (b / 32 < digits) a[b / 32] = NN_DIGIT{1} << (b % 32);
}

void NN_Assign(NN_DIGIT* a, const NN_DIGIT* b, uint32_t digits) {
  for (uint32_t i = 0; i < digits; ++i) a[i] = b[i];
}

NN_DIGIT NN_Add(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits) {
  uint64_t carry = 0;
  for (uint32_t i = 0; i < digits; ++i) {
    uint64_t s = static_cast<uint64_t>(b[i]) + c[i] + carry;
    a[i] = static_cast<NN_DIGIT>(s);
    carry = s >> 32;
  }
  return static_cast<NN_DIGIT>(carry);
}

NN_DIGIT NN_Sub(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < digits; ++i) {
    uint64_t d = static_cast<uint64_t>(b[i]) - c[i] - borrow;
    a[i] = static_cast<NN_DIGIT>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<NN_DIGIT>(borrow);
}

int NN_Cmp(const NN_DIGIT* a, const NN_DIGIT* b, uint32_t digits) {
  while (digits-- > 0) {
    if (a[digits] != b[digits]) return a[digits] > b[digits] ? 1 : -1;
  }
  return 0;
}

bool NN_Zero(const NN_DIGIT* a, uint32_t digits) {
  NN_DIGIT any = 0;
  for (uint32_t i = 0; i < digits; ++i) any |= a[i];
  return any == 0;
}

uint32_t NN_Digits(const NN_DIGIT* a, uint32_t digits) {
  while (digits > 0 && a[digits - 1] == 0) --digits;
  return digits;
}

void NN_Mult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits) {
  assert(digits <= MAX_NN_DIGITS);
  const uint32_t n = LimbsFor(digits);
  Limb bw[nnw::kMaxLimbs], cw[nnw::kMaxLimbs], prod[nnw::kMaxLimbs2];
  nnw::FromDigits(bw, n, b, digits);
  nnw::FromDigits(cw, n, c, digits);
  nnw::Mul(prod, bw, n, cw, n);
  nnw::ToDigits(a, 2 * digits, prod, 2 * n);
  plat::SecureWipe(bw, sizeof(bw));
  plat::SecureWipe(cw, sizeof(cw));
  plat::SecureWipe(prod, sizeof(prod));
}

void NN_Div(NN_DIGIT* quotient, NN_DIGIT* remainder, const NN_DIGIT* c, uint32_t cDigits,
            const NN_DIGIT* d, uint32_t dDigits) {
  assert(cDigits <= MAX_NN_DIGITS2 && dDigits <= MAX_NN_DIGITS);
  const uint32_t cn = LimbsFor(cDigits), dn = LimbsFor(dDigits);
  Limb cw[nnw::kMaxDividendLimbs], dw[nnw::kMaxLimbs];
  Limb qw[nnw::kMaxDividendLimbs], rw[nnw::kMaxLimbs];
  nnw::FromDigits(cw, cn, c, cDigits);
  nnw::FromDigits(dw, dn, d, dDigits);
  nnw::DivMod(qw, rw, cw, cn, dw, dn);
  nnw::ToDigits(quotient, cDigits, qw, cn);
  nnw::ToDigits(remainder, dDigits, rw, dn);
  plat::SecureWipe(cw, sizeof(cw));
  plat::SecureWipe(dw, sizeof(dw));
  plat::SecureWipe(qw, sizeof(qw));
  plat::SecureWipe(rw, sizeof(rw));
}

void NN_Mod(NN_DIGIT* a, const NN_DIGIT* b, uint32_t bDigits, const NN_DIGIT* c, uint32_t cDigits) {
  assert(bDigits <= MAX_NN_DIGITS2 && cDigits <= MAX_NN_DIGITS);
  const uint32_t bn = LimbsFor(bDigits), cn = LimbsFor(cDigits);
  Limb bw[nnw::kMaxDividendLimbs], cw[nnw::kMaxLimbs], rw[nnw::kMaxLimbs];
  nnw::FromDigits(bw, bn, b, bDigits);
  nnw::FromDigits(cw, cn, c, cDigits);
  nnw::DivMod(nullptr, rw, bw, bn, cw, cn);
  nnw::ToDigits(a, cDigits, rw, cn);
  plat::SecureWipe(bw, sizeof(bw));
  plat::SecureWipe(cw, sizeof(cw));
  plat::SecureWipe(rw, sizeof(rw));
}

void NN_ModMult(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, const NN_DIGIT* d,
                uint32_t digits) {
  assert(digits <= MAX_NN_DIGITS);
  const uint32_t n = LimbsFor(digits);
  Limb bw[nnw::kMaxLimbs], cw[nnw::kMaxLimbs], dw[nnw::kMaxLimbs];
  Limb prod[nnw::kMaxLimbs2], rw[nnw::kMaxLimbs];
  nnw::FromDigits(bw, n, b, digits);
  nnw::FromDigits(cw, n, c, digits);
  nnw::FromDigits(dw, n, d, digits);
  nnw::Mul(prod, bw, n, cw, n);
  nnw::DivMod(nullptr, rw, prod, 2 * n, dw, n);
  nnw::ToDigits(a, digits, rw, n);
  plat::SecureWipe(bw, sizeof(bw));
  plat::SecureWipe(cw, sizeof(cw));
  plat::SecureWipe(dw, sizeof(dw));
  plat::SecureWipe(prod, sizeof(prod));
  plat::SecureWipe(rw, sizeof(rw));
}

namespace {

// The window grows with the exponent so that its table costs less than the
// multiplications it saves; exponents like 65537 take the plain
// square-and-multiply path.
uint32_t WindowBits(uint32_t expBits) {
  if (expBits < 24) return 1;
  if (expBits < 80) return 3;
  if (expBits < 240) return 4;
  if (expBits < 672) return 5;
  return 6;
}

struct ExpWork {
  Limb table[32][nnw::kMaxLimbs];
  Limb acc[nnw::kMaxLimbs];
  Limb tmp[nnw::kMaxLimbs];
  ~ExpWork() { plat::SecureWipe(this, sizeof(*this)); }
};

inline bool Bit(const Limb* e, uint32_t i) { return ((e[i / 64] >> (i % 64)) & 1) != 0; }

// Sliding-window exponentiation over an arithmetic Ops that supplies the
// modular product and square (Mul, Sqr, MulOut; outputs never overlapping
// inputs) and the maps in and out of its representation.
// result = base^exp for base < m and a non-zero exp of expLimbs limbs. When
// the last step multiplies by base itself, it takes base as it is, which
// lands the result outside the Ops representation and saves the way back.
template <class Ops>
void WindowExp(Limb* result, const Limb* base, const Limb* exp, uint32_t expLimbs, const Ops& ops) {
  ExpWork w;
  const uint32_t n = ops.Size();
  const uint32_t bits = nnw::BitLength(exp, expLimbs);
  const uint32_t win = WindowBits(bits);
  const uint32_t entries = 1u << (win - 1);

  // table[i] = base^(2i + 1)
  ops.ToDomain(w.table[0], base);
  if (entries > 1) {
    ops.Sqr(w.tmp, w.table[0]);
    for (uint32_t i = 1; i < entries; ++i) ops.Mul(w.table[i], w.table[i - 1], w.tmp);
  }

  Limb* acc = w.acc;
  Limb* tmp = w.tmp;
  bool started = false;
  bool leftDomain = false;
  int32_t i = static_cast<int32_t>(bits) - 1;
  while (i >= 0) {
    if (!Bit(exp, static_cast<uint32_t>(i))) {
      ops.Sqr(tmp, acc);
      std::swap(acc, tmp);
      --i;
      continue;
    }
    int32_t j = i - static_cast<int32_t>(win) + 1;
    if (j < 0) j = 0;
    while (!Bit(exp, static_cast<uint32_t>(j))) ++j;
    uint32_t value = 0;
    for (int32_t k = i; k >= j; --k) value = value << 1 | (Bit(exp, static_cast<uint32_t>(k)) ? 1 : 0);
    if (started) {
      for (int32_t k = i; k >= j; --k) {
        ops.Sqr(tmp, acc);
        std::swap(acc, tmp);
      }
      if (j == 0 && value == 1) {
        ops.MulOut(tmp, acc, base);
        leftDomain = true;
      } else {
        ops.Mul(tmp, acc, w.table[value >> 1]);
      }
      std::swap(acc, tmp);
    } else {
      nnw::Copy(acc, w.table[value >> 1], n);
      started = true;
    }
    i = j - 1;
  }
  if (leftDomain) {
    nnw::Copy(result, acc, n);
  } else {
    ops.FromDomain(result, acc);
  }
}

struct MontOps {
  const nnw::CMontgomery& mont;
  uint32_t Size() const { return mont.Size(); }
  void Mul(Limb* r, const Limb* a, const Limb* b) const { mont.Mul(r, a, b); }
  void Sqr(Limb* r, const Limb* a) const { mont.Sqr(r, a); }
  // a in Montgomery form times b in normal form: the product in normal form.
  void MulOut(Limb* r, const Limb* a, const Limb* b) const { mont.Mul(r, a, b); }
  void ToDomain(Limb* r, const Limb* a) const { mont.ToMont(r, a); }
  void FromDomain(Limb* r, const Limb* a) const { mont.FromMont(r, a); }
};

// Any modulus, even ones: a full product and a long division per step.
struct DivOps {
  const Limb* m;
  uint32_t n;
  Limb* prod;  // 2n limbs of scratch, wiped by the owner
  uint32_t Size() const { return n; }
  void Mul(Limb* r, const Limb* a, const Limb* b) const {
    nnw::Mul(prod, a, n, b, n);
    nnw::DivMod(nullptr, r, prod, 2 * n, m, n);
  }
  void Sqr(Limb* r, const Limb* a) const { Mul(r, a, a); }
  void MulOut(Limb* r, const Limb* a, const Limb* b) const { Mul(r, a, b); }
  void ToDomain(Limb* r, const Limb* a) const { nnw::Copy(r, a, n); }
  void FromDomain(Limb* r, const Limb* a) const { nnw::Copy(r, a, n); }
};

// 2^exp mod m in Montgomery form: each step a square and, for a set bit, a
// doubling, which is far cheaper than a general product. The probable-prime
// test spends most of key generation here.
void MontPowerOfTwo(Limb* result, const Limb* exp, uint32_t expLimbs, const nnw::CMontgomery& mont) {
  ExpWork w;
  Limb* acc = w.acc;
  Limb* tmp = w.tmp;
  mont.One(acc);
  for (uint32_t i = nnw::BitLength(exp, expLimbs); i-- > 0;) {
    mont.Sqr(tmp, acc);
    std::swap(acc, tmp);
    if (Bit(exp, i)) mont.Double(acc, acc);
  }
  mont.FromMont(result, acc);
}

}  // namespace

void NN_ModExp(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t cDigits,
               const NN_DIGIT* d, uint32_t dDigits) {
  assert(cDigits <= MAX_NN_DIGITS && dDigits <= MAX_NN_DIGITS);
  const uint32_t eDigits = NN_Digits(c, cDigits);
  const uint32_t mDigits = NN_Digits(d, dDigits);
  // a may alias b, c or d: it is written only once they were read.
  if (eDigits == 0 || mDigits == 0) {
    NN_AssignZero(a, dDigits);
    if (eDigits == 0 && dDigits > 0) a[0] = 1;
    return;
  }

  const uint32_t n = LimbsFor(mDigits);
  const uint32_t bn = LimbsFor(dDigits);
  const uint32_t en = LimbsFor(eDigits);
  Limb m[nnw::kMaxLimbs], bw[nnw::kMaxLimbs], base[nnw::kMaxLimbs], ew[nnw::kMaxLimbs];
  Limb result[nnw::kMaxLimbs], prod[nnw::kMaxLimbs2];
  nnw::FromDigits(m, n, d, mDigits);
  nnw::FromDigits(bw, bn, b, dDigits);
  nnw::FromDigits(ew, en, c, eDigits);
  nnw::DivMod(nullptr, base, bw, bn, m, n);

  if ((m[0] & 1) != 0) {
    nnw::CMontgomery mont;
    mont.Init(m, n);
    const bool baseIsTwo = base[0] == 2 && nnw::IsZero(base + 1, n - 1);
    if (baseIsTwo) {
      MontPowerOfTwo(result, ew, en, mont);
    } else {
      WindowExp(result, base, ew, en, MontOps{mont});
    }
  } else {
    WindowExp(result, base, ew, en, DivOps{m, n, prod});
  }
  nnw::ToDigits(a, dDigits, result, n);

  // The modulus is a secret prime in the private operation.
  plat::SecureWipe(m, sizeof(m));
  plat::SecureWipe(bw, sizeof(bw));
  plat::SecureWipe(base, sizeof(base));
  plat::SecureWipe(ew, sizeof(ew));
  plat::SecureWipe(result, sizeof(result));
  plat::SecureWipe(prod, sizeof(prod));
}

void NN_ModInv(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits) {
  assert(digits <= MAX_NN_DIGITS);
  // Extended Euclid on (b, c), keeping only the cofactor of b: its magnitude
  // in u1 and, since the cofactors alternate in sign, its sign in a flag.
  const uint32_t n = LimbsFor(digits);
  struct Work {
    Limb cw[nnw::kMaxLimbs], u1[nnw::kMaxLimbs], v1[nnw::kMaxLimbs], t1[nnw::kMaxLimbs];
    Limb u3[nnw::kMaxLimbs], v3[nnw::kMaxLimbs], t3[nnw::kMaxLimbs], q[nnw::kMaxLimbs];
    Limb w[nnw::kMaxLimbs2];
    ~Work() { plat::SecureWipe(this, sizeof(*this)); }
  } k;
  nnw::FromDigits(k.cw, n, c, digits);
  nnw::FromDigits(k.u3, n, b, digits);
  nnw::Copy(k.v3, k.cw, n);
  nnw::Zero(k.u1, n);
  k.u1[0] = 1;
  nnw::Zero(k.v1, n);
  bool negative = false;
  while (!nnw::IsZero(k.v3, n)) {
    nnw::DivMod(k.q, k.t3, k.u3, n, k.v3, n);
    nnw::Mul(k.w, k.q, n, k.v1, n);
    nnw::Add(k.t1, k.u1, k.w, n);
    nnw::Copy(k.u1, k.v1, n);
    nnw::Copy(k.v1, k.t1, n);
    nnw::Copy(k.u3, k.v3, n);
    nnw::Copy(k.v3, k.t3, n);
    negative = !negative;
  }
  if (negative && !nnw::IsZero(k.u1, n)) nnw::Sub(k.u1, k.cw, k.u1, n);
  nnw::ToDigits(a, digits, k.u1, n);
}

void NN_Gcd(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, uint32_t digits) {
  assert(digits <= MAX_NN_DIGITS);
  const uint32_t n = LimbsFor(digits);
  struct Work {
    Limb u[nnw::kMaxLimbs], v[nnw::kMaxLimbs], t[nnw::kMaxLimbs];
    ~Work() { plat::SecureWipe(this, sizeof(*this)); }
  } k;
  nnw::FromDigits(k.u, n, b, digits);
  nnw::FromDigits(k.v, n, c, digits);
  while (!nnw::IsZero(k.v, n)) {
    nnw::DivMod(nullptr, k.t, k.u, n, k.v, n);
    nnw::Copy(k.u, k.v, n);
    nnw::Copy(k.v, k.t, n);
  }
  nnw::ToDigits(a, digits, k.u, n);
}
