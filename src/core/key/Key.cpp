/*
 * Turns an algorithm number into a key object and supplies the default answers for what a key
 * class leaves out. CreateIKey picks among CKeySM2, CKeyRSA and CKeySession and hands the new
 * object to the caller, who ends it with Release. CKey's constructor records the device,
 * algorithm, index and key spec, and its operations are refusals that a derived class overrides
 * where it has a real one.
 */
#include "core/key/Key.h"

#include <new>

#include "core/key/KeyRSA.h"
#include "core/key/KeySM2.h"
#include "core/key/KeySession.h"
#include "core/token/Token.h"
#include "crypto/AlgID.h"

QVRESULT IKey::CreateIKey(IToken* pToken, uint32_t ulAlgID, uint16_t wKeyIndex, uint16_t wKeyPairIndex,
                          uint32_t dwKeySpec, IKey** ppKey) {
  if (ppKey == nullptr) return QVR_INVALID_PARAM;
  // A null device does not stop creation; it is passed on to the constructor, so a key can exist
  // without a token.
  IDevice* pDevice = pToken != nullptr ? pToken->GetDevice() : nullptr;
  IKey* pKey = nullptr;
  switch (ulAlgID) {
    case QV_ALG_SM2:
      // The nothrow form yields null when memory runs out, which the return below turns into an
      // error code instead of an exception.
      pKey = new (std::nothrow) CKeySM2(pDevice, ulAlgID, wKeyIndex, wKeyPairIndex, dwKeySpec);
      break;
    case QV_ALG_RSA1024:
    case QV_ALG_RSA2048:
      pKey = new (std::nothrow) CKeyRSA(pDevice, ulAlgID, wKeyIndex, wKeyPairIndex, dwKeySpec);
      break;
    case QV_ALG_DES:
    case QV_ALG_3DES_112:
    case QV_ALG_3DES:
    case QV_ALG_AES128:
    case QV_ALG_AES192:
    case QV_ALG_AES256:
    case QV_ALG_SM1:
    case QV_ALG_SM4:
    case QV_ALG_SSF33:
      // Only the device and algorithm go in: the given indexes and key spec are dropped for
      // session keys.
      pKey = new (std::nothrow) CKeySession(pDevice, ulAlgID);
      break;
    default:
      return QVR_ALG_INVALID;
  }
  *ppKey = pKey;
  return pKey != nullptr ? QVR_OK : QVR_NO_MEMORY;
}

CKey::CKey(IDevice* pDevice, uint32_t ulAlgID, uint16_t wKeyIndex, uint32_t dwKeySpec)
    : m_pIDevice(pDevice), m_ulAlgID(ulAlgID), m_wKeyIndex(wKeyIndex), m_dwKeySpec(dwKeySpec) {}

// There is no count of holders, so one call ends the key for everyone. The object must come from
// new, and the virtual destructor lets the derived part clean up first.
void CKey::Release() { delete this; }

// These refusals write nothing through their pointers, so after one of them a caller must not read
// an output key, buffer or length.
QVRESULT CKey::Duplicate(IKey**) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::SetKeyParam(uint32_t, const uint8_t*) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::GetKeyParam(uint32_t, uint8_t*, uint32_t*) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::GenKey(uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::Import(uint32_t, const uint8_t*, uint32_t, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::Export(uint32_t, uint8_t*, uint32_t*) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::IsOperationActive(uint32_t, uint32_t*) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::EncryptInit(uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::EncryptUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::EncryptFinal(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::DecryptInit() { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::DecryptUpdate(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::DecryptFinal(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::Sign(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::Verify(const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::VerifyRecover(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::AsymEncrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
QVRESULT CKey::AsymDecrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) { return QVR_NOT_SUPPORTED; }
