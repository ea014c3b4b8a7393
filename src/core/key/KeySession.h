#pragma once
// CKeySession: the symmetric key of the token core, behind a PKCS#11 secret
// key and a CryptoAPI session key. It owns one engine (core/SymmBase.h) and
// adds key generation from card random bytes, import and export, the
// CryptoAPI key parameters and the two calling disciplines (IKey's
// bUsingForCSP):
// - CryptoAPI: every update takes whole blocks; the last decryption is
//   deciphered in place (the caller passes one buffer as input and output).
// - PKCS#11: one-shot (a final with input), or updates and a final without
//   input, the last block held back so that the final can strip padding.
//   Data that is not whole blocks without padding answers 33, PKCS#11's
//   CKR_DATA_LEN_RANGE.
//
// One direction is open at a time: EncryptInit closes a decryption and
// DecryptInit an encryption; a final, a one-shot that wrote output and the
// argument failures close the direction, a size query leaves it open. A
// failure inside the engine during an update leaves the flag set while the
// engine has ended its operation (the next update answers its
// QVR_KEY_OPERATION_NOT_INITIALIZED).
//
// A new key session binds to the token's record in the session-key cache,
// which the card engines of every process (this library's SKF keys among
// them) share for the card's three session-key slots. The first key
// session or SKF connection that finds no record for the serial number
// makes it and deletes card keys 0, 1 and 2, which nothing can own then. A
// key session whose token serial number cannot be read is not initialised
// and answers QVR_KEY_OPERATION_NOT_INITIALIZED to everything.

#include <cstdint>

#include "core/SymmBase.h"
#include "core/key/Key.h"

class CKeySession final : public CKey {
 public:
  // The key lengths Import takes; 0 for an algorithm it does not take.
  static uint32_t ImportKeyLen(uint32_t ulAlgID);

  CKeySession(IDevice* pDevice, uint32_t ulAlgID);
  // Copies the device, algorithm and exportable flag only: the copy has no
  // key, IV, mode or padding of the source.
  explicit CKeySession(const CKeySession& source);
  CKeySession& operator=(const CKeySession&) = delete;

  QVRESULT Duplicate(IKey** ppKey) override;
  QVRESULT SetKeyParam(uint32_t dwParam, const uint8_t* pbValue) override;
  QVRESULT GetKeyParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) override;
  QVRESULT GenKey(uint32_t dwFlags) override;
  QVRESULT Import(uint32_t dwBlobType, const uint8_t* pbKey, uint32_t ulLen, uint32_t dwFlags) override;
  QVRESULT Export(uint32_t dwBlobType, uint8_t* pbKey, uint32_t* pulLen) override;
  QVRESULT IsOperationActive(uint32_t dwWhich, uint32_t* pbActive) override;
  QVRESULT EncryptInit(uint32_t bUsingForCSP) override;
  QVRESULT EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                         uint32_t bUsingForCSP) override;
  QVRESULT EncryptFinal(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                        uint32_t bUsingForCSP) override;
  QVRESULT DecryptInit() override;
  QVRESULT DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                         uint32_t bUsingForCSP) override;
  QVRESULT DecryptFinal(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                        uint32_t bUsingForCSP) override;

  bool IsInitialised() const { return m_bInit && m_pISymmBase != nullptr; }
  // The engine, for tests and the object classes; null when none.
  ISymmBase* Engine() const { return m_pISymmBase.get(); }

 private:
  ~CKeySession() override = default;

  // Makes the token's session-key record when it has none (and then deletes
  // the card's session keys 0 to 2) and binds the engine to it; false when
  // the serial number cannot be read or the record cannot be made.
  bool BindSessionKeyCache();
  // A new engine for the algorithm bound like the first; false when the
  // engine table has none.
  bool MakeEngine(uint32_t ulUsage, uint32_t ulAlgID);

  // DecryptUpdate and DecryptFinal, one discipline or the other.
  QVRESULT DecryptCall(bool bFinal, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                       uint32_t bUsingForCSP);
  // The CryptoAPI rules of both calls: an open decryption, input and output,
  // whole blocks; a refusal closes the decryption.
  QVRESULT CheckCSPDecryptInput(const uint8_t* pbIn, uint32_t ulInLen, const uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT DecryptUpdateForCSP(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT DecryptFinalForCSP(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT DecryptUpdateForP11(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT DecryptFinalForP11(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);

  // The direction ends here and in the engine, so that the engine's card
  // slot is idle again.
  void CloseEncryption();
  void CloseDecryption();

  // The size an update of ulInLen more bytes reports in the block modes,
  // whole blocks of the held bytes and the input (OFB: the input).
  uint32_t WholeBlocksWith(uint32_t ulInLen) const;

  uint32_t m_dwNewKeyPadding = kSymmPaddingPKCS5;
  uint32_t m_dwPermissions = 0;
  uint32_t m_bInitEncrypt = 0;
  uint32_t m_bDecryptActive = 0;
  SymmBasePtr m_pISymmBase;
  bool m_bInit = false;
};
