#pragma once
// The card's SM2 (GM/T 0003) on OpenSSL: signing on a given e, verification,
// encryption and decryption through OpenSSL's SM2, and the key agreement of
// part 3, which OpenSSL has no call for, on its EC primitives and SM3.
//
// Scalars are 32 bytes and points X || Y, 64 bytes, big-endian.

#include <cstddef>
#include <cstdint>

#include "platform/SecureBuffer.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken::crypto {

inline constexpr size_t SM2_SCALAR_LEN = 32;
inline constexpr size_t SM2_POINT_LEN = 64;
inline constexpr size_t SM2_HASH_LEN = 32;

// A point on the curve other than the point at infinity.
bool Sm2PointValid(ByteView xy);
// A private key in [1, n-2].
bool Sm2ScalarValid(ByteView d);
// d·G.
bool Sm2PublicFromPrivate(ByteView d, Bytes& xy);
// A fresh key pair.
bool Sm2Generate(plat::CSecureBuffer& d, Bytes& xy);

// r || s over e as given (no Z is prepended: e already is the digest).
bool Sm2Sign(ByteView d, ByteView e, Bytes& rs);
// bValid tells whether r || s signs e under the key; false on a failure to
// compute at all.
bool Sm2Verify(ByteView xy, ByteView e, ByteView rs, bool& bValid);

// C1 (X || Y) || C2 || C3, the card's output order. m is 1 byte or more.
bool Sm2Encrypt(ByteView xy, ByteView m, Bytes& c1c2c3);
// The plaintext of C1, C3 and C2; false when C1 is not a point, C3 does not
// match or the key is unusable.
bool Sm2Decrypt(ByteView d, ByteView c1, ByteView c3, ByteView c2, plat::CSecureBuffer& m);

// Z = SM3(ENTL || ID || a || b || xG || yG || x || y); id is at most 8191 bytes.
bool Sm2Z(ByteView id, ByteView xy, Bytes& z);

// An ephemeral key pair of the key agreement: r and R = r·G.
bool Sm2Ephemeral(plat::CSecureBuffer& r, Bytes& rPoint);

// One side of the GM/T 0003.3 key agreement (cofactor 1, w = 127):
// t = (d + x̄(R_own)·r) mod n, S = t·(P_peer + x̄(R_peer)·R_peer) and
// K = KDF(xS || yS || ZA || ZB, klen). Both sides compute the same S.
// False when a point is invalid or S is the point at infinity.
bool Sm2AgreedKey(ByteView d, ByteView r, ByteView rOwn, ByteView pPeer, ByteView rPeer,
                  ByteView za, ByteView zb, size_t klen, plat::CSecureBuffer& key);

}  // namespace vtoken::crypto
