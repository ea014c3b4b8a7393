/*
 * Implements the X.509 certificate object: its DER value, subject text, issuer, serial number and
 * id. SetAttrValue works on local copies, checks them, stores them, and on creation either reads
 * the certificate from the card, when a token object already names a file, or builds it from the
 * template and writes it to the card if it is a token object. m_value holds a two-byte length
 * followed by the DER, and value reads, size and matching all go through DerLen, which measures
 * the DER itself.
 */
#include "core/object/cert/CerificateX509.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/object/key/ObjKey.h"
#include "core/token/Pkcs11Values.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint32_t kMaxNameDepth = 8;
// One byte is held back so that the subject always ends in a NUL.
constexpr uint32_t kMaxSubjectText = QV_CERT_FIELD_SIZE - 1;

// A file id of 0 means that no card file is named yet and is accepted. Otherwise it must lie in
// the range with two files per container or in the root range with one.
bool IsCertFile(uint16_t wFileID) {
  return wFileID == 0 ||
         (wFileID >= QV_OBJ_CERT_FILE && wFileID < QV_OBJ_CERT_FILE + 2 * QV_OBJ_CONTAINERS) ||
         (wFileID >= QV_OBJ_ROOT_CERT_FILE && wFileID < QV_OBJ_ROOT_CERT_FILE + QV_OBJ_CONTAINERS);
}

// The content of the first PrintableString, entering SEQUENCE and SET
// items; every item is bounded by the one around it.
bool FindPrintableString(const uint8_t* p, uint32_t n, uint32_t ulDepth, const uint8_t** ppText, uint32_t* pulLen) {
  uint32_t off = 0;
  while (off < n) {
    // A nonzero total lies within n - off and is at least 2, so the reads of tag and length below
    // stay in bounds and the loop always advances.
    const uint32_t ulTotal = GetDERTotalLength(p + off, n - off);
    if (ulTotal == 0) return false;
    const uint8_t bTag = p[off];
    const uint8_t bLen = p[off + 1];
    // The long form adds its length octets to the header: a second byte of 0x82 gives 2 + 2 = 4,
    // while 0x0A gives 2.
    const uint32_t ulHeader = 2 + (bLen >= 0x80 ? (bLen & 0x7F) : 0);
    const uint8_t* pContent = p + off + ulHeader;
    const uint32_t ulContent = ulTotal - ulHeader;
    if (bTag == kPrintableString) {
      *ppText = pContent;
      *pulLen = ulContent;
      return true;
    }
    // The depth limit bounds the recursion on nested input; items below it are stepped over
    // unread. A search that finds nothing inside, or meets a malformed item there, goes on with
    // the next sibling.
    if ((bTag == kSequence || bTag == kSet) && ulDepth < kMaxNameDepth &&
        FindPrintableString(pContent, ulContent, ulDepth + 1, ppText, pulLen))
      return true;
    off += ulTotal;
  }
  return false;
}

}  // namespace

// A name without a PrintableString is kept as its raw bytes, which lets a plain-text subject
// through. The two paths treat length differently: a PrintableString is cut to the field, raw
// bytes that are too long are refused.
uint32_t CCerificateX509::SubjectText(const uint8_t* pbName, uint32_t ulLen, char (&szSubject)[QV_CERT_FIELD_SIZE]) {
  const uint8_t* pText = nullptr;
  uint32_t ulText = 0;
  std::memset(szSubject, 0, sizeof(szSubject));
  if (FindPrintableString(pbName, ulLen, 0, &pText, &ulText)) {
    std::memcpy(szSubject, pText, std::min(ulText, kMaxSubjectText));
    return CKR_OK;
  }
  if (ulLen > kMaxSubjectText) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(szSubject, pbName, ulLen);
  return CKR_OK;
}

// The two bytes taken off are the length prefix in front of the DER. The result comes from the DER
// header, so bytes after the item are not counted, and a missing or malformed value gives 0.
uint32_t CCerificateX509::DerLen() const {
  return m_value.size() > 2 ? GetDERTotalLength(Der(), static_cast<uint32_t>(m_value.size() - 2)) : 0;
}

// Two neighbouring files belong to one container, so QV_OBJ_CERT_FILE + 5 gives 5 / 2 = 2; root
// files count one each. A file id of 0 names no container.
uint32_t CCerificateX509::ContainerIndex() const {
  return m_wFileID >= QV_OBJ_ROOT_CERT_FILE ? m_wFileID - QV_OBJ_ROOT_CERT_FILE
                                            : (m_wFileID - QV_OBJ_CERT_FILE) / 2;
}

uint32_t CCerificateX509::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_VALUE:
    case CKA_SUBJECT:
      // Value and subject are fixed at creation, whereas issuer, serial number and id pass under
      // every operation.
      return ulOperation == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_ID:
      return CKR_OK;
    default:
      return CObjCert::CheckAttribute(ulOperation, attribute);
  }
}

uint32_t CCerificateX509::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_VALUE: return CopyAttributeValue(attribute, Der(), DerLen());
    case CKA_SERIAL_NUMBER: return CopyDerField(attribute, m_abSerial);
    case CKA_ISSUER: return CopyDerField(attribute, m_abIssuer);
    case CKA_SUBJECT:
      // Unlike the label, the subject is given out with its terminator: "ABC" reports 4 bytes and
      // an empty subject 1.
      return CopyAttributeValue(attribute, m_szSubject,
                                static_cast<uint32_t>(strnlen(m_szSubject, kMaxSubjectText)) + 1);
    case CKA_ID: return CopyAttributeValue(attribute, m_abId, m_bIdLen);
    default: return CObjCert::GetOneAttribute(attribute);
  }
}

bool CCerificateX509::MatchOne(const CK_ATTRIBUTE& attribute) {
  // A certificate without a readable value would otherwise report length 0 and could equal an
  // empty wanted value.
  if (attribute.type == CKA_VALUE && DerLen() == 0) return false;
  return CObjCert::MatchOne(attribute);
}

uint32_t CCerificateX509::GetObjectSize(uint32_t* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = DerLen();
  return CKR_OK;
}

uint32_t CCerificateX509::Clone(IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  auto* pClone = new (std::nothrow) CCerificateX509(m_pToken);
  if (pClone == nullptr) return CKR_HOST_MEMORY;
  CopyCertTo(*pClone);
  std::memcpy(pClone->m_szSubject, m_szSubject, sizeof(m_szSubject));
  pClone->m_bIdLen = m_bIdLen;
  std::memcpy(pClone->m_abId, m_abId, sizeof(m_abId));
  std::memcpy(pClone->m_abIssuer, m_abIssuer, sizeof(m_abIssuer));
  std::memcpy(pClone->m_abSerial, m_abSerial, sizeof(m_abSerial));
  try {
    // This copy allocates and can throw. The clone has not been handed out yet, so it must be
    // released here, and *ppObject is still null.
    pClone->m_value = m_value;
  } catch (const std::bad_alloc&) {
    pClone->Release();
    return CKR_HOST_MEMORY;
  }
  *ppObject = pClone;
  return CKR_OK;
}

uint32_t CCerificateX509::SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  static const char* const kName = "CCerificateX509::SetAttrValue";
  QVLOG_DBG("Enter %s, ulCount=%d", kName, static_cast<int>(ulCount));
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  uint32_t rv = CKR_OK;
  // The map reports its own failure through rv, which is why the first read below is already
  // conditional.
  CAttributeMap map(pTemplate, ulCount, &rv);
  SStorageValues storage;
  CurrentStorageValues(storage);
  uint32_t ulCertType = m_ulCertType;
  uint8_t bIdLen = m_bIdLen;
  uint8_t abId[sizeof(m_abId)];
  uint8_t abIssuer[QV_CERT_FIELD_SIZE], abSerial[QV_CERT_FIELD_SIZE];
  std::memcpy(abId, m_abId, sizeof(abId));
  std::memcpy(abIssuer, m_abIssuer, sizeof(abIssuer));
  std::memcpy(abSerial, m_abSerial, sizeof(abSerial));
  if (rv == CKR_OK) rv = TakeStorageValues(map, storage, sizeof(uint32_t));
  if (rv == CKR_OK) rv = map.GetValue(CKA_CERTIFICATE_TYPE, &ulCertType, sizeof(ulCertType));
  if (rv == CKR_OK) {
    // A null result means the template has no id and the current one stays; an id that is present
    // but empty clears it.
    if (const plat::CSecureBuffer* pId = map.Value(CKA_ID)) {
      if (pId->size() > sizeof(abId)) {
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        // Clears the whole field first, so no tail of a longer old id remains behind a shorter new
        // one.
        std::memset(abId, 0, sizeof(abId));
        if (!pId->empty()) std::memcpy(abId, pId->data(), pId->size());
        bIdLen = static_cast<uint8_t>(pId->size());
      }
    }
  }
  struct SField {
    uint32_t type;
    uint8_t* pbField;
  };
  for (const SField& f : {SField{CKA_ISSUER, abIssuer}, SField{CKA_SERIAL_NUMBER, abSerial}}) {
    const plat::CSecureBuffer* pValue = map.Value(f.type);
    // Skipping once rv is set keeps the first error as the result. Unlike the id, an issuer or
    // serial number that is present must not be empty.
    if (rv != CKR_OK || pValue == nullptr) continue;
    rv = pValue->empty() ? CKR_ATTRIBUTE_VALUE_INVALID
                         : TakeDerField(pValue->data(), static_cast<uint32_t>(pValue->size()), f.pbField);
  }
  if (rv != CKR_OK) {
    QVLOG_ERR("%s GetValue failed. rv = 0x%08x", kName, rv);
    return rv;
  }
  // Either number still at 0xFFFFFFFF counts as not given, by this template or an earlier one.
  if (storage.ulClass == 0xFFFFFFFF || ulCertType == 0xFFFFFFFF) {
    QVLOG_ERR("%s failed. objClass = %d. certType = %d. rv = 0x%08x", kName, static_cast<int>(storage.ulClass),
              static_cast<int>(ulCertType), CKR_TEMPLATE_INCOMPLETE);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The file id picks the container record and the certificate file.
  if (!IsCertFile(storage.wFileID)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Up to this point a failure leaves the object unchanged. The operations below need the new
  // fields, since the creation branch tests m_bToken and m_wFileID.
  StoreStorageValues(storage);
  m_ulCertType = ulCertType;
  m_bIdLen = bIdLen;
  std::memcpy(m_abId, abId, sizeof(m_abId));
  std::memcpy(m_abIssuer, abIssuer, sizeof(m_abIssuer));
  std::memcpy(m_abSerial, abSerial, sizeof(m_abSerial));

  switch (ulOperation) {
    // Setting and copying end with the stored fields; neither reads nor writes the card here.
    case SAFE_OBJ_ATTR_SET:
    case SAFE_OBJ_ATTR_COPY:
      break;
    case SAFE_OBJ_ATTR_CREATE:
      // A session certificate keeps its value and subject as a token one
      // does; only the card write is left out.
      if (m_bToken != 0 && m_wFileID != 0) {
        rv = _ReadAttrValueFormSCard();
        if (rv != CKR_OK) QVLOG_ERR("_ReadAttrValueFormSCard Failed. rv = 0x%08x", rv);
        m_bTrusted = rv == CKR_OK ? 1 : 0;
      } else {
        rv = _SetAttrValueForCreate(map);
        if (rv != CKR_OK) QVLOG_ERR("_SetAttrValueForCreate Failed. rv = 0x%08x", rv);
      }
      break;
    default:
      rv = CKR_ARGUMENTS_BAD;
      break;
  }
  if (rv == CKR_OK) {
    QVLOG_INF("Exit %s. rv = 0x%08x", kName, rv);
  } else {
    QVLOG_ERR("Exit %s. Failed. rv = 0x%08x", kName, rv);
  }
  return rv;
}

uint32_t CCerificateX509::_SetAttrValueForCreate(const CAttributeMap& map) {
  static const char* const kName = "CCerificateX509::_SetAttrValueForCreate";
  const plat::CSecureBuffer* pSubject = map.Value(CKA_SUBJECT);
  const plat::CSecureBuffer* pValue = map.Value(CKA_VALUE);
  uint32_t rv = CKR_OK;
  char szSubject[QV_CERT_FIELD_SIZE] = {};
  // The subject may be empty but must be present; the value must also have content.
  if (pSubject == nullptr || pValue == nullptr || pValue->empty()) {
    rv = CKR_TEMPLATE_INCOMPLETE;
  } else if (pValue->size() > 0xFFFF - 2) {
    rv = CKR_ATTRIBUTE_VALUE_INVALID;  // the file's length field has 16 bits
  } else {
    rv = SubjectText(pSubject->data(), static_cast<uint32_t>(pSubject->size()), szSubject);
  }
  if (rv == CKR_OK) {
    try {
      plat::CSecureBuffer value(pValue->size() + 2);
      // The length goes in front with its high byte first: 837 bytes, 0x0345, are stored as 03 45.
      value[0] = static_cast<uint8_t>(pValue->size() >> 8);
      value[1] = static_cast<uint8_t>(pValue->size());
      std::memcpy(value.data() + 2, pValue->data(), pValue->size());
      // The buffer is filled before it replaces m_value, so running out of memory leaves the old
      // value in place.
      m_value = std::move(value);
    } catch (const std::bad_alloc&) {
      rv = CKR_HOST_MEMORY;
    }
  }
  if (rv == CKR_OK) {
    std::memcpy(m_szSubject, szSubject, sizeof(m_szSubject));
    // The card write comes last, once value and subject are both in the object; they stay there if
    // it fails.
    if (m_bToken != 0) rv = _WriteCertToSCard();
  }
  QVLOG_INF("Exit  %s. (0x%08x)", kName, rv);
  return rv;
}
