/*
 * Keeps a session key's cipher engine and passes encryption and decryption to it. CreateSymmBase
 * picks the engine from the kAlgs table and binds it to the device's token, SetSymKey or
 * RSAGenSymmKey gives it a key, and an init sets IV, padding and direction before data flows. The
 * cipher calls go through OnEngine, and UsableEngine refuses an engine that is absent or whose
 * token is no longer the device's. Close takes the engine down before the references to container,
 * application and device.
 */
#include "skf/objects/SKeySymmKey.h"

#include <cstring>

#include "cache/Cache.h"
#include "crypto/AlgID.h"
#include "crypto/Pkcs1.h"
#include "crypto/SoftAsymCrypt.h"
#include "device/Device.h"
#include "platform/Random.h"
#include "runtime/Log.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/MethodLog.h"

namespace {

// Maps an SKF algorithm to the engine that runs it and the chaining mode set on it; several rows
// share an engine and differ in mode.
struct SAlgRow {
  uint32_t ulSKFAlg;
  uint32_t ulEngineAlg;
  uint32_t ulMode;
  bool bOnCard;      // the factory's SKF usage runs it on the token
  bool bSessionKey;  // GetSymmAlgLen knows it
};

// The whole set of session-key algorithms; any other is refused.
constexpr SAlgRow kAlgs[] = {
    {SGD_SM1_ECB, QV_ALG_SM1, kSymmModeECB, true, true},
    {SGD_SM1_CBC, QV_ALG_SM1, kSymmModeCBC, true, true},
    {SGD_SSF33_ECB, QV_ALG_SSF33, kSymmModeECB, true, true},
    {SGD_SSF33_CBC, QV_ALG_SSF33, kSymmModeCBC, true, true},
    {SGD_SM4_ECB, QV_ALG_SM4, kSymmModeECB, false, true},
    {SGD_SM4_CBC, QV_ALG_SM4, kSymmModeCBC, false, true},
    {SGD_SM4_OFB, QV_ALG_SM4, kSymmModeOFB, false, true},
    {SGD_SM4_MAC, QV_ALG_SM4, kSymmModeCBC, false, false},
    {SKFEX_SGD_3DES_2KEY_CBC, QV_ALG_3DES_112, kSymmModeCBC, false, true},
};

// The pointer leads into the constant table, so it stays valid and is not owned by the caller;
// null means the algorithm is not supported.
const SAlgRow* FindAlg(uint32_t ulSKFAlg) {
  for (const SAlgRow& row : kAlgs) {
    if (row.ulSKFAlg == ulSKFAlg) return &row;
  }
  return nullptr;
}


// The wrapping of RSAGenSymmKey: L, the TLV of the public key, the block.
constexpr uint32_t kRsaExponentLen = 4;

}  // namespace

CSKeySymmKey::CSKeySymmKey(CSKeyDevice* pDevice) : CSKeyObject(kObjType), m_pDevice(pDevice) {}

CSKeySymmKey::CSKeySymmKey(CSKeyObject* pContainer, CSKeyObject* pApplication, CSKeyDevice* pDevice)
    : CSKeyObject(kObjType), m_pContainer(pContainer), m_pApplication(pApplication), m_pDevice(pDevice) {}

// An explicit Close may have run already; the second run finds no engine and empty references and
// so takes no lock.
CSKeySymmKey::~CSKeySymmKey() { Close(); }

// SM4 MAC has a row in the table but bSessionKey is false, so it is refused here although
// CreateSymmBase accepts it. *pulLen is written only on success.
QVRESULT CSKeySymmKey::GetSymmAlgLen(uint32_t ulAlgID, uint32_t* pulLen) {
  const SAlgRow* pRow = FindAlg(ulAlgID);
  if (pRow == nullptr || !pRow->bSessionKey) return QVR_ALG_INVALID;
  *pulLen = kKeyLen;
  return QVR_OK;
}

// The algorithm is looked up before the old engine is replaced, so an unknown one leaves the
// object as it was. m_ulAlgID is set last and so names an algorithm whose engine was made.
bool CSKeySymmKey::CreateSymmBase(uint32_t ulAlgID) {
  const SAlgRow* pRow = FindAlg(ulAlgID);
  if (pRow == nullptr) {
    QVLOG_ERR("GetALGIDAndMode failed. Please check the algID is supported.algID:0x%04x", ulAlgID);
    return false;
  }
  m_pISymmBase.reset(ISymmBase::CreateISymmBase(kSymmUsageSKF, pRow->ulEngineAlg));
  if (!m_pISymmBase) {
    QVLOG_ERR("CreateSymmBase failed. Please check the algID is supported.STDAlg:0x%04x", pRow->ulEngineAlg);
    return false;
  }
  // Remembered as a plain pointer for comparison: UsableEngine and Close tell by it whether the
  // device still has the token this engine was bound to.
  m_pBoundDevice = m_pDevice ? m_pDevice->GetIDevice() : nullptr;
  m_pISymmBase->SetIDeviceAndSessionKeyCache(m_pBoundDevice, g_pSessionKeyCache.load(std::memory_order_acquire));
  m_bOnCard = pRow->bOnCard;
  m_ulAlgID = ulAlgID;
  return true;
}

// Gives out a borrowed pointer; the object keeps the engine. *ppEngine is written only on QVR_OK,
// so callers must check the result first.
QVRESULT CSKeySymmKey::UsableEngine(ISymmBase** ppEngine) {
  if (!m_pISymmBase) {
    QVLOG_ERR("m_pISymmBase is NULL");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  // A disconnect released the token the engine was bound to.
  if (m_pDevice->GetIDevice() != m_pBoundDevice) {
    QVLOG_ERR("The key's device was disconnected.");
    return QVR_INVALID_HANDLE;
  }
  *ppEngine = m_pISymmBase.get();
  return QVR_OK;
}

QVRESULT CSKeySymmKey::SetSymKey(const uint8_t* pbKey) {
  CMethodLog log("CSKeySymmKey::SetSymKey");
  ISymmBase* pEngine = nullptr;
  QVRESULT rv = UsableEngine(&pEngine);
  if (rv != QVR_OK) return log(rv);
  if (pbKey == nullptr) return log(QVR_INVALID_PARAM);
  // Only the SKF algorithm is kept on the object, so the row is looked up again for mode and
  // engine algorithm; SGD_SM4_MAC, for instance, gives SM4 in CBC mode.
  const SAlgRow* pRow = FindAlg(m_ulAlgID);
  if (pRow == nullptr) {
    QVLOG_ERR("ConvertSKFAlgToSTDAlg Failed. qvrv = 0x%08x", QVR_ALG_INVALID);
    return log(QVR_ALG_INVALID);
  }
  if ((rv = pEngine->SetMode(pRow->ulMode)) != QVR_OK) {
    QVLOG_ERR("ISymmBase SetMode Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  if ((rv = pEngine->SetKey(pRow->ulEngineAlg, pbKey)) != QVR_OK) {
    QVLOG_ERR("ISymmBase SetKey Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  return log(QVR_OK);
}

// Shared by both directions. Checks that need nothing from the engine's state but its key come
// first, then IV, padding and the init itself; the first failure ends the sequence.
QVRESULT CSKeySymmKey::Init(const BLOCKCIPHERPARAM* pParam, bool bDecrypt) {
  ISymmBase* pEngine = nullptr;
  QVRESULT rv = UsableEngine(&pEngine);
  if (rv != QVR_OK) return rv;
  if (!pEngine->IsKeySet()) {
    QVLOG_ERR("ISymmBase IsSymmKeyReady Failed.");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (pParam == nullptr) return QVR_INVALID_PARAM;
  // Counted before the IV is set, because from here on the engine may be changed. Even an init
  // that fails further down thus ends a MAC running on this key, while the refusals above leave
  // the count and the MAC alone.
  ++m_ullInits;
  if (pParam->IVLen != 0 && (rv = pEngine->SetIV(pParam->IV, pParam->IVLen)) != QVR_OK) {
    QVLOG_ERR("ISymmBase SetIV Failed. qvrv = 0x%08x", rv);
    return rv;
  }
  if (pParam->PaddingType != NO_PADDING && pParam->PaddingType != PKCS5_PADDING) {
    QVLOG_ERR("ConvertPaddingType Failed. qvrv = 0x%08x", QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  // Only two padding types get past the check above, so whatever is not NO_PADDING here is PKCS#5.
  const uint32_t ulPadding = pParam->PaddingType == NO_PADDING ? kSymmPaddingNone : kSymmPaddingPKCS5;
  if ((rv = pEngine->SetPadding(ulPadding)) != QVR_OK) {
    QVLOG_ERR("ISymmBase SetPaddingType Failed. qvrv = 0x%08x", rv);
    return rv;
  }
  rv = bDecrypt ? pEngine->DecryptInit() : pEngine->EncryptInit();
  if (rv != QVR_OK) {
    QVLOG_ERR(bDecrypt ? "ISymmBase DecryptInit Failed. qvrv = 0x%08x" : "ISymmBase EncryptInit Failed. qvrv = 0x%08x",
              rv);
  }
  return rv;
}

QVRESULT CSKeySymmKey::EncryptInit(const BLOCKCIPHERPARAM* pParam) {
  CMethodLog log("CSKeySymmKey::EncryptInit");
  return log(Init(pParam, false));
}

QVRESULT CSKeySymmKey::DecryptInit(const BLOCKCIPHERPARAM* pParam) {
  CMethodLog log("CSKeySymmKey::DecryptInit");
  return log(Init(pParam, true));
}

// Calls the given function on the engine only if UsableEngine agrees, and logs and returns the
// result. The call is made before this returns, so the callers' lambdas may capture their
// parameters by reference. szEngineCall serves the error text only.
template <class F>
QVRESULT CSKeySymmKey::OnEngine(const char* szMethod, const char* szEngineCall, F&& call) {
  CMethodLog log(szMethod);
  ISymmBase* pEngine = nullptr;
  QVRESULT rv = UsableEngine(&pEngine);
  if (rv == QVR_OK && (rv = call(*pEngine)) != QVR_OK) QVLOG_ERR("%s failed. qvrv = 0x%08x", szEngineCall, rv);
  return log(rv);
}

// The buffers and lengths are handed on unchecked, null and 0 included. CSKeyMAC::Feed relies on
// this call for its chain and takes the output length from *pulOutLen.
QVRESULT CSKeySymmKey::EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  return OnEngine("CSKeySymmKey::EncryptUpdate", "pISymmBase EncryptUpdate",
                  [&](ISymmBase& e) { return e.EncryptUpdate(pbIn, ulInLen, pbOut, pulOutLen); });
}

QVRESULT CSKeySymmKey::EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) {
  return OnEngine("CSKeySymmKey::EncryptFinal", "ISymmBase EncryptFinal",
                  [&](ISymmBase& e) { return e.EncryptFinal(pbOut, pulOutLen); });
}

QVRESULT CSKeySymmKey::Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  return OnEngine("CSKeySymmKey::Encrypt", "ISymmBase Encrypt",
                  [&](ISymmBase& e) { return e.Encrypt(pbIn, ulInLen, pbOut, pulOutLen); });
}

// The decryption calls hold the last whole block back for the final, which
// checks the padding on it.
QVRESULT CSKeySymmKey::DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  return OnEngine("CSKeySymmKey::DecryptUpdate", "ISymmBase DecryptUpdate",
                  [&](ISymmBase& e) { return e.DecryptUpdate(pbIn, ulInLen, pbOut, pulOutLen, 1); });
}

QVRESULT CSKeySymmKey::DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) {
  return OnEngine("CSKeySymmKey::DecryptFinal", "ISymmBase DecryptFinal",
                  [&](ISymmBase& e) { return e.DecryptFinal(pbOut, pulOutLen, 1); });
}

QVRESULT CSKeySymmKey::Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen) {
  return OnEngine("CSKeySymmKey::Decrypt", "ISymmBase Decrypt",
                  [&](ISymmBase& e) { return e.Decrypt(pbIn, ulInLen, pbOut, pulOutLen); });
}

// Draws a random key, pads and encrypts it with the RSA public key in software, then sets the
// plain key in the engine. The caller's buffer is filled last, so pbOut holds a wrapped key only
// if this object uses the same one.
QVRESULT CSKeySymmKey::RSAGenSymmKey(const RSAPUBLICKEYBLOB* pPubKey, uint8_t* pbOut, uint32_t* pulOutLen) {
  CMethodLog log("CSKeySymmKey::RSAGenSymmKey");
  if (pPubKey == nullptr || pulOutLen == nullptr) return log(QVR_INVALID_PARAM);
  if (pPubKey->BitLen != 1024 && pPubKey->BitLen != 2048) return log(QVR_INVALID_PARAM);
  // 1024 / 8 = 128 or 2048 / 8 = 256 bytes; the RSA block, the modulus and the wrapped key share
  // this length.
  const uint32_t ulWrappedLen = pPubKey->BitLen / 8;
  if (pbOut == nullptr) {
    *pulOutLen = ulWrappedLen;
    return log(QVR_OK);
  }
  uint32_t ulKeyLen = 0;
  // Refuses algorithms without session keys, such as SM4 MAC, before the token is used.
  QVRESULT rv = GetSymmAlgLen(m_ulAlgID, &ulKeyLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetSymmAlgLen Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Never more than the caller's buffer holds, and no key drawn for nothing.
  if (*pulOutLen < ulWrappedLen) return log(QVR_BUFFER_TOO_SMALL);
  // The engine pointer itself is not used here. The check makes sure that m_pBoundDevice, asked
  // for random bytes below, is still the device's token.
  ISymmBase* pEngine = nullptr;
  if ((rv = UsableEngine(&pEngine)) != QVR_OK) return log(rv);

  // 'n' L modulus 'e' 00 04 exponent: the key list the software RSA object takes.
  uint8_t abTLV[3 + MAX_RSA_MODULUS_LEN + 3 + kRsaExponentLen];
  // Grows to 3 + 128 + 3 + 4 = 138 bytes for a 1024-bit key and to 3 + 256 + 3 + 4 = 266 for a
  // 2048-bit one.
  uint32_t ulTLVLen = 0;
  abTLV[ulTLVLen++] = 'n';
  // The length goes high byte first: 128 becomes 00 80 and 256 becomes 01 00.
  abTLV[ulTLVLen++] = static_cast<uint8_t>(ulWrappedLen >> 8);
  abTLV[ulTLVLen++] = static_cast<uint8_t>(ulWrappedLen);
  // The modulus is right-aligned in its field, so a 1024-bit one is taken from the last 128 bytes.
  memcpy(abTLV + ulTLVLen, pPubKey->Modulus + MAX_RSA_MODULUS_LEN - ulWrappedLen, ulWrappedLen);
  ulTLVLen += ulWrappedLen;
  abTLV[ulTLVLen++] = 'e';
  abTLV[ulTLVLen++] = 0x00;
  abTLV[ulTLVLen++] = kRsaExponentLen;
  memcpy(abTLV + ulTLVLen, pPubKey->PublicExponent, kRsaExponentLen);
  ulTLVLen += kRsaExponentLen;

  // Holds the plain key and the padded block that contains it. The destructor wipes both on each
  // return below, so new plain key material belongs in here and not in a separate local.
  struct SSecrets {
    uint8_t abKey[kKeyLen] = {};
    uint8_t abBlock[MAX_RSA_MODULUS_LEN] = {};
    ~SSecrets() { plat::SecureWipe(this, sizeof *this); }
  } s;
  // Encryption goes to a local buffer, so that a failure there or in SetSymKey leaves pbOut and
  // *pulOutLen unchanged.
  uint8_t abWrapped[MAX_RSA_MODULUS_LEN] = {};
  if ((rv = m_pBoundDevice->GetChallenge(s.abKey, kKeyLen)) != QVR_OK) {
    QVLOG_ERR("GetChallenge failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Type 2 padding spends three bytes on 00 02 and the 00 separator; with a 16-byte key this
  // leaves 128 - 16 - 3 = 109 random bytes, or 237 in a 256-byte block.
  if ((rv = Pkcs1V15Encode(s.abKey, kKeyLen, PKCS1_BT_ENCRYPT, ulWrappedLen, s.abBlock)) != QVR_OK)
    return log(rv);
  ISoftAsymCrypt* pRsa = nullptr;
  rv = CreateIAsymCrypt(ulWrappedLen == 128 ? QV_ALG_RSA1024 : QV_ALG_RSA2048, &pRsa);
  if (rv != QVR_OK) {
    QVLOG_ERR("CreateIAsymCrypt Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Chained instead of returning early, so that the RSA object is released once, whether or not
  // the import or the encryption worked.
  if ((rv = pRsa->ImportKey(abTLV, ulTLVLen)) != QVR_OK) {
    QVLOG_ERR("ImportKey Failed! qvrv = 0x%08x", rv);
  } else if ((rv = pRsa->Encrypt(s.abBlock, ulWrappedLen, abWrapped)) != QVR_OK) {
    QVLOG_ERR("Encrypt Failed! qvrv = 0x%08x", rv);
  }
  pRsa->Release();
  // Set only after the wrapping succeeded; a failure before this point leaves the engine with the
  // key it had.
  if (rv == QVR_OK) rv = SetSymKey(s.abKey);
  if (rv != QVR_OK) return log(rv);
  memcpy(pbOut, abWrapped, ulWrappedLen);
  *pulOutLen = ulWrappedLen;
  return log(QVR_OK);
}

// Asks only for an engine and not for its token, unlike the cipher calls. CSKeyMAC::Init refuses
// the 0 given without one.
uint32_t CSKeySymmKey::GetBlockLen() {
  if (!m_pISymmBase) {
    QVLOG_ERR("m_pISymmBase is NULL");
    return 0;
  }
  return m_pISymmBase->GetBlockLen();
}

// The order matters: the engine goes while m_pDevice is still held, and the lock's scope ends
// before that reference is dropped, so the device outlives both.
void CSKeySymmKey::Close() {
  CMethodLog log("CSKeySymmKey::Close");
  // Only an engine running on the token needs the device lock; software engines are dropped below
  // without it.
  if (m_pISymmBase && m_bOnCard && m_pDevice) {
    // A disconnect releases the token under the device mutex; holding it
    // here, the token is either still there for the engine to give its slot
    // back, or gone, and then the engine only forgets. A token that is not
    // connected any more is never released before its device object goes.
    CSKFApiLock lock(m_pDevice->IsConnected() ? m_pDevice.Get() : nullptr, false);
    // When the token has changed or gone, the engine must forget it before it is destroyed, or it
    // would use a device that was released.
    if (m_pDevice->GetIDevice() != m_pBoundDevice) m_pISymmBase->ForgetDevice();
    m_pISymmBase.reset();
  }
  // Drops a software engine; for a card key the pointer is already empty and this does nothing.
  m_pISymmBase.reset();
  m_pBoundDevice = nullptr;
  m_pContainer.Reset();
  m_pApplication.Reset();
  m_pDevice.Reset();
}
