#pragma once
// The limb kernels behind the NN_* routines: the same numbers held in 64-bit
// limbs, least significant first, with 128-bit products. Internal to the
// crypto library; the NN_* interface converts at its edges.

#include <cstdint>

#include "crypto/NN.h"

namespace nnw {

using Limb = uint64_t;
using Wide = unsigned __int128;

// A number of MAX_NN_DIGITS digits.
inline constexpr uint32_t kMaxLimbs = (MAX_NN_DIGITS + 1) / 2;
// A product of two such numbers.
inline constexpr uint32_t kMaxLimbs2 = 2 * kMaxLimbs;
// The largest dividend: a product plus one limb (R^2 of a Montgomery modulus).
inline constexpr uint32_t kMaxDividendLimbs = kMaxLimbs2 + 1;

inline constexpr uint32_t LimbsFor(uint32_t digits) { return (digits + 1) / 2; }

// w (limbs) = a (digits), zero-extended. limbs >= LimbsFor(digits).
void FromDigits(Limb* w, uint32_t limbs, const NN_DIGIT* a, uint32_t digits);
// a (digits) = w (limbs), truncated or zero-extended.
void ToDigits(NN_DIGIT* a, uint32_t digits, const Limb* w, uint32_t limbs);

void Zero(Limb* a, uint32_t n);
void Copy(Limb* a, const Limb* b, uint32_t n);
bool IsZero(const Limb* a, uint32_t n);
uint32_t Significant(const Limb* a, uint32_t n);
uint32_t BitLength(const Limb* a, uint32_t n);
int Cmp(const Limb* a, const Limb* b, uint32_t n);

// r = a + b and r = a - b over n limbs; r may alias a or b. Return the carry
// or borrow out.
Limb Add(Limb* r, const Limb* a, const Limb* b, uint32_t n);
Limb Sub(Limb* r, const Limb* a, const Limb* b, uint32_t n);

// r (an + bn limbs) = a * b. r must not overlap a or b.
void Mul(Limb* r, const Limb* a, uint32_t an, const Limb* b, uint32_t bn);

// Long division (Knuth's algorithm D): q (un limbs) = u div v and
// r (vn limbs) = u mod v. Either output may be null. un <= kMaxDividendLimbs,
// vn <= kMaxLimbs; the outputs must not overlap the inputs. A zero divisor
// gives zero for both.
void DivMod(Limb* q, Limb* r, const Limb* u, uint32_t un, const Limb* v, uint32_t vn);

}  // namespace nnw
