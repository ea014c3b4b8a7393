/*
 * Turns seed bytes into a repeatable byte stream. RandomPoolInit must come first, as it sets the
 * count of seed bytes still owed. RandomPoolUpdate, called directly or through RandomPoolSeed,
 * mixes a digest into the state and lowers that count. At zero, RandomPoolGenerateBytes starts
 * hashing the state block by block.
 */
#include "crypto/RsaRandomPool.h"

#include <cstring>

#include "crypto/MD5.h"
#include "crypto/Rsa.h"
#include "platform/Random.h"
#include "runtime/Log.h"

void RandomPoolInit(SoftRsaRandomPool* pool) {
  if (pool == nullptr) return;
  plat::SecureWipe(pool, sizeof(*pool));
  pool->bytesNeeded = SOFT_RSA_POOL_SEED_LEN;
}

void RandomPoolUpdate(SoftRsaRandomPool* pool, const uint8_t* pbSeed, uint32_t ulLen) {
  if (pool == nullptr || (pbSeed == nullptr && ulLen != 0)) return;
  uint8_t digest[MD5_DIGEST_LEN];
  CMD5 md5;
  md5.Init();
  md5.Update(pbSeed, ulLen);
  md5.Final(digest);

  unsigned carry = 0;
  // Byte 15 is the least significant, so the sum runs backwards: 0xF0 + 0x20 = 0x110 stores 0x10
  // and carries 1. The carry out of byte 0 is dropped.
  for (int i = 15; i >= 0; --i) {
    unsigned sum = pool->state[i] + digest[i] + carry;
    pool->state[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // Clamped because the count is unsigned: 300 bytes against 256 owed would otherwise wrap.
  pool->bytesNeeded = ulLen < pool->bytesNeeded ? pool->bytesNeeded - ulLen : 0;
  plat::SecureWipe(digest, sizeof(digest));
}

QVRESULT RandomPoolSeed(SoftRsaRandomPool* pool) {
  if (pool == nullptr) return QVR_INVALID_PARAM;
  uint8_t seed[SOFT_RSA_POOL_SEED_LEN];
  QVRESULT rv = QVR_OK;
  if (plat::RandomBytes(seed, sizeof(seed))) {
    RandomPoolUpdate(pool, seed, sizeof(seed));
  } else {
    rv = QVR_RSA_NEED_RANDOM;
    QVLOG_ERR("RandomPoolSeed failed. rv = 0x%08x", rv);
  }
  plat::SecureWipe(seed, sizeof(seed));
  return rv;
}

QVRESULT RandomPoolGenerateBytes(uint8_t* pbOut, uint32_t ulLen, SoftRsaRandomPool* pool) {
  if (pool == nullptr || (pbOut == nullptr && ulLen != 0)) return QVR_INVALID_PARAM;
  if (pool->bytesNeeded != 0) return QVR_RSA_NEED_RANDOM;
  // With 5 bytes left, a request for 20 copies those 5, then 15 of a new digest, and leaves 1.
  while (ulLen > pool->outputAvailable) {
    std::memcpy(pbOut, pool->output + 16 - pool->outputAvailable, pool->outputAvailable);
    pbOut += pool->outputAvailable;
    ulLen -= pool->outputAvailable;

    CMD5 md5;
    md5.Init();
    md5.Update(pool->state, sizeof(pool->state));
    md5.Final(pool->output);
    pool->outputAvailable = 16;

    // Step the state: the carry moves on while the byte just incremented was
    // zero before the increment. This is a full-period counter, kept as it
    // is so that a given seed always yields the same keys.
    for (int i = 15; i >= 0; --i) {
      // Trailing bytes 05 00 become 06 01, and 06 01 becomes 06 02.
      if (pool->state[i]++ != 0) break;
    }
  }
  std::memcpy(pbOut, pool->output + 16 - pool->outputAvailable, ulLen);
  pool->outputAvailable -= ulLen;
  return QVR_OK;
}

void RandomPoolFinal(SoftRsaRandomPool* pool) {
  if (pool != nullptr) plat::SecureWipe(pool, sizeof(*pool));
}
