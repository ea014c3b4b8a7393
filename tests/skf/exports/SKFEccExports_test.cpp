// The SM2 exports against virtual tokens served through their HID face,
// with OpenSSL as the oracle of signatures and cipher texts.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "skf.h"
#include "skf/SKFCipherTest.h"
#include "support/Pattern.h"
#include "support/Sm2Oracle.h"

namespace {

namespace sm2 = qvtest::sm2;
using Bytes = std::vector<uint8_t>;

class SKFEccTest : public skftest::SKFOneTokenTest {
 protected:
  // The token's SM2 commands so far: verify, encrypt, decrypt, private-key
  // operations.
  long Sm2Commands() {
    long n = 0;
    for (uint8_t ins : {0xE6, 0xEA, 0xE8, 0xCA}) n += m_server.CommandCount(0, 0x80, ins);
    return n;
  }

  sm2::STestKey m_test;
  const sm2::SKeyPair& m_key = m_test.pair;
  ECCPUBLICKEYBLOB& m_pub = m_test.pub;
  ECCPRIVATEKEYBLOB& m_pri = m_test.pri;
};

// The token's signature verifies in OpenSSL over the message with Z of the
// default ID, OpenSSL's verifies through both verify exports, and a wrong
// one is told apart as each export answers it.
TEST_F(SKFEccTest, SignaturesBothWaysAndTheBadSignatureCodes) {
  const Bytes msg = qvtest::Pattern(77, 5);
  Bytes e = sm2::Digest(sm2::DefaultId(), m_key.xy, msg);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(SKF_ExtECCSign(m_hDev, &m_pri, e.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(sm2::VerifyMessage(m_key.xy, sm2::DefaultId(), msg, sm2::RS(sig)));

  ECCSIGNATUREBLOB theirs = sm2::SignatureBlob(sm2::SignMessage(m_key, sm2::DefaultId(), msg));
  EXPECT_EQ(SKF_ECCVerify(m_hDev, &m_pub, e.data(), 32, &theirs), SAR_OK);
  EXPECT_EQ(SKF_ExtECCVerify(m_hDev, &m_pub, e.data(), 32, &theirs), SAR_OK);
  e[31] ^= 0x80;
  EXPECT_EQ(SKF_ECCVerify(m_hDev, &m_pub, e.data(), 32, &theirs), SAR_INDATAERR);
  EXPECT_EQ(SKF_ExtECCVerify(m_hDev, &m_pub, e.data(), 32, &theirs), SAR_UNKNOWNERR);
}

// Cipher texts both ways, OpenSSL's C1 C3 C2 converted to and from the blob;
// a cipher text the key does not open answers SAR_INDATAERR.
TEST_F(SKFEccTest, CipherTextsBothWaysAndTheBadCipherCode) {
  const Bytes plain = qvtest::Pattern(200, 1);
  Bytes blob(sm2::kCipherBlobFixed + plain.size());
  ASSERT_EQ(SKF_ExtECCEncrypt(m_hDev, &m_pub, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(plain.size()),
                              sm2::AsCipherBlob(blob)),
            SAR_OK);
  EXPECT_EQ(sm2::Decrypt(m_key.d, m_key.xy, *sm2::AsCipherBlob(blob)), plain);

  Bytes theirs = sm2::Encrypt(m_key.xy, plain);
  ULONG ulLen = 0;
  ASSERT_EQ(SKF_ExtECCDecrypt(m_hDev, &m_pri, sm2::AsCipherBlob(theirs), nullptr, &ulLen), SAR_OK);
  ASSERT_EQ(ulLen, plain.size());
  Bytes out(ulLen);
  ASSERT_EQ(SKF_ExtECCDecrypt(m_hDev, &m_pri, sm2::AsCipherBlob(theirs), out.data(), &ulLen), SAR_OK);
  EXPECT_EQ(out, plain);
  ulLen = 10;
  EXPECT_EQ(SKF_ExtECCDecrypt(m_hDev, &m_pri, sm2::AsCipherBlob(theirs), out.data(), &ulLen), SAR_BUFFER_TOO_SMALL);
  theirs[130] ^= 1;  // the hash
  ulLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_ExtECCDecrypt(m_hDev, &m_pri, sm2::AsCipherBlob(theirs), out.data(), &ulLen), SAR_INDATAERR);
}

// Missing pointers and lengths the token cannot take are refused without a
// card command; a handle that is none is refused as such.
TEST_F(SKFEccTest, NullPointersAndBadLengthsSendNothing) {
  Bytes data = qvtest::Pattern(300, 2);
  ECCSIGNATUREBLOB sig{};
  ECCPUBLICKEYBLOB pub384 = m_pub;
  pub384.BitLen = 384;
  ECCPRIVATEKEYBLOB pri0 = m_pri;
  pri0.BitLen = 0;
  Bytes blob(sm2::kCipherBlobFixed + 300, 0);
  ECCCIPHERBLOB* pCipher = sm2::AsCipherBlob(blob);
  ULONG ulOut = 300;
  BYTE* pb = data.data();
  struct SCase {
    const char* szWhat;
    std::function<ULONG()> call;
  };
  const SCase cases[] = {
      {"ECCVerify no key", [&] { return SKF_ECCVerify(m_hDev, nullptr, pb, 32, &sig); }},
      {"ECCVerify no data", [&] { return SKF_ECCVerify(m_hDev, &m_pub, nullptr, 32, &sig); }},
      {"ECCVerify no signature", [&] { return SKF_ECCVerify(m_hDev, &m_pub, pb, 32, nullptr); }},
      {"ECCVerify 31 bytes", [&] { return SKF_ECCVerify(m_hDev, &m_pub, pb, 31, &sig); }},
      {"ECCVerify 384-bit key", [&] { return SKF_ECCVerify(m_hDev, &pub384, pb, 32, &sig); }},
      {"ExtECCVerify no key", [&] { return SKF_ExtECCVerify(m_hDev, nullptr, pb, 32, &sig); }},
      {"ExtECCVerify no signature", [&] { return SKF_ExtECCVerify(m_hDev, &m_pub, pb, 32, nullptr); }},
      {"ExtECCVerify 33 bytes", [&] { return SKF_ExtECCVerify(m_hDev, &m_pub, pb, 33, &sig); }},
      {"ExtECCEncrypt no key", [&] { return SKF_ExtECCEncrypt(m_hDev, nullptr, pb, 16, pCipher); }},
      {"ExtECCEncrypt no plaintext", [&] { return SKF_ExtECCEncrypt(m_hDev, &m_pub, nullptr, 16, pCipher); }},
      {"ExtECCEncrypt no blob", [&] { return SKF_ExtECCEncrypt(m_hDev, &m_pub, pb, 16, nullptr); }},
      {"ExtECCEncrypt 257 bytes", [&] { return SKF_ExtECCEncrypt(m_hDev, &m_pub, pb, 257, pCipher); }},
      {"ExtECCEncrypt 384-bit key", [&] { return SKF_ExtECCEncrypt(m_hDev, &pub384, pb, 16, pCipher); }},
      {"ExtECCDecrypt no key", [&] { return SKF_ExtECCDecrypt(m_hDev, nullptr, pCipher, pb, &ulOut); }},
      {"ExtECCDecrypt no blob", [&] { return SKF_ExtECCDecrypt(m_hDev, &m_pri, nullptr, pb, &ulOut); }},
      {"ExtECCDecrypt no length", [&] { return SKF_ExtECCDecrypt(m_hDev, &m_pri, pCipher, pb, nullptr); }},
      {"ExtECCDecrypt 0-bit key", [&] { return SKF_ExtECCDecrypt(m_hDev, &pri0, pCipher, pb, &ulOut); }},
      {"ExtECCDecrypt 257 bytes",
       [&] {
         pCipher->CipherLen = 257;
         return SKF_ExtECCDecrypt(m_hDev, &m_pri, pCipher, pb, &ulOut);
       }},
      {"ExtECCSign no key", [&] { return SKF_ExtECCSign(m_hDev, nullptr, pb, 32, &sig); }},
      {"ExtECCSign no data", [&] { return SKF_ExtECCSign(m_hDev, &m_pri, nullptr, 32, &sig); }},
      {"ExtECCSign no signature", [&] { return SKF_ExtECCSign(m_hDev, &m_pri, pb, 32, nullptr); }},
      {"ExtECCSign 0 bytes", [&] { return SKF_ExtECCSign(m_hDev, &m_pri, pb, 0, &sig); }},
      {"ExtECCSign 0-bit key", [&] { return SKF_ExtECCSign(m_hDev, &pri0, pb, 32, &sig); }},
  };
  const long nBefore = Sm2Commands();
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    pCipher->CipherLen = 16;
    EXPECT_EQ(c.call(), SAR_INVALIDPARAMERR);
  }
  EXPECT_EQ(Sm2Commands(), nBefore);
  EXPECT_EQ(SKF_ExtECCSign(skftest::Handle(12345), &m_pri, pb, 32, &sig), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ECCVerify(nullptr, &m_pub, pb, 32, &sig), SAR_INVALIDHANDLEERR);
}

}  // namespace
