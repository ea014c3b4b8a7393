// Registration in the system store, here a folder store: the key spec a
// certificate is registered with, the store of its type, one entry per key,
// and the default store that keeps nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CertTestKit.h"
#include "core/cert/Certificate.h"
#include "platform/CertStore.h"

namespace {

using Bytes = std::vector<uint8_t>;
using certtest::CertTest;
using certtest::Pkey;

// Makes certificates with fresh keys, registers them through ICertificate and reads the folder
// store's entries back to see which store took them, with what key spec and container. Make signs
// each certificate with its own key, whatever issuer the spec names. The last test leaves the
// fixture out and so meets the default store.
class CertificateTest : public CertTest {
 protected:
  CertificatePtr Make(const qvtest::SCertSpec& spec, uint32_t type = QV_CERT_TYPE_USER) {
    m_keys.emplace_back(qvtest::NewEcKey());
    const Bytes der = qvtest::MakeCert(spec, m_keys.back().get(), m_keys.back().get());
    ICertificate* p = nullptr;
    EXPECT_EQ(ICertificate::CreateICertificate(type, der.data(), static_cast<uint32_t>(der.size()), &p), QVR_OK);
    return CertificatePtr(p);
  }
  std::vector<Pkey> m_keys;
};

TEST_F(CertificateTest, TheKeySpecComesFromTheHintOrTheKeyUsage) {
  // A hint of 1 gives spec 1 and a hint of 3 gives spec 2, against what the usage alone would
  // give. With 0 or 2 the key usage decides: digitalSignature or nonRepudiation gives 2, also next
  // to keyEncipherment; keyEncipherment alone or no usage gives 1.
  struct {
    uint32_t hint;
    const char* usage;
    uint32_t spec;
  } const rows[] = {
      {1, "digitalSignature", 1},         {3, "keyEncipherment", 2},
      {0, "keyEncipherment", 1},          {2, "keyEncipherment", 1},
      {0, "digitalSignature", 2},         {0, "nonRepudiation", 2},
      {0, "keyEncipherment,nonRepudiation", 2}, {0, "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.hint << " " << row.usage);
    qvtest::SCertSpec spec;
    spec.keyUsage = row.usage;
    CertificatePtr c = Make(spec);
    ASSERT_EQ(c->RegisterCertToSystem("XRDA QVK5730 Cryptographic Provider v1.0", "\\\\@2\\box", row.hint), QVR_OK);
    bool bFound = false;
    const auto entries = m_store.Entries("MY");
    ASSERT_FALSE(entries.empty());
    // Each row has a new key, so the entries of earlier rows are still here; the row's own is
    // found by its public key.
    for (const auto& e : entries) {
      if (e.der.size() == 0) continue;
      ICertificate* p = nullptr;
      ASSERT_EQ(ICertificate::CreateICertificate(1, e.der.data(), static_cast<uint32_t>(e.der.size()), &p), QVR_OK);
      CertificatePtr stored(p);
      uint8_t a[512], b[512];
      // These go in as capacities and come back as lengths, which are compared before the bytes.
      uint32_t na = sizeof a, nb = sizeof b;
      stored->GetCertInfo(QV_CERT_PUBLIC_KEY, a, &na, 0);
      c->GetCertInfo(QV_CERT_PUBLIC_KEY, b, &nb, 0);
      if (na != nb || std::memcmp(a, b, na) != 0) continue;
      bFound = true;
      EXPECT_EQ(e.dwKeySpec, row.spec);
      EXPECT_EQ(e.dwProvType, 1u);
      EXPECT_EQ(e.provider, "XRDA QVK5730 Cryptographic Provider v1.0");
      EXPECT_EQ(e.container, "\\\\@2\\box");
    }
    // The checks sit inside the loop and would be skipped unnoticed if no entry matched.
    EXPECT_TRUE(bFound);
    EXPECT_EQ(c->IsCertInSystemStore(), 0u);
  }
}

TEST_F(CertificateTest, RegisteringTwiceKeepsOneEntryAndRemovalTakesIt) {
  CertificatePtr c = Make(qvtest::SCertSpec{});
  EXPECT_EQ(c->IsCertInSystemStore(), QV_CRYPT_E_NOT_FOUND);
  ASSERT_EQ(c->RegisterCertToSystem("p", "\\\\@1\\first", 1), QVR_OK);
  // Same key, other container and hint: the call succeeds, but the first entry stays as it was.
  ASSERT_EQ(c->RegisterCertToSystem("p", "\\\\@1\\second", 3), QVR_OK);
  const auto entries = m_store.Entries("MY");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].container, "\\\\@1\\first");
  EXPECT_EQ(c->UnRegisterCertFromSystem(), QVR_OK);
  EXPECT_TRUE(m_store.Entries("MY").empty());
  // Nothing is left to remove, and with the folder store that is a failure.
  EXPECT_EQ(c->UnRegisterCertFromSystem(), QVR_FAILED);
  EXPECT_EQ(c->RegisterCertToSystem(nullptr, "c", 1), QVR_INVALID_PARAM);
  EXPECT_EQ(c->RegisterCertToSystem("p", nullptr, 1), QVR_INVALID_PARAM);
}

TEST_F(CertificateTest, CaCertificatesGoToRootWhenSelfSignedAndAreLookedForInTheMachinesStore) {
  qvtest::SCertSpec self;
  self.subjectCN = self.issuerCN = "Root CA";
  qvtest::SCertSpec inter;
  inter.subjectCN = "Intermediate";
  inter.issuerCN = "Root CA";
  // Both are signed with their own key, so the signature cannot tell them apart; the intermediate
  // goes to CA because its issuer name differs from its subject.
  CertificatePtr root = Make(self, QV_CERT_TYPE_CA);
  CertificatePtr ca = Make(inter, QV_CERT_TYPE_CA);
  ASSERT_EQ(root->RegisterCertToSystem("p", "c", 1), QVR_OK);
  ASSERT_EQ(ca->RegisterCertToSystem("p", "c", 1), QVR_OK);
  EXPECT_EQ(m_store.Entries("ROOT").size(), 1u);
  EXPECT_EQ(m_store.Entries("CA").size(), 1u);
  EXPECT_TRUE(m_store.Entries("MY").empty());
  // Registered for the user; the presence test asks the machine.
  EXPECT_EQ(root->IsCertInSystemStore(), QV_CRYPT_E_NOT_FOUND);
  // Removal works on the user's store and so succeeds where the presence test found nothing.
  EXPECT_EQ(root->UnRegisterCertFromSystem(), QVR_OK);
}

TEST_F(CertificateTest, TheReservedSlots) {
  CertificatePtr c = Make(qvtest::SCertSpec{});
  int arg = 0;
  EXPECT_EQ(c->Reserved2(nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(c->Reserved2(&arg), QVR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(c->Reserved4(), QVR_OK);
}

TEST(CertificateDefaultStore, KeepsNothingAndAcceptsEverything) {
  Pkey key(qvtest::NewEcKey());
  const Bytes der = qvtest::MakeCert(qvtest::SCertSpec{}, key.get(), key.get());
  ICertificate* p = nullptr;
  ASSERT_EQ(ICertificate::CreateICertificate(1, der.data(), static_cast<uint32_t>(der.size()), &p), QVR_OK);
  CertificatePtr c(p);
  // Success means no more than that the call was accepted: the certificate is not found
  // afterwards, and removing it succeeds where the folder store would report a failure.
  EXPECT_EQ(c->RegisterCertToSystem("p", "c", 1), QVR_OK);
  EXPECT_EQ(c->IsCertInSystemStore(), QV_CRYPT_E_NOT_FOUND);
  EXPECT_EQ(c->UnRegisterCertFromSystem(), QVR_OK);
}

}  // namespace
