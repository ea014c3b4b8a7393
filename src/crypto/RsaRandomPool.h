#pragma once
// The random pool that feeds RSA key generation: a 128-bit state, stepped as
// a counter, whose MD5 digests are the output. It gives nothing until it has
// been seeded with SOFT_RSA_POOL_SEED_LEN bytes.

#include <cstdint>

#include "runtime/QvErrors.h"

inline constexpr uint32_t SOFT_RSA_POOL_SEED_LEN = 256;

struct SoftRsaRandomPool {
  uint32_t bytesNeeded;      // seed bytes still required before output
  uint8_t state[16];         // big-endian 128-bit number
  uint32_t outputAvailable;  // bytes at the end of output not yet handed out
  uint8_t output[16];
};

// An empty pool: bytesNeeded = SOFT_RSA_POOL_SEED_LEN, zero state, no output.
void RandomPoolInit(SoftRsaRandomPool* pool);

// Folds seed bytes into the state, state := (state + MD5(seed)) mod 2^128,
// and counts them against bytesNeeded.
void RandomPoolUpdate(SoftRsaRandomPool* pool, const uint8_t* pbSeed, uint32_t ulLen);

// Seeds the pool with SOFT_RSA_POOL_SEED_LEN bytes from the operating
// system's generator. When the generator fails the pool is left as it was
// (so still unseeded when it was) and the result is QVR_RSA_NEED_RANDOM.
QVRESULT RandomPoolSeed(SoftRsaRandomPool* pool);

// ulLen bytes of output; QVR_RSA_NEED_RANDOM while the pool is not seeded.
QVRESULT RandomPoolGenerateBytes(uint8_t* pbOut, uint32_t ulLen, SoftRsaRandomPool* pool);

// Wipes the whole pool.
void RandomPoolFinal(SoftRsaRandomPool* pool);
