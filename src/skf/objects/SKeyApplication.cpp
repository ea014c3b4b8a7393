/*
 * Manages the login side of an application on a token: PIN operations, access rights, the
 * enciphered user PIN and the selection of the application's directory. A successful VerifyPIN
 * records the login in the object and in the shared preference, and for a user PIN also keeps it
 * through _SetPIN. CheckOperationRights prefers the shared record over the object's own, while
 * SwitchToCurrent uses the object's own record and _GetPIN to verify the user again after a
 * selection on a reader. Card refusals pass through one mapping, so the PIN operations report
 * locked and incorrect PINs alike. Closing the object or clearing the security state wipes the
 * kept PIN.
 */
#include "skf/objects/SKeyApplication.h"

#include <cstring>

#include "crypto/AlgID.h"
#include "crypto/SeedKey.h"
#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "device/InProcessSharedPreference.h"
#include "device/LargeFileInAppShareMemory.h"
#include "device/SoftSymm.h"
#include "platform/Random.h"
#include "runtime/Log.h"
#include "skf.h"
#include "skf/objects/MethodLog.h"

namespace {

// Two 8-byte triple DES blocks. The same number serves as the size of the two-key triple DES key,
// so it can't be changed for one use alone.
constexpr uint32_t kPinCipherSize = 16;
constexpr uint32_t kMinKeptPinLen = 4;
// Must not exceed kPinCipherSize: a PIN of 16 bytes fills the cipher buffer with no room for
// padding.
constexpr uint32_t kMaxKeptPinLen = 16;
// The plain PIN handed to the card on re-verification sits in a block of
// this size, zero after the PIN.
constexpr uint32_t kReverifyBufferSize = 128;

// ISO 7816 status words as internal codes. They are compared with whole results, so they must go
// through QvCardStatus like the card's own answers.
constexpr QVRESULT kSwPinBlocked = QvCardStatus(0x6983);
constexpr QVRESULT kSwWrongPinNoTry = QvCardStatus(0x63C0);
constexpr QVRESULT kSwUnblockRefused = QvCardStatus(0x6988);

bool IsWrongPin(QVRESULT rv, uint32_t* pulLeft) {
  // The low four bits of a 63Cx status are the tries left, so they are masked off for the
  // comparison: 0x63C3 matches and gives 3. 0x63C0 matches too and gives 0, which is why
  // MapPinRefusal tests for it first.
  if ((rv & 0xFFFFFFF0u) != QvCardStatus(0x63C0)) return false;
  *pulLeft = rv & 0x0F;
  return true;
}

// Texts of the card refusing a PIN, per operation; each takes the result and
// the PIN type, and uses what it names.
struct SPinRefusalTexts {
  const char* szBlocked;  // blocked before the command
  const char* szLastTry;  // wrong, and no try left
  const char* szWrong;    // wrong, tries left
};

// The refusals the three PIN operations answer alike: a blocked PIN (the
// card's code, no try), a wrong one with no try left (QVR_PIN_LOCKED) and
// with tries left (QVR_PIN_INCORRECT, the tries). False, with nothing
// written, for any other answer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
bool MapPinRefusal(QVRESULT* pRv, uint32_t* pulRetryCount, uint32_t ulPinType, const SPinRefusalTexts& texts) {
  const QVRESULT rv = *pRv;
  const int nType = static_cast<int>(ulPinType);
  uint32_t ulLeft = 0;
  // The result is left as it came in this case, so a caller can see either QVR_PIN_LOCKED or the
  // card's own blocked code, both with a count of 0.
  if (rv == kSwPinBlocked || rv == QVR_PIN_LOCKED) {
    // The blocked text gets the result first and the PIN type second; the two other texts get the
    // PIN type alone. A text may name fewer values than it gets, but its conversions must follow
    // this order.
    QVLOG_ERR(texts.szBlocked, rv, nType);
    *pulRetryCount = 0;
  } else if (rv == kSwWrongPinNoTry) {
    QVLOG_ERR(texts.szLastTry, nType);
    *pulRetryCount = 0;
    *pRv = QVR_PIN_LOCKED;
  } else if (IsWrongPin(rv, &ulLeft)) {
    QVLOG_ERR(texts.szWrong, nType);
    *pulRetryCount = ulLeft;
    *pRv = QVR_PIN_INCORRECT;
  } else {
    // Neither the result nor the count has been touched here, so each caller decides what an
    // unrelated failure means.
    return false;
  }
  return true;
}
#pragma GCC diagnostic pop

// The device layer's PIN flag: 1 user, 0 admin.
uint32_t DevicePinFlag(uint32_t ulPinType) { return ulPinType == USER_TYPE ? 1 : 0; }

// Has to be asked before DevicePinFlag, which turns every value other than USER_TYPE into the
// admin flag.
bool IsPinType(uint32_t ulPinType) { return ulPinType == ADMIN_TYPE || ulPinType == USER_TYPE; }

// The key of the kept PIN, 16 bytes, wiped with the buffer.
QVRESULT KeptPinKey(plat::CSecureBuffer* pKey) {
  pKey->Resize(kPinCipherSize);
  return DeriveBuiltinSeedKey(kSeedKeySelectorTransport, pKey->data(), kPinCipherSize);
}


}  // namespace

CSKeyApplication::CSKeyApplication(CSKeyDevice* pDevice, const char* szName, uint16_t wAppFID,
                                   uint32_t ulCreateFileRights, bool bCommonApp)
    : CSKeyObject(kObjType),
      m_pSKeyDevice(pDevice),
      m_strAppName(szName != nullptr ? szName : ""),
      m_wAppFID(wAppFID),
      m_ulCreateFileRights(ulCreateFileRights),
      m_bCommonApp(bCommonApp),
      m_pinCipher(kPinCipherSize) {}

CSKeyApplication::~CSKeyApplication() {
  // Same steps as Close, so the PIN is wiped even if Close was not called; running them a second
  // time changes nothing.
  m_wAppFID.store(SKEY_APP_CLOSED_FID, std::memory_order_release);
  m_bUserLogin.store(0, std::memory_order_release);
  WipeKeptPin();
}

QVRESULT CSKeyApplication::Close() {
  m_wAppFID.store(SKEY_APP_CLOSED_FID, std::memory_order_release);
  // m_ulLoginType keeps its value here. SwitchToCurrent also requires m_bUserLogin, and
  // CheckOperationRights stops at the closed id before it looks at a login.
  m_bUserLogin.store(0, std::memory_order_release);
  WipeKeptPin();
  return QVR_OK;
}

void CSKeyApplication::WipeKeptPin() {
  // Only the contents go; the buffer keeps its 16 bytes so that _SetPIN can copy into it again.
  // The zero cipher length is what makes _GetPIN answer QVR_KEY_NOT_FOUND.
  plat::SecureWipe(m_pinCipher.data(), m_pinCipher.size());
  m_ulPinCipherLen = 0;
  m_ulPinLen = 0;
}

bool CSKeyApplication::SerialNumber(char* pSN, uint32_t* pulLen) const {
  return m_pSKeyDevice->GetDeviceSerialNumberAndLength(reinterpret_cast<uint8_t*>(pSN), pulLen) ==
         QVR_OK;
}

QVRESULT CSKeyApplication::CacheKey(IDevice** ppDevice, char (&szSN)[SKEY_SN_BUFFER_SIZE], uint32_t* pulSNLen,
                                    uint16_t* pwAppID) const {
  // Loaded once, so that the test and the value handed out agree even if another thread closes the
  // object in between.
  const uint16_t wAppFID = GetAppFID();
  *pwAppID = wAppFID == SKEY_APP_CLOSED_FID ? 0 : wAppFID;
  *ppDevice = m_pSKeyDevice->GetIDevice();
  if (*ppDevice == nullptr) {
    QVLOG_ERR("Handle invalid!");
    return QVR_INVALID_HANDLE;
  }
  *pulSNLen = sizeof(szSN);
  // The length goes in as the capacity of the array and comes out as that of the serial number.
  // szSN is a reference to an array, which is why sizeof gives the whole buffer and not the size
  // of a pointer.
  const QVRESULT rv = m_pSKeyDevice->GetDeviceSerialNumberAndLength(reinterpret_cast<uint8_t*>(szSN), pulSNLen);
  if (rv != QVR_OK) QVLOG_ERR("WriteFileInApp-GetDeviceSerialNumberAndLength failed. qvrv = 0x%08x", rv);
  return rv;
}

void CSKeyApplication::ForgetLargeFile(uint16_t wFileID) const {
  IDevice* pDevice = nullptr;
  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint32_t ulSNLen = 0;
  uint16_t wAppID = 0;
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  // Best effort: without the shared memory, a device or a serial number nothing is forgotten, and
  // the caller isn't told.
  if (pFiles != nullptr && CacheKey(&pDevice, szSN, &ulSNLen, &wAppID) == QVR_OK)
    pFiles->ForgetFile(szSN, ulSNLen, wAppID, wFileID);
}

void CSKeyApplication::SetSharedState(uint32_t dwState) {
  IInProcessSharedPreference* pPref = m_pSKeyDevice->GetSharedPreference();
  char szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint32_t ulSNLen = sizeof(szSN);
  // The state is filed under serial number and DF id, the same key CheckOperationRights reads.
  // Without a preference or a serial number it is silently not published.
  if (pPref == nullptr || !SerialNumber(szSN, &ulSNLen)) return;
  pPref->SetState(szSN, ulSNLen, GetAppFID(), &dwState);
}

QVRESULT CSKeyApplication::CheckOperationRights(uint32_t ulRight) {
  if (!IsOpen()) {
    QVLOG_ERR("CSKeyApplication is not open.");
    return SAR_APPLICATION_NOT_EXISTS;
  }
  // These two rights don't depend on a login, so they are settled before the shared record is
  // read.
  if (ulRight == SECURE_NEVER_ACCOUNT) return QVR_ACCESS_DENIED;
  if (ulRight == SECURE_ANYONE_ACCOUNT) return QVR_OK;

  uint32_t ulLogin = GetLoginType();
  if (IInProcessSharedPreference* pPref = m_pSKeyDevice->GetSharedPreference()) {
    char szSN[SKEY_SN_BUFFER_SIZE] = {};
    uint32_t ulSNLen = sizeof(szSN);
    uint32_t dwState = 0xFFFFFFFF;
    // A shared state that could be read replaces the object's own login, even when it says that
    // nobody is logged in. A login or a clearing through another object for the same application
    // therefore counts here at once. If the serial number or the state can't be had, ulLogin keeps
    // the object's own value.
    if (SerialNumber(szSN, &ulSNLen) &&
        pPref->GetState(szSN, ulSNLen, GetAppFID(), m_pSKeyDevice->GetIDevice(), &dwState) == QVR_OK) {
      ulLogin = dwState == QV_IPSP_STATE_ADMIN  ? ADMIN_TYPE
                : dwState == QV_IPSP_STATE_USER ? USER_TYPE
                                                : SKEY_LOGIN_NONE;
    }
  }
  if (ulLogin == ADMIN_TYPE) {
    // The right is a bit mask: 0x11 admits admin and user, while 0x10 turns an admin away with
    // SAR_USER_NOT_LOGGED_IN.
    if ((ulRight & SECURE_ADM_ACCOUNT) != 0) return QVR_OK;
    QVLOG_WRN("PINType is not expected(ADMIN).");
    return SAR_USER_NOT_LOGGED_IN;
  }
  if (ulLogin == USER_TYPE) {
    if ((ulRight & SECURE_USER_ACCOUNT) != 0) return QVR_OK;
    QVLOG_WRN("PINType is not expected(USER).");
    return SAR_USER_NOT_LOGGED_IN;
  }
  QVLOG_WRN("Not Login Application, Application name : %s", m_strAppName.c_str());
  return SAR_USER_NOT_LOGGED_IN;
}

QVRESULT CSKeyApplication::VerifyPIN(uint32_t ulPinType, const char* szPIN, uint32_t* pulRetryCount) {
  QVLOG_DBG("  Enter %s. dwPinType:%d", "CSKeyApplication::VerifyPIN", static_cast<int>(ulPinType));
  // The enter line above already carries the PIN type, so the log object writes only the exit
  // line.
  CMethodLog log("CSKeyApplication::VerifyPIN", false);
  if (!IsPinType(ulPinType)) {
    QVLOG_ERR("ConvertPINType failed. ulPinType = %d", static_cast<int>(ulPinType));
    return log(QVR_USER_TYPE_INVALID);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  if (szPIN == nullptr || pulRetryCount == nullptr) return log(QVR_INVALID_PARAM);
  const uint32_t bUser = DevicePinFlag(ulPinType);
  QVRESULT rv = pDevice->VerifyPIN(szPIN, bUser);
  if (rv != QVR_OK) {
    static const SPinRefusalTexts kTexts = {"VerifyPIN failed. Pin is locked! qvrv = 0x%08x, ulPinType = %d",
                                            "VerifyPIN failed. Pin is locked! ulPinType = %d",
                                            "VerifyPIN failed. Pin is incorrect! ulPinType = %d"};
    // Unlike ChangePIN, a failure that is no PIN refusal is reported as QVR_DEVICE_ERROR with a
    // count of 0, and the original code survives only in the log. A failed verification leaves an
    // earlier login record as it was.
    if (!MapPinRefusal(&rv, pulRetryCount, ulPinType, kTexts)) {
      QVLOG_ERR("VerifyPIN failed(UnexpectError). qvrv = 0x%08x. ulPinType = %d", rv, static_cast<int>(ulPinType));
      *pulRetryCount = 0;
      rv = QVR_DEVICE_ERROR;
    }
    return log(rv);
  }
  uint32_t ulCount = 0;
  // Success reports a count too, read back from the card after the verification.
  rv = pDevice->GetPinTryCounter(&ulCount, bUser);
  if (rv != QVR_OK) {
    QVLOG_ERR("VerifyPIN-GetPinTryCounter failed. qvrv = 0x%08x. ulPinType = %d", rv, static_cast<int>(ulPinType));
    return log(QVR_USER_TYPE_INVALID);
  }
  *pulRetryCount = ulCount;
  m_ulLoginType.store(ulPinType, std::memory_order_release);
  // Only the user PIN is kept, because SwitchToCurrent verifies no other type again. An admin
  // login changes m_ulLoginType but leaves m_bUserLogin and the kept PIN from an earlier user
  // login.
  if (ulPinType == USER_TYPE) {
    m_bUserLogin.store(1, std::memory_order_release);
    rv = _SetPIN(reinterpret_cast<const uint8_t*>(szPIN), static_cast<uint32_t>(strlen(szPIN)));
    if (rv == QVR_OK) {
      QVLOG_DBG("_SetPIN success!ulPinType = %d", static_cast<int>(ulPinType));
    } else {
      QVLOG_ERR("_SetPIN failed. qvrv = 0x%08x. ulPinType = %d", rv, static_cast<int>(ulPinType));
    }
  }
  SetSharedState(ulPinType == USER_TYPE ? QV_IPSP_STATE_USER : QV_IPSP_STATE_ADMIN);
  return log(rv);
}

QVRESULT CSKeyApplication::ChangePIN(uint32_t ulPinType, const char* szOldPin, const char* szNewPin,
                                     uint32_t* pulRetryCount) {
  CMethodLog log("CSKeyApplication::ChangePIN");
  if (!IsPinType(ulPinType)) {
    QVLOG_ERR("ConvertPINType failed. ulPinType=%d", static_cast<int>(ulPinType));
    return log(QVR_USER_TYPE_INVALID);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  if (pulRetryCount == nullptr) return log(QVR_INVALID_PARAM);
  const uint32_t bUser = DevicePinFlag(ulPinType);
  QVRESULT rv = pDevice->ChangePIN(szOldPin, szNewPin, bUser);
  if (rv != QVR_OK) {
    // Any other answer goes back as it came, the count left alone.
    static const SPinRefusalTexts kTexts = {"ChangePIN failed. Pin is locked! qvrv = 0x%08x",
                                            "ChangePIN failed.Pin is locked! ulPinType = %d",
                                            "ChangePIN failed.Pin is incorrect! ulPinType = %d"};
    // The return value isn't needed: a refusal has been rewritten in rv, and anything else is
    // still there unchanged.
    MapPinRefusal(&rv, pulRetryCount, ulPinType, kTexts);
    return log(rv);
  }
  uint32_t ulCount = 0;
  rv = pDevice->GetPinTryCounter(&ulCount, bUser);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetPinTryCounter failed. qvrv = 0x%08x ", rv);
    return log(QVR_USER_TYPE_INVALID);
  }
  *pulRetryCount = ulCount;
  // The kept PIN has to follow the change; otherwise the next re-verification on a reader would
  // present the old PIN and cost the user a try. The login records stay as they are.
  if (ulPinType == USER_TYPE) {
    rv = _SetPIN(reinterpret_cast<const uint8_t*>(szNewPin), static_cast<uint32_t>(strlen(szNewPin)));
    if (rv == QVR_OK) {
      QVLOG_DBG("_SetPIN success!ulPinType = %d", static_cast<int>(ulPinType));
    } else {
      QVLOG_ERR("_SetPIN failed. qvrv = 0x%08x. ulPinType = %d", rv, static_cast<int>(ulPinType));
    }
  }
  return log(rv);
}

QVRESULT CSKeyApplication::GetPINInfo(uint32_t ulPinType, uint32_t* pulMaxRetryCount,
                                      uint32_t* pulRemainRetryCount, uint32_t* pbDefaultPin) {
  CMethodLog log("CSKeyApplication::GetPINInfo");
  if (!IsPinType(ulPinType)) {
    QVLOG_ERR("ConvertPINType failed. ulPinType = %d", static_cast<int>(ulPinType));
    return log(QVR_USER_TYPE_INVALID);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr)
    return log(QVR_INVALID_PARAM);
  PININFO info = {};
  // The outputs are written only on success. The device's flag is inverted for the caller: bFlag 0
  // gives *pbDefaultPin 1, any other value gives 0.
  const QVRESULT rv = pDevice->GetPINInfo(&info, DevicePinFlag(ulPinType));
  if (rv != QVR_OK) {
    QVLOG_ERR("GetPINInfo failed. qvrv = 0x%08x, ulPinType = %d", rv, static_cast<int>(ulPinType));
    return log(rv);
  }
  *pulMaxRetryCount = info.bMaxTries;
  *pulRemainRetryCount = info.bRemainTries;
  *pbDefaultPin = info.bFlag == 0 ? 1 : 0;
  return log(QVR_OK);
}

QVRESULT CSKeyApplication::UnblockPIN(const char* szAdminPin, const char* szNewUserPin,
                                      uint32_t* pulRetryCount) {
  CMethodLog log("CSKeyApplication::UnblockPIN");
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  if (pulRetryCount == nullptr) return log(QVR_INVALID_PARAM);
  // The card checks the admin PIN here, so every count this method reports is that of the admin
  // PIN, not of the user PIN being replaced.
  QVRESULT rv = pDevice->UnlockPIN(szAdminPin, szNewUserPin);
  if (rv == QVR_OK) {
    uint32_t ulCount = 0;
    rv = pDevice->GetPinTryCounter(&ulCount, DevicePinFlag(ADMIN_TYPE));
    *pulRetryCount = rv == QVR_OK ? ulCount : 0;
    if (rv != QVR_OK) {
      QVLOG_ERR("GetPinTryCounter failed. qvrv = 0x%08x ", rv);
      rv = QVR_USER_TYPE_INVALID;
    }
    return log(rv);
  }
  static const SPinRefusalTexts kTexts = {"UnlockPIN failed. AdminPin is locked! qvrv = 0x%08x",
                                          "UnlockPIN failed. AdminPin is locked!",
                                          "UnlockPIN failed. AdminPin is incorrect!"};
  // The refusal codes concern the admin PIN, hence the fixed ADMIN_TYPE; these texts don't print
  // the type.
  if (MapPinRefusal(&rv, pulRetryCount, ADMIN_TYPE, kTexts)) return log(rv);
  if (rv == kSwUnblockRefused) {
    // The card refuses the protected command when the admin PIN is wrong;
    // the try it cost shows in the admin counter.
    QVLOG_ERR("UnlockPIN failed. AdminPin is incorrect! qvrv = %08x", rv);
    // The refusal status carries no count, so the tries are read separately; if that fails too, 0
    // is reported along with QVR_PIN_INCORRECT.
    PININFO info = {};
    *pulRetryCount = pDevice->GetPINInfo(&info, DevicePinFlag(ADMIN_TYPE)) == QVR_OK ? info.bRemainTries : 0;
    rv = QVR_PIN_INCORRECT;
  } else {
    QVLOG_ERR("UnlockPIN failed. qvrv = %08x", rv);
  }
  return log(rv);
}

QVRESULT CSKeyApplication::ClearSecureState() {
  CMethodLog log("CSKeyApplication::ClearSecureState");
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  // A missing device counts as a failure but doesn't end the method early, so the shared state
  // below is still reset.
  const QVRESULT rv = pDevice != nullptr ? pDevice->ClearSecureState() : QVR_INVALID_HANDLE;
  if (rv == QVR_OK) {
    m_ulLoginType.store(SKEY_LOGIN_NONE, std::memory_order_release);
    m_bUserLogin.store(0, std::memory_order_release);
    WipeKeptPin();
  } else {
    QVLOG_ERR("ClearSecueState failed. qvrv = 0x%08x", rv);
  }
  // Where the shared state can be read, CheckOperationRights goes by it, so this withdraws the
  // admin and user rights from every object that shares the record.
  SetSharedState(QV_IPSP_STATE_NONE);
  return log(rv);
}

QVRESULT CSKeyApplication::_SetPIN(const uint8_t* pbPin, uint32_t ulPinLen) {
  if (pbPin == nullptr || ulPinLen < kMinKeptPinLen || ulPinLen > kMaxKeptPinLen) return QVR_INVALID_PARAM;
  // Rounds up to whole 8-byte blocks: 6 gives 0 + 8 = 8, 9 gives 8 + 8 = 16, while 8 and 16 stay
  // as they are.
  const uint32_t ulPadded = ulPinLen % 8 == 0 ? ulPinLen : (ulPinLen & 0xF8) + 8;
  plat::CSecureBuffer block(kPinCipherSize);
  memcpy(block.data(), pbPin, ulPinLen);
  plat::CSecureBuffer key;
  QVRESULT rv = KeptPinKey(&key);
  if (rv != QVR_OK) return rv;
  // Enciphered into a separate buffer, so that a failure leaves the previously kept PIN and its
  // lengths intact.
  plat::CSecureBuffer cipher(kPinCipherSize);
  rv = SoftSymmEncrypt(QV_ALG_3DES_112, key.data(), kPinCipherSize, block.data(), ulPadded, cipher.data(), nullptr);
  if (rv != QVR_OK) return rv;
  memcpy(m_pinCipher.data(), cipher.data(), kPinCipherSize);
  m_ulPinCipherLen = ulPadded;
  m_ulPinLen = ulPinLen;
  return QVR_OK;
}

QVRESULT CSKeyApplication::_GetPIN(uint8_t* pbPin, uint32_t* pulPinLen) {
  if (pulPinLen == nullptr) return QVR_INVALID_PARAM;
  // The length query answers 0 when no PIN is kept, and needs neither key nor decryption.
  if (pbPin == nullptr) {
    *pulPinLen = m_ulPinLen;
    return QVR_OK;
  }
  // Lengths are only ever set together by _SetPIN; anything else is no PIN.
  if (m_ulPinCipherLen != 8 && m_ulPinCipherLen != kPinCipherSize) return QVR_KEY_NOT_FOUND;
  plat::CSecureBuffer key;
  QVRESULT rv = KeptPinKey(&key);
  if (rv != QVR_OK) return rv;
  plat::CSecureBuffer plain(kPinCipherSize);
  rv = SoftSymmDecrypt(QV_ALG_3DES_112, key.data(), kPinCipherSize, m_pinCipher.data(), m_ulPinCipherLen,
                       plain.data(), nullptr);
  if (rv != QVR_OK) return rv;
  // The check uses the true PIN length, not the padded one: a 6-byte PIN deciphers to 8 bytes but
  // needs room for 6. The padding isn't copied, and no terminator is added.
  if (*pulPinLen < m_ulPinLen) return QVR_BUFFER_TOO_SMALL;
  memcpy(pbPin, plain.data(), m_ulPinLen);
  *pulPinLen = m_ulPinLen;
  return QVR_OK;
}

QVRESULT CSKeyApplication::SwitchToCurrent(uint32_t /*ulReserved*/, uint32_t bForce) {
  CMethodLog log("CSKeyApplication::SwitchToCurrent");
  // One load serves the whole switch, so the id compared, selected and recorded is the same even
  // if the object is closed meanwhile.
  const uint16_t wAppFID = GetAppFID();
  if (wAppFID == SKEY_APP_CLOSED_FID) {
    QVLOG_ERR("CSKeyApplication is not open.");
    return log(SAR_APPLICATION_NOT_EXISTS);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  uint32_t dwType = 0;
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  if (pDevice->GetDevType(&dwType) != QVR_OK) return log(QVR_DEVICE_ERROR);
  // The reader type matters twice below: the current DF is asked from the card instead of taken
  // from the record, and the user login is verified again after the selection.
  const bool bReader = dwType == QV_DEV_TYPE_CCID;

  uint16_t wCurrent = 0;
  if (bForce == 0 && !bReader) {
    const QVRESULT rv = m_pSKeyDevice->GetCurrentDFFromCache(&wCurrent);
    if (rv != QVR_OK) {
      QVLOG_ERR("GetInfoEx AppID failed. ulResult=0x%08x", rv);
      return log(rv);
    }
  } else {
    const QVRESULT rv = pDevice->GetCurrentDFFid(&wCurrent);
    if (rv != QVR_OK) {
      QVLOG_ERR("GetCurrentDFFid Failed! qvrv = 0x%08x, AppName : %s", rv, m_strAppName.c_str());
      // The log object gets the card's code for its exit line, while the caller gets
      // SAR_APPLICATION_NOT_EXISTS. The selection failures below do the same.
      log(rv);
      return SAR_APPLICATION_NOT_EXISTS;
    }
  }
  if (wCurrent == wAppFID) {
    // The card said so: a record that named another DF would mislead the
    // next switch of any process.
    if (bForce != 0 || bReader) m_pSKeyDevice->SetCurrentDFToCache(wAppFID);
    return log(QVR_OK);
  }

  QVLOG_INF("Switch to 0x%04x", wAppFID);
  // The way to a sibling DF leads through the MF. With the MF current, or with 0 reported, the
  // application is selected directly.
  if (wCurrent != 0 && wCurrent != SKEY_MF_FILE_ID) {
    const QVRESULT rv = pDevice->SelectFile(SKEY_MF_FILE_ID);
    if (rv != QVR_OK) {
      // Whatever the card did, the next switch must not trust the old DF.
      m_pSKeyDevice->SetCurrentDFToCache(SKEY_MF_FILE_ID);
      QVLOG_ERR("SelectFile MF Failed! qvrv = 0x%08x, AppName : %s", rv, m_strAppName.c_str());
      log(rv);
      return SAR_APPLICATION_NOT_EXISTS;
    }
  }
  QVRESULT rv = pDevice->SelectFile(wAppFID);
  if (rv != QVR_OK) {
    QVLOG_ERR("SelectFile %04x Failed! qvrv = 0x%08x, AppName : %s", wAppFID, rv, m_strAppName.c_str());
    log(rv);
    return SAR_APPLICATION_NOT_EXISTS;
  }

  // Both tests are needed: m_bUserLogin stays set when an admin PIN is verified after the user's,
  // and the login type then keeps the user PIN from being presented in the admin's place.
  if (bForce == 0 && bReader && IsUserLogin() && GetLoginType() == USER_TYPE) {
    plat::CSecureBuffer pin(kReverifyBufferSize);
    // The capacity offered is 16 of the 128 bytes, so at least one zero byte follows the PIN and
    // VerifyPIN receives a terminated string.
    uint32_t ulPinLen = kMaxKeptPinLen;
    rv = _GetPIN(pin.data(), &ulPinLen);
    if (rv != QVR_OK) {
      QVLOG_ERR("%s:%d : _GetPIN failed! qvrv = 0x%08x.\n", __FILE__, __LINE__, rv);
      return log(rv);
    }
    QVLOG_DBG("%s:%d : _GetPIN success! qvrv = 0x%08x.\n", __FILE__, __LINE__, rv);
    rv = pDevice->VerifyPIN(reinterpret_cast<const char*>(pin.data()), DevicePinFlag(USER_TYPE));
    if (rv != QVR_OK) {
      QVLOG_ERR("%s:%d : (*m_pSKeyDevice)->VerifyPIN wrong! qvrv = 0x%08x.\n", __FILE__, __LINE__, rv);
      return log(rv);
    }
    QVLOG_DBG("%s:%d : (*m_pSKeyDevice)->VerifyPIN success! qvrv = 0x%08x.\n", __FILE__, __LINE__, rv);
  }

  // Recorded only once the selection, and the verification where one was due, have succeeded. A
  // failure to record becomes the method's result although the DF is already selected.
  rv = m_pSKeyDevice->SetCurrentDFToCache(wAppFID);
  if (rv != QVR_OK) QVLOG_ERR("SetInfo MF failed. ulResult=0x%08x", rv);
  return log(rv);
}
