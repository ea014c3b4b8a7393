#pragma once
// The process-wide token manager: the cross-process API mutex that
// serialises the exported calls of every module on this core, the tables of
// open and cached tokens by slot, the handle tables of sessions and objects,
// and the front doors to the object-change times and the shared login state.
//
// Token references. The caller of the token lookup owns the reference it
// received and gives it back with ReleaseToken. The open-token table and the
// cached-token table own one reference per entry each, taken when the entry
// is made and dropped when it goes, so that a token leaving the tables (a
// removed device, CloseToken, Finalize) never takes a holder's reference
// with it: the token lives until its last holder lets go.
//
// Locks, outermost first: the API mutex (taken by the callers around whole
// calls, never by the manager), the manager lock (initialisation and the
// token tables), the handle lock (only the session and object tables and the
// handle search; nothing else is ever taken under it).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/DevChangeListener.h"
#include "runtime/KernelObjects.h"
#include "runtime/NSMutexInProcess.h"
#include "runtime/QvErrors.h"

class IToken;
class ISession;
class IObject;
class IInProcessSharedPreference;

// Result of Finalize without a matching Initialize.
inline constexpr QVRESULT QVR_TOKENMGR_NOT_INITIALIZED = 400;

// The name of the API mutex: "QV_RW_%s-ABBA39888D02" with "QVNT09F13C65".
inline constexpr const char* kTokenMgrApiMutexName = "QV_RW_QVNT09F13C65-ABBA39888D02";

class ITokenMgr {
 public:
  virtual ~ITokenMgr() = default;

  // Always 0. The first call creates the API mutex; later calls only count.
  virtual QVRESULT Initialize(uint32_t bMonitor) = 0;
  // 0, or QVR_TOKENMGR_NOT_INITIALIZED when every Initialize was matched.
  virtual QVRESULT Finalize() = 0;
  // QVR_INVALID_HANDLE when the slot has no open token.
  virtual QVRESULT CloseToken(uint32_t ulSlotID) = 0;
  // Gives back a reference the caller got from the token lookup.
  virtual QVRESULT ReleaseToken(IToken* pToken) = 0;
  // Whether the device path of that type names a token (the device
  // factory's match test).
  virtual uint32_t IsSupportedDevice(const char* szDevPath, uint32_t dwDevType) = 0;
  // 0 when the caller owns the API mutex and its holder did not die.
  // QVR_FAILED for a time-out, a failed wait, and a holder that died, in
  // which last case the caller owns the mutex all the same and must Unlock.
  // QVR_INVALID_HANDLE without a mutex. Recursive for the owning thread.
  virtual QVRESULT Lock(uint32_t dwMilliseconds) = 0;
  // QVR_FAILED when the calling thread does not own the mutex.
  virtual QVRESULT Unlock() = 0;
  // Device-change notifications for a recipient. The device monitor
  // watches the device folder itself, so there is nothing to register: no
  // entry is made (*pulCount, when given, is set to 0) and the result is 0.
  // Unregistering entries that were never made is likewise 0.
  virtual QVRESULT RegisterDevNotification(void* hRecipient, void** pNotifications, uint32_t* pulCount) = 0;
  virtual QVRESULT UnregisterDevNotification(void** pNotifications, uint32_t ulCount) = 0;
  // 0 when the pointer is an open token, else QVR_INVALID_HANDLE.
  virtual QVRESULT IsValidToken(IToken* pToken) = 0;
  virtual uint32_t IsInitialized() = 0;
  // Handles come from one generator, unique across sessions and objects;
  // 0 when none could be found (nothing is stored then).
  virtual uint32_t AddSession(ISession* pSession) = 0;
  virtual ISession* GetSession(uint32_t hSession) = 0;
  // QVR_FAILED when the handle is not in the table.
  virtual QVRESULT RemoveSession(uint32_t hSession) = 0;
  virtual uint32_t AddObject(IObject* pObject) = 0;
  virtual IObject* GetObject(uint32_t hObject) = 0;
  virtual QVRESULT RemoveObject(uint32_t hObject) = 0;
  // Records an object change of the token; ulTicks 0 means now.
  virtual void SetObjectChangeTime(const char* szSN, uint32_t ulTicks) = 0;
  // 1, or 0 when the object-change memory is not open.
  virtual uint32_t RemoveObjectChangeEvent(const char* szSN) = 0;
  // The process's shared login state, or null.
  virtual IInProcessSharedPreference* GetIPSP() = 0;
};

class CTokenMgr final : public ITokenMgr, public IDevChangeListener {
 public:
  // The process-wide manager, made on first use and never destroyed.
  static CTokenMgr* GetInstance();

  // A manager of its own; the process's modules share GetInstance.
  CTokenMgr() = default;
  // Closes an API mutex still open; releases no token (Finalize does).
  ~CTokenMgr() override;
  CTokenMgr(const CTokenMgr&) = delete;
  CTokenMgr& operator=(const CTokenMgr&) = delete;

  QVRESULT Initialize(uint32_t bMonitor) override;
  QVRESULT Finalize() override;
  QVRESULT CloseToken(uint32_t ulSlotID) override;
  QVRESULT ReleaseToken(IToken* pToken) override;
  uint32_t IsSupportedDevice(const char* szDevPath, uint32_t dwDevType) override;
  QVRESULT Lock(uint32_t dwMilliseconds) override;
  QVRESULT Unlock() override;
  QVRESULT RegisterDevNotification(void* hRecipient, void** pNotifications, uint32_t* pulCount) override;
  QVRESULT UnregisterDevNotification(void** pNotifications, uint32_t ulCount) override;
  QVRESULT IsValidToken(IToken* pToken) override;
  uint32_t IsInitialized() override;
  uint32_t AddSession(ISession* pSession) override;
  ISession* GetSession(uint32_t hSession) override;
  QVRESULT RemoveSession(uint32_t hSession) override;
  uint32_t AddObject(IObject* pObject) override;
  IObject* GetObject(uint32_t hObject) override;
  QVRESULT RemoveObject(uint32_t hObject) override;
  void SetObjectChangeTime(const char* szSN, uint32_t ulTicks) override;
  uint32_t RemoveObjectChangeEvent(const char* szSN) override;
  IInProcessSharedPreference* GetIPSP() override;

  // A removal drops the token's cached and open entries; an arrival does
  // nothing here. The result of CloseToken, 0 for an arrival.
  QVRESULT OnDevChange(const char* szDevName, uint32_t ulNameLen, const uint8_t* pbSN,
                       uint32_t ulSNLen, uint32_t ulSlotID, uint32_t bRemoved) override;

  // Clears both token tables, then deletes this manager, which must have
  // been made with new.
  void Destroy();

  // The token tables, for the token lookup and the slot list.
  // Enters the token as the slot's open token, taking the table's reference;
  // a different token that held the slot loses the table's reference to it.
  void InsertOpenToken(uint32_t ulSlotID, IToken* pToken);
  // Keeps the token for the slot, taking a reference, unless the slot has
  // one already.
  void CacheToken(uint32_t ulSlotID, IToken* pToken);
  void RemoveCachedToken(uint32_t ulSlotID);
  // Drops the first cached token whose serial number is these ulLen bytes.
  void RemoveTokenBySN(const uint8_t* pbSN, uint32_t ulLen);
  void ClearCachedTokens();
  void ClearOpenTokens();

  // Drops one reference, marking the token removed first when asked. The
  // count left is stored in *pulRemaining when given.
  static QVRESULT ReleaseTokenRef(IToken* pToken, uint32_t* pulRemaining, uint32_t bMarkRemoved);

  // Tests only: where the process-wide handle counter stands (the next
  // handle is dwCounter + 1) and whether it has wrapped.
  static void SetHandleCounterForTest(uint32_t dwCounter, bool bWrapped);

 private:
  // The fork handlers of the process-wide manager's two locks.
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  // With m_handleLock held: a handle that is neither 0 nor live, or 0.
  uint32_t GenerateHandle();
  QVRESULT CloseTokenLocked(uint32_t ulSlotID);

  CNSMutexInProcess m_lock;  // initialisation and the token tables
  std::atomic<int32_t> m_nRefCount{0};
  std::atomic<QVHANDLE> m_hApiMutex{nullptr};
  std::atomic<uint32_t> m_bInitialized{0};
  std::map<uint32_t, IToken*> m_openTokens;    // one reference per entry
  std::map<uint32_t, IToken*> m_cachedTokens;  // one reference per entry
  std::mutex m_handleLock;  // leaf: the two tables below and the handle search
  std::map<uint32_t, ISession*> m_sessions;    // no reference
  std::map<uint32_t, IObject*> m_objects;      // no reference
  // The device monitor's enumeration stamp at the last device-list refresh;
  // 0xFFFFFFFF: none since the last Initialize.
  uint32_t m_dwLastEnumStamp = 0xFFFFFFFF;
};
