#pragma once
// Instruction-set extensions the crypto code may use, detected once at run time.
//
// Setting the environment variable QVK5730_CRYPTO_PORTABLE to a value other
// than "0" turns every extension off, so that the portable code paths run
// (the test suite runs the crypto tests once that way). Code that needs an
// extension compiles it with a function-level target attribute and calls it
// only when the flag here is set; the rest of the build stays generic.

inline constexpr const char* kCryptoPortableEnv = "QVK5730_CRYPTO_PORTABLE";

struct CpuFeatures {
  bool bSsse3 = false;
  bool bSse41 = false;
  bool bAvx2 = false;
  bool bBmi1 = false;
  bool bBmi2 = false;
  bool bAdx = false;             // ADCX and ADOX
  bool bFastBitDeposit = false;  // PDEP and PEXT (BMI2) in a few cycles
  bool bAesNi = false;  // AES-NI with PCLMULQDQ
  bool bShaNi = false;  // SHA extensions
};

// The features of this CPU, all false when the portable paths are forced.
const CpuFeatures& GetCpuFeatures();

// True when QVK5730_CRYPTO_PORTABLE forces the portable paths.
bool CryptoPortableForced();
