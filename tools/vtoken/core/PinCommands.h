#pragma once
// The card's PIN, authentication and key-record commands: 00 84 challenge,
// 00 20 PIN information, 04 20 verify, 84 5E change, 84 24 unblock, 80 C2
// clear, 80 82 device authentication, 00 82 MF external authentication,
// 80 D4 key records and the device-authentication key.
// Returns false for a command of another family.

#include "vtoken/core/Apdu.h"
#include "vtoken/core/CardOS.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken {

bool HandlePinCommand(CCardOS& os, const CApdu& apdu, SReply& reply);

}  // namespace vtoken
