#pragma once
// CKeySM2: an SM2 key (algorithm 515), a container's key pair or a
// temporary public key (core/key/KeyAsym.h). Signing, decryption and key
// generation use the private key on the card; verification and encryption
// run on the card too, with the public key passed as data.
//
// Forms: signatures are the 128-byte ECCSIGNATUREBLOB (r and s
// right-aligned in 64 bytes each); cipher texts the packed ECCCIPHERBLOB of
// 164 + n bytes for n bytes of plain text (n from 1 to 256); public keys the
// 132-byte ECCPUBLICKEYBLOB with BitLen 256, the only form Import takes.

#include "core/key/KeyAsym.h"
#include "skf.h"

class CKeySM2 final : public CKeyAsym {
 public:
  // The packed cipher blob: X, Y, hash and the u32 length before the text.
  static constexpr uint32_t kCipherBlobOverhead = 164;
  static constexpr uint32_t kMaxPlainLen = 256;
  static constexpr uint32_t kSignatureLen = 128;

  CKeySM2(IDevice* pDevice, uint32_t ulAlgID, uint16_t wKeyIndex, uint16_t wKeyNumber, uint32_t dwKeySpec)
      : CKeyAsym(pDevice, ulAlgID, wKeyIndex, wKeyNumber, dwKeySpec) {}
  CKeySM2(const CKeySM2& source) = default;
  CKeySM2& operator=(const CKeySM2&) = delete;

  QVRESULT Duplicate(IKey** ppKey) override;
  QVRESULT GetKeyParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) override;
  QVRESULT GenKey(uint32_t dwFlags) override;
  QVRESULT Export(uint32_t dwBlobType, uint8_t* pbBlob, uint32_t* pulLen) override;
  QVRESULT Sign(const uint8_t* pbHash, uint32_t ulHashLen, uint8_t* pbSignature,
                uint32_t* pulSignatureLen) override;
  QVRESULT Verify(const uint8_t* pbHash, uint32_t ulHashLen, const uint8_t* pbSignature,
                  uint32_t ulSignatureLen) override;
  QVRESULT AsymEncrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbCipherBlob, uint32_t* pulCipherLen,
                       uint32_t bPadding) override;
  QVRESULT AsymDecrypt(const uint8_t* pbCipherBlob, uint32_t ulCipherLen, uint8_t* pbOut, uint32_t* pulOutLen,
                       uint32_t bPadding) override;

 private:
  ~CKeySM2() override = default;

  bool CheckPublicBlob(const uint8_t* pbBlob, uint32_t ulLen) const override;
  // The public key held, read from the card on first use.
  QVRESULT LoadPublicKey();
  // The same for the card operations that take it as data.
  QVRESULT PublicBlob(ECCPUBLICKEYBLOB* pBlob);
};
