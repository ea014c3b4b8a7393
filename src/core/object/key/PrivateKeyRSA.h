#pragma once
// CPrivateKeyRSA: an RSA private-key object (CKO_PRIVATE_KEY, CKK_RSA). The
// private values never leave it: it is never extractable, and they are
// wiped once the card holds them, and when the object goes.
//
// A token object is tied to the card by its file id: the private-key file
// 0x2F11 + 2i + k of container i, key pair k (written in the card's
// protected mode), and key block k of the container's record. A file id
// outside 0x2F11..0x2F24 is refused (19). Key-pair generation makes the
// pair through the public-key object and gives this one the matching file
// id (the public one minus 0x20) in its generate template, so generating
// only stores the attributes in the key block. A copy to the token binds
// to the key pair whose public key has the copy's modulus; with none it is
// refused (84), since the copy has no key values to write.
//
// The key pair follows the flags: decrypt and sign give pair 0 and key spec
// 3, decrypt alone pair 0 and key spec 1, no decrypt pair 1 and key spec 2.

#include <cstdint>

#include "core/object/key/PrivateKey.h"

class CPrivateKeyRSA : public CPrivateKey {
 public:
  explicit CPrivateKeyRSA(IToken* pToken);

  // A token object loses its key flag on the card first; a card failure
  // keeps the object.
  uint32_t Destroy() override;
  uint32_t GetIKey(IKey** ppKey, uint32_t* pbRelease) override;
  uint32_t GetObjectSize(uint32_t* pulSize) override;
  uint32_t Clone(IObject** ppObject) override;
  uint32_t SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  // Rewrites the key block of a token object when the template names one of
  // its attributes there.
  virtual uint32_t _UpdateAttrToSCard(const CAttributeMap& map);

  const QV_RSA_PRIVATE_KEY& Key() const { return m_key; }

 protected:
  ~CPrivateKeyRSA() override;
  uint32_t CheckTemplate(uint32_t ulOperation) override;
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  bool MatchOne(const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;

 private:
  uint32_t KeyPair() const { return m_bDecrypt != 0 ? 0 : 1; }
  uint32_t RecordKeySpec() const;
  uint32_t EngineKeySpec() const;
  // The key values of an import template into the key structure: every
  // part required (208), 65537 only and 1024 or 2048 bits (209), no part
  // longer than its share of the modulus (19).
  uint32_t TakeImportKey(const CAttributeMap& map);
  // Forgets the private values, keeping the modulus and the exponent.
  void WipePrivateValues();

  uint32_t _SetAttrValueForCreate(const CAttributeMap& map);
  // Writes the key into key pair k of container i (protected mode) and
  // the record.
  uint32_t _WritePrivateKeyToSCard(uint8_t* pbRecord, bool bNew, const char* szName, uint32_t ulNameLen,
                                   uint32_t i, uint32_t k);
  uint32_t _SetAttrValueForGen(const CAttributeMap& map);
  uint32_t _ReadAttrValueFormSCard();
  uint32_t _DeletePriKeyFromSCard();

  QV_RSA_PRIVATE_KEY m_key{};
};
