// The SM2 exports on containers against virtual tokens served through their
// HID face: key pairs, signatures, envelopes, session keys and the key
// agreement between two tokens, with OpenSSL as the oracle.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <vector>

#include "skf.h"
#include "skf/SKFCipherTest.h"
#include "support/CardOracle.h"
#include "support/Pattern.h"
#include "support/Sm2Oracle.h"

namespace {

namespace sm2 = qvtest::sm2;
using Bytes = std::vector<uint8_t>;

char g_szAdminPin[] = "12345678";
char g_szUserPin[] = "87654321";


// A token's application with the user logged in, and a container of it.
struct SHolder {
  DEVHANDLE hDev = nullptr;
  HAPPLICATION hApp = nullptr;
  HCONTAINER hCon = nullptr;
};

class SKFEccContainerTest : public skftest::SKFKeyTokenTest {
 protected:
  void Open(uint32_t n) {
    QV_REQUIRE_VTOKEN_SERVER();
    StartTokens(n);
    for (uint32_t i = 0; i < n; ++i) {
      SHolder h;
      h.hDev = Connect(m_paths[i]);
      ASSERT_EQ(SKF_CreateApplication(h.hDev, const_cast<char*>("SM2APP"), g_szAdminPin, 10, g_szUserPin, 10,
                                      SECURE_ANYONE_ACCOUNT, &h.hApp),
                SAR_OK);
      ULONG ulRetry = 0;
      ASSERT_EQ(SKF_VerifyPIN(h.hApp, USER_TYPE, g_szUserPin, &ulRetry), SAR_OK);
      ASSERT_EQ(SKF_CreateContainer(h.hApp, const_cast<char*>("SM2CON"), &h.hCon), SAR_OK);
      m_h.push_back(h);
    }
  }
  void TearDown() override {
    for (SHolder& h : m_h) {
      SKF_CloseContainer(h.hCon);
      SKF_CloseApplication(h.hApp);
    }
    SKFKeyTokenTest::TearDown();
  }
  // The token's signature pair, made by SKF_GenECCKeyPair.
  Bytes SignPair(const SHolder& h) {
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(SKF_GenECCKeyPair(h.hCon, SGD_SM2_1, &blob), SAR_OK);
    return sm2::PointOfBlob(blob);
  }
  // An exchange pair of the test's own imported into the container.
  sm2::SKeyPair ExchangePair(const SHolder& h) {
    const Bytes signXy = SignPair(h);
    sm2::SKeyPair pair = sm2::Generate();
    Bytes env = sm2::Envelope(pair, signXy);
    EXPECT_EQ(SKF_ImportECCKeyPair(h.hCon, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), SAR_OK);
    return pair;
  }
  // A block enciphered with a session-key handle in ECB.
  Bytes EncipherBlock(HANDLE hKey, const Bytes& block) { return skftest::Whole(hKey, true, skftest::Param(), block); }

  std::vector<SHolder> m_h;
};

TEST_F(SKFEccContainerTest, KeyPairSignatureAndExportedKeys) {
  Open(1);
  const SHolder& h = m_h[0];
  ECCPUBLICKEYBLOB blob{};
  // The algorithm is checked before the handle, then the blob.
  EXPECT_EQ(SKF_GenECCKeyPair(skftest::Handle(99), SGD_RSA, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenECCKeyPair(h.hCon, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
  const Bytes xy = SignPair(h);

  // SM3 with the signer's key and the default ID, then the signature.
  const Bytes msg = qvtest::Pattern(300, 4);
  ECCPUBLICKEYBLOB pub = sm2::PublicBlob(xy);
  HANDLE hHash = nullptr;
  ASSERT_EQ(SKF_DigestInit(h.hDev, SGD_SM3, &pub, const_cast<BYTE*>(sm2::DefaultId().data()), 16, &hHash), SAR_OK);
  BYTE abDigest[32];
  ULONG ulLen = sizeof(abDigest);
  ASSERT_EQ(SKF_Digest(hHash, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), abDigest, &ulLen), SAR_OK);
  SKF_CloseHandle(hHash);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(SKF_ECCSignData(h.hCon, abDigest, 32, &sig), SAR_OK);
  EXPECT_TRUE(sm2::VerifyMessage(xy, sm2::DefaultId(), msg, sm2::RS(sig)));
  EXPECT_EQ(SKF_ECCVerify(h.hDev, &pub, abDigest, 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_ECCSignData(h.hCon, abDigest, 33, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignData(h.hCon, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignData(h.hCon, abDigest, 32, nullptr), SAR_INVALIDPARAMERR);

  // The signature key exported; no exchange key yet.
  BYTE abBlob[200];
  ULONG ulBlob = 0;
  ASSERT_EQ(SKF_ExportPublicKey(h.hCon, TRUE, nullptr, &ulBlob), SAR_OK);
  EXPECT_EQ(ulBlob, sizeof(ECCPUBLICKEYBLOB));
  ulBlob = sizeof(abBlob);
  ASSERT_EQ(SKF_ExportPublicKey(h.hCon, TRUE, abBlob, &ulBlob), SAR_OK);
  EXPECT_EQ(memcmp(abBlob, &pub, sizeof(pub)), 0);
  ulBlob = 131;
  EXPECT_EQ(SKF_ExportPublicKey(h.hCon, TRUE, abBlob, &ulBlob), SAR_BUFFER_TOO_SMALL);
  ulBlob = sizeof(abBlob);
  EXPECT_EQ(SKF_ExportPublicKey(h.hCon, FALSE, abBlob, &ulBlob), SAR_KEYNOTFOUNTERR);

  // An envelope OpenSSL made: its public key comes back as the exchange key.
  const sm2::SKeyPair pair = sm2::Generate();
  Bytes env = sm2::Envelope(pair, xy);
  auto* pEnv = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
  EXPECT_EQ(SKF_ImportECCKeyPair(h.hCon, nullptr), SAR_INVALIDPARAMERR);
  pEnv->ulSymmAlgID = SGD_SM1_CBC;
  EXPECT_EQ(SKF_ImportECCKeyPair(h.hCon, pEnv), SAR_INVALIDPARAMERR);
  pEnv->ulSymmAlgID = SGD_SM4_ECB;
  ASSERT_EQ(SKF_ImportECCKeyPair(h.hCon, pEnv), SAR_OK);
  ulBlob = sizeof(abBlob);
  ASSERT_EQ(SKF_ExportPublicKey(h.hCon, FALSE, abBlob, &ulBlob), SAR_OK);
  EXPECT_EQ(memcmp(abBlob, &pEnv->PubKey, sizeof(ECCPUBLICKEYBLOB)), 0);
}

// A session key enciphered under the caller's SM2 key: OpenSSL deciphers
// its 16 bytes, and the handle enciphers with exactly those.
TEST_F(SKFEccContainerTest, ExportedSessionKeys) {
  Open(1);
  const SHolder& h = m_h[0];
  const sm2::STestKey peer;
  ECCPUBLICKEYBLOB pub = peer.pub;
  Bytes blob(sm2::kCipherBlobFixed + 16);
  HANDLE hKey = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(h.hCon, SGD_SM4_ECB, &pub, sm2::AsCipherBlob(blob), &hKey), SAR_OK);
  const Bytes key = sm2::Decrypt(peer.pair.d, peer.pair.xy, *sm2::AsCipherBlob(blob));
  ASSERT_EQ(key.size(), 16u);
  const Bytes block = qvtest::Pattern(16, 5);
  EXPECT_EQ(EncipherBlock(hKey, block), qvtest::Sm4(key, block));
  EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);

  // An algorithm without a session key: no handle.
  HANDLE hNone = skftest::Handle(7);
  EXPECT_EQ(SKF_ECCExportSessionKey(h.hCon, SGD_SM1_CFB, &pub, sm2::AsCipherBlob(blob), &hNone), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(hNone, skftest::Handle(7));
  for (auto call : std::vector<std::function<ULONG()>>{
           [&] { return SKF_ECCExportSessionKey(h.hCon, SGD_SM4_ECB, nullptr, sm2::AsCipherBlob(blob), &hKey); },
           [&] { return SKF_ECCExportSessionKey(h.hCon, SGD_SM4_ECB, &pub, nullptr, &hKey); },
           [&] { return SKF_ECCExportSessionKey(h.hCon, SGD_SM4_ECB, &pub, sm2::AsCipherBlob(blob), nullptr); }}) {
    EXPECT_EQ(call(), SAR_INVALIDPARAMERR);
  }
}

// A session key OpenSSL wrapped to the container's exchange pair: the handle
// enciphers with exactly its bytes. A blob whose cipher text runs past the
// bytes given or past what the card takes never reaches the card, and a key
// that is not 16 bytes long gives no handle.
TEST_F(SKFEccContainerTest, ImportedSessionKeysUnwrapWithTheExchangePair) {
  Open(1);
  const SHolder& h = m_h[0];
  const sm2::SKeyPair pair = ExchangePair(h);
  const Bytes key = qvtest::Pattern(16, 9);
  Bytes wrapped = sm2::Encrypt(pair.xy, key);
  ASSERT_EQ(wrapped.size(), sm2::kCipherBlobFixed + 16);
  HANDLE hKey = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(h.hCon, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), &hKey),
            SAR_OK);
  const Bytes block = qvtest::Pattern(16, 2);
  EXPECT_EQ(EncipherBlock(hKey, block), qvtest::Sm4(key, block));
  EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);

  Bytes wide(sm2::kCipherBlobFixed + 300, 0);
  memcpy(wide.data(), wrapped.data(), wrapped.size());
  struct SCase {
    const char* szWhat;
    ULONG ulCipherLen;
    ULONG ulGiven;
  };
  const SCase cases[] = {
      {"one byte short", 16, static_cast<ULONG>(sm2::kCipherBlobFixed + 15)},
      {"shorter than the blob's head", 16, 100},
      {"no cipher text", 0, static_cast<ULONG>(wide.size())},
      {"more than one card decryption", 257, static_cast<ULONG>(wide.size())},
  };
  const long nDecryptions = m_server.CommandCount(0, 0x80, 0xE8);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    sm2::AsCipherBlob(wide)->CipherLen = c.ulCipherLen;
    HANDLE hNone = skftest::Handle(5);
    EXPECT_EQ(SKF_ImportSessionKey(h.hCon, SGD_SM4_ECB, wide.data(), c.ulGiven, &hNone), SAR_INVALIDPARAMERR);
    EXPECT_EQ(hNone, skftest::Handle(5));
  }
  EXPECT_EQ(m_server.CommandCount(0, 0x80, 0xE8), nDecryptions);

  // 15 bytes would take their last key byte from whatever follows them.
  Bytes shortKey = sm2::Encrypt(pair.xy, Bytes(key.begin(), key.end() - 1));
  HANDLE hNone = skftest::Handle(5);
  EXPECT_EQ(SKF_ImportSessionKey(h.hCon, SGD_SM4_ECB, shortKey.data(), static_cast<ULONG>(shortKey.size()), &hNone),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(hNone, skftest::Handle(5));
  EXPECT_GT(m_server.CommandCount(0, 0x80, 0xE8), nDecryptions) << "the card deciphered it";
}

// Two tokens agree through the exports: their two session-key handles
// encipher a block alike. Each side also agrees with OpenSSL playing the
// other, so the key is the one of GM/T 0003.3.
TEST_F(SKFEccContainerTest, TwoTokensAgreeOnTheKeyOpenSSLComputes) {
  Open(2);
  const SHolder& a = m_h[0];
  const SHolder& b = m_h[1];
  const sm2::SKeyPair pairA = ExchangePair(a), pairB = ExchangePair(b);
  Bytes idA = {'A', 'l', 'i', 'c', 'e'}, idB = {'B', 'o', 'b'};
  ECCPUBLICKEYBLOB pubA = sm2::PublicBlob(pairA.xy), pubB = sm2::PublicBlob(pairB.xy);
  const Bytes za = sm2::Z(idA, pairA.xy), zb = sm2::Z(idB, pairB.xy);
  const Bytes block = qvtest::Pattern(16, 1);

  ECCPUBLICKEYBLOB ra{}, rb{};
  HANDLE hAgreement = nullptr, hKeyA = nullptr, hKeyB = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &ra, idA.data(), 5, &hAgreement), SAR_OK);
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(b.hCon, SGD_SM4_ECB, &pubA, &ra, &rb, idB.data(), 3, idA.data(), 5,
                                                   &hKeyB),
            SAR_OK);
  ASSERT_EQ(SKF_GenerateKeyWithECC(hAgreement, &pubB, &rb, idB.data(), 3, &hKeyA), SAR_OK);
  const Bytes cipherA = EncipherBlock(hKeyA, block);
  EXPECT_EQ(cipherA, EncipherBlock(hKeyB, block));
  // The agreement handle stays open for another last step; the card takes
  // each of its states once.
  HANDLE hAgain = nullptr;
  EXPECT_NE(SKF_GenerateKeyWithECC(hAgreement, &pubB, &rb, idB.data(), 3, &hAgain), SAR_OK);
  EXPECT_EQ(hAgain, nullptr);
  for (HANDLE h : {hKeyA, hKeyB, hAgreement}) EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);

  // OpenSSL as the responder to token A.
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &ra, idA.data(), 5, &hAgreement), SAR_OK);
  sm2::STestKey softB;
  ASSERT_EQ(SKF_GenerateKeyWithECC(hAgreement, &pubB, &softB.pub, idB.data(), 3, &hKeyA), SAR_OK);
  EXPECT_EQ(EncipherBlock(hKeyA, block),
            qvtest::Sm4(sm2::AgreedKey(pairB.d, softB.pair, pairA.xy, sm2::PointOfBlob(ra), za, zb, 16), block));
  // OpenSSL as the initiator to token B.
  sm2::STestKey softA;
  ECCPUBLICKEYBLOB softRa = softA.pub;
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(b.hCon, SGD_SM4_ECB, &pubA, &softRa, &rb, idB.data(), 3, idA.data(),
                                                   5, &hKeyB),
            SAR_OK);
  EXPECT_EQ(EncipherBlock(hKeyB, block),
            qvtest::Sm4(sm2::AgreedKey(pairA.d, softA.pair, pairB.xy, sm2::PointOfBlob(rb), za, zb, 16), block));
  for (HANDLE h : {hKeyA, hKeyB, hAgreement}) EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
}

// The agreement exports' refusals: IDs the first step cannot keep, an
// algorithm without a session key, missing pointers, and a card that fails
// the first step; none leaves a handle.
TEST_F(SKFEccContainerTest, AgreementRefusalsLeaveNoHandle) {
  Open(1);
  const SHolder& a = m_h[0];
  ExchangePair(a);
  const Bytes id33(33, 'I');
  ECCPUBLICKEYBLOB temp{};
  HANDLE hAgreement = nullptr;
  for (ULONG n : {0UL, 33UL}) {
    EXPECT_EQ(
        SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &temp, const_cast<BYTE*>(id33.data()), n, &hAgreement),
        SAR_INVALIDPARAMERR);
  }
  EXPECT_EQ(
      SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, nullptr, const_cast<BYTE*>(id33.data()), 4, &hAgreement),
      SAR_INVALIDPARAMERR);
  EXPECT_EQ(m_server.CommandCount(0, 0x00, 0xC7), 0);
  ASSERT_TRUE(m_server.FailCommand(0, 1, 0x6F00));
  EXPECT_EQ(
      SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &temp, const_cast<BYTE*>(id33.data()), 4, &hAgreement),
      SAR_UNKNOWNERR);
  EXPECT_EQ(hAgreement, nullptr);

  // A MAC algorithm has no session key: refused before the card at the last
  // step, and by the responder.
  ASSERT_EQ(
      SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_MAC, &temp, const_cast<BYTE*>(id33.data()), 32, &hAgreement),
      SAR_OK);
  HANDLE hKey = nullptr;
  const long nFinishes = m_server.CommandCount(0, 0x00, 0xC9);
  EXPECT_EQ(SKF_GenerateKeyWithECC(hAgreement, &temp, &temp, const_cast<BYTE*>(id33.data()), 4, &hKey),
            SAR_KEYINFOTYPEERR);
  EXPECT_EQ(
      SKF_GenerateAgreementDataAndKeyWithECC(a.hCon, SGD_SM4_MAC, &temp, &temp, &temp, const_cast<BYTE*>(id33.data()),
                                             4, const_cast<BYTE*>(id33.data()), 4, &hKey),
      SAR_KEYINFOTYPEERR);
  EXPECT_EQ(m_server.CommandCount(0, 0x00, 0xC9) + m_server.CommandCount(0, 0x00, 0xC8), nFinishes);
  EXPECT_EQ(hKey, nullptr);
  EXPECT_EQ(SKF_GenerateKeyWithECC(hAgreement, nullptr, &temp, const_cast<BYTE*>(id33.data()), 4, &hKey),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateKeyWithECC(hAgreement, &temp, &temp, nullptr, 4, &hKey), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateKeyWithECC(hAgreement, &temp, &temp, const_cast<BYTE*>(id33.data()), 4, nullptr),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CloseHandle(hAgreement), SAR_OK);
  EXPECT_EQ(SKF_GenerateKeyWithECC(hAgreement, &temp, &temp, const_cast<BYTE*>(id33.data()), 4, &hKey),
            SAR_INVALIDHANDLEERR);
}

// Every container SM2 export refuses missing pointers and lengths its
// objects cannot take before any card command; none leaves a handle.
TEST_F(SKFEccContainerTest, ContainerRefusalsSendNoCardCommand) {
  Open(1);
  const SHolder& a = m_h[0];
  const Bytes signXy = SignPair(a);
  const sm2::SKeyPair pair = sm2::Generate();
  Bytes env = sm2::Envelope(pair, signXy);
  Bytes bits512 = env, cipher257 = env;
  sm2::AsEnvelope(bits512)->ulBits = 512;
  sm2::AsEnvelope(cipher257)->ECCCipherBlob.CipherLen = 257;
  ECCPUBLICKEYBLOB pub = sm2::PublicBlob(pair.xy), pub512 = pub, temp{};
  pub512.BitLen = 512;
  ECCSIGNATUREBLOB sig{};
  Bytes digest = qvtest::Pattern(33, 3), id(100, 'I');
  BYTE* pbId = id.data();
  Bytes blob(sm2::kCipherBlobFixed + 16);
  ECCCIPHERBLOB* pBlob = sm2::AsCipherBlob(blob);
  HANDLE hAgreement = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &temp, pbId, 4, &hAgreement), SAR_OK);
  HANDLE hOut = skftest::Handle(3);
  // The responder's step with its own ID and the sponsor's of one length.
  const auto respond = [&](ECCPUBLICKEYBLOB* pSponsor, ECCPUBLICKEYBLOB* pSponsorTemp, ECCPUBLICKEYBLOB* pTemp,
                           BYTE* pbSponsorId, ULONG ulIdLen, HANDLE* phKey) {
    return SKF_GenerateAgreementDataAndKeyWithECC(a.hCon, SGD_SM4_ECB, pSponsor, pSponsorTemp, pTemp, pbId, ulIdLen,
                                                  pbSponsorId, ulIdLen, phKey);
  };
  struct SCase {
    const char* szWhat;
    std::function<ULONG()> call;
  };
  const SCase cases[] = {
      {"key pair: RSA", [&] { return SKF_GenECCKeyPair(a.hCon, SGD_RSA, &temp); }},
      {"key pair: no blob", [&] { return SKF_GenECCKeyPair(a.hCon, SGD_SM2_1, nullptr); }},
      {"sign: no digest", [&] { return SKF_ECCSignData(a.hCon, nullptr, 32, &sig); }},
      {"sign: no signature", [&] { return SKF_ECCSignData(a.hCon, digest.data(), 32, nullptr); }},
      {"sign: 33 bytes", [&] { return SKF_ECCSignData(a.hCon, digest.data(), 33, &sig); }},
      {"envelope: none", [&] { return SKF_ImportECCKeyPair(a.hCon, nullptr); }},
      {"envelope: 512 bits", [&] { return SKF_ImportECCKeyPair(a.hCon, sm2::AsEnvelope(bits512)); }},
      {"envelope: 257 cipher bytes", [&] { return SKF_ImportECCKeyPair(a.hCon, sm2::AsEnvelope(cipher257)); }},
      {"export: no key", [&] { return SKF_ECCExportSessionKey(a.hCon, SGD_SM4_ECB, nullptr, pBlob, &hOut); }},
      {"export: no blob", [&] { return SKF_ECCExportSessionKey(a.hCon, SGD_SM4_ECB, &pub, nullptr, &hOut); }},
      {"export: no handle", [&] { return SKF_ECCExportSessionKey(a.hCon, SGD_SM4_ECB, &pub, pBlob, nullptr); }},
      {"start: no blob",
       [&] { return SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, nullptr, pbId, 4, &hOut); }},
      {"start: no ID", [&] { return SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &temp, nullptr, 4, &hOut); }},
      {"start: no handle",
       [&] { return SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &temp, pbId, 4, nullptr); }},
      {"start: 33-byte ID",
       [&] { return SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &temp, pbId, 33, &hOut); }},
      {"respond: no sponsor key", [&] { return respond(nullptr, &pub, &temp, pbId, 4, &hOut); }},
      {"respond: no own temporary key", [&] { return respond(&pub, &pub, nullptr, pbId, 4, &hOut); }},
      {"respond: no sponsor ID", [&] { return respond(&pub, &pub, &temp, nullptr, 4, &hOut); }},
      {"respond: no handle", [&] { return respond(&pub, &pub, &temp, pbId, 4, nullptr); }},
      {"respond: 512-bit temporary key", [&] { return respond(&pub, &pub512, &temp, pbId, 4, &hOut); }},
      {"respond: IDs past the command", [&] { return respond(&pub, &pub, &temp, pbId, 61, &hOut); }},
      {"derive: no temporary key",
       [&] { return SKF_GenerateKeyWithECC(hAgreement, &pub, nullptr, pbId, 4, &hOut); }},
      {"derive: 512-bit key", [&] { return SKF_GenerateKeyWithECC(hAgreement, &pub512, &pub, pbId, 4, &hOut); }},
      {"derive: IDs past the command",
       [&] { return SKF_GenerateKeyWithECC(hAgreement, &pub, &pub, pbId, 100, &hOut); }},
  };
  const auto sent = [&] {
    long n = 0;
    for (uint8_t cla : {0x00, 0x80}) {
      for (uint8_t ins : {0x84, 0xA0, 0xCA, 0xCB, 0xCE, 0xC7, 0xC8, 0xC9, 0xD6, 0xE8, 0xEA}) {
        n += m_server.CommandCount(0, cla, ins);
      }
    }
    return n;
  };
  const long nBefore = sent();
  ASSERT_GT(nBefore, 0) << "the key pair and the first step were counted";
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
    EXPECT_EQ(hOut, skftest::Handle(3));
  }
  EXPECT_EQ(sent(), nBefore);
  EXPECT_EQ(SKF_CloseHandle(hAgreement), SAR_OK);
}

// The exchange key files are the container's application's: an import
// while another application is current, its user logged in, goes to the
// container's own DF (where the card then asks for that application's
// login) and never into the other application's key files.
TEST_F(SKFEccContainerTest, AnImportUsesTheContainersApplicationWhileAnotherIsCurrent) {
  Open(1);
  const SHolder& a = m_h[0];
  const Bytes signXy = SignPair(a);
  HAPPLICATION hOther = nullptr;
  HCONTAINER hOtherCon = nullptr;
  ASSERT_EQ(SKF_CreateApplication(a.hDev, const_cast<char*>("OTHER"), g_szAdminPin, 10, g_szUserPin, 10,
                                  SECURE_ANYONE_ACCOUNT, &hOther),
            SAR_OK);
  ULONG ulRetry = 0;
  ASSERT_EQ(SKF_VerifyPIN(hOther, USER_TYPE, g_szUserPin, &ulRetry), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(hOther, const_cast<char*>("SM2CON"), &hOtherCon), SAR_OK);
  ECCPUBLICKEYBLOB otherSign{};
  ASSERT_EQ(SKF_GenECCKeyPair(hOtherCon, SGD_SM2_1, &otherSign), SAR_OK);
  const sm2::SKeyPair pair = sm2::Generate();
  Bytes env = sm2::Envelope(pair, signXy);
  auto* pEnv = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
  EXPECT_EQ(SKF_ImportECCKeyPair(a.hCon, pEnv), SAR_USER_NOT_LOGGED_IN);
  BYTE abBlob[132];
  ULONG ulBlob = sizeof(abBlob);
  EXPECT_EQ(SKF_ExportPublicKey(hOtherCon, FALSE, abBlob, &ulBlob), SAR_KEYNOTFOUNTERR);
  ASSERT_EQ(SKF_VerifyPIN(a.hApp, USER_TYPE, g_szUserPin, &ulRetry), SAR_OK);
  ASSERT_EQ(SKF_ImportECCKeyPair(a.hCon, pEnv), SAR_OK);
  ulBlob = sizeof(abBlob);
  ASSERT_EQ(SKF_ExportPublicKey(a.hCon, FALSE, abBlob, &ulBlob), SAR_OK);
  EXPECT_EQ(sm2::PointOfBlob(*reinterpret_cast<ECCPUBLICKEYBLOB*>(abBlob)), pair.xy);
  SKF_CloseContainer(hOtherCon);
  SKF_CloseApplication(hOther);
}

}  // namespace
