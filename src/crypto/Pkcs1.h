#pragma once
// PKCS#1 v1.5 block formatting (RFC 8017) for raw RSA operations, and the
// DER DigestInfo that precedes a hash value in a PKCS#1 v1.5 signature.

#include <cstdint>

#include "runtime/QvErrors.h"

inline constexpr uint32_t PKCS1_BT_SIGN = 1;     // filler of 0xFF bytes
inline constexpr uint32_t PKCS1_BT_ENCRYPT = 2;  // filler of random non-zero bytes
inline constexpr uint32_t PKCS1_MIN_PAD = 11;    // bytes of a block that are not data

// Writes the k-byte block 00 || BT || filler (k - 3 - n bytes) || 00 || data.
// The type-2 filler comes from the operating system's generator, every zero
// byte drawn again. Results: QVR_INVALID_PARAM for a block type other than 1
// or 2, a null block, or null data with n > 0; QVR_DATA_ERROR when
// n > k - 11; QVR_FAILED when the generator fails. Nothing is written on
// failure.
QVRESULT Pkcs1V15Encode(const uint8_t* pbData, uint32_t ulDataLen, uint32_t ulBlockType,
                        uint32_t ulBlockLen, uint8_t* pbBlock);

// Extracts the data of a k-byte block of type BT into pbOut, *pulOutLen
// holding its capacity in and the data length out. Results:
// QVR_INVALID_PARAM for a block type other than 1 or 2, a null block, output
// or length, or ulBlockLen != ulK; QVR_DATA_ERROR for a block shorter than 2
// bytes, a first byte other than 00, a second byte other than BT, a type-1
// filler byte other than FF, or no 00 separator; QVR_BUFFER_TOO_SMALL when the
// data exceed the capacity (*pulOutLen then unchanged). The filler may be
// empty: 00 01 00 is a valid type-1 block without data.
QVRESULT Pkcs1V15Decode(const uint8_t* pbBlock, uint32_t ulBlockLen, uint32_t ulBlockType,
                        uint32_t ulK, uint8_t* pbOut, uint32_t* pulOutLen);

// Longest DigestInfo prefix (SHA-256).
inline constexpr uint32_t DIGESTINFO_MAX_PREFIX = 19;

// pbOut := DigestInfo prefix of the hash id || digest, *pulOutLen := its
// length. MD5 (1027), SHA-1 (1030) and SHA-256 (1031) have a prefix; every
// other id, SM3 and SSL3 MD5-SHA-1 among them, gets the bare digest. pbOut
// must hold DIGESTINFO_MAX_PREFIX + ulDigestLen bytes. *pulOutLen is set to 0
// first; a null digest, output or length gives QVR_INVALID_PARAM.
QVRESULT EncodeDigestInfo(uint32_t ulHashAlgID, const uint8_t* pbDigest, uint32_t ulDigestLen,
                          uint8_t* pbOut, uint32_t* pulOutLen);
