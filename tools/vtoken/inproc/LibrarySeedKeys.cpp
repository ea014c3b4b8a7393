#include "vtoken/inproc/LibrarySeedKeys.h"

#include "crypto/SeedKey.h"

namespace vtoken {

SSeedKeys LibrarySeedKeys() {
  SSeedKeys keys;
  DeriveBuiltinSeedKey(kSeedKeySelectorRecord, keys.k64.data(), 16);
  DeriveBuiltinSeedKey(kSeedKeySelectorExAuth, keys.k96.data(), 16);
  DeriveBuiltinSeedKey(kSeedKeySelectorTransport, keys.k112.data(), 16);
  return keys;
}

SImageOptions LibraryImageOptions(EGeneration generation) {
  SImageOptions options;
  options.generation = generation;
  options.seedKeys = LibrarySeedKeys();
  return options;
}

}  // namespace vtoken
