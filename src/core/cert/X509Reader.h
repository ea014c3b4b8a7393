#pragma once
// CX509Reader: the fields of a DER X.509 certificate that the token core
// asks for, read with a bounded DER walk (crypto/DerWalker.h). Parse takes
// the certificate apart once; the fields then point into the caller's
// bytes, which must outlive the reader.
//
// Parse accepts a certificate exactly when its bytes are one DER SEQUENCE
// of the TBSCertificate, the signature algorithm and the signature BIT
// STRING, with nothing after it, and the TBSCertificate holds its fields in
// order: an optional version [0] of 0 to 2, a serial number of 1 to 127
// bytes, the signature algorithm, issuer and subject Names, the validity
// (UTCTime or GeneralizedTime in their Z forms), the subject public key
// info, the optional unique ids [1] [2] and extensions [3]. Anything else
// answers QVR_DATA_ERROR.

#include <cstdint>
#include <string>

#include "crypto/DerWalker.h"
#include "runtime/QvErrors.h"

class CX509Reader {
 public:
  QVRESULT Parse(const uint8_t* pbCert, uint32_t ulLen);

  // 0 for v1, 1 for v2, 2 for v3.
  uint32_t Version() const { return m_dwVersion; }
  // The content of the serial number INTEGER, big-endian as encoded.
  const SDerItem& Serial() const { return m_serial; }
  // The parameters item of the TBSCertificate's signature algorithm; not
  // set when it has none.
  const SDerItem& SignatureParams() const { return m_sigParams; }
  // Whole Name items.
  const SDerItem& Issuer() const { return m_issuer; }
  const SDerItem& Subject() const { return m_subject; }
  const SDerItem& NotBefore() const { return m_notBefore; }
  const SDerItem& NotAfter() const { return m_notAfter; }
  // The whole SubjectPublicKeyInfo item, and the key bits of its BIT STRING
  // (for RSA the DER RSAPublicKey).
  const SDerItem& PublicKeyInfo() const { return m_spki; }
  const uint8_t* PublicKey() const { return m_pbPublicKey; }
  uint32_t PublicKeyLen() const { return m_ulPublicKeyLen; }
  // The first byte of the key-usage bits (digitalSignature 0x80,
  // nonRepudiation 0x40, keyEncipherment 0x20, ...); 0 without the
  // extension, or with no bits.
  bool HasKeyUsage() const { return m_bHasKeyUsage; }
  uint8_t KeyUsage() const { return m_bKeyUsage; }
  // The subject key identifier; not set without the extension.
  const SDerItem& SubjectKeyId() const { return m_ski; }

  // The value of the first common name (2.5.4.3) of a Name, as 8-bit text:
  // UTF-8 for the Unicode string types, the bytes as they are for the
  // others. Empty when the Name has none. QVR_DATA_ERROR for a malformed
  // Name, a value of another type, or a NUL inside the value.
  static QVRESULT CommonName(const SDerItem& name, std::string* pText);
  // A Time item as a FILETIME: 100-ns intervals since 1601-01-01 UTC.
  static QVRESULT TimeToFileTime(const SDerItem& time, uint64_t* pFileTime);

 private:
  QVRESULT ParseTbs(const SDerItem& tbs);
  QVRESULT ParseExtensions(const SDerItem& extensions);

  uint32_t m_dwVersion = 0;
  SDerItem m_serial;
  SDerItem m_sigParams;
  SDerItem m_issuer;
  SDerItem m_subject;
  SDerItem m_notBefore;
  SDerItem m_notAfter;
  SDerItem m_spki;
  const uint8_t* m_pbPublicKey = nullptr;
  uint32_t m_ulPublicKeyLen = 0;
  bool m_bHasKeyUsage = false;
  uint8_t m_bKeyUsage = 0;
  SDerItem m_ski;
};
