/*
 * Wraps one parsed certificate and connects it to the system store and to the token's cache file.
 * CreateICertificate parses the caller's bytes as a test, then builds a CCertificate that parses
 * its own copy, and the later calls read from those fields. Store operations identify a
 * certificate by its SubjectPublicKeyInfo and choose the store by type through StoreName.
 * AddCertToCache and RegisterCertToSystem are separate steps: neither calls the other, so a
 * certificate is found by UnRegisterAndClearCertCache only if the caller also cached it.
 */
#include "core/cert/Certificate.h"

#include <cstring>
#include <new>
#include <string>

#include "core/cert/CertCache.h"
#include "platform/CertStore.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kKeyUsageSigning = 0x80 | 0x40;  // digitalSignature, nonRepudiation
constexpr uint32_t kKeySpecExchange = 1;
constexpr uint32_t kKeySpecSignature = 2;

// Common exit of GetCertInfo. On a short buffer nothing is copied and *pulLen becomes the size
// needed, so a caller can pass length 0 with a non-null buffer to learn the size and then call
// again.
QVRESULT PutItem(const void* p, uint32_t ulSize, uint8_t* pbOut, uint32_t* pulLen) {
  if (*pulLen < ulSize) {
    *pulLen = ulSize;
    return QVR_BUFFER_TOO_SMALL;
  }
  // An empty item may come with a null pointer, which memcpy must not be given even for size 0.
  if (ulSize != 0) std::memcpy(pbOut, p, ulSize);
  *pulLen = ulSize;
  return QVR_OK;
}

std::span<const uint8_t> Span(const SDerItem& item) { return {item.pbItem, item.ulItemLen}; }

}  // namespace

QVRESULT ICertificate::CreateICertificate(uint32_t dwType, const uint8_t* pbCert, uint32_t ulLen,
                                          ICertificate** ppCert) {
  if (pbCert == nullptr || ulLen == 0 || ppCert == nullptr) return QVR_INVALID_PARAM;
  // This reader points into the caller's bytes and is dropped on return; the object makes its own
  // in the constructor.
  CX509Reader check;
  if (check.Parse(pbCert, ulLen) != QVR_OK) {
    QVLOG_ERR("ICertificate::CreateICertificate failed: %u bytes are no certificate. rv = 0x%08x", ulLen,
              QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  *ppCert = new (std::nothrow) CCertificate(dwType, std::vector<uint8_t>(pbCert, pbCert + ulLen));
  return *ppCert != nullptr ? QVR_OK : QVR_NO_MEMORY;
}

QVRESULT ICertificate::UnRegisterAndClearCertCache(const char* szSN) {
  if (szSN == nullptr || szSN[0] == '\0') return QVR_INVALID_PARAM;
  std::vector<std::vector<uint8_t>> certs;
  // TakeAll has already deleted the file when it returns certificates, so the list in certs is
  // then the only record of them.
  const QVRESULT rv = CCertCache::TakeAll(szSN, &certs);
  for (size_t i = 0; i < certs.size(); ++i) {
    CX509Reader fields;
    // The public key info points into certs[i], which stays unchanged during the loop. A
    // certificate that does not parse or cannot be removed is logged, and the loop goes on with
    // the next; rv still reports only how reading the cache went.
    const bool bRemoved =
        fields.Parse(certs[i].data(), static_cast<uint32_t>(certs[i].size())) == QVR_OK &&
        plat::GetCertStore().Remove(plat::ECertStoreLocation::kCurrentUser, "MY", Span(fields.PublicKeyInfo()));
    if (!bRemoved) QVLOG_ERR("  UnRegisterAndClearCertCacheByFileName %d failed.:", static_cast<int>(i));
  }
  return rv;
}

// m_cert must be filled before Parse, since the fields point into its buffer; changing m_cert
// later would leave them dangling. The result is not looked at because CreateICertificate has
// already parsed the same bytes successfully.
CCertificate::CCertificate(uint32_t dwType, std::vector<uint8_t> cert) : m_cert(std::move(cert)), m_dwType(dwType) {
  m_fields.Parse(m_cert.data(), static_cast<uint32_t>(m_cert.size()));
}

// The object must come from new and must not be touched after this call. CertificatePtr makes the
// call for its holder.
void CCertificate::Release() { delete this; }

QVRESULT CCertificate::Reserved2(void* pArg) {
  if (pArg == nullptr) return QVR_INVALID_PARAM;
  return m_cert[0] != 0 ? QVR_FUNCTION_NOT_SUPPORTED : QVR_INVALID_PARAM;
}

// CommonName clears its output first, so a name without a common name compares as empty text.
bool CCertificate::IsSelfSigned() const {
  std::string subject, issuer;
  CX509Reader::CommonName(m_fields.Subject(), &subject);
  CX509Reader::CommonName(m_fields.Issuer(), &issuer);
  return subject == issuer;
}

// Adding, finding and removing all ask here, so they agree on the store name. Any type other than
// QV_CERT_TYPE_CA is treated as an end-entity certificate.
const char* CCertificate::StoreName() const {
  if (m_dwType != QV_CERT_TYPE_CA) return "MY";
  return IsSelfSigned() ? "ROOT" : "CA";
}

QVRESULT CCertificate::AddCertToCache(const char* szSN) {
  if (szSN == nullptr || szSN[0] == '\0') return QVR_INVALID_PARAM;
  // Checked here so that the log can give the size; Append has the same limit and also checks the
  // digits of the serial number.
  if (m_cert.size() > CCertCache::kRecordSize) {
    QVLOG_ERR("AddCertToCache failed: a certificate of %u bytes does not fit a record. rv = 0x%08x",
              static_cast<uint32_t>(m_cert.size()), QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  return CCertCache::Append(szSN, m_cert.data(), static_cast<uint32_t>(m_cert.size()));
}

uint32_t CCertificate::IsCertInSystemStore() {
  // Reading the first byte needs a non-empty m_cert, which CreateICertificate ensures by refusing
  // length 0. A certificate that parsed starts with the SEQUENCE tag 0x30, so it passes this test.
  if (m_cert[0] == 0) return QVR_INVALID_PARAM;
  const auto location =
      m_dwType == QV_CERT_TYPE_CA ? plat::ECertStoreLocation::kLocalMachine : plat::ECertStoreLocation::kCurrentUser;
  return plat::GetCertStore().Contains(location, StoreName(), Span(m_fields.PublicKeyInfo())) ? 0
                                                                                              : QV_CRYPT_E_NOT_FOUND;
}

QVRESULT CCertificate::UnRegisterCertFromSystem() {
  if (m_cert[0] == 0) return QVR_INVALID_PARAM;
  if (!plat::GetCertStore().Remove(plat::ECertStoreLocation::kCurrentUser, StoreName(),
                                   Span(m_fields.PublicKeyInfo()))) {
    QVLOG_ERR("CertDeleteCertificateFromStore Failed.-dwCertType:0x%08x", m_dwType);
    return QVR_FAILED;
  }
  return QVR_OK;
}

QVRESULT CCertificate::RegisterCertToSystem(const char* szProvider, const char* szContainer, uint32_t dwKeySpecHint) {
  if (m_cert[0] == 0 || szProvider == nullptr || szContainer == nullptr) return QVR_INVALID_PARAM;
  plat::SCertKeyProvInfo info;
  info.strProvider = szProvider;
  info.strContainer = szContainer;
  // The hint is not the stored value: hint 3 becomes key spec 2.
  if (dwKeySpecHint == 1) {
    info.dwKeySpec = kKeySpecExchange;
  } else if (dwKeySpecHint == 3) {
    info.dwKeySpec = kKeySpecSignature;
  } else {
    // Key usage 0xA0 & 0xC0 leaves 0x80, so signature; 0x20 leaves 0, so exchange. A certificate
    // without the key usage extension reads as 0 and also becomes exchange.
    info.dwKeySpec = (m_fields.KeyUsage() & kKeyUsageSigning) != 0 ? kKeySpecSignature : kKeySpecExchange;
  }
  if (!plat::GetCertStore().Add(plat::ECertStoreLocation::kCurrentUser, StoreName(), m_cert,
                                Span(m_fields.PublicKeyInfo()), info)) {
    QVLOG_ERR("CertAddCertificateContextToStore Failed.-dwCertType:0x%08x", m_dwType);
    return QVR_FAILED;
  }
  return QVR_OK;
}

QVRESULT CCertificate::GetCertInfo(uint32_t dwItem, uint8_t* pbOut, uint32_t* pulLen, uint32_t bAsText) {
  if (pbOut == nullptr || pulLen == nullptr) return QVR_INVALID_PARAM;
  switch (dwItem) {
    case QV_CERT_SUBJECT:
    case QV_CERT_ISSUER: {
      const SDerItem& name = dwItem == QV_CERT_SUBJECT ? m_fields.Subject() : m_fields.Issuer();
      if (bAsText == 0) return PutItem(name.pbItem, name.ulItemLen, pbOut, pulLen);
      std::string text;
      const QVRESULT rv = CX509Reader::CommonName(name, &text);
      if (rv != QVR_OK) return rv;
      // The extra byte is the NUL that c_str() provides: a name of 7 bytes needs room for 8.
      return PutItem(text.c_str(), static_cast<uint32_t>(text.size() + 1), pbOut, pulLen);
    }
    case QV_CERT_VERSION: {
      const uint32_t dwVersion = m_fields.Version();
      // Copied as the uint32_t lies in memory, so in the byte order of the machine; the times
      // below are copied the same way.
      return PutItem(&dwVersion, sizeof dwVersion, pbOut, pulLen);
    }
    case QV_CERT_SERIAL: {
      const SDerItem& serial = m_fields.Serial();
      // Sized for the longest serial number the reader accepts. Up to 127 the length fits the
      // one-byte DER form, so content 01 00 comes out as 02 02 01 00. Raising the limit in the
      // reader would overflow ab and break this encoding.
      uint8_t ab[2 + 127];
      ab[0] = 0x02;
      ab[1] = static_cast<uint8_t>(serial.ulLen);
      std::memcpy(ab + 2, serial.pbContent, serial.ulLen);
      return PutItem(ab, 2 + serial.ulLen, pbOut, pulLen);
    }
    case QV_CERT_SIG_PARAMS: {
      const SDerItem& params = m_fields.SignatureParams();
      return PutItem(params.pbItem, params.ulItemLen, pbOut, pulLen);
    }
    case QV_CERT_NOT_BEFORE:
    case QV_CERT_NOT_AFTER: {
      uint64_t ft = 0;
      const QVRESULT rv = CX509Reader::TimeToFileTime(
          dwItem == QV_CERT_NOT_BEFORE ? m_fields.NotBefore() : m_fields.NotAfter(), &ft);
      if (rv != QVR_OK) return rv;
      return PutItem(&ft, sizeof ft, pbOut, pulLen);
    }
    case QV_CERT_PUBLIC_KEY:
      return PutItem(m_fields.PublicKey(), m_fields.PublicKeyLen(), pbOut, pulLen);
    case QV_CERT_KEY_USAGE: {
      const uint8_t bUsage = m_fields.KeyUsage();
      return PutItem(&bUsage, 1, pbOut, pulLen);
    }
    case QV_CERT_SUBJECT_KEY_ID: {
      const SDerItem& ski = m_fields.SubjectKeyId();
      // The single length byte can express at most 255, which is also the room in ab. An
      // identifier of 20 bytes gives an item of 21.
      if (!ski.IsSet() || ski.ulLen > 255) return QVR_DATA_ERROR;
      uint8_t ab[1 + 255];
      ab[0] = static_cast<uint8_t>(ski.ulLen);
      std::memcpy(ab + 1, ski.pbContent, ski.ulLen);
      return PutItem(ab, 1 + ski.ulLen, pbOut, pulLen);
    }
    default:
      return QVR_INVALID_PARAM;
  }
}
