/*
 * Fills buffers from the system's random generator and wipes memory in a way the compiler may not
 * optimise out.
 */
#include "platform/Random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

namespace plat {

bool RandomBytes(void* p, size_t n) {
  auto* out = static_cast<unsigned char*>(p);
  while (n > 0) {
    // Pieces of at most 1 MiB fit a ULONG whatever n is; 2.5 MiB takes three calls.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 20));
    if (BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    out += chunk;
    n -= chunk;
  }
  return true;
}

void SecureWipe(void* p, size_t n) {
  if (p != nullptr && n > 0) SecureZeroMemory(p, n);
}

}  // namespace plat
