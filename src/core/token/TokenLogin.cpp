// The login side of the token: PKCS#11 login and logout, the PIN change,
// the application's state in the process's shared login table, the kept
// user PIN, the re-selection of the application and token initialisation.

#include <algorithm>
#include <cstring>

#include "cache/Cache.h"
#include "core/CommonLib.h"
#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "core/token/TokenParts.h"
#include "crypto/AlgID.h"
#include "crypto/SeedKey.h"
#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "device/FileInAppShareMemory.h"
#include "device/InProcessSharedPreference.h"
#include "device/LargeFileInAppShareMemory.h"
#include "device/SoftSymm.h"
#include "platform/Settings.h"
#include "runtime/Log.h"

namespace {

// Verifies and changes PINs on the card and keeps the records that go with them: the shared login
// table's entry for this serial number and application, the state of the token's sessions, and an
// enciphered copy of the user PIN. Login fills them once the card has accepted a user PIN, and
// Logout clears them. SwitchToCurrentApp uses the kept PIN to bring back the user's rights after
// it has selected the application again on a reader. InitToken goes through the same selection,
// then has the SO PIN checked before it erases and rebuilds the application.
constexpr uint16_t kMF = 0x3F00;
constexpr uint32_t kMinPinLen = 4;
constexpr uint32_t kMaxPinLen = 16;
// Holds the longest PIN, 16 characters, which is already a whole number of 8-byte cipher blocks.
constexpr uint32_t kPinBlockSize = 16;
constexpr uint32_t kLoginCopySize = 128;
constexpr uint32_t kAppPinTries = 10;
constexpr uint32_t kTokenLoginUser = 1;
constexpr uint32_t kTokenLoginSO = 2;

// IsWrongPinWithTries compares these as a range, so QvCardStatus has to keep the order of the
// status words.
constexpr QVRESULT kSwTriesNone = QvCardStatus(0x63C0);
constexpr QVRESULT kSwPinBlocked = QvCardStatus(0x6983);
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);
constexpr QVRESULT kSwRecordNotFound = QvCardStatus(0x6A83);

// 63C1 to 63CF: a wrong PIN with tries left.
bool IsWrongPinWithTries(QVRESULT rv) { return rv > kSwTriesNone && rv <= QvCardStatus(0x63CF); }
// The card blocks a PIN with no tries left by answering 63C0, and refuses a
// blocked one with 6983 from then on.
bool IsPinLocked(QVRESULT rv) { return rv == kSwTriesNone || rv == kSwPinBlocked || rv == QVR_PIN_LOCKED; }

// Every value but CKU_USER becomes the SO, so callers must have ruled out other user types first,
// as IsLoggedIn and Login do.
uint32_t TokenLoginStateOfUserType(uint32_t ulUserType) {
  return ulUserType == CKU_USER ? kTokenLoginUser : kTokenLoginSO;
}

// Creates the cache on first use. The pointer is read again afterwards instead of relying on
// GetICache's result, and it can still be null, which callers have to handle.
ICache* DeviceCache() {
  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  if (pCache == nullptr) GetICache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV);
  return g_pDeviceInfoCache.load(std::memory_order_acquire);
}

// A zero-terminated copy of a PIN given with its length, in a buffer that
// wipes itself.
plat::CSecureBuffer PinText(const char* szPIN, uint32_t ulLen, uint32_t ulBufferSize) {
  // The byte after the PIN is the terminator and relies on a new buffer being zeroed. An
  // 8-character PIN with ulBufferSize 0 gets 9 bytes.
  plat::CSecureBuffer text(std::max(ulBufferSize, ulLen + 1));
  std::memcpy(text.data(), szPIN, ulLen);
  return text;
}

}  // namespace

uint32_t SharedLoginState(uint32_t dwTokenLoginState) {
  switch (dwTokenLoginState) {
    case kTokenLoginUser: return QV_IPSP_STATE_USER;
    case kTokenLoginSO: return QV_IPSP_STATE_ADMIN;
    default: return QV_IPSP_STATE_NONE;
  }
}

// ---- The shared login table ----

uint32_t CToken::IsLoggedIn(uint32_t ulUserType) {
  IInProcessSharedPreference* pPref = g_pIInProcessSharedPreference.load();
  if (pPref == nullptr || (ulUserType != CKU_SO && ulUserType != CKU_USER)) return 0;
  uint32_t dwState = QV_IPSP_STATE_NONE;
  // No table, an unknown user type or a failed lookup all count as not logged in.
  if (pPref->GetState(m_szSN, m_ulSNLen, m_wAppFID, m_pSKeyDevice, &dwState) != QVR_OK) return 0;
  return dwState == SharedLoginState(TokenLoginStateOfUserType(ulUserType)) ? 1 : 0;
}

QVRESULT CToken::SetLoginState(uint32_t ulUserType) {
  IInProcessSharedPreference* pPref = g_pIInProcessSharedPreference.load();
  if (pPref == nullptr) return QVR_FAILED;
  const uint32_t dwState = SharedLoginState(TokenLoginStateOfUserType(ulUserType));
  return pPref->SetState(m_szSN, m_ulSNLen, m_wAppFID, &dwState);
}

// Zero keeps the entry and sets its state to none; any other value removes the entry itself.
// Without a table there is nothing to clear, so that is a success here, while SetLoginState fails.
QVRESULT CToken::ClearLoginState(uint32_t bRemoveEntry) {
  IInProcessSharedPreference* pPref = g_pIInProcessSharedPreference.load();
  if (pPref == nullptr) return QVR_OK;
  if (bRemoveEntry == 0) {
    const uint32_t dwState = QV_IPSP_STATE_NONE;
    return pPref->SetState(m_szSN, m_ulSNLen, m_wAppFID, &dwState);
  }
  pPref->Remove(m_szSN, m_ulSNLen, m_wAppFID);
  return QVR_OK;
}

// ---- Login ----

uint32_t CToken::Login(ISession* pSession, uint32_t ulUserType, const char* szPIN, uint32_t ulPINLen) {
  // Whatever can be refused without presenting the PIN is refused before VerifyPIN, because a
  // wrong PIN costs one of the card's tries.
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  if (pSession == nullptr || szPIN == nullptr || ulPINLen == 0) return CKR_ARGUMENTS_BAD;

  QV_SESSION_INFO info{};
  pSession->GetSessionInfo(&info);
  const bool bUserIn = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
  const bool bSOIn = info.state == CKS_RW_SO_FUNCTIONS;
  if (ulUserType == CKU_USER) {
    if (bUserIn) return CKR_USER_ALREADY_LOGGED_IN;
    if (bSOIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  } else if (ulUserType == CKU_SO) {
    if (bUserIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (bSOIn) return CKR_USER_ALREADY_LOGGED_IN;
    // PKCS#11 has no read-only SO session, so an SO login cannot go ahead while a read-only
    // session is open.
    if (HasReadOnlySession()) return CKR_SESSION_READ_ONLY_EXISTS;
  } else {
    return CKR_USER_TYPE_INVALID;
  }

  QV_TOKEN_INFO tokenInfo{};
  const QVRESULT rvInfo = GetTokenInfo(&tokenInfo);
  if (rvInfo != QVR_OK) {
    QVLOG_ERR("  GetTokenInfo failed! rv = 0x%08x.", rvInfo);
    return CKR_DEVICE_ERROR;
  }
  // The flag follows m_bTokenInit through GetTokenInfo. The SO is not held back by it.
  if (ulUserType == CKU_USER && (tokenInfo.flags & CKF_USER_PIN_INITIALIZED) == 0) return CKR_USER_PIN_NOT_INITIALIZED;
  if (ulPINLen < kMinPinLen || ulPINLen > kMaxPinLen) return CKR_PIN_LEN_RANGE;

  const plat::CSecureBuffer pin = PinText(szPIN, ulPINLen, kLoginCopySize);
  const QVRESULT rv = m_pSKeyDevice->VerifyPIN(reinterpret_cast<const char*>(pin.data()), ulUserType);
  if (rv == QVR_OK) {
    SetLoginState(ulUserType);
    if (ulUserType == CKU_USER) {
      SetSessionsState(kTokenLoginUser);
      // Kept only when it could be: a stale copy would be verified in its
      // place at the next re-selection and cost the user a try.
      const QVRESULT rvSave = _SavePIN(szPIN, ulPINLen);
      if (rvSave != QVR_OK) {
        QVLOG_ERR("  _SavePIN failed. qvrv = 0x%08x. ulPinType = %d", rvSave, static_cast<int>(ulUserType));
        WipePIN();
      } else {
        // _SavePIN does not set this flag itself, and SwitchToCurrentApp restores the login only
        // while it is set.
        m_bPinKept = 1;
      }
    } else {
      SetSessionsState(kTokenLoginSO);
    }
    return CKR_OK;
  }

  // The shared entry is reset on any failure before the card's answer is translated: 63C0 becomes
  // CKR_PIN_LOCKED, 63C2 becomes CKR_PIN_INCORRECT.
  ClearLoginState(0);
  if (IsPinLocked(rv)) return CKR_PIN_LOCKED;
  if (IsWrongPinWithTries(rv)) return CKR_PIN_INCORRECT;
  if (rv == QVR_DEVICE_ERROR) return CKR_DEVICE_ERROR;
  return CKR_GENERAL_ERROR;
}

uint32_t CToken::Logout(ISession* pSession) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  if (pSession == nullptr) return CKR_ARGUMENTS_BAD;
  QV_SESSION_INFO info{};
  pSession->GetSessionInfo(&info);
  if (info.ulDeviceError == 1) return CKR_DEVICE_REMOVED;
  if (GetLoginState() == 0) return CKR_USER_NOT_LOGGED_IN;
  // The card's security state stays: other processes share it.
  WipePIN();
  // With the kept PIN wiped first, a later SwitchToCurrentApp does not verify the user again
  // behind this logout.
  ClearLoginState(0);
  SetSessionsState(0);
  return CKR_OK;
}

QVRESULT CToken::_SetPIN(const char* szOldPIN, const char* szNewPIN, uint32_t ulPINType) {
  QVRESULT rv = m_pSKeyDevice->ChangePIN(szOldPIN, szNewPIN, ulPINType);
  if (rv != QVR_OK) {
    ClearLoginState(0);
    if (rv == kSwTriesNone) return CKR_PIN_LOCKED;
    if (IsWrongPinWithTries(rv)) return CKR_PIN_INCORRECT;
    return rv;
  }
  // A successful change counts as a login of that PIN's owner. Zero stands for the SO, as CKU_SO
  // does.
  SetLoginState(ulPINType != 0 ? CKU_USER : CKU_SO);
  if (ulPINType != CKU_USER) return QVR_OK;
  // Counting stops at 17, so a PIN that is too long gives a length _SavePIN refuses, without
  // reading further.
  rv = _SavePIN(szNewPIN, static_cast<uint32_t>(strnlen(szNewPIN, kMaxPinLen + 1)));
  if (rv != QVR_OK) {
    QVLOG_ERR("_SetPIN failed. qvrv = 0x%08x. ulPinType = %d", rv, static_cast<int>(ulPINType));
    return rv;
  }
  QVLOG_DBG("_SetPIN success!ulPinType = %d", static_cast<int>(ulPINType));
  return QVR_OK;
}

// ---- The kept PIN ----

void CToken::WipePIN() {
  // With the lengths at zero, _GetPIN answers QVR_NOT_INITIALIZED instead of deciphering an empty
  // buffer.
  m_bPinKept = 0;
  m_encPIN.Clear();
  m_ulEncPINLen = 0;
  m_ulPINLen = 0;
}

QVRESULT CToken::_SavePIN(const char* szPIN, uint32_t ulLen) {
  if (szPIN == nullptr || ulLen < kMinPinLen || ulLen > kMaxPinLen) return QVR_INVALID_PARAM;
  // Rounds up to whole 8-byte blocks: 6 gives 0 + 8 = 8, 8 stays 8, and 13 gives 8 + 8 = 16.
  const uint32_t ulPadded = ulLen % 8 == 0 ? ulLen : (ulLen & ~7u) + 8;
  plat::CSecureBuffer plain(kPinBlockSize);
  std::memcpy(plain.data(), szPIN, ulLen);
  // The key is derived at every use and never kept.
  plat::CSecureBuffer key(16);
  QVRESULT rv = DeriveBuiltinSeedKey(kSeedKeySelectorTransport, key.data(), 16);
  plat::CSecureBuffer enciphered(kPinBlockSize);
  if (rv == QVR_OK) rv = SoftSymmEncrypt(QV_ALG_3DES_112, key.data(), 16, plain.data(), ulPadded, enciphered.data(), nullptr);
  if (rv != QVR_OK) return rv;
  // The members change only after the encryption has succeeded, so a failure leaves the earlier
  // copy in place; Login wipes it in that case. The true length is stored apart because the
  // padding does not show where the PIN ends.
  m_encPIN = std::move(enciphered);
  m_ulEncPINLen = ulPadded;
  m_ulPINLen = ulLen;
  return QVR_OK;
}

// A null pszPIN asks for the length only. Otherwise *pulLen is the room on entry and the PIN's
// length on return; no terminator is written or counted.
QVRESULT CToken::_GetPIN(char* pszPIN, uint32_t* pulLen) {
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  if (pszPIN == nullptr) {
    *pulLen = m_ulPINLen;
    return QVR_OK;
  }
  if (m_ulEncPINLen == 0 || m_encPIN.size() < m_ulEncPINLen) return QVR_NOT_INITIALIZED;
  plat::CSecureBuffer key(16);
  plat::CSecureBuffer plain(kPinBlockSize);
  QVRESULT rv = DeriveBuiltinSeedKey(kSeedKeySelectorTransport, key.data(), 16);
  if (rv == QVR_OK) rv = SoftSymmDecrypt(QV_ALG_3DES_112, key.data(), 16, m_encPIN.data(), m_ulEncPINLen, plain.data(), nullptr);
  if (rv != QVR_OK) return rv;
  if (*pulLen < m_ulPINLen) return QVR_BUFFER_TOO_SMALL;
  std::memcpy(pszPIN, plain.data(), m_ulPINLen);
  *pulLen = m_ulPINLen;
  return QVR_OK;
}

// ---- The application ----

QVRESULT CToken::SwitchToCurrentApp(uint32_t bForce, uint16_t wAppFID, uint32_t bSetCurrent) {
  const uint16_t wTarget = wAppFID != 0 ? wAppFID : m_wAppFID;
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  if (m_bAppSelected == 0) return QVR_OK;
  uint32_t dwType = 0;
  if (m_pSKeyDevice->GetDevType(&dwType) != QVR_OK) return QVR_DEVICE_ERROR;
  // A reader's card may have been used by anyone since: ask the card, and
  // verify the user again after the selection cleared its security state.
  bool bRestoreLogin = false;
  // A call that was already forced does not restore the login: InitToken, for one, presents the SO
  // PIN itself right after.
  if (bForce == 0 && dwType == QV_DEV_TYPE_CCID) {
    bForce = 1;
    bRestoreLogin = true;
  }
  // The login table is keyed by m_wAppFID, so later login calls work on the new application's
  // entry.
  if (wAppFID != 0 && bSetCurrent != 0) m_wAppFID = wAppFID;

  ICache* pCache = DeviceCache();
  uint16_t wCurrent = 0;
  QVRESULT rv = QVR_OK;
  if (bForce != 0) {
    rv = m_pSKeyDevice->GetCurrentDFFid(&wCurrent);
  } else if (pCache == nullptr) {
    rv = QVR_FAILED;
  } else {
    // The hold spans the offset lookup and the read, so both refer to the same state of the cache.
    // It ends with this block, before any file is selected.
    CCacheHold hold(pCache);
    uint32_t ulOffset = 0;
    rv = hold.Locked() ? CurrentCacheOffset(&ulOffset) : hold.Result();
    if (rv == QVR_OK) rv = pCache->GetInfoEx(ulOffset, &wCurrent, QV_CACHE_INFO_CURRENT_DF);
  }
  // When the target is already selected nothing is sent, so the card's security state survives and
  // no PIN is presented.
  if (rv != QVR_OK || wCurrent == wTarget) return rv;

  QVLOG_INF("  SwitchToCurrentApp. wCurDFFID:0x%04x", wCurrent);
  if (wCurrent != 0 && wCurrent != kMF) {
    rv = m_pSKeyDevice->SelectFile(kMF);
    if (rv != QVR_OK) {
      QVLOG_INF("  SwitchToCurrentApp. Select MF failed.");
      // Recording the MF makes the next unforced call see a mismatch and select its target
      // directly.
      if (pCache != nullptr) pCache->SetInfo(m_szSN, m_ulSNLen, &kMF, QV_CACHE_INFO_CURRENT_DF);
      return rv;
    }
  }
  rv = m_pSKeyDevice->SelectFile(wTarget);
  // The cache has to learn of the selection, since unforced calls decide by it; failing to record
  // it therefore fails the call.
  if (rv == QVR_OK) rv = pCache != nullptr ? pCache->SetInfo(m_szSN, m_ulSNLen, &wTarget, QV_CACHE_INFO_CURRENT_DF) : QVR_FAILED;
  if (rv != QVR_OK || !bRestoreLogin || m_bPinKept == 0) return rv;

  plat::CSecureBuffer pin(m_ulPINLen + 1);
  uint32_t ulLen = m_ulPINLen;
  rv = _GetPIN(reinterpret_cast<char*>(pin.data()), &ulLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("  SwitchToCurrentApp#_GetPIN failed! qvrv = 0x%08x.\n", rv);
    return rv;
  }
  // _GetPIN copies the bare characters, and VerifyPIN takes no length, so the terminator is set
  // here in the extra byte.
  pin[ulLen] = 0;
  rv = m_pSKeyDevice->VerifyPIN(reinterpret_cast<const char*>(pin.data()), CKU_USER);
  if (rv == QVR_OK) {
    QVLOG_INF("  SwitchToCurrentApp#RestorePINStatus success! qvrv = 0x%08x.\n", rv);
  } else {
    QVLOG_ERR("  SwitchToCurrentApp#(*m_pSKeyDevice)->VerifyPIN wrong! qvrv = 0x%08x.\n", rv);
  }
  return rv;
}

// ---- Initialisation ----

QVRESULT CToken::InitToken(const char* szSOPIN, uint32_t ulSOPINLen, const void* /*pReserved*/, const char* szLabel) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  if (szSOPIN == nullptr) return QVR_INVALID_PARAM;
  if (ulSOPINLen < kMinPinLen || ulSOPINLen > kMaxPinLen) return QVR_PIN_LEN_RANGE;
  if (m_ulSNLen == 0) return QVR_DEVICE_REMOVED;

  ICache* pFormat = g_pFormatInfoCache.load(std::memory_order_acquire);
  uint8_t abFormat[kCacheFormatInfoSize] = {};
  if (pFormat == nullptr || pFormat->GetInfo(m_szSN, m_ulSNLen, abFormat, 0) != QVR_OK) return QVR_FAILED;
  // Only an application whose format information carries the PKCS#11 bit may be initialised this
  // way.
  if ((abFormat[2] & API_TYPE_PKCS11) == 0) return QVR_NOT_SUPPORTED;

  IFileInAppShareMemory* pFiles = GetFileInAppShareMemory();
  // The shared file copies are dropped before the card is changed; failing to do so only logs a
  // warning and does not stop the initialisation.
  if (pFiles == nullptr || pFiles->RemoveDevice(m_szSN, m_ulSNLen, m_wAppFID) != QVR_OK)
    QVLOG_WRN("Remove CacheFileInApp from ShareMemory failed.");
  ILargeFileInAppShareMemory* pLarge = GetLargeFileInAppShareMemory();
  if (pLarge == nullptr || pLarge->RemoveDevice(m_szSN, m_ulSNLen, m_wAppFID) != QVR_OK)
    QVLOG_WRN("Remove CacheFileInApp from ShareMemory failed.");

  if (m_wAppFID == 0) return QVR_NOT_FORMATTED;
  // Forced, so that the card itself says what is selected before anything is erased. The two zeros
  // mean the token's own application, which is why m_wAppFID was checked just above.
  QVRESULT rv = SwitchToCurrentApp(1, 0, 0);
  if (rv != QVR_OK) return rv;
  // Checked before the SO PIN is presented, so a missing label costs no try and erases nothing.
  if (szLabel == nullptr || szLabel[0] == '\0') return QVR_INVALID_PARAM;
  char szAppLabel[QV_MAX_LABEL_LEN + 1] = {};
  // A PKCS#11 label may fill its field without a terminator; the bounded length and the extra zero
  // byte deal with that.
  std::memcpy(szAppLabel, szLabel, strnlen(szLabel, QV_MAX_LABEL_LEN));

  const plat::CSecureBuffer soPin = PinText(szSOPIN, ulSOPINLen, 0);
  const char* pSOPIN = reinterpret_cast<const char*>(soPin.data());
  rv = m_pSKeyDevice->VerifyPIN(pSOPIN, CKU_SO);
  // A refused PIN does not return here: rv skips the card steps below, but the clean-up at the end
  // still runs.
  if (IsPinLocked(rv)) {
    rv = QVR_PIN_LOCKED;
  } else if (IsWrongPinWithTries(rv)) {
    rv = QVR_PIN_INCORRECT;
  } else if (rv == kSwFileNotFound || rv == kSwRecordNotFound) {
    // An application without its PIN file has nothing to verify: it is
    // rebuilt, under the card's own access rule for erasing it.
    QVLOG_WRN("   InitToken#VerifyPIN: the application has no PIN. qvrv=0x%08x", rv);
    rv = QVR_OK;
  } else if (rv != QVR_OK) {
    QVLOG_ERR("   InitToken#VerifyPIN failed. qvrv=0x%08x", rv);
    return rv;
  }
  if (rv == QVR_OK) {
    rv = m_pSKeyDevice->EraseDF();
    if (rv != QVR_OK) QVLOG_ERR("   InitToken#EraseDF failed. qvrv=0x%08x", rv);
  }
  if (rv == QVR_OK) {
    bool bRefused = false;
    const plat::CSecureBuffer userPin = plat::GetDefaultUserPin(&bRefused);
    if (bRefused) QVLOG_ERR("%s is not a PIN of 4 to 16 characters; the shipped value is used.", plat::kDefaultUserPinSetting);
    // The rebuilt application takes the SO PIN given by the caller and the default user PIN, each
    // with 10 tries.
    rv = m_pSKeyDevice->CreateAppFiles(pSOPIN, kAppPinTries, reinterpret_cast<const char*>(userPin.data()),
                                       kAppPinTries, 1);
    if (rv != QVR_OK) QVLOG_ERR("   InitToken#CreateAppFiles failed. qvrv=0x%08x", rv);
  }
  if (rv == QVR_OK) {
    rv = m_pSKeyDevice->SetLabel(szAppLabel);
    if (rv != QVR_OK) QVLOG_ERR("   InitToken#SetLabel failed. qvrv=0x%08x", rv);
  }

  // Runs after a failure too, because the erase may already have removed what the cached
  // certificates and the login entry refer to.
  GetTokenParts().UnRegisterAndClearCertCache(m_szSN);
  // From here GetTokenInfo reports the user PIN as initialised, and Login lets the user in.
  if (rv == QVR_OK) m_bTokenInit = 1;
  if (IInProcessSharedPreference* pPref = g_pIInProcessSharedPreference.load())
    pPref->Remove(m_szSN, m_ulSNLen, m_wAppFID);
  return rv;
}
