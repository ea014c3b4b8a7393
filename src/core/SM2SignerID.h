#pragma once
// The SM2 signer-identity value of GM/T 0009 on a digest object:
//   Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA)
// with ENTL the bit length of ID as two big-endian bytes, a, b, xG, yG the
// recommended SM2 curve parameters of GM/T 0003 (32 bytes each) and xA, yA
// the signer's public key. An SM2 signature is made over SM3(Z || message).

#include <cstdint>

#include "runtime/QvErrors.h"

class IDigesBase;

inline constexpr uint32_t kSM2SignerZLen = 32;
// ENTL holds the ID's bit length in 16 bits.
inline constexpr uint32_t kSM2SignerIDMaxLen = 0xFFFF / 8;

// Computes Z into pbZ (kSM2SignerZLen bytes) with the digest object, which
// must be bound to a device, and leaves the object idle. pbXA and pbYA hold
// ulCoordLen (1 to 64) bytes each, big-endian; the ID has 1 to
// kSM2SignerIDMaxLen bytes. Bad arguments give QVR_INVALID_PARAM before the
// object is touched; the digest object's own failures pass through.
QVRESULT ComputeSM2SignerZ(IDigesBase* pDigest, const uint8_t* pbXA, const uint8_t* pbYA,
                           uint32_t ulCoordLen, const uint8_t* pbID, uint32_t ulIDLen,
                           uint8_t* pbZ);

// Computes Z, then starts a new SM3 digest on the object and feeds Z to it:
// the object is left in state 2, so the message may follow through Update
// and Final, or through one Digest, giving SM3(Z || message).
QVRESULT SM3InitWithSignerID(IDigesBase* pDigest, const uint8_t* pbXA, const uint8_t* pbYA,
                             uint32_t ulCoordLen, const uint8_t* pbID, uint32_t ulIDLen);
