// Montgomery products against OpenSSL's BIGNUM. The sizes around 8, 16 and
// 32 limbs (RSA-1024 and RSA-2048 and their halves) take the MULX/ADX kernels
// where the CPU has them and the portable ones in the suite's portable run,
// so both are held to the same oracle; moduli and operands are chosen for
// long carry chains (all-ones limbs), the largest and smallest Montgomery
// multipliers and the final subtraction.

#include "crypto/Montgomery.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <random>
#include <vector>

#include "BnOracle.h"

namespace {

using nnw::Limb;
using Limbs = std::vector<Limb>;

bntest::Bn ToBn(const Limbs& a) {
  std::vector<uint8_t> bytes(8 * a.size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t k = 0; k < 8; ++k) bytes[bytes.size() - 1 - 8 * i - k] = static_cast<uint8_t>(a[i] >> (8 * k));
  return bntest::Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

Limbs FromBn(const BIGNUM* b, size_t n) {
  std::vector<uint8_t> bytes(8 * n);
  EXPECT_GE(BN_bn2binpad(b, bytes.data(), static_cast<int>(bytes.size())), 0);
  Limbs a(n, 0);
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < 8; ++k) a[i] |= static_cast<Limb>(bytes[bytes.size() - 1 - 8 * i - k]) << (8 * k);
  return a;
}

enum class Modulus { Random, AllOnes, HalfPlusOne, LowLimbOne, SmallTopLimb };

Limbs MakeModulus(std::mt19937_64& rng, size_t n, Modulus shape) {
  Limbs m(n);
  for (auto& l : m) l = rng();
  switch (shape) {
    case Modulus::Random:
      m[n - 1] |= Limb{1} << 63;
      break;
    case Modulus::AllOnes:  // 2^(64 n) - 1
      for (auto& l : m) l = ~Limb{0};
      break;
    case Modulus::HalfPlusOne:  // 2^(64 n - 1) + 1
      for (auto& l : m) l = 0;
      m[n - 1] = Limb{1} << 63;
      break;
    case Modulus::LowLimbOne:  // -m^-1 mod 2^64 is all ones
      m[0] = 1;
      m[n - 1] |= Limb{1} << 63;
      break;
    case Modulus::SmallTopLimb:  // far below R: many results need the subtraction
      m[n - 1] = 1;
      break;
  }
  m[0] |= 1;
  return m;
}

class MontgomeryTest : public ::testing::Test {
 protected:
  std::mt19937_64 rng{0x6d6f6e74};
  bntest::BnCtx ctx{BN_CTX_new()};

  // A random value below m.
  Limbs Below(const Limbs& m) {
    bntest::Bn r = bntest::NewBn();
    bntest::Bn bm = ToBn(m);
    Limbs raw(m.size());
    for (auto& l : raw) l = rng();
    BN_mod(r.get(), ToBn(raw).get(), bm.get(), ctx.get());
    return FromBn(r.get(), m.size());
  }
};

TEST_F(MontgomeryTest, ProductsAndSquaresAgreeWithOpenSsl) {
  const size_t sizes[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33};
  const Modulus shapes[] = {Modulus::Random, Modulus::AllOnes, Modulus::HalfPlusOne,
                            Modulus::LowLimbOne, Modulus::SmallTopLimb};
  for (size_t n : sizes) {
    for (Modulus shape : shapes) {
      if (n == 1 && shape == Modulus::SmallTopLimb) continue;  // that would be 1
      SCOPED_TRACE(testing::Message() << "limbs " << n << " modulus shape " << static_cast<int>(shape));
      const Limbs m = MakeModulus(rng, n, shape);
      nnw::CMontgomery mont;
      mont.Init(m.data(), static_cast<uint32_t>(n));

      bntest::Bn bm = ToBn(m), r = bntest::NewBn(), rInv = bntest::NewBn();
      BN_set_bit(r.get(), static_cast<int>(64 * n));
      ASSERT_NE(BN_mod_inverse(rInv.get(), r.get(), bm.get(), ctx.get()), nullptr);

      // The edges (0, 1, m - 1, and for the all-ones modulus the all-ones
      // limbs below it), then random values.
      Limbs one(n, 0), top = m;
      one[0] = 1;
      top[0] -= 1;
      std::vector<Limbs> operands = {Limbs(n, 0), one, top};
      for (int i = 0; i < 12; ++i) operands.push_back(Below(m));

      Limbs got(n);
      bntest::Bn expect = bntest::NewBn();
      for (size_t i = 0; i < operands.size(); ++i) {
        const Limbs& a = operands[i];
        const Limbs& b = operands[(i * 7 + 3) % operands.size()];
        bntest::Bn ba = ToBn(a), bb = ToBn(b);

        mont.Mul(got.data(), a.data(), b.data());
        BN_mod_mul(expect.get(), ba.get(), bb.get(), bm.get(), ctx.get());
        BN_mod_mul(expect.get(), expect.get(), rInv.get(), bm.get(), ctx.get());
        ASSERT_EQ(got, FromBn(expect.get(), n)) << "product " << i;

        mont.Sqr(got.data(), a.data());
        BN_mod_mul(expect.get(), ba.get(), ba.get(), bm.get(), ctx.get());
        BN_mod_mul(expect.get(), expect.get(), rInv.get(), bm.get(), ctx.get());
        ASSERT_EQ(got, FromBn(expect.get(), n)) << "square " << i;

        // Into the domain and back.
        Limbs inDomain(n);
        mont.ToMont(inDomain.data(), a.data());
        mont.FromMont(got.data(), inDomain.data());
        ASSERT_EQ(got, a) << "round trip " << i;
      }
    }
  }
}

}  // namespace
