#pragma once
// CKeyRSA: an RSA key of 1024 (513) or 2048 bits (514), a container's key
// pair or a temporary public key (core/key/KeyAsym.h). Key generation,
// signing and decryption use the private key on the card; verification,
// verify-recover and encryption run in software with the public key read
// from the card. PKCS#1 v1.5 padding is added and removed here.
//
// The public key is the card's item form: 'n' with the modulus of L bytes
// (128 or 256) and 'e' with the exponent (1 to 4 bytes), each a tag, a
// two-byte big-endian length and the value; Import takes exactly that.
//
// VerifyRecover serves the PKCS#11 side and answers its codes: 193
// (CKR_SIGNATURE_LEN_RANGE) and 336 (CKR_BUFFER_TOO_SMALL).

#include "core/key/KeyAsym.h"
#include "crypto/AlgID.h"

class ISoftAsymCrypt;

class CKeyRSA final : public CKeyAsym {
 public:
  CKeyRSA(IDevice* pDevice, uint32_t ulAlgID, uint16_t wKeyIndex, uint16_t wKeyNumber, uint32_t dwKeySpec)
      : CKeyAsym(pDevice, ulAlgID, wKeyIndex, wKeyNumber, dwKeySpec) {}
  // The copy's padding switch is on.
  CKeyRSA(const CKeyRSA& source) : CKeyAsym(source) {}
  CKeyRSA& operator=(const CKeyRSA&) = delete;

  QVRESULT Duplicate(IKey** ppKey) override;
  // KP_PADDING sets the padding switch of Sign and Verify; every other
  // parameter is accepted and ignored.
  QVRESULT SetKeyParam(uint32_t dwParam, const uint8_t* pbValue) override;
  QVRESULT GetKeyParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) override;
  QVRESULT GenKey(uint32_t dwFlags) override;
  QVRESULT Export(uint32_t dwBlobType, uint8_t* pbKey, uint32_t* pulLen) override;
  QVRESULT Sign(const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbSignature, uint32_t* pulSignatureLen) override;
  QVRESULT Verify(const uint8_t* pbData, uint32_t ulDataLen, const uint8_t* pbSignature,
                  uint32_t ulSignatureLen) override;
  QVRESULT VerifyRecover(const uint8_t* pbSignature, uint32_t ulSignatureLen, uint8_t* pbOut, uint32_t* pulOutLen,
                         uint32_t bRemovePadding) override;
  QVRESULT AsymEncrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                       uint32_t bPadding) override;
  QVRESULT AsymDecrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                       uint32_t bPadding) override;

  // The modulus length in bytes.
  uint32_t ModulusLen() const { return m_ulAlgID == QV_ALG_RSA2048 ? 256 : 128; }

 private:
  ~CKeyRSA() override = default;

  bool CheckPublicBlob(const uint8_t* pbBlob, uint32_t ulLen) const override;
  QVRESULT LoadPublicKey();
  // The L-byte block Sign and Verify work on: the data padded with block
  // type 1, or exactly L bytes of data with the switch off.
  QVRESULT SignatureBlock(const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbBlock) const;
  // A software RSA object holding the public key, for the caller to
  // release.
  QVRESULT LoadSoftKey(ISoftAsymCrypt** ppAsym);
  // The public-key operation in software on one L-byte block.
  QVRESULT PublicOperation(const uint8_t* pbIn, uint8_t* pbOut);
  QVRESULT SoftVerify(const uint8_t* pbBlock, const uint8_t* pbSignature, uint32_t ulSignatureLen);

  uint32_t m_dwPadding = 1;
};
