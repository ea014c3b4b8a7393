#pragma once
// ISession: one PKCS#11 session opened on a token, as the sibling PKCS#11
// module calls it for its C_ functions; CSession is its implementation. The
// token makes its sessions (through the token parts, core/token/TokenParts.h),
// keeps them in its session list, tells them the login state and deletes
// them when they close. The module turns handles into sessions and objects
// through the token manager and calls the operations here directly.
//
// Results are PKCS#11 values (CK_RV) or, where the operations say so, core
// codes (QVR_*) that the module converts; the two are not unified.
//
// The operations come in a fixed order (the slot order the sibling modules
// share); new ones go at the end.
//
// A session has no lock: the callers serialise the calls of a token under
// the token manager's API lock, and one session is never used by two
// threads at once. Objects found by a search or used by an operation are
// held by handle or by reference, so that another session destroying them,
// or a rebuild of the token's object list, never leaves a dangling pointer.

#include <cstdint>
#include <vector>

#include "core/object/Pkcs11Types.h"
#include "platform/SecureBuffer.h"

class IToken;
class IObject;
class IKey;
class IHash;
class IDevice;

// What GetSessionInfo reports: the PKCS#11 CK_SESSION_INFO with 4-byte
// fields.
struct QV_SESSION_INFO {
  uint32_t slotID;
  uint32_t state;  // CKS_*
  uint32_t flags;  // CKF_RW_SESSION, CKF_SERIAL_SESSION
  uint32_t ulDeviceError;
};
static_assert(sizeof(QV_SESSION_INFO) == 16);

class ISession {
 public:
  // A new session of the token, owned by the caller. A null token
  // CKR_ARGUMENTS_BAD; no memory QVR_NO_MEMORY with *ppSession null.
  static uint32_t CreateISession(IToken* pToken, ISession** ppSession);

  // The token deletes a session when it closes.
  virtual ~ISession() = default;
  virtual uint32_t IsValid() = 0;
  virtual IToken* GetToken() = 0;
  virtual uint32_t GetSlotID() = 0;
  // A new user PIN set with the security officer's PIN this session kept at
  // its security officer login.
  virtual uint32_t InitPIN(const char* pPIN, uint32_t ulPINLen) = 0;
  virtual uint32_t SetPIN(const char* pOldPIN, uint32_t ulOldLen, const char* pNewPIN, uint32_t ulNewLen) = 0;
  virtual uint32_t Initialize(uint32_t dwFlags, void* pApplication, void* pNotify) = 0;
  virtual uint32_t GetSessionInfo(QV_SESSION_INFO* pInfo) = 0;
  // Not offered: CKR_FUNCTION_NOT_SUPPORTED whatever they are given.
  virtual uint32_t GetOperationState(uint8_t* pbState, uint32_t* pulLen) = 0;
  virtual uint32_t SetOperationState(const uint8_t* pbState, uint32_t ulLen, IObject* pEncKey,
                                     IObject* pAuthKey) = 0;
  // ulUserType: CKU_SO 0, CKU_USER 1.
  virtual uint32_t Login(uint32_t ulUserType, const char* pPIN, uint32_t ulPINLen) = 0;
  virtual uint32_t Logout() = 0;
  // 0 public, 1 user, 2 security officer: the token's login state.
  virtual uint32_t SetSessionState(uint32_t dwLoginState) = 0;

  // Objects and search.
  virtual uint32_t CreateObject(CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phObject) = 0;
  virtual uint32_t CopyObject(IObject* pSource, CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phObject) = 0;
  virtual uint32_t DestroyObject(IObject* pObject) = 0;
  virtual uint32_t FindObjectsInit(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;
  virtual uint32_t FindObjects(uint32_t* phObjects, uint32_t ulMaxCount, uint32_t* pulCount) = 0;
  virtual uint32_t FindObjectsFinal() = 0;
  virtual uint32_t GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;
  virtual uint32_t SetAttributeValue(IObject* pObject, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) = 0;

  // Encryption and decryption; a null output asks for the length.
  virtual uint32_t EncryptInit(const CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  virtual uint32_t Encrypt(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t EncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t DecryptInit(const CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  virtual uint32_t Decrypt(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t DecryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t DigestEncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut,
                                       uint32_t* pulOutLen) = 0;
  virtual uint32_t DecryptDigestUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut,
                                       uint32_t* pulOutLen) = 0;
  virtual uint32_t SignEncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t DecryptVerifyUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut,
                                       uint32_t* pulOutLen) = 0;

  // Key management.
  virtual uint32_t GenerateKey(const CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pTemplate, uint32_t ulCount,
                               uint32_t* phKey) = 0;
  virtual uint32_t GenerateKeyPair(const CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicTemplate,
                                   uint32_t ulPublicCount, CK_ATTRIBUTE* pPrivateTemplate, uint32_t ulPrivateCount,
                                   uint32_t* phPublicKey, uint32_t* phPrivateKey) = 0;
  virtual uint32_t WrapKey(const CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, uint8_t* pbOut,
                           uint32_t* pulOutLen) = 0;
  virtual uint32_t UnwrapKey(const CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, const uint8_t* pbWrapped,
                             uint32_t ulWrappedLen, CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phKey) = 0;
  virtual uint32_t DeriveKey(const CK_MECHANISM* pMechanism, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate,
                             uint32_t ulCount, uint32_t* phKey) = 0;

  // Digests, signatures and MACs.
  virtual uint32_t DigestInit(const CK_MECHANISM* pMechanism) = 0;
  virtual uint32_t Digest(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t DigestUpdate(const uint8_t* pbPart, uint32_t ulLen) = 0;
  virtual uint32_t DigestKey(IObject* pKey) = 0;
  virtual uint32_t DigestFinal(uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  virtual uint32_t SignInit(const CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  virtual uint32_t Sign(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbSignature, uint32_t* pulSignatureLen) = 0;
  virtual uint32_t SignUpdate(const uint8_t* pbPart, uint32_t ulLen) = 0;
  virtual uint32_t SignFinal(uint8_t* pbSignature, uint32_t* pulSignatureLen) = 0;
  virtual uint32_t SignRecoverInit(const CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  virtual uint32_t SignRecover(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbSignature,
                               uint32_t* pulSignatureLen) = 0;
  virtual uint32_t VerifyInit(const CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  virtual uint32_t Verify(const uint8_t* pbData, uint32_t ulLen, const uint8_t* pbSignature,
                          uint32_t ulSignatureLen) = 0;
  virtual uint32_t VerifyUpdate(const uint8_t* pbPart, uint32_t ulLen) = 0;
  virtual uint32_t VerifyFinal(const uint8_t* pbSignature, uint32_t ulSignatureLen) = 0;
  virtual uint32_t VerifyRecoverInit(const CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  virtual uint32_t VerifyRecover(const uint8_t* pbSignature, uint32_t ulSignatureLen, uint8_t* pbData,
                                 uint32_t* pulDataLen) = 0;

  virtual uint32_t SwitchToCurrentApp(uint32_t bForce) = 0;
  // The token manager's handle of the session (0 when its table was full).
  virtual uint32_t GetHandle() = 0;
  // The token's device went: from now on the session reports the device
  // removed (ulDeviceError 1).
  virtual void MarkDeviceRemoved() = 0;
};

namespace QVK640 {

class CSession final : public ISession {
 public:
  // Takes a reference on the token and a handle from the token manager.
  explicit CSession(IToken* pToken);
  // Ends every operation, deletes the session's objects, gives the handle
  // back and, last, the token reference.
  ~CSession() override;
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  uint32_t IsValid() override { return 1; }
  IToken* GetToken() override { return m_pToken; }
  uint32_t GetSlotID() override { return m_info.slotID; }
  uint32_t InitPIN(const char* pPIN, uint32_t ulPINLen) override;
  uint32_t SetPIN(const char* pOldPIN, uint32_t ulOldLen, const char* pNewPIN, uint32_t ulNewLen) override;
  uint32_t Initialize(uint32_t dwFlags, void* pApplication, void* pNotify) override;
  uint32_t GetSessionInfo(QV_SESSION_INFO* pInfo) override;
  uint32_t GetOperationState(uint8_t* pbState, uint32_t* pulLen) override;
  uint32_t SetOperationState(const uint8_t* pbState, uint32_t ulLen, IObject* pEncKey, IObject* pAuthKey) override;
  uint32_t Login(uint32_t ulUserType, const char* pPIN, uint32_t ulPINLen) override;
  uint32_t Logout() override;
  uint32_t SetSessionState(uint32_t dwLoginState) override;

  uint32_t CreateObject(CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phObject) override;
  uint32_t CopyObject(IObject* pSource, CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phObject) override;
  uint32_t DestroyObject(IObject* pObject) override;
  uint32_t FindObjectsInit(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t FindObjects(uint32_t* phObjects, uint32_t ulMaxCount, uint32_t* pulCount) override;
  uint32_t FindObjectsFinal() override;
  uint32_t GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;
  uint32_t SetAttributeValue(IObject* pObject, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;

  uint32_t EncryptInit(const CK_MECHANISM* pMechanism, IObject* pKey) override;
  uint32_t Encrypt(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t EncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t DecryptInit(const CK_MECHANISM* pMechanism, IObject* pKey) override;
  uint32_t Decrypt(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t DecryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t DigestEncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t DecryptDigestUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t SignEncryptUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t DecryptVerifyUpdate(const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;

  uint32_t GenerateKey(const CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pTemplate, uint32_t ulCount,
                       uint32_t* phKey) override;
  uint32_t GenerateKeyPair(const CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicTemplate, uint32_t ulPublicCount,
                           CK_ATTRIBUTE* pPrivateTemplate, uint32_t ulPrivateCount, uint32_t* phPublicKey,
                           uint32_t* phPrivateKey) override;
  uint32_t WrapKey(const CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, uint8_t* pbOut,
                   uint32_t* pulOutLen) override;
  uint32_t UnwrapKey(const CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, const uint8_t* pbWrapped,
                     uint32_t ulWrappedLen, CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* phKey) override;
  uint32_t DeriveKey(const CK_MECHANISM* pMechanism, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, uint32_t ulCount,
                     uint32_t* phKey) override;

  uint32_t DigestInit(const CK_MECHANISM* pMechanism) override;
  uint32_t Digest(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t DigestUpdate(const uint8_t* pbPart, uint32_t ulLen) override;
  uint32_t DigestKey(IObject* pKey) override;
  uint32_t DigestFinal(uint8_t* pbOut, uint32_t* pulOutLen) override;
  uint32_t SignInit(const CK_MECHANISM* pMechanism, IObject* pKey) override;
  uint32_t Sign(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbSignature, uint32_t* pulSignatureLen) override;
  uint32_t SignUpdate(const uint8_t* pbPart, uint32_t ulLen) override;
  uint32_t SignFinal(uint8_t* pbSignature, uint32_t* pulSignatureLen) override;
  uint32_t SignRecoverInit(const CK_MECHANISM* pMechanism, IObject* pKey) override;
  uint32_t SignRecover(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbSignature,
                       uint32_t* pulSignatureLen) override;
  uint32_t VerifyInit(const CK_MECHANISM* pMechanism, IObject* pKey) override;
  uint32_t Verify(const uint8_t* pbData, uint32_t ulLen, const uint8_t* pbSignature,
                  uint32_t ulSignatureLen) override;
  uint32_t VerifyUpdate(const uint8_t* pbPart, uint32_t ulLen) override;
  uint32_t VerifyFinal(const uint8_t* pbSignature, uint32_t ulSignatureLen) override;
  uint32_t VerifyRecoverInit(const CK_MECHANISM* pMechanism, IObject* pKey) override;
  uint32_t VerifyRecover(const uint8_t* pbSignature, uint32_t ulSignatureLen, uint8_t* pbData,
                         uint32_t* pulDataLen) override;

  uint32_t SwitchToCurrentApp(uint32_t bForce) override;
  uint32_t GetHandle() override { return m_hSession; }
  void MarkDeviceRemoved() override { m_info.ulDeviceError = 1; }

  // The kept security officer PIN: padded (PKCS#5, 8-byte blocks) and
  // enciphered under a two-key triple-DES key from the card's challenge.
  // QVR_DATA_ERROR without a device or for more than 16 bytes.
  uint32_t SavePIN(const char* pPIN, uint32_t ulPINLen);
  // A null buffer asks for the length (QVR_DATA_ERROR when nothing is
  // kept); a padding that does not check QVR_FAILED.
  uint32_t GetPIN(char* pPIN, uint32_t* pulLen);
  // The kept record's enciphered length, for tests of its size.
  uint32_t KeptPINCipherLength() const { return m_soPin.ulCipherLen; }
  // Corrupts the kept cipher text's last byte, for tests of its padding
  // check.
  void TamperKeptPIN() { m_soPin.cipher[m_soPin.ulCipherLen - 1] ^= 0x5A; }

  // 0 when the object is one of the session's or of the token's list; 7 for
  // none or a kind other than 3, 130 otherwise.
  uint32_t CheckObjectHandle(IObject* pObject, uint32_t ulKind = 3);
  // Whether the session state allows the object: 181 for a token object in
  // a read-only session, 257 for a private object without a user login.
  uint32_t _IsMatchObjectAndSessionState(IObject* pObject);

  // The mechanism's engine mode (1 CBC, 2 ECB, 3 OFB, 0 none), padding and
  // PKCS#1 flag; CKR_MECHANISM_INVALID for a mechanism not converted.
  static uint32_t ConvertMechanismType(uint32_t ulMechanism, uint32_t* pulMode, uint32_t* pulPadding,
                                       uint32_t* pulPkcs1);
  // SSL 3.0's expansion of a secret with two randoms into ulOutLen bytes:
  // MD5(secret, SHA-1("A", secret, r1, r2)), then "BB", "CCC" and onwards.
  // The master secret takes the client random first, the key block the
  // server random.
  static uint32_t SSL3Expand(IDevice* pDevice, const uint8_t* pbSecret, uint32_t ulSecretLen, const uint8_t* pbR1,
                             uint32_t ulR1Len, const uint8_t* pbR2, uint32_t ulR2Len, uint8_t* pbOut,
                             uint32_t ulOutLen);
  // Whether the mechanism is one of the session's 48; CKR_MECHANISM_PARAM_INVALID
  // when it is not.
  static uint32_t CheckMechanismTable(uint32_t ulMechanism);

 private:
  // A key taken from a key object for an operation: the object is held by
  // a reference of the operation's own, so that it outlives a destroy from
  // another session while the operation runs.
  struct SKeyHold {
    IObject* pObject = nullptr;
    IKey* pKey = nullptr;
    uint32_t bOwned = 0;
    // GetIKey of the object; the object's result.
    uint32_t Take(IObject* pKeyObject);
    void Reset();
  };
  struct SCipherOp {
    bool bUpdate = false;
    bool bActive = false;
    SKeyHold key;
    uint32_t ulPkcs1 = 0;
  };
  struct SDigestOp {
    IHash* pHash = nullptr;
    bool bActive = false;
    bool bUpdate = false;
    // The value was read once: the hash takes no more data, and a retry
    // after a short buffer reads the same value again.
    bool bFixed = false;
  };
  static constexpr uint32_t kGatherSize = 256;
  struct SSignOp {
    IHash* pHash = nullptr;
    SKeyHold key;
    uint8_t abData[kGatherSize] = {};
    uint32_t ulDataLen = 0;
    uint32_t ulMechanism = 0;
    plat::CSecureBuffer param;
    // The DigestInfo a one-shot signature made before the key asked for a
    // larger buffer: the retry signs it without hashing the data again.
    plat::CSecureBuffer digestInfo;
    bool bActive = false;
    bool bUpdate = false;
    bool bRecover = false;
    bool bKeyMechanism = false;
  };
  static constexpr uint32_t kSOPinKeyLen = 16;
  static constexpr uint32_t kSOPinCipherSize = 32;
  struct SKeptPIN {
    uint8_t key[kSOPinKeyLen] = {};
    uint8_t cipher[kSOPinCipherSize] = {};
    uint32_t ulPINLen = 0;
    uint32_t ulCipherLen = 0;
    uint32_t ulBlockLen = 8;
    IDevice* pDevice = nullptr;
  };

  // The token is gone or the session was told so.
  bool Removed();
  bool IsUserState() const;
  bool IsReadWriteState() const;
  IDevice* Device();
  void WipeKeptPIN();

  void ResetCipherOp(SCipherOp& op);
  void ResetDigestOp();
  void ResetSignOp(SSignOp& op);
  uint32_t _IsMatchKeyObjAndMech(IObject* pKey, const CK_MECHANISM& mechanism);
  uint32_t CipherInit(SCipherOp& op, const CK_MECHANISM* pMechanism, IObject* pKey, bool bEncrypt);
  uint32_t CipherUpdate(SCipherOp& op, const uint8_t* pbPart, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen,
                        bool bEncrypt);
  uint32_t CipherFinal(SCipherOp& op, uint8_t* pbOut, uint32_t* pulOutLen, bool bEncrypt);
  uint32_t OneShot(SCipherOp& op, const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut, uint32_t* pulOutLen,
                   bool bEncrypt);
  uint32_t _SignInit(const CK_MECHANISM* pMechanism, IObject* pKey, uint32_t bRecover, bool bVerify);
  uint32_t SignOrVerifyUpdate(SSignOp& op, const uint8_t* pbPart, uint32_t ulLen);
  uint32_t _ComputeHMAC(SSignOp& op, const uint8_t* pbData, uint32_t ulLen);
  // The DigestInfo of the operation's hash value (bFinal: through Final,
  // else the hash value) into pbOut (512 bytes).
  uint32_t HashToDigestInfo(SSignOp& op, bool bFinal, uint8_t* pbOut, uint32_t* pulOutLen);
  // What a final signs or verifies: the gathered block of CKM_RSA_X_509, or
  // the DigestInfo of the hash value (pbOut holds 512 bytes).
  uint32_t FinalInput(SSignOp& op, uint8_t* pbOut, uint32_t* pulOutLen);
  // The signature length of an RSA key for a null buffer; 104 for another
  // key.
  uint32_t SignatureLength(SSignOp& op, uint32_t* pulLen);
  // A one-byte attribute of the object; false when it cannot be read.
  static bool ObjectFlag(IObject* pObject, uint32_t type);
  // Adds an object made by this session to its list or to the token's.
  void PlaceObject(IObject* pObject, bool bToken);
  // Whether the template's CKA_TOKEN and CKA_PRIVATE (absent: false) are
  // allowed in the session's state, before anything reaches the card.
  uint32_t CheckTemplateState(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount);
  uint32_t CheckStateFor(bool bToken, bool bPrivate) const;
  uint32_t _DeriveSSL3MasterKey(IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, uint32_t ulCount,
                                const uint8_t* pbSecret, uint32_t ulSecretLen, const void* pParams, uint32_t ulParamLen,
                                uint32_t* phKey);
  uint32_t _DeriveSSL3KeyAndMac(IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, uint32_t ulCount,
                                const uint8_t* pbSecret, uint32_t ulSecretLen, const void* pParams, uint32_t ulParamLen);

  IToken* m_pToken;
  QV_SESSION_INFO m_info{};
  uint32_t m_ulLoginUserType = 1;
  std::vector<uint32_t> m_found;     // handles fixed at FindObjectsInit
  std::vector<IObject*> m_objects;  // the session's own, one reference each
  SDigestOp m_digest;
  SSignOp m_sign;
  SSignOp m_verify;
  SCipherOp m_encrypt;
  SCipherOp m_decrypt;
  uint32_t m_bFindActive = 0;
  SKeptPIN m_soPin;
  uint32_t m_hSession = 0;
};

}  // namespace QVK640
