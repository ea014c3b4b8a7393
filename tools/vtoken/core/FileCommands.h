#pragma once
// The card's file commands: 00 A4 select, 00 B0 / 00 D6 / 04 B0 / 04 D6
// binary access, 80 34 file information, 80 A6 current DF, 80 E0 create,
// 80 EE delete and erase, 80 0E erase MF, 80 2A pre-create.
// Returns false for a command of another family.

#include "vtoken/core/Apdu.h"
#include "vtoken/core/CardOS.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken {

bool HandleFileCommand(CCardOS& os, const CApdu& apdu, SReply& reply);

}  // namespace vtoken
