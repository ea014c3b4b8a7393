/*
 * Holds one RSA key pair behind the ISoftAsymCrypt interface; a key must be imported or generated
 * before the operations accept work.
 */
#pragma once
// CAsymCrypt: the implementation of ISoftAsymCrypt on the software RSA core.

#include <cstdint>

#include "crypto/Rsa.h"
#include "crypto/SoftAsymCrypt.h"

class CAsymCrypt final : public ISoftAsymCrypt {
 public:
  CAsymCrypt(uint32_t ulAlgID, uint32_t ulBits);
  ~CAsymCrypt() override;
  // A copy would duplicate the private key, so copying is disabled.
  CAsymCrypt(const CAsymCrypt&) = delete;
  CAsymCrypt& operator=(const CAsymCrypt&) = delete;

  void Release() override;
  QVRESULT ImportKey(const uint8_t* pbKeyList, uint32_t ulLen) override;
  QVRESULT GenerateKeyPair(uint16_t wBits) override;
  QVRESULT Sign(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) override;
  QVRESULT Verify(const uint8_t* pbExpected, uint32_t ulExpectedLen, const uint8_t* pbSignature,
                  uint32_t ulSignatureLen) override;
  QVRESULT Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) override;
  QVRESULT Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) override;

 private:
  QVRESULT PrivateOperation(const char* szOp, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut);
  // Wipes both structures, but a caller that drops the key must also reset m_ulLoaded.
  void ClearKey();

  uint32_t m_ulLoaded = 0;  // items imported, plus 10 per generated key
  uint32_t m_ulAlgID;
  // Size asked for at creation or generation; the operations check lengths against the bits fields
  // of the keys instead.
  uint32_t m_ulBits;
  SoftRsaPrivateKey m_privateKey;
  SoftRsaPublicKey m_publicKey;
};
