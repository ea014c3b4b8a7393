#pragma once
// The seed keys and default PINs of a card that talks to this library. The
// card takes its K64, K96 and K112 as configuration and never derives them
// itself; this asks the library's own derivation (DeriveBuiltinSeedKey over
// the built-in seed setting, selectors 64, 96 and 112), so that a card made
// from these options holds what the library writes, formats with and talks
// secure messaging under. Its MF PIN records hold the PINs of the
// DefaultAdminPIN and DefaultUserPIN settings, as formatting writes them.
//
//   vtoken::CCard card(vtoken::LibraryImageOptions(vtoken::EGeneration::V1));

#include <string>

#include "vtoken/core/CardImage.h"

namespace vtoken {

// The three keys; a derivation that fails leaves its key zero (and fails
// the caller's test at its first secure exchange).
SSeedKeys LibrarySeedKeys();

// The default image's options with LibrarySeedKeys, the default PINs and the
// generation.
SImageOptions LibraryImageOptions(EGeneration generation = EGeneration::V2);

}  // namespace vtoken
