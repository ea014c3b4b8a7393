#pragma once
// Conversions between the card's key and cipher forms and the GM/T 0016
// structures, and the RSA private exponent of a card-generated key. None
// keeps state, takes a lock or logs.

#include <cstdint>

#include "runtime/QvErrors.h"
#include "skf.h"

// The only curve size the card handles (SM2).
inline constexpr uint32_t QV_ECC_BITS = 256;
// Card form of an SM2 public key: 'x' 20 X(32) 'y' 20 Y(32).
inline constexpr uint32_t QV_ECC_CARD_PUBKEY_LEN = 68;
// Card form of an SM2 cipher text: X(32) Y(32) C(n) hash(32).
inline constexpr uint32_t QV_ECC_CARD_CIPHER_OVERHEAD = 96;

// The blob as the card takes it: exactly ulOutLen == 68, BitLen 256, else
// QVR_INVALID_PARAM. Writes the last 32 bytes of each coordinate field.
QVRESULT EccPubKeyBlobToTLV(const ECCPUBLICKEYBLOB* pBlob, uint8_t* pbOut, uint32_t ulOutLen);

// The card's public key ('x', 2-byte length of which the low byte counts, X,
// then 'y', length, Y) into pBlob with BitLen 256 and both coordinates
// right-aligned. A wrong tag, a length above 64 or an item running past
// ulTlvLen gives QVR_KEY_FORMAT_ERROR; what was converted before the fault
// (BitLen, and X for a fault in the y item) stays written.
QVRESULT TLVToEccPubKeyBlob(const uint8_t* pbTlv, uint32_t ulTlvLen, ECCPUBLICKEYBLOB* pBlob);

// The card's SM2 cipher text into pBlob, which has ulBlobSize bytes of room
// (the fixed part and CipherLen bytes of cipher text). ulBits must be 256,
// ulCardLen at least 97 and at least 96 + ulCipherLen, and ulBlobSize must
// hold ulCipherLen cipher bytes, else QVR_INVALID_PARAM with nothing written.
QVRESULT CardEccCipherToBlob(uint32_t ulBits, ECCCIPHERBLOB* pBlob, uint32_t ulBlobSize,
                             const uint8_t* pbCard, uint32_t ulCardLen, uint32_t ulCipherLen);

// d = e^-1 mod (p - 1)(q - 1), for a key whose primes the card generated.
// p and q are big-endian of ulBits / 16 bytes, e big-endian of 4 bytes; pbD
// receives ulBits / 8 bytes, big-endian. ulBits must be 1024 or 2048, else
// QVR_INVALID_PARAM. An e without an inverse (or zero), or a p or q below 2,
// gives QVR_DATA_ERROR. A refusal writes nothing.
QVRESULT ComputeRSAPrivateExponent(uint8_t* pbD, const uint8_t* pbP, const uint8_t* pbQ,
                                   const uint8_t* pbE, uint32_t ulBits);
