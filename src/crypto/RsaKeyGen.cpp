// RSA key generation: the prime search and the probable-prime test.

#include <array>
#include <cassert>

#include "crypto/Rsa.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kSmallPrimeLimit = 8192;
constexpr uint32_t kSmallPrimeCount = 1027;  // the odd primes 3..8191

constexpr std::array<uint16_t, kSmallPrimeCount> MakeSmallPrimes() {
  std::array<bool, kSmallPrimeLimit> composite{};
  std::array<uint16_t, kSmallPrimeCount> primes{};
  uint32_t count = 0;
  for (uint32_t i = 3; i < kSmallPrimeLimit; i += 2) {
    if (composite[i]) continue;
    if (count < kSmallPrimeCount) primes[count] = static_cast<uint16_t>(i);
    ++count;
    for (uint32_t j = i * i; j < kSmallPrimeLimit; j += 2 * i) composite[j] = true;
  }
  return count == kSmallPrimeCount ? primes : std::array<uint16_t, kSmallPrimeCount>{};
}

constexpr std::array<uint16_t, kSmallPrimeCount> kSmallPrimes = MakeSmallPrimes();
static_assert(kSmallPrimes[0] == 3 && kSmallPrimes[kSmallPrimeCount - 1] == 8191,
              "the odd primes below 8192 are exactly 1027");

uint32_t ModSmall(const NN_DIGIT* a, uint32_t digits, uint32_t m) {
  uint64_t r = 0;
  for (uint32_t i = digits; i-- > 0;) r = (r << 32 | a[i]) % m;
  return static_cast<uint32_t>(r);
}

uint32_t BitLength(const NN_DIGIT* a, uint32_t digits) {
  digits = NN_Digits(a, digits);
  if (digits == 0) return 0;
  return 32 * digits - static_cast<uint32_t>(__builtin_clz(a[digits - 1]));
}

// Miller-Rabin rounds for a random candidate of this size, after FIPS 186-5
// appendix B: enough for an error probability below 2^-100.
uint32_t MillerRabinRounds(uint32_t bits) {
  if (bits >= 1024) return 5;
  if (bits >= 512) return 8;
  if (bits >= 256) return 16;
  return 40;
}

// A Miller-Rabin base in [2, a - 2] from the operating system's generator,
// never from the key-generation pool, so that a seeded pool yields the same
// candidates with or without these rounds. Should the generator fail, the
// odd primes serve as bases.
void DrawBase(NN_DIGIT* base, const NN_DIGIT* aMinus3, uint32_t digits, uint32_t round) {
  uint8_t bytes[4 * MAX_NN_DIGITS];
  NN_DIGIT raw[MAX_NN_DIGITS];
  NN_DIGIT two[MAX_NN_DIGITS];
  NN_AssignZero(two, digits);
  two[0] = 2;
  if (plat::RandomBytes(bytes, 4 * digits)) {
    NN_Decode(raw, digits, bytes, 4 * digits);
    NN_Mod(base, raw, digits, aMinus3, digits);
    NN_Add(base, base, two, digits);
  } else {
    NN_AssignZero(base, digits);
    base[0] = kSmallPrimes[round % kSmallPrimeCount];
  }
  plat::SecureWipe(bytes, sizeof(bytes));
  plat::SecureWipe(raw, sizeof(raw));
}

// Whether a (odd, above the small primes) passes the Miller-Rabin rounds for
// its size.
bool MillerRabin(const NN_DIGIT* a, uint32_t digits) {
  struct Work {
    NN_DIGIT one[MAX_NN_DIGITS], aMinus1[MAX_NN_DIGITS], aMinus3[MAX_NN_DIGITS];
    NN_DIGIT t[MAX_NN_DIGITS], base[MAX_NN_DIGITS], x[MAX_NN_DIGITS];
    ~Work() { plat::SecureWipe(this, sizeof(*this)); }
  } w;
  NN_AssignZero(w.one, digits);
  w.one[0] = 1;
  NN_Sub(w.aMinus1, a, w.one, digits);
  NN_Assign(w.aMinus3, w.aMinus1, digits);
  w.aMinus3[0] -= 2;  // a is odd and above 4: no borrow

  // a - 1 = 2^s t with t odd.
  uint32_t s = 0;
  while (((w.aMinus1[s / 32] >> (s % 32)) & 1) == 0) ++s;
  for (uint32_t i = 0; i < digits; ++i) {
    uint64_t lo = (s / 32 + i < digits) ? w.aMinus1[s / 32 + i] : 0;
    uint64_t hi = (s / 32 + i + 1 < digits) ? w.aMinus1[s / 32 + i + 1] : 0;
    w.t[i] = static_cast<NN_DIGIT>((hi << 32 | lo) >> (s % 32));
  }

  const uint32_t rounds = MillerRabinRounds(BitLength(a, digits));
  for (uint32_t round = 0; round < rounds; ++round) {
    if (round == 0) {
      NN_AssignZero(w.base, digits);
      w.base[0] = 2;
    } else {
      DrawBase(w.base, w.aMinus3, digits, round);
    }
    NN_ModExp(w.x, w.base, w.t, digits, a, digits);
    if (NN_Cmp(w.x, w.one, digits) == 0 || NN_Cmp(w.x, w.aMinus1, digits) == 0) continue;
    bool witness = true;
    for (uint32_t j = 1; j < s && witness; ++j) {
      NN_ModMult(w.x, w.x, w.x, a, digits);
      if (NN_Cmp(w.x, w.aMinus1, digits) == 0) witness = false;
      else if (NN_Cmp(w.x, w.one, digits) == 0) break;
    }
    if (witness) return false;
  }
  return true;
}

// The probabilistic stages, for a without a small factor: the Fermat test
// to base 2 (2^a mod a = 2), then Miller-Rabin, which also rejects the
// Carmichael numbers and other base-2 pseudoprimes that pass Fermat.
bool PassesProbabilisticTests(const NN_DIGIT* a, uint32_t digits) {
  digits = NN_Digits(a, digits);
  if (digits == 0) return false;
  NN_DIGIT two[MAX_NN_DIGITS], t[MAX_NN_DIGITS];
  NN_AssignZero(two, digits);
  two[0] = 2;
  NN_ModExp(t, two, a, digits, a, digits);
  bool probable = NN_Cmp(t, two, digits) == 0;
  plat::SecureWipe(t, sizeof(t));
  if (!probable) return false;
  // Even numbers that pass the Fermat test are composite (2 itself fails it).
  if ((a[0] & 1) == 0) return false;
  return MillerRabin(a, digits);
}

// The residues of the walk's candidate modulo every small prime, advanced
// with the step instead of dividing afresh: the same candidates are rejected
// as by trial division, at a fraction of the cost.
struct CSieve {
  uint16_t residue[kSmallPrimeCount];
  uint16_t step[kSmallPrimeCount];

  ~CSieve() { plat::SecureWipe(this, sizeof(*this)); }

  void Init(const NN_DIGIT* a, const NN_DIGIT* d, uint32_t digits) {
    for (uint32_t i = 0; i < kSmallPrimeCount; ++i) {
      residue[i] = static_cast<uint16_t>(ModSmall(a, digits, kSmallPrimes[i]));
      step[i] = static_cast<uint16_t>(ModSmall(d, digits, kSmallPrimes[i]));
    }
  }
  bool HasSmallFactor() const {
    for (uint32_t i = 0; i < kSmallPrimeCount; ++i) {
      if (residue[i] == 0) return true;
    }
    return false;
  }
  void Advance() {
    for (uint32_t i = 0; i < kSmallPrimeCount; ++i) {
      uint32_t r = residue[i] + step[i];
      residue[i] = static_cast<uint16_t>(r >= kSmallPrimes[i] ? r - kSmallPrimes[i] : r);
    }
  }
};

struct KeyGenWork {
  NN_DIGIT d[MAX_NN_DIGITS], dP[MAX_NN_DIGITS], dQ[MAX_NN_DIGITS], e[MAX_NN_DIGITS];
  NN_DIGIT n[MAX_NN_DIGITS2], p[MAX_NN_DIGITS], phi[MAX_NN_DIGITS2], pMinus1[MAX_NN_DIGITS];
  NN_DIGIT q[MAX_NN_DIGITS], qInv[MAX_NN_DIGITS], qMinus1[MAX_NN_DIGITS];
  NN_DIGIT low[MAX_NN_DIGITS], high[MAX_NN_DIGITS], step[MAX_NN_DIGITS], g[MAX_NN_DIGITS];
  ~KeyGenWork() { plat::SecureWipe(this, sizeof(*this)); }
};

// A prime of `bits` bits in [3 * 2^(bits - 2), 2^bits - 1] with gcd(p - 1, e)
// = 1, so that the product of two such primes has exactly their bits added.
QVRESULT GenerateKeyPrime(NN_DIGIT* prime, uint32_t bits, uint32_t digits, const NN_DIGIT* e,
                          SoftRsaRandomPool* pool, KeyGenWork& w) {
  NN_DIGIT one[MAX_NN_DIGITS];
  NN_AssignZero(one, digits);
  one[0] = 1;
  NN_Assign2Exp(w.low, bits - 1, digits);
  NN_Assign2Exp(w.g, bits - 2, digits);
  NN_Add(w.low, w.low, w.g, digits);
  NN_Assign2Exp(w.high, bits, digits);  // 0 when bits fill the digits: the
  NN_Sub(w.high, w.high, one, digits);  // subtraction then wraps to 2^bits - 1
  NN_AssignZero(w.step, digits);
  w.step[0] = 2;
  for (;;) {
    QVRESULT rv = GeneratePrime(prime, w.low, w.high, w.step, digits, pool);
    if (rv != QVR_OK) return rv;
    NN_Sub(w.g, prime, one, digits);
    NN_Gcd(w.g, w.g, e, digits);
    if (NN_Cmp(w.g, one, digits) == 0) return QVR_OK;
  }
}

}  // namespace

bool ProbablePrime(const NN_DIGIT* a, uint32_t digits) {
  assert(digits <= MAX_NN_DIGITS);
  for (uint32_t i = 0; i < kSmallPrimeCount; ++i) {
    // A one-digit number that is itself a small prime is prime.
    if (digits == 1 && a[0] == kSmallPrimes[i]) return true;
    if (ModSmall(a, digits, kSmallPrimes[i]) == 0) return false;
  }
  return PassesProbabilisticTests(a, digits);
}

QVRESULT GeneratePrime(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, const NN_DIGIT* d,
                       uint32_t digits, SoftRsaRandomPool* pool) {
  assert(digits >= 1 && digits <= MAX_NN_DIGITS);
  struct Work {
    uint8_t bytes[4 * MAX_NN_DIGITS];
    NN_DIGIT t[MAX_NN_DIGITS], u[MAX_NN_DIGITS], one[MAX_NN_DIGITS];
    ~Work() { plat::SecureWipe(this, sizeof(*this)); }
  } w;
  QVRESULT rv = RandomPoolGenerateBytes(w.bytes, 4 * digits, pool);
  if (rv != QVR_OK) {
    QVLOG_ERR("GeneratePrime failed. rv = 0x%08x", rv);
    return rv;
  }
  NN_Decode(a, digits, w.bytes, 4 * digits);

  // Map the draw into [b, c], then to the class 1 mod d.
  NN_AssignZero(w.one, digits);
  w.one[0] = 1;
  NN_Sub(w.t, c, b, digits);
  NN_Add(w.t, w.t, w.one, digits);
  NN_Mod(a, a, digits, w.t, digits);
  NN_Add(a, a, b, digits);
  NN_Mod(w.t, a, digits, d, digits);
  NN_Sub(a, a, w.t, digits);
  NN_Add(a, a, w.one, digits);
  if (NN_Cmp(a, b, digits) < 0) NN_Add(a, a, d, digits);
  if (NN_Cmp(a, c, digits) > 0) NN_Sub(a, a, d, digits);

  // Walk up by d to the first probable prime while a <= c - d.
  NN_Sub(w.u, c, d, digits);
  if (digits == 1) {
    // One-digit walks may meet the small primes themselves.
    for (;;) {
      if (ProbablePrime(a, digits)) return QVR_OK;
      if (NN_Cmp(a, w.u, digits) > 0) break;
      NN_Add(a, a, d, digits);
    }
  } else {
    CSieve sieve;
    sieve.Init(a, d, digits);
    for (;;) {
      if (!sieve.HasSmallFactor() && PassesProbabilisticTests(a, digits)) return QVR_OK;
      if (NN_Cmp(a, w.u, digits) > 0) break;
      NN_Add(a, a, d, digits);
      sieve.Advance();
    }
  }
  QVLOG_ERR("GeneratePrime failed. rv = 0x%08x", QVR_RSA_DATA);
  return QVR_RSA_DATA;
}

QVRESULT RSAGenerateKeys(SoftRsaPublicKey* publicKey, SoftRsaPrivateKey* privateKey,
                         const SoftRsaProtoKey* proto, SoftRsaRandomPool* pool) {
  if (publicKey == nullptr || privateKey == nullptr || proto == nullptr || pool == nullptr)
    return QVR_INVALID_PARAM;
  const uint32_t bits = proto->bits;
  if (bits < SOFT_RSA_MIN_BITS || bits > SOFT_RSA_MAX_BITS) {
    QVLOG_ERR("RSAGenerateKeys failed. rv = 0x%08x", QVR_RSA_MODULUS_LEN);
    return QVR_RSA_MODULUS_LEN;
  }
  const uint32_t nDigits = (bits + 31) / 32;
  const uint32_t pDigits = (nDigits + 1) / 2;
  const uint32_t pBits = (bits + 1) / 2;
  const uint32_t qBits = bits - pBits;

  KeyGenWork w;
  NN_AssignZero(w.e, nDigits);
  w.e[0] = proto->useFermat4 != 0 ? 65537 : 3;

  QVRESULT rv = GenerateKeyPrime(w.p, pBits, pDigits, w.e, pool, w);
  if (rv == QVR_OK) rv = GenerateKeyPrime(w.q, qBits, pDigits, w.e, pool, w);
  if (rv != QVR_OK) {
    QVLOG_ERR("RSAGenerateKeys failed. rv = 0x%08x", rv);
    return rv;
  }
  if (NN_Cmp(w.p, w.q, pDigits) < 0) {
    NN_Assign(w.g, w.p, pDigits);
    NN_Assign(w.p, w.q, pDigits);
    NN_Assign(w.q, w.g, pDigits);
  }

  NN_AssignZero(w.n, MAX_NN_DIGITS2);
  NN_AssignZero(w.phi, MAX_NN_DIGITS2);
  NN_Mult(w.n, w.p, w.q, pDigits);
  NN_ModInv(w.qInv, w.q, w.p, pDigits);
  NN_DIGIT one[MAX_NN_DIGITS];
  NN_AssignZero(one, pDigits);
  one[0] = 1;
  NN_Sub(w.pMinus1, w.p, one, pDigits);
  NN_Sub(w.qMinus1, w.q, one, pDigits);
  NN_Mult(w.phi, w.pMinus1, w.qMinus1, pDigits);
  NN_ModInv(w.d, w.e, w.phi, nDigits);
  NN_Mod(w.dP, w.d, nDigits, w.pMinus1, pDigits);
  NN_Mod(w.dQ, w.d, nDigits, w.qMinus1, pDigits);

  publicKey->bits = bits;
  NN_Encode(publicKey->modulus, sizeof(publicKey->modulus), w.n, nDigits);
  NN_Encode(publicKey->exponent, sizeof(publicKey->exponent), w.e, nDigits);
  privateKey->bits = bits;
  NN_Encode(privateKey->modulus, sizeof(privateKey->modulus), w.n, nDigits);
  NN_Encode(privateKey->publicExponent, sizeof(privateKey->publicExponent), w.e, nDigits);
  NN_Encode(privateKey->exponent, sizeof(privateKey->exponent), w.d, nDigits);
  NN_Encode(privateKey->prime[0], sizeof(privateKey->prime[0]), w.p, pDigits);
  NN_Encode(privateKey->prime[1], sizeof(privateKey->prime[1]), w.q, pDigits);
  NN_Encode(privateKey->primeExponent[0], sizeof(privateKey->primeExponent[0]), w.dP, pDigits);
  NN_Encode(privateKey->primeExponent[1], sizeof(privateKey->primeExponent[1]), w.dQ, pDigits);
  NN_Encode(privateKey->coefficient, sizeof(privateKey->coefficient), w.qInv, pDigits);
  return QVR_OK;
}
