#pragma once
// IDevice: one opened token. Every card operation the upper layers need is one
// virtual operation of it; the order of the operations is fixed (the slot
// order that the sibling modules of the same core share), so new operations
// never go in between.
//
// CDevice implements IDevice by building command APDUs and exchanging them
// through four transport hooks (Open, Close, __SendAPDU, GetMaxTransferLen)
// that each transport subclass implements. It owns the open sequence, the
// per-token command mutex that serialises card access across processes and
// threads, the card operating-system (COS) version and the choice of command
// builder, and SendAPDU with its 6Cxx resend and 61xx GET RESPONSE collection.
//
// Conventions of every operation: the result is a QVRESULT (0 success; an
// internal 0xE2xxxxxx code; 0xC0000000 | SW for a card status word other than
// 9000 that the operation does not map) unless said otherwise. An output
// buffer comes with a u32 length that holds its capacity on entry and the
// bytes written on return. File ids, key ids and offsets are u16 and go to
// the card big-endian. A BOOL argument is a u32, 0 or not 0. PINs are
// zero-terminated text.
//
// Threads may share one CDevice for the exchange, the PIN and the file
// commands: each keeps its state on its own stack and its card exchanges
// under the command mutex. The mutex is recursive per thread, so an
// operation that needs two exchanges kept together (a challenge and the
// protected command that uses it) holds it across both. The PIN cache's
// lock lies outside the command mutex: no operation touches the cache while
// it holds the command mutex itself.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "device/CommandBuilder.h"
#include "runtime/KernelObjects.h"
#include "runtime/QvErrors.h"
#include "skf.h"

// Highest slot number a device may be opened with is QV_MAX_DEV_SUM.
inline constexpr uint32_t QV_MAX_DEV_SUM = 8;
// Device names: at most 259 characters and the terminator.
inline constexpr uint32_t QV_DEV_NAME_SIZE = 260;
// Fixed output sizes of the text operations, terminator included.
inline constexpr uint32_t QV_SN_TEXT_SIZE = 33;     // GetSN: 16 or 32 hex digits
inline constexpr uint32_t QV_LABEL_TEXT_SIZE = 33;  // GetLabel: up to 32 characters
inline constexpr uint32_t QV_ATR_TEXT_SIZE = 260;   // GetATR: up to 129 bytes as hex
inline constexpr uint32_t QV_MAX_ATR_LEN = (QV_ATR_TEXT_SIZE - 1) / 2;
inline constexpr uint32_t QV_MAX_LABEL_LEN = 32;
// The information file 0xEF01 and the copy the device keeps of it.
inline constexpr uint16_t QV_INFO_FILE_ID = 0xEF01;
inline constexpr uint32_t QV_INFO_FILE_LEN = 160;
// Time mode of ordinary commands and of the continuation commands that
// SendAPDU issues itself.
inline constexpr uint32_t QV_TIME_MODE_NORMAL = 1;
// How long an exchange, or an operation holding two together, waits for the
// command mutex.
inline constexpr uint32_t QV_COMMAND_LOCK_TIMEOUT = 60000;
// Plain file reads and writes move at most this many bytes per command.
inline constexpr uint32_t QV_FILE_BLOCK_LEN = 240;
// File read and write modes: plain, and secure messaging under the transport key.
inline constexpr uint32_t QV_FILE_MODE_PLAIN = 1;
inline constexpr uint32_t QV_FILE_MODE_SECURE = 2;
// The largest file size the device layer reads whole.
inline constexpr uint32_t QV_MAX_WHOLE_FILE_LEN = 0x10000;
// The largest data length of one command unless the transport says otherwise.
inline constexpr uint32_t QV_DEFAULT_MAX_TRANSFER_LEN = 240;

// Try counters and state of one PIN (GetPINInfo).
struct PININFO {
  uint32_t bFlag;        // bit 7 of the second reply byte; its meaning is the card's
  uint8_t bMaxTries;     // high nibble of the first reply byte
  uint8_t bRemainTries;  // low nibble of the first reply byte
};

// One record of an application's key file as _WriteKey writes it (80 D4 01
// id): the key id goes in P2, the rest from bType on is the data field.
struct QVAPPKEYRECORD {
  uint8_t bKeyId;
  uint8_t bKeyLen;  // always 16
  uint8_t bType;
  uint8_t bAccess;
  uint8_t bUsage;
  uint8_t bRetry;  // PINs: the tries in both nibbles (maximum, left)
  uint8_t bAttribute;
  uint8_t abKey[16];
};
static_assert(sizeof(QVAPPKEYRECORD) == 23);

// The card's device-information record that GetDevInfo fills; the SKF layer
// turns it into a DEVINFO. 292 bytes, fields at fixed offsets.
struct CARDDEVINFO {
  VERSION Version;
  char Manufacturer[64];
  char Issuer[64];
  char Label[32];
  char SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  uint8_t DevAuthAlgId;  // the card's code, 0 when the card does not tell
  uint8_t bPad;          // zero
  uint32_t AlgSymCap;
  uint32_t AlgAsymCap;
  uint32_t AlgHashCap;
  uint32_t TotalSpace;
  uint32_t FreeSpace;
  uint32_t MaxECCBufferSize;
  uint32_t MaxBufferSize;
  uint8_t Reserved[64];
};
static_assert(sizeof(CARDDEVINFO) == 292);
static_assert(offsetof(CARDDEVINFO, Label) == 130 && offsetof(CARDDEVINFO, SerialNumber) == 162);
static_assert(offsetof(CARDDEVINFO, HWVersion) == 194 &&
              offsetof(CARDDEVINFO, DevAuthAlgId) == 198);
static_assert(offsetof(CARDDEVINFO, AlgSymCap) == 200 && offsetof(CARDDEVINFO, TotalSpace) == 212);
static_assert(offsetof(CARDDEVINFO, MaxBufferSize) == 224 &&
              offsetof(CARDDEVINFO, Reserved) == 228);

struct DevEnumInfo;  // DeviceFactory.h

class IDevice {
 public:
  virtual ~IDevice() = default;

  // Enumeration and the factory (DeviceFactory.cpp). EnumDevice lists the
  // devices of the types in the mask (QV_DEV_TYPE_* bits) into pszNameList,
  // when given, which holds QV_MAX_DEV_SUM slots of QV_DEV_NAME_SIZE bytes
  // for every type bit in the mask, and refreshes the device map. *pulCount
  // is set to the number listed. QVR_DEVICE_TYPE_INVALID for a mask without
  // any type bit; otherwise 0, also when nothing was found.
  static QVRESULT EnumDevice(uint32_t dwTypeMask, char* pszNameList, uint32_t* pulCount,
                             uint32_t dwReserved = 0);
  // The worker: with pRecords (as many records as EnumDevice has slots) it
  // writes records instead of names and leaves the device map empty.
  static QVRESULT _EnumDevice(uint32_t dwTypeMask, DevEnumInfo* pRecords, char* pszNameList,
                              uint32_t* pulCount, uint32_t dwReserved);
  // Makes, opens and initialises the device of a name that an enumeration
  // listed (a name the map lacks gets one HID enumeration first).
  // QVR_DEVICE_REMOVED for a name that is not there; ulFlags is not used.
  static QVRESULT CreateIDevice(const char* szDevName, uint32_t ulSlotID, uint32_t ulFlags,
                                IDevice** ppDevice);

  // Slots 1-12: the object and the exchange.
  // Card OS version, read with 80 32 00 04 until a non-zero one was read,
  // then kept; the exchange's result (0 when nothing was sent).
  virtual QVRESULT GetCOSVersion(uint16_t* pwVersion) = 0;
  // Destroys the object.
  virtual void Release() = 0;
  // Frees a buffer that an operation of this layer allocated (GenAsymKeyPair)
  // and sets the pointer to null; a null pointer is ignored.
  virtual void FreeBuffer(uint8_t** ppbBuffer) = 0;
  // Closes the device; the object is then only released.
  virtual QVRESULT Uninit() = 0;
  // The transport's device type bit; QVR_NOT_SUPPORTED without a transport.
  virtual QVRESULT GetDevType(uint32_t* pdwType) = 0;
  // Resets the card and writes its answer-to-reset as upper-case hex into
  // szATR, which holds QV_ATR_TEXT_SIZE bytes.
  virtual QVRESULT GetATR(char* szATR) = 0;
  // Takes the command mutex for the calling thread (nests: each successful
  // LockDev needs its UnlockDev).
  virtual QVRESULT LockDev(uint32_t ulTimeOut) = 0;
  virtual QVRESULT UnlockDev() = 0;
  virtual QVRESULT Reserved9() = 0;
  // The device name in upper case into szName (QV_DEV_NAME_SIZE bytes).
  virtual QVRESULT GetDevName(char* szName) = 0;
  virtual QVRESULT GetSlotID(uint32_t* pulSlotID) = 0;
  // One command exchange under the command mutex, with 6Cxx and 61xx handled.
  virtual QVRESULT SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                            uint32_t* pulResponseLen, uint32_t dwTimeMode) = 0;

  // Slots 13-19: device data.
  // Fails on the label, serial number, version and capabilities; stores 0,
  // 0x10000 and 256 when the card does not give the authentication
  // algorithm, total or free space, and returns the free-space query's result.
  virtual QVRESULT GetDevInfo(CARDDEVINFO* pDevInfo) = 0;
  virtual QVRESULT GetAlgCapabilities(uint32_t* pulSymCap, uint32_t* pulAsymCap,
                                      uint32_t* pulHashCap) = 0;
  // QV_INFO_FILE_LEN bytes; with bToCard written to file 0xEF01 first.
  virtual QVRESULT WriteInfoFile(const uint8_t* pbInfo, uint32_t bToCard) = 0;
  // QV_INFO_FILE_LEN bytes; with bFromCard read from file 0xEF01 first.
  virtual QVRESULT ReadInfoFile(uint8_t* pbInfo, uint32_t bFromCard) = 0;
  // 1 to 32 characters.
  virtual QVRESULT SetLabel(const char* szLabel) = 0;
  // szLabel holds QV_LABEL_TEXT_SIZE bytes.
  virtual QVRESULT GetLabel(char* szLabel) = 0;
  // Serial number as 16 or 32 upper-case hex digits; szSN holds
  // QV_SN_TEXT_SIZE bytes.
  virtual QVRESULT GetSN(char* szSN) = 0;

  // Slots 20-30: random numbers, device authentication and PINs.
  virtual QVRESULT GetChallenge(uint8_t* pbRandom, uint8_t bLen) = 0;
  virtual QVRESULT WriteKeyEncrypted(uint32_t ulAlgId, const uint8_t* pbKey, uint32_t ulKeyLen) = 0;
  virtual QVRESULT ChangeDevAuthKey(const uint8_t* pbData, uint32_t ulLen) = 0;
  virtual QVRESULT DevAuth(const uint8_t* pbData, uint32_t ulLen) = 0;
  virtual QVRESULT GetPinTryCounter(uint32_t* pulRemainTries, uint32_t bUser) = 0;
  virtual QVRESULT VerifyPIN(const char* szPIN, uint32_t bUser) = 0;
  virtual QVRESULT GetPINInfo(PININFO* pInfo, uint32_t bUser) = 0;
  // A BOOL, not a result: the login flag of the token in the PIN cache.
  virtual uint32_t IsUserPinVerified() = 0;
  virtual QVRESULT ChangePIN(const char* szOldPIN, const char* szNewPIN, uint32_t bUser) = 0;
  virtual QVRESULT UnlockPIN(const char* szAdminPIN, const char* szNewUserPIN) = 0;
  virtual QVRESULT ClearSecureState() = 0;

  // Slots 31-41: files, applications, containers.
  virtual QVRESULT CreateFile(uint32_t ulKind, uint16_t wFileId, uint32_t ulSize,
                              uint8_t bReadRight, uint8_t bWriteRight, uint32_t bZeroFill) = 0;
  // ulDFAccess and ulCreateRight are accepted and not used by CDevice.
  virtual QVRESULT CreateApp(uint16_t wDFId, uint32_t ulSize, uint32_t ulDFAccess,
                             uint32_t ulCreateRight, const char* szAdminPIN, uint32_t ulAdminTries,
                             const char* szUserPIN, uint32_t ulUserTries) = 0;
  virtual QVRESULT CreateAppFiles(const char* szAdminPIN, uint32_t ulAdminTries,
                                  const char* szUserPIN, uint32_t ulUserTries,
                                  uint32_t bWithFileDir) = 0;
  virtual QVRESULT DeleteApp(uint16_t wDFId) = 0;
  virtual QVRESULT CreateContainerKeyFiles(uint32_t ulIndex, uint32_t bFirstPair,
                                           uint32_t bSecondPair, uint32_t bClearCertFiles) = 0;
  virtual QVRESULT DeleteContainer(uint8_t bIndex) = 0;
  virtual QVRESULT DeleteFile(uint16_t wFileId) = 0;
  virtual QVRESULT SelectFile(uint16_t wFileId) = 0;
  // ulMode 1 plain, 2 secure messaging.
  virtual QVRESULT ReadFile(uint16_t wFileId, uint16_t wOffset, uint8_t* pbData, uint32_t* pulLen,
                            uint32_t ulMode) = 0;
  virtual QVRESULT WriteFile(uint16_t wFileId, uint16_t wOffset, const uint8_t* pbData,
                             uint32_t ulLen, uint32_t ulMode) = 0;
  // *ppbPubKey is allocated by this layer and given back with FreeBuffer.
  virtual QVRESULT GenAsymKeyPair(uint32_t ulAlgId, uint16_t wPubFileId, uint16_t wPriFileId,
                                  uint8_t** ppbPubKey, uint32_t* pulPubKeyLen) = 0;

  // Slots 42-50: RSA and key-file operations.
  virtual QVRESULT Reserved43() = 0;
  // The public-key file's items with two-byte lengths: 138 (RSA-1024), 266
  // (RSA-2048) or 70 (SM2) bytes. A file that holds none of these forms
  // (one never written among them) gives QVR_KEY_NOT_LOADED.
  virtual QVRESULT ExportPublicKey(uint16_t wPubFileId, uint8_t* pbPubKey,
                                   uint32_t* pulPubKeyLen) = 0;
  virtual QVRESULT AsymKeyOperation(uint32_t bPublic, uint32_t ulAlgId, uint16_t wFileId,
                                    const uint8_t* pbData, uint32_t ulLen) = 0;
  // One 128- or 256-byte block; a null pbData signs the value the card
  // holds. A null pbSignature asks for the length.
  virtual QVRESULT RSASignData(uint16_t wPriFileId, const uint8_t* pbData, uint32_t ulLen,
                               uint8_t* pbSignature, uint32_t* pulSignatureLen) = 0;
  // SM2 (a 64-byte signature): the 68-byte card form of the key and a
  // 32-byte e; the card's answer is returned. RSA (128 or 256 bytes): the
  // card form of the key; the recovered block's first ulValueLen bytes must
  // equal pbValue, else QVR_VERIFY_FAILED. VerifyWithKeyFile alike with the
  // key of a public-key file.
  virtual QVRESULT VerifySign(const uint8_t* pbPubKey, uint32_t ulPubKeyLen, const uint8_t* pbValue,
                              uint32_t ulValueLen, const uint8_t* pbSignature,
                              uint32_t ulSignatureLen) = 0;
  virtual QVRESULT VerifyWithKeyFile(uint16_t wPubFileId, const uint8_t* pbData, uint32_t ulLen,
                                     const uint8_t* pbSignature, uint32_t ulSignatureLen) = 0;
  virtual QVRESULT RSAVerify(const uint8_t* pbPubKey, uint32_t ulPubKeyLen, const uint8_t* pbData,
                             uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  // bRSA 1: one 128- or 256-byte block. 0: SM2, whose encryption answers
  // C1 C2 C3 and whose decryption takes C1 C3 C2. Null data or output, or
  // no data, give QVR_INVALID_HANDLE.
  virtual QVRESULT AsymEncrypt(uint16_t wPubFileId, const uint8_t* pbData, uint32_t ulLen,
                               uint8_t* pbOut, uint32_t* pulOutLen, uint32_t bRSA) = 0;
  virtual QVRESULT AsymDecrypt(uint16_t wPriFileId, const uint8_t* pbData, uint32_t ulLen,
                               uint8_t* pbOut, uint32_t* pulOutLen, uint32_t bRSA) = 0;

  // Slots 51-64: session keys, key agreement, symmetric operations.
  // wWrapFileId 0: the key is imported without a wrapping key file.
  virtual QVRESULT ImportSessionKey(uint16_t wWrapFileId, uint32_t ulAlgId, const uint8_t* pbKey,
                                    uint32_t ulKeyLen, uint16_t* pwKeyId) = 0;
  // pbWrapped holds ulWrappedLen bytes; the length the card form implies
  // (from its second byte) must fit in them. *pulKeyLen holds the room of
  // pbKey (which may be null) in and the algorithm's key length out.
  virtual QVRESULT ImportWrappedSessionKey(uint32_t ulAlgId, const uint8_t* pbWrapped,
                                           uint32_t ulWrappedLen, uint8_t* pbKey,
                                           uint32_t* pulKeyLen, uint16_t* pwKeyId) = 0;
  virtual QVRESULT DestroySessionKey(uint16_t wKeyId) = 0;
  // pbValue receives the 32-byte agreement value (capacity ulValueCap),
  // pbTempPubKey the 64-byte temporary public key X || Y.
  virtual QVRESULT GenerateAgreementDataWithECC(uint8_t* pbValue, uint32_t ulValueCap,
                                                uint8_t* pbTempPubKey) = 0;
  // The responder's step. pbSponsorID is the initiator's ID; the command
  // carries 135 bytes and both IDs, at most 255 (longer IDs are refused).
  virtual QVRESULT GenerateAgreementDataAndKeyWithECC(
      uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulAlgByte, uint16_t wPubFileId,
      uint16_t wPriFileId, const uint8_t* pbSponsorPubKey, const uint8_t* pbSponsorTempPubKey,
      uint8_t* pbTempPubKey, const uint8_t* pbID, uint32_t ulIDLen, const uint8_t* pbSponsorID,
      uint32_t ulSponsorIDLen) = 0;
  // The initiator's last step: pbPubKey and pbTempPubKey are the
  // responder's, pbIDA the responder's ID and pbIDB the initiator's own;
  // 167 bytes and both IDs, at most 255. ulValueLen is passed by the callers
  // (32) and not used.
  virtual QVRESULT GenerateKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulAlgByte,
                                      uint16_t wPubFileId, uint16_t wPriFileId,
                                      const uint8_t* pbValue, uint32_t ulValueLen,
                                      const uint8_t* pbPubKey, const uint8_t* pbTempPubKey,
                                      const uint8_t* pbIDA, uint32_t ulIDALen, const uint8_t* pbIDB,
                                      uint32_t ulIDBLen) = 0;
  // ulMode 1 CBC with an IV, 2 ECB without.
  virtual QVRESULT EncryptInit(uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                               uint32_t ulIVLen) = 0;
  // Whole 8-byte blocks; the card keeps the chaining value between updates.
  // The output must have room for all of the input before anything is sent.
  virtual QVRESULT EncryptUpdate(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen,
                                 uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  // 1 to 192 bytes, a multiple of 16, in the card's OFB keystream form: a
  // 16-byte IV starts the stream, none goes on from where the last ended.
  virtual QVRESULT SymmetricCrypt(uint16_t wKeyId, uint32_t bEncrypt, const uint8_t* pbIV,
                                  uint32_t ulIVLen, const uint8_t* pbIn, uint32_t ulInLen,
                                  uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual QVRESULT DecryptInit(uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                               uint32_t ulIVLen) = 0;
  virtual QVRESULT DecryptUpdate(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen,
                                 uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual QVRESULT Reserved63() = 0;
  virtual QVRESULT Reserved64() = 0;
  virtual QVRESULT Reserved65() = 0;

  // Slots 65-68: the card digest.
  virtual QVRESULT Digest(uint32_t ulHashAlg, const uint8_t* pbData, uint32_t ulLen,
                          uint8_t* pbDigest, uint32_t* pulDigestLen) = 0;
  virtual QVRESULT DigestInit(uint32_t ulHashAlg) = 0;
  virtual QVRESULT DigestUpdate(const uint8_t* pbData, uint32_t ulLen) = 0;
  // A null pbDigest asks for the length; the digest must fit *pulDigestLen.
  virtual QVRESULT DigestFinal(const uint8_t* pbData, uint8_t bLen, uint8_t* pbDigest,
                               uint32_t* pulDigestLen) = 0;

  // Slots 69-76: external keys and ECC.
  // The card's cipher text C1 C2 C3, 96 + ulPlainLen bytes (at most 256).
  virtual QVRESULT ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbPlain,
                                 uint32_t ulPlainLen, uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  // The result is ulInLen bytes; ulOutCap is the capacity of pbOut.
  virtual QVRESULT ExtRSAPubKeyOperation(const uint8_t* pbPubKey, uint32_t ulPubKeyLen,
                                         const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                         uint32_t ulOutCap) = 0;
  virtual QVRESULT ExtRSAPriKeyOperation(const uint8_t* pbPriKey, uint32_t ulPriKeyLen,
                                         const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                         uint32_t ulOutCap) = 0;
  // A CipherLen of at most 256; Cipher holds that many bytes.
  virtual QVRESULT EccDecrypt(uint16_t wPriFileId, const ECCCIPHERBLOB* pCipher, uint8_t* pbPlain,
                              uint32_t* pulPlainLen) = 0;
  // pbHash holds ulHashLen (32) bytes; pbSignature receives r || s (64 bytes).
  virtual QVRESULT EccSignData(uint16_t wPriFileId, const uint8_t* pbHash, uint32_t ulHashLen,
                               uint8_t* pbSignature) = 0;
  virtual QVRESULT ExtEccSign(const uint8_t* pbPriKey, uint32_t ulPriKeyLen, const uint8_t* pbHash,
                              uint32_t ulHashLen, uint8_t* pbSignature) = 0;
  virtual QVRESULT ExtECCDecrypt(const uint8_t* pbPriKey, uint32_t ulPriKeyLen, const uint8_t* pbC1,
                                 uint32_t ulC1Len, const uint8_t* pbC2, uint32_t ulC2Len,
                                 const uint8_t* pbC3, uint32_t ulC3Len, uint8_t* pbPlain,
                                 uint32_t* pulPlainLen) = 0;
  virtual QVRESULT Reserved77() = 0;

  // Slots 77-87: more files, space, the builder.
  virtual QVRESULT GetCurrentDFFid(uint16_t* pwFileId) = 0;
  // ulSelector 0, 1 or 2 (P1 of 80 34); the builder parses the reply.
  virtual QVRESULT GetFileInfo(QVFILEINFO* pInfo, uint32_t ulSelector) = 0;
  // A new RSA pair read out whole (n, d, p, q, dp, dq, qinv, e; 596 or 1172
  // bytes); d is computed here when the card keeps it. A null pbKey asks for
  // the length and sends nothing.
  virtual QVRESULT GenExtRSAKey(uint32_t ulBits, uint8_t* pbKey, uint32_t* pulKeyLen) = 0;
  virtual QVRESULT CreateCert(uint16_t wFileId, uint32_t ulSize) = 0;
  virtual QVRESULT DeleteFileEx(uint16_t wFileId) = 0;
  virtual QVRESULT GetTotalSpace(uint32_t* pulTotal) = 0;
  virtual QVRESULT GetAvailableRoom(uint32_t* pulFree) = 0;
  virtual QVRESULT EraseDF() = 0;
  virtual QVRESULT CreateDataFile(uint16_t wFileId, uint32_t ulSize) = 0;
  virtual QVRESULT RSAKeyFileOperation(uint16_t wFileId, const uint8_t* pbIn, uint32_t ulInLen,
                                       uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  // The builder chosen at open; null before.
  virtual ICommandBuilder* GetCommandBuilder() = 0;
};

class CDevice : public IDevice {
 public:
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  // The open sequence, in this order; the factory destroys the object when
  // either fails. The open mode is accepted and not used.
  QVRESULT OpenDevice(const char* szDevName, uint32_t ulSlotID, uint32_t ulOpenMode);
  QVRESULT InitCommandBuilder();

  // The name as it was given to the open (paths are case-sensitive here, so
  // this copy, never the upper-cased one, is the one to reopen by).
  const char* GetOpenName() const { return m_szOpenName; }

  // The command-mutex name of a device name: SM3 of "QV_UKEY_MUTEX_" and the
  // upper-cased name, as 64 upper-case hex digits. Every process that opens
  // a token by any letter case of its name uses the same mutex.
  static QVRESULT _FormatDeviceMutexName(const char* szDevName, char* szMutexName, uint32_t ulSize);
  static constexpr uint32_t kDeviceMutexNameSize = 65;

  // The object and the exchange.
  QVRESULT GetCOSVersion(uint16_t* pwVersion) override;
  void Release() override;
  void FreeBuffer(uint8_t** ppbBuffer) override;
  QVRESULT Uninit() override;
  QVRESULT GetDevType(uint32_t* pdwType) override;
  QVRESULT GetATR(char* szATR) override;
  QVRESULT LockDev(uint32_t ulTimeOut) override;
  QVRESULT UnlockDev() override;
  QVRESULT Reserved9() override;
  QVRESULT GetDevName(char* szName) override;
  QVRESULT GetSlotID(uint32_t* pulSlotID) override;
  QVRESULT SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                    uint32_t* pulResponseLen, uint32_t dwTimeMode) override;

  // Device data (DeviceData.cpp).
  QVRESULT GetDevInfo(CARDDEVINFO* pDevInfo) override;
  QVRESULT GetAlgCapabilities(uint32_t* pulSymCap, uint32_t* pulAsymCap,
                              uint32_t* pulHashCap) override;
  QVRESULT WriteInfoFile(const uint8_t* pbInfo, uint32_t bToCard) override;
  QVRESULT ReadInfoFile(uint8_t* pbInfo, uint32_t bFromCard) override;
  QVRESULT SetLabel(const char* szLabel) override;
  QVRESULT GetLabel(char* szLabel) override;
  QVRESULT GetSN(char* szSN) override;
  QVRESULT GetTotalSpace(uint32_t* pulTotal) override;
  QVRESULT GetAvailableRoom(uint32_t* pulFree) override;

  // Random numbers, PINs and device authentication (DevicePin.cpp).
  // GetChallenge: 00 84 00 00 n; a reply shorter than n is refused.
  QVRESULT GetChallenge(uint8_t* pbRandom, uint8_t bLen) override;
  QVRESULT ChangeDevAuthKey(const uint8_t* pbData, uint32_t ulLen) override;
  QVRESULT DevAuth(const uint8_t* pbData, uint32_t ulLen) override;
  QVRESULT GetPinTryCounter(uint32_t* pulRemainTries, uint32_t bUser) override;
  QVRESULT VerifyPIN(const char* szPIN, uint32_t bUser) override;
  QVRESULT GetPINInfo(PININFO* pInfo, uint32_t bUser) override;
  uint32_t IsUserPinVerified() override;
  QVRESULT ChangePIN(const char* szOldPIN, const char* szNewPIN, uint32_t bUser) override;
  QVRESULT UnlockPIN(const char* szAdminPIN, const char* szNewUserPIN) override;
  QVRESULT ClearSecureState() override;

  // Files, applications and containers (DeviceFile.cpp); the information
  // file's WriteInfoFile and ReadInfoFile live there too.
  QVRESULT CreateFile(uint32_t ulKind, uint16_t wFileId, uint32_t ulSize, uint8_t bReadRight,
                      uint8_t bWriteRight, uint32_t bZeroFill) override;
  QVRESULT CreateApp(uint16_t wDFId, uint32_t ulSize, uint32_t ulDFAccess, uint32_t ulCreateRight,
                     const char* szAdminPIN, uint32_t ulAdminTries, const char* szUserPIN,
                     uint32_t ulUserTries) override;
  QVRESULT CreateAppFiles(const char* szAdminPIN, uint32_t ulAdminTries, const char* szUserPIN,
                          uint32_t ulUserTries, uint32_t bWithFileDir) override;
  QVRESULT DeleteApp(uint16_t wDFId) override;
  QVRESULT CreateContainerKeyFiles(uint32_t ulIndex, uint32_t bFirstPair, uint32_t bSecondPair,
                                   uint32_t bClearCertFiles) override;
  QVRESULT DeleteContainer(uint8_t bIndex) override;
  QVRESULT DeleteFile(uint16_t wFileId) override;
  QVRESULT SelectFile(uint16_t wFileId) override;
  QVRESULT ReadFile(uint16_t wFileId, uint16_t wOffset, uint8_t* pbData, uint32_t* pulLen,
                    uint32_t ulMode) override;
  QVRESULT WriteFile(uint16_t wFileId, uint16_t wOffset, const uint8_t* pbData, uint32_t ulLen,
                     uint32_t ulMode) override;
  QVRESULT GetCurrentDFFid(uint16_t* pwFileId) override;
  QVRESULT GetFileInfo(QVFILEINFO* pInfo, uint32_t ulSelector) override;
  QVRESULT CreateCert(uint16_t wFileId, uint32_t ulSize) override;
  QVRESULT DeleteFileEx(uint16_t wFileId) override;
  QVRESULT EraseDF() override;
  QVRESULT CreateDataFile(uint16_t wFileId, uint32_t ulSize) override;

  // Key pairs and the RSA operations (DeviceKeys.cpp). The operations of
  // this and the next two groups send several commands in turn (a key
  // chosen and then data, a chain of pieces); they rely on the caller's
  // per-token lock to keep them together, and the object's learnt command
  // forms, digest and work buffers let one thread at a time use them.
  QVRESULT GenAsymKeyPair(uint32_t ulAlgId, uint16_t wPubFileId, uint16_t wPriFileId,
                          uint8_t** ppbPubKey, uint32_t* pulPubKeyLen) override;
  QVRESULT ExportPublicKey(uint16_t wPubFileId, uint8_t* pbPubKey, uint32_t* pulPubKeyLen) override;
  QVRESULT AsymKeyOperation(uint32_t bPublic, uint32_t ulAlgId, uint16_t wFileId,
                            const uint8_t* pbData, uint32_t ulLen) override;
  QVRESULT RSASignData(uint16_t wPriFileId, const uint8_t* pbData, uint32_t ulLen,
                       uint8_t* pbSignature, uint32_t* pulSignatureLen) override;
  QVRESULT VerifySign(const uint8_t* pbPubKey, uint32_t ulPubKeyLen, const uint8_t* pbValue,
                      uint32_t ulValueLen, const uint8_t* pbSignature,
                      uint32_t ulSignatureLen) override;
  QVRESULT VerifyWithKeyFile(uint16_t wPubFileId, const uint8_t* pbData, uint32_t ulLen,
                             const uint8_t* pbSignature, uint32_t ulSignatureLen) override;
  QVRESULT RSAVerify(const uint8_t* pbPubKey, uint32_t ulPubKeyLen, const uint8_t* pbData,
                     uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  QVRESULT AsymEncrypt(uint16_t wPubFileId, const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut,
                       uint32_t* pulOutLen, uint32_t bRSA) override;
  QVRESULT AsymDecrypt(uint16_t wPriFileId, const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut,
                       uint32_t* pulOutLen, uint32_t bRSA) override;
  QVRESULT ExtRSAPubKeyOperation(const uint8_t* pbPubKey, uint32_t ulPubKeyLen, const uint8_t* pbIn,
                                 uint32_t ulInLen, uint8_t* pbOut, uint32_t ulOutCap) override;
  QVRESULT ExtRSAPriKeyOperation(const uint8_t* pbPriKey, uint32_t ulPriKeyLen, const uint8_t* pbIn,
                                 uint32_t ulInLen, uint8_t* pbOut, uint32_t ulOutCap) override;
  QVRESULT GenExtRSAKey(uint32_t ulBits, uint8_t* pbKey, uint32_t* pulKeyLen) override;
  QVRESULT RSAKeyFileOperation(uint16_t wFileId, const uint8_t* pbIn, uint32_t ulInLen,
                               uint8_t* pbOut, uint32_t* pulOutLen) override;

  // SM2 and key agreement (DeviceEcc.cpp).
  QVRESULT GenerateAgreementDataWithECC(uint8_t* pbValue, uint32_t ulValueCap,
                                        uint8_t* pbTempPubKey) override;
  QVRESULT GenerateAgreementDataAndKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen,
                                              uint32_t ulAlgByte, uint16_t wPubFileId,
                                              uint16_t wPriFileId, const uint8_t* pbSponsorPubKey,
                                              const uint8_t* pbSponsorTempPubKey,
                                              uint8_t* pbTempPubKey, const uint8_t* pbID,
                                              uint32_t ulIDLen, const uint8_t* pbSponsorID,
                                              uint32_t ulSponsorIDLen) override;
  QVRESULT GenerateKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulAlgByte,
                              uint16_t wPubFileId, uint16_t wPriFileId, const uint8_t* pbValue,
                              uint32_t ulValueLen, const uint8_t* pbPubKey,
                              const uint8_t* pbTempPubKey, const uint8_t* pbIDA, uint32_t ulIDALen,
                              const uint8_t* pbIDB, uint32_t ulIDBLen) override;
  QVRESULT ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbPlain,
                         uint32_t ulPlainLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  QVRESULT EccDecrypt(uint16_t wPriFileId, const ECCCIPHERBLOB* pCipher, uint8_t* pbPlain,
                      uint32_t* pulPlainLen) override;
  QVRESULT EccSignData(uint16_t wPriFileId, const uint8_t* pbHash, uint32_t ulHashLen,
                       uint8_t* pbSignature) override;
  QVRESULT ExtEccSign(const uint8_t* pbPriKey, uint32_t ulPriKeyLen, const uint8_t* pbHash,
                      uint32_t ulHashLen, uint8_t* pbSignature) override;
  QVRESULT ExtECCDecrypt(const uint8_t* pbPriKey, uint32_t ulPriKeyLen, const uint8_t* pbC1,
                         uint32_t ulC1Len, const uint8_t* pbC2, uint32_t ulC2Len,
                         const uint8_t* pbC3, uint32_t ulC3Len, uint8_t* pbPlain,
                         uint32_t* pulPlainLen) override;

  // Session keys, the symmetric commands and the card digest
  // (DeviceSession.cpp).
  QVRESULT WriteKeyEncrypted(uint32_t ulAlgId, const uint8_t* pbKey, uint32_t ulKeyLen) override;
  QVRESULT ImportSessionKey(uint16_t wWrapFileId, uint32_t ulAlgId, const uint8_t* pbKey,
                            uint32_t ulKeyLen, uint16_t* pwKeyId) override;
  QVRESULT ImportWrappedSessionKey(uint32_t ulAlgId, const uint8_t* pbWrapped,
                                   uint32_t ulWrappedLen, uint8_t* pbKey, uint32_t* pulKeyLen,
                                   uint16_t* pwKeyId) override;
  QVRESULT DestroySessionKey(uint16_t wKeyId) override;
  QVRESULT EncryptInit(uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                       uint32_t ulIVLen) override;
  QVRESULT EncryptUpdate(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                         uint32_t* pulOutLen) override;
  QVRESULT SymmetricCrypt(uint16_t wKeyId, uint32_t bEncrypt, const uint8_t* pbIV, uint32_t ulIVLen,
                          const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                          uint32_t* pulOutLen) override;
  QVRESULT DecryptInit(uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                       uint32_t ulIVLen) override;
  QVRESULT DecryptUpdate(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                         uint32_t* pulOutLen) override;
  QVRESULT Digest(uint32_t ulHashAlg, const uint8_t* pbData, uint32_t ulLen, uint8_t* pbDigest,
                  uint32_t* pulDigestLen) override;
  QVRESULT DigestInit(uint32_t ulHashAlg) override;
  QVRESULT DigestUpdate(const uint8_t* pbData, uint32_t ulLen) override;
  QVRESULT DigestFinal(const uint8_t* pbData, uint8_t bLen, uint8_t* pbDigest,
                       uint32_t* pulDigestLen) override;
  // The symmetric data command (80 A2) in the form the card takes, learnt
  // at its first use: one chunk, at most GetMaxTransferLen() bytes, answered
  // with as many. The output's room is checked before anything is sent.
  virtual QVRESULT CryptData(uint8_t bKeyId, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                             uint32_t* pulOutLen);

  // The reserved slots and the builder.
  QVRESULT Reserved43() override;
  QVRESULT Reserved63() override;
  QVRESULT Reserved64() override;
  QVRESULT Reserved65() override;
  QVRESULT Reserved77() override;
  ICommandBuilder* GetCommandBuilder() override;

 protected:
  CDevice();
  // Releases what this thread holds of the command mutex and closes it; does
  // not call Close (a transport closes its own handle in its destructor).
  ~CDevice() override;

  // Transport hooks.
  // 0 when the transport is ready for commands; the open returns any other
  // code unchanged.
  virtual QVRESULT Open(const char* szDevName) = 0;
  // Releases the transport; the result is not looked at.
  virtual QVRESULT Close() = 0;
  // One exchange: *pulResponseLen holds the capacity in and the data bytes
  // received out (status word excluded). 0 for 9000, 0xC0000000 | SW for any
  // other status word (the length still counts the data that came), an
  // internal code for a transport failure. A command whose first four bytes
  // are zero is a raw request, answered with the answer-to-reset.
  virtual QVRESULT __SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                              uint32_t* pulResponseLen, uint32_t dwTimeMode) = 0;
  // Largest data length of one command.
  virtual uint32_t GetMaxTransferLen();

  // A buffer that FreeBuffer takes back (zeroed; wiped when freed). Null when
  // there is no memory.
  static uint8_t* AllocBuffer(uint32_t ulLen);

  // The command mutex held for the life of the object, so that a challenge
  // and the protected command that uses it are never parted by another
  // thread's or process's exchange (which would replace the card's pending
  // challenge and burn a PIN try).
  class CCommandHold {
   public:
    explicit CCommandHold(CDevice& device)
        : m_device(device), m_rv(device.LockDev(QV_COMMAND_LOCK_TIMEOUT)) {}
    ~CCommandHold() {
      if (m_rv == QVR_OK) m_device.UnlockDev();
    }
    CCommandHold(const CCommandHold&) = delete;
    CCommandHold& operator=(const CCommandHold&) = delete;
    // The LockDev result: 0 when the mutex is held.
    QVRESULT Result() const { return m_rv; }

   private:
    CDevice& m_device;
    const QVRESULT m_rv;
  };

  // PIN helpers (DevicePin.cpp).
  // The admin pre-check: ulPinType 0 admin, 1 user; QVR_PIN_LOCKED when no
  // try is left or the counters are inconsistent. The tries left go to
  // pulRemain when it is given.
  QVRESULT _CheckPINLocked(uint32_t ulPinType, uint32_t* pulRemain);
  QVRESULT _VerifyPIN(const char* szPIN, uint32_t bUser);
  // Appends the secure-messaging MAC (key and IV 16 and 8 bytes) to the
  // command in pbCommand: a 5-byte header whose Lc is the data length, then
  // the data. Lc grows by 4 and *pulCommandLen with it; ulCapacity is
  // pbCommand's size. QVR_INVALID_PARAM when the command is malformed or
  // would not fit.
  static QVRESULT _CalculateMAC(uint8_t* pbCommand, uint32_t* pulCommandLen, uint32_t ulCapacity,
                                const uint8_t* pbKey, const uint8_t* pbIV);
  // Forgets the user login of this token in the PIN cache (every process).
  // Never called with the command mutex held by the caller's operation.
  void _ForgetLogin();

  // File helpers (DeviceFile.cpp). They work on the card's current DF and EF.
  QVRESULT _CreateFile(uint16_t wFileId, const QVCREATEFILEPARAM& param);
  // Reads *pbLen (1 to 255) bytes at wOffset of the current EF; *pbLen gets
  // the bytes read. A reply longer than asked is refused (QVR_DATA_ERROR),
  // in mode 2 also one whose data part is not a multiple of 8 or whose MAC
  // does not match (checked before anything is deciphered).
  QVRESULT _ReadBinary(uint16_t wOffset, uint8_t* pbData, uint8_t* pbLen, uint32_t ulMode);
  // Writes up to 255 bytes (mode 2: 247, so that the enciphered data and
  // its MAC fit one command).
  QVRESULT _UpdateBinary(uint16_t wOffset, const uint8_t* pbData, uint32_t ulLen, uint32_t ulMode);
  // ulLen bytes from wOffset of the current EF, in 240-byte reads and the
  // remainder; *pulRead gets the bytes read. A 6B00 on a whole block ends
  // the read with 0 and what was read; on the remainder it is a failure.
  QVRESULT _ReadFileBlocks(uint16_t wOffset, uint8_t* pbData, uint32_t ulLen, uint32_t* pulRead,
                           uint32_t ulMode);
  // ulLen bytes at wOffset of the current EF in 240-byte writes and the
  // remainder; the first failure ends it.
  QVRESULT _WriteFileBlocks(uint16_t wOffset, const uint8_t* pbData, uint32_t ulLen,
                            uint32_t ulMode);
  // The whole current EF into a buffer made with AllocBuffer (freed with
  // FreeBuffer); a size the card reports of 0 or above QV_MAX_WHOLE_FILE_LEN
  // is refused before anything is allocated. On failure *ppbData is null.
  QVRESULT _ReadBinaryAfterSelectFile(uint8_t** ppbData, uint32_t* pulLen, uint32_t ulMode);
  // Selects the file and writes ulSize bytes of bFill from its start;
  // QVR_DATA_LEN_RANGE before anything is written when the file is smaller.
  QVRESULT _ZeroBinary(uint16_t wFileId, uint32_t ulSize, uint8_t bFill, uint32_t ulMode);
  QVRESULT _WriteKey(const QVAPPKEYRECORD& record);
  // The seven key records of a new application (tries 1 to 15 each).
  QVRESULT LoadSafeAppKeys(const char* szAdminPIN, uint32_t ulAdminLen, const char* szUserPIN,
                           uint32_t ulUserLen, uint8_t bAdminTries, uint8_t bUserTries);
  // The current EF's size from its file information (selector 1).
  QVRESULT _GetCurrentFileSize(uint32_t* pulSize);

  // Upper-cased name given at open (GetDevName), and the name as given.
  char m_szDevName[QV_DEV_NAME_SIZE];
  char m_szOpenName[QV_DEV_NAME_SIZE];
  QVHANDLE m_hDevMutex;
  uint32_t m_ulSlotID;
  uint32_t m_ulDigestAlg;  // hash id of the card digest in progress
  uint32_t m_bClosed;      // 1 after Uninit
  uint8_t m_InfoFile[QV_INFO_FILE_LEN];
  // Work buffers of CryptData: GetMaxTransferLen() + 16 bytes each, made with
  // AllocBuffer on first use, freed by Uninit and the destructor.
  uint8_t* m_pbCmdBuf;
  uint8_t* m_pbRespBuf;
  uint32_t m_ulWorkBufLen;             // the size of each, once made
  uint32_t m_ulEccSignForm;            // 3 not yet known, 1 the 00 CB form, 2 the 80 CA form
  int32_t m_lCryptDataForm;            // -1 not yet known, 1 P1 81 with the key id, 0 P1 01
  uint16_t m_wCOSVersion;              // 0 until read
  ICommandBuilder* m_pCommandBuilder;  // not owned
  uint32_t m_bPinLockPreCheck;         // 1: admin PIN operations check the tries first

 private:
  static bool _CreateDeviceMutex(const char* szDevName, QVHANDLE* phMutex);
  // Releases every level of the command mutex that the calling thread holds
  // through this object.
  void ReleaseHeldLocks();
  void CloseDeviceMutex();
  void FreeWorkBuffers();
  // One exchange through the transport with the response length checked
  // against the capacity it was given.
  QVRESULT Exchange(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                    uint32_t* pulResponseLen, uint32_t dwTimeMode);
  QVRESULT _GetSNInfo(char* szOut, uint32_t bHex);

  // The object's hold on the command mutex: the thread that holds it through
  // this object and how many levels. Only one thread can hold the mutex, so
  // one owner and one depth describe every thread; only the owner changes
  // the depth.
  std::atomic<std::thread::id> m_lockOwner;
  uint32_t m_dwLockDepth;
};
