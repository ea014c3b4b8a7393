// The session itself: construction and destruction, the session states,
// login and logout, the kept security officer PIN, PIN initialisation and
// change.

#include "core/session/Session.h"

#include <cstring>
#include <new>

#include "core/Hash.h"
#include "core/TokenMgr.h"
#include "core/key/Key.h"
#include "core/object/Object.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "device/Device.h"
#include "device/SoftSymm.h"
#include "platform/SecureBuffer.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kMinPinLen = 4;
// Tied to kSOPinCipherSize: 16 bytes pad to 24, which fits the 32 bytes kept. A limit above 31
// would overrun the kept cipher text in SavePIN.
constexpr uint32_t kMaxPinLen = 16;
// Two-key triple DES of the software ciphers.
constexpr uint32_t kAlgDes3TwoKey = 258;
// Status words of a refused unblock: 63C0 no try left, 63Cx x tries left.
constexpr uint32_t kSwNoTriesLeft = 0xC00063C0;

// A zero-terminated copy of a PIN of at most kMaxPinLen bytes, in a buffer
// that wipes itself.
plat::CSecureBuffer PinCopy(const char* pPIN, uint32_t ulLen) {
  // The extra byte is never written by the copy and serves as the terminator, even for a PIN of
  // full length.
  plat::CSecureBuffer copy(kMaxPinLen + 1);
  if (ulLen > kMaxPinLen) ulLen = kMaxPinLen;
  if (pPIN != nullptr && ulLen != 0) std::memcpy(copy.data(), pPIN, ulLen);
  return copy;
}

}  // namespace

uint32_t ISession::CreateISession(IToken* pToken, ISession** ppSession) {
  if (pToken == nullptr || ppSession == nullptr) return CKR_ARGUMENTS_BAD;
  *ppSession = new (std::nothrow) QVK640::CSession(pToken);
  return *ppSession != nullptr ? CKR_OK : QVR_NO_MEMORY;
}

namespace QVK640 {

CSession::CSession(IToken* pToken) : m_pToken(pToken) {
  m_pToken->AddRef();
  // Handle 0 means the manager had no room; the session works without one, and the destructor then
  // has nothing to remove.
  m_hSession = CTokenMgr::GetInstance()->AddSession(this);
}

CSession::~CSession() {
  // First, so that the handle no longer leads to a session that is being taken apart.
  if (m_hSession != 0) CTokenMgr::GetInstance()->RemoveSession(m_hSession);
  ResetDigestOp();
  ResetSignOp(m_sign);
  ResetSignOp(m_verify);
  ResetCipherOp(m_encrypt);
  ResetCipherOp(m_decrypt);
  // Gives up the session's own reference only; an object still held elsewhere lives on. m_found
  // holds handles and needs no release.
  for (IObject* pObject : m_objects) pObject->Release();
  m_objects.clear();
  m_found.clear();
  WipeKeptPIN();
  // Last: the objects and keys above point at the token.
  m_pToken->Release();
}

bool CSession::Removed() { return m_pToken->IsRemoved() != 0 || m_info.ulDeviceError != 0; }

bool CSession::IsUserState() const {
  return m_info.state == CKS_RO_USER_FUNCTIONS || m_info.state == CKS_RW_USER_FUNCTIONS;
}

bool CSession::IsReadWriteState() const {
  return m_info.state == CKS_RW_PUBLIC_SESSION || m_info.state == CKS_RW_USER_FUNCTIONS ||
         m_info.state == CKS_RW_SO_FUNCTIONS;
}

IDevice* CSession::Device() { return m_pToken->GetDevice(); }

// Must run before SetSessionState, which reads the read-write flag stored here. Without a device
// the slot is reported as 0.
uint32_t CSession::Initialize(uint32_t dwFlags, void*, void*) {
  IDevice* pDevice = Device();
  uint32_t ulSlot = 0;
  if (pDevice != nullptr) pDevice->GetSlotID(&ulSlot);
  m_info.slotID = ulSlot;
  m_info.flags = dwFlags;
  m_info.ulDeviceError = 0;
  return CKR_OK;
}

uint32_t CSession::SetSessionState(uint32_t dwLoginState) {
  // Row by the read-write flag, column by login state: a read-write session with state 2 becomes
  // CKS_RW_SO_FUNCTIONS. A read-only session has no security officer state, so the same 2 gives
  // CKR_ARGUMENTS_BAD and the old state stays.
  static constexpr uint32_t kStates[2][3] = {
      {CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS, 0xFFFFFFFF},
      {CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS},
  };
  if (dwLoginState > 2) return CKR_ARGUMENTS_BAD;
  const uint32_t ulState = kStates[(m_info.flags & CKF_RW_SESSION) != 0 ? 1 : 0][dwLoginState];
  if (ulState == 0xFFFFFFFF) return CKR_ARGUMENTS_BAD;
  m_info.state = ulState;
  return CKR_OK;
}

uint32_t CSession::GetSessionInfo(QV_SESSION_INFO* pInfo) {
  // Two sources of removal with two codes: the token's own answer is a core code and comes before
  // the argument check, the mark left by MarkDeviceRemoved is a PKCS#11 value.
  if (m_pToken->IsRemoved() != 0) return QVR_DEVICE_REMOVED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (m_info.ulDeviceError != 0) return CKR_DEVICE_REMOVED;
  *pInfo = m_info;
  return CKR_OK;
}

uint32_t CSession::GetOperationState(uint8_t*, uint32_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }

uint32_t CSession::SetOperationState(const uint8_t*, uint32_t, IObject*, IObject*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

uint32_t CSession::SwitchToCurrentApp(uint32_t bForce) { return m_pToken->SwitchToCurrentApp(bForce, 0, 0); }

// ---- Login ----

uint32_t CSession::Login(uint32_t ulUserType, const char* pPIN, uint32_t ulPINLen) {
  QVLOG_DBG("Enter %s. userType = 0x%08x", "CSession::Login", ulUserType);
  uint32_t rv = m_pToken->Login(this, ulUserType, pPIN, ulPINLen);
  if (rv != CKR_OK) {
    QVLOG_ERR("m_pIToken->Login Failed. rv = 0x%08x", rv);
    return rv;
  }
  // Only a login that happened decides which PIN SetPIN changes: a failed
  // security officer login must not turn the user's change into a try of
  // the security officer PIN.
  m_ulLoginUserType = ulUserType;
  if (ulUserType == CKU_SO) {
    // Set before SavePIN, which refuses to work without a device and draws its key from it.
    m_soPin.pDevice = Device();
    // The token counts the security officer as logged in already; the
    // result tells the caller that nothing could be kept.
    rv = SavePIN(pPIN, ulPINLen);
    if (rv != CKR_OK) QVLOG_ERR("SavePin Failed. rv = 0x%08x", rv);
  }
  QVLOG_DBG("Exit %s. rv = 0x%08x", "CSession::Login", rv);
  return rv;
}

uint32_t CSession::Logout() {
  QVLOG_DBG("Enter %s. ", "CSession::Logout");
  // Wiped before the token is asked, so that even a failed logout leaves no PIN behind. InitPIN
  // then needs a new security officer login.
  WipeKeptPIN();
  m_ulLoginUserType = CKU_USER;
  const uint32_t rv = m_pToken->Logout(this);
  if (rv != CKR_OK) QVLOG_ERR("m_pIToken->Logout Failed. rv = 0x%08x", rv);
  QVLOG_DBG("Exit %s. rv = 0x%08x", "CSession::Logout", rv);
  return rv;
}

// ---- The kept security officer PIN ----

void CSession::WipeKeptPIN() {
  plat::SecureWipe(m_soPin.key, sizeof(m_soPin.key));
  plat::SecureWipe(m_soPin.cipher, sizeof(m_soPin.cipher));
  m_soPin.pDevice = nullptr;
  m_soPin.ulPINLen = 0;
  // ulBlockLen is deliberately not cleared: SavePIN divides by it.
  m_soPin.ulCipherLen = 0;
}

uint32_t CSession::SavePIN(const char* pPIN, uint32_t ulPINLen) {
  if (m_soPin.pDevice == nullptr || ulPINLen > kMaxPinLen || pPIN == nullptr) return QVR_DATA_ERROR;
  const uint32_t ulBlock = m_soPin.ulBlockLen;
  // Rounds up to whole blocks and always adds padding: 6 bytes give (8+6)/8*8 = 8 with two bytes
  // of 2, and 8 bytes give 16 with eight bytes of 8.
  const uint32_t ulCipherLen = (ulBlock + ulPINLen) / ulBlock * ulBlock;
  plat::CSecureBuffer padded(ulCipherLen);
  std::memcpy(padded.data(), pPIN, ulPINLen);
  std::memset(padded.data() + ulPINLen, static_cast<int>(ulCipherLen - ulPINLen), ulCipherLen - ulPINLen);
  // Each save draws a new key, so the kept cipher text differs even for the same PIN.
  QVRESULT rv = m_soPin.pDevice->GetChallenge(m_soPin.key, static_cast<uint8_t>(kSOPinKeyLen));
  if (rv != QVR_OK) return rv;
  rv = SoftSymmEncrypt(kAlgDes3TwoKey, m_soPin.key, kSOPinKeyLen, padded.data(), ulCipherLen, m_soPin.cipher,
                       nullptr);
  if (rv != QVR_OK) return rv;
  // Set last: when a first save fails earlier, ulPINLen is still 0 and GetPIN reports that nothing
  // is kept.
  m_soPin.ulCipherLen = ulCipherLen;
  m_soPin.ulPINLen = ulPINLen;
  return CKR_OK;
}

// Called twice by InitPIN, for the length and then for the bytes. The result carries no
// terminator, so the caller must leave room for one.
uint32_t CSession::GetPIN(char* pPIN, uint32_t* pulLen) {
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  if (m_soPin.pDevice == nullptr || m_soPin.ulPINLen == 0) {
    *pulLen = m_soPin.ulPINLen;
    return QVR_DATA_ERROR;
  }
  if (pPIN == nullptr) {
    *pulLen = m_soPin.ulPINLen;
    return CKR_OK;
  }
  if (*pulLen < m_soPin.ulPINLen) return QVR_BUFFER_TOO_SMALL;
  plat::CSecureBuffer plain(m_soPin.ulCipherLen);
  const QVRESULT rv = SoftSymmDecrypt(kAlgDes3TwoKey, m_soPin.key, kSOPinKeyLen, m_soPin.cipher,
                                      m_soPin.ulCipherLen, plain.data(), nullptr);
  if (rv != QVR_OK) return rv;
  const uint32_t ulPad = m_soPin.ulCipherLen - m_soPin.ulPINLen;
  // Checks the padding before pPIN is touched. For a 6-byte PIN in 8 bytes, bytes 6 and 7 must
  // both be 2.
  for (uint32_t i = m_soPin.ulPINLen; i < m_soPin.ulCipherLen; ++i) {
    if (plain.data()[i] != ulPad) return QVR_FAILED;
  }
  std::memcpy(pPIN, plain.data(), m_soPin.ulPINLen);
  *pulLen = m_soPin.ulPINLen;
  return CKR_OK;
}

// ---- PINs ----

uint32_t CSession::InitPIN(const char* pPIN, uint32_t ulPINLen) {
  if (Removed()) return CKR_DEVICE_REMOVED;
  // Only the security officer state will do, and the PIN kept at that login is what authorises the
  // unblock below.
  if (m_info.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (pPIN == nullptr || ulPINLen < kMinPinLen || ulPINLen > kMaxPinLen) return CKR_PIN_LEN_RANGE;
  const plat::CSecureBuffer newPIN = PinCopy(pPIN, ulPINLen);
  uint32_t ulSOLen = 0;
  uint32_t rv = GetPIN(nullptr, &ulSOLen);
  if (rv != CKR_OK) return rv;
  plat::CSecureBuffer soPIN(ulSOLen + 1);
  rv = GetPIN(reinterpret_cast<char*>(soPIN.data()), &ulSOLen);
  if (rv != CKR_OK) return rv;
  rv = Device()->UnlockPIN(reinterpret_cast<const char*>(soPIN.data()),
                           reinterpret_cast<const char*>(newPIN.data()));
  if (rv == kSwNoTriesLeft) return QVR_PIN_LOCKED;
  // 0xC00063C3 means a wrong PIN with three tries left; the range ends at 0xC00063CF. Other
  // results, success included, go back unchanged.
  if (rv > kSwNoTriesLeft && rv <= (kSwNoTriesLeft | 0xF)) return QVR_PIN_INCORRECT;
  return rv;
}

uint32_t CSession::SetPIN(const char* pOldPIN, uint32_t ulOldLen, const char* pNewPIN, uint32_t ulNewLen) {
  const auto bad = [](const char* p, uint32_t n) { return p == nullptr || n < kMinPinLen || n > kMaxPinLen; };
  // Lengths are checked before the token is called, so a PIN of impossible length does not count
  // as a try.
  if (bad(pOldPIN, ulOldLen) || bad(pNewPIN, ulNewLen)) return CKR_PIN_LEN_RANGE;
  if (Removed()) return CKR_DEVICE_REMOVED;
  if (!IsReadWriteState()) return CKR_SESSION_READ_ONLY;
  const plat::CSecureBuffer oldPIN = PinCopy(pOldPIN, ulOldLen);
  const plat::CSecureBuffer newPIN = PinCopy(pNewPIN, ulNewLen);
  const char* szNew = reinterpret_cast<const char*>(newPIN.data());
  // Follows the last successful login of this session; without one it is the user PIN that
  // changes.
  const bool bSO = m_ulLoginUserType == CKU_SO;
  const uint32_t rv = m_pToken->_SetPIN(reinterpret_cast<const char*>(oldPIN.data()), szNew, bSO ? 0 : 1);
  if (rv != CKR_OK) return rv;
  if (!bSO) return CKR_OK;
  // The kept PIN must follow the change, or the next InitPIN would present the old one. strnlen
  // stops at a zero byte inside the PIN, as the token did when it was given the string.
  return SavePIN(szNew, static_cast<uint32_t>(strnlen(szNew, kMaxPinLen)));
}

}  // namespace QVK640
