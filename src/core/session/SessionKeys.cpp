// The session's key management: generating keys and key pairs, wrapping
// and unwrapping, and the SSL 3.0 derivations.

#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"

namespace QVK640 {

uint32_t CSession::GenerateKey(const CK_MECHANISM*, CK_ATTRIBUTE*, uint32_t, uint32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
uint32_t CSession::GenerateKeyPair(const CK_MECHANISM*, CK_ATTRIBUTE*, uint32_t, CK_ATTRIBUTE*, uint32_t, uint32_t*,
                                   uint32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
uint32_t CSession::WrapKey(const CK_MECHANISM*, IObject*, IObject*, uint8_t*, uint32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
uint32_t CSession::UnwrapKey(const CK_MECHANISM*, IObject*, const uint8_t*, uint32_t, CK_ATTRIBUTE*, uint32_t,
                             uint32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
uint32_t CSession::DeriveKey(const CK_MECHANISM*, IObject*, CK_ATTRIBUTE*, uint32_t, uint32_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace QVK640
