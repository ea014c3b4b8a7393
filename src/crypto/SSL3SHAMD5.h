#pragma once
// The SSL 3.0 digest pair: MD5 and SHA-1 of the same data, 36 bytes (the MD5
// digest, then the SHA-1 digest).

#include <cstdint>

#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SoftHash.h"

inline constexpr uint32_t SSL3SHAMD5_DIGEST_LEN = MD5_DIGEST_LEN + SHA1_DIGEST_LEN;

class CSSL3SHAMD5 final : public ISoftHash {
 public:
  CSSL3SHAMD5();
  ~CSSL3SHAMD5() override = default;
  CSSL3SHAMD5(const CSSL3SHAMD5&) = delete;
  CSSL3SHAMD5& operator=(const CSSL3SHAMD5&) = delete;

  void Release() override;
  void Init() override;
  void Update(const uint8_t* pbData, uint32_t ulLen) override;
  void Final(uint8_t* pbDigest) override;

 private:
  CMD5 m_md5;
  CSHA1 m_sha1;
};
