#pragma once
// CPublicKey: the public-key attributes (CKA_SUBJECT as short text,
// CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED) over
// the key-object base.

#include <cstdint>

#include "core/object/key/ObjKey.h"

class CPublicKey : public CObjKey {
 public:
  explicit CPublicKey(IToken* pToken) : CObjKey(pToken) {}

 protected:
  uint32_t CheckTemplate(uint32_t ulOperation) override;
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;
  void CopyPublicTo(CPublicKey& other) const;

  char m_szSubject[128] = {};
  uint8_t m_bEncrypt = 1;
  uint8_t m_bVerify = 1;
  uint8_t m_bVerifyRecover = 0;
  uint8_t m_bWrap = 1;
  uint8_t m_bTrusted = 0;
};
