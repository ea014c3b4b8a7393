#include "core/HardSymmBase.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto/AlgID.h"
#include "device/Device.h"
#include "device/DeviceCommandHold.h"
#include "device/SoftSymm.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kSlotFree = 0;
constexpr uint32_t kSlotInit = 1;
constexpr uint32_t kSlotBusy = 2;
constexpr uint32_t kSlotIdle = 3;

// The protected copy of the key: two-key triple-DES, ECB.
constexpr uint32_t kWrapAlg = QV_ALG_3DES_112;
constexpr uint32_t kWrapKeyLen = 16;

// Tags tell this process's engines apart in the shared record; unlike an
// address they never repeat while an engine lives.
std::atomic<uint32_t> g_dwNextObjectTag{1};

uint32_t EntryState(const SSessionKeyEntry& e) { return e.dwState & 0xFF; }

}  // namespace

CHardSymmBase::CHardSymmBase()
    : m_dwProcessID(plat::GetCurrentProcessId()),
      m_dwObjectTag(g_dwNextObjectTag.fetch_add(1, std::memory_order_relaxed)) {}

CHardSymmBase::~CHardSymmBase() {
  if (IsKeySet() && m_bBound) DestroyKey();
  plat::SecureWipe(m_abProtectedKey, sizeof(m_abProtectedKey));
  plat::SecureWipe(m_abWrapKey, sizeof(m_abWrapKey));
  plat::SecureWipe(m_abWork, sizeof(m_abWork));
  plat::SecureWipe(m_abWorkingIV, sizeof(m_abWorkingIV));
}

// ---- binding and slots ----

QVRESULT CHardSymmBase::SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) {
  // A key loaded through the old binding names a slot of the old token.
  if (IsKeySet() && m_bBound) DestroyKey();
  ForgetKey();
  m_bBound = false;
  m_pIDevice = pDevice;
  m_pCache = pCache;
  m_ulSNLen = 0;
  std::memset(m_szSN, 0, sizeof(m_szSN));
  m_context.Close();
  if (pDevice == nullptr || pCache == nullptr) return QVR_INVALID_PARAM;
  char szSN[QV_SN_TEXT_SIZE] = {};
  QVRESULT rv = pDevice->GetSN(szSN);
  if (rv != QVR_OK) {
    QVLOG_ERR("CHardSymmBase::SetIDeviceAndSessionKeyCache#GetSN failed. rv = 0x%08x", rv);
    return rv;
  }
  char szDevName[QV_DEV_NAME_SIZE] = {};
  if (pDevice->GetDevName(szDevName) == QVR_OK) {
    szDevName[QV_DEV_NAME_SIZE - 1] = '\0';
    m_context.Open(szDevName);
  }
  const size_t n = strnlen(szSN, sizeof(szSN));
  if (n == 0 || n > kCacheKeySize) return QVR_INVALID_PARAM;
  std::memcpy(m_szSN, szSN, n);
  m_ulSNLen = static_cast<uint32_t>(n);
  uint32_t ulOffset = kCacheNoOffset;
  if (pCache->FindOffset(m_szSN, m_ulSNLen, &ulOffset) != 1) {
    QVLOG_WRN("%s:SessionKeyCache is not found.", "CHardSymmBase::SetIDeviceAndSessionKeyCache");
    return QVR_NOT_IN_CACHE;
  }
  m_bBound = true;
  return QVR_OK;
}

void CHardSymmBase::ForgetDevice() {
  // Only the shared record is written: the token object may be gone.
  if (m_bBound && IsKeySet()) SetCurrentSessionKeyFlag(kSlotIdle, 0);
  ForgetKey();
  m_bBound = false;
  m_pIDevice = nullptr;
  m_context.Close();
}

QVRESULT CHardSymmBase::LocateRecord(uint32_t* pulOffset) {
  // Looked up by serial number every time: a record removed with its token
  // may be followed at the same offset by another token's.
  if (m_pCache->FindOffset(m_szSN, m_ulSNLen, pulOffset) != 1) return QVR_OBJECT_ERROR;
  return QVR_OK;
}

bool CHardSymmBase::OwnsSlot() {
  if (m_ulSlot >= kSessionKeyEntryCount) return false;
  CCacheHold lock(m_pCache);
  if (!lock.Locked()) return false;
  uint32_t ulOffset = kCacheNoOffset;
  SessionKeyInfo info{};
  if (LocateRecord(&ulOffset) != QVR_OK || m_pCache->GetInfoEx(ulOffset, &info, 0) != QVR_OK)
    return false;
  const SSessionKeyEntry& e = info.entry[m_ulSlot];
  return e.dwProcessID == m_dwProcessID && e.dwObjectTag == m_dwObjectTag;
}

QVRESULT CHardSymmBase::ImportSessionKey(const uint8_t* pbKey, uint32_t bReimport) {
  if (!m_bBound) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pbKey == nullptr || m_ulKeyLen > kSymmMaxKeyLen) return QVR_INVALID_PARAM;
  CCacheHold lock(m_pCache);
  if (!lock.Locked()) return QVR_FAILED;
  uint32_t ulOffset = kCacheNoOffset;
  QVRESULT rv = LocateRecord(&ulOffset);
  SessionKeyInfo info{};
  if (rv == QVR_OK) rv = m_pCache->GetInfoEx(ulOffset, &info, 0);
  if (rv != QVR_OK) {
    QVLOG_ERR("CHardSymmBase::ImportSessionKey#GetInfoEx failed. rv = 0x%08x", rv);
    return rv;
  }

  // The first free slot; else the first idle or initialised one. A slot
  // whose operation is under way is taken only when its process is gone,
  // for nobody else would ever free it.
  uint32_t ulPick = kNoSlot;
  for (uint32_t i = 0; i < kSessionKeyEntryCount && ulPick == kNoSlot; ++i) {
    if (EntryState(info.entry[i]) == kSlotFree) ulPick = i;
  }
  for (uint32_t i = 0; i < kSessionKeyEntryCount && ulPick == kNoSlot; ++i) {
    const uint32_t s = EntryState(info.entry[i]);
    if (s == kSlotIdle || s == kSlotInit ||
        (s == kSlotBusy && !plat::IsProcessAlive(info.entry[i].dwProcessID)))
      ulPick = i;
  }
  if (ulPick == kNoSlot) {
    QVLOG_ERR("CHardSymmBase::ImportSessionKey failed. rv = 0x%08x", QVR_NO_SESSION_KEY_ROOM);
    return QVR_NO_SESSION_KEY_ROOM;
  }
  if (EntryState(info.entry[ulPick]) != kSlotFree) {
    const auto wVictim = static_cast<uint16_t>(info.entry[ulPick].dwKeyID);
    QVRESULT rvDel = m_pIDevice->DestroySessionKey(wVictim);
    if (rvDel != QVR_OK)
      QVLOG_WRN("CHardSymmBase::ImportSessionKey#DestroySessionKey failed. rv = 0x%08x", rvDel);
    // The entry no longer names a key, whatever the import below does: its
    // old owner must not take the id for its own again.
    const uint32_t adwFree[4] = {0, 0, 0, 0};
    m_pCache->SetInfoEx(ulOffset, QV_CACHE_SETEX_WRITE, adwFree, 0, 0, ulPick);
  }

  uint16_t wKeyID = 0xFFFF;
  rv = m_pIDevice->ImportSessionKey(0, m_ulAlgID, pbKey, m_ulKeyLen, &wKeyID);
  if (rv != QVR_OK) {
    QVLOG_ERR("CHardSymmBase::ImportSessionKey#ImportSessionKey failed. rv = 0x%08x", rv);
    return rv;
  }
  m_wKeyID = wKeyID;
  QVLOG_INF("%s : ProcessID : %d, m_wKeyID : %d", "CHardSymmBase::ImportSessionKey",
            static_cast<int>(m_dwProcessID), static_cast<int>(m_wKeyID));
  m_ownEntry = {m_dwProcessID, m_dwObjectTag, m_wKeyID, kSlotIdle};
  m_ulSlot = ulPick;
  rv = m_pCache->SetInfoEx(ulOffset, QV_CACHE_SETEX_WRITE, &m_ownEntry.dwProcessID, 0, 0, ulPick);
  if (rv != QVR_OK) QVLOG_ERR("CHardSymmBase::ImportSessionKey#SetInfoEx failed. rv = 0x%08x", rv);

  if (bReimport == 0) {
    rv = SoftSymmEncrypt(kWrapAlg, m_abWrapKey, kWrapKeyLen, pbKey, m_ulKeyLen, m_abProtectedKey,
                         nullptr);
    if (rv != QVR_OK) {
      QVLOG_ERR("CHardSymmBase::ImportSessionKey#SoftSymmEncrypt failed. rv = 0x%08x", rv);
      return rv;
    }
    m_ulProtectedKeyLen = m_ulKeyLen;
  }
  return QVR_OK;
}

QVRESULT CHardSymmBase::SetCurrentSessionKeyFlag(uint32_t dwType, uint32_t bDeleteCardKey) {
  static const char* const kName = "CHardSymmBase::SetCurrentSessionKeyFlag";
  QVLOG_DBG("** Enter %s. dwType:%d", kName, static_cast<int>(dwType));
  QVRESULT rv = QVR_OK;
  if (!m_bBound) {
    rv = QVR_KEY_OPERATION_NOT_INITIALIZED;
  } else if (m_ulSlot >= kSessionKeyEntryCount) {
    rv = QVR_KEY_NOT_FOUND;
  } else {
    CCacheHold lock(m_pCache);
    uint32_t ulOffset = kCacheNoOffset;
    rv = lock.Locked() ? LocateRecord(&ulOffset) : QVR_FAILED;
    if (rv == QVR_OK) {
      m_ownEntry.dwState = dwType;
      rv = m_pCache->SetInfoEx(ulOffset, QV_CACHE_SETEX_COMPARE, &m_ownEntry.dwProcessID,
                               QV_CACHE_CMP_PROCESS_ID | QV_CACHE_CMP_OBJECT_TAG,
                               QV_CACHE_STORE_STATE, m_ulSlot);
    }
    // Deleted under the lock, so that nobody loads into the freed slot
    // before the card has freed it too.
    if (rv == QVR_OK && dwType == kSlotFree && bDeleteCardKey != 0) {
      rv = m_pIDevice->DestroySessionKey(m_wKeyID);
      m_wKeyID = 0xFFFF;
    }
  }
  QVLOG_DBG("** Exit %s. qvrv = 0x%08x", kName, rv);
  return rv;
}

QVRESULT CHardSymmBase::ClaimSlot() {
  QVRESULT rv = SetCurrentSessionKeyFlag(kSlotBusy, 0);
  if (rv != QVR_OK) QVLOG_ERR("CHardSymmBase::ClaimSlot failed. rv = 0x%08x", rv);
  return rv;
}

// ---- key ----

void CHardSymmBase::ForgetKey() {
  ResetOperation();
  plat::SecureWipe(m_abProtectedKey, sizeof(m_abProtectedKey));
  plat::SecureWipe(m_abWrapKey, sizeof(m_abWrapKey));
  plat::SecureWipe(m_abWorkingIV, sizeof(m_abWorkingIV));
  m_ulProtectedKeyLen = 0;
  m_wKeyID = 0xFFFF;
  m_ulSlot = kNoSlot;
  m_ownEntry = {};
  m_ulAlgID = kSymmUnset;
  m_ulKeyLen = kSymmUnset;
  m_ulBlockLen = kSymmUnset;
}

QVRESULT CHardSymmBase::SetKey(uint32_t ulAlgID, const uint8_t* pbKey) {
  if (!m_bBound) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pbKey == nullptr) return QVR_INVALID_PARAM;
  uint32_t ulKeyLen = 16;
  uint32_t ulBlockLen = 16;
  switch (ulAlgID) {
    case QV_ALG_DES:
      ulKeyLen = 8, ulBlockLen = 8;
      break;
    case QV_ALG_3DES_112:
      ulKeyLen = 16, ulBlockLen = 8;
      break;
    case QV_ALG_3DES:
      ulKeyLen = 24, ulBlockLen = 8;
      break;
    case QV_ALG_SM1:
    case QV_ALG_SM4:
    case QV_ALG_SSF33:
      break;
    default:
      return QVR_ALG_INVALID;
  }
  // The slot of an earlier key goes back, its card key with it.
  if (IsKeySet()) SetCurrentSessionKeyFlag(kSlotFree, 1);
  ForgetKey();
  if (!plat::RandomBytes(m_abWrapKey, sizeof(m_abWrapKey))) {
    QVLOG_ERR("CHardSymmBase::SetKey#RandomBytes failed. rv = 0x%08x", QVR_FAILED);
    return QVR_FAILED;
  }
  m_ulAlgID = ulAlgID;
  m_ulKeyLen = ulKeyLen;
  m_ulBlockLen = ulBlockLen;
  QVRESULT rv = ImportSessionKey(pbKey, 0);
  if (rv != QVR_OK) {
    if (IsKeySet()) SetCurrentSessionKeyFlag(kSlotFree, 1);
    ForgetKey();
    return rv;
  }
  m_ulIVLen = ulBlockLen;
  return QVR_OK;
}

QVRESULT CHardSymmBase::GetKey(uint8_t* pbKey, uint32_t* pulKeyLen) {
  if (m_ulKeyLen == kSymmUnset || m_ulProtectedKeyLen == 0) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  if (pbKey == nullptr || pulKeyLen == nullptr) return QVR_INVALID_PARAM;
  if (*pulKeyLen < m_ulKeyLen) return QVR_BUFFER_TOO_SMALL;
  uint8_t abKey[kSymmMaxKeyLen];
  QVRESULT rv = SoftSymmDecrypt(kWrapAlg, m_abWrapKey, kWrapKeyLen, m_abProtectedKey,
                                m_ulProtectedKeyLen, abKey, nullptr);
  if (rv == QVR_OK) {
    std::memcpy(pbKey, abKey, m_ulKeyLen);
    *pulKeyLen = m_ulKeyLen;
  }
  plat::SecureWipe(abKey, sizeof(abKey));
  return rv;
}

QVRESULT CHardSymmBase::DestroyKey() {
  if (!IsKeySet() || !m_bBound) return QVR_KEY_OPERATION_NOT_INITIALIZED;
  const QVRESULT rv = SetCurrentSessionKeyFlag(kSlotFree, 1);
  if (rv != QVR_OK) QVLOG_ERR("CHardSymmBase::DestroyKey failed. rv = 0x%08x", rv);
  ForgetKey();
  m_ulMode = kSymmModeECB;
  m_ulPadding = kSymmPaddingNone;
  m_ulIVLen = 0;
  return rv;
}

// ---- operations ----

void CHardSymmBase::ResetOperation() {
  m_ulState = kSymmIdle;
  // Held plaintext tails and keystream do not outlive their operation.
  plat::SecureWipe(m_abWork, sizeof(m_abWork));
  m_ulBufferedLen = 0;
  m_bHeldPlain = false;
  m_ulKsOffset = 0;
  m_ulKsCount = 0;
}

void CHardSymmBase::EndOperation() {
  const bool bRan = m_ulState != kSymmIdle;
  ResetOperation();
  // The slot is idle again, so that other engines may take it. Refused
  // when the slot is another engine's by now, which is its business.
  if (bRan && IsKeySet()) SetCurrentSessionKeyFlag(kSlotIdle, 0);
}

QVRESULT CHardSymmBase::Init(bool bDecrypt) {
  if (!m_bBound || !IsKeySet()) return Fail(QVR_KEY_OPERATION_NOT_INITIALIZED);
  if (m_ulMode == kSymmModeOFB && m_ulPadding != kSymmPaddingNone) return Fail(QVR_INVALID_PARAM);
  EndOperation();
  QVRESULT rv = QVR_OK;
  if (!OwnsSlot()) {
    // Another engine took the slot: load the key again.
    uint8_t abKey[kSymmMaxKeyLen];
    uint32_t ulLen = sizeof(abKey);
    rv = GetKey(abKey, &ulLen);
    if (rv == QVR_OK) rv = ImportSessionKey(abKey, 1);
    plat::SecureWipe(abKey, sizeof(abKey));
    if (rv != QVR_OK) return rv;
  }
  rv = SetCurrentSessionKeyFlag(kSlotInit, 0);
  if (rv != QVR_OK) return rv;
  m_ulOpMode = m_ulMode;
  m_bStream = m_ulAlgID == QV_ALG_SM4 && m_ulOpMode == kSymmModeOFB;
  m_bIVPending = true;
  LoadWorkingIV(m_abWorkingIV);
  // The state is set first so that a refused card init marks the slot idle.
  m_ulState = bDecrypt ? kSymmDecryptInit : kSymmEncryptInit;
  if (!m_bStream) {
    {
      CDeviceCommandHold hold(m_pIDevice);
      rv = hold.Result();
      if (rv == QVR_OK) rv = SendInit();
    }
    // Failing marks the slot in the cache, whose lock is never taken under
    // the command mutex.
    if (rv != QVR_OK) return Fail(rv);
  }
  return QVR_OK;
}

QVRESULT CHardSymmBase::SendInit() {
  const bool bDecrypt = IsDecrypting();
  const bool bIV = m_ulOpMode != kSymmModeECB;
  const uint8_t* pbIV = bIV ? m_abWorkingIV : nullptr;
  const uint32_t ulIVLen = bIV ? m_ulBlockLen : 0;
  const QVRESULT rv = bDecrypt ? m_pIDevice->DecryptInit(m_wKeyID, m_ulOpMode, pbIV, ulIVLen)
                               : m_pIDevice->EncryptInit(m_wKeyID, m_ulOpMode, pbIV, ulIVLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("CHardSymmBase::%s failed. rv = 0x%08x", bDecrypt ? "DecryptInit" : "EncryptInit",
              rv);
    m_context.Clear();
    return rv;
  }
  m_context.SetOwner(plat::GetCurrentProcessId(), m_dwObjectTag);
  return QVR_OK;
}

QVRESULT CHardSymmBase::EncryptInit() { return Init(false); }
QVRESULT CHardSymmBase::DecryptInit() { return Init(true); }

QVRESULT CHardSymmBase::CardBlocks(const uint8_t* pbIn, uint32_t cb, uint8_t* pbOut) {
  if (cb == 0) return QVR_OK;
  const bool bDecrypt = IsDecrypting();
  CDeviceCommandHold hold(m_pIDevice);
  QVRESULT rv = hold.Result();
  if (rv == QVR_OK && !m_context.IsOwner(plat::GetCurrentProcessId(), m_dwObjectTag)) {
    QVLOG_DBG("CHardSymmBase: the card's context was set by another engine; init again.");
    rv = SendInit();
  }
  uint32_t ulOut = cb;
  if (rv == QVR_OK) {
    rv = bDecrypt ? m_pIDevice->DecryptUpdate(m_wKeyID, pbIn, cb, pbOut, &ulOut)
                  : m_pIDevice->EncryptUpdate(m_wKeyID, pbIn, cb, pbOut, &ulOut);
  }
  // Block ciphers give back what they were given; anything else would
  // leave output bytes unwritten.
  if (rv == QVR_OK && ulOut != cb) rv = QVR_DEVICE_ERROR;
  if (rv != QVR_OK) {
    QVLOG_ERR("CHardSymmBase::%s failed. rv = 0x%08x", bDecrypt ? "DecryptUpdate" : "EncryptUpdate",
              rv);
    return rv;
  }
  // The chaining value a repeated init starts from: the last ciphertext
  // block, which is the input of a decryption and the output of an
  // encryption (the two never overlap here).
  if (m_ulOpMode == kSymmModeCBC)
    std::memcpy(m_abWorkingIV, (bDecrypt ? pbIn : pbOut) + cb - m_ulBlockLen, m_ulBlockLen);
  return QVR_OK;
}

QVRESULT CHardSymmBase::CipherHeldAndInput(bool /*bEncrypt*/, const uint8_t* pbIn, uint32_t ulInLen,
                                           uint8_t* pbOut, uint32_t cbOut) {
  uint32_t ulHeld = m_ulBufferedLen;
  if (BuffersOverlap(pbIn, ulInLen, pbOut, cbOut)) {
    // The output runs ahead of the input by the held count: move the input
    // behind the held bytes first; each run then reads before it writes.
    std::memmove(pbOut + ulHeld, pbIn, cbOut - ulHeld);
    std::memcpy(pbOut, m_abWork, ulHeld);
    pbIn = pbOut;
    ulHeld = 0;
  }
  for (uint32_t s = 0; s < cbOut;) {
    const uint32_t n = std::min(kWorkLen, cbOut - s);
    if (s == 0 && ulHeld != 0)
      std::memcpy(m_abWork + ulHeld, pbIn, n - ulHeld);  // completes the held bytes
    else
      std::memcpy(m_abWork, pbIn + (s - ulHeld), n);
    QVRESULT rv = CardBlocks(m_abWork, n, pbOut + s);
    if (rv != QVR_OK) return rv;
    s += n;
  }
  return QVR_OK;
}

QVRESULT CHardSymmBase::EncipherPadded(uint8_t* pbLast, uint32_t ulLen, uint8_t* pbOut) {
  const uint32_t b = m_ulBlockLen;
  // The held bytes of a final are in the work buffer already.
  if (pbLast != m_abWork) std::memcpy(m_abWork, pbLast, ulLen);
  std::memset(m_abWork + ulLen, static_cast<int>(b - ulLen), b - ulLen);
  return CardBlocks(m_abWork, b, pbOut);
}

QVRESULT CHardSymmBase::DecipherHeldBlock() {
  // The card's output must not land on its own input.
  uint8_t abBlock[kSymmMaxBlockLen];
  const QVRESULT rv = CardBlocks(m_abWork, m_ulBlockLen, abBlock);
  std::memcpy(m_abWork, abBlock, m_ulBlockLen);
  plat::SecureWipe(abBlock, sizeof(abBlock));
  return rv;
}

void CHardSymmBase::XorBuffers(uint8_t* pbOut, const uint8_t* pbA, const uint8_t* pbB,
                               uint32_t ulLen) {
  for (uint32_t i = 0; i < ulLen; ++i) pbOut[i] = static_cast<uint8_t>(pbA[i] ^ pbB[i]);
}

QVRESULT CHardSymmBase::CardCipher(bool bEncrypt, bool bStream, const uint8_t* pbIn,
                                   uint32_t ulLen, uint8_t* pbOut) {
  if (pbIn != pbOut && BuffersOverlap(pbIn, ulLen, pbOut, ulLen)) {
    std::memmove(pbOut, pbIn, ulLen);
    pbIn = pbOut;
  }
  uint32_t ulDone = 0;
  if (bStream && m_ulKsCount != 0) {
    ulDone = std::min(m_ulKsCount, ulLen);
    XorBuffers(pbOut, pbIn, m_abWork + m_ulKsOffset, ulDone);
    m_ulKsOffset += ulDone;
    m_ulKsCount -= ulDone;
  }
  // Each piece goes through the work buffer, so that the card's output
  // never lands on input not yet sent.
  uint8_t abPiece[kStreamPiece];
  QVRESULT rv = QVR_OK;
  while (rv == QVR_OK && ulDone < ulLen) {
    const uint32_t ulLeft = ulLen - ulDone;
    const uint32_t ulTake = std::min(ulLeft, kStreamPiece);
    uint32_t ulSend = kStreamPiece;
    if (ulTake < kStreamPiece && !bStream)
      ulSend = (ulTake + m_ulBlockLen - 1) / m_ulBlockLen * m_ulBlockLen;
    std::memcpy(abPiece, pbIn + ulDone, ulTake);
    std::memset(abPiece + ulTake, 0, kStreamPiece - ulTake);
    uint32_t ulOut = ulSend;
    rv = m_pIDevice->SymmetricCrypt(m_wKeyID, bEncrypt ? 1 : 0,
                                    m_bIVPending ? m_abWorkingIV : nullptr,
                                    m_bIVPending ? m_ulBlockLen : 0, abPiece, ulSend, m_abWork,
                                    &ulOut);
    if (rv == QVR_OK && ulOut != ulSend) rv = QVR_DEVICE_ERROR;
    if (rv != QVR_OK) break;
    m_bIVPending = false;
    std::memcpy(pbOut + ulDone, m_abWork, ulTake);
    // The enciphered zero bytes behind the data are keystream.
    m_ulKsOffset = ulTake;
    m_ulKsCount = ulSend - ulTake;
    ulDone += ulTake;
  }
  plat::SecureWipe(abPiece, sizeof(abPiece));
  if (rv != QVR_OK) QVLOG_ERR("CHardSymmBase::CardCipher failed. rv = 0x%08x", rv);
  return rv;
}

QVRESULT CHardSymmBase::DecryptWhole(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                     uint32_t* pulPlain) {
  const uint32_t b = m_ulBlockLen;
  QVRESULT rv = QVR_OK;
  const bool bPad = m_ulPadding == kSymmPaddingPKCS5;
  // The caller's bytes where the last block goes: they come back over the
  // padding, so that out holds nothing of it.
  uint8_t abSaved[kSymmMaxBlockLen] = {};
  if (bPad) std::memcpy(abSaved, pbOut + ulInLen - b, b);
  if (ulInLen != 0) rv = CipherHeldAndInput(true, pbIn, ulInLen, pbOut, ulInLen);
  uint32_t ulPlain = ulInLen;
  if (rv == QVR_OK && bPad) {
    uint32_t ulPad = 0;
    if (CheckPKCS5(pbOut, ulInLen, b, &ulPad)) {
      ulPlain -= ulPad;
      std::memcpy(pbOut + ulPlain, abSaved + (b - ulPad), ulPad);
    } else {
      std::memcpy(pbOut + ulInLen - b, abSaved, b);
      rv = QVR_DATA_ERROR;
    }
  }
  if (rv == QVR_OK) *pulPlain = ulPlain;
  return rv;
}
