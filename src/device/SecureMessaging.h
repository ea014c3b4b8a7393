#pragma once
// The cryptography of the card's protected commands: PIN keys, two-key
// triple-DES under a 16-byte key, and the 4-byte secure-messaging MAC.
//
//   PIN key   the first 16 bytes of SHA-1 of the PIN text (no terminator)
//   MAC       M || 80 || 00.. up to a multiple of 8 (a whole block 80 00..
//             when M is already a multiple of 8), enciphered with
//             triple-DES-CBC under the key with the 8-byte challenge as IV;
//             the first 4 bytes of the last block
//
// None keeps state, takes a lock or logs; temporaries are wiped.

#include <cstddef>
#include <cstdint>

#include "runtime/QvErrors.h"

inline constexpr uint32_t QV_SM_KEY_LEN = 16;
inline constexpr uint32_t QV_SM_BLOCK_LEN = 8;
inline constexpr uint32_t QV_SM_MAC_LEN = 4;
inline constexpr uint32_t QV_CHALLENGE_LEN = 8;
// The longest message SMComputeMac takes: a command header with 255 data
// bytes, or a reply of 256 bytes, with room to spare.
inline constexpr uint32_t QV_SM_MAX_MAC_INPUT = 504;

inline constexpr uint32_t QV_SM_DIGEST_LEN = 20;

// SHA-1 of ulLen bytes into pbDigest (QV_SM_DIGEST_LEN bytes).
void SMDigest(const uint8_t* pbData, size_t ulLen, uint8_t* pbDigest);
// The first QV_SM_KEY_LEN bytes of SHA-1 of ulLen bytes.
void SMDigestKey(const uint8_t* pbData, size_t ulLen, uint8_t* pbKey);

// Two-key triple-DES in ECB mode of ulLen bytes, a multiple of 8; pbOut may
// be pbIn. QVR_INVALID_PARAM for another length.
QVRESULT SMEncrypt(const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut);
QVRESULT SMDecrypt(const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut);

// The MAC of ulLen message bytes into pbMac (QV_SM_MAC_LEN bytes).
// QVR_INVALID_PARAM when the message is longer than QV_SM_MAX_MAC_INPUT.
QVRESULT SMComputeMac(const uint8_t* pbKey, const uint8_t* pbIV, const uint8_t* pbMsg,
                      uint32_t ulLen, uint8_t* pbMac);

// Whether n bytes are equal, in time that does not depend on where they differ.
bool SMEqualConstTime(const uint8_t* pbA, const uint8_t* pbB, uint32_t n);

// Wipes a buffer of secrets when the scope ends, whichever way it ends.
class CWipeOnExit {
 public:
  CWipeOnExit(void* p, size_t n) : m_p(p), m_n(n) {}
  ~CWipeOnExit();
  CWipeOnExit(const CWipeOnExit&) = delete;
  CWipeOnExit& operator=(const CWipeOnExit&) = delete;

 private:
  void* m_p;
  size_t m_n;
};
