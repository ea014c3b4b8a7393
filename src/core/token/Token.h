#pragma once
// IToken: one opened token, that is one card application of one device, as
// the PKCS#11 and CSP sides of the core use it. CToken implements it: it owns
// the device, lists the containers and sessions opened through it and its
// PKCS#11 objects, keeps the login state and the user PIN (enciphered), and
// reads the application's card files through the shared file caches.
//
// Tokens are reference counted: every holder (a caller of the token lookup,
// the cached-token table, the open-token table, a container) owns one
// reference and gives it back with Release, and the token deletes itself
// when the last one goes. A token whose device left is marked removed: its
// card, container and session operations answer QVR_DEVICE_REMOVED from
// then on, while its accessors keep working.
//
// The operations come in a fixed order (the slot order the sibling modules
// of the core share); new ones never go in between. Containers, sessions,
// the rebuild of the object list and the certificate registration are made
// by the parts of the core behind core/token/TokenParts.h.
//
// Login states: the token's own is 0 nobody, 1 user, 2 security officer; the
// shared login table of the process (device/InProcessSharedPreference.h)
// numbers them the other way round (1 administrator, 2 user), and
// SharedLoginState is the one place they meet.
//
// Locks: the session lock guards the session list and the login state (a
// fork waits for it, and the child starts with it free); the container
// list, the object list and the PIN fields rely on the callers' API lock,
// as the token manager's callers hold it. The cross-process session counts
// live in the device cache and are changed under one hold of its lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/SecureBuffer.h"
#include "runtime/NSMutexInProcess.h"
#include "runtime/QvErrors.h"

class IDevice;
class IContainer;
class COwnedTemplate;
class ISession;
class IObject;

// The PKCS#11 token-information record (CK_TOKEN_INFO with 4-byte fields),
// 160 bytes without gaps.
struct QV_TOKEN_INFO {
  uint8_t label[32];
  uint8_t manufacturerID[32];
  uint8_t model[16];
  uint8_t serialNumber[16];
  uint32_t flags;
  uint32_t ulMaxSessionCount;
  uint32_t ulSessionCount;
  uint32_t ulMaxRwSessionCount;
  uint32_t ulRwSessionCount;
  uint32_t ulMaxPinLen;
  uint32_t ulMinPinLen;
  uint32_t ulTotalPublicMemory;
  uint32_t ulFreePublicMemory;
  uint32_t ulTotalPrivateMemory;
  uint32_t ulFreePrivateMemory;
  uint8_t hardwareVersion[2];
  uint8_t firmwareVersion[2];
  uint8_t utcTime[16];
};
static_assert(sizeof(QV_TOKEN_INFO) == 160);
static_assert(offsetof(QV_TOKEN_INFO, flags) == 96 && offsetof(QV_TOKEN_INFO, hardwareVersion) == 140 &&
              offsetof(QV_TOKEN_INFO, utcTime) == 144);

// The token's serial number text: at most 35 characters.
inline constexpr uint32_t QV_TOKEN_SN_SIZE = 36;
// The container information file: 10 records of 265 bytes.
inline constexpr uint16_t QV_CONTAINER_INFO_FILE_ID = 0xEF02;
inline constexpr uint32_t QV_CONTAINER_RECORD_SIZE = 265;
inline constexpr uint32_t QV_CONTAINER_RECORD_COUNT = 10;
// The application's file directory: 20 FILEATTRIBUTE entries of 44 bytes
// (name[32], size, read rights, write rights), naming data files 0x5E01 + i.
inline constexpr uint16_t QV_FILE_DIR_FILE_ID = 0x5E00;
inline constexpr uint16_t QV_APP_DATA_FILE_ID = 0x5E01;
inline constexpr uint32_t QV_FILE_DIR_ENTRY_SIZE = 44;
inline constexpr uint32_t QV_FILE_DIR_ENTRY_COUNT = 20;
inline constexpr uint32_t QV_FILE_NAME_MAX_LEN = 32;
// The format flags of a token without a format record.
inline constexpr uint8_t QV_FORMAT_FLAGS_NONE = 7;

// The shared login state (0 nobody, 1 administrator, 2 user) of a token
// login state (0 nobody, 1 user, 2 security officer).
uint32_t SharedLoginState(uint32_t dwTokenLoginState);

class IToken {
 public:
  // A new token with one reference (the caller's) over the device, which it
  // owns from then on. A null serial number asks the device for it.
  // QVR_INVALID_HANDLE without a device; QVR_INVALID_PARAM for a serial
  // number longer than 35 characters; QVR_NO_MEMORY (*ppToken null).
  static QVRESULT CreateIToken(IDevice* pDevice, IToken** ppToken, const char* szSN, uint32_t ulSNLen,
                               uint8_t bFormatFlags, uint32_t bAppSelected, uint16_t wAppFID,
                               uint32_t bTokenInit);

  // The new count.
  virtual uint32_t AddRef() = 0;
  // The new count; at 0 the token has deleted itself.
  virtual uint32_t Release() = 0;
  virtual void SetRemoved() = 0;
  virtual uint32_t IsRemoved() = 0;
  // Erases the application and makes it afresh with the security officer's
  // PIN, the default user PIN and the label. pReserved is not read.
  virtual QVRESULT InitToken(const char* szSOPIN, uint32_t ulSOPINLen, const void* pReserved,
                             const char* szLabel) = 0;
  // No reference is added.
  virtual IDevice* GetDevice() = 0;

  // Containers.
  virtual QVRESULT EnumContainer(char* pszNames, uint32_t* pulCount, uint32_t dwType) = 0;
  virtual QVRESULT CreateContainer(const char* szName, uint32_t dwFlags, IContainer** ppContainer) = 0;
  virtual QVRESULT OpenContainer(const char* szName, uint32_t dwFlags, IContainer** ppContainer) = 0;
  // Releases a container this token lists; any other is left alone. 0.
  virtual QVRESULT CloseContainer(IContainer* pContainer) = 0;
  virtual QVRESULT DeleteContainer(const char* szName) = 0;
  virtual QVRESULT DeleteAllContainers() = 0;
  // 0 when the name is in use, QVR_CONTAINER_NOT_EXISTS when not.
  virtual QVRESULT FindContainer(const char* szName) = 0;

  // Sessions. OpenSession and the login operations answer PKCS#11 results
  // (or QVR_DEVICE_REMOVED).
  virtual uint32_t OpenSession(uint32_t dwFlags, void* pApplication, void* pNotify, ISession** ppSession) = 0;
  virtual QVRESULT CloseSession(ISession* pSession) = 0;
  virtual QVRESULT CloseAllSessions() = 0;
  // *pbHas := 1 while a session of any process is open on the token.
  virtual QVRESULT HasSessions(uint8_t* pbHas) = 0;
  virtual uint32_t Login(ISession* pSession, uint32_t ulUserType, const char* szPIN, uint32_t ulPINLen) = 0;
  virtual uint32_t Logout(ISession* pSession) = 0;
  // The record is written only on success.
  virtual QVRESULT GetTokenInfo(QV_TOKEN_INFO* pInfo) = 0;

  // The object list (token objects, one reference each). DestroyObject
  // removes a listed object's card data and the object: the object's
  // failure keeps it listed; CKR_OBJECT_HANDLE_INVALID for an object not
  // listed.
  virtual uint32_t DestroyObject(IObject* pObject) = 0;
  // The list takes over the caller's reference.
  virtual void AddObject(IObject* pObject) = 0;
  // With bCheckChange the list is rebuilt first when another process
  // changed the token's objects. Holders of an object beyond one call take
  // a reference of their own (IObject::AddRef): a rebuild drops the list's.
  virtual std::vector<IObject*>& GetTokenObjectList(uint32_t bCheckChange) = 0;
  // Drops the listed objects of a card file; their card data stays. 0.
  virtual QVRESULT RemoveObjectsOfFile(uint16_t wFileID) = 0;
  virtual void DestroyAllObjects() = 0;
  // Records a new object-change time for the token, so that every process
  // rebuilds its list.
  virtual void NotifyObjectChanged() = 0;

  virtual uint32_t IsTokenInitialized() = 0;
  // Selects the token's application on the card when it is not the current
  // DF (bForce: ask the card which DF is current rather than the cache).
  // A non-zero wAppFID with bSetCurrent becomes the token's application.
  virtual QVRESULT SwitchToCurrentApp(uint32_t bForce, uint16_t wAppFID, uint32_t bSetCurrent) = 0;
  virtual QVRESULT GetCurAppFID(uint16_t* pwAppFID) = 0;
  virtual uint8_t GetFormatFlags() = 0;
  // Changes a PIN (ulPINType: 0 administrator, 1 user); PKCS#11 values for
  // a wrong or blocked PIN, core codes otherwise.
  virtual QVRESULT _SetPIN(const char* szOldPIN, const char* szNewPIN, uint32_t ulPINType) = 0;
  // The serial number text without a terminating zero. A null buffer asks
  // for the length; a buffer shorter than the text answers
  // QVR_BUFFER_TOO_SMALL with *pulLen unchanged.
  virtual QVRESULT GetSerialNumber(char* pszSN, uint32_t* pulLen) = 0;
  // ulCount whole records from record ulFirst of the container information
  // file of the token's application.
  virtual QVRESULT ReadContainerInfoFile(uint8_t* pbRecords, uint32_t ulFirst, uint32_t ulCount) = 0;
  virtual QVRESULT WriteContainerInfoFile(const uint8_t* pbRecords, uint32_t ulFirst, uint32_t ulCount) = 0;
  // The application's login state in the process's shared login table.
  virtual uint32_t IsLoggedIn(uint32_t ulUserType) = 0;
  virtual QVRESULT SetLoginState(uint32_t ulUserType) = 0;
  virtual QVRESULT ClearLoginState(uint32_t bRemoveEntry) = 0;
  // Reads a data file of the application's file directory by its name.
  virtual QVRESULT ReadAppFile(const char* szName, uint32_t ulNameLen, uint32_t ulOffset, uint8_t* pbData,
                               uint32_t* pulLen) = 0;

 protected:
  // Tokens go away through Release.
  virtual ~IToken() = default;
};

class CToken final : public IToken {
 public:
  // See IToken::CreateIToken; the serial number must fit QV_TOKEN_SN_SIZE.
  CToken(IDevice* pDevice, const char* szSN, uint32_t ulSNLen, uint8_t bFormatFlags, uint32_t bAppSelected,
         uint16_t wAppFID, uint32_t bTokenInit);
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  uint32_t AddRef() override;
  uint32_t Release() override;
  void SetRemoved() override;
  uint32_t IsRemoved() override;
  QVRESULT InitToken(const char* szSOPIN, uint32_t ulSOPINLen, const void* pReserved, const char* szLabel) override;
  IDevice* GetDevice() override;
  QVRESULT EnumContainer(char* pszNames, uint32_t* pulCount, uint32_t dwType) override;
  QVRESULT CreateContainer(const char* szName, uint32_t dwFlags, IContainer** ppContainer) override;
  QVRESULT OpenContainer(const char* szName, uint32_t dwFlags, IContainer** ppContainer) override;
  QVRESULT CloseContainer(IContainer* pContainer) override;
  QVRESULT DeleteContainer(const char* szName) override;
  QVRESULT DeleteAllContainers() override;
  QVRESULT FindContainer(const char* szName) override;
  uint32_t OpenSession(uint32_t dwFlags, void* pApplication, void* pNotify, ISession** ppSession) override;
  QVRESULT CloseSession(ISession* pSession) override;
  QVRESULT CloseAllSessions() override;
  QVRESULT HasSessions(uint8_t* pbHas) override;
  uint32_t Login(ISession* pSession, uint32_t ulUserType, const char* szPIN, uint32_t ulPINLen) override;
  uint32_t Logout(ISession* pSession) override;
  QVRESULT GetTokenInfo(QV_TOKEN_INFO* pInfo) override;
  uint32_t DestroyObject(IObject* pObject) override;
  void AddObject(IObject* pObject) override;
  std::vector<IObject*>& GetTokenObjectList(uint32_t bCheckChange) override;
  QVRESULT RemoveObjectsOfFile(uint16_t wFileID) override;
  void DestroyAllObjects() override;
  void NotifyObjectChanged() override;
  uint32_t IsTokenInitialized() override;
  QVRESULT SwitchToCurrentApp(uint32_t bForce, uint16_t wAppFID, uint32_t bSetCurrent) override;
  QVRESULT GetCurAppFID(uint16_t* pwAppFID) override;
  uint8_t GetFormatFlags() override;
  QVRESULT _SetPIN(const char* szOldPIN, const char* szNewPIN, uint32_t ulPINType) override;
  QVRESULT GetSerialNumber(char* pszSN, uint32_t* pulLen) override;
  QVRESULT ReadContainerInfoFile(uint8_t* pbRecords, uint32_t ulFirst, uint32_t ulCount) override;
  QVRESULT WriteContainerInfoFile(const uint8_t* pbRecords, uint32_t ulFirst, uint32_t ulCount) override;
  uint32_t IsLoggedIn(uint32_t ulUserType) override;
  QVRESULT SetLoginState(uint32_t ulUserType) override;
  QVRESULT ClearLoginState(uint32_t bRemoveEntry) override;
  QVRESULT ReadAppFile(const char* szName, uint32_t ulNameLen, uint32_t ulOffset, uint8_t* pbData,
                       uint32_t* pulLen) override;

  // For the other parts of the token.
  // Gives every listed session the login state and keeps it. 0.
  QVRESULT SetSessionsState(uint32_t dwLoginState);
  // Whether a listed session is read-only (false once removed).
  bool HasReadOnlySession();
  uint32_t GetLoginState();
  // The entry of the file directory whose name is szName: its index and,
  // when pbEntry is given, its 44 bytes. QVR_FILE_NOT_FOUND.
  QVRESULT _FindFile(const char* szName, uint16_t* pwIndex, uint8_t* pbEntry);
  // Keeps the PIN (4 to 16 characters) enciphered in memory.
  QVRESULT _SavePIN(const char* szPIN, uint32_t ulLen);
  // The kept PIN, without a terminating zero; a null buffer asks for its
  // length.
  QVRESULT _GetPIN(char* pszPIN, uint32_t* pulLen);
  bool IsPINKept() const { return m_bPinKept != 0; }
  uint32_t IsAppSelected() const { return m_bAppSelected; }
  // The object list and the object-change time this process last saw.
  std::vector<IObject*>& Objects() { return m_objects; }
  uint32_t GetChangeEventTime() const { return m_dwChangeEventTime; }
  void SetChangeEventTime(uint32_t dwTime) { m_dwChangeEventTime = dwTime; }
  // Rebuilds the object list from the card: the data objects of the
  // directory 0xEF60 and, for every used container record, its container
  // data object, certificates and keys. Objects of files still listed stay
  // as they are; those of files gone are dropped; the card is only read.
  // 0, a card or memory failure (which stops the rebuild), or the result
  // of the last object made.
  QVRESULT _EnumTokenObject();

 private:
  ~CToken() override;

  // The fork handlers of every token of the process: a fork waits until no
  // session lock is held; the child starts with them free.
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  // Forgets the kept PIN, its lengths and its enciphered bytes.
  void WipePIN();
  // Adds the differences to the token's two session counts in the device
  // cache, read and written under one hold of its lock; counts never go
  // below 0.
  QVRESULT AdjustSessionCounts(int32_t nSessions, int32_t nRwSessions);
  // Under the cache lock: the token's record offset, looked up again.
  QVRESULT CurrentCacheOffset(uint32_t* pulOffset);
  // Records the object list as built for this token once it is.
  QVRESULT BuildObjectListOnce();
  // The rebuild's steps.
  QVRESULT EnumDataObjects();
  uint32_t EnumContainerObjects(const uint8_t* pbRecord, uint32_t i);
  bool IsListedFile(uint16_t wFileID) const;
  // Makes an object from the template (which names its card file) and lists
  // it; its creation result.
  uint32_t ListObjectFromCard(COwnedTemplate& tmpl);
  // Deletes the session; its counts are the caller's.
  static void DeleteSession(ISession* pSession);
  bool SessionIsReadWrite(ISession* pSession);

  char m_szSN[QV_TOKEN_SN_SIZE] = {};
  uint32_t m_ulSNLen = 0;
  IDevice* m_pSKeyDevice = nullptr;
  std::vector<IContainer*> m_containers;
  std::vector<ISession*> m_sessions;
  CNSMutexInProcess m_sessionLock;
  uint32_t m_dwLoginState = 0;
  std::vector<IObject*> m_objects;
  uint32_t m_dwChangeEventTime = 0;
  std::atomic<int32_t> m_nRefCount{1};
  std::atomic<uint32_t> m_bRemoved{0};
  uint32_t m_bTokenInit = 0;
  uint32_t m_bAppSelected = 0;
  uint16_t m_wAppFID = 0;
  uint8_t m_bFormatFlags = 0;
  uint32_t m_dwDevCacheOffset = 0xFFFFFFFF;
  std::vector<uint16_t> m_objectFileIds;
  // The object list is built at the first session of this token.
  bool m_bObjectListBuilt = false;
  // The kept user PIN: the enciphered bytes in a buffer that wipes itself.
  uint32_t m_bPinKept = 0;
  plat::CSecureBuffer m_encPIN;
  uint32_t m_ulEncPINLen = 0;
  uint32_t m_ulPINLen = 0;
};
