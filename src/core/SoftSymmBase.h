#pragma once
// The software symmetric engine: DES, two- and three-key triple-DES,
// AES-128/192/256 and SM4 in ECB, CBC and OFB, ciphered in the process.
//
// SetKey expands the key once into the cipher's key object; every later run
// uses that schedule, so no update re-expands the key and nothing is
// allocated on the cipher path. OFB is built here on the block function:
// keystream blocks chain from the IV, and the unused bytes of the last one
// carry over to the next call.
//
// Lengths set by SetKey (key / block / IV): 257 8/8/8, 258 16/8/8 (K1 K2 K1),
// 259 24/8/8, 260 16/16/16, 261 24/16/16, 262 32/16/16, 266 16/16/16; any
// other algorithm QVR_ALG_INVALID. SetKey and DestroyKey end a running
// operation. The mode is taken at EncryptInit/DecryptInit and holds for the
// operation; the padding is read when it matters.

#include <cstdint>

#include "core/SymmBase.h"
#include "crypto/AES.h"
#include "crypto/DES.h"
#include "crypto/SM4.h"

class CSoftSymmBase final : public CSymmBase {
 public:
  // Bytes the work buffer holds: held bytes, OFB keystream and the scratch
  // of an in-place final.
  static constexpr uint32_t kWorkLen = 4096;

  CSoftSymmBase() = default;
  ~CSoftSymmBase() override;

  QVRESULT DestroyKey() override;
  bool IsKeySet() const override { return m_ulKeyLen != kSymmUnset; }
  QVRESULT SetKey(uint32_t ulAlgID, const uint8_t* pbKey) override;

  QVRESULT EncryptInit() override;
  QVRESULT DecryptInit() override;

 private:
  enum class ECipher : uint8_t { kNone, kDES, kTDES, kAES, kSM4 };

  QVRESULT Init(uint32_t ulState);
  // Key, schedules and lengths back to "not set"; the operation ends.
  void ForgetKey();

  // The hooks of the operation flow (core/SymmBase.h); none of them fails.
  void EndOperation() override;
  uint8_t* WorkBuffer() override { return m_abWork; }
  QVRESULT CipherHeldAndInput(bool bEncrypt, const uint8_t* pbIn, uint32_t ulInLen,
                              uint8_t* pbOut, uint32_t cbOut) override;
  // Pads at pbLast itself.
  QVRESULT EncipherPadded(uint8_t* pbLast, uint32_t ulLen, uint8_t* pbOut) override;
  QVRESULT DecipherHeldBlock() override;
  // OFB is its own inverse: bEncrypt does not matter, and the keystream is
  // always kept (EndOperation wipes it).
  QVRESULT CipherStream(bool bEncrypt, bool bMore, const uint8_t* pbIn, uint32_t ulLen,
                        uint8_t* pbOut) override;
  // Behind the held bytes in the work buffer when it fits.
  uint8_t* FinalScratch(uint32_t ulLen) override;
  // Deciphers in pbOut and checks the padding there.
  QVRESULT DecryptWhole(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                        uint32_t* pulPlain) override;

  // Whole blocks in the operation's mode, chaining through the working IV.
  // In and out are the same buffer or do not overlap.
  void CipherBlocks(bool bEncrypt, const uint8_t* pbIn, uint32_t cb, uint8_t* pbOut);
  // As CipherBlocks, for any overlap of in and out.
  void CipherAnyOverlap(bool bEncrypt, const uint8_t* pbIn, uint32_t cb, uint8_t* pbOut);
  void MakeKeystream(uint8_t* pbOut, uint32_t nBlocks);

  uint32_t m_ulOpMode = kSymmModeECB;  // mode of the running operation
  uint32_t m_ulKsOffset = 0;           // OFB: first unused keystream byte in the work buffer
  uint32_t m_ulKsCount = 0;            // OFB: unused keystream bytes
  ECipher m_eCipher = ECipher::kNone;
  alignas(16) uint8_t m_abWorkingIV[kSymmMaxIVLen] = {};
  alignas(16) uint8_t m_abWork[kWorkLen] = {};
  CSM4Key m_sm4;
  CAESKey m_aes;
  CDESKey m_des;
  CTDESKey m_tdes;
};
