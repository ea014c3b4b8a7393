#pragma once
// Randomness and wiping for key material, PINs and seeds.

#include <cstddef>

namespace plat {

// Fills p with n bytes from the operating system's generator. False when the
// generator fails; the buffer content is then unspecified.
bool RandomBytes(void* p, size_t n);

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void SecureWipe(void* p, size_t n);

}  // namespace plat
