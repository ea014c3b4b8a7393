// The session's key management and RSA operations on the virtual token:
// generated keys and pairs and where they go, refusals that leave the card
// image as it was, RSA signatures of every mechanism checked with OpenSSL,
// wrapping and unwrapping, and the SSL 3.0 derivations against the
// formulas computed here.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "SessionTestKit.h"
#include "support/Pattern.h"
#include "crypto/AlgID.h"
#include "support/RsaKeyKit.h"

namespace {

using qvtest::Pattern;
using objtest::Read;
using sessiontest::Bytes;
using sessiontest::CFakeKeyObject;
using sessiontest::CSession;
using sessiontest::SessionTest;
using sessiontest::Tmpl;
using tokentest::kUserPIN;

// Exercises key generation, RSA signing and encryption, wrapping and SSL 3.0 derivation through a
// session on which the user is logged in. Calls return handles, ObjectOf turns a handle into the
// object the next call takes, and attributes are read back from that object. Results are checked
// outside the session where possible: OpenSSL gets the public key built from the modulus, and
// Ssl3Expand computes the derivations from Md. Unwrapped keys do not give out their value, so
// SameCipher compares them by what they encipher. Tests of refusals compare the card image before
// and after. Most tests rely on the login done in SetUp, since making a token pair without it is
// refused.
Bytes Md(const EVP_MD* md, std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (const Bytes& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  out.resize(n);
  return out;
}

// SSL 3.0's expansion, written from its definition: MD5(secret, SHA-1("A",
// secret, r1, r2)), then "BB", "CCC" and onwards.
Bytes Ssl3Expand(const Bytes& secret, const Bytes& r1, const Bytes& r2, size_t n) {
  Bytes out;
  // Each round adds one 16-byte MD5 block: 48 bytes take three rounds, and 104 take seven, whose
  // 112 bytes are cut at the end.
  for (int i = 0; out.size() < n; ++i) {
    // The count and the letter grow together: round 0 gives "A", round 1 "BB", round 2 "CCC".
    const Bytes salt(static_cast<size_t>(i + 1), static_cast<uint8_t>('A' + i));
    const Bytes inner = Md(EVP_sha1(), {salt, secret, r1, r2});
    const Bytes block = Md(EVP_md5(), {secret, inner});
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  return out;
}

// Holds the logged-in read-write session and the helpers that make and inspect keys in it. Handles
// are plain numbers, so a helper looks the object up at each use and keeps no pointer.
class SessionKeysTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    m_pUser = OpenSession(true);
    ASSERT_NE(m_pUser, nullptr);
    ASSERT_EQ(m_pUser->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  }
  IObject* ObjectOf(uint32_t h) { return CTokenMgr::GetInstance()->GetObject(h); }
  uint32_t U32Of(uint32_t h, uint32_t type) {
    const Bytes b = Read(*ObjectOf(h), type);
    // This marker comes back when the attribute is missing or is not 4 bytes long, so a comparison
    // fails visibly and not on a stray value.
    uint32_t v = 0xEEEEEEEE;
    if (b.size() == 4) std::memcpy(&v, b.data(), 4);
    return v;
  }
  // An RSA pair on the card with every usage.
  uint32_t GeneratePair(ISession& s, uint32_t ulBits, uint32_t* phPub, uint32_t* phPri, bool bToken = true) {
    Tmpl pub;
    // The exponent is 65537 in big-endian bytes. OpenSslPublic uses the same three bytes without
    // reading them from the object, so the two places must agree.
    pub.Bool(CKA_TOKEN, bToken).U32(CKA_MODULUS_BITS, ulBits).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    pub.Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true).Bool(CKA_WRAP, true).Text(CKA_LABEL, "pair");
    Tmpl pri;
    // Each usage here answers one of the public template: decrypt to encrypt, sign to verify,
    // unwrap to wrap. Generation refuses a pair whose flags do not match.
    pri.Bool(CKA_TOKEN, bToken).Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Bool(CKA_SIGN, true);
    pri.Bool(CKA_UNWRAP, true);
    const CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return s.GenerateKeyPair(&m, pub.Data(), pub.Count(), pri.Data(), pri.Count(), phPub, phPri);
  }
  qvtest::PkeyPtr OpenSslPublic(uint32_t hPub) {
    return qvtest::PkeyFromParts({{OSSL_PKEY_PARAM_RSA_N, Read(*ObjectOf(hPub), CKA_MODULUS)},
                                  {OSSL_PKEY_PARAM_RSA_E, Bytes{1, 0, 1}}});
  }
  // A secret key object made in the session from a value.
  uint32_t SecretKey(ISession& s, uint32_t ulKeyType, const Bytes& value, bool bSensitive = false) {
    Tmpl t;
    t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, ulKeyType).Raw(CKA_VALUE, value);
    // The key is made both wrappable and able to wrap, so a refusal in a test comes from what that
    // test changes, such as bSensitive.
    t.Bool(CKA_WRAP, true).Bool(CKA_UNWRAP, true).Bool(CKA_SENSITIVE, bSensitive).Bool(CKA_EXTRACTABLE, true);
    uint32_t h = 0;
    EXPECT_EQ(s.CreateObject(t.Data(), t.Count(), &h), CKR_OK);
    return h;
  }

  // Whether two keys encipher a block alike (an unwrapped key gives out no
  // value of its own).
  bool SameCipher(uint32_t hA, uint32_t hB) {
    // Both keys must be AES keys that may encrypt. One block under ECB depends on the key alone,
    // so equal output means equal keys for practical purposes.
    const CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    const Bytes data = Pattern(16, 42);
    Bytes out[2] = {Bytes(16), Bytes(16)};
    const uint32_t handles[2] = {hA, hB};
    for (int i = 0; i < 2; ++i) {
      uint32_t n = 16;
      // Returning at once matters: if both keys failed and the loop went on, the two untouched
      // zero-filled buffers would compare equal.
      if (m_pUser->EncryptInit(&ecb, ObjectOf(handles[i])) != CKR_OK) return false;
      if (m_pUser->Encrypt(data.data(), 16, out[i].data(), &n) != CKR_OK) return false;
    }
    return out[0] == out[1];
  }

  CSession* m_pUser = nullptr;
};

// With no template at all, the DES3 mechanism alone settles both the class and the key type.
TEST_F(SessionKeysTest, GeneratedSecretKeysTakeTheirTypeFromTheMechanism) {
  uint32_t h = 0;
  const CK_MECHANISM des3{CKM_DES3_KEY_GEN, nullptr, 0};
  ASSERT_EQ(m_pUser->GenerateKey(&des3, nullptr, 0, &h), CKR_OK);
  EXPECT_EQ(U32Of(h, CKA_CLASS), CKO_SECRET_KEY);
  EXPECT_EQ(U32Of(h, CKA_KEY_TYPE), CKK_DES3);
  EXPECT_EQ(Find(*m_pUser).size(), 1u);

  // The two flags say whether an attribute goes into the template at all. A zero cannot mark its
  // absence, because 0 is itself a valid class and key type.
  struct Case {
    const char* what;
    uint32_t ulMechanism;
    bool bClass;
    uint32_t ulClass;
    bool bKeyType;
    uint32_t ulKeyType;
    uint32_t rv;
  };
  const Case cases[] = {
      {"generic secret without a class", CKM_GENERIC_SECRET_KEY_GEN, false, 0, false, 0, CKR_MECHANISM_INVALID},
      // A generic secret key has no engine in the object model.
      {"generic secret", CKM_GENERIC_SECRET_KEY_GEN, true, CKO_SECRET_KEY, false, 0, CKR_MECHANISM_INVALID},
      {"another class", CKM_DES3_KEY_GEN, true, CKO_DATA, false, 0, CKR_TEMPLATE_INCONSISTENT},
      {"a key type outside the list", CKM_DES3_KEY_GEN, false, 0, true, CKK_RC4, CKR_TEMPLATE_INCONSISTENT},
      {"a mechanism without a key type", CKM_AES_ECB, true, CKO_SECRET_KEY, false, 0, CKR_KEY_TYPE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    Tmpl t;
    if (c.bClass) t.U32(CKA_CLASS, c.ulClass);
    if (c.bKeyType) t.U32(CKA_KEY_TYPE, c.ulKeyType);
    const CK_MECHANISM m{c.ulMechanism, nullptr, 0};
    // A value that is no result of the call, so the zero afterwards shows that a refused
    // generation clears the handle.
    h = 77;
    EXPECT_EQ(m_pUser->GenerateKey(&m, t.Data(), t.Count(), &h), c.rv) << c.what;
    EXPECT_EQ(h, 0u) << c.what;
  }
  // The key type 514 names an SSF33 key.
  Tmpl ssf33;
  ssf33.U32(CKA_KEY_TYPE, 514);
  const CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
  // The mechanism is the AES one, yet the key comes out as SSF33: a key type given in the template
  // wins over the mechanism's own.
  ASSERT_EQ(m_pUser->GenerateKey(&aes, ssf33.Data(), ssf33.Count(), &h), CKR_OK);
  EXPECT_EQ(U32Of(h, CKA_KEY_TYPE), CKK_QV_SSF33);
}

// For each mechanism the card's signature is checked by OpenSSL and by the session, then made
// again in parts where that is allowed, and at last spoiled to see it refused.
TEST_F(SessionKeysTest, AGeneratedPairIsLinkedByItsFilesAndSignsForEveryMechanism) {
  uint32_t hPub = 0;
  uint32_t hPri = 0;
  ASSERT_EQ(GeneratePair(*m_pUser, 1024, &hPub, &hPri), CKR_OK);
  uint16_t wPub = 0;
  uint16_t wPri = 0;
  std::memcpy(&wPub, Read(*ObjectOf(hPub), CKA_QVFID).data(), 2);
  std::memcpy(&wPri, Read(*ObjectOf(hPri), CKA_QVFID).data(), 2);
  // The private key's file identifier lies 0x20 below the public key's, which is how one half is
  // found from the other.
  EXPECT_EQ(wPri, wPub - 0x20);
  EXPECT_EQ(Read(*ObjectOf(hPri), CKA_QVALGID), Read(*ObjectOf(hPub), CKA_QVALGID));
  qvtest::PkeyPtr pkey = OpenSslPublic(hPub);
  ASSERT_NE(pkey, nullptr);

  // A raw block is as long as the modulus and below it.
  Bytes block = Pattern(128, 3);
  // The top bit of a 1024-bit modulus is set, so a block whose first byte is 0 is certain to be
  // the smaller number, as the raw RSA operation requires.
  block[0] = 0;
  // PKCS #1 padding takes at least 11 bytes, so 128 leave room for 117; the 100 here fit even when
  // signed as they are.
  const Bytes text = Pattern(100, 3);
  struct Row {
    uint32_t ulMechanism;
    const EVP_MD* md;  // null: the data is signed as it is
  };
  const Row rows[] = {{CKM_RSA_PKCS, nullptr},
                      {CKM_RSA_X_509, nullptr},
                      {CKM_MD5_RSA_PKCS, EVP_md5()},
                      {CKM_SHA1_RSA_PKCS, EVP_sha1()},
                      {CKM_SHA256_RSA_PKCS, EVP_sha256()}};
  for (const Row& r : rows) {
    const Bytes& message = r.ulMechanism == CKM_RSA_X_509 ? block : text;
    const auto len = static_cast<uint32_t>(message.size());
    const CK_MECHANISM m{r.ulMechanism, nullptr, 0};
    ASSERT_EQ(m_pUser->SignInit(&m, ObjectOf(hPri)), CKR_OK) << r.ulMechanism;
    uint32_t n = 0;
    // Clearing the trace first lets the check below show that a length question sends nothing to
    // the card.
    m_pCard->ClearTrace();
    ASSERT_EQ(m_pUser->Sign(message.data(), len, nullptr, &n), CKR_OK) << r.ulMechanism;
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(m_pCard->GetTrace().size(), 0u) << r.ulMechanism;
    Bytes sig(128);
    // One byte short of the modulus. The refusal keeps the signature open, so the next call
    // succeeds without a new init.
    n = 127;
    EXPECT_EQ(m_pUser->Sign(message.data(), len, sig.data(), &n), CKR_BUFFER_TOO_SMALL) << r.ulMechanism;
    n = 128;
    ASSERT_EQ(m_pUser->Sign(message.data(), len, sig.data(), &n), CKR_OK) << r.ulMechanism;
    // OpenSSL checks it.
    if (r.ulMechanism == CKM_RSA_X_509) {
      // The public operation without padding undoes the raw signature, so the whole 128-byte block
      // must come back.
      EXPECT_EQ(qvtest::RsaOp(pkey.get(), qvtest::ERsaOp::kEncrypt, sig, RSA_NO_PADDING), message);
    } else if (r.md == nullptr) {
      EXPECT_TRUE(qvtest::RsaVerifies(pkey.get(), message, sig));
    } else {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, r.md, nullptr, pkey.get()), 1);
      EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()), 1) << r.ulMechanism;
      EVP_MD_CTX_free(ctx);
    }
    // The session verifies it with the public key, one-shot and in parts
    // where the mechanism takes parts.
    ASSERT_EQ(m_pUser->VerifyInit(&m, ObjectOf(hPub)), CKR_OK);
    EXPECT_EQ(m_pUser->Verify(message.data(), len, sig.data(), 128), CKR_OK) << r.ulMechanism;
    // CKM_RSA_PKCS is left out because it refuses updates. The others get 60 bytes and then the
    // rest: 40 of the text or 68 of the raw block.
    if (r.ulMechanism != CKM_RSA_PKCS) {
      ASSERT_EQ(m_pUser->VerifyInit(&m, ObjectOf(hPub)), CKR_OK);
      ASSERT_EQ(m_pUser->VerifyUpdate(message.data(), 60), CKR_OK);
      ASSERT_EQ(m_pUser->VerifyUpdate(message.data() + 60, len - 60), CKR_OK);
      EXPECT_EQ(m_pUser->VerifyFinal(sig.data(), 128), CKR_OK) << r.ulMechanism;
      ASSERT_EQ(m_pUser->SignInit(&m, ObjectOf(hPri)), CKR_OK);
      ASSERT_EQ(m_pUser->SignUpdate(message.data(), 60), CKR_OK);
      ASSERT_EQ(m_pUser->SignUpdate(message.data() + 60, len - 60), CKR_OK);
      Bytes parts(128);
      n = 128;
      ASSERT_EQ(m_pUser->SignFinal(parts.data(), &n), CKR_OK);
      // PKCS #1 v1.5 signatures have no random part, so the same message must give the same bytes
      // by either route.
      EXPECT_EQ(parts, sig) << r.ulMechanism;
    }
    // This comes last because the comparison above still needs the sound signature. The code of
    // the refusal is left open; only success would be wrong.
    sig[5] ^= 1;
    ASSERT_EQ(m_pUser->VerifyInit(&m, ObjectOf(hPub)), CKR_OK);
    EXPECT_NE(m_pUser->Verify(message.data(), len, sig.data(), 128), CKR_OK) << r.ulMechanism;
  }
  // Updates of CKM_RSA_X_509 gather at most 256 bytes; CKM_RSA_PKCS takes
  // none.
  const CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  ASSERT_EQ(m_pUser->SignInit(&raw, ObjectOf(hPri)), CKR_OK);
  const Bytes hundred(100, 1);
  EXPECT_EQ(m_pUser->SignUpdate(hundred.data(), 100), CKR_OK);
  EXPECT_EQ(m_pUser->SignUpdate(hundred.data(), 100), CKR_OK);
  // The first two updates gather 200 bytes, and a third would make 300, above the limit of 256.
  // The refusal also ends the signature, as the next call shows.
  EXPECT_EQ(m_pUser->SignUpdate(hundred.data(), 100), QVR_INVALID_PARAM);
  EXPECT_EQ(m_pUser->SignUpdate(hundred.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
  const CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(m_pUser->SignInit(&pkcs, ObjectOf(hPri)), CKR_OK);
  EXPECT_EQ(m_pUser->SignUpdate(hundred.data(), 10), CKR_MECHANISM_INVALID);
  // Both pointers are null, yet the answer is about the state: the missing operation is noticed
  // before the arguments.
  EXPECT_EQ(m_pUser->SignFinal(nullptr, nullptr), CKR_OPERATION_NOT_INITIALIZED);
}

// Signing and verifying with recovery have inits of their own, and the data comes out of the
// signature instead of being handed in beside it.
TEST_F(SessionKeysTest, SignatureWithRecoveryGivesTheDataBack) {
  uint32_t hPub = 0;
  uint32_t hPri = 0;
  ASSERT_EQ(GeneratePair(*m_pUser, 1024, &hPub, &hPri), CKR_OK);
  const CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  const Bytes data = Pattern(20, 6);
  ASSERT_EQ(m_pUser->SignRecoverInit(&m, ObjectOf(hPri)), CKR_OK);
  // The plain forms are not this operation's.
  uint32_t n = 0;
  // The plain Sign finds no operation of its own and leaves the recovering one open, as the calls
  // after it need.
  EXPECT_EQ(m_pUser->Sign(data.data(), 20, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(m_pUser->SignRecover(data.data(), 20, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 128u);
  Bytes sig(n);
  ASSERT_EQ(m_pUser->SignRecover(data.data(), 20, sig.data(), &n), CKR_OK);
  ASSERT_EQ(m_pUser->VerifyRecoverInit(&m, ObjectOf(hPub)), CKR_OK);
  Bytes back(128);
  // The data has only 20 bytes, yet 64 bytes of room are refused, so a caller cannot size the
  // buffer by the data it expects. The refusal keeps the operation, and the modulus length of 128
  // is enough.
  uint32_t ulBack = 64;
  EXPECT_EQ(m_pUser->VerifyRecover(sig.data(), 128, back.data(), &ulBack), QVR_BUFFER_TOO_SMALL);
  ulBack = 128;
  ASSERT_EQ(m_pUser->VerifyRecover(sig.data(), 128, back.data(), &ulBack), CKR_OK);
  back.resize(ulBack);
  EXPECT_EQ(back, data);
  EXPECT_EQ(m_pUser->VerifyRecover(sig.data(), 128, back.data(), &ulBack), CKR_OPERATION_NOT_INITIALIZED);
}

// The ciphertext is as long as the 2048-bit modulus, 256 bytes, whatever the length of the plain
// data.
TEST_F(SessionKeysTest, RsaEncryptionRoundTripsAndAnswersItsLength) {
  uint32_t hPub = 0;
  uint32_t hPri = 0;
  ASSERT_EQ(GeneratePair(*m_pUser, 2048, &hPub, &hPri), CKR_OK);
  const CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  const Bytes plain = Pattern(40, 9);
  ASSERT_EQ(m_pUser->EncryptInit(&m, ObjectOf(hPub)), CKR_OK);
  uint32_t n = 0;
  ASSERT_EQ(m_pUser->Encrypt(plain.data(), 40, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  Bytes cipher(n);
  ASSERT_EQ(m_pUser->Encrypt(plain.data(), 40, cipher.data(), &n), CKR_OK);
  EXPECT_EQ(m_pUser->Encrypt(plain.data(), 40, cipher.data(), &n), QVR_KEY_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(m_pUser->DecryptInit(&m, ObjectOf(hPri)), CKR_OK);
  Bytes back(256);
  n = 256;
  // PKCS #1 encryption padding is random, so the ciphertext has no fixed value to compare with;
  // only the way back can be checked.
  ASSERT_EQ(m_pUser->Decrypt(cipher.data(), static_cast<uint32_t>(cipher.size()), back.data(), &n), CKR_OK);
  back.resize(n);
  EXPECT_EQ(back, plain);
}

TEST_F(SessionKeysTest, RefusedGenerationsLeaveTheCardImageAsItWas) {
  // The read-only session is opened before the logout and the other one after it. Under PKCS #11
  // the login is shared by the application's sessions, so neither has a user when the pairs are
  // asked for.
  CSession* pRO = OpenSession(false);
  ASSERT_EQ(m_pUser->Logout(), CKR_OK);
  CSession* pPublic = OpenSession(true);
  // One snapshot serves the whole test. The login further down must leave the image equal too, or
  // the last comparison would fail.
  const std::string before = Image();
  // Starting from 7 lets the zeros below show that refused calls clear both handles.
  uint32_t hPub = 7;
  uint32_t hPri = 7;
  // This session is read-only and without a user at once, and the answer shows that the read-only
  // check comes first.
  EXPECT_EQ(GeneratePair(*pRO, 1024, &hPub, &hPri), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(GeneratePair(*pPublic, 1024, &hPub, &hPri), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(hPub, 0u);
  EXPECT_EQ(hPri, 0u);
  Tmpl token;
  token.Bool(CKA_TOKEN, true);
  const CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
  uint32_t h = 7;
  EXPECT_EQ(pRO->GenerateKey(&aes, token.Data(), token.Count(), &h), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(Image(), before);

  // The pair's usage flags must agree; an SM2 pair has no object class.
  ASSERT_EQ(m_pUser->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  Tmpl pub;
  // The public half may encrypt, while the private template has nothing about decryption and turns
  // signing off.
  pub.Bool(CKA_TOKEN, true).Bool(CKA_ENCRYPT, true).U32(CKA_MODULUS_BITS, 1024);
  Tmpl pri;
  pri.Bool(CKA_TOKEN, true).Bool(CKA_SIGN, false);
  const CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(m_pUser->GenerateKeyPair(&rsa, pub.Data(), pub.Count(), pri.Data(), pri.Count(), &hPub, &hPri),
            CKR_TEMPLATE_INCONSISTENT);
  const CK_MECHANISM sm2{CKM_QV_SM2_KEY_PAIR_GEN, nullptr, 0};
  Tmpl sm2Pub;
  sm2Pub.Bool(CKA_TOKEN, true);
  EXPECT_EQ(m_pUser->GenerateKeyPair(&sm2, sm2Pub.Data(), sm2Pub.Count(), pri.Data(), pri.Count(), &hPub, &hPri),
            CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Image(), before);
}

// The wrapping is checked against OpenSSL, then undone, first with an AES key and then with an RSA
// pair whose public half wraps and private half unwraps.
TEST_F(SessionKeysTest, WrappedKeysUnwrapToTheSameValue) {
  const Bytes kek = Pattern(16, 1);
  const uint32_t hKek = SecretKey(*m_pUser, CKK_AES, kek);
  // A generated key: the object model gives out the value of those only.
  Tmpl gen;
  // A length of 16 makes this an AES-128 key, so its value is exactly one block for the ECB
  // wrapping.
  gen.U32(CKA_VALUE_LEN, 16).Bool(CKA_WRAP, true);
  const CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
  uint32_t hKey = 0;
  ASSERT_EQ(m_pUser->GenerateKey(&aesGen, gen.Data(), gen.Count(), &hKey), CKR_OK);
  const Bytes value = Read(*ObjectOf(hKey), CKA_VALUE);
  ASSERT_EQ(value.size(), 16u);
  const CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  uint32_t n = 0;
  // The first call asks for the length, and the second uses it as the room in the buffer.
  ASSERT_EQ(m_pUser->WrapKey(&ecb, ObjectOf(hKek), ObjectOf(hKey), nullptr, &n), CKR_OK);
  Bytes wrapped(n);
  ASSERT_EQ(m_pUser->WrapKey(&ecb, ObjectOf(hKek), ObjectOf(hKey), wrapped.data(), &n), CKR_OK);
  wrapped.resize(n);
  // The standard's AES-ECB of the value.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kek.data(), nullptr);
  // With padding off, one 16-byte block gives 16 bytes from the update alone, so no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes expected(16);
  int m = 0;
  EVP_EncryptUpdate(ctx, expected.data(), &m, value.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(wrapped, expected);

  Tmpl t;
  t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_AES).Bool(CKA_EXTRACTABLE, true);
  uint32_t hNew = 0;
  ASSERT_EQ(m_pUser->UnwrapKey(&ecb, ObjectOf(hKek), wrapped.data(), n, t.Data(), t.Count(), &hNew), CKR_OK);
  // An unwrapped key came from outside, so it must not claim to have been generated on the token.
  EXPECT_EQ(Read(*ObjectOf(hNew), CKA_LOCAL), Bytes({0}));
  EXPECT_EQ(SameCipher(hNew, hKey), true);

  // The same through the RSA pair.
  uint32_t hPub = 0;
  uint32_t hPri = 0;
  ASSERT_EQ(GeneratePair(*m_pUser, 1024, &hPub, &hPri), CKR_OK);
  const CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  Bytes rsaWrapped(128);
  n = 128;
  ASSERT_EQ(m_pUser->WrapKey(&rsa, ObjectOf(hPub), ObjectOf(hKey), rsaWrapped.data(), &n), CKR_OK);
  // The same template serves again, and hNew now names a second unwrapped key.
  ASSERT_EQ(m_pUser->UnwrapKey(&rsa, ObjectOf(hPri), rsaWrapped.data(), n, t.Data(), t.Count(), &hNew), CKR_OK);
  EXPECT_EQ(SameCipher(hNew, hKey), true);
}

// Several calls break more than one rule, so their answers also fix which check speaks first.
TEST_F(SessionKeysTest, WrapAndUnwrapRefusals) {
  const uint32_t hKek = SecretKey(*m_pUser, CKK_AES, Pattern(16, 1));
  const uint32_t hSensitive = SecretKey(*m_pUser, CKK_AES, Pattern(16, 2), true);
  Tmpl noWrap;
  noWrap.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_AES).Raw(CKA_VALUE, Pattern(16, 3)).Bool(CKA_WRAP, false);
  uint32_t hNoWrap = 0;
  ASSERT_EQ(m_pUser->CreateObject(noWrap.Data(), noWrap.Count(), &hNoWrap), CKR_OK);
  const CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  const CK_MECHANISM sm4{CKM_QV_SM4_ECB, nullptr, 0};
  uint8_t out[64];
  uint32_t n = sizeof(out);
  EXPECT_EQ(m_pUser->WrapKey(&ecb, ObjectOf(hKek), ObjectOf(hNoWrap), out, &n), CKR_KEY_NOT_WRAPPABLE);
  // The SM4 mechanism does not fit the AES wrapping key, and the key to wrap is sensitive as well.
  // The mismatch is reported here; the call after it, with a fitting mechanism, gets as far as the
  // sensitivity.
  EXPECT_EQ(m_pUser->WrapKey(&sm4, ObjectOf(hKek), ObjectOf(hSensitive), out, &n), CKR_KEY_NOT_WRAPPABLE);
  // A sensitive key's value is not given out, so it is not wrapped either.
  EXPECT_EQ(m_pUser->WrapKey(&ecb, ObjectOf(hKek), ObjectOf(hSensitive), out, &n), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(m_pUser->WrapKey(nullptr, ObjectOf(hKek), ObjectOf(hSensitive), out, &n), CKR_ARGUMENTS_BAD);

  uint8_t iv[8] = {};
  const CK_MECHANISM desCbc{CKM_DES_CBC, iv, 8};
  Tmpl noClass;
  // This template has no CKA_CLASS at all, while the next one has it without a value. Both
  // unwrappings below are refused with a template code, though not the same one.
  noClass.U32(CKA_KEY_TYPE, CKK_AES);
  Tmpl emptyClass;
  emptyClass.Empty(CKA_CLASS).U32(CKA_KEY_TYPE, CKK_AES);
  uint32_t h = 0;
  const Bytes wrapped(16, 5);
  EXPECT_EQ(m_pUser->UnwrapKey(&desCbc, ObjectOf(hKek), wrapped.data(), 16, noClass.Data(), noClass.Count(), &h),
            CKR_TEMPLATE_INCONSISTENT);
  const CK_MECHANISM aesPad{CKM_AES_CBC_PAD, nullptr, 0};
  EXPECT_EQ(m_pUser->UnwrapKey(&aesPad, ObjectOf(hKek), wrapped.data(), 16, emptyClass.Data(), emptyClass.Count(), &h),
            CKR_TEMPLATE_INCOMPLETE);
  // An unwrapped token key in a read-only session is refused before the
  // key is deciphered.
  CSession* pRO = OpenSession(false);
  Tmpl token;
  token.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, true);
  // A read-only session may still hold this key, because its template does not ask for a token
  // object.
  uint32_t hRoKek = SecretKey(*pRO, CKK_AES, Pattern(16, 1));
  // Taken after the sessions and keys are set up, so only the refused unwrapping lies between the
  // two images.
  const std::string before = Image();
  EXPECT_EQ(pRO->UnwrapKey(&ecb, ObjectOf(hRoKek), wrapped.data(), 16, token.Data(), token.Count(), &h),
            CKR_SESSION_READ_ONLY);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(Image(), before);
}

// The static expansion is compared with the formula first. The derivations through DeriveKey are
// then followed only as far as their refusals.
TEST_F(SessionKeysTest, Ssl3DerivationsFollowTheFormulas) {
  const Bytes pre = Pattern(48, 11);
  const Bytes client = Pattern(32, 1);
  const Bytes server = Pattern(32, 2);
  IDevice* pDevice = m_pToken->GetDevice();
  Bytes master(48);
  ASSERT_EQ(CSession::SSL3Expand(pDevice, pre.data(), 48, client.data(), 32, server.data(), 32, master.data(), 48),
            QVR_OK);
  EXPECT_EQ(master, Ssl3Expand(pre, client, server, 48));
  Bytes block(104);
  // The randoms change places here: the master secret takes the client's first, the key block the
  // server's. The length of 104 is no multiple of 16, so the last MD5 block is used in part.
  ASSERT_EQ(CSession::SSL3Expand(pDevice, master.data(), 48, server.data(), 32, client.data(), 32, block.data(), 104),
            QVR_OK);
  EXPECT_EQ(block, Ssl3Expand(master, server, client, 104));

  // Through the session, with a base key whose value the test gives: the
  // checks before the object, and then the generic secret key the object
  // model cannot make.
  CFakeKeyObject* pBase = TokenKeyObject();
  // CKA_DERIVE is set so that the answers below come from the secret, the template and the
  // parameters.
  pBase->U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_DERIVE, true);
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{};
  // The structure's pointers are not const, hence the casts. They point into client and server,
  // which must live as long as the derivations.
  params.RandomInfo = {const_cast<uint8_t*>(client.data()), 32, const_cast<uint8_t*>(server.data()), 32};
  const CK_MECHANISM derive{CKM_SSL3_MASTER_KEY_DERIVE, &params, sizeof(params)};
  Tmpl t;
  t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).U32(CKA_VALUE_LEN, 48);
  uint32_t h = 0;
  // A pre-master secret of 46 bytes, not 48; then the whole one, whose
  // master secret would be a generic secret key.
  pBase->Key(new sessiontest::CValueKey(Pattern(46, 4)));
  EXPECT_EQ(m_pUser->DeriveKey(&derive, pBase, t.Data(), t.Count(), &h), CKR_FUNCTION_FAILED);
  pBase->Key(new sessiontest::CValueKey(pre));
  // The 48-byte secret passes the check that stopped the shorter one, so the refusal now comes
  // from the key type to be made.
  EXPECT_EQ(m_pUser->DeriveKey(&derive, pBase, t.Data(), t.Count(), &h), CKR_MECHANISM_INVALID);
  EXPECT_EQ(h, 0u);
  Tmpl wrongLength;
  // An SSL 3.0 master secret has 48 bytes, so a template asking for 32 contradicts the mechanism.
  wrongLength.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).U32(CKA_VALUE_LEN, 32);
  EXPECT_EQ(m_pUser->DeriveKey(&derive, pBase, wrongLength.Data(), wrongLength.Count(), &h),
            CKR_TEMPLATE_INCONSISTENT);
  // The key block is derived from the master secret, not from the pre-master secret, so the base
  // key changes here.
  pBase->Key(new sessiontest::CValueKey(master));
  CK_SSL3_KEY_MAT_OUT out{};
  CK_SSL3_KEY_MAT_PARAMS keyMat{};
  keyMat.ulMacSizeInBits = 160;
  keyMat.ulKeySizeInBits = 128;
  // 192 bits are 24 bytes, more than the single 16-byte MD5 from which SSL 3.0 takes an export IV.
  keyMat.ulIVSizeInBits = 192;
  keyMat.bIsExport = 1;
  keyMat.RandomInfo = params.RandomInfo;
  keyMat.pReturnedKeyMaterial = &out;
  const CK_MECHANISM keyAndMac{CKM_SSL3_KEY_AND_MAC_DERIVE, &keyMat, sizeof(keyMat)};
  EXPECT_EQ(m_pUser->DeriveKey(&keyAndMac, pBase, t.Data(), t.Count(), &h), CKR_MECHANISM_PARAM_INVALID);
  // Sizes beyond what a key block holds are refused before any arithmetic.
  keyMat.bIsExport = 0;
  keyMat.ulIVSizeInBits = 64;
  // This is a multiple of 8 and so a whole number of bytes, but adding the 128 key bits in 32-bit
  // arithmetic would wrap to 0x78 and look small.
  keyMat.ulMacSizeInBits = 0xFFFFFFF8;
  EXPECT_EQ(m_pUser->DeriveKey(&keyAndMac, pBase, t.Data(), t.Count(), &h), CKR_MECHANISM_PARAM_INVALID);
  // With sizes in range a block needs 2 * (20 + 16 + 8) = 88 bytes. The parameters pass now, and
  // the answer changes to the one for a key that cannot be made.
  keyMat.ulMacSizeInBits = 160;
  EXPECT_EQ(m_pUser->DeriveKey(&keyAndMac, pBase, t.Data(), t.Count(), &h), CKR_MECHANISM_INVALID);
  const CK_MECHANISM other{CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(m_pUser->DeriveKey(&other, pBase, t.Data(), t.Count(), &h), CKR_MECHANISM_INVALID);
}

}  // namespace
