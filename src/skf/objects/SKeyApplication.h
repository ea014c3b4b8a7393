#pragma once
// CSKeyApplication: the object behind an application handle (class tag 2).
//
// One application directory (DF) on a token: its file id, the right needed
// to create files in it, the PIN type last verified through this object and
// the user PIN kept for re-verification on readers that lose the card's
// security state with every selection (PC/SC).
//
// The device object makes these when an application is opened or created;
// every export inside an application calls SwitchToCurrent first, which
// makes the DF the card's current DF and records it in the shared device
// record, so that the next export of any process skips the selection.
//
// The operations run inside the export frame (the token's SKF device mutex
// and the API lock); the object has no lock of its own. Its scalar state is
// atomic because the handle table reads it under its own lock only and an
// export may go on without the frame's locks after their wait.
//
// The kept PIN: two-key triple DES in ECB over the PIN zero-padded to 8 or
// 16 bytes, under a key derived from the key-derivation seed setting. The
// cipher lives in a wiping buffer and is wiped at ClearSecureState, at
// Close and when the object goes; every plain copy is wiped after use.
//
// Results are internal codes (QVR_*, card status words) or, where said,
// SAR_APPLICATION_NOT_EXISTS and SAR_USER_NOT_LOGGED_IN, which the
// conversion to SAR codes lets through.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/SecureBuffer.h"
#include "runtime/QvErrors.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeyObject.h"

// m_wAppFID of a closed object.
inline constexpr uint16_t SKEY_APP_CLOSED_FID = 0xFFFF;
// m_ulLoginType without a verification.
inline constexpr uint32_t SKEY_LOGIN_NONE = 0xFFFFFFFF;

class CSKeyContainer;
class IDevice;

// The file directory of an application: file 0x5E00, 20 entries of 44
// bytes in the GM/T 0016 FILEATTRIBUTE layout (name zero-padded in 32
// bytes, no terminator at 32 characters; size, read right and write right,
// u32 little-endian, the rights as the caller gave them). All 0x00 or all
// 0xFF is a free entry. Entry i describes the data file 0x5E01 + i, or for a
// root-certificate name the root-certificate file of its container.
inline constexpr uint16_t SKEY_FILE_DIR_FILE_ID = 0x5E00;
inline constexpr uint32_t SKEY_FILE_DIR_ENTRIES = 20;
inline constexpr uint32_t SKEY_FILE_DIR_ENTRY_SIZE = 44;
inline constexpr uint32_t SKEY_FILE_DIR_SIZE = SKEY_FILE_DIR_ENTRIES * SKEY_FILE_DIR_ENTRY_SIZE;  // 880
inline constexpr uint32_t SKEY_FILE_NAME_FIELD = 32;
inline constexpr uint16_t SKEY_FIRST_DATA_FILE = 0x5E01;

class CSKeyApplication : public CSKeyObject {
 public:
  static constexpr uint32_t kObjType = SKOBJ_APPLICATION;

  // The object holds a reference on the device for as long as it lives.
  CSKeyApplication(CSKeyDevice* pDevice, const char* szName, uint16_t wAppFID,
                   uint32_t ulCreateFileRights, bool bCommonApp);

  CSKeyDevice* GetSKDevice() override { return m_pSKeyDevice.Get(); }

  // Marks the object closed (every operation then answers
  // SAR_APPLICATION_NOT_EXISTS), forgets the user login and wipes the kept
  // PIN. The device reference stays until the object goes, so a thread still
  // inside an export of this application never sees its device freed.
  virtual QVRESULT Close();

  bool IsOpen() const { return GetAppFID() != SKEY_APP_CLOSED_FID; }
  uint16_t GetAppFID() const { return m_wAppFID.load(std::memory_order_acquire); }
  const std::string& GetName() const { return m_strAppName; }
  uint32_t GetCreateFileRights() const { return m_ulCreateFileRights; }
  bool IsCommonApp() const { return m_bCommonApp; }
  uint32_t GetLoginType() const { return m_ulLoginType.load(std::memory_order_acquire); }
  bool IsUserLogin() const { return m_bUserLogin.load(std::memory_order_acquire) != 0; }

  // Whether the login state grants an SKF access right (SECURE_*_ACCOUNT):
  // closed SAR_APPLICATION_NOT_EXISTS; SECURE_NEVER_ACCOUNT
  // QVR_ACCESS_DENIED; SECURE_ANYONE_ACCOUNT 0; otherwise the login from the
  // shared preference (the object's own record only when there is none or it
  // fails) must be admin for bit 0x01 or user for bit 0x10, else
  // SAR_USER_NOT_LOGGED_IN.
  QVRESULT CheckOperationRights(uint32_t ulRight);

  // ulPinType ADMIN_TYPE or USER_TYPE, else QVR_USER_TYPE_INVALID before any
  // card command. Wrong PIN with tries left: QVR_PIN_INCORRECT and the tries
  // in *pulRetryCount; blocked: QVR_PIN_LOCKED (or the card's code) and 0.
  QVRESULT VerifyPIN(uint32_t ulPinType, const char* szPIN, uint32_t* pulRetryCount);
  QVRESULT ChangePIN(uint32_t ulPinType, const char* szOldPin, const char* szNewPin,
                     uint32_t* pulRetryCount);
  QVRESULT GetPINInfo(uint32_t ulPinType, uint32_t* pulMaxRetryCount, uint32_t* pulRemainRetryCount,
                      uint32_t* pbDefaultPin);
  QVRESULT UnblockPIN(const char* szAdminPin, const char* szNewUserPin, uint32_t* pulRetryCount);
  // The card's security state is cleared; the login here and in the shared
  // preference is forgotten whatever the card answered.
  QVRESULT ClearSecureState();

  // Keeps a PIN of 4 to 16 bytes enciphered (QVR_INVALID_PARAM otherwise).
  QVRESULT _SetPIN(const uint8_t* pbPin, uint32_t ulPinLen);
  // The kept PIN: a null pbPin reports its length; a smaller *pulPinLen
  // answers QVR_BUFFER_TOO_SMALL.
  QVRESULT _GetPIN(uint8_t* pbPin, uint32_t* pulPinLen);

  // Makes the application's DF the card's current DF. Without bForce, a HID
  // token whose shared record names the DF already gets no command; with it,
  // or on a PC/SC reader, the card is asked. Another DF current (or the
  // unknown one a raw command leaves) selects the MF first; on PC/SC without
  // bForce a recorded user login is verified again after the selection. The
  // new current DF is recorded. ulReserved has no effect.
  QVRESULT SwitchToCurrent(uint32_t ulReserved, uint32_t bForce);

  // What keys the shared file memories for this application: the token,
  // its serial number (without terminator) and the DF id (0 once closed).
  // No token answers QVR_INVALID_HANDLE, no serial number
  // QVR_DEVICE_REMOVED.
  QVRESULT CacheKey(IDevice** ppDevice, char (&szSN)[SKEY_SN_BUFFER_SIZE], uint32_t* pulSNLen,
                    uint16_t* pwAppID) const;
  // Forgets one of the application's files in the large-file memory of
  // every process: for a certificate file the card changed or deleted
  // without it (the token core reads certificates through that memory).
  void ForgetLargeFile(uint16_t wFileID) const;

  // Containers (SKeyApplicationContainers.cpp). Records move through the
  // file-in-app memory; names have 1 to 64 characters (longer ones answer
  // QVR_INVALID_PARAM before any card command) and compare exactly.
  //
  // ulCount records from record ulFirst.
  QVRESULT ReadContainerInfoFile(uint8_t* pbRecords, uint32_t ulFirst, uint32_t ulCount);
  // One record.
  QVRESULT WriteContainerInfoFile(const uint8_t* pbRecord, uint32_t ulIndex);
  // The lowest used record of that name, else QVR_CONTAINER_NOT_EXISTS;
  // *pbIndex is SKEY_CONTAINER_UNBOUND unless found.
  QVRESULT FindContainer(const char* szName, uint8_t* pbIndex);
  // The lowest free record, else QVR_CONTAINER_FULL.
  QVRESULT GetUnusedContainer(uint8_t* pbIndex);
  // The names of the used records as a list of terminated strings ended by
  // one more terminator. A null szList asks for the size; a smaller *pulSize
  // answers QVR_BUFFER_TOO_SMALL and is left as it was.
  QVRESULT EnumContainer(char* szList, uint32_t* pulSize);
  // A new container in the lowest free record, bound to pContainer. Needs
  // the user login (SAR_USER_NOT_LOGGED_IN); a name in use answers
  // QVR_CONTAINER_EXISTS.
  QVRESULT CreateContainer(const char* szName, CSKeyContainer* pContainer);
  QVRESULT OpenContainer(const char* szName, CSKeyContainer* pContainer);
  // Needs the user login. Deletes, in this order, the root-certificate
  // file entry named after the container, the certificate files, the
  // root-certificate file, the record and the key files; a failure stops
  // there. The change is broadcast when the record named a certificate.
  QVRESULT DeleteContainer(const char* szName);
  // In the common application: tells the token core of every process that
  // the token's objects changed.
  void NotifyObjectChange();

  // Files (SKeyApplicationFiles.cpp). The file directory moves through the
  // large-file-in-app memory, data files go to the card directly. Names
  // have at most 32 characters (longer ones answer QVR_INVALID_PARAM
  // before any card command). A name of 21 or more characters ending in
  // "CERT0" (any case) whose first part names a container is that
  // container's root-certificate file (QVR_ACCESS_DENIED without the
  // container).
  //
  // The lowest used entry of that name (QVR_FILE_NOT_FOUND), with a copy of
  // it when pAttr is not null.
  QVRESULT FindFile(const char* szName, uint16_t* pwIndex, FILEATTRIBUTE* pAttr);
  // The lowest free entry, else QVR_NO_ROOM.
  QVRESULT FindEmptyFileFromConfigFile(uint16_t* pwIndex);
  // Needs the application's create-file right. The entry is written before
  // the card file is made, and freed when that fails.
  QVRESULT CreateFileA(const char* szName, uint32_t ulSize, uint32_t ulReadRights, uint32_t ulWriteRights);
  // Needs the create-file right; a data file the card no longer has still
  // frees its entry.
  QVRESULT DeleteFileA(const char* szName);
  // As EnumContainer, for the file names.
  QVRESULT EnumFiles(char* szList, uint32_t* pulSize);
  // No right needed; pAttr may be null.
  QVRESULT GetFileInfo(const char* szName, FILEATTRIBUTE* pAttr);
  // Needs the file's read right; ulOffset beyond the file answers
  // QVR_INVALID_PARAM. Reads min(size - ulOffset, ulLen) bytes into pbOut
  // (which holds ulLen) and their count into *pulRead.
  QVRESULT ReadFile(const char* szName, uint32_t ulOffset, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulRead);
  // Needs the file's write right; a range beyond the file answers
  // QVR_INVALID_PARAM.
  QVRESULT WriteFile(const char* szName, uint32_t ulOffset, const uint8_t* pbData, uint32_t ulLen);

 protected:
  ~CSKeyApplication() override;

 private:
  // The device's serial number for the shared records; false when the
  // device has none (disconnected).
  bool SerialNumber(char* pSN, uint32_t* pulLen) const;
  void SetSharedState(uint32_t dwState);
  void WipeKeptPin();

  const CSKeyDevicePtr m_pSKeyDevice;
  const std::string m_strAppName;
  std::atomic<uint16_t> m_wAppFID;
  const uint32_t m_ulCreateFileRights;
  std::atomic<uint32_t> m_ulLoginType{SKEY_LOGIN_NONE};
  const bool m_bCommonApp;
  std::atomic<uint32_t> m_bUserLogin{0};

 protected:
  plat::CSecureBuffer m_pinCipher;  // 16 bytes, never resized
  uint32_t m_ulPinCipherLen = 0;    // 8 or 16 once a PIN is kept
  uint32_t m_ulPinLen = 0;          // 4 to 16 once a PIN is kept
};

using CSKeyApplicationPtr = CRefPtr<CSKeyApplication>;
