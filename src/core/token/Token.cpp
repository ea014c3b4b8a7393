/*
 * Implements the token's lifetime, containers, sessions and card file reads. Container work,
 * session creation and the object list are handed to GetTokenParts(), while this code keeps the
 * lists, the removed mark and the locks. Opening or closing a session changes the token's own list
 * under the session lock and then the counts shared between processes, which sit in the device
 * cache under the serial number. A token without a serial number therefore cannot keep sessions.
 * Card files are found by a directory lookup first and then read from the device. A process-wide
 * registry of tokens lets a fork take every session lock beforehand.
 */
#include "core/token/Token.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "cache/Cache.h"
#include "core/PKCSObjectChangeEventShareMemory.h"
#include "core/container/Container.h"
#include "core/object/Object.h"
#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/TokenParts.h"
#include "crypto/ByteOrder.h"
#include "device/Device.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/NoDestroy.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kFileDirSize = QV_FILE_DIR_ENTRY_SIZE * QV_FILE_DIR_ENTRY_COUNT;  // 880
constexpr uint32_t kContainerFileSize = QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT;  // 2650
// The size follows the 32-byte name, so it fills bytes 32 to 35 of a 44-byte entry.
constexpr uint32_t kFileSizeOffset = 32;

// A free directory entry is all 0xFF or all 0x00.
bool IsFreeEntry(const uint8_t* pEntry) {
  // The whole entry must be uniform: 43 bytes of 0xFF and a single 0x00 make a used entry.
  const bool bAllFF = std::all_of(pEntry, pEntry + QV_FILE_DIR_ENTRY_SIZE, [](uint8_t b) { return b == 0xFF; });
  const bool bAllZero = std::all_of(pEntry, pEntry + QV_FILE_DIR_ENTRY_SIZE, [](uint8_t b) { return b == 0x00; });
  return bAllFF || bAllZero;
}

// A count changed by a difference, kept at 0 rather than wrapped: a record
// made afresh while sessions were open starts its counts at 0.
uint32_t Adjusted(uint32_t ulCount, int32_t nDelta) {
  // The difference is widened to 64 bits before it is negated, because the lowest int32_t has no
  // positive counterpart. A count of 1 with -3 gives 0, and a count of 5 with -2 gives 3.
  if (nDelta < 0 && ulCount < static_cast<uint32_t>(-static_cast<int64_t>(nDelta))) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(ulCount) + nDelta);
}

// Every token of the process, so that a fork can wait for their session
// locks. Lives until exit: late releases still find it.
struct STokenRegistry {
  std::mutex lock;
  std::vector<CToken*> tokens;
};

// The registry is made at the first call, so it exists for whichever token is constructed first,
// even during static initialisation.
STokenRegistry& Registry() {
  static plat::CNoDestroy<STokenRegistry> registry;
  return *registry;
}

}  // namespace

// Takes the registry lock first and keeps it through the fork, so no token can join or leave the
// list before ForkParent or ForkChild walks it again. Code that holds a session lock must not wait
// for the registry lock, or the two would block each other.
void CToken::ForkPrepare() {
  STokenRegistry& registry = Registry();
  registry.lock.lock();
  for (CToken* pToken : registry.tokens) pToken->m_sessionLock.Lock(0xFFFFFFFF);
}

// Unlocks exactly the tokens ForkPrepare locked, since the registry lock held in between kept the
// list unchanged. That lock goes last for the same reason.
void CToken::ForkParent() {
  STokenRegistry& registry = Registry();
  for (CToken* pToken : registry.tokens) pToken->m_sessionLock.Unlock();
  registry.lock.unlock();
}

// The child resets the locks instead of unlocking them. It has only the thread that called fork,
// so the other threads of the parent are not there to finish anything.
void CToken::ForkChild() {
  STokenRegistry& registry = Registry();
  for (CToken* pToken : registry.tokens) pToken->m_sessionLock.ReinitInChild();
  plat::ReinitInChild(registry.lock);
}

QVRESULT IToken::CreateIToken(IDevice* pDevice, IToken** ppToken, const char* szSN, uint32_t ulSNLen,
                              uint8_t bFormatFlags, uint32_t bAppSelected, uint16_t wAppFID, uint32_t bTokenInit) {
  if (pDevice == nullptr) return QVR_INVALID_HANDLE;
  if (ppToken == nullptr) return QVR_INVALID_PARAM;
  // The token's field holds 35 characters; a longer serial number cut to
  // fit would name another token.
  if (szSN != nullptr && ulSNLen >= QV_TOKEN_SN_SIZE) {
    QVLOG_ERR("IToken::CreateIToken failed: a serial number of %u characters. rv = 0x%08x", ulSNLen,
              QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  // The nothrow form turns a failed allocation of the token itself into a null pointer, which is
  // stored in *ppToken and answered as QVR_NO_MEMORY.
  CToken* pToken = new (std::nothrow) CToken(pDevice, szSN, ulSNLen, bFormatFlags, bAppSelected, wAppFID, bTokenInit);
  *ppToken = pToken;
  return pToken != nullptr ? QVR_OK : QVR_NO_MEMORY;
}

CToken::CToken(IDevice* pDevice, const char* szSN, uint32_t ulSNLen, uint8_t bFormatFlags, uint32_t bAppSelected,
               uint16_t wAppFID, uint32_t bTokenInit)
    : m_pSKeyDevice(pDevice),
      m_bTokenInit(bTokenInit),
      m_bAppSelected(bAppSelected),
      m_wAppFID(wAppFID),
      m_bFormatFlags(bFormatFlags) {
  // A function-local static runs its initialiser once per process, so the handlers are registered
  // with the first token and not again for each later one. The comma expression only gives the
  // call a value to store.
  static const bool bForkHandlers =
      (plat::RegisterForkHandlers(plat::EForkOrder::kTokens, &CToken::ForkPrepare, &CToken::ForkParent,
                                  &CToken::ForkChild),
       true);
  (void)bForkHandlers;
  {
    // The guard has its own block so that the registry lock is free again before the device is
    // asked for its serial number; a slow device then holds up neither other tokens nor a fork.
    STokenRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.tokens.push_back(this);
  }
  // Only a null pointer makes the token ask the device. A non-null text of length 0 leaves the
  // token without a serial number.
  if (szSN != nullptr) {
    // At most 35 characters are copied into the zero-filled 36-byte field, so the text stays
    // terminated for the calls that take m_szSN without a length.
    m_ulSNLen = std::min(ulSNLen, QV_TOKEN_SN_SIZE - 1);
    std::memcpy(m_szSN, szSN, m_ulSNLen);
  } else {
    char szRead[QV_SN_TEXT_SIZE] = {};
    // If the device gives no serial number, the token is still constructed, with m_ulSNLen at 0.
    // OpenSession, CloseAllSessions, HasSessions and GetSerialNumber then answer
    // QVR_DEVICE_REMOVED.
    if (pDevice->GetSN(szRead) == QVR_OK) {
      m_ulSNLen = static_cast<uint32_t>(strnlen(szRead, sizeof(szRead) - 1));
      std::memcpy(m_szSN, szRead, m_ulSNLen);
    }
  }
  if (m_ulSNLen != 0) {
    if (ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire)) {
      uint32_t ulOffset = kCacheNoOffset;
      if (pCache->FindOffset(m_szSN, m_ulSNLen, &ulOffset) == 1) m_dwDevCacheOffset = ulOffset;
    }
  }
}

CToken::~CToken() {
  {
    // Leaving the registry comes first, so that a fork never locks the session lock of a token
    // being torn down. If a fork is under way, the destructor waits here until it is over.
    STokenRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::erase(registry.tokens, this);
  }
  // Gives back the one reference the list owns on each object; an object that someone else has
  // referenced lives on.
  for (IObject* pObject : m_objects) pObject->Release();
  m_objects.clear();
  NotifyObjectChanged();
  WipePIN();
  // The token owns the device from construction, so this is the matching release.
  if (m_pSKeyDevice != nullptr) m_pSKeyDevice->Release();
  m_pSKeyDevice = nullptr;
  m_dwDevCacheOffset = 0xFFFFFFFF;
}

uint32_t CToken::AddRef() { return static_cast<uint32_t>(m_nRefCount.fetch_add(1) + 1); }

uint32_t CToken::Release() {
  // fetch_sub returns the count before the subtraction, hence the extra - 1. The result is kept in
  // a local because the members are gone after the delete; a count of 1 gives 0 and deletes the
  // token.
  const int32_t nLeft = m_nRefCount.fetch_sub(1) - 1;
  if (nLeft == 0) delete this;
  return static_cast<uint32_t>(nLeft);
}

void CToken::SetRemoved() {
  // Set before waiting for the session lock, so that operations which test the mark already turn
  // back while another thread still holds the lock.
  m_bRemoved.store(1);
  // The sessions report the removal themselves from now on.
  CNSAutoLock lock(&m_sessionLock);
  for (ISession* pSession : m_sessions) pSession->MarkDeviceRemoved();
}
uint32_t CToken::IsRemoved() { return m_bRemoved.load(); }
IDevice* CToken::GetDevice() { return m_pSKeyDevice; }
uint32_t CToken::IsTokenInitialized() { return m_bTokenInit; }
uint8_t CToken::GetFormatFlags() { return m_bFormatFlags; }

QVRESULT CToken::GetCurAppFID(uint16_t* pwAppFID) {
  if (pwAppFID == nullptr) return QVR_INVALID_PARAM;
  *pwAppFID = m_wAppFID;
  return QVR_OK;
}

// ---- Containers ----

QVRESULT CToken::EnumContainer(char* pszNames, uint32_t* pulCount, uint32_t dwType) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  return GetTokenParts().EnumContainer(*this, pszNames, pulCount, dwType);
}

QVRESULT CToken::CreateContainer(const char* szName, uint32_t dwFlags, IContainer** ppContainer) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  if (ppContainer == nullptr) return QVR_INVALID_PARAM;
  const QVRESULT rv = GetTokenParts().CreateContainer(*this, szName, dwFlags, ppContainer);
  // The list stores the pointer without adding a reference; CloseContainer finds it here and makes
  // the matching Release.
  if (rv == QVR_OK && *ppContainer != nullptr) m_containers.push_back(*ppContainer);
  return rv;
}

QVRESULT CToken::OpenContainer(const char* szName, uint32_t dwFlags, IContainer** ppContainer) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  if (ppContainer == nullptr) return QVR_INVALID_PARAM;
  const QVRESULT rv = GetTokenParts().OpenContainer(*this, szName, dwFlags, ppContainer);
  // A container opened twice can be listed twice when the same pointer comes back. Each
  // CloseContainer then removes one entry and releases once, which keeps opens and closes paired.
  if (rv == QVR_OK && *ppContainer != nullptr) m_containers.push_back(*ppContainer);
  return rv;
}

QVRESULT CToken::CloseContainer(IContainer* pContainer) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  // The search compares pointers only, so a stale or foreign pointer is not followed. The entry is
  // erased before Release, as that may destroy the container.
  auto it = std::find(m_containers.begin(), m_containers.end(), pContainer);
  if (it == m_containers.end()) return QVR_OK;
  m_containers.erase(it);
  pContainer->Release();
  return QVR_OK;
}

QVRESULT CToken::DeleteContainer(const char* szName) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  const QVRESULT rv = GetTokenParts().DeleteContainer(*this, szName);
  if (rv != QVR_OK) return rv;
  // Announced only after the deletion succeeded, so a failed one does not make the processes
  // rebuild their object lists.
  NotifyObjectChanged();
  return QVR_OK;
}

QVRESULT CToken::DeleteAllContainers() {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  return GetTokenParts().DeleteAllContainers(*this);
}

QVRESULT CToken::FindContainer(const char* szName) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  return GetTokenParts().FindContainer(*this, szName);
}

// ---- Sessions ----

void CToken::DeleteSession(ISession* pSession) { delete pSession; }

// A session whose information cannot be read counts as read-only. HasReadOnlySession and the
// session counts both rest on this answer.
bool CToken::SessionIsReadWrite(ISession* pSession) {
  QV_SESSION_INFO info{};
  return pSession->GetSessionInfo(&info) == CKR_OK && (info.flags & CKF_RW_SESSION) != 0;
}

QVRESULT CToken::CurrentCacheOffset(uint32_t* pulOffset) {
  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  if (pCache == nullptr || m_ulSNLen == 0) return QVR_FAILED;
  // A record removed and made again (a failed card read, another module's
  // reset) may sit elsewhere now, and the old place may hold another
  // token's: the offset is looked up anew.
  uint32_t ulOffset = kCacheNoOffset;
  // FindOffset answers 1 when it finds the record. The offset holds only while the caller keeps
  // the cache lock, so callers use it at once and do not store it.
  if (pCache->FindOffset(m_szSN, m_ulSNLen, &ulOffset) != 1) return QVR_INVALID_PARAM;
  m_dwDevCacheOffset = ulOffset;
  *pulOffset = ulOffset;
  return QVR_OK;
}

// Takes signed differences: opening a read-write session passes 1 and 1, closing a read-only one
// passes -1 and 0. OpenSession, CloseSession and CloseAllSessions call it with the session lock
// held, so the order is session lock first, cache lock second.
QVRESULT CToken::AdjustSessionCounts(int32_t nSessions, int32_t nRwSessions) {
  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  // Other processes change the counts too: the read and the write are one
  // step under the cache lock, so that none of their changes is lost.
  CCacheHold hold(pCache);
  if (hold.Result() != QVR_OK) return hold.Result();
  uint32_t ulOffset = 0;
  // This also covers a missing cache: CurrentCacheOffset fails on a null pointer, so pCache is not
  // followed below.
  QVRESULT rv = CurrentCacheOffset(&ulOffset);
  if (rv != QVR_OK) return rv;
  uint32_t ulCount = 0;
  uint32_t ulRwCount = 0;
  rv = pCache->GetInfoEx(ulOffset, &ulCount, QV_CACHE_INFO_SESSION_COUNT);
  if (rv == QVR_OK) rv = pCache->GetInfoEx(ulOffset, &ulRwCount, QV_CACHE_INFO_RW_SESSION_COUNT);
  if (rv != QVR_OK) return rv;
  // Both counts are read before either is written, so a failed read leaves the record as it was.
  ulCount = Adjusted(ulCount, nSessions);
  ulRwCount = Adjusted(ulRwCount, nRwSessions);
  rv = pCache->SetInfo(m_szSN, m_ulSNLen, &ulCount, QV_CACHE_INFO_SESSION_COUNT);
  if (rv == QVR_OK) rv = pCache->SetInfo(m_szSN, m_ulSNLen, &ulRwCount, QV_CACHE_INFO_RW_SESSION_COUNT);
  return rv;
}

// Runs under the session lock from OpenSession. The flag is set only at the end, so after a failed
// enumeration the next OpenSession tries again.
QVRESULT CToken::BuildObjectListOnce() {
  if (m_bObjectListBuilt) return QVR_OK;
  const QVRESULT rv = GetTokenParts().EnumTokenObject(*this);
  if (rv != QVR_OK) return rv;
  CPKCSObjectChangeEventShareMemory* pChanges = GetPKCSObjectChangeEventShareMemory();
  // Held across the three, so that no other process's change falls between
  // the look and the store.
  CPKCSObjectChangeEventShareMemory::CAutoLock hold(*pChanges);
  uint32_t dwTime = 0;
  // A time already recorded is taken over as the one this token has seen. Only when there is none
  // does the token record the current tick count, so that later changes have something to differ
  // from.
  if (pChanges->Exists(m_szSN) != 0 && pChanges->GetChangeTime(m_szSN, &dwTime) != 0) {
    m_dwChangeEventTime = dwTime;
  } else {
    m_dwChangeEventTime = plat::GetTickCount();
    pChanges->SetChangeTime(m_szSN, m_dwChangeEventTime);
  }
  m_bObjectListBuilt = true;
  return QVR_OK;
}

// Creates and prepares the session first, then makes sure the object list exists, then raises the
// shared counts, and lists the session last. Every failure before that deletes the session, so
// neither the list nor the caller ever holds a half-opened one.
uint32_t CToken::OpenSession(uint32_t dwFlags, void* pApplication, void* pNotify, ISession** ppSession) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  if (ppSession == nullptr) return CKR_ARGUMENTS_BAD;
  *ppSession = nullptr;
  if ((dwFlags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;

  CNSAutoLock lock(&m_sessionLock);
  // A read-only session cannot exist beside a security officer login, so it is refused here. The
  // test is made under the session lock because SetSessionsState changes the state under it.
  if ((dwFlags & CKF_RW_SESSION) == 0 && m_dwLoginState == 2) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  ISession* pSession = nullptr;
  if (GetTokenParts().CreateSession(*this, &pSession) != QVR_OK || pSession == nullptr) return CKR_HOST_MEMORY;
  uint32_t rv = pSession->Initialize(dwFlags, pApplication, pNotify);
  if (rv == CKR_OK) rv = pSession->SetSessionState(0);
  // The shared counts are found by serial number, so without one the session could not be counted.
  if (rv == CKR_OK && m_ulSNLen == 0) rv = QVR_DEVICE_REMOVED;
  if (rv == CKR_OK && BuildObjectListOnce() != QVR_OK) {
    QVLOG_ERR("CToken::OpenSession: the object list could not be built. rv = 0x%08x", CKR_GENERAL_ERROR);
    DestroyAllObjects();
    rv = CKR_GENERAL_ERROR;
  }
  // The last step that can fail, so no later failure has to take the counts back. Flags 0x6 add 1
  // to both counts, flags 0x4 only to the first.
  if (rv == CKR_OK) rv = AdjustSessionCounts(1, (dwFlags & CKF_RW_SESSION) != 0 ? 1 : 0);
  if (rv != CKR_OK) {
    DeleteSession(pSession);
    return rv;
  }
  m_sessions.push_back(pSession);
  *ppSession = pSession;
  return CKR_OK;
}

// Deletes the session whether or not it is listed, but lowers the shared counts only for a listed
// one, since only those were counted when opened. The session pointer is dead after this call on
// every path except the null one.
QVRESULT CToken::CloseSession(ISession* pSession) {
  if (pSession == nullptr) return QVR_INVALID_PARAM;
  CNSAutoLock lock(&m_sessionLock);
  auto listed = std::find(m_sessions.begin(), m_sessions.end(), pSession);
  // The shared counts are left alone for a removed device; only the process's own list and object
  // are cleared up.
  if (IsRemoved()) {
    // Out of the list too, so that nothing reaches it after the delete.
    if (listed != m_sessions.end()) m_sessions.erase(listed);
    DeleteSession(pSession);
    return QVR_DEVICE_REMOVED;
  }
  int32_t nSessions = 0;
  int32_t nRwSessions = 0;
  if (listed != m_sessions.end()) {
    m_sessions.erase(listed);
    nSessions = 1;
    // Must come before DeleteSession, because the answer is read from the session itself.
    nRwSessions = SessionIsReadWrite(pSession) ? 1 : 0;
  }
  DeleteSession(pSession);
  // A login belongs to the token and not to one session: it lasts until the last session of this
  // process closes.
  if (m_sessions.empty()) m_dwLoginState = 0;
  if (nSessions == 0) return QVR_OK;
  return AdjustSessionCounts(-nSessions, -nRwSessions);
}

QVRESULT CToken::CloseAllSessions() {
  CNSAutoLock lock(&m_sessionLock);
  if (IsRemoved() || m_ulSNLen == 0) return QVR_DEVICE_REMOVED;
  int32_t nSessions = 0;
  int32_t nRwSessions = 0;
  // The list keeps dangling pointers while the loop runs; the session lock hides them from other
  // threads until clear() below.
  for (ISession* pSession : m_sessions) {
    ++nSessions;
    if (SessionIsReadWrite(pSession)) ++nRwSessions;
    DeleteSession(pSession);
  }
  m_sessions.clear();
  m_dwLoginState = 0;
  // One change for all sessions: three sessions with two read-write ones pass -3 and -2.
  return AdjustSessionCounts(-nSessions, -nRwSessions);
}

QVRESULT CToken::HasSessions(uint8_t* pbHas) {
  if (IsRemoved()) return QVR_DEVICE_REMOVED;
  if (pbHas == nullptr) return QVR_INVALID_PARAM;
  *pbHas = 0;
  if (m_ulSNLen == 0) return QVR_DEVICE_REMOVED;
  ICache* pCache = g_pDeviceInfoCache.load(std::memory_order_acquire);
  // The lookup of the offset and the read of the count share one hold, so the record cannot move
  // in between.
  CCacheHold hold(pCache);
  if (hold.Result() != QVR_OK) return hold.Result();
  uint32_t ulOffset = 0;
  QVRESULT rv = CurrentCacheOffset(&ulOffset);
  uint32_t ulCount = 0;
  if (rv == QVR_OK) rv = pCache->GetInfoEx(ulOffset, &ulCount, QV_CACHE_INFO_SESSION_COUNT);
  if (rv != QVR_OK) return rv;
  *pbHas = ulCount > 0 ? 1 : 0;
  return QVR_OK;
}

// The token's own state and that of its sessions change under one hold of the lock, so OpenSession
// sees either the old login or the new one. The results of the sessions are not passed on.
QVRESULT CToken::SetSessionsState(uint32_t dwLoginState) {
  CNSAutoLock lock(&m_sessionLock);
  m_dwLoginState = dwLoginState;
  for (ISession* pSession : m_sessions) pSession->SetSessionState(dwLoginState);
  return QVR_OK;
}

bool CToken::HasReadOnlySession() {
  CNSAutoLock lock(&m_sessionLock);
  if (IsRemoved()) return false;
  return std::any_of(m_sessions.begin(), m_sessions.end(), [this](ISession* p) { return !SessionIsReadWrite(p); });
}

uint32_t CToken::GetLoginState() {
  CNSAutoLock lock(&m_sessionLock);
  return m_dwLoginState;
}

// ---- Card files ----

QVRESULT CToken::GetSerialNumber(char* pszSN, uint32_t* pulLen) {
  // Checked before the arguments, so a token without a serial number gives this answer even for a
  // null pulLen.
  if (m_ulSNLen == 0) {
    QVLOG_ERR("SerialNumber is wrong!");
    return QVR_DEVICE_REMOVED;
  }
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  if (pszSN == nullptr) {
    *pulLen = m_ulSNLen;
    return QVR_OK;
  }
  if (*pulLen < m_ulSNLen) {
    QVLOG_ERR("Buffer is too small!");
    return QVR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pszSN, m_szSN, m_ulSNLen);
  *pulLen = m_ulSNLen;
  return QVR_OK;
}

QVRESULT CToken::ReadContainerInfoFile(uint8_t* pbRecords, uint32_t ulFirst, uint32_t ulCount) {
  // ulFirst is tested first, so the subtraction cannot wrap below 0. First 8 with count 3 is
  // refused, as only 2 records are left; first 10 with count 0 passes as an empty range.
  if (pbRecords == nullptr || ulFirst > QV_CONTAINER_RECORD_COUNT || ulCount > QV_CONTAINER_RECORD_COUNT - ulFirst)
    return QVR_INVALID_PARAM;
  IFileInAppShareMemory* pFiles = GetFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  // Records become bytes here: first 3 with count 2 reads 530 bytes from offset 795.
  uint32_t ulLen = ulCount * QV_CONTAINER_RECORD_SIZE;
  uint32_t ulFileSize = kContainerFileSize;
  return pFiles->ReadFile(m_pSKeyDevice, m_szSN, m_ulSNLen, m_wAppFID, QV_CONTAINER_INFO_FILE_ID, pbRecords,
                          ulFirst * QV_CONTAINER_RECORD_SIZE, &ulLen, &ulFileSize);
}

QVRESULT CToken::WriteContainerInfoFile(const uint8_t* pbRecords, uint32_t ulFirst, uint32_t ulCount) {
  // The same range rule as for reading: it keeps a write within the 2650 bytes of the ten records.
  if (pbRecords == nullptr || ulFirst > QV_CONTAINER_RECORD_COUNT || ulCount > QV_CONTAINER_RECORD_COUNT - ulFirst)
    return QVR_INVALID_PARAM;
  IFileInAppShareMemory* pFiles = GetFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  return pFiles->WriteFile(m_pSKeyDevice, m_szSN, m_ulSNLen, m_wAppFID, QV_CONTAINER_INFO_FILE_ID, pbRecords,
                           ulFirst * QV_CONTAINER_RECORD_SIZE, ulCount * QV_CONTAINER_RECORD_SIZE);
}

QVRESULT CToken::_FindFile(const char* szName, uint16_t* pwIndex, uint8_t* pbEntry) {
  if (szName == nullptr || pwIndex == nullptr) return QVR_INVALID_PARAM;
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  if (pFiles == nullptr) return QVR_NO_MEMORY;
  uint8_t abDir[kFileDirSize] = {};
  uint32_t ulLen = sizeof(abDir);
  QVRESULT rv = pFiles->ReadFileAt(m_pSKeyDevice, m_szSN, m_ulSNLen, m_wAppFID, QV_FILE_DIR_FILE_ID, abDir, &ulLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadFile CONFIGFILE failed! qvrv = 0x%08x", rv);
    return rv;
  }
  // Only the entries the card gave count; the rest of the buffer is zero.
  const uint32_t ulEntries = std::min(ulLen, kFileDirSize) / QV_FILE_DIR_ENTRY_SIZE;
  // Measured one past the limit, so a name that is too long comes out as 33 and matches no entry,
  // whose length is at most 32. Without that, its first 32 characters could match a full name
  // field.
  const size_t nName = strnlen(szName, QV_FILE_NAME_MAX_LEN + 1);
  for (uint32_t i = 0; i < ulEntries; ++i) {
    const uint8_t* pEntry = abDir + i * QV_FILE_DIR_ENTRY_SIZE;
    // An entry of zeros would otherwise read as an empty name and match an empty szName. Free
    // entries still take up an index, since the index is the place in the directory.
    if (IsFreeEntry(pEntry)) continue;
    const char* pEntryName = reinterpret_cast<const char*>(pEntry);
    // The name field is 32 bytes; a name that fills it has no terminator.
    if (strnlen(pEntryName, QV_FILE_NAME_MAX_LEN) != nName || std::memcmp(pEntryName, szName, nName) != 0) continue;
    // The entry is copied out because the directory buffer is local to this call.
    if (pbEntry != nullptr) std::memcpy(pbEntry, pEntry, QV_FILE_DIR_ENTRY_SIZE);
    *pwIndex = static_cast<uint16_t>(i);
    return QVR_OK;
  }
  QVLOG_DBG("The file %s is not exist!", szName);
  return QVR_FILE_NOT_FOUND;
}

// Looks the name up in the directory, takes the file's size from the entry and its file ID from
// the entry's index, then reads from the device. A request past the end is shortened, and *pulLen
// is changed only on success.
QVRESULT CToken::ReadAppFile(const char* szName, uint32_t ulNameLen, uint32_t ulOffset, uint8_t* pbData,
                             uint32_t* pulLen) {
  if (szName == nullptr || pulLen == nullptr || (pbData == nullptr && *pulLen != 0)) return QVR_INVALID_PARAM;
  // A directory name holds at most 32 characters: a longer one names no file.
  if (ulNameLen > QV_FILE_NAME_MAX_LEN) {
    QVLOG_ERR("_FindFile failed!");
    return QVR_FILE_NOT_FOUND;
  }
  char szFile[QV_FILE_NAME_MAX_LEN + 1] = {};
  // Stops at a terminator or at ulNameLen, whichever comes first, so the caller's name need not be
  // terminated. The zero-filled buffer has one byte more than the longest name, which terminates
  // the copy.
  std::memcpy(szFile, szName, strnlen(szName, ulNameLen));
  uint16_t wIndex = 0;
  uint8_t abEntry[QV_FILE_DIR_ENTRY_SIZE] = {};
  QVRESULT rv = _FindFile(szFile, &wIndex, abEntry);
  if (rv != QVR_OK) {
    QVLOG_ERR("_FindFile failed!");
    return rv;
  }
  const uint32_t ulFileSize = LoadLE32(abEntry + kFileSizeOffset);
  // Card offsets are 16 bits.
  if (ulOffset > ulFileSize || ulFileSize > 0xFFFF) {
    QVLOG_ERR("ulOffset is bigger than the FileSize.ulOffset = 0x%08x, FileSize = 0x%08x.", ulOffset, ulFileSize);
    return QVR_INVALID_PARAM;
  }
  // A file of 100 bytes read from offset 90 into 64 bytes gives 10.
  uint32_t ulRead = std::min(ulFileSize - ulOffset, *pulLen);
  // Answered without the device. This is also where a null pbData with *pulLen 0 ends, so the
  // device is not handed a null buffer.
  if (ulRead == 0) {
    *pulLen = 0;
    return QVR_OK;
  }
  // The directory index picks the file: index 3 reads file 0x5E04. ulRead goes in as the wanted
  // length and is what *pulLen reports afterwards.
  rv = m_pSKeyDevice->ReadFile(static_cast<uint16_t>(QV_APP_DATA_FILE_ID + wIndex), static_cast<uint16_t>(ulOffset),
                               pbData, &ulRead, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadFile file failed! qvrv = 0x%08x, FileName : %s", rv, szFile);
    return rv;
  }
  *pulLen = ulRead;
  return QVR_OK;
}
