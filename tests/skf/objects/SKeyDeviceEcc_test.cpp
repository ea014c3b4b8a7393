// The device object's SM2 operations with the caller's keys and the key
// agreement object, over virtual tokens of this process, with OpenSSL as
// the oracle of every signature, cipher text and agreed key.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/Device.h"
#include "skf/SKeyTestDevice.h"
#include "skf/objects/SKeyAgreement.h"
#include "skf/objects/SKeyDevice.h"
#include "support/Pattern.h"
#include "support/Sm2Oracle.h"

namespace {

namespace sm2 = qvtest::sm2;
using Bytes = std::vector<uint8_t>;

// Runs the device object's SM2 signing, encryption and key agreement against virtual cards inside
// the test process and compares the results with OpenSSL. One fixture holds a key pair both as raw
// numbers and as the blobs the calls take; the other adds a second card and writes a known pair
// into each. SetUp ends by clearing the trace of m_card, so a test can prove that a refused call
// sent nothing. An agreement runs in a fixed order: the initiator's first step gives its temporary
// key, the responder answers with its own, and the initiator's last step derives the key.
constexpr QVRESULT kCardWrongData = 0xC0006A80;
// These two file IDs tie the helper to the agreement tests: InstallExchangeKey writes the keys
// under them, and the agreement calls name the same IDs so that the card finds its own pair.
// Change them in one place and the card looks in the wrong file.
constexpr uint16_t kPubFile = 0x2F31;
constexpr uint16_t kPriFile = 0x2F11;

// An exchange key pair of container 0 in the card's current DF, written as
// an import writes it.
void InstallExchangeKey(IDevice* pDevice, const sm2::SKeyPair& key) {
  // The files must exist before the writes below. A failed ASSERT leaves this helper alone, not
  // its caller, but called from SetUp the fatal failure still keeps the test body from running.
  ASSERT_EQ(pDevice->CreateContainerKeyFiles(0, 1, 0, 0), QVR_OK);
  // Each number is stored as a tag letter, a length byte of 0x20 and 32 bytes. The public file is
  // thus 2 + 32 + 2 + 32 = 68 bytes and the private one 2 + 32 = 34. key.xy is x followed by y
  // without a prefix, so it is split at byte 32.
  Bytes pub = {'x', 0x20};
  pub.insert(pub.end(), key.xy.begin(), key.xy.begin() + 32);
  pub.insert(pub.end(), {'y', 0x20});
  pub.insert(pub.end(), key.xy.begin() + 32, key.xy.end());
  ASSERT_EQ(pDevice->WriteFile(kPubFile, 0, pub.data(), static_cast<uint32_t>(pub.size()), 1), QVR_OK);
  Bytes pri = {'d', 0x20};
  pri.insert(pri.end(), key.d.begin(), key.d.end());
  ASSERT_EQ(pDevice->WriteFile(kPriFile, 0, pri.data(), static_cast<uint32_t>(pri.size()), 2), QVR_OK);
}

class SKeyDeviceEccTest : public skftest::SKeyObjectTest {
 protected:
  // The trace is cleared last, so that whatever the base's SetUp sent does not count in
  // NothingSent.
  void SetUp() override {
    SKeyObjectTest::SetUp();
    m_card.SetStrictAccess(false);
    m_card.ClearTrace();
  }
  // Looks at the whole trace since the last ClearTrace. A test that has already sent a command
  // must clear the trace first, or this is false whatever the call under test did.
  bool NothingSent() const { return m_card.GetTrace().empty(); }

  // Declared before the three references below because they bind to its parts. Writing through
  // m_pub or m_pri changes m_test itself, which is why tests that need a bad key alter a copy.
  sm2::STestKey m_test;
  const sm2::SKeyPair& m_key = m_test.pair;
  ECCPUBLICKEYBLOB& m_pub = m_test.pub;
  ECCPRIVATEKEYBLOB& m_pri = m_test.pri;
};

// Signatures both ways, with the digest over Z of the default ID: the
// card's verify in OpenSSL, OpenSSL's verify on the card, and a signature
// changed in one bit is the card's 6A80.
TEST_F(SKeyDeviceEccTest, SignaturesAgreeWithOpenSSL) {
  const Bytes msg = qvtest::Pattern(100, 3);
  // The device signs a ready 32-byte digest, while the OpenSSL helpers take the message and the
  // ID. Both sides meet only if e is computed with the same ID and public key as those helpers
  // use.
  Bytes e = sm2::Digest(sm2::DefaultId(), m_key.xy, msg);

  ECCSIGNATUREBLOB sig;
  // Filled with a non-zero byte so that the zero checks below prove the call wrote the upper half
  // of r and s, and did not just leave it as it was.
  memset(&sig, 0xEE, sizeof(sig));
  ASSERT_EQ(m_pDevice->ExtECCSign(&m_pri, e.data(), 32, &sig), QVR_OK);
  EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0)) << "r right-aligned";
  EXPECT_EQ(Bytes(sig.s, sig.s + 32), Bytes(32, 0)) << "s right-aligned";
  EXPECT_TRUE(sm2::VerifyMessage(m_key.xy, sm2::DefaultId(), msg, sm2::RS(sig)));
  EXPECT_EQ(m_pDevice->ECCVerify(&m_pub, e.data(), 32, &sig), QVR_OK);

  ECCSIGNATUREBLOB theirs = sm2::SignatureBlob(sm2::SignMessage(m_key, sm2::DefaultId(), msg));
  EXPECT_EQ(m_pDevice->ECCVerify(&m_pub, e.data(), 32, &theirs), QVR_OK);
  // The fields are 64 bytes wide with the number in the last 32, so byte 63 is the lowest byte of
  // s. A flip in bytes 0 to 31 would hit the padding instead of the number.
  theirs.s[63] ^= 1;
  EXPECT_EQ(m_pDevice->ECCVerify(&m_pub, e.data(), 32, &theirs), kCardWrongData);
  // Now the signature is intact and the digest is wrong. This comes last because the checks above
  // need the true e.
  e[0] ^= 1;
  EXPECT_EQ(m_pDevice->ECCVerify(&m_pub, e.data(), 32, &sig), kCardWrongData);
}

// Cipher texts both ways over the lengths around the card's 128-byte
// pieces; the card's blob ends at 164 + n, and a changed cipher text is the
// card's 6A80.
TEST_F(SKeyDeviceEccTest, CipherTextsAgreeWithOpenSSL) {
  // 127, 128 and 129 sit just below, on and just above one piece, and 256 is two full pieces, the
  // largest length accepted: 257 is refused in the argument test.
  for (size_t n : {size_t{1}, size_t{16}, size_t{127}, size_t{128}, size_t{129}, size_t{256}}) {
    SCOPED_TRACE(n);
    const Bytes plain = qvtest::Pattern(n, static_cast<uint8_t>(n));
    // Eight guard bytes follow the space the result needs. For n = 128 the blob is 164 + 128 + 8 =
    // 300 bytes, and bytes 292 to 299 must still be 0xA5 afterwards.
    Bytes blob(sm2::kCipherBlobFixed + n + 8, 0xA5);
    ASSERT_EQ(m_pDevice->ExtECCEncrypt(&m_pub, plain.data(), static_cast<uint32_t>(n), sm2::AsCipherBlob(blob)),
              QVR_OK);
    EXPECT_EQ(sm2::AsCipherBlob(blob)->CipherLen, n);
    EXPECT_EQ(Bytes(blob.end() - 8, blob.end()), Bytes(8, 0xA5)) << "nothing past 164 + n";
    EXPECT_EQ(sm2::Decrypt(m_key.d, m_key.xy, *sm2::AsCipherBlob(blob)), plain);

    Bytes theirs = sm2::Encrypt(m_key.xy, plain);
    Bytes out(n, 0);
    // In and out: the capacity of the buffer before the call, the plaintext length after it. Here
    // the capacity is exactly n, so the call must not ask for spare room.
    uint32_t ulLen = static_cast<uint32_t>(n);
    ASSERT_EQ(m_pDevice->ExtECCDecrypt(&m_pri, sm2::AsCipherBlob(theirs), out.data(), &ulLen), QVR_OK);
    EXPECT_EQ(ulLen, n);
    EXPECT_EQ(out, plain);
    theirs.back() ^= 1;
    // Set again because the call above wrote to it; the failure wanted next must come from the
    // changed byte and not from a capacity.
    ulLen = static_cast<uint32_t>(n);
    EXPECT_EQ(m_pDevice->ExtECCDecrypt(&m_pri, sm2::AsCipherBlob(theirs), out.data(), &ulLen), kCardWrongData);
  }
}

// The card's cipher text must hold exactly the plaintext's length between
// C1 and C3; one that does not is refused before the caller's blob is
// touched, so the hash is never taken from the wrong place.
TEST_F(SKeyDeviceEccTest, ACardCipherTextOfAnotherLengthIsRefused) {
  const Bytes plain = qvtest::Pattern(20, 4);
  // A right answer for 20 bytes holds 64 for C1, 32 for C3 and 20 for C2, 116 in all. 115 and 117
  // miss it by one each way. 10 is less than the fixed 96, where an unsigned n - 96 would wrap to
  // a huge length.
  for (size_t n : {size_t{96 + 19}, size_t{96 + 21}, size_t{10}}) {
    SCOPED_TRACE(n);
    // The injected answer carries the success status 9000, so the length is the one thing left by
    // which the device object can tell that it is wrong.
    m_card.AddInjection({{0x80, 0xEA, 0x00, 0x02}, 1, 1, 0x9000, Bytes(n, 0x5A)});
    Bytes blob(sm2::kCipherBlobFixed + plain.size(), 0xA5);
    EXPECT_EQ(m_pDevice->ExtECCEncrypt(&m_pub, plain.data(), 20, sm2::AsCipherBlob(blob)), QVR_DATA_ERROR);
    EXPECT_EQ(blob, Bytes(blob.size(), 0xA5));
  }
}

// Every refusal of the caller's arguments comes before a command.
TEST_F(SKeyDeviceEccTest, ArgumentsAreRefusedBeforeTheCard) {
  // One byte longer than a digest, so that the 33-byte cases point at memory that exists.
  const Bytes e = qvtest::Pattern(33, 1);
  ECCSIGNATUREBLOB sig{};
  ECCPUBLICKEYBLOB pub512 = m_pub;
  pub512.BitLen = 512;
  ECCPRIVATEKEYBLOB pri255 = m_pri;
  pri255.BitLen = 255;
  Bytes blob(sm2::kCipherBlobFixed + 300, 0);
  ECCCIPHERBLOB* pCipher = sm2::AsCipherBlob(blob);
  uint8_t abOut[300];
  uint32_t ulOut = sizeof(abOut);
  uint8_t abValue[32];
  ECCPUBLICKEYBLOB temp{};
  uint8_t abKey[16];
  uint32_t ulKey = sizeof(abKey);
  const uint8_t abId[] = {'A'};

  // The lambdas capture by reference and run in the loop below, not here. They see the variables
  // as they are at that moment, so a change made by one case reaches those after it.
  struct SCase {
    const char* szWhat;
    std::function<QVRESULT()> call;
  };
  const SCase cases[] = {
      {"verify: no key", [&] { return m_pDevice->ECCVerify(nullptr, e.data(), 32, &sig); }},
      {"verify: no data", [&] { return m_pDevice->ECCVerify(&m_pub, nullptr, 32, &sig); }},
      {"verify: no signature", [&] { return m_pDevice->ECCVerify(&m_pub, e.data(), 32, nullptr); }},
      {"verify: 512-bit key", [&] { return m_pDevice->ECCVerify(&pub512, e.data(), 32, &sig); }},
      {"verify: 31 bytes", [&] { return m_pDevice->ECCVerify(&m_pub, e.data(), 31, &sig); }},
      {"verify: 33 bytes", [&] { return m_pDevice->ECCVerify(&m_pub, e.data(), 33, &sig); }},
      {"encrypt: no key", [&] { return m_pDevice->ExtECCEncrypt(nullptr, e.data(), 16, pCipher); }},
      {"encrypt: no plaintext", [&] { return m_pDevice->ExtECCEncrypt(&m_pub, nullptr, 16, pCipher); }},
      {"encrypt: no blob", [&] { return m_pDevice->ExtECCEncrypt(&m_pub, e.data(), 16, nullptr); }},
      {"encrypt: 512-bit key", [&] { return m_pDevice->ExtECCEncrypt(&pub512, e.data(), 16, pCipher); }},
      {"encrypt: 257 bytes", [&] { return m_pDevice->ExtECCEncrypt(&m_pub, abOut, 257, pCipher); }},
      {"decrypt: no key", [&] { return m_pDevice->ExtECCDecrypt(nullptr, pCipher, abOut, &ulOut); }},
      {"decrypt: no blob", [&] { return m_pDevice->ExtECCDecrypt(&m_pri, nullptr, abOut, &ulOut); }},
      {"decrypt: no length", [&] { return m_pDevice->ExtECCDecrypt(&m_pri, pCipher, abOut, nullptr); }},
      {"decrypt: 255-bit key", [&] { return m_pDevice->ExtECCDecrypt(&pri255, pCipher, abOut, &ulOut); }},
      {"decrypt: 257 bytes",
       [&] {
         // Set inside the call, because the loop puts CipherLen back to 16 just before each case
         // runs.
         pCipher->CipherLen = 257;
         return m_pDevice->ExtECCDecrypt(&m_pri, pCipher, abOut, &ulOut);
       }},
      {"sign: no key", [&] { return m_pDevice->ExtECCSign(nullptr, e.data(), 32, &sig); }},
      {"sign: no data", [&] { return m_pDevice->ExtECCSign(&m_pri, nullptr, 32, &sig); }},
      {"sign: no signature", [&] { return m_pDevice->ExtECCSign(&m_pri, e.data(), 32, nullptr); }},
      {"sign: 255-bit key", [&] { return m_pDevice->ExtECCSign(&pri255, e.data(), 32, &sig); }},
      {"sign: 31 bytes", [&] { return m_pDevice->ExtECCSign(&m_pri, e.data(), 31, &sig); }},
      {"sign: 33 bytes", [&] { return m_pDevice->ExtECCSign(&m_pri, e.data(), 33, &sig); }},
      {"agreement start: no blob", [&] { return m_pDevice->GenerateAgreementDataWithECC(abValue, 32, nullptr); }},
      {"responder: no sponsor key",
       [&] {
         return m_pDevice->GenerateAgreementDataAndKeyWithECC(abKey, &ulKey, 16, kPubFile, kPriFile, nullptr, &m_pub,
                                                              &temp, abId, 1, abId, 1);
       }},
      {"responder: no own temporary key",
       [&] {
         return m_pDevice->GenerateAgreementDataAndKeyWithECC(abKey, &ulKey, 16, kPubFile, kPriFile, &m_pub, &m_pub,
                                                              nullptr, abId, 1, abId, 1);
       }},
      {"responder: 512-bit sponsor key",
       [&] {
         return m_pDevice->GenerateAgreementDataAndKeyWithECC(abKey, &ulKey, 16, kPubFile, kPriFile, &m_pub, &pub512,
                                                              &temp, abId, 1, abId, 1);
       }},
      {"responder: IDs past the command",
       [&] {
         // 61 and 60 bytes make 121 in total. Both pointers may share one buffer since the IDs are
         // only read.
         Bytes id(61, 'I');
         return m_pDevice->GenerateAgreementDataAndKeyWithECC(abKey, &ulKey, 16, kPubFile, kPriFile, &m_pub, &m_pub,
                                                              &temp, id.data(), 61, id.data(), 60);
       }},
      {"last step: no responder key",
       [&] {
         return m_pDevice->GenerateKeyWithECC(abKey, &ulKey, 16, kPubFile, kPriFile, abValue, 32, nullptr, &m_pub, abId,
                                              1, abId, 1);
       }},
      {"last step: 512-bit temporary key",
       [&] {
         return m_pDevice->GenerateKeyWithECC(abKey, &ulKey, 16, kPubFile, kPriFile, abValue, 32, &m_pub, &pub512, abId,
                                              1, abId, 1);
       }},
      {"last step: IDs past the command",
       [&] {
         // The fixed part of this command's data takes 165 bytes, as the offsets in the last test
         // show. One length byte and two IDs of 45 bring it to 165 + 1 + 90 = 256, more than the
         // 255 a one-byte length can state.
         Bytes id(45, 'I');
         return m_pDevice->GenerateKeyWithECC(abKey, &ulKey, 16, kPubFile, kPriFile, abValue, 32, &m_pub, &m_pub,
                                              id.data(), 45, id.data(), 45);
       }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // Cleared for each case, so a command sent by one is reported under its own name and not again
    // under those that follow.
    m_card.ClearTrace();
    // Undoes the 257 that one decryption case stores. Without it a later case using the blob could
    // be refused for that length and hide a missing check of its own.
    pCipher->CipherLen = 16;
    EXPECT_EQ(c.call(), QVR_INVALID_PARAM);
    EXPECT_TRUE(NothingSent());
  }
}

// Decryption lengths: a null output reports CipherLen (0 included), a
// capacity below it is too small, neither sends a command.
TEST_F(SKeyDeviceEccTest, DecryptionLengthsNeedNoCommand) {
  Bytes blob = sm2::Encrypt(m_key.xy, qvtest::Pattern(40, 9));
  ECCCIPHERBLOB* pCipher = sm2::AsCipherBlob(blob);
  uint8_t abOut[64];
  uint32_t ulLen = 0;
  EXPECT_EQ(m_pDevice->ExtECCDecrypt(&m_pri, pCipher, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 40u);
  ulLen = 39;
  EXPECT_EQ(m_pDevice->ExtECCDecrypt(&m_pri, pCipher, abOut, &ulLen), QVR_BUFFER_TOO_SMALL);
  // The short capacity comes back unchanged: on this error the caller does not learn the needed
  // length and has to ask with a null output.
  EXPECT_EQ(ulLen, 39u);
  pCipher->CipherLen = 0;
  // Starts at a value other than the expected 0, so the check proves that the query wrote the
  // length.
  ulLen = 7;
  EXPECT_EQ(m_pDevice->ExtECCDecrypt(&m_pri, pCipher, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 0u);
  EXPECT_TRUE(NothingSent());
}

// The agreement between two cards of this process, each side also played
// by OpenSSL against the other card: the three keys of each pairing agree.
class SKeyAgreementTest : public SKeyDeviceEccTest {
 protected:
  // The peer needs its device and key before InstallExchangeKey can write to it. Installing sends
  // commands to both cards, so the trace of m_card is cleared once more at the end; the peer's
  // trace is left as it is.
  void SetUp() override {
    SKeyDeviceEccTest::SetUp();
    m_peerCard.SetStrictAccess(false);
    m_pPeer = MakeRef<skftest::CInProcessDevice>(
        m_peerCard, std::string("vtoken-peer-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(m_pPeer->IsConnected());
    m_peerKey = sm2::Generate();
    InstallExchangeKey(m_pDevice->GetIDevice(), m_key);
    InstallExchangeKey(m_pPeer->GetIDevice(), m_peerKey);
    m_card.ClearTrace();
  }
  // Gives a new object per call. It holds the initiator's state between the two steps, so a test
  // that runs both steps must keep the pointer and not call this twice.
  CSKeyAgreementPtr Agreement(uint32_t ulAlg) { return MakeRef<CSKeyAgreement>(nullptr, m_pDevice.Get(), ulAlg); }

  // Declared before m_pPeer, which is built on it. Members are destroyed in reverse order, so the
  // card is still there when the device reference goes.
  vtoken::CCard m_peerCard{vtoken::LibraryImageOptions(vtoken::EGeneration::V1)};
  CRefPtr<skftest::CInProcessDevice> m_pPeer;
  sm2::SKeyPair m_peerKey;
  const Bytes m_idA = {'A', 'l', 'i', 'c', 'e'};
  const Bytes m_idB = {'B', 'o', 'b'};
};

TEST_F(SKeyAgreementTest, BothCardsAndOpenSSLDeriveOneKey) {
  // Z binds an ID to the public key of its owner: A is this card's side with m_key, B the peer's
  // with m_peerKey. Swapping the pairs would give OpenSSL another key than the cards derive.
  const Bytes za = sm2::Z(m_idA, m_key.xy), zb = sm2::Z(m_idB, m_peerKey.xy);
  const ECCPUBLICKEYBLOB peerPub = sm2::PublicBlob(m_peerKey.xy);

  // Card against card: this card initiates (0x2002), the peer responds.
  CSKeyAgreementPtr pAgreement = Agreement(SKFEX_SGD_3DES_2KEY_CBC);
  ECCPUBLICKEYBLOB ra{}, rb{};
  ASSERT_EQ(pAgreement->GenerateAgreementDataWithECC(m_idA.data(), 5, &ra), QVR_OK);
  EXPECT_EQ(ra.BitLen, 256u);
  uint8_t abKeyB[16], abKeyA[16];
  uint32_t ulB = 16, ulA = 16;
  // The responder finishes in one call: it takes the initiator's public key and ra, and returns
  // both its key and rb. Its own ID goes first, the initiator's second.
  ASSERT_EQ(m_pPeer->GenerateAgreementDataAndKeyWithECC(abKeyB, &ulB, 16, kPubFile, kPriFile, &m_pub, &ra, &rb,
                                                        m_idB.data(), 3, m_idA.data(), 5),
            QVR_OK);
  // Needs rb from the responder, hence the order. The initiator's ID is not passed again, since
  // the object kept it from the first step.
  ASSERT_EQ(pAgreement->GenerateKeyWithECC(abKeyA, &ulA, kPubFile, kPriFile, &peerPub, &rb, m_idB.data(), 3), QVR_OK);
  EXPECT_EQ(ulA, 16u);
  EXPECT_EQ(ulB, 16u);
  EXPECT_EQ(Bytes(abKeyA, abKeyA + 16), Bytes(abKeyB, abKeyB + 16));

  // OpenSSL as the responder to this card.
  CSKeyAgreementPtr pSecond = Agreement(SGD_SM4_ECB);
  // A new first step overwrites ra. The OpenSSL side below must use this value, the one that
  // belongs to pSecond.
  ASSERT_EQ(pSecond->GenerateAgreementDataWithECC(m_idA.data(), 5, &ra), QVR_OK);
  const sm2::SKeyPair softRb = sm2::Generate();
  const ECCPUBLICKEYBLOB softRbBlob = sm2::PublicBlob(softRb.xy);
  ulA = 16;
  ASSERT_EQ(pSecond->GenerateKeyWithECC(abKeyA, &ulA, kPubFile, kPriFile, &peerPub, &softRbBlob, m_idB.data(), 3),
            QVR_OK);
  // OpenSSL takes the peer's place with the peer's private key and its own temporary pair, so the
  // card cannot tell the difference. za stays before zb although OpenSSL is the responder here:
  // the order follows the roles of initiator and responder, not who computes.
  EXPECT_EQ(Bytes(abKeyA, abKeyA + 16),
            sm2::AgreedKey(m_peerKey.d, softRb, m_key.xy, sm2::PointOfBlob(ra), za, zb, 16));

  // OpenSSL as the initiator to the peer card.
  const sm2::SKeyPair softRa = sm2::Generate();
  const ECCPUBLICKEYBLOB softRaBlob = sm2::PublicBlob(softRa.xy);
  ulB = 16;
  ASSERT_EQ(m_pPeer->GenerateAgreementDataAndKeyWithECC(abKeyB, &ulB, 16, kPubFile, kPriFile, &m_pub, &softRaBlob, &rb,
                                                        m_idB.data(), 3, m_idA.data(), 5),
            QVR_OK);
  // The mirror case: OpenSSL holds this card's private key as initiator, and rb is the fresh
  // temporary key the peer has just returned. The Z values keep the same order as above.
  EXPECT_EQ(Bytes(abKeyB, abKeyB + 16),
            sm2::AgreedKey(m_key.d, softRa, m_peerKey.xy, sm2::PointOfBlob(rb), za, zb, 16));
}

// The ID is 1 to 32 bytes; a refused ID or algorithm sends nothing.
TEST_F(SKeyAgreementTest, IdsAndAlgorithmsAreCheckedBeforeTheCard) {
  ECCPUBLICKEYBLOB temp{};
  const Bytes id33(33, 'I');
  // The two lengths just outside 1 to 32. id33 really has 33 bytes, so even the longer one reads
  // no foreign memory.
  for (uint32_t n : {0u, 33u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Agreement(SGD_SM4_ECB)->GenerateAgreementDataWithECC(id33.data(), n, &temp), QVR_INVALID_PARAM);
  }
  EXPECT_EQ(Agreement(SGD_SM4_ECB)->GenerateAgreementDataWithECC(nullptr, 4, &temp), QVR_INVALID_PARAM);
  EXPECT_TRUE(NothingSent());
  // The upper limit itself passes and reaches the card as one command, which shows that the
  // silence before came from the checks.
  EXPECT_EQ(Agreement(SGD_SM4_ECB)->GenerateAgreementDataWithECC(id33.data(), 32, &temp), QVR_OK);
  EXPECT_EQ(skftest::CommandsSent(m_card, {0x00, 0xC7}), 1u);

  // The first step accepts an algorithm that cannot take the key; the refusal comes in the last
  // step. The first step did send a command, so the trace is cleared between them.
  CSKeyAgreementPtr pMac = Agreement(SGD_SM4_MAC);
  ASSERT_EQ(pMac->GenerateAgreementDataWithECC(m_idA.data(), 5, &temp), QVR_OK);
  m_card.ClearTrace();
  uint8_t abKey[16];
  uint32_t ulKey = 16;
  EXPECT_EQ(pMac->GenerateKeyWithECC(abKey, &ulKey, kPubFile, kPriFile, &m_pub, &temp, m_idB.data(), 3),
            QVR_ALG_INVALID);
  EXPECT_TRUE(NothingSent());
}

// A first step the card refuses keeps the ID it was given: the second step
// hands that ID to the card. The second step may be asked for again: the
// card is asked again, and decides.
TEST_F(SKeyAgreementTest, TheIdOutlivesAFailedFirstStepAndTheSecondStepRepeats) {
  CSKeyAgreementPtr pAgreement = Agreement(SGD_SM4_CBC);
  m_card.AddInjection({{0x00, 0xC7}, 1, 1, 0x6F00, {}});
  ECCPUBLICKEYBLOB temp = m_pub;
  // A card status is returned under 0xC0000000: 6F00 becomes 0xC0006F00, just as 6A80 is
  // kCardWrongData.
  EXPECT_EQ(pAgreement->GenerateAgreementDataWithECC(m_idA.data(), 5, &temp), 0xC0006F00);
  uint8_t abKey[16];
  uint32_t ulKey = 16;
  // The results are not checked, because the card decides them. What counts is that both calls get
  // as far as sending a command.
  pAgreement->GenerateKeyWithECC(abKey, &ulKey, kPubFile, kPriFile, &m_pub, &m_pub, m_idB.data(), 3);
  pAgreement->GenerateKeyWithECC(abKey, &ulKey, kPubFile, kPriFile, &m_pub, &m_pub, m_idB.data(), 3);
  ASSERT_EQ(skftest::CommandsSent(m_card, {0x00, 0xC9}), 2u);
  const Bytes cmd = m_card.GetTrace().back().command;
  // ... PB RB V fids klen, then the initiator's ID first.
  ASSERT_GE(cmd.size(), 5u + 165 + 1 + 5);
  // Offsets count from the data, which starts after the 5-byte header: PB and RB fill 0 to 127, V
  // 128 to 159, the two file IDs 160 to 163. The key length is therefore at 164, the ID's length
  // at 165 and the ID from 166.
  EXPECT_EQ(cmd[5 + 164], 16) << "the requested key length";
  EXPECT_EQ(cmd[5 + 165], 5);
  EXPECT_EQ(Bytes(cmd.begin() + 5 + 166, cmd.begin() + 5 + 171), m_idA);
  // V is what a successful first step would have brought from the card. That step failed, so the
  // object sends zeros in its place.
  EXPECT_EQ(Bytes(cmd.begin() + 5 + 128, cmd.begin() + 5 + 160), Bytes(32, 0)) << "no state from the card";
}

}  // namespace
