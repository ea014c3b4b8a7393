/*
 * Takes a DER certificate apart into items that point into the caller's buffer, copying no
 * content. Parse checks the outer shell and hands the TBSCertificate to ParseTbs, which walks its
 * fields in their fixed order and passes any extensions to ParseExtensions. Names and times are
 * already test-read during parsing, so a structural error or an impossible date shows up there and
 * not at a later getter. Only the form is judged; no signature is verified. The fields are meant
 * to be used only after Parse returned QVR_OK, since a failed parse can leave some of them set.
 */
#include "core/cert/X509Reader.h"

#include <cstring>

namespace {

constexpr uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};
constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};
// GetCertInfo in Certificate.cpp relies on this limit for its buffer and its one-byte length.
constexpr uint32_t kMaxSerialLen = 127;

template <size_t N>
bool IsOid(const SDerItem& oid, const uint8_t (&value)[N]) {
  // The length is compared first, so memcmp never reads past a shorter OID.
  return oid.ulLen == N && std::memcmp(oid.pbContent, value, N) == 0;
}

// An AlgorithmIdentifier: SEQUENCE { OID, parameters OPTIONAL }.
bool ReadAlgorithm(const SDerItem& alg, SDerItem* pParams) {
  // Callers fetch the item with Next, which does not name a tag, so the tag is checked here.
  if (alg.bTag != kDerSequence) return false;
  CDerWalker r(alg);
  SDerItem oid;
  if (!r.Take(kDerOid, &oid) || oid.ulLen == 0) return false;
  // Stays unset when the algorithm has no parameters, and is handed out like that.
  SDerItem params;
  if (!r.AtEnd() && !r.Next(&params)) return false;
  if (!r.AtEnd()) return false;
  if (pParams != nullptr) *pParams = params;
  return true;
}

bool IsTime(const SDerItem& t) { return t.bTag == kDerUtcTime || t.bTag == kDerGeneralizedTime; }

// A Name: SEQUENCE OF SET OF SEQUENCE { OID, value }. The first value of
// the OID, when there is one.
bool FindAttribute(const SDerItem& name, const uint8_t (&oid)[3], SDerItem* pValue) {
  // False means a malformed Name, not a missing attribute: without a match the result is true and
  // *pValue is left as it was, so callers test IsSet(). An empty Name passes as well.
  if (name.bTag != kDerSequence) return false;
  CDerWalker rdns(name);
  bool bFound = false;
  while (!rdns.AtEnd()) {
    SDerItem rdn;
    if (!rdns.Take(kDerSet, &rdn)) return false;
    CDerWalker atvs(rdn);
    if (atvs.AtEnd()) return false;
    while (!atvs.AtEnd()) {
      SDerItem atv, type, value;
      if (!atvs.Take(kDerSequence, &atv)) return false;
      CDerWalker parts(atv);
      if (!parts.Take(kDerOid, &type) || !parts.Next(&value) || !parts.AtEnd()) return false;
      // The walk goes on after the first match so that the rest of the Name is checked too.
      if (!bFound && IsOid(type, oid)) {
        *pValue = value;
        bFound = true;
      }
    }
  }
  return true;
}

// Code points take one to four bytes by size: U+00E9 becomes C3 A9, and U+4E2D becomes E4 B8 AD.
// The caller keeps cp within 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Two-digit and four-digit decimal fields of a time.
bool Digits(const uint8_t* p, uint32_t n, uint32_t* pValue) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *pValue = v;
  return true;
}

// Days from 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0; the 153/5 term yields the alternating month lengths, with
  // March as month 0.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool IsLeap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Starts by resetting the reader, so an object used again keeps nothing of the certificate before,
// such as an optional field the new one lacks.
QVRESULT CX509Reader::Parse(const uint8_t* pbCert, uint32_t ulLen) {
  *this = CX509Reader{};
  CDerWalker outer(pbCert, ulLen);
  SDerItem cert;
  if (!outer.Take(kDerSequence, &cert) || !outer.AtEnd()) return QVR_DATA_ERROR;
  CDerWalker parts(cert);
  SDerItem tbs, sigAlg, sig;
  if (!parts.Take(kDerSequence, &tbs) || !parts.Next(&sigAlg) || !parts.Take(kDerBitString, &sig) ||
      !parts.AtEnd())
    return QVR_DATA_ERROR;
  if (!ReadAlgorithm(sigAlg, nullptr) || sig.ulLen == 0) return QVR_DATA_ERROR;
  return ParseTbs(tbs);
}

QVRESULT CX509Reader::ParseTbs(const SDerItem& tbs) {
  CDerWalker r(tbs);
  SDerItem item;
  // The version is optional: without the [0] item m_dwVersion keeps its default 0, which is v1,
  // and the walk continues with the serial number.
  if (r.Take(DerExplicit(0), &item)) {
    CDerWalker v(item);
    SDerItem version;
    if (!v.Take(kDerInteger, &version) || !v.AtEnd() || version.ulLen != 1 || version.pbContent[0] > 2)
      return QVR_DATA_ERROR;
    m_dwVersion = version.pbContent[0];
  }
  if (!r.Take(kDerInteger, &m_serial) || m_serial.ulLen == 0 || m_serial.ulLen > kMaxSerialLen)
    return QVR_DATA_ERROR;
  SDerItem sigAlg;
  if (!r.Next(&sigAlg) || !ReadAlgorithm(sigAlg, &m_sigParams)) return QVR_DATA_ERROR;
  SDerItem validity;
  if (!r.Take(kDerSequence, &m_issuer) || !r.Take(kDerSequence, &validity) || !r.Take(kDerSequence, &m_subject))
    return QVR_DATA_ERROR;
  CDerWalker times(validity);
  // Next accepts any tag, as each time may be either of two types; IsTime then limits them to
  // those.
  if (!times.Next(&m_notBefore) || !times.Next(&m_notAfter) || !times.AtEnd() || !IsTime(m_notBefore) ||
      !IsTime(m_notAfter))
    return QVR_DATA_ERROR;
  // The value is thrown away; the conversion only proves that both dates are valid, so
  // TimeToFileTime later succeeds on these fields.
  uint64_t ft = 0;
  if (TimeToFileTime(m_notBefore, &ft) != QVR_OK || TimeToFileTime(m_notAfter, &ft) != QVR_OK) return QVR_DATA_ERROR;
  SDerItem unused;
  // Run for the check of the Name structure alone; a Name without a common name is accepted.
  if (!FindAttribute(m_issuer, kOidCommonName, &unused) || !FindAttribute(m_subject, kOidCommonName, &unused))
    return QVR_DATA_ERROR;

  if (!r.Take(kDerSequence, &m_spki)) return QVR_DATA_ERROR;
  CDerWalker spki(m_spki);
  SDerItem keyAlg, key;
  // The first content byte of a BIT STRING counts its unused bits. A key must be whole bytes, so
  // only 0 is accepted, and the public key is taken from the byte after it.
  if (!spki.Next(&keyAlg) || !ReadAlgorithm(keyAlg, nullptr) || !spki.Take(kDerBitString, &key) || !spki.AtEnd() ||
      key.ulLen < 1 || key.pbContent[0] != 0)
    return QVR_DATA_ERROR;
  m_pbPublicKey = key.pbContent + 1;
  m_ulPublicKeyLen = key.ulLen - 1;

  // The unique ids may be absent, so the results are ignored. An item out of order is not taken by
  // these calls and makes the AtEnd test below fail.
  r.Take(DerImplicit(1), &unused);
  r.Take(DerImplicit(2), &unused);
  if (r.Take(DerExplicit(3), &item)) {
    const QVRESULT rv = ParseExtensions(item);
    if (rv != QVR_OK) return rv;
  }
  return r.AtEnd() ? QVR_OK : QVR_DATA_ERROR;
}

QVRESULT CX509Reader::ParseExtensions(const SDerItem& extensions) {
  CDerWalker wrapper(extensions);
  SDerItem list;
  if (!wrapper.Take(kDerSequence, &list) || !wrapper.AtEnd()) return QVR_DATA_ERROR;
  CDerWalker r(list);
  while (!r.AtEnd()) {
    SDerItem ext, oid, flag, value;
    if (!r.Take(kDerSequence, &ext)) return QVR_DATA_ERROR;
    CDerWalker e(ext);
    if (!e.Take(kDerOid, &oid)) return QVR_DATA_ERROR;
    // The critical flag may be left out. When present it must be one byte, but its value is not
    // kept.
    if (e.Take(kDerBoolean, &flag) && flag.ulLen != 1) return QVR_DATA_ERROR;
    if (!e.Take(kDerOctetString, &value) || !e.AtEnd()) return QVR_DATA_ERROR;
    // The OCTET STRING holds another DER item. It is opened only for the two extensions known
    // here; the others need just the outer form to be right.
    CDerWalker inner(value);
    SDerItem v;
    if (IsOid(oid, kOidKeyUsage)) {
      // The first byte is the count of unused bits, 0 to 7. Content 05 A0 therefore gives a key
      // usage of 0xA0, and content of a single byte has no usage bits and gives 0.
      if (!inner.Take(kDerBitString, &v) || !inner.AtEnd() || v.ulLen < 1 || v.pbContent[0] > 7)
        return QVR_DATA_ERROR;
      m_bHasKeyUsage = true;
      m_bKeyUsage = v.ulLen > 1 ? v.pbContent[1] : 0;
    } else if (IsOid(oid, kOidSubjectKeyId)) {
      if (!inner.Take(kDerOctetString, &v) || !inner.AtEnd()) return QVR_DATA_ERROR;
      m_ski = v;
    }
  }
  return QVR_OK;
}

QVRESULT CX509Reader::CommonName(const SDerItem& name, std::string* pText) {
  pText->clear();
  SDerItem value;
  if (!FindAttribute(name, kOidCommonName, &value)) return QVR_DATA_ERROR;
  if (!value.IsSet()) return QVR_OK;
  const uint8_t* p = value.pbContent;
  const uint32_t n = value.ulLen;
  // Built apart from *pText, so that every error return leaves the caller with an empty string.
  std::string text;
  switch (value.bTag) {
    case kDerUtf8String:
    case kDerPrintableString:
    case kDerT61String:
    case kDerIA5String:
    case kDerVisibleString:
    case kDerNumericString:
      text.assign(reinterpret_cast<const char*>(p), n);
      break;
    case kDerBmpString:
      // Whole two-byte units are required, since the loop reads p[i + 1]. The bytes 4E 2D are
      // joined to 0x4E2D before conversion.
      if (n % 2 != 0) return QVR_DATA_ERROR;
      for (uint32_t i = 0; i < n; i += 2) AppendUtf8(text, (uint32_t{p[i]} << 8) | p[i + 1]);
      break;
    case kDerUniversalString:
      if (n % 4 != 0) return QVR_DATA_ERROR;
      for (uint32_t i = 0; i < n; i += 4) {
        const uint32_t cp = (uint32_t{p[i]} << 24) | (uint32_t{p[i + 1]} << 16) | (uint32_t{p[i + 2]} << 8) | p[i + 3];
        // The highest Unicode code point; AppendUtf8 has no form for anything above it.
        if (cp > 0x10FFFF) return QVR_DATA_ERROR;
        AppendUtf8(text, cp);
      }
      break;
    default:
      return QVR_DATA_ERROR;
  }
  // A NUL would cut the name short wherever it is used as text.
  if (text.find('\0') != std::string::npos) return QVR_DATA_ERROR;
  *pText = std::move(text);
  return QVR_OK;
}

QVRESULT CX509Reader::TimeToFileTime(const SDerItem& time, uint64_t* pFileTime) {
  const uint8_t* p = time.pbContent;
  uint32_t year = 0;
  uint32_t at = 0;
  // 13 bytes are YYMMDDHHMMSSZ, and 15 the same with a four-digit year. These exact lengths keep
  // the fixed offsets below inside the item: p[at + 10] is its last byte in both forms.
  if (time.bTag == kDerUtcTime && time.ulLen == 13) {
    if (!Digits(p, 2, &year)) return QVR_DATA_ERROR;
    // Two-digit years 50 to 99 mean 1950 to 1999, and 00 to 49 mean 2000 to 2049.
    year += year >= 50 ? 1900 : 2000;
    at = 2;
  } else if (time.bTag == kDerGeneralizedTime && time.ulLen == 15) {
    // A FILETIME is unsigned and starts in 1601, so an earlier year would give a negative day
    // count.
    if (!Digits(p, 4, &year) || year < 1601) return QVR_DATA_ERROR;
    at = 4;
  } else {
    return QVR_DATA_ERROR;
  }
  uint32_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(p + at, 2, &month) || !Digits(p + at + 2, 2, &day) || !Digits(p + at + 4, 2, &hour) ||
      !Digits(p + at + 6, 2, &minute) || !Digits(p + at + 8, 2, &second) || p[at + 10] != 'Z')
    return QVR_DATA_ERROR;
  static constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes kDays. February gets its 29th day only in leap
  // years: 2000 has one, 1900 does not.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0) || hour > 23 || minute > 59 || second > 59)
    return QVR_DATA_ERROR;
  // 1601-01-01 is 134774 days before 1970-01-01.
  const int64_t days = DaysFromCivil(year, month, day) + 134774;
  // For 1970-01-01 00:00:00 the days are 134774, the seconds 11644473600 and the result
  // 116444736000000000. The 64-bit factor makes the sum 64-bit.
  const uint64_t seconds = static_cast<uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
  *pFileTime = seconds * 10000000ULL;
  return QVR_OK;
}
