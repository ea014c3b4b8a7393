// The container's SM2 key pairs over an in-process virtual token: the
// signature pair made on the card, the exchange pair imported from
// envelopes that OpenSSL made, signing, decryption and the responder's
// agreement, with OpenSSL as the oracle.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/AlgID.h"
#include "skf/ContainerTestKit.h"
#include "skf/SKeyTestDevice.h"
#include "skf/objects/SKeyContainer.h"
#include "support/CardOracle.h"
#include "support/Pattern.h"
#include "support/Sm2Oracle.h"

namespace {

namespace sm2 = qvtest::sm2;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kExchPub = 0x2F31, kExchPri = 0x2F11;


class SKeyContainerEccTest : public contest::ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    if (HasFatalFailure()) return;
    m_con = NewContainer("SM2");
    m_card.ClearTrace();
  }
  // The signature pair made on the card; its public key.
  Bytes MakeSignPair() {
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(m_con->GenAsymKeyPair(QV_ALG_SM2, &blob, sizeof blob), QVR_OK);
    return sm2::PointOfBlob(blob);
  }
  ContainerInfo Info() {
    ContainerInfo info{};
    EXPECT_EQ(m_con->ReadContainerInfo(&info), QVR_OK);
    return info;
  }
  size_t Sent() { return m_card.GetTrace().size(); }
  Bytes FileContent(uint16_t wFid, size_t n) {
    const Bytes content = CardFile(wFid).content;
    return Bytes(content.begin(), content.begin() + static_cast<long>(std::min(n, content.size())));
  }

  CSKeyContainerPtr m_con;
};

// The signature pair: the record names it, the public key reads back as the
// card made it, and its signatures over Z of the default ID verify in
// OpenSSL, r and s right-aligned.
TEST_F(SKeyContainerEccTest, SignaturePairSignsForOpenSSL) {
  const Bytes xy = MakeSignPair();
  const ContainerInfo info = Info();
  EXPECT_EQ(info.bType, CONTAINER_TYPE_SM2);
  EXPECT_EQ(info.bSignAlg, 0xA4);
  EXPECT_EQ(info.bSignKeySpec, 2);
  EXPECT_EQ(info.bSignKeyFlags, 0x11);
  EXPECT_EQ(info.bExchKeyFlags, 0);
  ECCPUBLICKEYBLOB exported{};
  uint32_t ulLen = 0;
  ASSERT_EQ(m_con->ExportPublicKey(1, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, sizeof(ECCPUBLICKEYBLOB));
  ASSERT_EQ(m_con->ExportPublicKey(1, &exported, &ulLen), QVR_OK);
  EXPECT_EQ(sm2::PointOfBlob(exported), xy);
  // No exchange pair yet.
  EXPECT_EQ(m_con->ExportPublicKey(0, &exported, &ulLen), QVR_KEY_NOT_FOUND);

  const Bytes msg = qvtest::Pattern(50, 3);
  const Bytes e = sm2::Digest(sm2::DefaultId(), xy, msg);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0xEE, sizeof(sig));
  ASSERT_EQ(m_con->EccSignData(e.data(), 32, &sig), QVR_OK);
  EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0));
  EXPECT_EQ(Bytes(sig.s, sig.s + 32), Bytes(32, 0));
  EXPECT_TRUE(sm2::VerifyMessage(xy, sm2::DefaultId(), msg, sm2::RS(sig)));

  // A digest longer than 32 bytes is refused here, a shorter one by the
  // device layer; neither reaches the card's signature.
  m_card.ClearTrace();
  EXPECT_EQ(m_con->EccSignData(e.data(), 33, &sig), QVR_INVALID_PARAM);
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(m_con->EccSignData(e.data(), 31, &sig), QVR_INVALID_PARAM);
  EXPECT_EQ(skftest::CommandsSent(m_card, {0x00, 0xCB}) + skftest::CommandsSent(m_card, {0x80, 0xCA}), 0u);
}

// Envelopes OpenSSL made, in both placements of the private key and under
// SM4 and triple-DES: the exchange key files hold the pair as the card
// takes it, the record names it, the public key reads back, and the
// container deciphers what OpenSSL enciphers to the pair.
TEST_F(SKeyContainerEccTest, EnvelopesFillTheExchangePair) {
  const Bytes signXy = MakeSignPair();
  struct SCase {
    ULONG ulAlg;
    bool bHalf;
  };
  for (const SCase c : {SCase{SGD_SM4_ECB, true}, SCase{SGD_SM4_ECB, false}, SCase{SKFEX_SGD_3DES_2KEY_CBC, true}}) {
    SCOPED_TRACE(c.ulAlg);
    SCOPED_TRACE(c.bHalf);
    const sm2::SKeyPair pair = sm2::Generate();
    Bytes env = sm2::Envelope(pair, signXy, c.ulAlg, c.bHalf);
    ASSERT_EQ(m_con->ImportECCPrivateKey(sm2::AsEnvelope(env)), QVR_OK);
    const ContainerInfo info = Info();
    EXPECT_EQ(info.bExchAlg, 0xA4);
    EXPECT_EQ(info.bExchKeySpec, 1);
    EXPECT_EQ(info.bExchKeyFlags, 0x11);
    EXPECT_EQ(info.bType, CONTAINER_TYPE_SM2) << "the type stays the signature pair's";
    Bytes pub = {'x', 0x20};
    pub.insert(pub.end(), pair.xy.begin(), pair.xy.begin() + 32);
    pub.insert(pub.end(), {'y', 0x20});
    pub.insert(pub.end(), pair.xy.begin() + 32, pair.xy.end());
    EXPECT_EQ(FileContent(kExchPub, 68), pub);
    Bytes pri = {'d', 0x20};
    pri.insert(pri.end(), pair.d.begin(), pair.d.end());
    EXPECT_EQ(FileContent(kExchPri, 34), pri);

    ECCPUBLICKEYBLOB exported{};
    uint32_t ulLen = sizeof(exported);
    ASSERT_EQ(m_con->ExportPublicKey(0, &exported, &ulLen), QVR_OK);
    EXPECT_EQ(memcmp(&exported, &sm2::AsEnvelope(env)->PubKey, sizeof(exported)), 0);

    const Bytes plain = qvtest::Pattern(40, 8);
    Bytes cipher = sm2::Encrypt(pair.xy, plain);
    Bytes out(40);
    uint32_t ulOut = 40;
    ASSERT_EQ(m_con->ECCDecrypt(sm2::AsCipherBlob(cipher), out.data(), &ulOut, 0), QVR_OK);
    EXPECT_EQ(out, plain);
  }
}

// Every field of an envelope is checked before anything goes to the card,
// and one without an SM2 signature pair to unwrap with is refused too.
TEST_F(SKeyContainerEccTest, EnvelopeFieldsAreCheckedFirst) {
  const sm2::SKeyPair pair = sm2::Generate();
  Bytes good = sm2::Envelope(pair, sm2::Generate().xy, SGD_SM4_ECB, true);
  EXPECT_EQ(m_con->ImportECCPrivateKey(sm2::AsEnvelope(good)), QVR_KEY_NOT_FOUND) << "no signature pair yet";
  EXPECT_EQ(skftest::CommandsSent(m_card, {0x80, 0xE8}), 0u);
  struct SCase {
    const char* szWhat;
    void (*change)(ENVELOPEDKEYBLOB*);
  };
  const SCase cases[] = {
      {"ulBits 512", [](ENVELOPEDKEYBLOB* p) { p->ulBits = 512; }},
      {"ulBits 0", [](ENVELOPEDKEYBLOB* p) { p->ulBits = 0; }},
      {"ulBits 255", [](ENVELOPEDKEYBLOB* p) { p->ulBits = 255; }},
      {"public key of 384 bits", [](ENVELOPEDKEYBLOB* p) { p->PubKey.BitLen = 384; }},
      {"no cipher text", [](ENVELOPEDKEYBLOB* p) { p->ECCCipherBlob.CipherLen = 0; }},
      {"cipher text of 257 bytes", [](ENVELOPEDKEYBLOB* p) { p->ECCCipherBlob.CipherLen = 257; }},
      {"SM4-CBC", [](ENVELOPEDKEYBLOB* p) { p->ulSymmAlgID = SGD_SM4_CBC; }},
  };
  MakeSignPair();
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    Bytes env = good;
    c.change(sm2::AsEnvelope(env));
    m_card.ClearTrace();
    EXPECT_EQ(m_con->ImportECCPrivateKey(sm2::AsEnvelope(env)), QVR_INVALID_PARAM);
    EXPECT_EQ(Sent(), 0u);
  }
  EXPECT_EQ(m_con->ImportECCPrivateKey(nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(Info().bExchKeyFlags, 0);
}

// Decryption with the container's keys: the length query and the refused
// lengths never reach the card nor the record; a key that is not there is
// told from one that is.
TEST_F(SKeyContainerEccTest, DecryptionLengthsAndMissingKeys) {
  const Bytes signXy = MakeSignPair();
  Bytes cipher = sm2::Encrypt(signXy, qvtest::Pattern(30, 1));
  ECCCIPHERBLOB* pCipher = sm2::AsCipherBlob(cipher);
  Bytes out(64);
  uint32_t ulOut = 0;
  m_card.ClearTrace();
  ForgetCachedFiles();
  EXPECT_EQ(m_con->ECCDecrypt(pCipher, nullptr, &ulOut, 1), QVR_OK);
  EXPECT_EQ(ulOut, 30u);
  EXPECT_EQ(m_con->ECCDecrypt(pCipher, out.data(), nullptr, 1), QVR_INVALID_PARAM);
  pCipher->CipherLen = 257;
  EXPECT_EQ(m_con->ECCDecrypt(pCipher, out.data(), &ulOut, 1), QVR_INVALID_PARAM);
  EXPECT_EQ(Sent(), 0u);
  pCipher->CipherLen = 30;
  ulOut = static_cast<uint32_t>(out.size());
  EXPECT_EQ(m_con->ECCDecrypt(pCipher, out.data(), &ulOut, 0), QVR_PRIVATE_KEY_NOT_EXISTS);
  ulOut = static_cast<uint32_t>(out.size());
  ASSERT_EQ(m_con->ECCDecrypt(pCipher, out.data(), &ulOut, 1), QVR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + ulOut), qvtest::Pattern(30, 1));
}

// The responder's agreement needs an algorithm with a 16-byte key.
TEST_F(SKeyContainerEccTest, AgreementWithAMacAlgorithmIsRefused) {
  ECCPUBLICKEYBLOB pub = sm2::PublicBlob(sm2::Generate().xy), temp{};
  uint8_t abKey[16];
  uint32_t ulKey = 16;
  const uint8_t abId[] = {'B'};
  EXPECT_EQ(m_con->GenerateAgreementDataAndKeyWithECC(abKey, &ulKey, SGD_SM4_MAC, &pub, &pub, &temp, abId, 1, abId, 1),
            QVR_ALG_INVALID);
  EXPECT_EQ(Sent(), 0u);
}

}  // namespace
