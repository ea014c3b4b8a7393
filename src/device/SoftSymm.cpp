/*
 * Runs a software block cipher over a buffer, chosen by algorithm id. Encrypt and decrypt differ
 * only in the flag they pass to one shared dispatcher, which checks the id, then the key length,
 * then the data pointers, and only then calls the cipher. A null pbIV selects ECB, any other CBC.
 * No state is kept between calls; chaining lives in the caller's IV buffer.
 */
#include "device/SoftSymm.h"

#include <algorithm>
#include <cstring>

#include "crypto/AES.h"
#include "crypto/AlgID.h"
#include "crypto/DES.h"
#include "crypto/SM4.h"
#include "platform/Random.h"

namespace {

// Two-key triple DES is the three-key form with K3 = K1.
constexpr uint32_t kTDES112KeySize = 16;

QVRESULT Dispatch(uint32_t dwEncrypt, uint32_t ulAlgId, const uint8_t* pbKey, uint32_t ulKeyLen,
                  const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut, uint8_t* pbIV) {
  if (ulAlgId < QV_ALG_DES || ulAlgId > QV_ALG_SM4) return QVR_NOT_SUPPORTED;

  uint32_t ulNeeded = 0;  // the fewest key bytes the cipher takes
  uint32_t ulExact = 0;   // or the only length it takes (AES)
  switch (ulAlgId) {
    case QV_ALG_DES: ulNeeded = kDESKeySize; break;
    case QV_ALG_3DES_112:
    case QV_ALG_3DES: ulNeeded = kTDES112KeySize; break;
    case QV_ALG_AES128: ulExact = 16; break;
    case QV_ALG_AES192: ulExact = 24; break;
    case QV_ALG_AES256: ulExact = 32; break;
    case QV_ALG_SM4: ulNeeded = kSM4KeySize; break;
    default: return QVR_NOT_SUPPORTED;  // the card's own ciphers and unassigned ids
  }
  // ulExact wins when it is set: a 20-byte key is refused for AES-128 but accepted for SM4, which
  // needs at least 16.
  if (pbKey == nullptr || (ulExact != 0 ? ulKeyLen != ulExact : ulKeyLen < ulNeeded)) {
    return QVR_INVALID_PARAM;
  }
  // An empty run succeeds with null data pointers, though a wrong id or key has already been
  // refused.
  if (ulLen == 0) return QVR_OK;
  if (pbIn == nullptr || pbOut == nullptr) return QVR_INVALID_PARAM;

  switch (ulAlgId) {
    case QV_ALG_DES:
      // The DES functions take the length by address and get this function's own copy, so the
      // caller's length cannot change.
      return pbIV != nullptr ? DES_CBC(dwEncrypt, pbKey, pbIn, &ulLen, pbOut, pbIV)
                             : DES_ECB(dwEncrypt, pbKey, pbIn, &ulLen, pbOut);
    case QV_ALG_3DES_112:
    case QV_ALG_3DES: {
      // The key length decides, not the id: 16 bytes are K1 K2 and K3 = K1;
      // from 17 bytes on, what is given of K3, zero-filled.
      uint8_t abKey[kTDESKeySize] = {};
      // The cap keeps a key longer than 24 bytes from overrunning abKey, and the check above
      // ensures K1 and K2 are complete.
      std::memcpy(abKey, pbKey, std::min<uint32_t>(ulKeyLen, kTDESKeySize));
      if (ulKeyLen == kTDES112KeySize) std::memcpy(abKey + 16, abKey, kDESKeySize);
      const QVRESULT rv = pbIV != nullptr ? TDES_CBC(dwEncrypt, abKey, pbIn, &ulLen, pbOut, pbIV)
                                          : TDES_ECB(dwEncrypt, abKey, pbIn, &ulLen, pbOut);
      // The result is held in rv so that the key copy is wiped on failure as well as success.
      plat::SecureWipe(abKey, sizeof abKey);
      return rv;
    }
    case QV_ALG_AES128:
      return pbIV != nullptr ? AES128_CBC(dwEncrypt, pbKey, pbIn, ulLen, pbOut, pbIV)
                             : AES128_ECB(dwEncrypt, pbKey, pbIn, ulLen, pbOut);
    case QV_ALG_AES192:
      return pbIV != nullptr ? AES192_CBC(dwEncrypt, pbKey, pbIn, ulLen, pbOut, pbIV)
                             : AES192_ECB(dwEncrypt, pbKey, pbIn, ulLen, pbOut);
    case QV_ALG_AES256:
      return pbIV != nullptr ? AES256_CBC(dwEncrypt, pbKey, pbIn, ulLen, pbOut, pbIV)
                             : AES256_ECB(dwEncrypt, pbKey, pbIn, ulLen, pbOut);
    default:  // QV_ALG_SM4
      return pbIV != nullptr ? SM4_CBC(dwEncrypt, pbKey, pbIn, ulLen, pbOut, pbIV)
                             : SM4_ECB(dwEncrypt, pbKey, pbIn, ulLen, pbOut);
  }
}

}  // namespace

QVRESULT SoftSymmEncrypt(uint32_t ulAlgId, const uint8_t* pbKey, uint32_t ulKeyLen,
                         const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut, uint8_t* pbIV) {
  return Dispatch(1, ulAlgId, pbKey, ulKeyLen, pbIn, ulLen, pbOut, pbIV);
}

QVRESULT SoftSymmDecrypt(uint32_t ulAlgId, const uint8_t* pbKey, uint32_t ulKeyLen,
                         const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut, uint8_t* pbIV) {
  return Dispatch(0, ulAlgId, pbKey, ulKeyLen, pbIn, ulLen, pbOut, pbIV);
}
