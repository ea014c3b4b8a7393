#pragma once
// A fixture for the exports on a container's key pairs against a virtual
// token served through its HID face (SKFCipherTest.h): an application with
// the user logged in, containers closed when the test ends, and the calls
// that give a container its pairs in the shapes the tests use.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SKFCipherTest.h"
#include "skf.h"
#include "support/CardOracle.h"
#include "support/RsaKeyKit.h"

namespace skftest {

class SKFContainerKeyTest : public SKFOneTokenTest {
 protected:
  void SetUp() override {
    SKFOneTokenTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(SKF_CreateApplication(m_hDev, const_cast<char*>("RSAAPP"), const_cast<char*>("12345678"), 10,
                                    const_cast<char*>("87654321"), 10, SECURE_ANYONE_ACCOUNT, &m_hApp),
              SAR_OK);
    ULONG ulRetry = 0;
    ASSERT_EQ(SKF_VerifyPIN(m_hApp, USER_TYPE, const_cast<char*>("87654321"), &ulRetry), SAR_OK);
    m_hCon = NewContainer("RSACON");
  }
  void TearDown() override {
    for (HCONTAINER h : m_containers) SKF_CloseContainer(h);
    if (m_hApp != nullptr) SKF_CloseApplication(m_hApp);
    SKFOneTokenTest::TearDown();
  }
  HCONTAINER NewContainer(const char* szName) {
    HCONTAINER h = nullptr;
    EXPECT_EQ(SKF_CreateContainer(m_hApp, const_cast<char*>(szName), &h), SAR_OK) << szName;
    if (h != nullptr) m_containers.push_back(h);
    return h;
  }
  RSAPUBLICKEYBLOB Export(HCONTAINER h, BOOL bSign, ULONG ulExpected = SAR_OK) {
    RSAPUBLICKEYBLOB blob{};
    ULONG ulLen = sizeof blob;
    EXPECT_EQ(SKF_ExportPublicKey(h, bSign, reinterpret_cast<BYTE*>(&blob), &ulLen), ulExpected);
    if (ulExpected == SAR_OK) {
      EXPECT_EQ(ulLen, sizeof blob);
    }
    return blob;
  }
  qvtest::DerBytes Sign(HCONTAINER h, qvtest::DerBytes data, ULONG ulExpected = SAR_OK) {
    qvtest::DerBytes sig(256);
    ULONG ulLen = static_cast<ULONG>(sig.size());
    EXPECT_EQ(SKF_RSASignData(h, data.data(), static_cast<ULONG>(data.size()), sig.data(), &ulLen), ulExpected);
    sig.resize(ulExpected == SAR_OK ? ulLen : 0);
    return sig;
  }
  // A caller's import: a session key wrapped by OpenSSL under the signature
  // public key, the DER enciphered under it (SM4-ECB, PKCS#5 padding).
  ULONG Import(HCONTAINER h, const EVP_PKEY* pImported, const qvtest::DerBytes& sessionKey,
               ULONG ulAlg = SGD_SM4_ECB) {
    const RSAPUBLICKEYBLOB signPub = Export(h, TRUE);
    qvtest::DerBytes wrapped =
        qvtest::RsaOp(qvtest::PkeyFromBlob(signPub).get(), qvtest::ERsaOp::kEncrypt, sessionKey);
    qvtest::DerBytes der = qvtest::Pkcs1Der(pImported);
    const size_t pad = 16 - der.size() % 16;
    der.insert(der.end(), pad, static_cast<uint8_t>(pad));
    qvtest::DerBytes enciphered = qvtest::Cipher(EVP_sm4_ecb(), sessionKey, nullptr, der, true);
    return SKF_ImportRSAKeyPair(h, ulAlg, wrapped.data(), static_cast<ULONG>(wrapped.size()), enciphered.data(),
                                static_cast<ULONG>(enciphered.size()));
  }

  HAPPLICATION m_hApp = nullptr;
  HCONTAINER m_hCon = nullptr;
  std::vector<HCONTAINER> m_containers;
};

}  // namespace skftest
