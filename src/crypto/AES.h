#pragma once
// AES (FIPS 197) with 128-, 192- and 256-bit keys, in ECB and CBC mode,
// never padded.
//
// Two forms:
// - CAESKey holds the encryption and decryption schedules of one key, for
//   callers that run many blocks under it (the symmetric dispatch, the
//   engines, OFB keystream one block at a time). It takes whole blocks and
//   cannot fail once keyed; its block functions only read it, so threads
//   may share a keyed object.
// - AES{128,192,256}_{ECB,CBC} are the one-shot front ends: they check the
//   arguments, expand the key, run the blocks and wipe the schedules.
//
// Both use the processor's AES instructions when it has them (see
// CpuFeatures.h) and portable table code otherwise; the results are the same.

#include <cstddef>
#include <cstdint>

#include "runtime/QvErrors.h"

inline constexpr size_t kAESBlockSize = 16;

class CAESKey {
 public:
  CAESKey() = default;
  ~CAESKey() { Clear(); }
  CAESKey(const CAESKey&) = delete;
  CAESKey& operator=(const CAESKey&) = delete;

  // Expands a key of cbKey = 16, 24 or 32 bytes. Any other length answers
  // false and leaves the object unkeyed.
  [[nodiscard]] bool SetKey(const uint8_t* pbKey, size_t cbKey);
  // Wipes both schedules; the object is unkeyed again.
  void Clear();
  // 10, 12 or 14; 0 while unkeyed. Blocks must not be run unkeyed.
  int Rounds() const { return static_cast<int>(m_nRounds); }

  // One block of kAESBlockSize bytes; pbIn may equal pbOut.
  void EncryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const;
  void DecryptBlock(const uint8_t* pbIn, uint8_t* pbOut) const;

  // nBlocks whole blocks. Input and output are the same buffer or do not
  // overlap at all.
  void EncryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const;
  void DecryptECB(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut) const;
  // pbIV (kAESBlockSize bytes) holds the chaining value: it is read on entry
  // and, when nBlocks > 0, receives the last ciphertext block on return, so
  // a message split over several calls gives the result of one call.
  void EncryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const;
  void DecryptCBC(const uint8_t* pbIn, size_t nBlocks, uint8_t* pbOut, uint8_t* pbIV) const;

 private:
  // Round keys as little-endian words, so that their bytes lie in memory in
  // the order of the standard: round r is words 4r..4r+3. m_dk is the
  // schedule of the equivalent inverse cipher.
  alignas(16) uint32_t m_ek[60] = {};
  alignas(16) uint32_t m_dk[60] = {};
  uint32_t m_nRounds = 0;
};

// dwEncrypt non-zero encrypts, 0 decrypts; the key has 16, 24 or 32 bytes by
// function. ulLen must be a multiple of 16, else QVR_INVALID_PARAM with
// nothing written and the IV untouched; 0 does nothing. A null key, input,
// output or IV also answers QVR_INVALID_PARAM, touching nothing. Input and
// output may be the same buffer.
QVRESULT AES128_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut);
QVRESULT AES192_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut);
QVRESULT AES256_ECB(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut);
QVRESULT AES128_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut, uint8_t* pbIV);
QVRESULT AES192_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut, uint8_t* pbIV);
QVRESULT AES256_CBC(uint32_t dwEncrypt, const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen,
                    uint8_t* pbOut, uint8_t* pbIV);
