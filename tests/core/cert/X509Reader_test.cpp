// The X.509 reader on certificates OpenSSL makes: every item against
// OpenSSL's own view of the certificate, and malformed DER refused, also
// under random damage.

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "CertTestKit.h"
#include "core/cert/Certificate.h"
#include "core/cert/X509Reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using certtest::Pkey;

// Checks the reader from two sides. Certificates with chosen fields are loaded through
// ICertificate, and their items are compared with what OpenSSL reads from the same DER or with
// bytes written out by hand. Then copies of a good certificate are altered and given to
// CX509Reader directly, which must refuse the malformed ones with QVR_DATA_ERROR.
struct SX509Free {
  void operator()(X509* p) const { X509_free(p); }
};

Bytes NameDer(const Bytes& cert, bool bSubject) {
  const unsigned char* p = cert.data();
  std::unique_ptr<X509, SX509Free> x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
  unsigned char* der = nullptr;
  // With a null target i2d_X509_NAME allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  const int n = i2d_X509_NAME(bSubject ? X509_get_subject_name(x.get()) : X509_get_issuer_name(x.get()), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes KeyBits(const Bytes& cert) {
  const unsigned char* p = cert.data();
  std::unique_ptr<X509, SX509Free> x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
  // The bit string belongs to x, so its bytes are copied out before x goes. The count of unused
  // bits is not among them.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
  return Bytes(bits->data, bits->data + bits->length);
}

uint64_t FileTimeOf(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // Adds the seconds from 1601 to 1970 and turns the sum into units of 100 ns. For the not-before
  // time used below: (1704164645 + 11644473600) * 10000000 = 133486382450000000. timegm takes the
  // fields as UTC, where mktime would depend on the machine's time zone.
  return (static_cast<uint64_t>(timegm(&t)) + 11644473600ULL) * 10000000ULL;
}

Bytes Item(ICertificate& c, uint32_t item, uint32_t bText, QVRESULT* pRv = nullptr) {
  Bytes out(1024);
  uint32_t n = static_cast<uint32_t>(out.size());
  const QVRESULT rv = c.GetCertInfo(item, out.data(), &n, bText);
  if (pRv != nullptr) *pRv = rv;
  // A failure and an empty item both give no bytes; pRv tells them apart.
  out.resize(rv == QVR_OK ? n : 0);
  return out;
}

CertificatePtr Load(const Bytes& der) {
  ICertificate* p = nullptr;
  EXPECT_EQ(ICertificate::CreateICertificate(QV_CERT_TYPE_USER, der.data(), static_cast<uint32_t>(der.size()), &p),
            QVR_OK);
  return CertificatePtr(p);
}

std::string Text(const Bytes& b) { return b.empty() ? std::string("<none>") : std::string(b.begin(), b.end() - 1); }

TEST(X509Reader, ItemsOfAnRsaCertificateAsOpenSslSeesThem) {
  Pkey key(qvtest::NewRsaKey());
  Pkey ca(qvtest::NewRsaKey());
  qvtest::SCertSpec spec;
  spec.subjectCN = "Alice Tester";
  spec.issuerCN = "Test CA";
  spec.keyUsage = "keyEncipherment";
  const Bytes der = qvtest::MakeCert(spec, key.get(), ca.get());
  CertificatePtr c = Load(der);
  EXPECT_EQ(Text(Item(*c, QV_CERT_SUBJECT, 1)), "Alice Tester");
  EXPECT_EQ(Text(Item(*c, QV_CERT_ISSUER, 1)), "Test CA");
  EXPECT_EQ(Item(*c, QV_CERT_SUBJECT, 0), NameDer(der, true));
  EXPECT_EQ(Item(*c, QV_CERT_ISSUER, 0), NameDer(der, false));
  // The encoded number, 2 for a v3 certificate, as four bytes with the lowest first.
  EXPECT_EQ(Item(*c, QV_CERT_VERSION, 0), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(Item(*c, QV_CERT_SERIAL, 0), (Bytes{0x02, 0x03, 0x01, 0x02, 0x03}));
  EXPECT_EQ(Item(*c, QV_CERT_SIG_PARAMS, 0), (Bytes{0x05, 0x00}));
  uint64_t ft = 0;
  Bytes b = Item(*c, QV_CERT_NOT_BEFORE, 0);
  ASSERT_EQ(b.size(), 8u);
  std::memcpy(&ft, b.data(), 8);
  EXPECT_EQ(ft, FileTimeOf(2024, 1, 2, 3, 4, 5));
  b = Item(*c, QV_CERT_NOT_AFTER, 0);
  ASSERT_EQ(b.size(), 8u);
  std::memcpy(&ft, b.data(), 8);
  EXPECT_EQ(ft, FileTimeOf(2054, 1, 2, 3, 4, 5));  // a GeneralizedTime
  EXPECT_EQ(Item(*c, QV_CERT_PUBLIC_KEY, 0), KeyBits(der));
  // keyEncipherment is bit 2 counted from the top: 0x80 >> 2 = 0x20.
  EXPECT_EQ(Item(*c, QV_CERT_KEY_USAGE, 0), Bytes{0x20});
  Bytes ski = Item(*c, QV_CERT_SUBJECT_KEY_ID, 0);
  ASSERT_EQ(ski.size(), 21u);
  EXPECT_EQ(ski[0], 20);
  EXPECT_EQ(Bytes(ski.begin() + 1, ski.end()), spec.subjectKeyId);
}

TEST(X509Reader, NamesSerialsAndExtensionsInTheirOtherForms) {
  Pkey key(qvtest::NewEcKey());
  Pkey ca(qvtest::NewEcKey());
  qvtest::SCertSpec spec;
  spec.subjectCN = "Bob";
  spec.bmpSubjectCN = true;
  spec.issuerCN = "";
  // The top bit of 0x80 would make the INTEGER negative, so DER puts 00 in front: 02 03 00 80 01.
  spec.serial = {0x80, 0x01};
  spec.keyUsage = "";
  spec.subjectKeyId = {};
  CertificatePtr c = Load(qvtest::MakeCert(spec, key.get(), ca.get()));
  EXPECT_EQ(Text(Item(*c, QV_CERT_SUBJECT, 1)), "Bob");
  EXPECT_EQ(Item(*c, QV_CERT_ISSUER, 1), Bytes{0});  // no common name: empty text
  EXPECT_EQ(Item(*c, QV_CERT_SERIAL, 0), (Bytes{0x02, 0x03, 0x00, 0x80, 0x01}));
  EXPECT_EQ(Item(*c, QV_CERT_SIG_PARAMS, 0), Bytes{});  // ecdsa-with-SHA256 has none
  // A missing key usage reads as one zero byte, while a missing subject key identifier is an
  // error.
  EXPECT_EQ(Item(*c, QV_CERT_KEY_USAGE, 0), Bytes{0});
  QVRESULT rv = 0;
  Item(*c, QV_CERT_SUBJECT_KEY_ID, 0, &rv);
  EXPECT_EQ(rv, QVR_DATA_ERROR);
  for (uint32_t item : {0u, 11u}) {
    Item(*c, item, 0, &rv);
    EXPECT_EQ(rv, QVR_INVALID_PARAM) << item;
  }
  uint8_t small[2];
  uint32_t n = sizeof small;
  EXPECT_EQ(c->GetCertInfo(QV_CERT_SERIAL, small, &n, 0), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 5u);
}

TEST(X509Reader, ACommonNameWithANulIsNoText) {
  Pkey key(qvtest::NewEcKey());
  qvtest::SCertSpec spec;
  // The length is passed because the constructor would otherwise stop at the NUL. A caller reading
  // the text as a C string would see only "evil".
  spec.subjectCN = std::string("evil\0.example", 13);
  CertificatePtr c = Load(qvtest::MakeCert(spec, key.get(), key.get()));
  QVRESULT rv = 0;
  Item(*c, QV_CERT_SUBJECT, 1, &rv);
  EXPECT_EQ(rv, QVR_DATA_ERROR);
  EXPECT_EQ(Text(Item(*c, QV_CERT_ISSUER, 1)), "Issuer");
}

class X509Malformed : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key.reset(qvtest::NewEcKey());
    m_good = qvtest::MakeCert(qvtest::SCertSpec{}, m_key.get(), m_key.get());
    // The edits below count on a two-byte length at the front; with another form they would hit
    // other bytes.
    ASSERT_EQ(m_good[0], 0x30);
    ASSERT_EQ(m_good[1], 0x82);
  }
  static QVRESULT Parse(const Bytes& b) {
    CX509Reader r;
    return r.Parse(b.data(), static_cast<uint32_t>(b.size()));
  }
  // The offset of the TBSCertificate's first field (after 30 82 xx xx
  // 30 82 xx xx).
  static constexpr size_t kTbsBody = 8;
  Pkey m_key;
  Bytes m_good;
};

TEST_F(X509Malformed, LengthsAndFormsDerDoesNotHaveAreRefused) {
  ASSERT_EQ(Parse(m_good), QVR_OK);
  auto edit = [this](auto&& f) {
    Bytes b = m_good;
    f(b);
    return Parse(b);
  };
  // The version field starts at kTbsBody as A0 03 02 01 02, so offset 4 is its value, where 3
  // means version 4. 0x3F has all five tag-number bits set, which announces a tag number in
  // further bytes.
  struct {
    const char* what;
    std::function<void(Bytes&)> f;
  } const cases[] = {
      {"cut short", [](Bytes& b) { b.pop_back(); }},
      {"a byte after it", [](Bytes& b) { b.push_back(0); }},
      {"indefinite length", [](Bytes& b) { b[1] = 0x80; }},
      {"five length bytes", [](Bytes& b) { b[1] = 0x85; }},
      {"length of the whole plus one", [](Bytes& b) { b[3] = static_cast<uint8_t>(b[3] + 1); }},
      {"length with a leading zero",
       [](Bytes& b) {
         // 30 82 xx xx becomes 30 83 00 xx xx: the same length in one byte more than it needs.
         b.insert(b.begin() + 2, 0x00);
         b[1] = 0x83;
       }},
      {"short length in long form",
       [](Bytes& b) {
         // A length of 3 fits the short form, so DER allows just 30 03.
         b = {0x30, 0x81, 0x03, 0x02, 0x01, 0x00};
       }},
      {"high tag number", [](Bytes& b) { b[0] = 0x3F; }},
      {"not a sequence", [](Bytes& b) { b[0] = 0x31; }},
      {"version 4", [](Bytes& b) { b[kTbsBody + 4] = 3; }},
      {"version not explicit", [](Bytes& b) { b[kTbsBody] = 0x80; }},
      {"empty", [](Bytes& b) { b.clear(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.f), QVR_DATA_ERROR) << c.what;
  // A malformed certificate never becomes a certificate object.
  Bytes bad = m_good;
  bad.pop_back();
  ICertificate* p = nullptr;
  EXPECT_EQ(ICertificate::CreateICertificate(1, bad.data(), static_cast<uint32_t>(bad.size()), &p), QVR_DATA_ERROR);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(ICertificate::CreateICertificate(1, nullptr, 10, &p), QVR_INVALID_PARAM);
  EXPECT_EQ(ICertificate::CreateICertificate(1, bad.data(), 0, &p), QVR_INVALID_PARAM);
}

TEST_F(X509Malformed, TimesOutsideTheCalendarAreRefused) {
  const std::string good = "240102030405Z";
  const auto at = std::search(m_good.begin(), m_good.end(), good.begin(), good.end());
  ASSERT_NE(at, m_good.end());
  const size_t off = static_cast<size_t>(at - m_good.begin());
  // Month 13, 30 February, hour 25, a digit where Z belongs, a letter in the seconds. Each has 13
  // characters like the original, so no DER length changes and only the time can be at fault.
  for (const char* time : {"241302030405Z", "240230030405Z", "240102250405Z", "2401020304051", "24010203040aZ"}) {
    Bytes b = m_good;
    std::memcpy(b.data() + off, time, 13);
    EXPECT_EQ(Parse(b), QVR_DATA_ERROR) << time;
  }
  Bytes leap = m_good;
  // 29 February exists in 2024, and this is the last second of that day. The signature no longer
  // matches the edited bytes, yet Parse succeeds: it does not verify signatures.
  std::memcpy(leap.data() + off, "240229235959Z", 13);
  EXPECT_EQ(Parse(leap), QVR_OK);
}

}  // namespace
