/*
 * Fills buffers from the kernel's random source and wipes memory with explicit_bzero, which
 * compilers do not optimise away.
 */
#include "platform/Random.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace plat {

bool RandomBytes(void* p, size_t n) {
  auto* out = static_cast<unsigned char*>(p);
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A long request may be filled only in part.
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void SecureWipe(void* p, size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

}  // namespace plat
