#pragma once
// CSKeyDevice: the object behind a device handle (class tag 1).
//
// SKF_ConnectDev makes one per call and connects it: the short name or path
// is resolved, the token opened, the token's SKF device mutex opened, the
// serial number read and the three shared records (format record, device
// record, session-key record) brought up to date. Every export on the handle,
// and every child object of the device, reaches the token through it.
//
// The handle table reads the state, the IDevice and the initialised flag
// under its own lock only, while the device-state manager may mark a token
// removed from its monitor thread; those three are therefore atomic. The
// serial number and the path are written before the object is registered and
// cleared only after it left the table.
//
// The SKF device mutex is opened by the connection and closed only when the
// object dies: a thread of this process that still holds a reference may be
// waiting on it. After a disconnect the exports simply stop taking it. When
// a thread still holds it through SKF_LockDev as the object dies, its handle
// is kept open until the process ends, so that the hold stays that thread's
// on Windows too (where a mutex goes with its last handle).

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/NamedMutex.h"
#include "runtime/QvErrors.h"
#include "skf.h"
#include "skf/objects/SKeyObject.h"

class CSKeyApplication;
class IDevice;
class IInProcessSharedPreference;

// The serial number is text of at most 32 characters; callers of
// GetDeviceSerialNumberAndLength pass a buffer of this size.
inline constexpr uint32_t SKEY_SN_BUFFER_SIZE = 33;

// Current-DF value that is neither 0, the MF nor an application: the next
// application switch selects again instead of trusting the cache.
inline constexpr uint16_t SKEY_CURRENT_DF_UNKNOWN = 0xFFFF;
// The master file.
inline constexpr uint16_t SKEY_MF_FILE_ID = 0x3F00;

// The application table: MF file 0x000A, whose first 352 bytes are eight
// entries of 44 bytes; entry i describes the application DF 0x4F02 + i.
// Entry: name and its terminator in 32 bytes (what follows the terminator
// stays as it was), the DF size, 255 and the create-file right as given,
// three u32 little-endian. All 0x00 or all 0xFF is a free entry.
inline constexpr uint16_t SKEY_APP_TABLE_FILE_ID = 0x000A;
inline constexpr uint32_t SKEY_APP_TABLE_ENTRIES = 8;
inline constexpr uint32_t SKEY_APP_ENTRY_SIZE = 44;
inline constexpr uint32_t SKEY_APP_TABLE_SIZE = SKEY_APP_TABLE_ENTRIES * SKEY_APP_ENTRY_SIZE;  // 352
inline constexpr uint32_t SKEY_APP_NAME_FIELD = 32;
inline constexpr uint16_t SKEY_FIRST_APP_DF = 0x4F02;

class CSKeyDevice : public CSKeyObject {
 public:
  static constexpr uint32_t kObjType = SKOBJ_DEVICE;

  CSKeyDevice();

  CSKeyDevice* GetSKDevice() override { return this; }

  IDevice* GetIDevice() const { return m_pDevice.load(std::memory_order_acquire); }
  // Connected: the state is not negative and the token is open.
  bool IsConnected() const {
    return m_lState.load(std::memory_order_acquire) >= 0 && GetIDevice() != nullptr;
  }
  // The token carries a file system formatted for this interface.
  bool IsInitialized() const { return m_ulInited.load(std::memory_order_acquire) != 0; }
  // The device path or reader name the token was opened with.
  const std::string& GetLongName() const { return m_strLongName; }
  const FormatInfo& GetFormatInfo() const { return m_formatInfo; }
  uint32_t GetDevInfoOffset() const { return m_ulDevInfoOffset; }
  IInProcessSharedPreference* GetSharedPreference() const { return m_pSharedPref; }
  // File names of root certificates are recognised (the applications' file
  // functions).
  bool RecognisesRootCertNames() const { return m_abOptions[36] != 0; }

  // The serial number's bytes (no terminating zero) into pbOut, which holds
  // *pulLen bytes; *pulLen := their count. No serial number (not connected)
  // answers QVR_DEVICE_REMOVED, a smaller buffer QVR_BUFFER_TOO_SMALL.
  QVRESULT GetDeviceSerialNumberAndLength(uint8_t* pbOut, uint32_t* pulLen) const;

  // Connects a new object to the token of a short name or device path. An
  // object that is connected already is refused (QVR_FAILED).
  QVRESULT ConnectDev(const char* szName);
  // The SKF device mutex of a device path: "Global\" and the 64 upper-case
  // hex digits of SM3 over the upper-cased "QV_Ukey_SKFMutex_" + path.
  static std::string SKFDeviceMutexName(const std::string& longName);
  bool CreateSKFDeviceMutex(const std::string& longName);
  QVRESULT CheckDeviceInited();
  QVRESULT UpdateAllShareMem(uint32_t bForce);
  QVRESULT UpdateDeviceShareMem(uint32_t bForce);
  // The format record of a token through the format cache: a cached copy
  // marked read (byte 7) is used unless bForce; otherwise the card's MF file
  // 0x0001 is read and cached. QVR_NOT_FORMATTED for an unformatted record.
  // Any failure drops the cache record. Shared with the device scans.
  // Without a device only the cache is read: a copy read from the card, else
  // QVR_NOT_IN_CACHE (the cache is left alone); no card command is sent.
  static QVRESULT UpdateFormatInfoShareMem(IDevice* pDevice, const char* pSN, uint32_t ulSNLen,
                                           FormatInfo* pOut, uint32_t bForce);
  QVRESULT SetCurrentDFToCache(uint16_t wFileId);
  // The current DF the shared device record holds for the token.
  QVRESULT GetCurrentDFFromCache(uint16_t* pwFileId);

  // Applications (SKeyDeviceApplications.cpp). Names are compared exactly
  // and never past their 32-byte field; callers pass names of at most 31
  // characters and PINs of 6 to 16.
  //
  // Creates the application in the first free entry and its DF, and hands
  // out an object for it with the DF current. A name any entry carries
  // (used or free) answers QVR_FILE_EXISTS, a full table QVR_NO_ROOM, both
  // before anything is written. A failure once the table was read leaves no
  // part of the application: its entry is freed, its DF deleted and the
  // cached files of the token dropped; the first failure is answered. An
  // object that cannot be made after the card work answers QVR_NO_MEMORY,
  // the application staying on the token.
  QVRESULT CreateApplication(const char* szAppName, const char* szAdminPin, uint32_t ulAdminTries,
                             const char* szUserPin, uint32_t ulUserTries, uint32_t ulCreateFileRights,
                             CRefPtr<CSKeyApplication>* ppApplication);
  // A new object for the used entry of that name, made current (forced);
  // an unknown name answers QVR_INVALID_PARAM.
  QVRESULT OpenApplication(const char* szAppName, CRefPtr<CSKeyApplication>* ppApplication);
  // The names of the used entries as a list of terminated strings ended by
  // one more terminator. A null szAppName asks for the size; a smaller
  // *pulSize answers QVR_BUFFER_TOO_SMALL and is left as it was.
  QVRESULT EnumApplication(char* szAppName, uint32_t* pulSize);
  // Deletes the DF and frees the entry of the used entry of that name; an
  // unknown name answers QVR_INVALID_PARAM.
  QVRESULT DeleteApplication(const char* szAppName);
  // Drops the cached files of wAppID (0: of every application of the
  // token), selects and records the MF, deletes the DF wAppID (one that is
  // not there is no failure) and, with bDeleteAppInConfigFile, frees its
  // table entry on the card.
  QVRESULT _DeleteApplication(uint32_t bDeleteAppInConfigFile, uint16_t wAppID);
  // The application the token shares with its PKCS #11 and CSP side, from
  // the device's copy of the format record.
  bool IsCommonApplication(const char* szAppName, uint32_t ulIndex) const;

  // Operations with RSA keys the caller gives (SKeyDeviceKeys.cpp); they
  // need no application. Blobs whose BitLen is neither 1024 nor 2048 are
  // refused (QVR_INVALID_PARAM) before anything else is looked at.
  //
  // A new key pair made on the card for the caller, read out whole.
  QVRESULT GenExtRSAKey(uint32_t ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
  // The card's public-key operation on the signature, its PKCS#1 type-1
  // padding taken off and the data compared: QVR_VERIFY_FAILED when the
  // padding or the data do not match.
  QVRESULT RSAVerify(const RSAPUBLICKEYBLOB* pKey, const uint8_t* pbData, uint32_t ulDataLen,
                     const uint8_t* pbSignature, uint32_t ulSignLen);
  // The raw RSA operations on one block. A null pbOutput asks for the
  // length (BitLen / 8) and sends nothing; a smaller *pulOutputLen answers
  // QVR_BUFFER_TOO_SMALL.
  QVRESULT ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pKey, const uint8_t* pbInput, uint32_t ulInputLen,
                                 uint8_t* pbOutput, uint32_t* pulOutputLen);
  QVRESULT ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* pKey, const uint8_t* pbInput, uint32_t ulInputLen,
                                 uint8_t* pbOutput, uint32_t* pulOutputLen);

  // SM2 with keys the caller gives (SKeyDeviceEcc.cpp): the blobs become the
  // card's forms, the card computes. Keys are 256-bit (BitLen 256), digests
  // 32 bytes; anything else, or a missing pointer, answers QVR_INVALID_PARAM
  // before a command is sent. A disconnected device answers
  // QVR_INVALID_HANDLE.
  //
  // A bad signature comes back as the card's status (6A80).
  QVRESULT ECCVerify(const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbData, uint32_t ulDataLen,
                     const ECCSIGNATUREBLOB* pSignature);
  // At most 256 bytes of plaintext. pCipher must have room for 164 + the
  // plaintext's length bytes (the cipher text runs past its declared array).
  QVRESULT ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbPlain, uint32_t ulPlainLen,
                         ECCCIPHERBLOB* pCipher);
  // A CipherLen of at most 256. *pulPlainLen: capacity in, plaintext length
  // out; a null pbPlain reports CipherLen without a command, a capacity
  // below CipherLen answers QVR_BUFFER_TOO_SMALL. A cipher text the key
  // does not open comes back as the card's status (6A80).
  QVRESULT ExtECCDecrypt(const ECCPRIVATEKEYBLOB* pPriKey, const ECCCIPHERBLOB* pCipher, uint8_t* pbPlain,
                         uint32_t* pulPlainLen);
  // r and s right-aligned in their 64-byte fields.
  QVRESULT ExtECCSign(const ECCPRIVATEKEYBLOB* pPriKey, const uint8_t* pbData, uint32_t ulDataLen,
                      ECCSIGNATUREBLOB* pSignature);

  // SM2 key agreement (GM/T 0003.3) on the card. The initiator's first
  // step: the card's temporary public key into pTempPubKey and the 32 bytes
  // of state it hands back for the last step into pbValue.
  QVRESULT GenerateAgreementDataWithECC(uint8_t* pbValue, uint32_t ulValueLen, ECCPUBLICKEYBLOB* pTempPubKey);
  // The responder's one step, with the key pair of the files wPubFileId and
  // wPriFileId: the agreed key of ulKeyLenWanted bytes into pbKey (capacity
  // *pulKeyLen in, length out) and the responder's temporary public key.
  QVRESULT GenerateAgreementDataAndKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulKeyLenWanted,
                                              uint16_t wPubFileId, uint16_t wPriFileId,
                                              const ECCPUBLICKEYBLOB* pSponsorPubKey,
                                              const ECCPUBLICKEYBLOB* pSponsorTempPubKey,
                                              ECCPUBLICKEYBLOB* pTempPubKey, const uint8_t* pbID, uint32_t ulIDLen,
                                              const uint8_t* pbSponsorID, uint32_t ulSponsorIDLen);
  // The initiator's last step, with the state of the first and the
  // responder's two public keys and ID. IDs must fit the one command the
  // card takes them in.
  QVRESULT GenerateKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulKeyLenWanted, uint16_t wPubFileId,
                              uint16_t wPriFileId, const uint8_t* pbValue, uint32_t ulValueLen,
                              const ECCPUBLICKEYBLOB* pResponderPubKey, const ECCPUBLICKEYBLOB* pResponderTempPubKey,
                              const uint8_t* pbResponderID, uint32_t ulResponderIDLen, const uint8_t* pbID,
                              uint32_t ulIDLen);

  // The SKF device mutex, while the device is connected; null after a
  // disconnect or when it never opened. The object outlives every user.
  plat::CNamedMutex* GetSKFMutex() {
    return m_bMutexInUse.load(std::memory_order_acquire) ? &m_skfMutex : nullptr;
  }

  // SKF_LockDev: waits up to ulTimeOut ms for the SKF device mutex and counts
  // the hold as the calling thread's. QVR_INVALID_HANDLE without the mutex,
  // QVR_FAILED when it was not acquired; a mutex whose holder died is.
  QVRESULT LockDev(uint32_t ulTimeOut);
  // SKF_UnlockDev: gives one level of the mutex back (a hold of this object
  // first). QVR_FAILED when the calling thread does not own the mutex.
  QVRESULT UnlockDev();
  // SKF_DisConnectDev, on every way out once the object leaves the table:
  // gives back the SKF_LockDev holds the calling thread took through this
  // object, which would otherwise keep the token locked for as long as the
  // process lives. Holds of other threads stay until those threads end; the
  // mutex is then handed on as abandoned.
  void ReleaseLockDevHolds();

  // SKF_DisConnectDev: releases the token and clears the connection. False
  // when the object was not connected (removed meanwhile).
  bool Disconnect();
  // The device-state manager saw the token go: closes the transport, keeps
  // the IDevice until the object goes, state -1.
  void MarkRemoved();

 protected:
  ~CSKeyDevice() override;

  // A new application object of this device; null when there is no memory.
  virtual CRefPtr<CSKeyApplication> MakeApplication(const char* szAppName, uint16_t wAppFID,
                                                    uint32_t ulCreateFileRights, bool bCommonApp);

  std::atomic<IDevice*> m_pDevice{nullptr};  // the opened token
  std::string m_strLongName;                 // set once connected
  std::atomic<uint32_t> m_ulInited{0};
  uint32_t m_ulSNLen = 0;
  char m_szSN[SKEY_SN_BUFFER_SIZE] = {};
  uint8_t m_abOptions[40] = {};  // byte 36: root-certificate file names recognised
  std::atomic<int32_t> m_lState{-1};  // 0 connected, -1 not connected or removed
  FormatInfo m_formatInfo{};
  uint32_t m_ulDevInfoOffset;
  IInProcessSharedPreference* m_pSharedPref = nullptr;
  plat::CNamedMutex m_skfMutex;
  std::atomic<bool> m_bMutexInUse{false};
  // The SKF_LockDev holds through this object: the thread (kernel id) that
  // owns the mutex through them, and how many it took. Only a thread that
  // owns the mutex changes them, so they never belong to two threads.
  std::atomic<uint32_t> m_dwLockDevThread{0};
  std::atomic<uint32_t> m_ulLockDevHolds{0};
  // MarkRemoved calls under way on the token, which Disconnect waits for
  // before it releases the token.
  std::atomic<uint32_t> m_ulRemovals{0};
};

using CSKeyDevicePtr = CRefPtr<CSKeyDevice>;
