// The session's encryption and decryption over the core's own symmetric
// keys (software engine) held by test key objects: the init checks in their
// order, the answer codes of the one-shot and multi-part forms, multi-part
// equal to one-shot for every mode and padding, and a key object destroyed
// while its operation runs.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "SessionTestKit.h"
#include "support/Pattern.h"
#include "crypto/AlgID.h"

namespace {

using qvtest::Pattern;
using sessiontest::Bytes;
using sessiontest::CFakeKeyObject;
using sessiontest::CSession;
using sessiontest::SessionTest;
using sessiontest::Tmpl;

// Puts the session's cipher calls through a fixture that opens one session per test and makes key
// objects for it. A test picks a mechanism and a key object, opens a direction with EncryptInit or
// DecryptInit, and closes it by the one-shot call or by updates and a final. OneShot and Parts
// wrap these two routes, so that their outputs can be compared byte for byte, and both leave the
// direction idle for the next init. The open operation is state of the session, not of the test,
// so the order of the calls matters: EncryptInit on a direction still open answers
// CKR_OPERATION_ACTIVE.
class SessionCipherTest : public SessionTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since OpenSession and TokenKeyObject come from it.
    SessionTest::SetUp();
    m_pSession = OpenSession(true);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use m_pSession without
    // checking it again.
    ASSERT_NE(m_pSession, nullptr);
  }
  // A secret key object of the token with a software key of the algorithm.
  CFakeKeyObject* SecretKey(uint32_t ulKeyType, uint32_t ulAlg, const Bytes& value, bool bUse = true) {
    CFakeKeyObject* p = TokenKeyObject();
    // bUse sets both usage flags, so a key made with false is refused in both directions and one
    // table row can serve EncryptInit and DecryptInit.
    p->U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, ulKeyType).Bool(CKA_ENCRYPT, bUse).Bool(CKA_DECRYPT, bUse);
    p->Key(SessionKey(ulAlg, value));
    return p;
  }
  // Each call makes a new object over the same value. The OpenSSL check below rebuilds that value
  // as Pattern(16, 1), so the two must change together.
  CFakeKeyObject* Aes() { return SecretKey(CKK_AES, QV_ALG_AES128, Pattern(16, 1)); }

  // One-shot, then the same data in parts of 5, 16 and the rest.
  Bytes OneShot(bool bEncrypt, const CK_MECHANISM& m, IObject* pKey, const Bytes& in) {
    CSession& s = *m_pSession;
    EXPECT_EQ(bEncrypt ? s.EncryptInit(&m, pKey) : s.DecryptInit(&m, pKey), CKR_OK);
    uint32_t n = 0;
    const auto inLen = static_cast<uint32_t>(in.size());
    // The null output asks for the length only and leaves the operation open. The second call
    // takes n as the room in out and gives back the length written, which can be smaller once
    // padding is removed; hence the resize.
    EXPECT_EQ(bEncrypt ? s.Encrypt(in.data(), inLen, nullptr, &n) : s.Decrypt(in.data(), inLen, nullptr, &n), CKR_OK);
    Bytes out(n);
    EXPECT_EQ(bEncrypt ? s.Encrypt(in.data(), inLen, out.data(), &n) : s.Decrypt(in.data(), inLen, out.data(), &n),
              CKR_OK);
    out.resize(n);
    return out;
  }
  Bytes Parts(bool bEncrypt, const CK_MECHANISM& m, IObject* pKey, const Bytes& in) {
    CSession& s = *m_pSession;
    EXPECT_EQ(bEncrypt ? s.EncryptInit(&m, pKey) : s.DecryptInit(&m, pKey), CKR_OK);
    Bytes out;
    size_t off = 0;
    // The first two sizes cut across block borders, and the last one is trimmed to what is left:
    // 37 bytes go in as 5, 16 and 16, and 64 as 5, 16 and 43. The input must not be empty, because
    // a final without an update answers CKR_DATA_INVALID.
    for (size_t part : {size_t{5}, size_t{16}, in.size()}) {
      const size_t len = std::min(part, in.size() - off);
      if (len == 0) break;
      uint8_t buf[128];
      // The update overwrites n with the length it wrote, so the room is set anew for each part.
      // An update may give less than it took, or bytes held back from an earlier part.
      uint32_t n = sizeof(buf);
      const uint8_t* p = in.data() + off;
      const auto ulLen = static_cast<uint32_t>(len);
      EXPECT_EQ(bEncrypt ? s.EncryptUpdate(p, ulLen, buf, &n) : s.DecryptUpdate(p, ulLen, buf, &n), CKR_OK);
      out.insert(out.end(), buf, buf + n);
      off += len;
    }
    uint8_t buf[64];
    uint32_t n = sizeof(buf);
    EXPECT_EQ(bEncrypt ? s.EncryptFinal(buf, &n) : s.DecryptFinal(buf, &n), CKR_OK);
    out.insert(out.end(), buf, buf + n);
    return out;
  }

  CSession* m_pSession = nullptr;
};

// Most rows spoil one thing only. The first spoils two, the mechanism and the object, and its
// answer shows that the mechanism is looked up before the object.
TEST_F(SessionCipherTest, InitChecksComeInTheirOrder) {
  CFakeKeyObject* pAes = Aes();
  CFakeKeyObject* pNoEncrypt = SecretKey(CKK_AES, QV_ALG_AES128, Pattern(16, 2), false);
  CFakeKeyObject* pDes3 = SecretKey(CKK_DES3, QV_ALG_3DES, Pattern(24, 3));
  // This object is in no list of the token or the session, so the test alone holds it and has to
  // release it at the end.
  auto* pStray = new CFakeKeyObject;
  // Only the lengths count here. The vectors must outlive the table, whose mechanisms keep bare
  // pointers into them.
  Bytes iv15(15), iv16(16), iv5(5), iv8(8);
  struct Case {
    const char* what;
    CK_MECHANISM m;
    IObject* pKey;
    uint32_t rv;
  };
  const Case cases[] = {
      {"unlisted mechanism", {0x152, nullptr, 0}, pStray, CKR_MECHANISM_PARAM_INVALID},
      {"object of neither list", {CKM_AES_ECB, nullptr, 0}, pStray, CKR_OBJECT_HANDLE_INVALID},
      {"CKA_ENCRYPT false", {CKM_AES_ECB, nullptr, 0}, pNoEncrypt, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a digest as cipher", {CKM_SHA_1, nullptr, 0}, pAes, CKR_MECHANISM_INVALID},
      {"another key type", {CKM_DES3_ECB, nullptr, 0}, pAes, CKR_KEY_TYPE_INCONSISTENT},
      {"15-byte AES IV", {CKM_AES_CBC, iv15.data(), 15}, pAes, CKR_MECHANISM_PARAM_INVALID},
      {"IV given without its bytes", {CKM_AES_CBC, nullptr, 16}, pAes, CKR_MECHANISM_PARAM_INVALID},
      {"ECB with a parameter", {CKM_AES_ECB, iv16.data(), 16}, pAes, CKR_MECHANISM_PARAM_INVALID},
      // Passes the key check; the engine's IV length refuses it.
      {"5-byte triple-DES IV", {CKM_DES3_CBC, iv5.data(), 5}, pDes3, CKR_MECHANISM_PARAM_INVALID},
      {"no triple-DES IV", {CKM_DES3_CBC_PAD, nullptr, 0}, pDes3, CKR_MECHANISM_PARAM_INVALID},
  };
  for (const Case& c : cases) {
    // A refused init must leave its direction idle. Otherwise a later row could meet
    // CKR_OPERATION_ACTIVE instead of its own code.
    EXPECT_EQ(m_pSession->EncryptInit(&c.m, c.pKey), c.rv) << c.what;
    EXPECT_EQ(m_pSession->DecryptInit(&c.m, c.pKey), c.rv) << c.what;
  }
  // Two rows pass the stray object, each to both inits, and none of the four calls may read an
  // attribute of it: the list check comes before the object is asked for anything.
  EXPECT_EQ(pStray->nGetAttribute, 0u);
  EXPECT_EQ(m_pSession->EncryptInit(nullptr, pAes), CKR_ARGUMENTS_BAD);

  const CK_MECHANISM des3{CKM_DES3_CBC, iv8.data(), 8};
  ASSERT_EQ(m_pSession->EncryptInit(&des3, pDes3), CKR_OK);
  const CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(m_pSession->EncryptInit(&ecb, pAes), CKR_OPERATION_ACTIVE);
  // The first operation is untouched: its key is still triple DES.
  const Bytes data = Pattern(16, 9);
  uint8_t out[16];
  uint32_t n = sizeof(out);
  EXPECT_EQ(m_pSession->Encrypt(data.data(), 16, out, &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  pStray->Release();
}

// The one-shot ciphertext of each row is the reference. The parts must reproduce it, and both ways
// of deciphering must lead back to the plain bytes.
TEST_F(SessionCipherTest, MultiPartGivesWhatOneShotGivesForEveryModeAndPadding) {
  Bytes iv8 = Pattern(8, 0x40);
  Bytes iv16 = Pattern(16, 0x50);
  struct Row {
    uint32_t ulMechanism;
    uint32_t ulKeyType;
    uint32_t ulAlg;
    size_t keyLen;
    Bytes* pIV;
    size_t dataLen;
  };
  // Rows without padding need whole blocks, such as 48 bytes for AES and 40 for DES. Padded rows
  // have a broken last block, as 37 bytes that grow to 48, or a full one: 32 bytes also grow to
  // 48, because a whole block of padding is added.
  const Row rows[] = {
      {CKM_AES_ECB, CKK_AES, QV_ALG_AES128, 16, nullptr, 48},
      {CKM_AES_CBC, CKK_AES, QV_ALG_AES128, 16, &iv16, 64},
      {CKM_AES_CBC_PAD, CKK_AES, QV_ALG_AES128, 16, &iv16, 37},
      {CKM_AES_CBC_PAD, CKK_AES, QV_ALG_AES128, 16, &iv16, 32},
      {CKM_DES_ECB, CKK_DES, QV_ALG_DES, 8, nullptr, 24},
      {CKM_DES_CBC, CKK_DES, QV_ALG_DES, 8, &iv8, 40},
      {CKM_DES_CBC_PAD, CKK_DES, QV_ALG_DES, 8, &iv8, 29},
      {CKM_DES3_ECB, CKK_DES3, QV_ALG_3DES, 24, nullptr, 32},
      {CKM_DES3_CBC_PAD, CKK_DES3, QV_ALG_3DES, 24, &iv8, 45},
      {CKM_QV_SM4_CBC_PAD, CKK_QV_SM4, QV_ALG_SM4, 16, &iv16, 21},
      {CKM_QV_SM4_OFB, CKK_QV_SM4, QV_ALG_SM4, 16, &iv16, 48},
  };
  for (const Row& r : rows) {
    // One key object serves the row's four operations. This works because each operation is ended
    // before the next init.
    CFakeKeyObject* pKey = SecretKey(r.ulKeyType, r.ulAlg, Pattern(r.keyLen, 7));
    // Without an IV both the pointer and the length are zero, since ECB with a parameter is
    // refused.
    const CK_MECHANISM m{r.ulMechanism, r.pIV != nullptr ? r.pIV->data() : nullptr,
                         r.pIV != nullptr ? static_cast<uint32_t>(r.pIV->size()) : 0u};
    const Bytes plain = Pattern(r.dataLen, 3);
    const Bytes cipher = OneShot(true, m, pKey, plain);
    EXPECT_EQ(Parts(true, m, pKey, plain), cipher) << std::hex << r.ulMechanism << " " << r.dataLen;
    EXPECT_EQ(OneShot(false, m, pKey, cipher), plain) << std::hex << r.ulMechanism;
    EXPECT_EQ(Parts(false, m, pKey, cipher), plain) << std::hex << r.ulMechanism;
  }
  // And the padded CBC rows are the standard's: OpenSSL deciphers them.
  CFakeKeyObject* pKey = Aes();
  const CK_MECHANISM m{CKM_AES_CBC_PAD, iv16.data(), 16};
  const Bytes plain = Pattern(37, 5);
  const Bytes cipher = OneShot(true, m, pKey, plain);
  const Bytes key = Pattern(16, 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv16.data()), 1);
  // OpenSSL may write up to one block more than it is given, hence the extra 16 bytes. Padding is
  // on by default: of the 48 bytes the update gives 32, and the final checks the padding and gives
  // the other 5.
  Bytes out(cipher.size() + 16);
  int n1 = 0, n2 = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(), static_cast<int>(cipher.size())), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  EXPECT_EQ(out, plain);
}

// These keys are created from templates by the session itself, not set up as doubles, so the value
// travels through CreateObject to whichever engine the key type selects.
TEST_F(SessionCipherTest, SecretKeyObjectsOfEveryEngineRoundTrip) {
  Bytes iv16 = Pattern(16, 0x60);
  Bytes iv8 = Pattern(8, 0x61);
  struct Row {
    uint32_t ulKeyType;
    size_t keyLen;
    uint32_t ulMechanism;
    Bytes* pIV;
  };
  // SM1 and SSF33 run on the card (the virtual token stands another cipher
  // in for them), SM4 on the card or in software, the rest in software.
  const Row rows[] = {
      {CKK_AES, 32, CKM_AES_CBC_PAD, &iv16},
      {CKK_DES3, 24, CKM_DES3_CBC_PAD, &iv8},
      {CKK_QV_SM4, 16, CKM_QV_SM4_CBC_PAD, &iv16},
      {CKK_QV_SM4, 16, CKM_QV_SM4_ECB, nullptr},
      {CKK_QV_SM1, 16, CKM_QV_SM1_CBC_PAD, &iv16},
      {CKK_QV_SSF33, 16, CKM_QV_SSF33_CBC_PAD, &iv16},
  };
  for (const Row& r : rows) {
    Tmpl t;
    // The template names neither CKA_ENCRYPT nor CKA_DECRYPT. The inits still expect CKR_OK, so
    // this test also relies on the defaults allowing both.
    t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, r.ulKeyType).Raw(CKA_VALUE, Pattern(r.keyLen, 9));
    uint32_t h = 0;
    ASSERT_EQ(m_pSession->CreateObject(t.Data(), t.Count(), &h), CKR_OK) << std::hex << r.ulKeyType;
    IObject* pKey = CTokenMgr::GetInstance()->GetObject(h);
    const CK_MECHANISM m{r.ulMechanism, r.pIV != nullptr ? r.pIV->data() : nullptr,
                         r.pIV != nullptr ? static_cast<uint32_t>(r.pIV->size()) : 0u};
    // The ECB row has no padding and needs whole blocks, so it gets 48 bytes; 45 leaves the padded
    // rows a broken last block.
    const Bytes plain = Pattern(r.pIV != nullptr ? 45 : 48, 4);
    const Bytes cipher = OneShot(true, m, pKey, plain);
    // This matters most for ECB, where 48 bytes stay 48. The padded rows differ in length already.
    EXPECT_NE(cipher, plain);
    EXPECT_EQ(Parts(true, m, pKey, plain), cipher) << std::hex << r.ulMechanism;
    EXPECT_EQ(Parts(false, m, pKey, cipher), plain) << std::hex << r.ulMechanism;
  }
}

// When idle, the one-shot Encrypt answers with a QVR code, while Decrypt and the multi-part calls
// tried here answer with the CKR one. Callers may tell these apart, so the codes are pinned one by
// one.
TEST_F(SessionCipherTest, OneShotAndFinalAnswersDifferBetweenTheDirections) {
  // A key opens one direction at a time: each direction has a key of its
  // own.
  CFakeKeyObject* pKey = Aes();
  CFakeKeyObject* pDecKey = Aes();
  const CK_MECHANISM m{CKM_AES_ECB, nullptr, 0};
  const Bytes data = Pattern(32, 1);
  uint8_t out[64];
  uint32_t n = sizeof(out);
  CSession& s = *m_pSession;
  // Not active.
  EXPECT_EQ(s.Encrypt(data.data(), 32, out, &n), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(s.Decrypt(data.data(), 32, out, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(s.EncryptUpdate(data.data(), 32, out, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(s.DecryptFinal(out, &n), CKR_OPERATION_NOT_INITIALIZED);
  // The one-shot form after an update: refused, the operation goes on.
  ASSERT_EQ(s.EncryptInit(&m, pKey), CKR_OK);
  ASSERT_EQ(s.DecryptInit(&m, pDecKey), CKR_OK);
  n = sizeof(out);
  ASSERT_EQ(s.EncryptUpdate(data.data(), 16, out, &n), CKR_OK);
  n = sizeof(out);
  ASSERT_EQ(s.DecryptUpdate(data.data(), 16, out, &n), CKR_OK);
  n = sizeof(out);
  EXPECT_EQ(s.Encrypt(data.data(), 32, out, &n), QVR_OPERATION_ACTIVE);
  EXPECT_EQ(s.Decrypt(data.data(), 32, out, &n), CKR_OPERATION_ACTIVE);
  n = sizeof(out);
  // One whole block went in and ECB adds no padding, so nothing is left over; the final still
  // succeeds and closes the direction.
  EXPECT_EQ(s.EncryptFinal(out, &n), CKR_OK);
  n = sizeof(out);
  EXPECT_EQ(s.DecryptFinal(out, &n), CKR_OK);
  // Bad arguments end the operation.
  ASSERT_EQ(s.EncryptInit(&m, pKey), CKR_OK);
  ASSERT_EQ(s.DecryptInit(&m, pDecKey), CKR_OK);
  EXPECT_EQ(s.Encrypt(nullptr, 32, out, &n), QVR_INVALID_PARAM);
  EXPECT_EQ(s.Decrypt(data.data(), 0, out, &n), CKR_ARGUMENTS_BAD);
  // The arguments are valid this time, so the answer can only come from the operation having
  // ended.
  EXPECT_EQ(s.Encrypt(data.data(), 32, out, &n), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(s.Decrypt(data.data(), 32, out, &n), CKR_OPERATION_NOT_INITIALIZED);
  // A final before any update ends it with CKR_DATA_INVALID.
  ASSERT_EQ(s.EncryptInit(&m, pKey), CKR_OK);
  EXPECT_EQ(s.EncryptFinal(out, &n), CKR_DATA_INVALID);
  EXPECT_EQ(s.EncryptFinal(out, &n), CKR_OPERATION_NOT_INITIALIZED);
  // A length question keeps it; the answer after it ends it.
  ASSERT_EQ(s.EncryptInit(&m, pKey), CKR_OK);
  n = 0;
  ASSERT_EQ(s.Encrypt(data.data(), 32, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  // n still holds the 32 from the length question and serves as the room for the answer.
  EXPECT_EQ(s.Encrypt(data.data(), 32, out, &n), CKR_OK);
  EXPECT_EQ(s.Encrypt(data.data(), 32, out, &n), QVR_KEY_OPERATION_NOT_INITIALIZED);
}

TEST_F(SessionCipherTest, AKeyObjectDestroyedDuringItsOperationStaysUntilTheEnd) {
  CFakeKeyObject* pKey = Aes();
  const CK_MECHANISM m{CKM_AES_ECB, nullptr, 0};
  ASSERT_EQ(m_pSession->EncryptInit(&m, pKey), CKR_OK);
  // Another session's destroy: the list lets the object go.
  std::erase(m_pToken->Objects(), static_cast<IObject*>(pKey));
  // The session has held the key since EncryptInit, so this call must not free it yet. After the
  // encryption below pKey may dangle and is not touched again.
  pKey->Destroy();
  const Bytes data = Pattern(16, 1);
  uint8_t out[16];
  uint32_t n = sizeof(out);
  EXPECT_EQ(m_pSession->Encrypt(data.data(), 16, out, &n), CKR_OK);
  // Its end released the last reference (ASan sees a use after it).
}

// The 20 plain bytes become 32 of ciphertext. The two updates give 0 and 16 bytes, and the final
// gives the last 4.
TEST_F(SessionCipherTest, ADecryptedPartThatGivesNothingKeepsTheDigest) {
  CFakeKeyObject* pKey = Aes();
  Bytes iv = Pattern(16, 4);
  const CK_MECHANISM m{CKM_AES_CBC_PAD, iv.data(), 16};
  const Bytes plain = Pattern(20, 2);
  const Bytes cipher = OneShot(true, m, pKey, plain);
  const CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  // DecryptDigestUpdate feeds two operations at once, so both must be open before the first part.
  ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
  ASSERT_EQ(m_pSession->DecryptInit(&m, pKey), CKR_OK);
  uint8_t out[64];
  uint32_t n = sizeof(out);
  // The first block is held back for the padding: nothing comes out.
  ASSERT_EQ(m_pSession->DecryptDigestUpdate(cipher.data(), 16, out, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  Bytes got;
  // The first part set n to 0, which would leave the second no room.
  n = sizeof(out);
  ASSERT_EQ(m_pSession->DecryptDigestUpdate(cipher.data() + 16, 16, out, &n), CKR_OK);
  got.insert(got.end(), out, out + n);
  n = sizeof(out);
  ASSERT_EQ(m_pSession->DecryptFinal(out, &n), CKR_OK);
  got.insert(got.end(), out, out + n);
  EXPECT_EQ(got, plain);
  // The digest took the first 16 bytes that came out.
  uint8_t digest[20];
  n = sizeof(digest);
  ASSERT_EQ(m_pSession->DigestFinal(digest, &n), CKR_OK);
  uint8_t expected[20];
  unsigned int m2 = 0;
  // The last 4 bytes come from DecryptFinal, which does not feed the digest, so the expected value
  // covers 16 of the 20 bytes.
  EVP_Digest(plain.data(), 16, expected, &m2, EVP_sha1(), nullptr);
  EXPECT_EQ(Bytes(digest, digest + 20), Bytes(expected, expected + 20));
}

}  // namespace
