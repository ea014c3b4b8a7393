/*
 * Builds card image options from the library's own key derivation and PIN settings, so that both
 * sides start from the same values.
 */
#include "vtoken/inproc/LibrarySeedKeys.h"

#include <string>

#include "crypto/SeedKey.h"
#include "platform/Settings.h"

namespace vtoken {

SSeedKeys LibrarySeedKeys() {
  SSeedKeys keys;
  DeriveBuiltinSeedKey(kSeedKeySelectorRecord, keys.k64.data(), 16);
  DeriveBuiltinSeedKey(kSeedKeySelectorExAuth, keys.k96.data(), 16);
  DeriveBuiltinSeedKey(kSeedKeySelectorTransport, keys.k112.data(), 16);
  return keys;
}

namespace {

// Reads the buffer as a C string: the text ends at the first zero byte, which the buffer must
// contain.
std::string PinText(const plat::CSecureBuffer& pin) { return reinterpret_cast<const char*>(pin.data()); }

}  // namespace

SImageOptions LibraryImageOptions(EGeneration generation) {
  SImageOptions options;
  options.generation = generation;
  options.seedKeys = LibrarySeedKeys();
  options.mfPin1 = PinText(plat::GetDefaultAdminPin());
  options.mfPin2 = PinText(plat::GetDefaultUserPin());
  return options;
}

}  // namespace vtoken
