// X.509 certificate objects on the card: the certificate file and record of
// the key pair the certificate's key belongs to, its cache record, the
// removal and the state it leaves, and refusals that leave the card as it
// was.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "../key/KeyObjectTestKit.h"
#include "core/cert/CertTestKit.h"
#include "core/container/ContainerFile.h"

namespace {

using objtest::Bytes;
using objtest::ObjectPtr;
using objtest::Read;
using objtest::Tmpl;

class CertObjectsCardTest : public objtest::ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    ASSERT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
    ASSERT_EQ(m_pToken->GetDevice()->VerifyPIN(tokentest::kUserPIN, 1), QVR_OK);
  }
  void ImportPair(uint32_t k) { objtest::ImportTestPair(m_pToken, "certs", k); }
  // A certificate of test key k.
  static Bytes CertOf(uint32_t k, const std::string& cn) {
    qvtest::SCertSpec spec;
    spec.subjectCN = cn;
    spec.org = "";
    spec.serial = {0x00, 0x7F, 0x00, 0x01};
    return qvtest::MakeCert(spec, const_cast<EVP_PKEY*>(qvtest::TestRsaKey(1024, k)),
                            const_cast<EVP_PKEY*>(qvtest::TestRsaKey(1024, 5)));
  }
  // The certificate's DER subject Name.
  static Bytes SubjectOf(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &out);
    Bytes name(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    X509_free(x);
    return name;
  }
  ObjectPtr Create(const Bytes& der, const std::string& label, uint32_t* pRv) {
    Tmpl t;
    t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
    t.Text(CKA_LABEL, label).Raw(CKA_SUBJECT, SubjectOf(der)).Raw(CKA_VALUE, der);
    IObject* p = nullptr;
    *pRv = IObject::CreateIObject(m_pToken, t.Data(), t.Count(), &p);
    ObjectPtr object(p);
    if (*pRv == CKR_OK) *pRv = object->Create(t.Data(), t.Count());
    return object;
  }
  // A token certificate object made from its card file alone; the
  // result of Create in *pRv.
  ObjectPtr ByFile(uint16_t wFile, uint32_t* pRv) {
    Tmpl t;
    t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
    t.U16(CKA_QVFID, wFile);
    uint32_t rv = 0;
    ObjectPtr cert = objtest::MakeObject(m_pToken, t, &rv);
    *pRv = rv;
    return cert;
  }
  Bytes Record() {
    const Bytes file = File(QV_CONTAINER_INFO_FILE_ID);
    return Bytes(file.begin(), file.begin() + QV_CONTAINER_RECORD_SIZE);
  }
  static Bytes Text0(Bytes text) {
    text.push_back(0);
    return text;
  }
  static Bytes FileForm(const Bytes& der) {
    Bytes form(2 + der.size());
    form[0] = static_cast<uint8_t>(der.size() >> 8);
    form[1] = static_cast<uint8_t>(der.size());
    std::copy(der.begin(), der.end(), form.begin() + 2);
    return form;
  }

  certtest::CCertEnvironment m_env;
};

TEST_F(CertObjectsCardTest, ACertificateGoesToThePairOfItsKeyAndLeavesWithItsState) {
  ImportPair(0);
  ImportPair(1);
  const Bytes der0 = CertOf(0, "Alice");
  const Bytes der1 = CertOf(1, "Bob");
  uint32_t rv = 0;
  // Key 1's certificate lands in pair 1, whatever the order.
  ObjectPtr cert1 = Create(der1, "certs", &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(Read(*cert1, CKA_QVFID), Bytes({0x52, 0x2F}));
  Bytes file = File(0x2F52);
  file.resize(der1.size() + 2);
  EXPECT_EQ(file, FileForm(der1));
  Bytes record = Record();
  EXPECT_EQ(record[QV_CI_CERT_FLAG], 0);
  EXPECT_EQ(record[QV_CI_CERT_FLAG + 1], 1);
  EXPECT_EQ(record[QV_CI_STATE], 2);
  // The subject text: with no PrintableString in the Name, the Name.
  const size_t block1 = QV_CI_KEY_BLOCK + QV_CI_KEY_BLOCK_LEN;
  const Bytes subject1 = SubjectOf(der1);
  ASSERT_LT(subject1.size(), 64u);
  EXPECT_EQ(Bytes(record.begin() + block1, record.begin() + block1 + subject1.size() + 1), Text0(subject1));
  EXPECT_TRUE(std::filesystem::exists(m_env.CacheFile(m_sn)));

  ObjectPtr cert0 = Create(der0, "certs", &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(Read(*cert0, CKA_QVFID), Bytes({0x51, 0x2F}));

  // Read back from the card by its file: serial and issuer as DER items,
  // the value, the subject text of the record.
  ObjectPtr readBack = ByFile(0x2F51, &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(Read(*readBack, CKA_VALUE), der0);
  EXPECT_EQ(Read(*readBack, CKA_SERIAL_NUMBER), Bytes({0x02, 0x03, 0x7F, 0x00, 0x01}));
  EXPECT_EQ(Read(*readBack, CKA_SUBJECT), Text0(SubjectOf(der0)));

  // Pair 1's certificate goes; pair 0's keeps the state at 2.
  ASSERT_EQ(cert1.release()->Destroy(), CKR_OK);
  EXPECT_FALSE(Exists(0x2F52));
  record = Record();
  EXPECT_EQ(record[QV_CI_CERT_FLAG + 1], 0);
  EXPECT_EQ(record[QV_CI_STATE], 2);
  // The last one leaves the container in use with its keys.
  ASSERT_EQ(cert0.release()->Destroy(), CKR_OK);
  record = Record();
  EXPECT_EQ(record[QV_CI_CERT_FLAG], 0);
  EXPECT_EQ(record[QV_CI_STATE], 1);
}

TEST_F(CertObjectsCardTest, AnExistingCertificateFileIsReplaced) {
  ImportPair(0);
  PutFile(0x2F51, Bytes(40, 0xAB));
  const Bytes der = CertOf(0, "Carol");
  uint32_t rv = 0;
  ObjectPtr cert = Create(der, "certs", &rv);
  ASSERT_EQ(rv, CKR_OK);
  Bytes file = File(0x2F51);
  ASSERT_GE(file.size(), der.size() + 2);
  file.resize(der.size() + 2);
  EXPECT_EQ(file, FileForm(der));
}

TEST_F(CertObjectsCardTest, RefusedCertificatesLeaveTheCardAsItWas) {
  ImportPair(0);
  struct Case {
    const char* what;
    Bytes der;
    std::string label;
  };
  const Case cases[] = {
      {"no container of the label", CertOf(0, "Dave"), "nowhere"},
      {"a key no pair of the container holds", CertOf(3, "Eve"), "certs"},
  };
  const std::string image = Image();
  for (const Case& c : cases) {
    uint32_t rv = 0;
    ObjectPtr cert = Create(c.der, c.label, &rv);
    EXPECT_NE(rv, static_cast<uint32_t>(CKR_OK)) << c.what;
    EXPECT_EQ(Image(), image) << c.what;
  }
  // A file id that names no certificate file is refused before the card.
  for (uint16_t wFile : {uint16_t{0x2F65}, uint16_t{0x2F7B}, uint16_t{0x2F31}}) {
    m_pCard->ClearTrace();
    uint32_t rv = 0;
    ObjectPtr cert = ByFile(wFile, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID) << wFile;
    EXPECT_TRUE(tokentest::Commands(*m_pCard).empty()) << wFile;
  }
}

TEST_F(CertObjectsCardTest, CertificateFilesAreReadWithinWhatTheCardGave) {
  ImportPair(0);
  const Bytes der = CertOf(0, "Frank");
  uint32_t rv = 0;
  ObjectPtr written = Create(der, "certs", &rv);
  ASSERT_EQ(rv, CKR_OK);
  struct Case {
    const char* what;
    Bytes file;
    uint32_t rv;
  };
  Bytes longer = FileForm(der);
  longer[0] = 0x08;  // 2048 + the rest: more than a certificate file is read for
  Bytes past = FileForm(der);
  past[1] = static_cast<uint8_t>(past[1] + 1);  // one byte more than the file holds
  Bytes zero = FileForm(der);
  zero[0] = zero[1] = 0;
  const Case cases[] = {
      {"the whole file", FileForm(der), CKR_OK},
      {"a length of 0", zero, CKR_DATA_INVALID},
      {"a length past the file", past, CKR_DATA_INVALID},
      {"a length past what is read", longer, CKR_DATA_INVALID},
  };
  for (const Case& c : cases) {
    PutFile(0x2F51, c.file);
    ObjectPtr cert = ByFile(0x2F51, &rv);
    EXPECT_EQ(rv, c.rv) << c.what;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(Read(*cert, CKA_VALUE), der) << c.what;
    }
  }
}

}  // namespace
