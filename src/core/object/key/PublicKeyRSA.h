#pragma once
// CPublicKeyRSA: an RSA public-key object (CKO_PUBLIC_KEY, CKK_RSA). The
// exponent is always 65537.
//
// A token object is tied to the card by its file id: the public-key file
// 0x2F31 + 2i + k of container i, key pair k, and key block k of the
// container's record. It writes the key there when it is imported or
// generated, reads it back when a template names its file (CKA_QVFID),
// rewrites the key block when attributes change and clears its key flag
// when it is destroyed (freeing the container when no private key is
// left). A file id outside 0x2F31..0x2F44 is refused (19). Session objects
// never touch the card.
//
// The key pair follows the flags: encrypt and verify give pair 0 and key
// spec 3, encrypt alone pair 0 and key spec 1, no encrypt pair 1 and key
// spec 2.

#include <cstdint>

#include "core/object/key/PublicKey.h"

class CPublicKeyRSA : public CPublicKey {
 public:
  explicit CPublicKeyRSA(IToken* pToken);

  // A token object loses its key flag on the card first; a card failure
  // keeps the object.
  uint32_t Destroy() override;
  uint32_t GetIKey(IKey** ppKey, uint32_t* pbRelease) override;
  uint32_t GetObjectSize(uint32_t* pulSize) override;
  uint32_t Clone(IObject** ppObject) override;
  uint32_t SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;

  const QV_RSA_PUBLIC_KEY& Key() const { return m_key; }

 protected:
  uint32_t CheckTemplate(uint32_t ulOperation) override;
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  bool MatchOne(const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;

 private:
  // The key pair and the key spec of the flags, as the record keeps them
  // and as the key engine takes them.
  uint32_t KeyPair() const { return m_bEncrypt != 0 ? 0 : 1; }
  uint32_t RecordKeySpec() const;
  uint32_t EngineKeySpec() const;
  // The modulus and exponent of an import template into the key structure
  // (65537 only, 1024 or 2048 bits): 208, 209, 19.
  uint32_t TakeImportKey(const CAttributeMap& map);

  uint32_t _SetAttrValueForGen(const CAttributeMap& map);
  uint32_t _SetAttrValueForCreate(const CAttributeMap& map);
  uint32_t WritePubKeyToSCard(uint8_t* pbRecord, bool bNew, const char* szName, uint32_t ulNameLen, uint32_t i);
  uint32_t _UpdateAttrToSCard(const CAttributeMap& map);
  uint32_t _ReadAttrValueFormSCard();
  uint32_t _DeletePubKeyFromSCard();

  QV_RSA_PUBLIC_KEY m_key{};
};
