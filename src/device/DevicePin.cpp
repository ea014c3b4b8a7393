// Random numbers, PIN information, verification, change and unblock with
// their cryptograms and MACs, the admin pre-check, the security state and
// its login memory in the PIN cache, and device authentication.
//
// No PIN travels to the card: its key (the first 16 bytes of SHA-1 of the
// text) enciphers a fresh card challenge, and a MAC under the same key with
// the challenge as IV seals the command. The challenge and that command are
// two exchanges, held together under the command mutex.

#include <cstring>

#include "device/Device.h"
#include "device/PinCache.h"
#include "device/SecureMessaging.h"
#include "runtime/Log.h"

namespace {

// Room for any reply here: the longest one requested is a 255-byte challenge, since the length
// asked for is a single byte.
constexpr uint32_t kReplyCap = 512;
constexpr uint32_t kDevAuthReplyCap = 64;
constexpr uint32_t kDevAuthKeyReplyCap = 16;

constexpr uint8_t kP2User = 0x00;
constexpr uint8_t kP2Admin = 0x01;
// This is a value for the bUser parameter, not for P2. The two run opposite ways: bUser 0 means
// admin, which PinP2 turns into P2 0x01.
constexpr uint32_t kPinTypeAdmin = 0;

// CLA, INS, P1, P2 and one length byte. Data starts at offset 5, and the length byte limits it to
// 255.
constexpr uint32_t kHeaderLen = 5;
constexpr uint32_t kMaxShortData = 255;

// The unblock block: 11 00 || SHA-1 of the new user PIN || 00 x 28 || 80 || 00 x 5.
constexpr uint32_t kUnblockBlockLen = 56;
constexpr uint32_t kUnblockDigestAt = 2;
// 2 leading bytes + 20 digest bytes + 28 zeros = 50. The 0x80 and five zeros then fill the block
// to 56, a multiple of the 8-byte cipher block.
constexpr uint32_t kUnblockPadAt = 50;

// Held in the form SendAPDU returns, so a result can be compared with them directly.
constexpr QVRESULT kSwPinBlocked = QvCardStatus(0x6983);
constexpr QVRESULT kSwUnblockLocked = QvCardStatus(0x9303);

uint8_t PinP2(uint32_t bUser) { return bUser ? kP2User : kP2Admin; }

// szPIN must not be null, because strlen reads it; the public methods check this first. The key is
// as sensitive as the PIN, so callers put a CWipeOnExit on the buffer before filling it.
void PinKey(const char* szPIN, uint8_t* pbKey) {
  SMDigestKey(reinterpret_cast<const uint8_t*>(szPIN), strlen(szPIN), pbKey);
}

}  // namespace

// pbRandom is written only on success. A reply longer than bLen is accepted and its surplus
// dropped.
QVRESULT CDevice::GetChallenge(uint8_t* pbRandom, uint8_t bLen) {
  if (pbRandom == nullptr || bLen == 0) return QVR_INVALID_PARAM;
  const uint8_t abCmd[kHeaderLen] = {0x00, 0x84, 0x00, 0x00, bLen};
  uint8_t abReply[kReplyCap];
  uint32_t ulLen = sizeof abReply;
  QVRESULT rv = SendAPDU(abCmd, sizeof abCmd, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) return rv;
  // A short answer would leave part of the caller's buffer stale, and a
  // stale challenge must never be used.
  if (ulLen < bLen) {
    QVLOG_ERR("CDevice::GetChallenge failed: %u of %u bytes. rv = 0x%08x", ulLen, bLen,
              QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  memcpy(pbRandom, abReply, bLen);
  return QVR_OK;
}

QVRESULT CDevice::GetPINInfo(PININFO* pInfo, uint32_t bUser) {
  if (pInfo == nullptr) return QVR_INVALID_PARAM;
  const uint8_t abCmd[kHeaderLen] = {0x00, 0x20, 0x00, PinP2(bUser), 0x00};
  uint8_t abReply[kReplyCap];
  uint32_t ulLen = sizeof abReply;
  QVRESULT rv = SendAPDU(abCmd, sizeof abCmd, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  // Both reply bytes are read below, so a successful status with a shorter reply is turned into a
  // data error.
  if (rv == QVR_OK && ulLen < 2) rv = QVR_DATA_ERROR;
  if (rv != QVR_OK) {
    QVLOG_ERR("  GetPINInfo failed! rv = 0x%08x.", rv);
    return rv;
  }
  pInfo->bFlag = (abReply[1] & 0x80) != 0 ? 1 : 0;
  // One byte holds both counters: 0xA7 means at most 10 tries with 7 left. The flag is the top bit
  // of the second byte.
  pInfo->bMaxTries = static_cast<uint8_t>(abReply[0] >> 4);
  pInfo->bRemainTries = static_cast<uint8_t>(abReply[0] & 0x0F);
  return QVR_OK;
}

// The count is 0 on failure as well as for a PIN with no tries left, so only the return value
// tells the two apart.
QVRESULT CDevice::GetPinTryCounter(uint32_t* pulRemainTries, uint32_t bUser) {
  if (pulRemainTries == nullptr) return QVR_INVALID_PARAM;
  PININFO info = {};
  const QVRESULT rv = GetPINInfo(&info, bUser);
  *pulRemainTries = rv == QVR_OK ? info.bRemainTries : 0;
  return rv;
}

// ulPinType is handed on as bUser, so 0 asks about the admin PIN. Asking sends no cryptogram, only
// the information command.
QVRESULT CDevice::_CheckPINLocked(uint32_t ulPinType, uint32_t* pulRemain) {
  PININFO info = {};
  QVRESULT rv = GetPINInfo(&info, ulPinType);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetPINInfo failed. qvrv = 0x%08x", rv);
    return rv;
  }
  // Stored before the lock tests, so the caller gets the count even when the result is
  // QVR_PIN_LOCKED.
  if (pulRemain != nullptr) *pulRemain = info.bRemainTries;
  if (info.bRemainTries == 0) {
    QVLOG_ERR("_CheckPINLocked failed. PIN(%d) is locked! qvrv = 0x%08x",
              static_cast<int>(ulPinType), QVR_PIN_LOCKED);
    return QVR_PIN_LOCKED;
  }
  // More tries left than the maximum is a contradictory answer. It is treated as locked, so no PIN
  // is tried on the strength of it.
  if (info.bRemainTries > info.bMaxTries) {
    QVLOG_ERR("_CheckPINLocked failed. PIN(%d) is locked(%d,%d)! qvrv = 0x%08x",
              static_cast<int>(ulPinType), info.bRemainTries, info.bMaxTries, QVR_PIN_LOCKED);
    return QVR_PIN_LOCKED;
  }
  return QVR_OK;
}

// Appends the MAC to pbCommand in place. On entry the length byte must count the data without the
// MAC; on failure the command and its length stay unchanged.
QVRESULT CDevice::_CalculateMAC(uint8_t* pbCommand, uint32_t* pulCommandLen, uint32_t ulCapacity,
                                const uint8_t* pbKey, const uint8_t* pbIV) {
  if (pbCommand == nullptr || pulCommandLen == nullptr || pbKey == nullptr || pbIV == nullptr)
    return QVR_INVALID_PARAM;
  const uint32_t ulLen = *pulCommandLen;
  // The header test comes first so that ulLen - kHeaderLen cannot wrap. Data may be at most 251
  // bytes, because the 4 MAC bytes must still fit in the one-byte length.
  if (ulLen < kHeaderLen || pbCommand[4] != ulLen - kHeaderLen ||
      pbCommand[4] > kMaxShortData - QV_SM_MAC_LEN || ulCapacity < ulLen + QV_SM_MAC_LEN)
    return QVR_INVALID_PARAM;
  uint8_t abMac[QV_SM_MAC_LEN];
  // The MAC covers the header with the length byte as it stands before the MAC is added, so the
  // byte is raised only afterwards. For a PIN verification, 13 bytes with length 0x08 are sealed
  // and 17 bytes with length 0x0C are sent.
  const QVRESULT rv = SMComputeMac(pbKey, pbIV, pbCommand, ulLen, abMac);
  if (rv != QVR_OK) return rv;
  memcpy(pbCommand + ulLen, abMac, sizeof abMac);
  pbCommand[4] = static_cast<uint8_t>(pbCommand[4] + QV_SM_MAC_LEN);
  *pulCommandLen = ulLen + QV_SM_MAC_LEN;
  return QVR_OK;
}

// Best effort: without a cache or a serial number it returns silently and the entry stays.
void CDevice::_ForgetLogin() {
  ICache* pCache = GetPinCache();
  if (pCache == nullptr) return;
  char szSN[QV_SN_TEXT_SIZE];
  if (GetSN(szSN) != QVR_OK) return;
  pCache->Remove(szSN, static_cast<uint32_t>(strlen(szSN)));
}

QVRESULT CDevice::VerifyPIN(const char* szPIN, uint32_t bUser) {
  if (szPIN == nullptr) return QVR_INVALID_PARAM;
  // The pre-check costs an extra exchange and applies to the admin PIN only, when
  // m_bPinLockPreCheck is set. A locked PIN is then refused without a verification command.
  if (!bUser && m_bPinLockPreCheck) {
    const QVRESULT rv = _CheckPINLocked(kPinTypeAdmin, nullptr);
    if (rv != QVR_OK) return rv;
  }
  return _VerifyPIN(szPIN, bUser);
}

// Does the verification without the pre-check, so that UnlockPIN, which has already made it, can
// call this directly. Card statuses are returned untranslated.
QVRESULT CDevice::_VerifyPIN(const char* szPIN, uint32_t bUser) {
  if (szPIN == nullptr) return QVR_INVALID_PARAM;
  char szSN[QV_SN_TEXT_SIZE] = {};
  // The serial number is the cache key for the login. It is read before the verification, so a
  // failure here ends the call before a PIN try is spent.
  if (bUser && GetSN(szSN) != QVR_OK) {
    QVLOG_ERR("   _VerifyPIN#GetSN failed. rv=0x%08x", QVR_DEVICE_ERROR);
    return QVR_DEVICE_ERROR;
  }

  uint8_t abKey[QV_SM_KEY_LEN];
  // Declared before the key is filled, so every return below wipes it.
  CWipeOnExit wipeKey(abKey, sizeof abKey);
  PinKey(szPIN, abKey);

  // 04 20 00 P2 0C || E(8) || MAC(4), E = 3DES2-ECB(K, R).
  uint8_t abCmd[kHeaderLen + QV_SM_BLOCK_LEN + QV_SM_MAC_LEN] = {0x04, 0x20, 0x00, PinP2(bUser),
                                                                 QV_SM_BLOCK_LEN};
  CWipeOnExit wipeCmd(abCmd, sizeof abCmd);
  QVRESULT rv = QVR_OK;
  {
    // The hold lasts to the end of this block, early returns included. Another command between
    // challenge and verification could make the card's challenge differ from the one enciphered
    // here. The cache work below runs after its release.
    CCommandHold hold(*this);
    if (hold.Result() != QVR_OK) return hold.Result();
    uint8_t abChallenge[QV_CHALLENGE_LEN];
    rv = GetChallenge(abChallenge, sizeof abChallenge);
    if (rv != QVR_OK) {
      QVLOG_ERR("   _VerifyPIN#GetChallenge failed. rv=0x%08x", rv);
      return rv;
    }
    rv = SMEncrypt(abKey, abChallenge, sizeof abChallenge, abCmd + kHeaderLen);
    if (rv != QVR_OK) {
      QVLOG_ERR("   _VerifyPIN#EnCrypt failed. rv=0x%08x", rv);
      return rv;
    }
    uint32_t ulCmdLen = kHeaderLen + QV_SM_BLOCK_LEN;
    rv = _CalculateMAC(abCmd, &ulCmdLen, sizeof abCmd, abKey, abChallenge);
    if (rv != QVR_OK) {
      QVLOG_ERR("   _VerifyPIN#_CalculateMAC failed. rv=0x%08x", rv);
      return rv;
    }
    uint8_t abReply[kReplyCap];
    uint32_t ulLen = sizeof abReply;
    rv = SendAPDU(abCmd, ulCmdLen, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  }
  if (rv != QVR_OK) {
    QVLOG_ERR("   _VerifyPIN#SendAPDU(bUser:%d) failed. rv=0x%08x", bUser ? 1 : 0, rv);
    return rv;
  }

  // The login is remembered for the user PIN only, in every process.
  if (bUser) {
    if (ICache* pCache = GetPinCache()) {
      const uint32_t ulSNLen = static_cast<uint32_t>(strlen(szSN));
      // The lock keeps the removal and the new entry together for other users of the cache. If it
      // cannot be had, the update goes ahead anyway, and only a lock that was taken is released.
      const bool bLocked = pCache->Lock() == QVR_OK;
      pCache->Remove(szSN, ulSNLen);
      const uint8_t bLogin = 1;
      const QVRESULT rvCache = pCache->SetInfo(szSN, ulSNLen, &bLogin, QV_CACHE_PIN_LOGIN);
      if (bLocked) pCache->Unlock();
      // The card has already accepted the PIN, so a cache failure is only logged and the call
      // still succeeds. IsUserPinVerified may then answer 0.
      if (rvCache != QVR_OK)
        QVLOG_WRN("   _VerifyPIN: the login flag was not stored. rv=0x%08x", rvCache);
    }
  }
  return QVR_OK;
}

QVRESULT CDevice::ChangePIN(const char* szOldPIN, const char* szNewPIN, uint32_t bUser) {
  if (szOldPIN == nullptr || szNewPIN == nullptr) return QVR_INVALID_PARAM;
  QVRESULT rv = QVR_OK;
  if (!bUser && m_bPinLockPreCheck) {
    rv = _CheckPINLocked(kPinTypeAdmin, nullptr);
    if (rv != QVR_OK) return rv;
  }

  uint8_t abOldKey[QV_SM_KEY_LEN];
  uint8_t abNewKey[QV_SM_KEY_LEN];
  CWipeOnExit wipeOld(abOldKey, sizeof abOldKey);
  CWipeOnExit wipeNew(abNewKey, sizeof abNewKey);
  PinKey(szOldPIN, abOldKey);
  PinKey(szNewPIN, abNewKey);

  // 84 5E 01 P2 1C || E(Ko, R) || E(Ko, H(new)) || MAC.
  constexpr uint32_t kDataLen = QV_SM_BLOCK_LEN + QV_SM_KEY_LEN;
  uint8_t abCmd[kHeaderLen + kDataLen + QV_SM_MAC_LEN] = {0x84, 0x5E, 0x01, PinP2(bUser), kDataLen};
  CWipeOnExit wipeCmd(abCmd, sizeof abCmd);
  {
    CCommandHold hold(*this);
    // From here each step runs only while rv is QVR_OK, so the first failure skips the rest and
    // reaches the common translation and logging below.
    rv = hold.Result();
    uint8_t abChallenge[QV_CHALLENGE_LEN];
    if (rv == QVR_OK) rv = GetChallenge(abChallenge, sizeof abChallenge);
    if (rv == QVR_OK) rv = SMEncrypt(abOldKey, abChallenge, QV_SM_BLOCK_LEN, abCmd + kHeaderLen);
    if (rv == QVR_OK)
      rv = SMEncrypt(abOldKey, abNewKey, QV_SM_KEY_LEN, abCmd + kHeaderLen + QV_SM_BLOCK_LEN);
    uint32_t ulCmdLen = kHeaderLen + kDataLen;
    // The old key enciphers and seals alike, so the command proves knowledge of the old PIN. The
    // challenge as IV ties the MAC to this exchange.
    if (rv == QVR_OK) rv = _CalculateMAC(abCmd, &ulCmdLen, sizeof abCmd, abOldKey, abChallenge);
    if (rv == QVR_OK) {
      uint8_t abReply[kReplyCap];
      uint32_t ulLen = sizeof abReply;
      rv = SendAPDU(abCmd, ulCmdLen, abReply, &ulLen, QV_TIME_MODE_NORMAL);
    }
  }
  if (rv == kSwPinBlocked) rv = QVR_PIN_LOCKED;
  if (rv != QVR_OK)
    QVLOG_ERR("CDevice::ChangePIN(bUser:%d) failed. rv = 0x%08x", bUser ? 1 : 0, rv);
  return rv;
}

// Sets a new user PIN on the authority of the admin PIN. Failures of the pre-check are not
// returned at once but carried in rv, so they get the same translation and logging as those of the
// command.
QVRESULT CDevice::UnlockPIN(const char* szAdminPIN, const char* szNewUserPIN) {
  if (szAdminPIN == nullptr || szNewUserPIN == nullptr) return QVR_INVALID_PARAM;
  QVRESULT rv = QVR_OK;
  if (m_bPinLockPreCheck) {
    uint32_t ulRemain = 0;
    rv = _CheckPINLocked(kPinTypeAdmin, &ulRemain);
    // The last admin try goes to a verification of its own first, so that a
    // wrong PIN fails there.
    if (rv == QVR_OK && ulRemain == 1) rv = _VerifyPIN(szAdminPIN, 0);
  }

  uint8_t abAdminKey[QV_SM_KEY_LEN];
  CWipeOnExit wipeKey(abAdminKey, sizeof abAdminKey);
  // The remaining bytes start as zero, which supplies both zero runs; only the digest and the 0x80
  // are filled in later.
  uint8_t abBlock[kUnblockBlockLen] = {0x11, 0x00};
  CWipeOnExit wipeBlock(abBlock, sizeof abBlock);
  // 84 24 00 01 3C || E(Ka, B) || MAC.
  uint8_t abCmd[kHeaderLen + kUnblockBlockLen + QV_SM_MAC_LEN] = {0x84, 0x24, 0x00, 0x01,
                                                                  kUnblockBlockLen};
  CWipeOnExit wipeCmd(abCmd, sizeof abCmd);
  if (rv == QVR_OK) {
    PinKey(szAdminPIN, abAdminKey);
    // The whole 20-byte SHA-1 goes into the block here, not the 16-byte key that PinKey would
    // give.
    SMDigest(reinterpret_cast<const uint8_t*>(szNewUserPIN), strlen(szNewUserPIN),
             abBlock + kUnblockDigestAt);
    abBlock[kUnblockPadAt] = 0x80;

    CCommandHold hold(*this);
    rv = hold.Result();
    uint8_t abChallenge[QV_CHALLENGE_LEN];
    if (rv == QVR_OK) rv = GetChallenge(abChallenge, sizeof abChallenge);
    // The block does not contain the challenge; freshness comes only from the MAC, which takes the
    // challenge as its IV.
    if (rv == QVR_OK) rv = SMEncrypt(abAdminKey, abBlock, kUnblockBlockLen, abCmd + kHeaderLen);
    uint32_t ulCmdLen = kHeaderLen + kUnblockBlockLen;
    if (rv == QVR_OK) rv = _CalculateMAC(abCmd, &ulCmdLen, sizeof abCmd, abAdminKey, abChallenge);
    if (rv == QVR_OK) {
      uint8_t abReply[kReplyCap];
      uint32_t ulLen = sizeof abReply;
      rv = SendAPDU(abCmd, ulCmdLen, abReply, &ulLen, QV_TIME_MODE_NORMAL);
    }
  }
  // Also catches a blocked status from the separate admin verification above, since _VerifyPIN
  // passes it on raw.
  if (rv == kSwPinBlocked || rv == kSwUnblockLocked) rv = QVR_PIN_LOCKED;
  if (rv != QVR_OK) QVLOG_ERR("CDevice::UnlockPIN failed. rv = 0x%08x", rv);
  return rv;
}

// Answers from the cache without asking the card about its security state. A missing cache, serial
// number or entry counts as not verified.
uint32_t CDevice::IsUserPinVerified() {
  ICache* pCache = GetPinCache();
  if (pCache == nullptr) return 0;
  char szSN[QV_SN_TEXT_SIZE];
  if (GetSN(szSN) != QVR_OK) return 0;
  uint8_t bLogin = 0;
  if (pCache->GetInfo(szSN, static_cast<uint32_t>(strlen(szSN)), &bLogin, QV_CACHE_PIN_LOGIN) !=
      QVR_OK)
    return 0;
  return bLogin;
}

QVRESULT CDevice::ClearSecureState() {
  static constexpr uint8_t kClear[kHeaderLen] = {0x80, 0xC2, 0x00, 0x00, 0x00};
  uint8_t abReply[kReplyCap];
  uint32_t ulLen = sizeof abReply;
  const QVRESULT rv = SendAPDU(kClear, sizeof kClear, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) QVLOG_ERR("CDevice::ClearSecureState failed. rv = 0x%08x", rv);
  // Forgotten whatever the card answered: a login the card may have dropped
  // must not be reported as held.
  _ForgetLogin();
  return rv;
}

namespace {

// A command of the header and ulLen data bytes (1 to 255), sent as it comes.
QVRESULT SendWithData(IDevice& device, const uint8_t (&abHeader)[4], const uint8_t* pbData,
                      uint32_t ulLen, uint32_t ulReplyCap) {
  if (pbData == nullptr || ulLen == 0 || ulLen > kMaxShortData) return QVR_INVALID_PARAM;
  uint8_t abCmd[kHeaderLen + kMaxShortData];
  CWipeOnExit wipeCmd(abCmd, sizeof abCmd);
  memcpy(abCmd, abHeader, sizeof abHeader);
  abCmd[4] = static_cast<uint8_t>(ulLen);
  memcpy(abCmd + kHeaderLen, pbData, ulLen);
  uint8_t abReply[kReplyCap];
  uint32_t ulReplyLen = ulReplyCap;
  return device.SendAPDU(abCmd, kHeaderLen + ulLen, abReply, &ulReplyLen, QV_TIME_MODE_NORMAL);
}

}  // namespace

// No challenge is fetched and no MAC added here, so pbData must already be the complete data
// field. The same holds for ChangeDevAuthKey.
QVRESULT CDevice::DevAuth(const uint8_t* pbData, uint32_t ulLen) {
  static constexpr uint8_t kHeader[4] = {0x80, 0x82, 0x00, 0x00};
  return SendWithData(*this, kHeader, pbData, ulLen, kDevAuthReplyCap);
}

QVRESULT CDevice::ChangeDevAuthKey(const uint8_t* pbData, uint32_t ulLen) {
  static constexpr uint8_t kHeader[4] = {0x80, 0xD4, 0x3F, 0x00};
  return SendWithData(*this, kHeader, pbData, ulLen, kDevAuthKeyReplyCap);
}
