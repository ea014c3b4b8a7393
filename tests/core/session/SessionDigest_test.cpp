// The session's digests and MACs: digests against OpenSSL with their length
// questions and short buffers, digesting a key, and the HMAC mechanisms over
// a key double whose value the test knows (RFC 2202 vectors, OpenSSL for the
// rest).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "SessionTestKit.h"
#include "core/key/Key.h"
#include "crypto/AlgID.h"
#include "crypto/HashTestUtil.h"
#include "support/HexBytes.h"

namespace {

using qvtest::HexBytes;
using sessiontest::Bytes;
using sessiontest::CFakeKeyObject;
using sessiontest::CValueKey;
using sessiontest::CSession;
using sessiontest::SessionTest;

// Compares the session's digests and MACs with OpenSSL or with published values, and pins which
// answers end an operation and which keep it. The fixture opens one session per test. Digest and
// Mac each run an init and a one-shot call on it, so the session is idle again when they return
// and they can be called in a row. Keys for the MACs are token objects over a value the test
// chose, which lets OpenSSL compute the same MAC on its own. The tests on refusals show what state
// is left by making one more call, whose answer tells an open operation from an ended one.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data) {
  return hashtest::OpenSslDigest(md, data.data(), data.size());
}

Bytes OpenSslHmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  // The buffer starts at OpenSSL's largest digest size and is cut to the length HMAC reports, 32
  // bytes for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

class SessionDigestTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    m_pSession = OpenSession(true);
    ASSERT_NE(m_pSession, nullptr);
  }
  Bytes Digest(uint32_t ulMechanism, const Bytes& data) {
    // The CKR_OK expected here also checks that the digest before it was closed, since a second
    // init on an open one is refused.
    const CK_MECHANISM m{ulMechanism, nullptr, 0};
    EXPECT_EQ(m_pSession->DigestInit(&m), CKR_OK);
    uint8_t out[64];
    uint32_t n = sizeof(out);
    EXPECT_EQ(m_pSession->Digest(data.data(), static_cast<uint32_t>(data.size()), out, &n), CKR_OK);
    return Bytes(out, out + n);
  }
  // A generic secret key object of the token with the value.
  CFakeKeyObject* MacKey(const Bytes& value) {
    CFakeKeyObject* p = TokenKeyObject();
    // Both usage flags are set, so one key serves Mac and the verification tests.
    p->U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_SIGN, true).Bool(CKA_VERIFY, true);
    p->Key(new CValueKey(value));
    return p;
  }
  Bytes Mac(uint32_t ulMechanism, IObject* pKey, const Bytes& data) {
    const CK_MECHANISM m{ulMechanism, nullptr, 0};
    EXPECT_EQ(m_pSession->SignInit(&m, pKey), CKR_OK);
    uint8_t out[64];
    uint32_t n = sizeof(out);
    EXPECT_EQ(m_pSession->Sign(data.data(), static_cast<uint32_t>(data.size()), out, &n), CKR_OK);
    return Bytes(out, out + n);
  }

  CSession* m_pSession = nullptr;
};

TEST_F(SessionDigestTest, DigestsAreTheStandardOnes) {
  const Bytes abc = Text("abc");
  EXPECT_EQ(Digest(CKM_MD5, abc), OpenSslDigest(EVP_md5(), abc));
  EXPECT_EQ(Digest(CKM_SHA_1, abc), OpenSslDigest(EVP_sha1(), abc));
  EXPECT_EQ(Digest(CKM_SHA256, abc), OpenSslDigest(EVP_sha256(), abc));
  // The fixed value is the SM3 standard's own example for "abc".
  EXPECT_EQ(Digest(CKM_QV_SM3, abc), HexBytes("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
  // Parts give the one-shot's value.
  const CK_MECHANISM m{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(m_pSession->DigestInit(&m), CKR_OK);
  ASSERT_EQ(m_pSession->DigestUpdate(abc.data(), 1), CKR_OK);
  ASSERT_EQ(m_pSession->DigestUpdate(abc.data() + 1, 2), CKR_OK);
  uint8_t out[32];
  uint32_t n = sizeof(out);
  ASSERT_EQ(m_pSession->DigestFinal(out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), OpenSslDigest(EVP_sha256(), abc));
}

// A mechanism the session does not list gets a different code from one it knows but cannot digest
// with, such as MD2 or an HMAC.
TEST_F(SessionDigestTest, InitRefusesWhatItCannotHash) {
  const CK_MECHANISM sha224{0x255, nullptr, 0};
  const CK_MECHANISM md2{CKM_MD2, nullptr, 0};
  const CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
  EXPECT_EQ(m_pSession->DigestInit(&sha224), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(m_pSession->DigestInit(&md2), QVR_MECHANISM_INVALID);
  EXPECT_EQ(m_pSession->DigestInit(&hmac), QVR_MECHANISM_INVALID);
  EXPECT_EQ(m_pSession->DigestInit(nullptr), CKR_ARGUMENTS_BAD);
  const CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  // The success shows that none of the refusals above left a digest open.
  ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
  EXPECT_EQ(m_pSession->DigestInit(&sha1), QVR_OPERATION_ACTIVE);
}

// A digest survives a length question and a short buffer, but not its own result or a bad
// argument.
TEST_F(SessionDigestTest, LengthQuestionsAndShortBuffersKeepTheDigest) {
  const Bytes data = Text("the quick brown fox");
  const Bytes expected = OpenSslDigest(EVP_sha1(), data);
  const CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
  uint32_t n = 0;
  ASSERT_EQ(m_pSession->Digest(data.data(), static_cast<uint32_t>(data.size()), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 20u);
  uint8_t out[20];
  // One byte less than SHA-1 needs. The refusal must come without hashing the data for good, or
  // the retry would count it twice.
  n = 19;
  EXPECT_EQ(m_pSession->Digest(data.data(), static_cast<uint32_t>(data.size()), out, &n), CKR_BUFFER_TOO_SMALL);
  // The retry gives the value of the data once, not of it twice.
  n = 20;
  ASSERT_EQ(m_pSession->Digest(data.data(), static_cast<uint32_t>(data.size()), out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), expected);
  EXPECT_EQ(m_pSession->Digest(data.data(), 1, out, &n), CKR_OPERATION_NOT_INITIALIZED);

  // The same for the multi-part form; the one-shot form is refused once
  // parts went in.
  ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
  ASSERT_EQ(m_pSession->DigestUpdate(data.data(), static_cast<uint32_t>(data.size())), CKR_OK);
  n = 20;
  // The refused call must not hash its byte either: the final below still gives the digest of the
  // data alone.
  EXPECT_EQ(m_pSession->Digest(data.data(), 1, out, &n), CKR_OPERATION_ACTIVE);
  n = 10;
  EXPECT_EQ(m_pSession->DigestFinal(out, &n), CKR_BUFFER_TOO_SMALL);
  n = 20;
  ASSERT_EQ(m_pSession->DigestFinal(out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), expected);
  // Bad arguments end it.
  ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
  // A null pointer with a length of 3 ends the digest, as the final after it shows.
  EXPECT_EQ(m_pSession->DigestUpdate(nullptr, 3), QVR_INVALID_PARAM);
  EXPECT_EQ(m_pSession->DigestFinal(out, &n), CKR_OPERATION_NOT_INITIALIZED);
}

// The key's value enters the running digest like any other data, so the result is that of the 16
// value bytes followed by the 4 of the tail.
TEST_F(SessionDigestTest, DigestKeyHashesASecretKeysValueOnly) {
  const Bytes value = HexBytes("00112233445566778899aabbccddeeff");
  CFakeKeyObject* pSecret = MacKey(value);
  CFakeKeyObject* pPrivate = TokenKeyObject();
  pPrivate->U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA);
  const CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
  // Refusing a private key keeps the digest open and adds nothing to it. The calls that follow go
  // on with the same digest, and its value shows no trace of the key.
  EXPECT_EQ(m_pSession->DigestKey(pPrivate), CKR_KEY_INDIGESTIBLE);
  const Bytes tail = Text("tail");
  ASSERT_EQ(m_pSession->DigestKey(pSecret), CKR_OK);
  ASSERT_EQ(m_pSession->DigestUpdate(tail.data(), 4), CKR_OK);
  uint8_t out[20];
  uint32_t n = sizeof(out);
  ASSERT_EQ(m_pSession->DigestFinal(out, &n), CKR_OK);
  Bytes both = value;
  both.insert(both.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(out, out + n), OpenSslDigest(EVP_sha1(), both));
  // An object of neither list ends the digest.
  auto* pStray = new CFakeKeyObject;
  ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
  EXPECT_EQ(m_pSession->DigestKey(pStray), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(m_pSession->DigestFinal(out, &n), CKR_OPERATION_NOT_INITIALIZED);
  pStray->Release();
}

TEST_F(SessionDigestTest, HmacMatchesRfc2202AndOpenSsl) {
  // RFC 2202 test cases 1 and 6 (a key longer than a block is hashed first).
  EXPECT_EQ(Mac(CKM_SHA_1_HMAC, MacKey(Bytes(20, 0x0b)), Text("Hi There")),
            HexBytes("b617318655057264e28bc0b6fb378c8ef146be00"));
  // The key has 80 bytes, more than the 64-byte block of SHA-1 and MD5, so this takes the path
  // where the key is hashed before use.
  EXPECT_EQ(Mac(CKM_SHA_1_HMAC, MacKey(Bytes(80, 0xaa)), Text("Test Using Larger Than Block-Size Key - Hash Key First")),
            HexBytes("aa4ae5e15272d00e95705637ce8a3b55ed402112"));
  EXPECT_EQ(Mac(CKM_MD5_HMAC, MacKey(Bytes(16, 0x0b)), Text("Hi There")),
            HexBytes("9294727a3638bb1c13f48ef8158bfc9d"));
  EXPECT_EQ(Mac(CKM_MD5_HMAC, MacKey(Bytes(80, 0xaa)), Text("Test Using Larger Than Block-Size Key - Hash Key First")),
            HexBytes("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"));
  const Bytes key = Text("Jefe");
  const Bytes data = Text("what do ya want for nothing?");
  // "Jefe" has only 4 bytes, far below the block size, which covers the short-key path for SHA-256
  // and SM3.
  EXPECT_EQ(Mac(CKM_SHA256_HMAC, MacKey(key), data), OpenSslHmac(EVP_sha256(), key, data));
  EXPECT_EQ(Mac(CKM_QV_SM3_HMAC, MacKey(key), data), OpenSslHmac(EVP_sm3(), key, data));
}

// The MAC comes from OpenSSL, so the verification is not checked against the session's own
// signing.
TEST_F(SessionDigestTest, HmacVerifiesOnlyTheWholeMac) {
  CFakeKeyObject* pKey = MacKey(Text("Jefe"));
  const Bytes data = Text("what do ya want for nothing?");
  const Bytes mac = OpenSslHmac(EVP_sha1(), Text("Jefe"), data);
  const auto dataLen = static_cast<uint32_t>(data.size());
  // ulParam 0 means a mechanism without a parameter. ulSigLen may be less than the 20 bytes of the
  // MAC, which then stays in place behind the length given.
  struct Case {
    uint32_t ulMechanism;
    uint32_t ulParam;  // general-length mechanisms
    uint32_t ulSigLen;
    bool bFlip;
    uint32_t rv;
  };
  // With a general-length mechanism, only a parameter of 20 with a signature of 20 passes. A
  // parameter of 10 fails for the whole MAC and for its first 10 bytes alike.
  const Case cases[] = {
      {CKM_SHA_1_HMAC, 0, 20, false, CKR_OK},
      {CKM_SHA_1_HMAC, 0, 19, false, QVR_SIGNATURE_MISMATCH},
      {CKM_SHA_1_HMAC, 0, 20, true, QVR_SIGNATURE_MISMATCH},
      {CKM_SHA_1_HMAC_GENERAL, 20, 20, false, CKR_OK},
      {CKM_SHA_1_HMAC_GENERAL, 10, 20, false, QVR_SIGNATURE_MISMATCH},
      {CKM_SHA_1_HMAC_GENERAL, 10, 10, false, QVR_SIGNATURE_MISMATCH},
  };
  for (const Case& c : cases) {
    // The mechanism takes a pointer to a value that is not const, and the row is const, so it
    // points to this copy.
    uint32_t ulParam = c.ulParam;
    const CK_MECHANISM m{c.ulMechanism, c.ulParam != 0 ? &ulParam : nullptr, c.ulParam != 0 ? 4u : 0u};
    // A mismatch must end the verification too, or this init would fail in the row after it.
    ASSERT_EQ(m_pSession->VerifyInit(&m, pKey), CKR_OK);
    // Each row works on its own copy, so the flipped bit does not carry over.
    Bytes sig = mac;
    if (c.bFlip) sig[7] ^= 1;
    EXPECT_EQ(m_pSession->Verify(data.data(), dataLen, sig.data(), c.ulSigLen), c.rv)
        << std::hex << c.ulMechanism << " " << std::dec << c.ulParam << " " << c.ulSigLen;
  }
  // A general-length parameter longer than the hash is refused at init.
  uint32_t ulTooLong = 21;
  const CK_MECHANISM general{CKM_SHA_1_HMAC_GENERAL, &ulTooLong, 4};
  EXPECT_EQ(m_pSession->SignInit(&general, pKey), CKR_MECHANISM_PARAM_INVALID);
  // Signing returns the whole MAC even for a general-length mechanism.
  uint32_t ulTen = 10;
  const CK_MECHANISM ten{CKM_SHA_1_HMAC_GENERAL, &ulTen, 4};
  // The parameter says 10, yet all 20 bytes come out, so the caller's buffer must hold the full
  // hash.
  ASSERT_EQ(m_pSession->SignInit(&ten, pKey), CKR_OK);
  uint8_t out[32];
  uint32_t n = sizeof(out);
  ASSERT_EQ(m_pSession->Sign(data.data(), dataLen, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), mac);
}

TEST_F(SessionDigestTest, MacsTakeNoPartsAndCiphersAreNoSignatures) {
  CFakeKeyObject* pKey = MacKey(Text("Jefe"));
  const CK_MECHANISM m{CKM_SHA_1_HMAC, nullptr, 0};
  ASSERT_EQ(m_pSession->SignInit(&m, pKey), CKR_OK);
  EXPECT_EQ(m_pSession->SignInit(&m, pKey), QVR_OPERATION_ACTIVE);
  const Bytes data = Text("data");
  // The refused update also ends the signature, so the one-shot call below finds nothing open.
  EXPECT_EQ(m_pSession->SignUpdate(data.data(), 4), CKR_MECHANISM_INVALID);
  uint8_t out[20];
  uint32_t n = sizeof(out);
  EXPECT_EQ(m_pSession->Sign(data.data(), 4, out, &n), CKR_OPERATION_NOT_INITIALIZED);

  // An AES key that may sign and verify: ECB is neither a signature nor a
  // MAC, for verification too.
  CFakeKeyObject* pAes = TokenKeyObject();
  // Both usage flags are set so that the usage check passes and the refusal comes from the
  // mechanism.
  pAes->U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_AES).Bool(CKA_SIGN, true).Bool(CKA_VERIFY, true);
  pAes->Key(new CValueKey(Bytes(16, 1)));
  const CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(m_pSession->SignInit(&ecb, pAes), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m_pSession->VerifyInit(&ecb, pAes), CKR_ARGUMENTS_BAD);
  // A key that may not sign.
  CFakeKeyObject* pNoSign = TokenKeyObject();
  // No key is set behind this object: the CKA_SIGN flag alone decides the refusal.
  pNoSign->U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_SIGN, false);
  EXPECT_EQ(m_pSession->SignInit(&m, pNoSign), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

}  // namespace
