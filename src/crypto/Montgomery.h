#pragma once
// Montgomery arithmetic modulo an odd number of up to kMaxLimbs limbs:
// products a * b / R mod m with R = 2^(64 n), so that a modular
// exponentiation needs no division after its set-up. On x86-64 CPUs with
// BMI2 and ADX the products of 8, 16 and 32 limbs use MULX, ADCX and ADOX;
// the portable kernels serve every other case (and QVK5730_CRYPTO_PORTABLE).

#include <cstdint>

#include "crypto/NNWide.h"

namespace nnw {

class CMontgomery {
 public:
  CMontgomery() = default;
  CMontgomery(const CMontgomery&) = delete;
  CMontgomery& operator=(const CMontgomery&) = delete;
  ~CMontgomery();

  // m odd, n its significant limbs (1 <= n <= kMaxLimbs).
  void Init(const Limb* m, uint32_t n);

  uint32_t Size() const { return m_n; }
  const Limb* Modulus() const { return m_m; }

  // r = a * b / R mod m for a, b < m. r must not overlap a or b.
  void Mul(Limb* r, const Limb* a, const Limb* b) const;
  // r = a * a / R mod m for a < m; r must not overlap a.
  void Sqr(Limb* r, const Limb* a) const;
  // r = a * R mod m for a < m; r must not overlap a.
  void ToMont(Limb* r, const Limb* a) const;
  // r = a / R mod m; r must not overlap a.
  void FromMont(Limb* r, const Limb* a) const;
  // r = R mod m, the Montgomery form of 1.
  void One(Limb* r) const { Copy(r, m_one, m_n); }
  // r = 2 * a mod m for a < m; r may alias a.
  void Double(Limb* r, const Limb* a) const;

 private:
  Limb m_m[kMaxLimbs] = {};
  Limb m_one[kMaxLimbs] = {};  // R mod m
  Limb m_m0inv = 0;            // -m^-1 mod 2^64
  // Mul's and Sqr's scratch, wiped with the object.
  mutable Limb m_scratch[3 * kMaxLimbs + 2] = {};
  uint32_t m_n = 0;
  bool m_bAdx = false;  // the products use MULX, ADCX and ADOX
};

}  // namespace nnw
