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
// The open-token table's reference is the one the token lookup takes when
// it enters a token there; dropping an open entry (a slot gone from the slot
// list, a device replaced in its slot) drops that reference and no other.
//
// Device paths come from the slot-information memory, which other processes
// write: a path is opened only when it has the form the device discovery
// gives and a discovery run at that moment lists it.
//
// Locks, outermost first: the API mutex (taken by the callers around whole
// calls, never by the manager), the monitor-start lock (only Initialize and
// Finalize), the manager lock (initialisation, the token tables, the device
// list and the lookups, including their card reads), then the
// slot-information memory's lock, the cache lock and the device's command
// mutex; the handle lock (only the session and object tables and the handle
// search; nothing else is ever taken under it). The device monitor calls the
// manager's OnDevChange holding none of its own locks, and the manager stops
// the monitor only after leaving its manager lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/monitor/DevChangeListener.h"
#include "runtime/KernelObjects.h"
#include "runtime/NSMutexInProcess.h"
#include "runtime/QvErrors.h"

class IToken;
class ISession;
class IObject;
class IInProcessSharedPreference;
class IDevice;
class CMonitorDev;

// Result of Finalize without a matching Initialize.
inline constexpr QVRESULT QVR_TOKENMGR_NOT_INITIALIZED = 400;

// The name of the API mutex: "QV_RW_%s-ABBA39888D02" with "QVNT09F13C65".
inline constexpr const char* kTokenMgrApiMutexName = "QV_RW_QVNT09F13C65-ABBA39888D02";

// Token lookups by a slot id (u32), a display name "LABEL(SN)" or a device
// path.
inline constexpr uint32_t QV_TOKEN_ID_SLOT = 1;
inline constexpr uint32_t QV_TOKEN_ID_DISPLAY_NAME = 2;
inline constexpr uint32_t QV_TOKEN_ID_DEV_PATH = 3;
// Name lists: display names or device paths, in entries of 260 bytes.
inline constexpr uint32_t QV_NAME_LIST_DISPLAY = 2;
inline constexpr uint32_t QV_NAME_LIST_DEV_PATH = 3;
inline constexpr uint32_t QV_NAME_LIST_ENTRY_SIZE = 260;
// Device-list masks.
inline constexpr uint32_t QV_TOKEN_MASK_PKCS11 = 1;
inline constexpr uint32_t QV_TOKEN_MASK_CSP = 2;
// Slot states.
inline constexpr uint32_t QV_SLOT_PRESENT = 1;
inline constexpr uint32_t QV_SLOT_EMPTY = 2;
// The fixed slot list: 1 to 8.
inline constexpr uint32_t QV_FIXED_SLOT_COUNT = 8;
// The format record (3F00/0001) and the application table (3F00/000A) as
// the lookups read them.
inline constexpr uint16_t QV_FORMAT_FILE_ID = 0x0001;
inline constexpr uint16_t QV_APP_TABLE_FILE_ID = 0x000A;
inline constexpr uint16_t QV_MF_FILE_ID = 0x3F00;
inline constexpr uint16_t QV_LEGACY_APP_FID = 0xDF01;  // FID_SAFEAPP
inline constexpr uint16_t QV_FIRST_APP_FID = 0x4F02;
inline constexpr uint32_t QV_APP_ENTRY_SIZE = 44;
inline constexpr uint32_t QV_APP_ENTRY_COUNT = 8;
inline constexpr uint32_t QV_FORMAT_APP_NAME_OFFSET = 8;
inline constexpr uint32_t QV_FORMAT_APP_NAME_SIZE = 36;
inline constexpr uint32_t QV_FORMAT_READ_MARK_OFFSET = 7;

// One supported device of the device list.
struct TokenMgrDevEntry {
  std::string name;
  uint32_t bPKCS11 = 0;
  uint32_t bCSP = 0;
};

class ITokenMgr {
 public:
  virtual ~ITokenMgr() = default;

  // Always 0. The first call creates the API mutex; later calls only count.
  virtual QVRESULT Initialize(uint32_t bMonitor) = 0;
  // 0, or QVR_TOKENMGR_NOT_INITIALIZED when every Initialize was matched.
  virtual QVRESULT Finalize() = 0;
  // The names of the used slots (display names or device paths) in
  // QV_NAME_LIST_ENTRY_SIZE-byte entries; *pulCount holds the entries' room
  // in and the entries written out (the number needed when pszNames is null
  // or short: QVR_BUFFER_TOO_SMALL). QVR_INVALID_PARAM for another type.
  virtual QVRESULT GetNameList(uint32_t dwType, uint32_t dwMask, const void* pReserved, char* pszNames,
                               uint32_t* pulCount) = 0;
  // The slot ids: 1 to 8 (bDynamic 0), or those of the tokens present whose
  // format record admits the mask, as every process numbers them.
  virtual QVRESULT GetDevList(uint32_t dwMask, uint32_t bDynamic, uint32_t* pulSlotIDs, uint32_t* pulCount) = 0;
  // A token by slot id, display name or device path (QV_TOKEN_ID_*), with
  // its application selected; the caller owns the reference it gets and
  // gives it back with ReleaseToken.
  virtual QVRESULT GetToken(const void* pID, uint32_t dwIDType, IToken** ppToken) = 0;
  // QV_SLOT_PRESENT or QV_SLOT_EMPTY. Always 0.
  virtual QVRESULT GetSlotStatus(uint32_t ulSlotID, uint32_t* pdwState) = 0;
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
  // The core device monitor's listeners.
  virtual QVRESULT AddDevChangeListener(IDevChangeListener* pListener) = 0;
  virtual QVRESULT RemoveDevChangeListener(IDevChangeListener* pListener) = 0;
  // Device-change notifications for a recipient. The device monitor
  // watches the device folder itself, so there is nothing to register: no
  // entry is made (*pulCount, when given, is set to 0) and the result is 0.
  // Unregistering entries that were never made is likewise 0.
  virtual QVRESULT RegisterDevNotification(void* hRecipient, void** pNotifications, uint32_t* pulCount) = 0;
  virtual QVRESULT UnregisterDevNotification(void** pNotifications, uint32_t ulCount) = 0;
  // The slot of the next token arrival or removal; dwFlags 1 (CKF_DONT_BLOCK)
  // answers QVR_FAILED at once when none is queued. QVR_WAIT_CANCELLED when
  // the monitor stopped.
  virtual QVRESULT WaitForSlotEvent(uint32_t dwFlags, uint32_t* pulSlotID) = 0;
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
  QVRESULT GetNameList(uint32_t dwType, uint32_t dwMask, const void* pReserved, char* pszNames,
                       uint32_t* pulCount) override;
  QVRESULT GetDevList(uint32_t dwMask, uint32_t bDynamic, uint32_t* pulSlotIDs, uint32_t* pulCount) override;
  QVRESULT GetToken(const void* pID, uint32_t dwIDType, IToken** ppToken) override;
  QVRESULT GetSlotStatus(uint32_t ulSlotID, uint32_t* pdwState) override;
  QVRESULT CloseToken(uint32_t ulSlotID) override;
  QVRESULT ReleaseToken(IToken* pToken) override;
  uint32_t IsSupportedDevice(const char* szDevPath, uint32_t dwDevType) override;
  QVRESULT Lock(uint32_t dwMilliseconds) override;
  QVRESULT Unlock() override;
  QVRESULT AddDevChangeListener(IDevChangeListener* pListener) override;
  QVRESULT RemoveDevChangeListener(IDevChangeListener* pListener) override;
  QVRESULT RegisterDevNotification(void* hRecipient, void** pNotifications, uint32_t* pulCount) override;
  QVRESULT UnregisterDevNotification(void** pNotifications, uint32_t ulCount) override;
  QVRESULT WaitForSlotEvent(uint32_t dwFlags, uint32_t* pulSlotID) override;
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

  // Whether an application-table entry is in use: neither all 0xFF nor all
  // 0x00.
  static bool IsAppEntryUsed(const uint8_t* pbEntry);
  // Opens the device and sets *pulPKCS11 / *pulCSP to 1 (never to 0) when
  // its format record has that bit. QVR_NOT_SUPPORTED for a record with
  // neither, QVR_NOT_FORMATTED for an unformatted token, else 0 or the
  // failure.
  QVRESULT CheckDeviceSupportPKCS11AndCSP(const char* szDevPath, uint32_t* pulPKCS11, uint32_t* pulCSP);

  // The device monitor this manager uses: the process's unless a test gives
  // one (null puts the process's back).
  void SetMonitor(CMonitorDev* pMonitor) { m_pMonitor = pMonitor; }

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
  CMonitorDev* Monitor();

  // The lookup (with the manager lock held).
  QVRESULT __GetToken(const void* pID, uint32_t dwIDType, IToken** ppToken);
  // Makes sure the format cache holds the token's format record read from
  // the card (copied to pbRecord, kCacheFormatInfoSize bytes, when given).
  QVRESULT __UpdateFormatShareMem(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint8_t* pbRecord);
  // Makes sure the device cache holds the token's application table.
  QVRESULT __UpdateAllShareMem(IDevice* pDevice, const char* pSN, uint32_t ulSNLen);
  // Selects the application the format record names.
  QVRESULT __OpenApp(IDevice* pDevice, const char* pSN, uint32_t ulSNLen, uint8_t* pbFormatFlags,
                     uint32_t* pbAppSelected, uint16_t* pwAppFID);
  // The device list and the slot list (with the manager lock held).
  QVRESULT __RefreshDevList();
  QVRESULT __GetSlotList(uint32_t* pulSlotIDs, uint32_t dwMask, uint32_t* pulCount, uint32_t bDynamic);
  QVRESULT GetNamesByDevName(char* pszNames, uint32_t* pulCount, uint32_t dwMask);
  QVRESULT GetNamesByDisplayName(char* pszNames, uint32_t* pulCount, uint32_t dwMask);
  QVRESULT GetNamesOfSlots(char* pszNames, uint32_t* pulCount, uint32_t dwMask, bool bDisplayNames);

  CNSMutexInProcess m_monitorStartLock;  // Initialize and Finalize, outside m_lock
  CNSMutexInProcess m_lock;  // initialisation, the token tables, the device list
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
  // Set once the Initialize that created the API mutex asked for
  // monitoring; never cleared.
  uint32_t m_bMonitoring = 0;
  uint32_t m_bSlotListBuilt = 0;
  std::vector<TokenMgrDevEntry> m_devList;
  CMonitorDev* m_pMonitor = nullptr;
};
