#pragma once
// SHA-256 (FIPS 180-4), 32-byte digest. Uses the CPU's SHA instructions when it
// has them (crypto/CpuFeatures.h).

#include <cstdint>

#include "crypto/SoftHash.h"

inline constexpr uint32_t SHA256_DIGEST_LEN = 32;

class CSHA256 final : public ISoftHash {
 public:
  CSHA256();
  ~CSHA256() override;
  CSHA256(const CSHA256&) = delete;
  CSHA256& operator=(const CSHA256&) = delete;

  void Release() override;
  void Init() override;
  void Update(const uint8_t* pbData, uint32_t ulLen) override;
  void Final(uint8_t* pbDigest) override;

 private:
  void Wipe();

  uint32_t m_adwState[8];
  uint64_t m_ullCount;  // bytes hashed
  uint8_t m_abBuffer[64];
};
