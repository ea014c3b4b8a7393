#pragma once
// DES (FIPS 46-3) and triple-DES in EDE form (SP 800-67), in ECB and CBC
// mode, never padded.
//
// Keys: parity bits (the low bit of each byte) are ignored and weak keys are
// accepted, because the card protocol's keys are digest bytes. A triple-DES
// key is always 24 bytes K1 || K2 || K3; two-key triple-DES is K1 || K2 || K1.
// Encryption is E_K3(D_K2(E_K1(x))); CBC wraps the whole triple operation.
//
// Two forms:
// - CDESKey and CTDESKey hold the round keys of one key, for callers that
//   run many blocks under it (the symmetric dispatch, the engines). They take
//   whole blocks and cannot fail; their block functions only read them, so
//   threads may share a keyed object.
// - DES_ECB, DES_CBC, TDES_ECB and TDES_CBC are the one-shot front ends:
//   they check the arguments, expand the key, run the blocks and wipe the
//   round keys.

#include <cstddef>
#include <cstdint>

#include "runtime/QvErrors.h"

inline constexpr size_t kDESBlockSize = 8;
inline constexpr size_t kDESKeySize = 8;
inline constexpr size_t kTDESKeySize = 24;

class CDESKey {
 public:
  CDESKey() = default;
  // pbKey: kDESKeySize bytes.
  explicit CDESKey(const uint8_t* pbKey) { SetKey(pbKey); }
  ~CDESKey() { Clear(); }
  CDESKey(const CDESKey&) = delete;
  CDESKey& operator=(const CDESKey&) = delete;

  // Expands pbKey (kDESKeySize bytes).
  void SetKey(const uint8_t* pbKey);
  // Wipes the round keys.
  void Clear();

  // One block of kDESBlockSize bytes; pbIn may equal pbOut.
  void EncryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const;
  void DecryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const;

  // nBlocks whole blocks. Input and output are the same buffer or do not
  // overlap at all.
  void EncryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const;
  void DecryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const;
  // pbIV (kDESBlockSize bytes) holds the chaining value: it is read on entry
  // and, when nBlocks > 0, receives the last ciphertext block on return, so
  // a message split over several calls gives the result of one call.
  void EncryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const;
  void DecryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const;

 private:
  // 16 packed round keys, in encryption and decryption order.
  uint64_t m_ek[16] = {};
  uint64_t m_dk[16] = {};
};

class CTDESKey {
 public:
  CTDESKey() = default;
  // pbKey: kTDESKeySize bytes, K1 || K2 || K3.
  explicit CTDESKey(const uint8_t* pbKey) { SetKey(pbKey); }
  ~CTDESKey() { Clear(); }
  CTDESKey(const CTDESKey&) = delete;
  CTDESKey& operator=(const CTDESKey&) = delete;

  void SetKey(const uint8_t* pbKey);
  void Clear();

  // As CDESKey.
  void EncryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const;
  void DecryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const;
  void EncryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const;
  void DecryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const;
  void EncryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const;
  void DecryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const;

 private:
  // 48 rounds each: E1 D2 E3 for encryption, D3 E2 D1 for decryption.
  uint64_t m_ek[48] = {};
  uint64_t m_dk[48] = {};
};

// dwEncrypt non-zero encrypts, 0 decrypts. The length is passed by address
// and only read; it must be a multiple of 8, else QVR_INVALID_PARAM with
// nothing written and the IV untouched; 0 does nothing. A null key, input,
// length, output or IV also answers QVR_INVALID_PARAM, touching nothing.
// Input and output may be the same buffer.
QVRESULT DES_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn,
                 const uint32_t* pulLen, uint8_t* pbOut);
QVRESULT DES_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn,
                 const uint32_t* pulLen, uint8_t* pbOut, uint8_t* pbIV);
// pbKey: 24 bytes, K1 || K2 || K3.
QVRESULT TDES_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn,
                  const uint32_t* pulLen, uint8_t* pbOut);
QVRESULT TDES_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn,
                  const uint32_t* pulLen, uint8_t* pbOut, uint8_t* pbIV);
