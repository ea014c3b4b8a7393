#include "crypto/CpuFeatures.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

CpuFeatures Detect() {
  CpuFeatures f;
  if (CryptoPortableForced()) return f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return f;
  // "AuthenticAMD", and "HygonGenuine" (built on AMD's family 17h).
  const bool amd = (ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163) ||
                   (ebx == 0x6f677948 && edx == 0x6e65476e && ecx == 0x656e6975);
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  const unsigned int baseFamily = (eax >> 8) & 0xf;
  const unsigned int family = baseFamily == 0xf ? baseFamily + ((eax >> 20) & 0xff) : baseFamily;
  f.bSsse3 = (ecx & bit_SSSE3) != 0;
  f.bSse41 = (ecx & bit_SSE4_1) != 0;
  bool pclmul = (ecx & bit_PCLMUL) != 0;
  f.bAesNi = (ecx & bit_AES) != 0 && pclmul;
  // AVX2 also needs the operating system to save the YMM registers.
  bool osYmm = false;
  if ((ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0) {
    unsigned int xcrLo = 0, xcrHi = 0;
    __asm__("xgetbv" : "=a"(xcrLo), "=d"(xcrHi) : "c"(0));
    osYmm = (xcrLo & 0x6) == 0x6;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    f.bAvx2 = osYmm && (ebx & bit_AVX2) != 0;
    f.bBmi1 = (ebx & bit_BMI) != 0;
    f.bBmi2 = (ebx & bit_BMI2) != 0;
    f.bAdx = (ebx & bit_ADX) != 0;
    // AMD cores before family 19h run PDEP and PEXT in microcode, a step per
    // mask bit.
    f.bFastBitDeposit = f.bBmi2 && !(amd && family < 0x19);
    f.bShaNi = (ebx & bit_SHA) != 0 && f.bSsse3 && f.bSse41;
  }
#endif
  return f;
}

}  // namespace

bool CryptoPortableForced() {
  const char* value = std::getenv(kCryptoPortableEnv);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

const CpuFeatures& GetCpuFeatures() {
  static const CpuFeatures features = Detect();
  return features;
}
