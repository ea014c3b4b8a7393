#pragma once
// The one place a software block cipher is chosen by internal algorithm id.
// ECB when pbIV is null, else CBC with pbIV as the chaining value, which
// holds the last cipher block on return so that successive calls chain. No
// padding: ulLen is a whole number of the cipher's blocks. The key schedule
// is built on every call, so callers hand over whole runs, never one block
// at a time.

#include <cstdint>

#include "runtime/QvErrors.h"

// Ids without a software cipher (263 to 265, and every id outside 257 to 266)
// give QVR_NOT_SUPPORTED. A key shorter than the cipher needs gives
// QVR_INVALID_PARAM: 8 bytes for DES (257); 16 for triple DES (258 and 259
// alike, the key length deciding: 16 bytes are K1 K2 with K3 = K1, up to 24
// are K1 K2 K3 zero-filled, bytes past 24 are not read); exactly 16, 24 or 32
// for AES-128, -192, -256 (260 to 262); 16 for SM4 (266). Otherwise the
// cipher's result: 0, or its length error (SM4 answers QVR_FAILED, the others
// QVR_INVALID_PARAM).
QVRESULT SoftSymmEncrypt(uint32_t ulAlgId, const uint8_t* pbKey, uint32_t ulKeyLen,
                         const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut, uint8_t* pbIV);
QVRESULT SoftSymmDecrypt(uint32_t ulAlgId, const uint8_t* pbKey, uint32_t ulKeyLen,
                         const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut, uint8_t* pbIV);
