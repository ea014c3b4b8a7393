#pragma once
// The access code against which SKFI_Func hands out the service functions
// (formatting a token, resetting its card).
//
// It is the setting ServiceAccessCode, 32 hex digits (16 bytes), and by
// default the built-in code. The code is built afresh for every check in a
// buffer that is wiped afterwards, compared in constant time and never
// logged. A setting that is not 32 hex digits matches no code at all (logged
// as an error): a misconfigured setting never reopens the built-in code.

#include <cstdint>

inline constexpr const char* kServiceAccessCodeSetting = "ServiceAccessCode";
inline constexpr uint32_t kServiceAccessCodeLen = 16;

// Whether the caller's ulLen bytes are the access code. A null pbCode never is.
bool ServiceAccessCodeMatches(const uint8_t* pbCode, uint32_t ulLen);
