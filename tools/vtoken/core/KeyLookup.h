#pragma once
// Keys of the current DF's key files, as the key commands find them.

#include <cstdint>

#include "vtoken/core/CardOS.h"
#include "vtoken/core/CardTypes.h"
#include "vtoken/core/FileNode.h"
#include "vtoken/core/KeyFiles.h"

namespace vtoken {

// Private-key use (and key generation) with strict checks needs the user or
// the admin PIN verified in the current DF.
bool PinVerified(CCardOS& os);

// An EF of the current DF, not a DF.
SFileNode* KeyFileEF(CCardOS& os, uint16_t fid);
// The key of a public-key EF, or of a private-key EF (type 04) of the
// current DF; false when the file is missing, of another type or holds no key.
bool LoadPublicKey(CCardOS& os, uint16_t fid, SCardKey& key);
bool LoadPrivateKey(CCardOS& os, uint16_t fid, SCardKey& key);

// Writes a key form at the start of an EF and zeros the rest; false when the
// file is too small.
bool StoreKey(SFileNode& ef, ByteView form);

}  // namespace vtoken
