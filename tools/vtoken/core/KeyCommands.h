#pragma once
// The card's key-pair and RSA commands: 80 CE key generation (into key
// files, or read out item by item), 80 C6 public-key operations (key file
// or external key, and the 80 C6 81 unwrap), 80 CA private-key operations
// (key file, external RSA and SM2 keys).
// Returns false for a command of another family.

#include "vtoken/core/Apdu.h"
#include "vtoken/core/CardOS.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken {

bool HandleKeyCommand(CCardOS& os, const CApdu& apdu, SReply& reply);

}  // namespace vtoken
