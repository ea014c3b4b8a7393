#pragma once
// The card's SM2 commands: 00 CB signing with a key file, 80 E6 verification,
// 80 EA encryption (external key or key file), 80 E8 decryption (key file or
// external d, C2 in pieces; and the key-file form of the session-key
// import), and the key agreement 00 C7 (initiator's first step), 00 C8
// (responder) and 00 C9 (initiator's last step).
// Returns false for a command of another family.

#include "vtoken/core/Apdu.h"
#include "vtoken/core/CardOS.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken {

bool HandleEccCommand(CCardOS& os, const CApdu& apdu, SReply& reply);

}  // namespace vtoken
