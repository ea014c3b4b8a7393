#pragma once
// The card's device-data commands: 80 32 / 80 30 device data, 80 26 total
// and free space.
// Returns false for a command of another family.

#include "vtoken/core/Apdu.h"
#include "vtoken/core/CardOS.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken {

bool HandleDataCommand(CCardOS& os, const CApdu& apdu, SReply& reply);

}  // namespace vtoken
