#pragma once
// The container base: IContainer, the interface of the token core's
// CryptoAPI key containers, and CContainerBase, what both container classes
// (core/container/Container.h, core/container/ContainerNoDevice.h) share.
//
// IContainer: a CryptoAPI key container of a token's application: one
// record of the application's container file with its two key pairs
// (exchange, signature), their certificates and a root certificate, and
// the key and hash objects a CSP context opens on it. CContainer is the
// container on a token, CContainerNoDevice (core/container/
// ContainerNoDevice.h) the stand-in of a verify context without a token.
// Both derive from CContainerBase (below), which
// answers the provider parameters.
//
// The operations come in a fixed order (the slot order the sibling modules
// share); new ones never go in between.
//
// Ownership: the key and hash objects a container hands out stay in its
// lists until DestroyKey or DestroyHash, or until the container goes;
// callers never release them themselves. The container holds a reference
// on its token for its whole life.
//
// A verify context without a name has no record (index 0xFF): its key,
// certificate and record operations answer QVR_CONTAINER_INDEX_INVALID
// before anything reaches the card; session keys, temporary public keys and
// hashes work as in any container.
//
// Certificates: SetKeyParam and GetKeyParam with KP_CERTIFICATE (26) write
// and read the certificate of the key's pair (files 0x2F51 + 2i + k, a
// big-endian u16 length and the DER). A write registers the certificate in
// the system store (platform/CertStore.h) and in the token's certificate
// cache, and tells other programs of the change (platform/ChangeNotifier.h).
// A write that fails after the old certificate was deleted clears the
// record's flag, so that no record names a missing file.
//
// No lock of its own: callers serialise calls under the token manager's
// API lock; the file caches lock themselves.
//
// CContainerBase: what both container classes share: the acquire flags,
// the token (one reference held), the container's record and index, and
// the CryptoAPI provider parameters (GetProvParam, SetProvParam,
// IsContainerRequired) with their algorithm tables and enumeration
// positions. The positions belong to the container object and restart only
// with CRYPT_FIRST.
//
// GetProvParam answers in the CryptoAPI manner: for a value of n bytes, no
// buffer gives the length n and 0, a buffer shorter than n gives the length
// and 234 (ERROR_MORE_DATA); an enumeration past its end gives length 0 and
// 259 (ERROR_NO_MORE_ITEMS) and advances only when the buffer took the
// entry; an unknown parameter gives length 0 and 0x8009000A (NTE_BAD_TYPE).
// A null length pointer and token faults answer core codes.
//
// SetProvParam with PP_KEYEXCHANGE_PIN or PP_SIGNATURE_PIN verifies the
// user PIN (4 to 16 characters; others are refused before the card, so
// that a PIN that cannot be right costs no try) and records the login.

#include <cstdint>
#include <vector>

#include "core/token/Token.h"
#include "runtime/KernelObjects.h"
#include "runtime/QvErrors.h"

class IToken;
class IKey;
class IHash;

// CryptoAPI acquire flags, looked at through kContainerFlagsMask.
inline constexpr uint32_t QV_CRYPT_NEWKEYSET = 0x8;
inline constexpr uint32_t QV_CRYPT_DELETEKEYSET = 0x10;
inline constexpr uint32_t QV_CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr uint32_t kContainerFlagsMask = 0xF0000018;
// Kinds of CheckHandle and ExportCert.
inline constexpr uint32_t QV_HANDLE_HASH = 1;
inline constexpr uint32_t QV_HANDLE_KEY = 2;
inline constexpr uint32_t QV_CERT_KIND_ROOT = 2;

class IContainer {
 public:
  // A new container of the name in the first free record (flags must be
  // CRYPT_NEWKEYSET; names have 1 to 64 characters).
  static QVRESULT CreateIContainer(IToken* pToken, const char* szName, uint32_t dwFlags, IContainer** ppContainer);
  // The container of the name (flags 0), or a verify context
  // (CRYPT_VERIFYCONTEXT) with or without one; without a token a
  // CContainerNoDevice.
  static QVRESULT OpenIContainer(IToken* pToken, const char* szName, uint32_t dwFlags, IContainer** ppContainer);

  // Deletes the container; 0.
  virtual uint32_t Release() = 0;
  // No reference is added.
  virtual IToken* GetToken() = 0;
  virtual uint32_t IsTokenRemoved() = 0;
  // The record read afresh, 265 bytes.
  virtual QVRESULT GetContainerInfo(uint8_t* pbRecord) = 0;
  virtual QVRESULT GetFlags(uint32_t* pdwFlags) = 0;
  // 1 to 2048 bytes into the root-certificate file 0x2F71 + i.
  virtual QVRESULT ImportRootCert(const uint8_t* pbCert, uint32_t ulLen) = 0;
  // dwKind 2: the root certificate; otherwise dwKey 1 the exchange and 3 the
  // signature certificate (any other key: the exchange file unchecked).
  virtual QVRESULT ExportCert(uint32_t dwKind, uint32_t dwKey, uint8_t* pbCert, uint32_t* pulLen) = 0;
  virtual QVRESULT GenAsymKeyPair(uint32_t ulAlgID, uint32_t dwKeySpec, IKey** ppKey) = 0;
  virtual QVRESULT GetUserKey(uint32_t dwKeySpec, IKey** ppKey) = 0;
  virtual QVRESULT GenSessionKey(uint32_t ulAlgID, uint32_t dwFlags, IKey** ppKey) = 0;
  virtual QVRESULT ImportSessionKey(uint32_t ulAlgID, uint32_t dwFlags, const uint8_t* pbKey, uint32_t ulLen,
                                    IKey** ppKey) = 0;
  virtual QVRESULT ImportTmpPubKey(uint32_t ulAlgID, uint32_t dwKeySpec, const uint8_t* pbBlob, uint32_t ulLen,
                                   IKey** ppKey) = 0;
  // The card's key-file forms, written unchanged into the pair's files.
  virtual QVRESULT ImportKeyPair(uint32_t ulAlgID, uint32_t dwKeySpec, const uint8_t* pbPublic, uint32_t ulPublicLen,
                                 const uint8_t* pbPrivate, uint32_t ulPrivateLen, IKey** ppKey) = 0;
  virtual QVRESULT SetKeyParam(IKey* pKey, uint32_t dwParam, const uint8_t* pbValue) = 0;
  virtual QVRESULT GetKeyParam(IKey* pKey, uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) = 0;
  virtual QVRESULT DuplicateKey(IKey* pKey, IKey** ppKey) = 0;
  virtual QVRESULT DestroyKey(IKey* pKey) = 0;
  virtual QVRESULT CreateHash(uint32_t ulAlgID, uint32_t dwFlags, IHash** ppHash) = 0;
  virtual QVRESULT DuplicateHash(IHash* pHash, IHash** ppHash) = 0;
  virtual QVRESULT DestroyHash(IHash* pHash) = 0;
  // 0 when the object is in the list of its kind, QVR_INVALID_HANDLE when
  // not.
  virtual QVRESULT CheckHandle(const void* pObject, uint32_t dwKind) = 0;
  virtual QVRESULT SwitchToCurrentApp(uint32_t bForce) = 0;
  // Provider parameters in the CryptoAPI manner: Windows error values
  // (259, 234, 87, 0x8009000A) besides the core codes.
  virtual QVRESULT GetProvParam(uint32_t dwParam, uint8_t* pbData, uint32_t* pulLen, uint32_t dwFlags) = 0;
  virtual QVRESULT SetProvParam(uint32_t dwParam, const uint8_t* pbData) = 0;
  // 1 unless bForce is 0 and the container is a verify context.
  virtual uint32_t IsContainerRequired(uint32_t bForce) = 0;

 protected:
  virtual ~IContainer() = default;
};

// The Windows error values of the provider parameters besides those of
// runtime/KernelObjects.h.
inline constexpr QVRESULT QV_NTE_BAD_TYPE = 0x8009000A;
// Provider parameters.
inline constexpr uint32_t QV_PP_ENUMALGS = 1;
inline constexpr uint32_t QV_PP_ENUMCONTAINERS = 2;
inline constexpr uint32_t QV_PP_IMPTYPE = 3;
inline constexpr uint32_t QV_PP_NAME = 4;
inline constexpr uint32_t QV_PP_VERSION = 5;
inline constexpr uint32_t QV_PP_CONTAINER = 6;
inline constexpr uint32_t QV_PP_PROVTYPE = 16;
inline constexpr uint32_t QV_PP_KEYSTORAGE = 17;
inline constexpr uint32_t QV_PP_ENUMALGS_EX = 22;
inline constexpr uint32_t QV_PP_KEYEXCHANGE_PIN = 32;
inline constexpr uint32_t QV_PP_SIGNATURE_PIN = 33;
inline constexpr uint32_t QV_PP_SIG_KEYSIZE_INC = 34;
inline constexpr uint32_t QV_PP_KEYX_KEYSIZE_INC = 35;
inline constexpr uint32_t QV_PP_UNIQUE_CONTAINER = 36;
inline constexpr uint32_t QV_PP_USE_HARDWARE_RNG = 38;
inline constexpr uint32_t QV_PP_KEYSPEC = 39;
inline constexpr uint32_t QV_CRYPT_FIRST = 1;
// The provider's name, which certificate registrations carry too.
inline constexpr const char* kProviderName = "XRDA QVK5730 Cryptographic Provider v1.0";

class CContainerBase : public IContainer {
 public:
  CContainerBase(const CContainerBase&) = delete;
  CContainerBase& operator=(const CContainerBase&) = delete;

  uint32_t Release() override;
  QVRESULT GetProvParam(uint32_t dwParam, uint8_t* pbData, uint32_t* pulLen, uint32_t dwFlags) override;
  QVRESULT SetProvParam(uint32_t dwParam, const uint8_t* pbData) override;
  uint32_t IsContainerRequired(uint32_t bForce) override;

  // Acquisition: the flags (masked with kContainerFlagsMask), the name and
  // the record index (0xFF for none).
  virtual QVRESULT SetParam(uint32_t dwFlags, const char* szName, uint8_t bIndex) = 0;

  uint8_t GetIndex() const { return m_bIndex; }

 protected:
  // A reference is taken on a token given.
  explicit CContainerBase(IToken* pToken);
  ~CContainerBase() override;

  uint32_t m_dwFlags = 0;
  IToken* m_pToken;
  uint8_t m_abRecord[QV_CONTAINER_RECORD_SIZE] = {};
  uint8_t m_bIndex = 0xFF;

 private:
  QVRESULT EnumContainers(uint8_t* pbData, uint32_t* pulLen, uint32_t dwFlags);
  QVRESULT ContainerName(uint8_t* pbData, uint32_t* pulLen);

  char m_aszEnumNames[QV_CONTAINER_RECORD_COUNT][64] = {};
  uint32_t m_ulEnumCount = 0;
  uint32_t m_ulEnumPos = 0;
  uint32_t m_ulAlgPos = 0;
  uint32_t m_ulAlgExPos = 0;
};
