/*
 * Keeps the running state of one MD5 computation behind the ISoftHash interface, with input
 * accepted in pieces.
 */
#pragma once
// MD5 (RFC 1321), 16-byte digest.

#include <cstdint>

#include "crypto/SoftHash.h"

inline constexpr uint32_t MD5_DIGEST_LEN = 16;

class CMD5 final : public ISoftHash {
 public:
  CMD5();
  ~CMD5() override;
  // Not copyable, so a hash in progress cannot be duplicated.
  CMD5(const CMD5&) = delete;
  CMD5& operator=(const CMD5&) = delete;

  void Release() override;
  void Init() override;
  void Update(const uint8_t* pbData, uint32_t ulLen) override;
  void Final(uint8_t* pbDigest) override;

 private:
  void Wipe();

  uint32_t m_adwState[4];
  uint64_t m_ullCount;  // bytes hashed
  uint8_t m_abBuffer[64];
};
