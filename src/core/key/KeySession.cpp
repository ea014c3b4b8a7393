/*
 * Runs symmetric encryption and decryption for a session key by steering an ISymmBase engine,
 * which holds the key, IV, mode, padding and buffered bytes. Construction creates the engine and
 * binds it to the device and a cache shared between processes; m_bInit keeps the outcome, and the
 * public operations refuse to work without it. GenKey or Import then supplies the key, EncryptInit
 * or DecryptInit opens an operation, and updates and a final carry it through. m_bInitEncrypt and
 * m_bDecryptActive record which direction is open, and starting one closes the other. bUsingForCSP
 * separates CryptoAPI behaviour from that of PKCS#11.
 */
#include "core/key/KeySession.h"

#include <cstring>
#include <new>

#include "cache/Cache.h"
#include "core/ParamValue.h"
#include "core/token/Pkcs11Values.h"
#include "crypto/AlgID.h"
#include "device/Device.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

// Random key bytes: enough for every key but AES-256.
constexpr uint8_t kGenKeyBytes = 24;
// Also the size of the buffer in GenKey and of its wipe, so it must stay the larger of the two
// lengths.
constexpr uint8_t kGenKeyBytesAES256 = 32;

// Tests two ranges of IDs, so it relies on their numeric order: an ID added between the ends of
// either range is accepted by GenKey without further change.
bool IsSessionAlg(uint32_t ulAlgID) {
  return (ulAlgID >= QV_ALG_DES && ulAlgID <= QV_ALG_AES256) || (ulAlgID >= QV_ALG_SM1 && ulAlgID <= QV_ALG_SSF33);
}


// The engines' code for one-shot input that is not whole blocks, as the
// PKCS#11 side expects it.
QVRESULT AsPkcs11Length(QVRESULT rv) { return rv == QVR_DATA_LEN_RANGE ? CKR_DATA_LEN_RANGE : rv; }

}  // namespace

// Gives the exact key length in bytes that Import demands. Zero means that the algorithm cannot be
// imported, which Import turns into QVR_ALG_INVALID.
uint32_t CKeySession::ImportKeyLen(uint32_t ulAlgID) {
  switch (ulAlgID) {
    case QV_ALG_DES:
      return 8;
    case QV_ALG_3DES_112:
    case QV_ALG_AES128:
    case QV_ALG_SM1:
    case QV_ALG_SM4:
    case QV_ALG_SSF33:
      return 16;
    case QV_ALG_3DES:
    case QV_ALG_AES192:
      return 24;
    case QV_ALG_AES256:
      return 32;
    default:
      return 0;
  }
}

// A constructor cannot return a code, so a missing engine or a failed binding shows only later, as
// QVR_KEY_OPERATION_NOT_INITIALIZED from the methods.
CKeySession::CKeySession(IDevice* pDevice, uint32_t ulAlgID)
    : CKey(pDevice, ulAlgID, QV_KEY_NO_CONTAINER, QV_KEYSPEC_SESSION) {
  m_pISymmBase.reset(ISymmBase::CreateISymmBase(kSymmUsageKeySession, ulAlgID));
  if (m_pISymmBase) m_bInit = BindSessionKeyCache();
}

// Builds a new engine for the same algorithm and binds it afresh. Of the source only the device,
// the algorithm and the exportable flag are taken; its engine, with key, IV and any running
// operation, is not shared.
CKeySession::CKeySession(const CKeySession& source)
    : CKey(source.m_pIDevice, source.m_ulAlgID, QV_KEY_NO_CONTAINER, QV_KEYSPEC_SESSION) {
  m_bExportable = source.m_bExportable;
  m_pISymmBase.reset(ISymmBase::CreateISymmBase(kSymmUsageKeySession, m_ulAlgID));
  if (m_pISymmBase) m_bInit = BindSessionKeyCache();
}

// Finds or creates the record for this token in the shared cache, keyed by serial number, then
// hands the device and cache to the engine. Returns false when the serial number, the cache, its
// lock or a new record cannot be had, and the engine then stays unbound.
bool CKeySession::BindSessionKeyCache() {
  if (m_pIDevice == nullptr) return false;
  char szSN[QV_SN_TEXT_SIZE] = {};
  if (m_pIDevice->GetSN(szSN) != QVR_OK) {
    QVLOG_ERR("CKeySession::BindSessionKeyCache failed. GetSN failed.");
    return false;
  }
  // The bound keeps the length within the array even if no terminator were found before its last
  // byte.
  const auto ulSNLen = static_cast<uint32_t>(strnlen(szSN, sizeof(szSN) - 1));
  if (GetICache(&g_pTokenSessionKeyCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY) != QVR_OK)
    return false;
  ICache* pCache = g_pTokenSessionKeyCache.load(std::memory_order_acquire);
  // Held until the function returns, so looking up the record, creating it and clearing the card
  // form one step. Otherwise a second process could find the new record and place a key that the
  // loop below then destroys.
  CCacheHold hold(pCache);
  if (!hold.Locked()) return false;
  SessionKeyInfo info{};
  // Any failure to read counts as a missing record and leads to a new, empty one.
  if (pCache->GetInfo(szSN, ulSNLen, &info, 0) != QVR_OK) {
    info = SessionKeyInfo{};
    if (pCache->SetInfo(szSN, ulSNLen, &info, 0) != QVR_OK) {
      QVLOG_ERR("CKeySession::BindSessionKeyCache failed. SetInfo failed.");
      return false;
    }
    // Keys a process left on the card before the record existed have no
    // owner any more.
    for (uint16_t wKey = 0; wKey < kSessionKeyEntryCount; ++wKey) m_pIDevice->DestroySessionKey(wKey);
  }
  m_pISymmBase->SetIDeviceAndSessionKeyCache(m_pIDevice, pCache);
  return true;
}

// Builds and binds the replacement before giving up the current engine, so a failure leaves the
// key usable as it was. The cache pointer is simply loaded, because an initialised key has already
// opened the cache in BindSessionKeyCache.
bool CKeySession::MakeEngine(uint32_t ulUsage, uint32_t ulAlgID) {
  SymmBasePtr pEngine(ISymmBase::CreateISymmBase(ulUsage, ulAlgID));
  if (!pEngine) return false;
  pEngine->SetIDeviceAndSessionKeyCache(m_pIDevice, g_pTokenSessionKeyCache.load(std::memory_order_acquire));
  m_pISymmBase = std::move(pEngine);
  return true;
}

QVRESULT CKeySession::Duplicate(IKey** ppKey) {
  if (!IsInitialised()) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (ppKey == nullptr) return QVR_INVALID_PARAM;
  auto* pCopy = new (std::nothrow) CKeySession(*this);
  *ppKey = pCopy;
  return pCopy != nullptr ? QVR_OK : QVR_NO_MEMORY;
}

// No length comes with pbValue: the caller must supply four bytes for the numeric parameters and
// the engine's full IV length for QV_KP_IV. Numbers are copied out byte by byte since the pointer
// need not be aligned.
QVRESULT CKeySession::SetKeyParam(uint32_t dwParam, const uint8_t* pbValue) {
  if (!IsInitialised()) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pbValue == nullptr || dwParam < QV_KP_IV || dwParam > QV_KP_SALT_EX) return QVR_INVALID_PARAM;
  uint32_t dwValue = 0;
  switch (dwParam) {
    case QV_KP_IV: {
      const uint32_t ulIVLen = m_pISymmBase->GetIVLen();
      // The engine reports kSymmUnset while it has no IV length to give; passing that on as a byte
      // count would be meaningless.
      if (ulIVLen == kSymmUnset) return QVR_KEY_OPERATION_NOT_INITIALIZED;
      return m_pISymmBase->SetIV(pbValue, ulIVLen);
    }
    case QV_KP_PADDING:
      std::memcpy(&dwValue, pbValue, sizeof dwValue);
      return m_pISymmBase->SetPadding(dwValue);
    case QV_KP_MODE:
      std::memcpy(&dwValue, pbValue, sizeof dwValue);
      return m_pISymmBase->SetMode(dwValue);
    case QV_KP_PERMISSIONS:
      std::memcpy(&m_dwPermissions, pbValue, sizeof m_dwPermissions);
      return QVR_OK;
    case QV_KP_ALGID: {
      std::memcpy(&dwValue, pbValue, sizeof dwValue);
      const uint32_t ulAlgID = CALGToAlgID(dwValue);
      // Setting the present algorithm again changes nothing, so the key and a running operation
      // survive it.
      if (ulAlgID == m_ulAlgID) return QVR_OK;
      // An algorithm without an engine would leave a key that can do
      // nothing; the key stays as it was.
      if (!MakeEngine(kSymmUsageKeySessionChanged, ulAlgID)) {
        QVLOG_ERR("CKeySession::SetKeyParam failed. ALG_ID 0x%08x has no engine. rv = 0x%08x", dwValue,
                  QVR_ALG_INVALID);
        return QVR_ALG_INVALID;
      }
      // The new engine has not been given the old one's key, mode or open operation. Both flags
      // are therefore cleared, and a key must be set and an operation started anew.
      m_ulAlgID = ulAlgID;
      m_bInitEncrypt = 0;
      m_bDecryptActive = 0;
      return QVR_OK;
    }
    case QV_KP_SALT:
    case QV_KP_SALT_EX:
      return QVR_OK;
    default:  // KP_MODE_BITS and the lengths cannot be set
      return QVR_INVALID_PARAM;
  }
}

QVRESULT CKeySession::GetKeyParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) {
  if (!IsInitialised()) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pulLen == nullptr || dwParam < QV_KP_IV || dwParam > QV_KP_KEYLEN) return QVR_INVALID_PARAM;
  uint32_t dwValue = 0;
  switch (dwParam) {
    case QV_KP_IV: {
      const uint32_t ulIVLen = m_pISymmBase->GetIVLen();
      if (ulIVLen == kSymmUnset) return QVR_KEY_OPERATION_NOT_INITIALIZED;
      uint8_t abIV[kSymmMaxIVLen] = {};
      uint32_t ulLen = sizeof abIV;
      const QVRESULT rv = m_pISymmBase->GetIV(abIV, &ulLen);
      if (rv != QVR_OK) return rv;
      return PutParamValue(abIV, ulLen, pbValue, pulLen);
    }
    case QV_KP_SALT:
      // The salt is accepted by SetKeyParam but not stored, so it reads back as an empty value.
      return PutParamValue(nullptr, 0, pbValue, pulLen);
    case QV_KP_PADDING:
      dwValue = m_pISymmBase->GetPadding();
      break;
    case QV_KP_MODE:
      dwValue = m_pISymmBase->GetMode();
      break;
    case QV_KP_PERMISSIONS:
      dwValue = m_dwPermissions;
      break;
    case QV_KP_ALGID:
      dwValue = AlgIDToCALG(m_ulAlgID);
      break;
    case QV_KP_BLOCKLEN:
    case QV_KP_KEYLEN: {
      const uint32_t ulBytes =
          dwParam == QV_KP_BLOCKLEN ? m_pISymmBase->GetBlockLen() : m_pISymmBase->GetKeyLen();
      if (ulBytes == kSymmUnset) return QVR_KEY_OPERATION_NOT_INITIALIZED;
      // The engine counts in bytes and the parameter in bits: a 16-byte block is reported as 128.
      dwValue = ulBytes * 8;
      break;
    }
    default:  // KP_MODE_BITS
      return QVR_INVALID_PARAM;
  }
  return PutParamValue(&dwValue, sizeof dwValue, pbValue, pulLen);
}

// Fills the key from the card's random generator and resets the engine to PKCS#5 padding and CBC
// mode. The algorithm is checked before any random bytes are drawn.
QVRESULT CKeySession::GenKey(uint32_t dwFlags) {
  QVLOG_DBG("Enter %s. algID:0x%04x. dwFlags:0x%08x", "CKeySession::GenKey", m_ulAlgID, dwFlags);
  if (!IsInitialised()) {
    QVLOG_ERR("CKeySession::GenKey failed. m_bInit == FALSE ");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (!IsSessionAlg(m_ulAlgID)) {
    QVLOG_ERR("CKeySession::GenKey failed. rv = 0x%08x ", QVR_ALG_INVALID);
    return QVR_ALG_INVALID;
  }
  uint8_t abKey[kGenKeyBytesAES256] = {};
  // The destructor clears the whole buffer on each way out, including the early returns below, so
  // no copy of the key stays on the stack.
  struct SWipe {
    uint8_t* p;
    ~SWipe() { plat::SecureWipe(p, kGenKeyBytesAES256); }
  } wipe{abKey};
  // Shorter keys still draw 24 bytes; for DES, whose key has 8, the rest is surplus.
  const uint8_t bLen = m_ulAlgID == QV_ALG_AES256 ? kGenKeyBytesAES256 : kGenKeyBytes;
  QVRESULT rv = m_pIDevice->GetChallenge(abKey, bLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("CKeySession::GenKey failed. GetChallenge return 0x%08x", rv);
    return rv;
  }
  // Only bit 0 counts: flags of 3 make the key exportable, flags of 2 do not.
  m_bExportable = dwFlags & 1;
  // Remembered for Import, which applies this padding to a key loaded into the same object later.
  m_dwNewKeyPadding = kSymmPaddingPKCS5;
  if ((rv = m_pISymmBase->SetPadding(kSymmPaddingPKCS5)) != QVR_OK) {
    QVLOG_ERR("CKeySession::GenKey#SetPaddingType return failed. rv = 0x%08x ", rv);
    return rv;
  }
  if ((rv = m_pISymmBase->SetMode(kSymmModeCBC)) != QVR_OK) {
    QVLOG_ERR("CKeySession::GenKey#SetMode return failed. rv = 0x%08x ", rv);
    return rv;
  }
  if ((rv = m_pISymmBase->SetKey(m_ulAlgID, abKey)) != QVR_OK) {
    QVLOG_ERR("CKeySession::GenKey#SetKey return failed. rv = 0x%08x ", rv);
    return rv;
  }
  QVLOG_DBG("Exit %s. rv = 0x%08x", "CKeySession::GenKey", rv);
  return QVR_OK;
}

// Takes a plain key value whose length must match the algorithm exactly; the blob type is ignored.
// The engine gets the key first, then the padding and CBC mode, and the first step that fails ends
// the import with its code.
QVRESULT CKeySession::Import(uint32_t, const uint8_t* pbKey, uint32_t ulLen, uint32_t dwFlags) {
  QVLOG_DBG("Enter %s. algID:0x%04x", "CKeySession::Import", m_ulAlgID);
  if (!IsInitialised()) {
    QVLOG_ERR("CKeySession::Import failed. m_bInit == FALSE");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (pbKey == nullptr) {
    QVLOG_ERR("CKeySession::Import failed. pbKey is invalid.");
    return QVR_INVALID_PARAM;
  }
  const uint32_t ulKeyLen = ImportKeyLen(m_ulAlgID);
  // An unknown algorithm takes precedence over a wrong length. AES-192 with 16 bytes gives
  // QVR_KEY_LEN_INVALID, since 24 are expected.
  QVRESULT rv = ulKeyLen == 0 ? QVR_ALG_INVALID : (ulLen != ulKeyLen ? QVR_KEY_LEN_INVALID : QVR_OK);
  if (rv != QVR_OK) {
    QVLOG_ERR("CKeySession::Import failed. rv = 0x%08x ", rv);
    return rv;
  }
  if ((rv = m_pISymmBase->SetKey(m_ulAlgID, pbKey)) != QVR_OK) {
    QVLOG_ERR("CKeySession::Import#SetKey return failed. rv = 0x%08x ", rv);
    return rv;
  }
  if ((rv = m_pISymmBase->SetPadding(m_dwNewKeyPadding)) != QVR_OK) {
    QVLOG_ERR("CKeySession::Import#SetPaddingType return failed. rv = 0x%08x ", rv);
    return rv;
  }
  if ((rv = m_pISymmBase->SetMode(kSymmModeCBC)) != QVR_OK) {
    QVLOG_ERR("CKeySession::Import#SetMode failed. rv = 0x%08x ", rv);
    return rv;
  }
  // Set last, so a failed import leaves the former export permission in place.
  m_bExportable = dwFlags & 1;
  QVLOG_DBG("Exit %s. rv = 0x%08x", "CKeySession::Import", rv);
  return QVR_OK;
}

QVRESULT CKeySession::Export(uint32_t, uint8_t* pbKey, uint32_t* pulLen) {
  QVLOG_DBG("Enter %s.", "CKeySession::Export");
  if (!IsInitialised()) {
    QVLOG_ERR("CKeySession::Export failed. m_bInit == FALSE");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  // Tested before the length query, so a key that may not be exported does not tell its length
  // here either.
  if (m_bExportable == 0) {
    QVLOG_ERR("CKeySession::Export failed. Key is not exportable.");
    return QVR_KEY_NOT_EXPORTABLE;
  }
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  const uint32_t ulKeyLen = m_pISymmBase->GetKeyLen();
  if (ulKeyLen == kSymmUnset) {
    QVLOG_ERR("CKeySession::Export failed. GetKeyLen failed. dwKeyLen = 0x%08x", ulKeyLen);
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (pbKey == nullptr) {
    *pulLen = ulKeyLen;
    return QVR_OK;
  }
  if (*pulLen < ulKeyLen) {
    *pulLen = ulKeyLen;
    return QVR_BUFFER_TOO_SMALL;
  }
  // pulLen still holds the caller's room, found sufficient above, and is passed on for the engine
  // to work with.
  const QVRESULT rv = m_pISymmBase->GetKey(pbKey, pulLen);
  if (rv != QVR_OK) QVLOG_ERR("CKeySession::Export failed. GetKey return 0x%08x", rv);
  return rv;
}

// Zero asks about decryption; any other value asks about encryption.
QVRESULT CKeySession::IsOperationActive(uint32_t dwWhich, uint32_t* pbActive) {
  if (!IsInitialised()) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pbActive == nullptr) return QVR_INVALID_PARAM;
  *pbActive = dwWhich == 0 ? m_bDecryptActive : m_bInitEncrypt;
  return QVR_OK;
}

// A final with no room ends the engine's operation whatever it holds, and
// writes nothing.
void CKeySession::CloseEncryption() {
  m_bInitEncrypt = 0;
  uint8_t bNone = 0;
  uint32_t ulNone = 0;
  // The result is dropped because the callers already have the error they are going to return.
  m_pISymmBase->EncryptFinal(&bNone, &ulNone);
}

void CKeySession::CloseDecryption() {
  m_bDecryptActive = 0;
  uint8_t bNone = 0;
  uint32_t ulNone = 0;
  m_pISymmBase->DecryptFinal(&bNone, &ulNone, 1);
}

// Predicts how many bytes an update can put out: the buffered bytes plus the input, rounded down
// to whole blocks. With 16-byte blocks, 5 bytes buffered and 30 coming in, 35 becomes 32 and 3
// stay behind. OFB works as a stream and gives as many bytes as it gets.
uint32_t CKeySession::WholeBlocksWith(uint32_t ulInLen) const {
  if (m_pISymmBase->GetMode() == kSymmModeOFB) return ulInLen;
  const uint32_t b = m_pISymmBase->GetBlockLen();
  // Summed in 64 bits, as the buffered bytes plus an input near 4 GB would wrap in 32.
  const uint64_t ullTotal = uint64_t{m_pISymmBase->GetBufferedLen()} + ulInLen;
  const uint64_t ullWhole = ullTotal - ullTotal % b;
  return ullWhole > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullWhole);
}

QVRESULT CKeySession::EncryptInit(uint32_t) {
  if (!IsInitialised()) {
    QVLOG_ERR("CKeySession::EncryptInit return QVR_KEY_OPERATION_NOT_INITIALIZED. m_bInit is False!");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  const QVRESULT rv = m_pISymmBase->EncryptInit();
  if (rv != QVR_OK) {
    QVLOG_ERR("CKeySession::EncryptInit failed. rv = 0x%08x", rv);
    return rv;
  }
  // The flags change only after the engine has started, so a failed start leaves them as they
  // were. Clearing the other one makes later decrypt calls fail until DecryptInit.
  m_bInitEncrypt = 1;
  m_bDecryptActive = 0;
  return QVR_OK;
}

QVRESULT CKeySession::EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                                    uint32_t) {
  if (!IsInitialised()) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pulOutLen == nullptr) return QVR_INVALID_PARAM;
  if (m_bInitEncrypt == 0) {
    *pulOutLen = 0;
    QVLOG_ERR("CKeySession::EncryptUpdate return QVR_KEY_OPERATION_NOT_INITIALIZED. m_bInitEncrypt is False!");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  // Empty input is an error that ends the operation: a further update needs a new EncryptInit.
  if (pbIn == nullptr || ulInLen == 0) {
    *pulOutLen = 0;
    CloseEncryption();
    QVLOG_ERR("CKeySession::EncryptUpdate return failed. pbIn == NULL or dwInLen == 0");
    return QVR_INVALID_PARAM;
  }
  // A length query feeds nothing to the engine, so the caller repeats the call with the same input
  // and a buffer.
  if (pbOut == nullptr) {
    *pulOutLen = WholeBlocksWith(ulInLen);
    return QVR_OK;
  }
  const QVRESULT rv = m_pISymmBase->EncryptUpdate(pbIn, ulInLen, pbOut, pulOutLen);
  if (rv != QVR_OK)
    QVLOG_ERR("CKeySession::EncryptUpdate return failed. m_pISymmBase->EncryptUpdate return 0x%08x", rv);
  return rv;
}

// Ends an encryption in one of two ways. A PKCS#11 call with input is a whole message and goes to
// the engine's one-shot Encrypt; otherwise any last input goes through an update followed by the
// engine's final. In the second way the full output length is worked out beforehand, for the query
// and the room check.
QVRESULT CKeySession::EncryptFinal(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                                   uint32_t bUsingForCSP) {
  if (!IsInitialised()) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pulOutLen == nullptr || (pbIn == nullptr && ulInLen != 0)) return QVR_INVALID_PARAM;
  if (m_bInitEncrypt == 0) {
    QVLOG_ERR("CKeySession::EncryptFinal return QVR_KEY_OPERATION_NOT_INITIALIZED. m_bInitEncrypt is False!");
    *pulOutLen = 0;
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  QVRESULT rv = QVR_OK;
  if (bUsingForCSP == 0 && ulInLen != 0) {
    // C_Encrypt: the whole message at once.
    rv = AsPkcs11Length(m_pISymmBase->Encrypt(pbIn, ulInLen, pbOut, pulOutLen));
    // Only a successful length query keeps the operation open, so that the caller can come back
    // with a buffer.
    if (rv != QVR_OK || pbOut != nullptr) m_bInitEncrypt = 0;
    QVLOG_DBG("Exit %s. rv = 0x%08x", "CKeySession::EncryptFinal", rv);
    return rv;
  }
  const uint32_t dwPadding = m_pISymmBase->GetPadding();
  const uint32_t b = m_pISymmBase->GetBlockLen();
  const bool bStream = m_pISymmBase->GetMode() == kSymmModeOFB;
  if (dwPadding != kSymmPaddingNone && dwPadding != kSymmPaddingPKCS5) {
    QVLOG_ERR("CKeySession::EncryptFinal failed. PaddingType is incorrect! dwPaddingType=0x%02x", dwPadding);
    CloseEncryption();
    return QVR_INVALID_PARAM;
  }
  const uint64_t ullHeld = uint64_t{m_pISymmBase->GetBufferedLen()} + ulInLen;
  // Without padding a block mode cannot finish a partial block: 35 bytes in all with 16-byte
  // blocks leave 3 over and are refused.
  if (dwPadding == kSymmPaddingNone && !bStream && ullHeld % b != 0) {
    *pulOutLen = 0;
    CloseEncryption();
    QVLOG_ERR("CKeySession::EncryptFinal failed. PaddingType=dwPaddingType. EncryptDataSize is not correct. "
              "dwInLen + dwReservedDataSize=0x%08x",
              static_cast<uint32_t>(ullHeld));
    return CKR_DATA_LEN_RANGE;
  }
  // PKCS#5 adds at least one byte, so it fills up a partial block or adds a whole one. With
  // 16-byte blocks, 35 bytes give 32 + 16 = 48, and 32 bytes give 48 as well; without padding 32
  // stay 32.
  const uint64_t ullTotal = bStream ? ulInLen : ullHeld - ullHeld % b + (dwPadding == kSymmPaddingPKCS5 ? b : 0);
  // Padding can push the total past what the 32-bit length can hold even when the input length
  // itself fits.
  if (ullTotal > UINT32_MAX) {
    CloseEncryption();
    return QVR_INVALID_PARAM;
  }
  if (pbOut == nullptr) {
    *pulOutLen = static_cast<uint32_t>(ullTotal);
    return QVR_OK;
  }
  // The room is checked before the update takes the input in, so that a
  // short buffer never leaves half a message ciphered.
  if (*pulOutLen < ullTotal) {
    *pulOutLen = static_cast<uint32_t>(ullTotal);
    CloseEncryption();
    return QVR_BUFFER_TOO_SMALL;
  }
  uint32_t ulUpdate = *pulOutLen;
  if (ulInLen != 0) {
    rv = m_pISymmBase->EncryptUpdate(pbIn, ulInLen, pbOut, &ulUpdate);
    if (rv != QVR_OK) {
      QVLOG_ERR("CKeySession::EncryptFinal failed. m_pISymmBase->EncryptUpdate return 0x%08x", rv);
      m_bInitEncrypt = 0;
      return rv;
    }
  } else {
    // With no input the update is skipped, and the final must write at the very start of pbOut.
    ulUpdate = 0;
  }
  // The final may use only what the update left: with 48 bytes of room and 32 written, 16 remain.
  uint32_t ulFinal = *pulOutLen - ulUpdate;
  rv = m_pISymmBase->EncryptFinal(pbOut + ulUpdate, &ulFinal);
  if (rv != QVR_OK) {
    QVLOG_ERR("CKeySession::EncryptFinal failed. m_pISymmBase->EncryptFinal return 0x%08x", rv);
  } else {
    *pulOutLen = ulUpdate + ulFinal;
  }
  // The operation is over whether or not the engine's final succeeded.
  m_bInitEncrypt = 0;
  QVLOG_DBG("Exit %s. rv = 0x%08x", "CKeySession::EncryptFinal", rv);
  return rv;
}

QVRESULT CKeySession::DecryptInit() {
  if (!IsInitialised()) {
    QVLOG_ERR("CKeySession::DecryptInit. m_bInit is FALSE.");
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  const QVRESULT rv = m_pISymmBase->DecryptInit();
  if (rv != QVR_OK) {
    QVLOG_ERR("CKeySession::DecryptInit failed. m_pISymmBase->DecryptInit return 0x%08x.", rv);
    return rv;
  }
  // As in EncryptInit, one direction replaces the other, and only once the engine has accepted the
  // start.
  m_bInitEncrypt = 0;
  m_bDecryptActive = 1;
  return QVR_OK;
}

QVRESULT CKeySession::DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                                    uint32_t bUsingForCSP) {
  return DecryptCall(false, pbIn, ulInLen, pbOut, pulOutLen, bUsingForCSP);
}

QVRESULT CKeySession::DecryptFinal(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                                   uint32_t bUsingForCSP) {
  return DecryptCall(true, pbIn, ulInLen, pbOut, pulOutLen, bUsingForCSP);
}

// Common entry of DecryptUpdate and DecryptFinal: it checks pulOutLen once for the four methods
// behind it, which write through it unchecked, and picks one by bFinal and bUsingForCSP. An
// uninitialised key falls through both branches and keeps the code set at the start.
QVRESULT CKeySession::DecryptCall(bool bFinal, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                  uint32_t* pulOutLen, uint32_t bUsingForCSP) {
  const char* szName = bFinal ? "CKeySession::DecryptFinal" : "CKeySession::DecryptUpdate";
  QVLOG_DBG("Enter %s.bUsingForCSP:%d", szName, bUsingForCSP);
  QVRESULT rv = QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pulOutLen == nullptr) {
    rv = QVR_INVALID_PARAM;
  } else if (IsInitialised() && bUsingForCSP != 0) {
    rv = bFinal ? DecryptFinalForCSP(pbIn, ulInLen, pbOut, pulOutLen)
                : DecryptUpdateForCSP(pbIn, ulInLen, pbOut, pulOutLen);
  } else if (IsInitialised()) {
    rv = bFinal ? DecryptFinalForP11(pbIn, ulInLen, pbOut, pulOutLen)
                : DecryptUpdateForP11(pbIn, ulInLen, pbOut, pulOutLen);
  }
  QVLOG_AT(rv != QVR_OK ? 2 : 5, "Exit %s. rv = 0x%08x", szName, rv);
  return rv;
}

// Each CryptoAPI decrypt call must bring whole blocks and an output buffer, as there is no length
// query on this side. With 16-byte blocks, 24 bytes give QVR_DATA_ERROR. A refusal sets the length
// to zero and closes an operation that was open.
QVRESULT CKeySession::CheckCSPDecryptInput(const uint8_t* pbIn, uint32_t ulInLen, const uint8_t* pbOut,
                                           uint32_t* pulOutLen) {
  QVRESULT rv = QVR_OK;
  if (m_bDecryptActive == 0) {
    rv = QVR_KEY_OPERATION_NOT_INITIALIZED;
  } else if (pbIn == nullptr || ulInLen == 0 || pbOut == nullptr) {
    rv = QVR_INVALID_PARAM;
  } else if (ulInLen % m_pISymmBase->GetBlockLen() != 0) {
    rv = QVR_DATA_ERROR;
  }
  if (rv == QVR_OK) return QVR_OK;
  *pulOutLen = 0;
  if (m_bDecryptActive != 0) CloseDecryption();
  return rv;
}

QVRESULT CKeySession::DecryptUpdateForCSP(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                          uint32_t* pulOutLen) {
  QVRESULT rv = CheckCSPDecryptInput(pbIn, ulInLen, pbOut, pulOutLen);
  if (rv != QVR_OK) return rv;
  rv = m_pISymmBase->DecryptUpdate(pbIn, ulInLen, pbOut, pulOutLen, 0);
  if (rv != QVR_OK) {
    QVLOG_ERR("DecryptUpdateForCSP failed. DecryptUpdate return 0x%08x", rv);
    // The engine's failure ends the operation, so later calls are refused until the next
    // DecryptInit.
    m_bDecryptActive = 0;
  }
  return rv;
}

QVRESULT CKeySession::DecryptFinalForCSP(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                         uint32_t* pulOutLen) {
  QVRESULT rv = CheckCSPDecryptInput(pbIn, ulInLen, pbOut, pulOutLen);
  if (rv != QVR_OK) return rv;
  // The engine deciphers its output buffer in place: CryptoAPI callers pass
  // one buffer for both, others get their input moved there first.
  if (pbOut != pbIn) {
    // Checked only for separate buffers; when both are the same, the input already lies in the
    // output. Too little room reports the length needed but also closes the operation.
    if (*pulOutLen < ulInLen) {
      *pulOutLen = ulInLen;
      CloseDecryption();
      return QVR_BUFFER_TOO_SMALL;
    }
    // The two ranges may overlap without being equal, which memcpy does not allow.
    std::memmove(pbOut, pbIn, ulInLen);
  }
  m_bDecryptActive = 0;
  *pulOutLen = ulInLen;
  // The length goes in as the count of cipher bytes now lying in pbOut. The flag is already
  // cleared, so the operation ends whatever the engine answers.
  rv = m_pISymmBase->DecryptFinal(pbOut, pulOutLen, 0);
  if (rv != QVR_OK) QVLOG_ERR("DecryptFinalForCSP failed. m_pISymmBase->DecryptFinal return 0x%08x.", rv);
  return rv;
}

QVRESULT CKeySession::DecryptUpdateForP11(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                          uint32_t* pulOutLen) {
  if (m_bDecryptActive == 0) {
    *pulOutLen = 0;
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  // As in EncryptUpdate, empty input closes the operation instead of passing as a call with
  // nothing to do.
  if (pbIn == nullptr || ulInLen == 0) {
    *pulOutLen = 0;
    CloseDecryption();
    return QVR_INVALID_PARAM;
  }
  if (pbOut == nullptr) {
    const uint32_t dwPadding = m_pISymmBase->GetPadding();
    const uint32_t b = m_pISymmBase->GetBlockLen();
    if (dwPadding == kSymmPaddingPKCS5) {
      const uint64_t ullTotal = uint64_t{m_pISymmBase->GetBufferedLen()} + ulInLen;
      // With padding, a block that ends the data so far may be the last one and is held back until
      // more input or the final. With 16-byte blocks and nothing buffered, 32 bytes announce 16,
      // while 40 announce 32, because the 8 left over show that more must follow.
      const uint32_t ulWhole = WholeBlocksWith(ulInLen);
      *pulOutLen = (ullTotal % b == 0 && ulWhole != 0) ? ulWhole - b : ulWhole;
    } else if (dwPadding == kSymmPaddingNone) {
      *pulOutLen = WholeBlocksWith(ulInLen);
    } else {
      QVLOG_ERR("DecryptUpdateForP11 failed. dwPaddingType = 0x%08x. Calc dwOutLen failed.", dwPadding);
      return QVR_FAILED;
    }
    return QVR_OK;
  }
  const QVRESULT rv = m_pISymmBase->DecryptUpdate(pbIn, ulInLen, pbOut, pulOutLen, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("DecryptUpdateForP11 failed. DecryptUpdate return 0x%08x", rv);
    m_bDecryptActive = 0;
  }
  return rv;
}

// Ends a PKCS#11 decryption: with input it is a one-shot Decrypt of the whole message, without
// input it finishes what the updates left in the engine.
QVRESULT CKeySession::DecryptFinalForP11(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                         uint32_t* pulOutLen) {
  if (m_bDecryptActive == 0) {
    *pulOutLen = 0;
    return QVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (pbIn == nullptr && ulInLen != 0) {
    CloseDecryption();
    return QVR_INVALID_PARAM;
  }
  QVRESULT rv = QVR_OK;
  if (ulInLen != 0) {
    // C_Decrypt: the whole message at once.
    rv = AsPkcs11Length(m_pISymmBase->Decrypt(pbIn, ulInLen, pbOut, pulOutLen));
    // Same rule as in EncryptFinal: after a successful length query the operation stays open,
    // otherwise it is finished.
    if (rv != QVR_OK || pbOut != nullptr) m_bDecryptActive = 0;
    return rv;
  }
  const uint32_t dwPadding = m_pISymmBase->GetPadding();
  if (dwPadding != kSymmPaddingNone && dwPadding != kSymmPaddingPKCS5) {
    CloseDecryption();
    return QVR_INVALID_PARAM;
  }
  const uint32_t b = m_pISymmBase->GetBlockLen();
  const uint32_t ulHeld = m_pISymmBase->GetBufferedLen();
  // Cipher text in a block mode must end on a block boundary. If 20 bytes are still buffered with
  // 16-byte blocks, 4 are left over and the data cannot be complete.
  if (m_pISymmBase->GetMode() != kSymmModeOFB && ulHeld % b != 0) {
    *pulOutLen = 0;
    CloseDecryption();
    return CKR_DATA_LEN_RANGE;
  }
  // Answers with the buffered length, an upper limit under PKCS#5: 16 bytes held are announced as
  // 16, though removing the padding leaves at most 15.
  if (pbOut == nullptr) {
    *pulOutLen = ulHeld;
    return QVR_OK;
  }
  rv = m_pISymmBase->DecryptFinal(pbOut, pulOutLen, 1);
  if (rv != QVR_OK) QVLOG_ERR("DecryptFinalForP11 failed. DecryptFinal return 0x%08x", rv);
  m_bDecryptActive = 0;
  return rv;
}
