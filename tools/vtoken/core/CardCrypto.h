#pragma once
// The card's cryptography, on OpenSSL's libcrypto only: the virtual token
// never uses the library's own ciphers, so the two check each other.

#include <cstddef>
#include <cstdint>

#include "vtoken/core/CardTypes.h"

namespace vtoken::crypto {

// Two-key triple-DES (K1 K2 K1) in ECB mode; the input is a whole number of
// 8-byte blocks and the key 16 bytes. False on a bad length or a cipher failure.
bool Des3Ecb(ByteView key, ByteView in, Bytes& out, bool bEncrypt);

// Two-key triple-DES in CBC mode with an 8-byte IV, encrypting.
bool Des3CbcEncrypt(ByteView key, ByteView iv, ByteView in, Bytes& out);

// The secure-messaging MAC: the message, 0x80 and zeros up to a multiple of 8
// (a whole padding block when the message is already aligned), enciphered
// with two-key triple-DES CBC under the IV; the MAC is the first 4 bytes of
// the last block.
bool Des3Mac4(ByteView key, ByteView iv, ByteView message, uint8_t mac[4]);

// SM4 in ECB mode; the input is a whole number of 16-byte blocks.
bool Sm4Ecb(ByteView key, ByteView in, Bytes& out, bool bEncrypt);

// Block ciphers of the card's session keys. AES, ARIA and Camellia stand in
// for the card ciphers that have no public description.
enum class ECipher { DES, TDES2, TDES3, SM4, AES128, ARIA128, CAMELLIA128 };

size_t CipherKeyLen(ECipher cipher);
size_t CipherBlockLen(ECipher cipher);

// ECB and CBC over whole blocks; the key and IV lengths must be the
// cipher's. False on a bad length or a cipher failure.
bool CipherEcb(ECipher cipher, ByteView key, ByteView in, Bytes& out, bool bEncrypt);
bool CipherCbc(ECipher cipher, ByteView key, ByteView iv, ByteView in, Bytes& out, bool bEncrypt);

// SHA-1 digest (20 bytes).
Bytes Sha1(ByteView data);

// Card random bytes.
bool RandomBytes(uint8_t* p, size_t n);

// Clears key material so that the compiler cannot drop the stores.
void Wipe(void* p, size_t n);
inline void Wipe(Bytes& b) { Wipe(b.data(), b.size()); }

// Compares without an early exit.
bool EqualConstTime(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace vtoken::crypto
