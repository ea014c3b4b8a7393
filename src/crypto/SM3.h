#pragma once
// SM3 message digest (GM/T 0004): a plain context and the operations on it.
//
// The software hash class CSM3 and the record key derivation both drive a
// context through SM3Start, SM3Update and SM3Finish; SM3Compress is the bare
// compression function CF on one 64-byte block.

#include <cstdint>

#include "crypto/SoftHash.h"

inline constexpr uint32_t SM3_DIGEST_LEN = 32;
inline constexpr uint32_t SM3_BLOCK_LEN = 64;

struct SM3_CTX {
  uint32_t ulCountLow;   // message length in bytes, low half
  uint32_t ulCountHigh;  // high half, incremented when the low half wraps
  uint32_t V[8];         // chaining value
  uint8_t abBuffer[SM3_BLOCK_LEN];  // holds ulCountLow % 64 bytes
};

// Chaining value := IV, count := 0, buffer cleared.
void SM3Start(SM3_CTX* pCtx);

// Hashes ulLen more bytes; whole blocks are compressed straight from pbData.
void SM3Update(SM3_CTX* pCtx, const uint8_t* pbData, uint32_t ulLen);

// Pads, writes the 32-byte digest to pbDigest and wipes the context, which
// holds nothing usable afterwards until the next SM3Start.
void SM3Finish(SM3_CTX* pCtx, uint8_t* pbDigest);

// CF of GM/T 0004 on one block: updates V only, neither count nor buffer.
void SM3Compress(SM3_CTX* pCtx, const uint8_t* pbBlock);

// SM3 behind the software hash interface (id 1029).
class CSM3 final : public ISoftHash {
 public:
  CSM3();
  ~CSM3() override;
  CSM3(const CSM3&) = delete;
  CSM3& operator=(const CSM3&) = delete;

  void Release() override;
  void Init() override;
  void Update(const uint8_t* pbData, uint32_t ulLen) override;
  void Final(uint8_t* pbDigest) override;

 private:
  SM3_CTX m_ctx;
};
