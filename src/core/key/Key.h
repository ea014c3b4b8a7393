#pragma once
// IKey: every key of the token core as the sibling CSP and PKCS#11 modules
// use it: the RSA and SM2 key pairs of a container (CKeyRSA, CKeySM2), the
// temporary public keys imported for one operation, and the symmetric
// session keys (CKeySession). CKey holds what every key has and answers
// QVR_NOT_SUPPORTED for every operation a class does not offer.
//
// The operations come in a fixed order (the slot order the sibling modules
// share); new ones never go in between. Value pointers of SetKeyParam carry
// no length, as CryptoAPI's key parameters do: each parameter has its own
// size (a u32, or the IV length of the key).
//
// Key files: the key pair t (0 exchange, 1 signature) of container i has its
// private key in file 0x2F11 + 2i + t and its public key in 0x2F31 + 2i + t.
//
// Keys have no lock: their callers serialise calls under the token
// manager's API lock.

#include <cstdint>
#include <memory>

#include "runtime/QvErrors.h"

class IDevice;
class IToken;

// Key specs.
inline constexpr uint32_t QV_KEYSPEC_EXCHANGE = 1;   // AT_KEYEXCHANGE
inline constexpr uint32_t QV_KEYSPEC_SIGNATURE = 2;  // AT_SIGNATURE
inline constexpr uint32_t QV_KEYSPEC_BOTH = 3;
inline constexpr uint32_t QV_KEYSPEC_SESSION = 4;
// The container index and key number of a key that belongs to no container.
inline constexpr uint16_t QV_KEY_NO_CONTAINER = 0xFFFF;
// Containers of an application, and the first files of their key pairs.
inline constexpr uint32_t QV_MAX_CONTAINERS = 10;
inline constexpr uint16_t QV_PRI_KEY_FILE_BASE = 0x2F11;
inline constexpr uint16_t QV_PUB_KEY_FILE_BASE = 0x2F31;

// CryptoAPI key parameters (KP_*).
inline constexpr uint32_t QV_KP_IV = 1;
inline constexpr uint32_t QV_KP_SALT = 2;
inline constexpr uint32_t QV_KP_PADDING = 3;
inline constexpr uint32_t QV_KP_MODE = 4;
inline constexpr uint32_t QV_KP_MODE_BITS = 5;
inline constexpr uint32_t QV_KP_PERMISSIONS = 6;
inline constexpr uint32_t QV_KP_ALGID = 7;
inline constexpr uint32_t QV_KP_BLOCKLEN = 8;
inline constexpr uint32_t QV_KP_KEYLEN = 9;
inline constexpr uint32_t QV_KP_SALT_EX = 10;
inline constexpr uint32_t QV_KP_CERTIFICATE = 26;

// Key blob types of Import and Export.
inline constexpr uint32_t QV_BLOB_PRIVATE = 1;
inline constexpr uint32_t QV_BLOB_PUBLIC = 2;

class IKey {
 public:
  // A key of the algorithm: 513 and 514 CKeyRSA, 515 CKeySM2, 257 to 262 and
  // 265 to 267 CKeySession (which always has container index 0xFFFF and key
  // spec 4, whatever is given). The device is the token's, none without a
  // token. Any other algorithm QVR_ALG_INVALID with *ppKey untouched; no
  // memory QVR_NO_MEMORY with *ppKey null.
  static QVRESULT CreateIKey(IToken* pToken, uint32_t ulAlgID, uint16_t wKeyIndex, uint16_t wKeyPairIndex,
                             uint32_t dwKeySpec, IKey** ppKey);

  // A new key object of the same key; the caller owns it.
  virtual QVRESULT Duplicate(IKey** ppKey) = 0;
  // Deletes the key; the caller's pointer is dead afterwards.
  virtual void Release() = 0;
  virtual uint32_t GetAlgID() = 0;
  virtual uint16_t GetKeyIndex() = 0;
  virtual uint32_t GetKeySpec() = 0;
  virtual QVRESULT SetKeyParam(uint32_t dwParam, const uint8_t* pbValue) = 0;
  virtual QVRESULT GetKeyParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) = 0;
  virtual QVRESULT GenKey(uint32_t dwFlags) = 0;
  virtual QVRESULT Import(uint32_t dwBlobType, const uint8_t* pbData, uint32_t ulLen, uint32_t dwFlags) = 0;
  virtual QVRESULT Export(uint32_t dwBlobType, uint8_t* pbData, uint32_t* pulLen) = 0;
  // dwWhich 0: whether a decryption is open, otherwise an encryption.
  virtual QVRESULT IsOperationActive(uint32_t dwWhich, uint32_t* pbActive) = 0;
  // bUsingForCSP picks the calling discipline of the symmetric operations:
  // CryptoAPI (whole blocks per call, the last decryption in place) or
  // PKCS#11 (one-shot, or updates holding the last block back).
  virtual QVRESULT EncryptInit(uint32_t bUsingForCSP) = 0;
  virtual QVRESULT EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                                 uint32_t bUsingForCSP) = 0;
  virtual QVRESULT EncryptFinal(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                                uint32_t bUsingForCSP) = 0;
  virtual QVRESULT DecryptInit() = 0;
  virtual QVRESULT DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                                 uint32_t bUsingForCSP) = 0;
  virtual QVRESULT DecryptFinal(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                                uint32_t bUsingForCSP) = 0;
  virtual QVRESULT Sign(const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbSignature,
                        uint32_t* pulSignatureLen) = 0;
  virtual QVRESULT Verify(const uint8_t* pbData, uint32_t ulDataLen, const uint8_t* pbSignature,
                          uint32_t ulSignatureLen) = 0;
  virtual QVRESULT VerifyRecover(const uint8_t* pbSignature, uint32_t ulSignatureLen, uint8_t* pbOut,
                                 uint32_t* pulOutLen, uint32_t bRemovePadding) = 0;
  virtual QVRESULT AsymEncrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                               uint32_t bPadding) = 0;
  virtual QVRESULT AsymDecrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                               uint32_t bPadding) = 0;

 protected:
  // Keys go away through Release.
  virtual ~IKey() = default;
};

// Releases a key when it goes out of scope.
struct CKeyReleaser {
  void operator()(IKey* p) const {
    if (p != nullptr) p->Release();
  }
};
using KeyPtr = std::unique_ptr<IKey, CKeyReleaser>;

class CKey : public IKey {
 public:
  CKey(const CKey&) = delete;
  CKey& operator=(const CKey&) = delete;

  QVRESULT Duplicate(IKey** ppKey) override;
  void Release() override;
  uint32_t GetAlgID() override { return m_ulAlgID; }
  uint16_t GetKeyIndex() override { return m_wKeyIndex; }
  uint32_t GetKeySpec() override { return m_dwKeySpec; }
  QVRESULT SetKeyParam(uint32_t dwParam, const uint8_t* pbValue) override;
  QVRESULT GetKeyParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) override;
  QVRESULT GenKey(uint32_t dwFlags) override;
  QVRESULT Import(uint32_t dwBlobType, const uint8_t* pbData, uint32_t ulLen, uint32_t dwFlags) override;
  QVRESULT Export(uint32_t dwBlobType, uint8_t* pbData, uint32_t* pulLen) override;
  QVRESULT IsOperationActive(uint32_t dwWhich, uint32_t* pbActive) override;
  QVRESULT EncryptInit(uint32_t bUsingForCSP) override;
  QVRESULT EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                         uint32_t bUsingForCSP) override;
  QVRESULT EncryptFinal(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                        uint32_t bUsingForCSP) override;
  QVRESULT DecryptInit() override;
  QVRESULT DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                         uint32_t bUsingForCSP) override;
  QVRESULT DecryptFinal(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                        uint32_t bUsingForCSP) override;
  QVRESULT Sign(const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbSignature, uint32_t* pulSignatureLen) override;
  QVRESULT Verify(const uint8_t* pbData, uint32_t ulDataLen, const uint8_t* pbSignature,
                  uint32_t ulSignatureLen) override;
  QVRESULT VerifyRecover(const uint8_t* pbSignature, uint32_t ulSignatureLen, uint8_t* pbOut, uint32_t* pulOutLen,
                         uint32_t bRemovePadding) override;
  QVRESULT AsymEncrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                       uint32_t bPadding) override;
  QVRESULT AsymDecrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                       uint32_t bPadding) override;

  IDevice* GetDevice() const { return m_pIDevice; }
  uint32_t IsExportable() const { return m_bExportable; }

 protected:
  // No reference is taken on the device: the token that owns it outlives
  // the keys made for it.
  CKey(IDevice* pDevice, uint32_t ulAlgID, uint16_t wKeyIndex, uint32_t dwKeySpec);
  ~CKey() override = default;

  IDevice* m_pIDevice;
  uint32_t m_ulAlgID;
  uint16_t m_wKeyIndex;
  uint32_t m_dwKeySpec;
  uint32_t m_bExportable = 0;
};
