#pragma once
// Record key derivation: turns a seed, a selector code and an optional salt
// into a key of 8 to 32 bytes. It keys the enciphered records of the shared
// caches, the in-memory PIN copies, the transport keys of secure messaging,
// enciphered key writes and session-key import, the keys a token is formatted
// with and formatting's external authentication.
//
//   D = SM3(seed || selector as 4 bytes, least significant first || M || salt)
//   K[i] = seed[i mod seed length] XOR M[i], i = 0..15
//   E = SM4-CBC under K of D with a fixed IV (32 bytes)
//   key = the last output-length bytes of E
//
// M is the selector's 16-byte constant. The selector constants and the IV
// are fixed in the code and never change: every token formatted with these
// keys depends on them. The built-in seed is a setting (see GetBuiltinSeed).

#include <cstdint>

#include "platform/SecureBuffer.h"
#include "runtime/QvErrors.h"

// The two results of DeriveSeedKey besides success; they belong to it alone.
inline constexpr QVRESULT QVR_SEEDKEY_CIPHER_FAILED = 0xE0320001;
inline constexpr QVRESULT QVR_SEEDKEY_BAD_ARGUMENT = 0xE0320002;

inline constexpr uint32_t kSeedKeyMode = 1;
inline constexpr uint32_t kSeedKeyMinSeedLen = 8;
inline constexpr uint32_t kSeedKeyMaxSeedLen = 32;
inline constexpr uint32_t kSeedKeyMinSaltLen = 8;
inline constexpr uint32_t kSeedKeyMinOutLen = 8;
inline constexpr uint32_t kSeedKeyMaxOutLen = 32;

// The selectors in use (16, 32 and 48 are accepted as well).
inline constexpr uint32_t kSeedKeySelectorRecord = 64;      // cache records, key records
inline constexpr uint32_t kSeedKeySelectorKeyWrite = 80;    // enciphered key writes
inline constexpr uint32_t kSeedKeySelectorExAuth = 96;      // formatting's external authentication
inline constexpr uint32_t kSeedKeySelectorTransport = 112;  // PIN copies, secure messaging, import

// The built-in seed is 16 ASCII decimal digits, read from this setting; a
// value that is not exactly that is logged as an error and the compiled-in
// default is used. Neither the seed nor a derived key is ever logged.
inline constexpr uint32_t kBuiltinSeedLength = 16;
inline constexpr const char* kKeyDerivationSeedSetting = "KeyDerivationSeed";

// Arguments are checked in this order, the first failure answering
// QVR_SEEDKEY_BAD_ARGUMENT with the output untouched: seed null; seed length
// outside 8..32; a salt given with a length below 8 (a null salt is no salt,
// whatever its length); output null; output length outside 8..32; mode other
// than 1; selector not one of 16, 32, 48, 64, 80, 96, 112.
QVRESULT DeriveSeedKey(const uint8_t* pbSeed, uint32_t ulSeedLen, const uint8_t* pbSalt,
                       uint32_t ulSaltLen, uint32_t ulSelector, uint8_t* pbOut, uint32_t ulOutLen,
                       uint32_t ulMode);

// The built-in seed, kBuiltinSeedLength bytes.
plat::CSecureBuffer GetBuiltinSeed();

// DeriveSeedKey over the built-in seed without salt, as the library's own
// callers use it; the seed never leaves this call.
QVRESULT DeriveBuiltinSeedKey(uint32_t ulSelector, uint8_t* pbOut, uint32_t ulOutLen);
