#pragma once
// The software RSA core: key blocks, the raw public and private (CRT)
// operations, key generation with probable primes.
//
// Numbers in the key blocks are big-endian and right-aligned in their fields.
// The core's own result codes (QVR_RSA_*) reach the callers unchanged.

#include <cstdint>

#include "crypto/NN.h"
#include "crypto/RsaRandomPool.h"
#include "runtime/QvErrors.h"

inline constexpr QVRESULT QVR_RSA_DATA = 0x0401;         // input not below the modulus; no prime in range
inline constexpr QVRESULT QVR_RSA_MODULUS_LEN = 0x0407;  // modulus length outside 508..2048 bits
inline constexpr QVRESULT QVR_RSA_NEED_RANDOM = 0x0408;  // the random pool is not seeded

inline constexpr uint32_t SOFT_RSA_MIN_BITS = 508;
inline constexpr uint32_t SOFT_RSA_MAX_BITS = 2048;
inline constexpr uint32_t SOFT_RSA_MAX_LEN = (SOFT_RSA_MAX_BITS + 7) / 8;
inline constexpr uint32_t SOFT_RSA_MAX_PRIME_LEN = (SOFT_RSA_MAX_BITS + 15) / 16;

struct SoftRsaPublicKey {
  uint32_t bits;
  uint8_t modulus[SOFT_RSA_MAX_LEN];
  uint8_t exponent[SOFT_RSA_MAX_LEN];
};

struct SoftRsaPrivateKey {
  uint32_t bits;
  uint8_t modulus[SOFT_RSA_MAX_LEN];
  uint8_t publicExponent[SOFT_RSA_MAX_LEN];
  uint8_t exponent[SOFT_RSA_MAX_LEN];                       // d
  uint8_t prime[2][SOFT_RSA_MAX_PRIME_LEN];                 // p, q with p > q
  uint8_t primeExponent[2][SOFT_RSA_MAX_PRIME_LEN];         // d mod (p - 1), d mod (q - 1)
  uint8_t coefficient[SOFT_RSA_MAX_PRIME_LEN];              // q^-1 mod p
};

struct SoftRsaProtoKey {
  uint32_t bits;
  uint32_t useFermat4;  // non-zero: e = 65537, zero: e = 3
};

// out = in^e mod n as (bits + 7) / 8 bytes in outLen. An input not below the
// modulus (whatever its length) gives QVR_RSA_DATA.
QVRESULT RSAPublicBlock(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                        const SoftRsaPublicKey* key);

// out = in^d mod n by the Chinese remainder theorem, as (bits + 7) / 8 bytes.
// A key without its primes and CRT values gives QVR_INVALID_PARAM. When the
// key holds a public exponent the result is checked (out^e = in) before it
// is released, so an inconsistent key never yields a faulty output (which
// would reveal a factor); a failed check gives QVR_FAILED.
QVRESULT RSAPrivateBlock(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                         const SoftRsaPrivateKey* key);

// A key pair of proto->bits (508..2048) bits from the pool's bytes.
QVRESULT RSAGenerateKeys(SoftRsaPublicKey* publicKey, SoftRsaPrivateKey* privateKey,
                         const SoftRsaProtoKey* proto, SoftRsaRandomPool* pool);

// Trial division by the odd primes up to 8191, the Fermat test to base 2,
// then Miller-Rabin rounds (base 2 and bases from the operating system's
// generator), so that Fermat pseudoprimes such as Carmichael numbers are
// rejected while primes get the same answer as by the Fermat test alone.
bool ProbablePrime(const NN_DIGIT* a, uint32_t digits);

// a = the first probable prime of the walk b <= a <= c in steps of d, from a
// start drawn from the pool; none gives QVR_RSA_DATA.
QVRESULT GeneratePrime(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, const NN_DIGIT* d,
                       uint32_t digits, SoftRsaRandomPool* pool);
