// The multi-precision routines against OpenSSL's BIGNUM on random and shaped
// operands of every length up to the limit.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/NN.h"
#include "BnOracle.h"

namespace {

using bntest::Bn;
using bntest::FromBn;
using bntest::Hex;
using bntest::MakeOperand;
using bntest::NewBn;
using bntest::Shape;
using bntest::ToBn;
using Digits = std::vector<NN_DIGIT>;

// Fewer rounds in the unoptimised sanitizer build.
#ifdef NDEBUG
constexpr uint32_t kRounds = 4;
#else
// With one round, ModExpAgreesWithOpenSsl runs only its round 0 at each length.
constexpr uint32_t kRounds = 1;
#endif

class NNTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so the sequence starts from this seed every
  // time and a failure repeats whichever other tests run.
  std::mt19937_64 rng{0x5eed0001};
  bntest::BnCtx ctx{BN_CTX_new()};
};

TEST(NNBasics, SmallCases) {
  NN_DIGIT a[2];
  const uint8_t bytes[] = {0x01, 0x02, 0x03};
  // The bytes are big-endian while digit 0 is the least significant, so three bytes land in a[0]
  // and the unused upper digit is cleared.
  NN_Decode(a, 2, bytes, 3);
  EXPECT_EQ(a[0], 0x00010203u);
  EXPECT_EQ(a[1], 0u);

  uint8_t out[8];
  NN_Encode(out, 8, a, 2);
  const uint8_t expected[8] = {0, 0, 0, 0, 0, 0x01, 0x02, 0x03};
  EXPECT_EQ(0, memcmp(out, expected, 8));

  // Leading bytes that do not fit are dropped, digits that do not fit too.
  const uint8_t wide[] = {0xAA, 0xBB, 0x11, 0x22, 0x33, 0x44};
  NN_DIGIT one[1];
  NN_Decode(one, 1, wide, sizeof(wide));
  EXPECT_EQ(one[0], 0x11223344u);
  uint8_t narrow[3];
  NN_Encode(narrow, 3, one, 1);
  EXPECT_EQ(narrow[0], 0x22);
  EXPECT_EQ(narrow[2], 0x44);

  NN_DIGIT zero[2] = {0, 0}, unit[2] = {1, 0}, diff[2];
  // 0 - 1 wraps to 2^64 - 1 and reports a borrow. Adding 1 again, with diff as both input and
  // output, returns to 0 with a carry.
  EXPECT_EQ(NN_Sub(diff, zero, unit, 2), 1u);
  EXPECT_EQ(diff[0], 0xFFFFFFFFu);
  EXPECT_EQ(diff[1], 0xFFFFFFFFu);
  EXPECT_EQ(NN_Add(diff, diff, unit, 2), 1u);
  EXPECT_TRUE(NN_Zero(diff, 2));

  NN_DIGIT base[1] = {4}, exp[1] = {13}, mod[1] = {497}, r[1];
  // 4^13 is 67108864, which is 135027 * 497 + 445.
  NN_ModExp(r, base, exp, 1, mod, 1);
  EXPECT_EQ(r[0], 445u);
  NN_DIGIT exp0[1] = {0};
  NN_ModExp(r, base, exp0, 1, mod, 1);
  EXPECT_EQ(r[0], 1u);

  NN_DIGIT b17[1] = {17}, m3120[1] = {3120};
  // 17 * 2753 = 46801 = 15 * 3120 + 1, so 2753 is the inverse.
  NN_ModInv(r, b17, m3120, 1);
  EXPECT_EQ(r[0], 2753u);

  // lo has the larger low digit but the smaller high one, so a comparison that let the low digit
  // decide would get the order wrong.
  NN_DIGIT hi[2] = {0x00000001, 0x00000002}, lo[2] = {0xFFFFFFFF, 0x00000001};
  EXPECT_EQ(NN_Cmp(hi, lo, 2), 1);
  EXPECT_EQ(NN_Cmp(lo, hi, 2), -1);
  EXPECT_EQ(NN_Cmp(hi, hi, 2), 0);

  NN_DIGIT p[3];
  // Bit 33 is bit 1 of digit 1, hence the value 2. Bit 96 is the first one beyond three digits, so
  // that call leaves zero.
  NN_Assign2Exp(p, 33, 3);
  EXPECT_EQ(p[1], 2u);
  NN_Assign2Exp(p, 96, 3);
  EXPECT_TRUE(NN_Zero(p, 3));
  NN_DIGIT s[3] = {5, 7, 0};
  EXPECT_EQ(NN_Digits(s, 3), 2u);
  NN_AssignZero(s, 3);
  EXPECT_EQ(NN_Digits(s, 3), 0u);
}

TEST_F(NNTest, AddSubMultAgreeWithOpenSsl) {
  Bn expect = NewBn(), carry = NewBn();
  for (uint32_t len = 1; len <= MAX_NN_DIGITS; ++len) {
    for (Shape sb : bntest::kShapes) {
      for (Shape sc : {Shape::Random, Shape::AllOnes, Shape::TopDigitOne}) {
        Digits b = MakeOperand(rng, len, sb), c = MakeOperand(rng, len, sc);
        Bn bb = ToBn(b), bc = ToBn(c);
        Digits sum(len), diff(len), prod(2 * len);

        NN_DIGIT cy = NN_Add(sum.data(), b.data(), c.data(), len);
        BN_add(expect.get(), bb.get(), bc.get());
        // BN_add keeps the carry as an extra top bit, so the sum is split at 32 * len bits. For
        // one digit, 0xFFFFFFFF twice gives 0x1FFFFFFFE: carry 1 and digit 0xFFFFFFFE.
        // BN_mask_bits reports an error for a sum that is already shorter, but leaves its value as
        // it is.
        BN_rshift(carry.get(), expect.get(), 32 * static_cast<int>(len));
        BN_mask_bits(expect.get(), 32 * static_cast<int>(len));
        ASSERT_EQ(sum, FromBn(expect.get(), len)) << "len " << len;
        ASSERT_EQ(cy, BN_get_word(carry.get()));

        NN_DIGIT bw = NN_Sub(diff.data(), b.data(), c.data(), len);
        // The borrow must be 1 exactly when b is below c. The difference has then wrapped, so it
        // is checked by adding c back, which must restore b in either case.
        ASSERT_EQ(bw, BN_cmp(bb.get(), bc.get()) < 0 ? 1u : 0u);
        Digits back(len);
        NN_Add(back.data(), diff.data(), c.data(), len);
        ASSERT_EQ(back, b);

        NN_Mult(prod.data(), b.data(), c.data(), len);
        BN_mul(expect.get(), bb.get(), bc.get(), ctx.get());
        ASSERT_EQ(prod, FromBn(expect.get(), 2 * len)) << "len " << len;

        ASSERT_EQ(NN_Cmp(b.data(), c.data(), len), BN_cmp(bb.get(), bc.get()));
      }
    }
  }
}

TEST_F(NNTest, OutputsMayAliasInputs) {
  Digits b = MakeOperand(rng, 40, Shape::Random), d = MakeOperand(rng, 20, Shape::Random);
  Digits expect(20);
  NN_Mod(expect.data(), b.data(), 40, d.data(), 20);
  Digits work = b;
  NN_Mod(work.data(), work.data(), 40, d.data(), 20);
  // The remainder has only as many digits as the divisor, so just the first 20 digits of work are
  // compared.
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), work.begin()));

  Digits x = MakeOperand(rng, 20, Shape::Random);
  Digits prod(40);
  NN_Mult(prod.data(), x.data(), x.data(), 20);
  Digits sq = x;
  // A product of two 20-digit numbers needs 40 digits. The buffer therefore grows first, with both
  // operands in its low half where the result is going to be written.
  sq.resize(40);
  NN_Mult(sq.data(), sq.data(), sq.data(), 20);
  EXPECT_EQ(sq, prod);

  Digits e = MakeOperand(rng, 3, Shape::Random);
  Digits r1(20), r2 = x;
  NN_ModExp(r1.data(), x.data(), e.data(), 3, d.data(), 20);
  NN_ModExp(r2.data(), r2.data(), e.data(), 3, d.data(), 20);
  EXPECT_EQ(r1, r2);
}

// Dividend lengths around the divisor's, the longest ones, and dividends just
// around multiples of the divisor; shaped divisors reach the quotient-digit
// corrections of long division.
TEST_F(NNTest, DivAndModAgreeWithOpenSsl) {
  Bn q = NewBn(), r = NewBn(), t = NewBn();
  for (uint32_t dLen = 1; dLen <= MAX_NN_DIGITS; ++dLen) {
    for (Shape sd : bntest::kShapes) {
      Digits d = MakeOperand(rng, dLen, sd);
      Bn bd = ToBn(d);
      std::vector<uint32_t> cLens = {dLen, dLen + 1, 2 * dLen, MAX_NN_DIGITS2,
                                     1 + static_cast<uint32_t>(rng() % MAX_NN_DIGITS2)};
      // A dividend shorter than the divisor must give quotient 0 and come back unchanged as the
      // remainder.
      if (dLen > 1) cLens.push_back(dLen - 1);
      for (uint32_t cLen : cLens) {
        if (cLen > MAX_NN_DIGITS2) continue;
        for (Shape sc : {Shape::Random, Shape::AllOnes, Shape::TopBitOnly}) {
          Digits c = MakeOperand(rng, cLen, sc);
          Bn bc = ToBn(c);
          Digits quot(cLen), rem(dLen), modOnly(dLen);
          NN_Div(quot.data(), rem.data(), c.data(), cLen, d.data(), dLen);
          NN_Mod(modOnly.data(), c.data(), cLen, d.data(), dLen);
          BN_div(q.get(), r.get(), bc.get(), bd.get(), ctx.get());
          // FromBn pads with zeros to the requested length, so this also checks that the unused
          // high digits of the quotient were cleared.
          ASSERT_EQ(quot, FromBn(q.get(), cLen)) << Hex(c) << " / " << Hex(d);
          ASSERT_EQ(rem, FromBn(r.get(), dLen)) << Hex(c) << " / " << Hex(d);
          ASSERT_EQ(modOnly, rem);
        }
        // Just below and just above a multiple of the divisor.
        if (cLen >= dLen + 1) {
          // A factor of cLen - dLen digits keeps the product within cLen digits.
          Digits k = MakeOperand(rng, cLen - dLen, Shape::Random);
          Bn bk = ToBn(k), multiple = NewBn();
          BN_mul(multiple.get(), bk.get(), bd.get(), ctx.get());
          // With divisor 7 and factor 5 the dividends are 34, 35 and 36, giving 4 remainder 6, 5
          // remainder 0 and 5 remainder 1. A quotient digit that is off by one shows up here.
          for (int delta : {-1, 0, 1}) {
            BN_copy(t.get(), multiple.get());
            if (delta < 0) BN_sub_word(t.get(), 1);
            if (delta > 0) BN_add_word(t.get(), 1);
            if (BN_num_bytes(t.get()) > static_cast<int>(4 * cLen) || BN_is_negative(t.get())) continue;
            Digits c = FromBn(t.get(), cLen);
            Digits quot(cLen), rem(dLen);
            NN_Div(quot.data(), rem.data(), c.data(), cLen, d.data(), dLen);
            BN_div(q.get(), r.get(), t.get(), bd.get(), ctx.get());
            ASSERT_EQ(quot, FromBn(q.get(), cLen)) << Hex(c) << " / " << Hex(d);
            ASSERT_EQ(rem, FromBn(r.get(), dLen));
          }
        }
      }
    }
  }
}

// Operands whose first quotient-digit estimate survives the two-limb test and
// is still one too large, so the subtraction goes negative and the divisor is
// added back (the classic case, scaled to 64-bit limbs), plus variants.
TEST_F(NNTest, DivAddBackCases) {
  struct Case {
    Digits c, d;
  };
  // Two digits make one 64-bit limb, lowest first. In the first case the divisor is 2^191 + 1 and
  // the dividend 2^191 * (2^64 - 1). The leading limbs suggest the quotient digit 2^64 - 1, and
  // the divisor's second limb is 0, so the two-limb test does not lower it. The full product is
  // then 2^64 - 1 too large, and adding the divisor back gives the right digit, 2^64 - 2.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF}, {1, 0, 0, 0, 0, 0x80000000}},
      {{0, 0, 0, 0, 0, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF, 0}, {1, 0, 0, 0, 0, 0x80000000}},
      {{3, 0, 0, 0, 0, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF}, {5, 0, 0, 0, 0, 0x80000000}},
      {{0, 0, 0, 0, 0x80000000, 0x7FFFFFFF}, {1, 0, 0, 0x80000000}},
      {{0, 0, 0, 0xFFFFFFFE, 0, 0x80000000}, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0x80000000}},
      {{0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0x7FFFFFFF}, {1, 0, 0, 0, 0, 0, 0, 0x80000000}},
  };
  Bn q = NewBn(), r = NewBn();
  for (const Case& k : cases) {
    uint32_t cLen = static_cast<uint32_t>(k.c.size()), dLen = static_cast<uint32_t>(k.d.size());
    Digits quot(cLen), rem(dLen);
    NN_Div(quot.data(), rem.data(), k.c.data(), cLen, k.d.data(), dLen);
    BN_div(q.get(), r.get(), ToBn(k.c).get(), ToBn(k.d).get(), ctx.get());
    EXPECT_EQ(quot, FromBn(q.get(), cLen)) << Hex(k.c) << " / " << Hex(k.d);
    EXPECT_EQ(rem, FromBn(r.get(), dLen)) << Hex(k.c) << " / " << Hex(k.d);
  }
}

TEST_F(NNTest, ZeroDivisorGivesZeros) {
  // The outputs start as nines, so the zeros expected below must have been written by the calls.
  Digits c = {5, 6, 7}, d = {0, 0}, quot = {9, 9, 9}, rem = {9, 9};
  NN_Div(quot.data(), rem.data(), c.data(), 3, d.data(), 2);
  EXPECT_EQ(quot, (Digits{0, 0, 0}));
  EXPECT_EQ(rem, (Digits{0, 0}));
  Digits e = {3}, out = {9, 9};
  NN_ModExp(out.data(), c.data(), e.data(), 1, d.data(), 2);
  EXPECT_EQ(out, (Digits{0, 0}));
}

TEST_F(NNTest, ModMultAgreesWithOpenSsl) {
  Bn expect = NewBn();
  for (uint32_t len = 1; len <= MAX_NN_DIGITS; ++len) {
    for (Shape sd : bntest::kShapes) {
      // An all-ones c is the largest number of this length and so never below the modulus. This
      // holds NN_ModMult to accepting operands that are not reduced first.
      Digits b = MakeOperand(rng, len, Shape::Random), c = MakeOperand(rng, len, Shape::AllOnes);
      Digits d = MakeOperand(rng, len, sd), out(len);
      NN_ModMult(out.data(), b.data(), c.data(), d.data(), len);
      BN_mod_mul(expect.get(), ToBn(b).get(), ToBn(c).get(), ToBn(d).get(), ctx.get());
      ASSERT_EQ(out, FromBn(expect.get(), len)) << "len " << len;
    }
  }
}

// Odd moduli take the Montgomery path, even ones the division path; bases at
// or above the modulus, exponents from one digit to the full length, base 2
// (the probable-prime test's) and modulus 1.
TEST_F(NNTest, ModExpAgreesWithOpenSsl) {
  Bn expect = NewBn();
  for (uint32_t len = 1; len <= MAX_NN_DIGITS; ++len) {
    // Round 0 has a random modulus and a full-length exponent. Round 1 has a modulus with top
    // digit 1 and an all-ones base, round 2 a random modulus with base 2, and round 3 a top digit
    // of 1 with a random base. After round 0 the exponent length is random.
    for (uint32_t round = 0; round < kRounds; ++round) {
      for (bool odd : {true, false}) {
        Digits d = MakeOperand(rng, len, round % 2 == 0 ? Shape::Random : Shape::TopDigitOne);
        d[0] = odd ? (d[0] | 1) : (d[0] & ~1u);
        // Clearing the low bit turns a one-digit modulus of 1 into 0, which has no remainders to
        // compare, so 2 takes its place.
        if (NN_Zero(d.data(), len)) d[0] = 2;
        Digits b = MakeOperand(rng, len, round == 1 ? Shape::AllOnes : Shape::Random);
        uint32_t eLen = round == 0 ? len : 1 + static_cast<uint32_t>(rng() % len);
        Digits e = MakeOperand(rng, eLen, Shape::Random);
        if (round == 2) b.assign(len, 0), b[0] = 2;
        Digits out(len);
        NN_ModExp(out.data(), b.data(), e.data(), eLen, d.data(), len);
        BN_mod_exp(expect.get(), ToBn(b).get(), ToBn(e).get(), ToBn(d).get(), ctx.get());
        ASSERT_EQ(out, FromBn(expect.get(), len))
            << "len " << len << " odd " << odd << " round " << round;
      }
    }
  }

  // Exponent 1, 65537 and modulus 1.
  Digits d = MakeOperand(rng, 32, Shape::Random), b = MakeOperand(rng, 32, Shape::Random);
  d[0] |= 1;
  for (NN_DIGIT ev : {1u, 2u, 3u, 65537u}) {
    Digits e = {ev}, out(32);
    NN_ModExp(out.data(), b.data(), e.data(), 1, d.data(), 32);
    BN_mod_exp(expect.get(), ToBn(b).get(), ToBn(e).get(), ToBn(d).get(), ctx.get());
    EXPECT_EQ(out, FromBn(expect.get(), 32)) << ev;
  }
  // Modulo 1 every number is 0, so the result must be 0 and not the 1 that an exponentiation
  // usually starts from. The two-digit length makes the call use only the low two digits of b.
  Digits one = {1, 0}, e = {5}, out(2);
  NN_ModExp(out.data(), b.data(), e.data(), 1, one.data(), 2);
  EXPECT_EQ(out, (Digits{0, 0}));
}

TEST_F(NNTest, ModInvAndGcdAgreeWithOpenSsl) {
  Bn expect = NewBn(), g = NewBn();
  for (uint32_t len = 1; len <= MAX_NN_DIGITS; ++len) {
    for (Shape sc : {Shape::Random, Shape::TopBitOnly, Shape::AllOnes}) {
      Digits c = MakeOperand(rng, len, sc);
      // Modulo 1 the only residue is 0, so an inverse would tell nothing; 3 is used instead.
      if (NN_Digits(c.data(), len) == 1 && c[0] < 2) c[0] = 3;
      Bn bc = ToBn(c);
      Digits b;
      // An inverse exists only when b and c share no factor, so b is drawn again until OpenSSL
      // finds their gcd to be 1.
      for (;;) {
        b = MakeOperand(rng, len, Shape::Random);
        BN_gcd(g.get(), ToBn(b).get(), bc.get(), ctx.get());
        if (BN_is_one(g.get())) break;
      }
      Digits inv(len);
      NN_ModInv(inv.data(), b.data(), c.data(), len);
      ASSERT_NE(BN_mod_inverse(expect.get(), ToBn(b).get(), bc.get(), ctx.get()), nullptr);
      ASSERT_EQ(inv, FromBn(expect.get(), len)) << Hex(b) << " mod " << Hex(c);

      // A shared factor g: gcd(g x, g y).
      Digits f = MakeOperand(rng, (len + 2) / 3, Shape::Random);
      Digits x = MakeOperand(rng, len / 3 + 1, Shape::Random), y = MakeOperand(rng, len / 3 + 1, Shape::Random);
      Bn bx = NewBn(), by = NewBn();
      BN_mul(bx.get(), ToBn(f).get(), ToBn(x).get(), ctx.get());
      BN_mul(by.get(), ToBn(f).get(), ToBn(y).get(), ctx.get());
      // Only a length of 1 can end up here: both factors then have one digit, and their product
      // may need two. From length 2 on, the digits of the two factors add up to at most len.
      if (BN_num_bytes(bx.get()) > static_cast<int>(4 * len) ||
          BN_num_bytes(by.get()) > static_cast<int>(4 * len))
        continue;
      Digits u = FromBn(bx.get(), len), v = FromBn(by.get(), len), gcd(len);
      NN_Gcd(gcd.data(), u.data(), v.data(), len);
      // The expected value comes from OpenSSL and not from f, because x and y may have a further
      // factor in common.
      BN_gcd(expect.get(), bx.get(), by.get(), ctx.get());
      ASSERT_EQ(gcd, FromBn(expect.get(), len));
    }
  }
  // gcd(0, n) is n, and zero must be accepted in either position.
  Digits zero = {0, 0}, seven = {7, 0}, out(2);
  NN_Gcd(out.data(), zero.data(), seven.data(), 2);
  EXPECT_EQ(out, seven);
  NN_Gcd(out.data(), seven.data(), zero.data(), 2);
  EXPECT_EQ(out, seven);
}

}  // namespace
