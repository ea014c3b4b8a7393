#pragma once
// Conversions from the library's own codes to the GM/T 0016 ones.

#include <cstdint>

#include "runtime/QvErrors.h"

// Maps an internal result (QVR_* or a card status 0xC000xxxx) to a SAR code.
// 0 stays 0; SAR_USER_NOT_LOGGED_IN and SAR_APPLICATION_NOT_EXISTS, which
// object methods answer themselves, pass through; everything unknown becomes
// SAR_UNKNOWNERR.
uint32_t ConvertResultToSAR(QVRESULT result);

// Turns a GM/T 0016 access right (SECURE_*_ACCOUNT, combined by bit) into the
// card's access-condition byte. Unknown rights answer QVR_INVALID_PARAM and
// leave *pulCardAccess as it was.
QVRESULT ConvertOperationRights(uint32_t ulRights, uint32_t* pulCardAccess);
