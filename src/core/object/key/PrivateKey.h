#pragma once
// CPrivateKey: the private-key attributes over the key-object base:
// CKA_SUBJECT (short text, given out with its terminator), the sensitive,
// decrypt, sign, sign-recover, unwrap, extractable, secondary-auth,
// always-sensitive and never-extractable flags and CKA_AUTH_PIN_FLAGS.

#include <cstdint>

#include "core/object/key/ObjKey.h"

class CPrivateKey : public CObjKey {
 public:
  explicit CPrivateKey(IToken* pToken) : CObjKey(pToken) {}

 protected:
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;
  void CopyPrivateTo(CPrivateKey& other) const;

  // The subject keeps room for its terminator.
  char m_szSubject[128] = {};
  uint8_t m_bSecondaryAuth = 0;
  uint8_t m_bSensitive = 0;
  uint8_t m_bDecrypt = 1;
  uint8_t m_bSign = 1;
  uint8_t m_bUnwrap = 0;
  uint8_t m_bExtractable = 0;
  uint8_t m_bAlwaysSensitive = 0;
  uint8_t m_bNeverExtractable = 0;
  uint8_t m_bSignRecover = 0;
  uint32_t m_ulAuthPinFlags = 0;
};
