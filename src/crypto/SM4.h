#pragma once
// SM4 (GM/T 0002): 16-byte blocks under a 16-byte key, in ECB and CBC mode,
// never padded.
//
// Two forms:
// - CSM4Key holds the round keys of one key, for callers that run many blocks
//   under it (the symmetric dispatch, the engines, OFB keystream one block at
//   a time). It takes whole blocks and cannot fail; its block functions
//   only read it, so threads may share a keyed object.
// - SM4_ECB and SM4_CBC are the one-shot front ends: they check the
//   arguments, expand the key, run the blocks and wipe the round keys.

#include <cstddef>
#include <cstdint>

#include "runtime/QvErrors.h"

inline constexpr size_t kSM4BlockSize = 16;
inline constexpr size_t kSM4KeySize = 16;

class CSM4Key {
 public:
  CSM4Key() = default;
  // pbKey: kSM4KeySize bytes.
  explicit CSM4Key(const uint8_t* pbKey) { SetKey(pbKey); }
  ~CSM4Key() { Clear(); }
  CSM4Key(const CSM4Key&) = delete;
  CSM4Key& operator=(const CSM4Key&) = delete;

  // Expands pbKey (kSM4KeySize bytes) into the round keys.
  void SetKey(const uint8_t* pbKey);
  // Wipes the round keys.
  void Clear();

  // One block of kSM4BlockSize bytes; pbIn may equal pbOut.
  void EncryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const;
  void DecryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const;

  // nBlocks whole blocks. Input and output are the same buffer or do not
  // overlap at all.
  void EncryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const;
  void DecryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const;
  // pbIV (kSM4BlockSize bytes) holds the chaining value: it is read on entry
  // and, when nBlocks > 0, receives the last ciphertext block on return, so
  // a message split over several calls gives the result of one call.
  void EncryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const;
  void DecryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const;

 private:
  uint32_t m_rk[32] = {};
  // The round keys in the spread form of the x86-64 CBC encryption chain
  // and the XORs of neighbours it uses (set only where that path runs).
  uint64_t m_rkSpread[65] = {};
};

// dwEncrypt non-zero encrypts, 0 decrypts. ulLen must be a multiple of 16,
// else QVR_FAILED with nothing written and the IV untouched; 0 does nothing.
// A null key, input, output or IV answers QVR_INVALID_PARAM, touching nothing.
// Input and output may be the same buffer.
QVRESULT SM4_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                 uint8_t* pbOut);
QVRESULT SM4_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                 uint8_t* pbOut, uint8_t* pbIV);
