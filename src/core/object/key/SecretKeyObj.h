#pragma once
// CSecretKeyObj: a secret-key object (CKO_SECRET_KEY). The key itself lives
// in a key engine of the object's own (a temporary key of the core): a
// create imports CKA_VALUE into it, a generate lets it make a random key.
// Secret keys are never written to the card, whatever CKA_TOKEN says, and
// the object keeps no copy of the value once the engine has it.
//
// Key types and engines: DES 8 bytes, triple-DES 24, AES 16, 24 or 32,
// SSF33, SM1 and SM4 16. Two-key triple-DES, the second SM1 type, generic
// secrets and RC2, RC4, RC5 have no engine here (112, or 19 for lengths no
// type takes).

#include <cstdint>

#include "core/key/Key.h"
#include "core/object/key/ObjKey.h"

class CSecretKeyObj : public CObjKey {
 public:
  explicit CSecretKeyObj(IToken* pToken) : CObjKey(pToken) {}

  // The object's own engine; *pbRelease 0: the object keeps it.
  uint32_t GetIKey(IKey** ppKey, uint32_t* pbRelease) override;
  uint32_t GetObjectSize(uint32_t* pulSize) override;
  // The copy gets an engine of its own with the same key, never the
  // source's.
  uint32_t Clone(IObject** ppObject) override;
  uint32_t SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;

 protected:
  ~CSecretKeyObj() override;
  uint32_t CheckTemplate(uint32_t ulOperation) override;
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  bool MatchOne(const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;

 private:
  // The engine algorithm of the key type for a key of ulLen bytes: 0 with
  // *pulRv 112 (no engine) or 98 (an AES length it has none for).
  uint32_t EngineAlgID(uint32_t ulLen, uint32_t* pulRv) const;
  // Whether the key type takes keys of ulLen bytes.
  bool IsLenAccepted(uint32_t ulLen) const;
  uint32_t _SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount);
  uint32_t _SetAttrValueForGen(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount);

  uint8_t m_bSensitive = 0;
  uint8_t m_bEncrypt = 1;
  uint8_t m_bDecrypt = 1;
  uint8_t m_bSign = 1;
  uint8_t m_bVerify = 1;
  uint8_t m_bWrap = 1;
  uint8_t m_bUnwrap = 1;
  uint8_t m_bExtractable = 1;
  uint8_t m_bAlwaysSensitive = 0;
  uint8_t m_bNeverExtractable = 0;
  uint8_t m_abValue[256] = {};
  uint32_t m_ulValueLen = 0;
  KeyPtr m_pIKey;
};
