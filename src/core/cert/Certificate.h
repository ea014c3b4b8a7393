#pragma once
// ICertificate: one DER certificate as the token core handles it: items
// read out of it, its registration in the system certificate store
// (platform/CertStore.h) with the key provider information that leads to
// its private key on the token, its removal, and the token's certificate
// cache (core/cert/CertCache.h) from which every certificate registered for
// a token is removed again when the token is initialised.
//
// CCertificate holds its own copy of the certificate, which
// CreateICertificate has checked (core/cert/X509Reader.h), and a type: 1 an
// end-entity certificate (store "MY"), 2 a CA certificate (store "ROOT"
// when its subject and issuer common names are equal, else "CA"). The
// operations come in a fixed order (the slot order the sibling modules
// share).
//
// Registration, removal and the presence test go to the current user's
// stores, the presence test of a CA certificate to the machine's.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cert/X509Reader.h"
#include "runtime/QvErrors.h"

// Items of GetCertInfo.
inline constexpr uint32_t QV_CERT_SUBJECT = 1;       // common name text, or the Name DER
inline constexpr uint32_t QV_CERT_ISSUER = 2;        // the same of the issuer
inline constexpr uint32_t QV_CERT_VERSION = 3;       // u32: 0 v1, 1 v2, 2 v3
inline constexpr uint32_t QV_CERT_SERIAL = 4;        // 02, length byte, the serial number big-endian
inline constexpr uint32_t QV_CERT_SIG_PARAMS = 5;    // the signature algorithm's parameters item
inline constexpr uint32_t QV_CERT_NOT_BEFORE = 6;    // u64 FILETIME
inline constexpr uint32_t QV_CERT_NOT_AFTER = 7;     // u64 FILETIME
inline constexpr uint32_t QV_CERT_PUBLIC_KEY = 8;    // the subject public key bits
inline constexpr uint32_t QV_CERT_KEY_USAGE = 9;     // first byte of the key usage
inline constexpr uint32_t QV_CERT_SUBJECT_KEY_ID = 10;  // length byte, then the identifier

inline constexpr uint32_t QV_CERT_TYPE_USER = 1;
inline constexpr uint32_t QV_CERT_TYPE_CA = 2;

// Windows' CRYPT_E_NOT_FOUND, the presence test's answer for a certificate
// that is not in the store.
inline constexpr uint32_t QV_CRYPT_E_NOT_FOUND = 0x80092004;

class ICertificate {
 public:
  // A null certificate or length 0 QVR_INVALID_PARAM (*ppCert untouched);
  // bytes that are not one certificate QVR_DATA_ERROR; no memory
  // QVR_NO_MEMORY with *ppCert null.
  static QVRESULT CreateICertificate(uint32_t dwType, const uint8_t* pbCert, uint32_t ulLen, ICertificate** ppCert);
  // Removes every certificate of the token's cache from the user's "MY"
  // store and deletes the cache file. A null or empty serial number
  // QVR_INVALID_PARAM; the single removals do not change the result.
  static QVRESULT UnRegisterAndClearCertCache(const char* szSN);

  // Appends the certificate to the cache of the serial number; one longer
  // than a cache record (2048 bytes) is refused with QVR_INVALID_PARAM.
  virtual QVRESULT AddCertToCache(const char* szSN) = 0;
  virtual QVRESULT Reserved2(void* pArg) = 0;
  virtual void Release() = 0;
  virtual QVRESULT Reserved4() = 0;
  // 0 when the store of the certificate's type holds it, else
  // QV_CRYPT_E_NOT_FOUND; QVR_INVALID_PARAM for an empty certificate.
  virtual uint32_t IsCertInSystemStore() = 0;
  // QVR_FAILED when the store does not hold it.
  virtual QVRESULT UnRegisterCertFromSystem() = 0;
  // dwKeySpecHint 1 registers the key as an exchange key, 3 as a signature
  // key; any other lets the key usage decide (digitalSignature or
  // nonRepudiation: signature, else exchange). A certificate of the same
  // public key already there is kept. QVR_FAILED when the store refuses.
  virtual QVRESULT RegisterCertToSystem(const char* szProvider, const char* szContainer, uint32_t dwKeySpecHint) = 0;
  // One item into pbOut, whose room *pulLen gives; *pulLen := the item's
  // length (a text item counts its terminating NUL). A short buffer
  // QVR_BUFFER_TOO_SMALL; an item outside 1 to 10 QVR_INVALID_PARAM; no
  // subject key identifier QVR_DATA_ERROR.
  virtual QVRESULT GetCertInfo(uint32_t dwItem, uint8_t* pbOut, uint32_t* pulLen, uint32_t bAsText) = 0;

 protected:
  virtual ~ICertificate() = default;
};

struct CCertificateReleaser {
  void operator()(ICertificate* p) const {
    if (p != nullptr) p->Release();
  }
};
using CertificatePtr = std::unique_ptr<ICertificate, CCertificateReleaser>;

class CCertificate final : public ICertificate {
 public:
  CCertificate(uint32_t dwType, std::vector<uint8_t> cert);
  CCertificate(const CCertificate&) = delete;
  CCertificate& operator=(const CCertificate&) = delete;

  QVRESULT AddCertToCache(const char* szSN) override;
  QVRESULT Reserved2(void* pArg) override;
  void Release() override;
  QVRESULT Reserved4() override { return QVR_OK; }
  uint32_t IsCertInSystemStore() override;
  QVRESULT UnRegisterCertFromSystem() override;
  QVRESULT RegisterCertToSystem(const char* szProvider, const char* szContainer, uint32_t dwKeySpecHint) override;
  QVRESULT GetCertInfo(uint32_t dwItem, uint8_t* pbOut, uint32_t* pulLen, uint32_t bAsText) override;

  // Common names of subject and issuer equal (two missing ones too).
  bool IsSelfSigned() const;
  // The store of the certificate's type: "MY", "CA" or "ROOT".
  const char* StoreName() const;
  const CX509Reader& Fields() const { return m_fields; }

 private:
  ~CCertificate() override = default;

  std::vector<uint8_t> m_cert;
  uint32_t m_dwType;
  CX509Reader m_fields;  // points into m_cert
};
