#pragma once
// The card's session-key, symmetric and digest commands: 80 A0 import and
// destroy, 80 A2 symmetric init and data (both forms), 80 BC the OFB stream,
// 80 C0 the card digest, and 80 D4 3C the key write under the transport key.
// Returns false for a command of another family.

#include <cstddef>
#include <cstdint>

#include "vtoken/core/Apdu.h"
#include "vtoken/core/CardOS.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken {

bool HandleSessionCommand(CCardOS& os, const CApdu& apdu, SReply& reply);

// The key length of a session-key card code; false for an unknown code.
// These codes are the session-key commands' own, not those of key records.
bool SessionKeyLength(uint8_t code, size_t& keyLen);

}  // namespace vtoken
