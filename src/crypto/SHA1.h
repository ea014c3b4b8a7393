#pragma once
// SHA-1 (FIPS 180-4), 20-byte digest. Uses the CPU's SHA instructions when it
// has them (crypto/CpuFeatures.h).

#include <cstdint>

#include "crypto/SoftHash.h"

inline constexpr uint32_t SHA1_DIGEST_LEN = 20;

class CSHA1 final : public ISoftHash {
 public:
  CSHA1();
  ~CSHA1() override;
  CSHA1(const CSHA1&) = delete;
  CSHA1& operator=(const CSHA1&) = delete;

  void Release() override;
  void Init() override;
  void Update(const uint8_t* pbData, uint32_t ulLen) override;
  void Final(uint8_t* pbDigest) override;

 private:
  void Wipe();

  uint32_t m_adwState[5];
  uint64_t m_ullCount;  // bytes hashed
  uint8_t m_abBuffer[64];
};
