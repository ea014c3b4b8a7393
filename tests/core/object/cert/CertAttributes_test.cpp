// The certificate objects' attribute rules that hold without the card.

#include <gtest/gtest.h>

#include <string>

#include "../ObjectTestFixture.h"
#include "core/object/cert/CerificateX509.h"
#include "core/object/cert/ObjCertAttr.h"
#include "support/LogCapture.h"

namespace {

using objtest::Bytes;
using objtest::ObjectPtr;
using objtest::Read;
using objtest::Tmpl;

// Picks the shortest length form: 5 bytes give 05, 200 give 81 C8, 300 give 82 01 2C. Two length
// octets are the most it writes, so content must stay below 65536 bytes.
Bytes Der(uint8_t bTag, const Bytes& content) {
  Bytes out{bTag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else if (content.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// One attribute of a Name: SET { SEQUENCE { OID 2.5.4.x, string } }.
Bytes Rdn(uint8_t bAttr, uint8_t bStringTag, const std::string& value) {
  return Der(0x31, Der(0x30, Cat({Der(0x06, {0x55, 0x04, bAttr}), Der(bStringTag, Text(value))})));
}
// Keeps the order given, which matters because SubjectText picks the first PrintableString it
// meets.
Bytes Name(std::initializer_list<Bytes> rdns) { return Der(0x30, Cat(rdns)); }

// The strnlen bound keeps the read inside the field even if no terminator is there. After a
// refusal the returned text means nothing, so callers look at *pRv first.
std::string SubjectOf(const Bytes& name, uint32_t* pRv) {
  char szSubject[QV_CERT_FIELD_SIZE];
  *pRv = CCerificateX509::SubjectText(name.data(), static_cast<uint32_t>(name.size()), szSubject);
  return std::string(szSubject, strnlen(szSubject, sizeof(szSubject)));
}

TEST(CertificateSubject, TheFirstPrintableStringOrTheWholeName) {
  // Tag 0x0C is UTF8String and 0x13 is PrintableString; the choice between them decides which path
  // a row takes.
  const Bytes utf8Only = Name({Rdn(3, 0x0C, "Zoe")});
  Bytes longFormSet = Der(0x31, Der(0x30, Cat({Der(0x06, {0x55, 0x04, 0x03}), Der(0x13, Text("Carol"))})));
  // Turns 31 0E into 31 81 0E. The outer SEQUENCE is wrapped around it later, in the table, so its
  // length already counts the extra byte.
  longFormSet.insert(longFormSet.begin() + 1, 0x81);  // the same SET with a one-byte long-form length
  // The encoded Name comes to 147 bytes and has no PrintableString, so the fallback to the whole
  // Name does not fit.
  const Bytes bigUtf8 = Name({Rdn(10, 0x0C, std::string(120, 'o')), Rdn(3, 0x0C, "x")});
  Bytes truncated = Name({Rdn(3, 0x13, "Dave")});
  // The outer length goes from 15 to 24 while 15 bytes follow. "Dave" is a PrintableString, yet
  // the walk must not reach it through a length that overruns the input; the raw Name comes back
  // instead.
  truncated[1] = static_cast<uint8_t>(truncated[1] + 9);  // claims more than is there
  struct Case {
    const char* what;
    Bytes name;
    uint32_t rv;
    std::string subject;
  };
  // The first row expects "CN", the country value, because position decides and not the attribute
  // type. Overlong input is treated in two ways: a PrintableString is cut to 127 characters, but a
  // whole Name that does not fit is refused.
  const Case cases[] = {
      {"a PrintableString", Name({Rdn(6, 0x13, "CN"), Rdn(3, 0x13, "Alice")}), CKR_OK, "CN"},
      {"after another string type", Name({Rdn(10, 0x0C, "Org"), Rdn(3, 0x13, "Alice")}), CKR_OK, "Alice"},
      {"inside a long-form SET", Der(0x30, longFormSet), CKR_OK, "Carol"},
      {"none: the whole Name", utf8Only, CKR_OK, std::string(utf8Only.begin(), utf8Only.end())},
      {"none, and longer than the field", bigUtf8, CKR_BUFFER_TOO_SMALL, ""},
      {"a long PrintableString is cut", Name({Rdn(3, 0x13, std::string(200, 'p'))}), CKR_OK, std::string(127, 'p')},
      {"an item running past the Name", truncated, CKR_OK, std::string(truncated.begin(), truncated.end())},
  };
  for (const Case& c : cases) {
    uint32_t rv = 0;
    const std::string subject = SubjectOf(c.name, &rv);
    EXPECT_EQ(rv, c.rv) << c.what;
    if (rv == CKR_OK) {
      // The expected text is cut at its first zero byte and at 127 characters, the same way the
      // field is read back.
      EXPECT_EQ(subject, c.subject.substr(0, strnlen(c.subject.c_str(), 127))) << c.what;
    }
  }
}

// Supplies X.509 objects on the fixture's token and two sample values. m_cert has just the outer
// shape of a certificate, a SEQUENCE of a SEQUENCE, an empty SEQUENCE and a BIT STRING, which is
// enough for the session objects made here. m_subject is a real Name with one PrintableString.
class CertAttributesTest : public objtest::ObjectTest {
 protected:
  ObjectPtr NewX509() { return ObjectPtr(new CCerificateX509(m_pToken)); }
  // Hands back the caller's own template, so a test can chain on just the records it varies.
  static Tmpl& X509(Tmpl& t) {
    return t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509);
  }
  Bytes m_cert = Der(0x30, Cat({Der(0x30, Text("tbs")), Der(0x30, {}), Der(0x03, {0})}));
  Bytes m_subject = Name({Rdn(3, 0x13, "Alice")});
};

TEST_F(CertAttributesTest, ASessionCertificateKeepsItsValueAndSubject) {
  ObjectPtr cert = NewX509();
  Tmpl t;
  X509(t).Raw(CKA_SUBJECT, m_subject).Raw(CKA_VALUE, m_cert).Raw(CKA_ID, {7, 7}).Raw(CKA_ISSUER, m_subject);
  ASSERT_EQ(cert->Create(t.Data(), t.Count()), CKR_OK);
  // The subject comes back as extracted text with a terminator, while the issuer, given the same
  // bytes, comes back as the DER that went in.
  EXPECT_EQ(Read(*cert, CKA_SUBJECT), Bytes({'A', 'l', 'i', 'c', 'e', 0}));
  EXPECT_EQ(Read(*cert, CKA_VALUE), m_cert);
  EXPECT_EQ(Read(*cert, CKA_ISSUER), m_subject);
  // The template never mentioned CKA_TRUSTED; it reads as false by default.
  EXPECT_EQ(Read(*cert, CKA_TRUSTED), Bytes({0}));
  uint32_t ulSize = 0;
  EXPECT_EQ(cert->GetObjectSize(&ulSize), CKR_OK);
  // The size is that of the value alone; subject, issuer and identifier add nothing.
  EXPECT_EQ(ulSize, m_cert.size());

  // A label alone leaves the identifier.
  Tmpl relabel;
  relabel.Text(CKA_LABEL, "new");
  ASSERT_EQ(cert->SetAttributeValue(relabel.Data(), relabel.Count()), CKR_OK);
  EXPECT_EQ(Read(*cert, CKA_ID), Bytes({7, 7}));

  Tmpl match;
  // Both records have to agree with the object, and the label is the one set just above, so
  // matching follows later changes.
  match.Raw(CKA_VALUE, m_cert).Text(CKA_LABEL, "new");
  EXPECT_TRUE(cert->IsMatch(match.Data(), match.Count()));
  ObjectPtr empty = NewX509();
  EXPECT_FALSE(empty->IsMatch(match.Data(), 1));  // no value held: no match
}

TEST_F(CertAttributesTest, RefusedTemplates) {
  qvtest::LogCapture log;
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture; the fixture's subject and
    // certificate are passed in as arguments instead.
    void (*make)(Tmpl&, const Bytes& subject, const Bytes& cert);
    uint32_t rv;
  };
  // Most rows spoil one thing in a template that would otherwise pass. The CKA_TRUSTED row also
  // lacks subject and value, yet answers inconsistent and not incomplete, so that refusal takes
  // precedence over the missing records.
  const Case cases[] = {
      {"no certificate type",
       [](Tmpl& t, const Bytes& s, const Bytes& c) {
         t.U32(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_SUBJECT, s).Raw(CKA_VALUE, c);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"no subject", [](Tmpl& t, const Bytes&, const Bytes& c) { X509(t).Raw(CKA_VALUE, c); },
       CKR_TEMPLATE_INCOMPLETE},
      {"no value", [](Tmpl& t, const Bytes& s, const Bytes&) { X509(t).Raw(CKA_SUBJECT, s); },
       CKR_TEMPLATE_INCOMPLETE},
      {"CKA_TRUSTED", [](Tmpl& t, const Bytes&, const Bytes&) { X509(t).Bool(CKA_TRUSTED, true); },
       CKR_TEMPLATE_INCONSISTENT},
      {"an issuer that is no DER item",
       [](Tmpl& t, const Bytes& s, const Bytes& c) {
         // 30 80 is the indefinite length form, for which GetDERTotalLength gives 0.
         X509(t).Raw(CKA_SUBJECT, s).Raw(CKA_VALUE, c).Raw(CKA_ISSUER, {0x30, 0x80, 0, 0});
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"an issuer longer than its field",
       [](Tmpl& t, const Bytes& s, const Bytes& c) {
         // A well-formed item this time: 130 content bytes behind a 3-byte header make 133, so
         // size is the sole reason for refusal.
         X509(t).Raw(CKA_SUBJECT, s).Raw(CKA_VALUE, c).Raw(CKA_ISSUER, Der(0x30, Bytes(130, 1)));
       },
       CKR_BUFFER_TOO_SMALL},
      {"an id of 128 bytes",
       [](Tmpl& t, const Bytes& s, const Bytes& c) {
         X509(t).Raw(CKA_SUBJECT, s).Raw(CKA_VALUE, c).Raw(CKA_ID, Bytes(128, 1));
       },
       CKR_BUFFER_TOO_SMALL},
      {"a key file id",
       [](Tmpl& t, const Bytes& s, const Bytes& c) {
         // CKA_TOKEN asks for an object on the card, which is where a file id matters.
         X509(t).Raw(CKA_SUBJECT, s).Raw(CKA_VALUE, c).Bool(CKA_TOKEN, true).U16(CKA_QVFID, 0x2F31);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a root file id past the tenth container",
       [](Tmpl& t, const Bytes& s, const Bytes& c) {
         X509(t).Raw(CKA_SUBJECT, s).Raw(CKA_VALUE, c).Bool(CKA_TOKEN, true).U16(CKA_QVFID, 0x2F7B);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  // Taken once before the loop and compared after it, so a write by any refused row would show.
  const std::string image = Image();
  for (const Case& c : cases) {
    ObjectPtr cert = NewX509();
    Tmpl t;
    c.make(t, m_subject, m_cert);
    EXPECT_EQ(cert->Create(t.Data(), t.Count()), c.rv) << c.what;
  }
  EXPECT_EQ(Image(), image);
  // Comes from the row without a certificate type: the class was already read as 1, and -1 stands
  // for a type that was never set.
  EXPECT_TRUE(log.Contains("CCerificateX509::SetAttrValue failed. objClass = 1. certType = -1.")) << log.Text();

  ObjectPtr cert = NewX509();
  Tmpl ok;
  X509(ok).Raw(CKA_SUBJECT, m_subject).Raw(CKA_VALUE, m_cert);
  ASSERT_EQ(cert->Create(ok.Data(), ok.Count()), CKR_OK);
  // A single byte 1 is no proper Name, yet the answer is read-only and not an invalid value: after
  // Create these types are refused whatever they carry.
  for (uint32_t type : {CKA_TRUSTED, CKA_VALUE, CKA_SUBJECT, CKA_CERTIFICATE_TYPE}) {
    Tmpl set;
    set.Raw(type, {1});
    EXPECT_EQ(cert->SetAttributeValue(set.Data(), set.Count()), CKR_ATTRIBUTE_READ_ONLY) << type;
  }
}

TEST_F(CertAttributesTest, AttributeCertificatesCopyTheirValueAndStayOffTheCard) {
  const Bytes owner = m_subject;
  // The zero byte inside the number would cut it short if the clone copied it as a string.
  const Bytes serial = Der(0x02, {0x01, 0x00, 0x02});
  ObjectPtr attr(new CObjCertAttr(m_pToken));
  Tmpl t;
  t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT).Raw(CKA_OWNER, owner);
  t.Raw(CKA_VALUE, m_cert).Raw(CKA_SERIAL_NUMBER, serial);
  ASSERT_EQ(attr->Create(t.Data(), t.Count()), CKR_OK);
  IObject* pCopy = nullptr;
  Tmpl relabel;
  relabel.Text(CKA_LABEL, "copy");
  ASSERT_EQ(attr->Copy(relabel.Data(), relabel.Count(), &pCopy), CKR_OK);
  // Takes over the reference that Copy returned, so the clone is let go with the test.
  ObjectPtr copy(pCopy);
  EXPECT_EQ(Read(*copy, CKA_VALUE), m_cert);
  EXPECT_EQ(Read(*copy, CKA_OWNER), owner);
  EXPECT_EQ(Read(*copy, CKA_SERIAL_NUMBER), serial);
  EXPECT_EQ(objtest::ReadText(*copy, CKA_LABEL), "copy");
  Tmpl owners;
  owners.Raw(CKA_OWNER, owner);
  // The value offered is the one already held, and it is still refused: the copy has the same
  // read-only rules as an object from Create.
  EXPECT_EQ(copy->SetAttributeValue(owners.Data(), owners.Count()), CKR_ATTRIBUTE_READ_ONLY);

  qvtest::LogCapture log;
  const std::string image = Image();
  ObjectPtr token(new CObjCertAttr(m_pToken));
  // Extends the template that was accepted above, which leaves CKA_TOKEN as the one difference
  // behind the refusal.
  t.Bool(CKA_TOKEN, true);
  EXPECT_EQ(token->Create(t.Data(), t.Count()), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Image(), image);
  // The log ties the refusal to a file id of zero, and the unchanged image shows that nothing was
  // written before it.
  EXPECT_TRUE(log.Contains("m_wObjectFID == 0. CKR_ATTRIBUTE_VALUE_INVALID")) << log.Text();
}

}  // namespace
