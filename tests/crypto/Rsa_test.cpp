// The software RSA core: random pool, probable primes, key generation and the
// raw block operations, against OpenSSL and an independent model of the key
// generation (rsa_golden_key.py).

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BnOracle.h"
#include "crypto/NN.h"
#include "crypto/Rsa.h"
#include "crypto/RsaRandomPool.h"
#include "support/HexBytes.h"
#include "support/RsaKeyKit.h"

namespace {

using bntest::Bn;
using bntest::NewBn;
using qvtest::HexBytes;
using Bytes = std::vector<uint8_t>;
using bntest::BytesBn;
using KeyParts = qvtest::SRsaNumbers;

#ifdef NDEBUG
// Candidates for the comparison with BN_check_prime. The loop there takes them in turns of four:
// 400 makes 100 primes, 100 products of two primes and 200 random odd numbers.
constexpr int kSamples = 400;
#else
// The same split gives 15, 15 and 30.
constexpr int kSamples = 60;
#endif

Bytes Md5(const uint8_t* p, size_t n) {
  Bytes out(16);
  unsigned len = 0;
  EVP_Digest(p, n, out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// A pool seeded with the fixed test seed 00 01 .. FF through its own update.
SoftRsaRandomPool TestSeededPool() {
  SoftRsaRandomPool pool;
  RandomPoolInit(&pool);
  uint8_t seed[SOFT_RSA_POOL_SEED_LEN];
  for (uint32_t i = 0; i < sizeof(seed); ++i) seed[i] = static_cast<uint8_t>(i);
  RandomPoolUpdate(&pool, seed, sizeof(seed));
  return pool;
}

// ---- random pool ---------------------------------------------------------

TEST(RsaRandomPool, RefusesOutputUntilFullySeeded) {
  SoftRsaRandomPool pool;
  RandomPoolInit(&pool);
  EXPECT_EQ(pool.bytesNeeded, SOFT_RSA_POOL_SEED_LEN);
  uint8_t out[8];
  EXPECT_EQ(RandomPoolGenerateBytes(out, sizeof(out), &pool), QVR_RSA_NEED_RANDOM);

  // The pool counts seed bytes and does not judge them, so zeros serve here. One byte short of the
  // full length must still be refused, and the single byte after it opens the pool.
  uint8_t seed[SOFT_RSA_POOL_SEED_LEN] = {};
  RandomPoolUpdate(&pool, seed, SOFT_RSA_POOL_SEED_LEN - 1);
  EXPECT_EQ(RandomPoolGenerateBytes(out, sizeof(out), &pool), QVR_RSA_NEED_RANDOM);
  RandomPoolUpdate(&pool, seed, 1);
  EXPECT_EQ(RandomPoolGenerateBytes(out, sizeof(out), &pool), QVR_OK);

  RandomPoolFinal(&pool);
  // RandomPoolFinal has to clear the whole structure, counters and buffered output included, not
  // only the state.
  const SoftRsaRandomPool zero{};
  EXPECT_EQ(0, memcmp(&pool, &zero, sizeof(pool)));
}

// Each update adds the MD5 of its bytes to the state as a 128-bit number.
TEST(RsaRandomPool, UpdateAddsDigestToState) {
  SoftRsaRandomPool pool;
  RandomPoolInit(&pool);
  // sizeof counts the terminating zero as well: 17 and 18 bytes, so bytesNeeded drops by 35 in
  // total.
  const uint8_t a[] = "first seed chunk", b[] = "second seed chunk";
  RandomPoolUpdate(&pool, a, sizeof(a));
  RandomPoolUpdate(&pool, b, sizeof(b));
  EXPECT_EQ(pool.bytesNeeded, SOFT_RSA_POOL_SEED_LEN - sizeof(a) - sizeof(b));

  Bytes da = Md5(a, sizeof(a)), db = Md5(b, sizeof(b));
  Bn sum = NewBn(), mod = NewBn();
  BN_add(sum.get(), BytesBn(da.data(), 16).get(), BytesBn(db.data(), 16).get());
  // Drops a carry out of the top bit, since the state is only 16 bytes wide. The comparison also
  // shows that a new pool starts from state zero and keeps the number big-endian.
  BN_mask_bits(sum.get(), 128);
  EXPECT_EQ(bntest::BnBytes(sum.get(), 16), Bytes(pool.state, pool.state + 16));
}

// The output is MD5 of successive states, handed out across calls without
// losing or repeating a byte, and the state steps with the carry rule of the
// generator (a byte that was zero before its increment carries on).
TEST(RsaRandomPool, StreamIsDigestOfSteppedStates) {
  SoftRsaRandomPool pool{};
  // Setting the counter by hand opens the pool without an update, which would have changed the
  // state chosen for this test.
  pool.bytesNeeded = 0;
  pool.state[15] = 0xFE;
  // The step works from the last byte up. FE becomes FF; FF becomes 00 and stops there, because it
  // was not zero before. From all zeros each byte becomes 1 and carries on, giving 01 sixteen
  // times. An ordinary 128-bit counter would give other states from the third on.
  const Bytes states[] = {
      HexBytes("000000000000000000000000000000FE"), HexBytes("000000000000000000000000000000FF"),
      HexBytes("00000000000000000000000000000000"), HexBytes("01010101010101010101010101010101"),
  };
  Bytes expected;
  for (const Bytes& s : states) {
    Bytes d = Md5(s.data(), s.size());
    expected.insert(expected.end(), d.begin(), d.end());
  }

  Bytes got;
  // The cuts fall inside a digest, at its end and across two: 1 + 15 use up the first, 16 the
  // second, and 17 take the third plus one byte of the fourth. The request for 0 bytes must change
  // nothing, and the last 3 continue at offset 49.
  for (uint32_t chunk : {1u, 15u, 16u, 17u, 0u, 3u}) {
    uint8_t buf[32];
    ASSERT_EQ(RandomPoolGenerateBytes(buf, chunk, &pool), QVR_OK);
    got.insert(got.end(), buf, buf + chunk);
  }
  ASSERT_EQ(got.size(), 52u);
  EXPECT_EQ(got, Bytes(expected.begin(), expected.begin() + 52));
  // Four digests were made and the state steps after each, so it already stands at the fifth
  // value. Of their 64 bytes 52 were handed out, which leaves the 12 checked next.
  EXPECT_EQ(Bytes(pool.state, pool.state + 16), HexBytes("01010101010101010101010101010102"));
  EXPECT_EQ(pool.outputAvailable, 12u);
}

TEST(RsaRandomPool, SeedsFromTheOperatingSystem) {
  SoftRsaRandomPool a, b;
  RandomPoolInit(&a);
  RandomPoolInit(&b);
  ASSERT_EQ(RandomPoolSeed(&a), QVR_OK);
  ASSERT_EQ(RandomPoolSeed(&b), QVR_OK);
  EXPECT_EQ(a.bytesNeeded, 0u);
  uint8_t x[32], y[32];
  ASSERT_EQ(RandomPoolGenerateBytes(x, sizeof(x), &a), QVR_OK);
  ASSERT_EQ(RandomPoolGenerateBytes(y, sizeof(y), &b), QVR_OK);
  // Two pools that were seeded separately must not give the same stream.
  EXPECT_NE(0, memcmp(x, y, sizeof(x)));
  RandomPoolFinal(&a);
  RandomPoolFinal(&b);
}

// ---- probable primes -----------------------------------------------------

TEST(RsaPrimes, ProbablePrimeTable) {
  struct Case {
    // The least significant digit comes first: {1, 1} is 1 + 2^32.
    std::vector<NN_DIGIT> a;
    bool prime;
  };
  // 3, 5 and 8191 are small primes themselves, so trial division must not reject a number for
  // being divisible by itself. 8193 = 3 * 2731 is one that it has to reject.
  const Case cases[] = {
      {{3}, true},
      {{5}, true},
      {{8191}, true},
      {{8209}, true},        // the first prime above the trial divisors
      {{1}, false},          // 2^1 mod 1 = 0
      {{341}, false},        // 11 * 31, the smallest base-2 pseudoprime
      {{8193}, false},
      {{0xFFFFFFFB}, true},  // 2^32 - 5
      {{1, 1}, false},       // 2^32 + 1 = 641 * 6700417
      // 8287 * 16573 * 24859: a Carmichael number without a factor below
      // 8192, so it passes trial division and the Fermat test.
      {{0xEAF9C8B1, 0x31A}, false},
  };
  // The digit count is taken from the vector, so the one-digit and two-digit entries go through
  // the same call.
  for (const Case& c : cases) {
    EXPECT_EQ(ProbablePrime(c.a.data(), static_cast<uint32_t>(c.a.size())), c.prime)
        << bntest::Hex(c.a);
  }

  // The Carmichael number is indeed a Fermat liar for base 2.
  bntest::BnCtx ctx(BN_CTX_new());
  Bn n = bntest::ToBn(std::vector<NN_DIGIT>{0xEAF9C8B1, 0x31A}), two = NewBn(), r = NewBn();
  BN_set_word(two.get(), 2);
  // Computes 2^n mod n. The result 2 is what a prime would give, so the table's false for this
  // number needs a test that goes beyond base-2 Fermat.
  BN_mod_exp(r.get(), two.get(), n.get(), n.get(), ctx.get());
  EXPECT_TRUE(BN_is_word(r.get(), 2));
}

TEST(RsaPrimes, ProbablePrimeAgreesWithOpenSsl) {
  // This generator only picks the sizes, 2 to 16 digits. The numbers come from OpenSSL's own
  // generator and change from run to run, which is why a mismatch prints the number.
  std::mt19937_64 rng(0x5eed0002);
  bntest::BnCtx ctx(BN_CTX_new());
  for (int i = 0; i < kSamples; ++i) {
    uint32_t digits = 2 + static_cast<uint32_t>(rng() % 15);
    Bn b = NewBn();
    if (i % 4 == 0) {
      BN_generate_prime_ex(b.get(), static_cast<int>(32 * digits), 0, nullptr, nullptr, nullptr);
    } else if (i % 4 == 1) {
      // A product of two primes without small factors.
      Bn p = NewBn(), q = NewBn();
      // OpenSSL sets the two top bits of each prime, so the product of two halves of 16 * digits
      // bits fills all 32 * digits bits.
      BN_generate_prime_ex(p.get(), static_cast<int>(16 * digits), 0, nullptr, nullptr, nullptr);
      BN_generate_prime_ex(q.get(), static_cast<int>(16 * digits), 0, nullptr, nullptr, nullptr);
      BN_mul(b.get(), p.get(), q.get(), ctx.get());
    } else {
      // The top bit is set so that the highest digit is not zero, and the lowest bit so that the
      // number is odd: even candidates would test very little.
      BN_rand(b.get(), static_cast<int>(32 * digits), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    }
    std::vector<NN_DIGIT> a = bntest::FromBn(b.get(), digits);
    ASSERT_EQ(ProbablePrime(a.data(), digits), BN_check_prime(b.get(), ctx.get(), nullptr) == 1)
        << bntest::Hex(b.get());
  }
}

TEST(RsaPrimes, GeneratePrimeWalksToAPrimeInRange) {
  SoftRsaRandomPool pool = TestSeededPool();
  bntest::BnCtx ctx(BN_CTX_new());
  struct Range {
    std::vector<NN_DIGIT> b, c;
  };
  // With the low digit first, the second range runs from 2^63 to 2^64 - 1 and the third from 3 *
  // 2^126 to 2^128 - 1. The first is small enough to fit in a single digit.
  const Range ranges[] = {
      {{101}, {199}},
      {{0, 0x80000000}, {0xFFFFFFFF, 0xFFFFFFFF}},
      {{0, 0, 0, 0xC0000000}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
  };
  for (const Range& r : ranges) {
    uint32_t digits = static_cast<uint32_t>(r.b.size());
    // The numbers carry no length of their own: the result, both bounds and the value 2 must all
    // have exactly `digits` digits.
    std::vector<NN_DIGIT> a(digits), two(digits);
    two[0] = 2;
    ASSERT_EQ(GeneratePrime(a.data(), r.b.data(), r.c.data(), two.data(), digits, &pool), QVR_OK);
    // Both bounds are inclusive. The primality of the result is judged by OpenSSL and not by
    // ProbablePrime, which the generator might share.
    EXPECT_GE(NN_Cmp(a.data(), r.b.data(), digits), 0);
    EXPECT_LE(NN_Cmp(a.data(), r.c.data(), digits), 0);
    EXPECT_EQ(BN_check_prime(bntest::ToBn(a).get(), ctx.get(), nullptr), 1) << bntest::Hex(a);
  }
}

TEST(RsaPrimes, GeneratePrimeFailures) {
  SoftRsaRandomPool pool = TestSeededPool();
  // Ranges that hold no prime: one composite value, in one and two digits.
  const std::vector<NN_DIGIT> nine = {25}, fermat5 = {1, 1};
  std::vector<NN_DIGIT> a1(1), two1 = {2}, a2(2), two2 = {2, 0};
  EXPECT_EQ(GeneratePrime(a1.data(), nine.data(), nine.data(), two1.data(), 1, &pool), QVR_RSA_DATA);
  EXPECT_EQ(GeneratePrime(a2.data(), fermat5.data(), fermat5.data(), two2.data(), 2, &pool), QVR_RSA_DATA);

  SoftRsaRandomPool unseeded;
  RandomPoolInit(&unseeded);
  // There are plenty of primes between 101 and 199, so the error can only come from the unseeded
  // pool.
  const std::vector<NN_DIGIT> lo = {101}, hi = {199};
  EXPECT_EQ(GeneratePrime(a1.data(), lo.data(), hi.data(), two1.data(), 1, &unseeded), QVR_RSA_NEED_RANDOM);
}

// ---- key generation ------------------------------------------------------

// Every property a generated key must have, checked with OpenSSL.
void ExpectSoundKey(const SoftRsaPublicKey& pub, const SoftRsaPrivateKey& priv, uint32_t bits,
                    unsigned long e) {
  bntest::BnCtx ctx(BN_CTX_new());
  EXPECT_EQ(pub.bits, bits);
  EXPECT_EQ(priv.bits, bits);
  // The two blocks are compared over the whole field, leading zeros included.
  EXPECT_EQ(0, memcmp(pub.modulus, priv.modulus, sizeof(pub.modulus)));
  EXPECT_EQ(0, memcmp(pub.exponent, priv.publicExponent, sizeof(pub.exponent)));
  Bn n = BytesBn(priv.modulus, sizeof(priv.modulus));
  Bn be = BytesBn(pub.exponent, sizeof(pub.exponent));
  Bn d = BytesBn(priv.exponent, sizeof(priv.exponent));
  Bn p = BytesBn(priv.prime[0], sizeof(priv.prime[0]));
  Bn q = BytesBn(priv.prime[1], sizeof(priv.prime[1]));
  Bn dP = BytesBn(priv.primeExponent[0], sizeof(priv.primeExponent[0]));
  Bn dQ = BytesBn(priv.primeExponent[1], sizeof(priv.primeExponent[1]));
  Bn qInv = BytesBn(priv.coefficient, sizeof(priv.coefficient));

  // The product must have its top bit in place; a modulus one bit short would be a failure even if
  // the key worked.
  EXPECT_EQ(BN_num_bits(n.get()), static_cast<int>(bits));
  EXPECT_TRUE(BN_is_word(be.get(), e));
  // Generated keys keep the larger prime first, which private keys from elsewhere need not do.
  EXPECT_GT(BN_cmp(p.get(), q.get()), 0);
  EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1);

  Bn t = NewBn(), pm1 = NewBn(), qm1 = NewBn(), phi = NewBn();
  BN_mul(t.get(), p.get(), q.get(), ctx.get());
  EXPECT_EQ(BN_cmp(t.get(), n.get()), 0);
  BN_sub(pm1.get(), p.get(), BN_value_one());
  BN_sub(qm1.get(), q.get(), BN_value_one());
  BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get());
  // d has to invert e modulo (p - 1)(q - 1). That is stricter than RSA needs: a d reduced modulo
  // the least common multiple of p - 1 and q - 1 would decrypt correctly but generally fail here.
  BN_mod_mul(t.get(), d.get(), be.get(), phi.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(t.get()));
  // The CRT exponents are d reduced modulo p - 1 and q - 1, each in the slot of its own prime.
  BN_mod(t.get(), d.get(), pm1.get(), ctx.get());
  EXPECT_EQ(BN_cmp(t.get(), dP.get()), 0);
  BN_mod(t.get(), d.get(), qm1.get(), ctx.get());
  EXPECT_EQ(BN_cmp(t.get(), dQ.get()), 0);
  // The coefficient is the inverse of the second prime modulo the first.
  BN_mod_mul(t.get(), qInv.get(), q.get(), p.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(t.get()));

  qvtest::PkeyPtr key = qvtest::PkeyFromSoftKey(priv);
  // ASSERT leaves only this helper; the calling test goes on and is still marked as failed.
  ASSERT_TRUE(key);
  qvtest::PkeyCtxPtr check(EVP_PKEY_CTX_new(key.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
  EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
}

TEST(RsaKeyGen, RefusesLengthsOutOfRangeAndUnseededPools) {
  SoftRsaPublicKey pub;
  SoftRsaPrivateKey priv;
  SoftRsaRandomPool pool = TestSeededPool();
  // 507 and 2049 lie just outside the accepted range; its ends 508 and 2048 are generated in a
  // later test.
  for (uint32_t bits : {0u, 507u, 2049u, 4096u}) {
    SoftRsaProtoKey proto = {bits, 1};
    EXPECT_EQ(RSAGenerateKeys(&pub, &priv, &proto, &pool), QVR_RSA_MODULUS_LEN) << bits;
  }
  SoftRsaRandomPool unseeded;
  RandomPoolInit(&unseeded);
  SoftRsaProtoKey proto = {1024, 1};
  // 1024 bits is a valid length, so here it is the pool that gets refused.
  EXPECT_EQ(RSAGenerateKeys(&pub, &priv, &proto, &unseeded), QVR_RSA_NEED_RANDOM);
  EXPECT_EQ(RSAGenerateKeys(nullptr, &priv, &proto, &pool), QVR_INVALID_PARAM);
}

// Fed the fixed test seed through the pool's own update, the generator must
// reproduce the key of the independent model: this pins the draw order, the
// mapping of a draw into the search range and the walk.
TEST(RsaKeyGen, FixedSeedGivesGoldenKey) {
  SoftRsaRandomPool pool = TestSeededPool();
  SoftRsaPublicKey pub;
  SoftRsaPrivateKey priv;
  SoftRsaProtoKey proto = {512, 1};
  ASSERT_EQ(RSAGenerateKeys(&pub, &priv, &proto, &pool), QVR_OK);
  // Going through a number drops the leading zeros of the right-aligned field, so the expected
  // strings show only the digits of the value.
  auto hexOf = [](const uint8_t* p, size_t n) { return bntest::Hex(BytesBn(p, n).get()); };
  EXPECT_EQ(hexOf(pub.modulus, sizeof(pub.modulus)),
            "BA57F2EBB349F0E59619CE3251B2CF80D2B2DF275E4DA307AA3FB8032E5FDA06"
            "6A5AA9C280DD66745DA3A9073EBBDF1A0673C41F3A587CE7D477C98663676D11");
  EXPECT_EQ(hexOf(priv.exponent, sizeof(priv.exponent)),
            "080E1F392321F220EA912901B1D869F1E6A9C6CDBBDCDD4C4A86C09C9A979824"
            "15F3AF4359D571CB13D2E48F2E12D5F681CAC830EEDCB3CF17F84FC58312AE25");
  EXPECT_EQ(hexOf(priv.prime[0], 128), "E4AFDFD62981009BAAA67923A22B2180A0F3720797EFE28821D31BC6064351F7");
  EXPECT_EQ(hexOf(priv.prime[1], 128), "D0996B6652C557F943C10F88498514969E0AF09DA386A229DC71EAF189217737");
  EXPECT_EQ(hexOf(priv.primeExponent[0], 128), "C84CEB672F6F1853404313738C84EE913568458635241D6C53040F1D813AD1BD");
  EXPECT_EQ(hexOf(priv.primeExponent[1], 128), "CFFC28599DADA649A2849C380715E9B1436325060845F4EA48224D5F069B9781");
  EXPECT_EQ(hexOf(priv.coefficient, 128), "8F8F2AE2738609686D3F6A0EA6BBC392614F42C8F0C6F9A3E811761FCE2472A2");
  // The constants prove agreement with the model only; this also proves that the numbers form a
  // working key.
  ExpectSoundKey(pub, priv, 512, 65537);
}

TEST(RsaKeyGen, GeneratedKeysAreSoundAndDiffer) {
  struct Case {
    uint32_t bits;
    uint32_t useFermat4;
    unsigned long e;
  };
  // 508 bits occurs twice so that two keys of equal length can be compared. 509 is not a multiple
  // of 8 and is the one entry with useFermat4 = 0, which selects the exponent 3.
  const Case cases[] = {{508, 1, 65537}, {508, 1, 65537}, {509, 0, 3}, {1024, 1, 65537}, {2048, 1, 65537}};
  std::vector<Bytes> moduli;
  for (const Case& c : cases) {
    SoftRsaRandomPool pool;
    RandomPoolInit(&pool);
    ASSERT_EQ(RandomPoolSeed(&pool), QVR_OK);
    SoftRsaPublicKey pub;
    SoftRsaPrivateKey priv;
    SoftRsaProtoKey proto = {c.bits, c.useFermat4};
    ASSERT_EQ(RSAGenerateKeys(&pub, &priv, &proto, &pool), QVR_OK) << c.bits;
    // The finished key no longer depends on the pool, so it can be wiped before the checks.
    RandomPoolFinal(&pool);
    ExpectSoundKey(pub, priv, c.bits, c.e);
    if (c.e == 65537) {
      // 65537 is 01 00 01, right-aligned in the field.
      EXPECT_EQ(pub.exponent[SOFT_RSA_MAX_LEN - 3], 0x01);
      EXPECT_EQ(pub.exponent[SOFT_RSA_MAX_LEN - 2], 0x00);
      EXPECT_EQ(pub.exponent[SOFT_RSA_MAX_LEN - 1], 0x01);
    }
    for (const Bytes& m : moduli) EXPECT_NE(m, Bytes(pub.modulus, pub.modulus + SOFT_RSA_MAX_LEN));
    moduli.emplace_back(pub.modulus, pub.modulus + SOFT_RSA_MAX_LEN);

    // The raw operations invert each other on the new key.
    uint32_t len = (c.bits + 7) / 8;
    Bytes x(len, 0x5A), y(len), z(len);
    // Keeps x below n. A 508-bit modulus has a first byte of 08 to 0F, so a leading 5A would be
    // refused as too large.
    x[0] = 0;
    uint32_t outLen = 0;
    ASSERT_EQ(RSAPublicBlock(y.data(), &outLen, x.data(), len, &pub), QVR_OK);
    // The private operation takes the public result as input and must return x with its leading
    // zero byte.
    ASSERT_EQ(RSAPrivateBlock(z.data(), &outLen, y.data(), len, &priv), QVR_OK);
    EXPECT_EQ(z, x);
  }
}

// ---- raw block operations ------------------------------------------------

class RsaBlockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The keys are made once for the suite, and tests pick them by position: 0 has 1024 bits, 1
    // has 2048 and 2 has 1023. The last fills 128 bytes but leaves the top bit clear.
    for (unsigned bits : {1024u, 2048u, 1023u}) {
      qvtest::PkeyPtr key = qvtest::PkeyPtr(EVP_RSA_gen(bits));
      ASSERT_TRUE(key);
      // The numbers are read before the key moves into s_keys; afterwards key would be null. Both
      // vectors therefore keep the same order.
      s_parts.push_back(qvtest::NumbersOf(key.get()));
      s_keys.push_back(std::move(key));
    }
  }
  static void TearDownTestSuite() {
    // Releases the OpenSSL keys here and not during static destruction, when the library may
    // already be shutting down.
    s_keys.clear();
    s_parts.clear();
  }

  // Inputs for a key of `len` bytes: 0, 1, n - 1, values with leading zero
  // bytes and random values below n.
  static std::vector<Bytes> Inputs(const KeyParts& k) {
    size_t len = (k.bits + 7) / 8;
    std::vector<Bytes> in;
    in.emplace_back(len, 0);
    Bytes one(len, 0);
    one.back() = 1;
    in.push_back(one);
    Bn nm1 = BytesBn(k.n.data(), k.n.size());
    // n - 1 is the largest value that is still accepted.
    BN_sub_word(nm1.get(), 1);
    in.push_back(bntest::BnBytes(nm1.get(), len));
    Bytes lead(len, 0);
    // Three zero bytes in front test that short values come back padded to the full length.
    RAND_bytes(lead.data() + 3, static_cast<int>(len - 3));
    in.push_back(lead);
    for (int i = 0; i < 3; ++i) {
      Bytes r(len);
      RAND_bytes(r.data(), static_cast<int>(len));
      // Makes the first byte smaller than that of n, which puts the whole number below n: with
      // n[0] = C3, a drawn F0 becomes 2D. This needs n without leading zeros, or the remainder
      // would divide by zero.
      r[0] = static_cast<uint8_t>(r[0] % k.n[0]);
      in.push_back(r);
    }
    return in;
  }

  static std::vector<qvtest::PkeyPtr> s_keys;
  static std::vector<KeyParts> s_parts;
};
std::vector<qvtest::PkeyPtr> RsaBlockTest::s_keys;
std::vector<KeyParts> RsaBlockTest::s_parts;

TEST_F(RsaBlockTest, RawOperationsAgreeWithOpenSsl) {
  for (size_t i = 0; i < s_keys.size(); ++i) {
    const KeyParts& k = s_parts[i];
    SoftRsaPublicKey pub = qvtest::SoftPublicKeyOf(k);
    SoftRsaPrivateKey priv = qvtest::SoftPrivateKeyOf(k);
    const uint32_t len = (k.bits + 7) / 8;
    for (const Bytes& x : Inputs(k)) {
      Bytes out(len);
      uint32_t outLen = 0;
      ASSERT_EQ(RSAPublicBlock(out.data(), &outLen, x.data(), len, &pub), QVR_OK);
      EXPECT_EQ(outLen, len);
      // OpenSSL gets the same modulus-sized block without padding, so both sides compute plain x^e
      // mod n, and further down x^d mod n.
      EXPECT_EQ(out, qvtest::RsaRaw(s_keys[i].get(), x, false)) << k.bits;
      ASSERT_EQ(RSAPrivateBlock(out.data(), &outLen, x.data(), len, &priv), QVR_OK);
      EXPECT_EQ(outLen, len);
      EXPECT_EQ(out, qvtest::RsaRaw(s_keys[i].get(), x, true)) << k.bits;
    }
  }
}

// A key whose q is the larger prime (DER keys promise no order) gives the
// same results; so does a key without its public exponent, which skips the
// check.
TEST_F(RsaBlockTest, PrivateBlockWithSwappedPrimesOrNoExponent) {
  bntest::BnCtx ctx(BN_CTX_new());
  for (size_t i = 0; i < s_keys.size(); ++i) {
    KeyParts k = s_parts[i];
    KeyParts swapped = k;
    // The exponents must follow their primes. The coefficient cannot simply be kept: it was the
    // inverse of q modulo p, and the new order needs that of p modulo q.
    std::swap(swapped.p, swapped.q);
    std::swap(swapped.dP, swapped.dQ);
    Bn inv = NewBn();
    BN_mod_inverse(inv.get(), BytesBn(k.p.data(), k.p.size()).get(),
                   BytesBn(k.q.data(), k.q.size()).get(), ctx.get());
    swapped.qInv = bntest::BnBytes(inv.get());
    KeyParts noE = k;
    noE.e.clear();
    for (const KeyParts* variant : {&swapped, &noE}) {
      SoftRsaPrivateKey priv = qvtest::SoftPrivateKeyOf(*variant);
      const uint32_t len = (k.bits + 7) / 8;
      for (const Bytes& x : Inputs(k)) {
        Bytes out(len);
        uint32_t outLen = 0;
        ASSERT_EQ(RSAPrivateBlock(out.data(), &outLen, x.data(), len, &priv), QVR_OK);
        // The expected value comes from the unchanged key, as neither variant alters the private
        // operation mathematically.
        EXPECT_EQ(out, qvtest::RsaRaw(s_keys[i].get(), x, true)) << k.bits;
      }
    }
  }
}

TEST_F(RsaBlockTest, InputsNotBelowTheModulusAreRefused) {
  // The 2048-bit key, whose results fill 256 bytes.
  const KeyParts& k = s_parts[1];
  SoftRsaPublicKey pub = qvtest::SoftPublicKeyOf(k);
  SoftRsaPrivateKey priv = qvtest::SoftPrivateKeyOf(k);
  const uint32_t len = (k.bits + 7) / 8;
  Bytes n = k.n;
  Bytes nPlus = n;
  nPlus.back() ^= 1;  // n is odd: n - 1 + 2 = n + 1
  Bytes allOnes(len, 0xFF);

  // A value below n with non-zero bytes beyond every modulus width must not
  // be truncated into a small one.
  Bytes overlong(300, 0);
  // Cut down to its last 256 bytes, this 300-byte number would read as 5 and be accepted.
  overlong[0] = 0x01;
  overlong.back() = 0x05;
  // Leading zeros alone do not matter.
  Bytes padded(400, 0);
  padded.back() = 0x05;

  uint8_t out[SOFT_RSA_MAX_LEN];
  uint32_t outLen = 0;
  // n itself is the smallest value that has to be refused.
  for (const Bytes* in : {&n, &allOnes, &overlong}) {
    memset(out, 0xCC, sizeof(out));
    EXPECT_EQ(RSAPublicBlock(out, &outLen, in->data(), static_cast<uint32_t>(in->size()), &pub), QVR_RSA_DATA);
    EXPECT_EQ(RSAPrivateBlock(out, &outLen, in->data(), static_cast<uint32_t>(in->size()), &priv), QVR_RSA_DATA);
    EXPECT_EQ(out[0], 0xCC);
  }
  Bytes five(len, 0);
  five.back() = 5;
  EXPECT_EQ(RSAPublicBlock(out, &outLen, padded.data(), static_cast<uint32_t>(padded.size()), &pub), QVR_OK);
  // The 400-byte input must give the same result as 5 written in 256 bytes.
  EXPECT_EQ(Bytes(out, out + outLen), qvtest::RsaRaw(s_keys[1].get(), five, false));
  EXPECT_EQ(RSAPublicBlock(out, &outLen, nullptr, 4, &pub), QVR_INVALID_PARAM);
  EXPECT_EQ(RSAPublicBlock(out, nullptr, five.data(), len, &pub), QVR_INVALID_PARAM);
  EXPECT_EQ(RSAPrivateBlock(out, &outLen, five.data(), len, nullptr), QVR_INVALID_PARAM);
}

// Inconsistent CRT parts would give a result right modulo one prime only,
// which reveals the other: the check refuses it and nothing is written. A
// key without private parts is refused before any division.
TEST_F(RsaBlockTest, FaultyPrivateKeysAnswerCodes) {
  const KeyParts& k = s_parts[0];
  const uint32_t len = (k.bits + 7) / 8;
  // The first byte of a 1024-bit modulus is at least 80, so a leading 01 keeps x below n and no
  // refusal can be blamed on the input.
  Bytes x(len, 0x33);
  x[0] = 0x01;

  // Each call damages a fresh copy of the good key, so the faults do not add up. The marker bytes
  // at both ends of the result show whether anything was written.
  auto corrupt = [&](auto mutate) {
    SoftRsaPrivateKey priv = qvtest::SoftPrivateKeyOf(k);
    mutate(priv);
    uint8_t out[SOFT_RSA_MAX_LEN];
    memset(out, 0xCC, sizeof(out));
    uint32_t outLen = 0;
    QVRESULT rv = RSAPrivateBlock(out, &outLen, x.data(), len, &priv);
    EXPECT_EQ(out[0], 0xCC);
    EXPECT_EQ(out[len - 1], 0xCC);
    return rv;
  };
  // Single changed bits in one CRT number leave the key usable in form, so the fault only shows
  // when the result is raised to the public exponent and does not give x again.
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { p.primeExponent[0][127] ^= 2; }), QVR_FAILED);
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { p.primeExponent[1][100] ^= 1; }), QVR_FAILED);
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { p.coefficient[127] ^= 4; }), QVR_FAILED);
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { p.prime[1][127] ^= 2; }), QVR_FAILED);
  // Turns 65537 into 65539. The private numbers are intact here, but the check cannot tell which
  // side is wrong and must refuse.
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { p.publicExponent[SOFT_RSA_MAX_LEN - 1] = 3; }), QVR_FAILED);
  // p and q of another key: the recombined value exceeds the modulus.
  EXPECT_EQ(corrupt([&](SoftRsaPrivateKey& p) {
              SoftRsaPrivateKey other = qvtest::SoftPrivateKeyOf(s_parts[1]);
              memcpy(p.prime, other.prime, sizeof(p.prime));
              memcpy(p.primeExponent, other.primeExponent, sizeof(p.primeExponent));
              memcpy(p.coefficient, other.coefficient, sizeof(p.coefficient));
              // Without a public exponent the check is skipped, so this refusal has to come from
              // comparing the recombined value with the modulus.
              memset(p.publicExponent, 0, sizeof(p.publicExponent));
            }),
            QVR_FAILED);
  // From here on the numbers cannot be computed with at all, so the answer is QVR_INVALID_PARAM
  // and not QVR_FAILED. One missing prime is enough.
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { memset(p.prime, 0, sizeof(p.prime)); }), QVR_INVALID_PARAM);
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { memset(p.prime[1], 0, 128); }), QVR_INVALID_PARAM);
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { memset(p.coefficient, 0, 128); }), QVR_INVALID_PARAM);
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { memset(p.primeExponent, 0, sizeof(p.primeExponent)); }),
            QVR_INVALID_PARAM);
  // bits that cannot hold the modulus would truncate the result.
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { p.bits = 512; }), QVR_INVALID_PARAM);
  // 4096 is more than the longest supported key, and 0 would leave no room for a result.
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { p.bits = 4096; }), QVR_INVALID_PARAM);
  EXPECT_EQ(corrupt([](SoftRsaPrivateKey& p) { p.bits = 0; }), QVR_INVALID_PARAM);
}

}  // namespace
