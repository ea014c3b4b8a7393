// The key container on the virtual token: acquisition and the refusals that
// leave the card as it was, key pairs made on the card and used with
// OpenSSL, the record byte for byte after each step, certificates with
// their store entries and cache records, and the key and hash lists.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ContainerTestKit.h"
#include "core/Hash.h"
#include "core/cert/Certificate.h"
#include "core/container/ContainerBase.h"
#include "core/container/ContainerNoDevice.h"
#include "core/key/KeyOracle.h"
#include "core/key/KeySM2.h"
#include "crypto/AlgID.h"
#include "support/CertMaker.h"

namespace {

using containertest::Bytes;
using containertest::ContainerPtr;
using containertest::ContainerTest;
using vtkit::Cat;
using vtkit::Slice;

// The PIN call takes no length, so the string goes over with its terminator still in place.
const uint8_t* Pin(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

Bytes Sha256(const Bytes& m) { return vtkit::Digest(EVP_sha256(), m); }
// The DER head of a SHA-256 DigestInfo, 19 bytes. Its outer length 0x31 is 49: the 17 bytes that
// follow here plus a 32-byte digest. With the digest appended, the input to Sign is 51 bytes.
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Lets a unique_ptr own an OpenSSL key, which has to go back through EVP_PKEY_free and not through
// delete.
struct SPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, SPkeyFree>;

// Adds to the container fixture a signing key of its own and short ways to a logged-in container,
// a key pair and a certificate. Keys handed out by the helpers belong to the container's lists, so
// the tests hold bare pointers and do not free them.
class KeyContainerTest : public ContainerTest {
 protected:
  // A new container, the user logged in through it.
  ContainerPtr Box(const char* szName = "box") {
    ContainerPtr c = Create(szName);
    EXPECT_NE(c, nullptr);
    // A failed creation has already been reported above; the check keeps the PIN step from going
    // through a null pointer.
    if (c != nullptr) {
      EXPECT_EQ(c->SetProvParam(QV_PP_KEYEXCHANGE_PIN, Pin(tokentest::kUserPIN)), QVR_OK);
    }
    return c;
  }
  // The key stays valid as long as the container lists it, so the caller must keep the container
  // alive while using the result.
  IKey* Pair(IContainer& c, uint32_t alg, uint32_t spec) {
    IKey* pKey = nullptr;
    EXPECT_EQ(c.GenAsymKeyPair(alg, spec, &pKey), QVR_OK);
    return pKey;
  }
  // A certificate of the key's public key, made and signed by OpenSSL.
  Bytes CertFor(IKey& key, qvtest::SCertSpec spec = {}) {
    // Builds an OpenSSL key from the exported public half, so this serves RSA keys alone. The
    // private half stays on the card: the certificate is signed with m_ca instead.
    vtkit::Ossl<EVP_PKEY> pub = keytest::RsaPkeyOf(key);
    return qvtest::MakeCert(spec, pub.get(), m_ca.get());
  }
  std::string SN() const { return m_sn; }
  // Needed because the store entry names its container by slot as well as by name.
  uint32_t Slot() {
    uint32_t ulSlot = 0;
    EXPECT_EQ(m_pToken->GetDevice()->GetSlotID(&ulSlot), QVR_OK);
    return ulSlot;
  }
  // Reads the whole cache file of this token. A file that is not there gives empty bytes rather
  // than an error, so check the size before slicing.
  Bytes CacheFile() const {
    std::ifstream f(m_env.CacheFile(m_sn), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  // The issuer's key. GoogleTest builds a new fixture object for each test, so each one gets a
  // fresh key.
  Pkey m_ca{qvtest::NewRsaKey()};
};

// ---- Acquisition ----

TEST_F(KeyContainerTest, AcquisitionsThatCannotBeAreRefusedBeforeTheCard) {
  const std::string before = Image();
  // Built directly, not through the static functions, so that SetParam can be given record numbers
  // of the test's choosing. The ContainerPtr on the next line takes over the release.
  auto* pRaw = new CContainer(m_pToken);
  ContainerPtr raw(pRaw);
  // Records run from 0 to 9, so 10 is the first number out of range.
  EXPECT_EQ(pRaw->SetParam(QV_CRYPT_NEWKEYSET, "x", 10), QVR_INVALID_PARAM);
  EXPECT_EQ(pRaw->SetParam(QV_CRYPT_NEWKEYSET, "", 0), QVR_INVALID_PARAM);
  EXPECT_EQ(pRaw->SetParam(QV_CRYPT_DELETEKEYSET, "x", 0), QVR_INVALID_PARAM);
  // 0xFF is the index of a container without a record. It goes with a verify context and no name.
  EXPECT_EQ(pRaw->SetParam(QV_CRYPT_VERIFYCONTEXT, nullptr, 0xFF), QVR_OK);
  EXPECT_EQ(pRaw->IsContainerRequired(0), 0u);
  IContainer* p = nullptr;
  EXPECT_EQ(IContainer::CreateIContainer(m_pToken, "x", QV_CRYPT_NEWKEYSET | QV_CRYPT_VERIFYCONTEXT, &p),
            QVR_INVALID_PARAM);
  // Creation insists on the new-key-set flag; the flags 0 that suit opening are refused here.
  EXPECT_EQ(IContainer::CreateIContainer(m_pToken, "x", 0, &p), QVR_INVALID_PARAM);
  // The name field holds 64 characters, so 65 is the shortest name that is too long.
  EXPECT_EQ(IContainer::CreateIContainer(m_pToken, std::string(65, 'x').c_str(), QV_CRYPT_NEWKEYSET, &p),
            QVR_INVALID_PARAM);
  EXPECT_EQ(IContainer::OpenIContainer(m_pToken, "x", QV_CRYPT_DELETEKEYSET, &p), QVR_INVALID_PARAM);
  // Checked at this point because the refusals above rest on the arguments alone, while finding
  // out that "nobody" does not exist needs the container file.
  EXPECT_EQ(Commands(), 0u);
  EXPECT_EQ(IContainer::OpenIContainer(m_pToken, "nobody", 0, &p), QVR_CONTAINER_NOT_EXISTS);
  EXPECT_EQ(IContainer::OpenIContainer(m_pToken, nullptr, 0, &p), QVR_INVALID_PARAM);
  // The same null name that was just refused with flags 0 is accepted with a verify context.
  ContainerPtr verify = Open(nullptr, QV_CRYPT_VERIFYCONTEXT);
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(static_cast<CContainerBase*>(verify.get())->GetIndex(), 0xFF);
  EXPECT_EQ(Image(), before);
}

TEST_F(KeyContainerTest, WithoutATokenOnlyAVerifyContextIsTaken) {
  IContainer* p = nullptr;
  // A null token is no error for a verify context: the caller gets an object that answers for a
  // missing device.
  ASSERT_EQ(IContainer::OpenIContainer(nullptr, nullptr, QV_CRYPT_VERIFYCONTEXT, &p), QVR_OK);
  ContainerPtr c(p);
  EXPECT_EQ(c->GetToken(), nullptr);
  EXPECT_EQ(c->IsTokenRemoved(), 1u);
  EXPECT_EQ(c->SwitchToCurrentApp(1), QVR_OK);
  IKey* pKey = nullptr;
  IHash* pHash = nullptr;
  uint8_t b[300] = {};
  uint32_t n = sizeof b;
  // The calls in the braces run from left to right before the first result is checked. pKey and
  // pHash start out null, yet the answer is that the device is gone: that comes ahead of any
  // complaint about a null key, which a container with a token answers with QVR_INVALID_PARAM.
  for (QVRESULT rv : {c->GetUserKey(1, &pKey), c->GenAsymKeyPair(QV_ALG_RSA1024, 1, &pKey), c->GetContainerInfo(b),
                      c->GenSessionKey(QV_ALG_SM4, 0, &pKey), c->ImportTmpPubKey(QV_ALG_SM2, 1, b, 132, &pKey),
                      c->ImportSessionKey(QV_ALG_SM4, 0, b, 16, &pKey), c->CreateHash(QV_ALG_SHA1, 0, &pHash),
                      c->ExportCert(0, 1, b, &n), c->ImportRootCert(b, 10), c->GetFlags(&n),
                      c->SetKeyParam(pKey, 26, b), c->GetKeyParam(pKey, 26, b, &n), c->CheckHandle(b, 1),
                      c->DestroyKey(pKey), c->DestroyHash(pHash),
                      c->ImportKeyPair(QV_ALG_RSA1024, 1, b, 10, b, 10, &pKey)}) {
    EXPECT_EQ(rv, QVR_DEVICE_REMOVED);
  }
  EXPECT_EQ(c->SetProvParam(QV_PP_KEYEXCHANGE_PIN, Pin("12345678")), QVR_DEVICE_REMOVED);
  auto* pNo = new CContainerNoDevice(nullptr);
  ContainerPtr no(pNo);
  // A name with a real record number is a well-formed request, so the missing device is the reason
  // given. The three below are malformed in themselves and get QVR_INVALID_PARAM: no record
  // without a verify context, a verify context with a name, and a new key set without a device.
  EXPECT_EQ(pNo->SetParam(0, "named", 3), QVR_DEVICE_REMOVED);
  EXPECT_EQ(pNo->SetParam(0, "named", 0xFF), QVR_INVALID_PARAM);
  EXPECT_EQ(pNo->SetParam(QV_CRYPT_VERIFYCONTEXT, "named", 0xFF), QVR_INVALID_PARAM);
  EXPECT_EQ(pNo->SetParam(QV_CRYPT_NEWKEYSET, "named", 3), QVR_INVALID_PARAM);
}

TEST_F(KeyContainerTest, ANewKeySetAtAUsedRecordChangesNothingOnTheCard) {
  ContainerPtr owner = Box("owner");
  // The record now has key files behind it, so a creation that went ahead would show in the card
  // image.
  Pair(*owner, QV_ALG_RSA1024, QV_KEYSPEC_EXCHANGE);
  const std::string before = Image();
  auto* pIntruder = new CContainer(m_pToken);
  ContainerPtr intruder(pIntruder);
  // Flags, name and range are all acceptable here; what stands in the way is that record 0 is in
  // use.
  EXPECT_EQ(pIntruder->SetParam(QV_CRYPT_NEWKEYSET, "intruder", 0), QVR_INVALID_PARAM);
  EXPECT_EQ(Image(), before);
  // Through the public way in, the same name is refused with its own code, and no object is
  // returned.
  EXPECT_EQ(Create("owner", QVR_CONTAINER_EXISTS), nullptr);
  // The owner's key still works.
  IKey* pKey = nullptr;
  ASSERT_EQ(owner->GetUserKey(QV_KEYSPEC_EXCHANGE, &pKey), QVR_OK);
  // Any 20 bytes will do: a successful signature shows that the private key is still in place. An
  // RSA 1024 signature takes 128 bytes.
  const Bytes data(20, 7);
  Bytes sig(128);
  uint32_t n = 128;
  EXPECT_EQ(pKey->Sign(data.data(), 20, sig.data(), &n), QVR_OK);
}

TEST_F(KeyContainerTest, AContainerWithoutARecordRefusesKeyCertificateAndRecordWork) {
  ContainerPtr c = Open(nullptr, QV_CRYPT_VERIFYCONTEXT);
  ASSERT_NE(c, nullptr);
  const std::string before = Image();
  m_pCard->ClearTrace();
  // With the next line the buffer starts 30 82 30 30, which reads as a certificate of 12336 bytes
  // after its header. That is more than the 4096 here, so the refusal has to come before the
  // length is used.
  Bytes b(4096, 0x30);
  b[1] = 0x82;
  uint32_t n = static_cast<uint32_t>(b.size());
  IKey* pKey = nullptr;
  // A second container supplies a real key, so that the key parameter calls below fail for want of
  // a record and not for want of a key.
  ContainerPtr box = Box("other");
  IKey* pOther = Pair(*box, QV_ALG_RSA1024, QV_KEYSPEC_EXCHANGE);
  const std::string withOther = Image();
  // Making the other container sent commands, so the trace is cleared again and the image to
  // compare with is the one taken after it.
  m_pCard->ClearTrace();
  for (QVRESULT rv : {c->GenAsymKeyPair(QV_ALG_RSA1024, 1, &pKey), c->GetUserKey(1, &pKey),
                      c->ImportKeyPair(QV_ALG_RSA1024, 1, b.data(), 138, b.data(), 100, &pKey),
                      c->SetKeyParam(pOther, QV_KP_CERTIFICATE, b.data()),
                      c->GetKeyParam(pOther, QV_KP_CERTIFICATE, b.data(), &n), c->ExportCert(0, 1, b.data(), &n),
                      c->ExportCert(2, 0, b.data(), &n), c->ImportRootCert(b.data(), 100),
                      c->GetContainerInfo(b.data())}) {
    EXPECT_EQ(rv, QVR_CONTAINER_INDEX_INVALID);
  }
  EXPECT_EQ(Commands(), 0u);
  EXPECT_EQ(Image(), withOther);
  (void)before;
  // What needs no record works.
  ASSERT_EQ(c->GenSessionKey(QV_ALG_AES128, 1, &pKey), QVR_OK);
  // A session key is listed and found by CheckHandle although the container has no record.
  EXPECT_EQ(c->CheckHandle(pKey, QV_HANDLE_KEY), QVR_OK);
  IHash* pHash = nullptr;
  EXPECT_EQ(c->CreateHash(QV_ALG_SM3, 0, &pHash), QVR_OK);
  const Bytes blob = keytest::ExportPublic(*pOther);
  EXPECT_EQ(c->ImportTmpPubKey(QV_ALG_RSA1024, QV_KEYSPEC_BOTH, blob.data(), static_cast<uint32_t>(blob.size()), &pKey),
            QVR_OK);
}

// ---- Key pairs ----

TEST_F(KeyContainerTest, KeyPairsOnTheCardAndTheRecordAfterEachStep) {
  ContainerPtr c = Box("box");
  // Byte 65 is already 1 before there is a key pair, unlike the bare CreateContainer function,
  // which leaves the type 0.
  Bytes expected = NamedRecord("box", 1, 1);
  EXPECT_EQ(Record(0), expected);

  IKey* pExch = Pair(*c, QV_ALG_RSA1024, QV_KEYSPEC_EXCHANGE);
  ASSERT_NE(pExch, nullptr);
  // Bytes 66 and 70 belong to the exchange pair, 67 and 71 to the signature pair. The first of
  // each two follows the algorithm: 0xA1 for RSA 1024, 0xA2 for RSA 2048, 0xA4 for SM2.
  expected[66] = 0xA1;
  expected[70] = 0x11;
  // The record has a 95-byte section for each pair, the exchange one from 75 and the signature one
  // from 170. A new pair sets the last four bytes of its section to 1, here bytes 166 to 169.
  std::fill(expected.begin() + 75 + 91, expected.begin() + 75 + 95, 1);
  EXPECT_EQ(Record(0), expected);
  IKey* pSign = Pair(*c, QV_ALG_RSA2048, QV_KEYSPEC_SIGNATURE);
  ASSERT_NE(pSign, nullptr);
  expected[67] = 0xA2;
  expected[71] = 0x11;
  std::fill(expected.begin() + 170 + 91, expected.begin() + 170 + 95, 1);
  EXPECT_EQ(Record(0), expected);
  // GetContainerInfo is given no length, so the buffer must hold a whole record.
  Bytes got(QV_CONTAINER_RECORD_SIZE);
  ASSERT_EQ(c->GetContainerInfo(got.data()), QVR_OK);
  EXPECT_EQ(got, expected);

  // Signed on the card, verified by OpenSSL; enciphered by OpenSSL,
  // deciphered on the card.
  const Bytes hash = Sha256({'d', 'o', 'c'});
  for (IKey* pKey : {pExch, pSign}) {
    const size_t L = pKey == pExch ? 128 : 256;
    vtkit::Ossl<EVP_PKEY> pub = keytest::RsaPkeyOf(*pKey);
    // Sign is handed the finished DigestInfo, not the bare hash. Without the prefix OpenSSL would
    // not accept the result as a SHA-256 signature.
    const Bytes data = Cat({kSha256Info, hash});
    Bytes sig(L);
    uint32_t n = static_cast<uint32_t>(L);
    ASSERT_EQ(pKey->Sign(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &n), QVR_OK);
    EXPECT_TRUE(vtkit::OpenSslVerifySha256(pub.get(), hash, sig));
    const Bytes secret(24, 0x3C);
    const Bytes cipher = keytest::OpenSslEncryptPkcs1(pub.get(), secret);
    Bytes plain(L);
    // The length goes in as the room in the buffer and comes back as the length of the plain text,
    // 24 here.
    n = static_cast<uint32_t>(L);
    ASSERT_EQ(pKey->AsymDecrypt(cipher.data(), static_cast<uint32_t>(L), plain.data(), &n, 1), QVR_OK);
    EXPECT_EQ(Slice(plain, 0, n), secret);
  }

  // The same pair again through GetUserKey.
  IKey* pAgain = nullptr;
  ASSERT_EQ(c->GetUserKey(QV_KEYSPEC_EXCHANGE, &pAgain), QVR_OK);
  EXPECT_EQ(pAgain->GetAlgID(), QV_ALG_RSA1024);
  EXPECT_EQ(keytest::ExportPublic(*pAgain), keytest::ExportPublic(*pExch));

  // SM2 in a container of its own.
  ContainerPtr sm2 = Create("sm2");
  // No PIN is given through this container; its key work below succeeds after the login made
  // through the first one.
  IKey* pSm2 = Pair(*sm2, QV_ALG_SM2, QV_KEYSPEC_SIGNATURE);
  ASSERT_NE(pSm2, nullptr);
  // An SM2 pair makes the type 2, where the RSA pairs above left it at 1.
  Bytes expectedSm2 = NamedRecord("sm2", 1, 2);
  expectedSm2[67] = 0xA4;
  expectedSm2[71] = 0x11;
  std::fill(expectedSm2.begin() + 170 + 91, expectedSm2.begin() + 170 + 95, 1);
  EXPECT_EQ(Record(1), expectedSm2);
  const Bytes blob = keytest::ExportPublic(*pSm2);
  // The blob has four leading bytes and then two 64-byte fields, with each 32-byte coordinate at
  // the end of its field: x at 4 + 32 = 36, y at 4 + 64 + 32 = 100.
  const Bytes xy = Cat({Slice(blob, 36, 32), Slice(blob, 100, 32)});
  const Bytes msg = {'h', 'i'};
  // SM2 signs a digest that also covers the signer's public key, so e is worked out from xy and
  // the message. The key is given these 32 bytes as they are.
  const Bytes e = vtkit::Sm2E(xy, msg);
  Bytes sig(128);
  uint32_t n = 128;
  ASSERT_EQ(pSm2->Sign(e.data(), 32, sig.data(), &n), QVR_OK);
  // The signature has the same 64-byte fields without leading bytes, so its two halves sit at 32
  // and 96.
  EXPECT_TRUE(vtkit::OpenSslSm2Verify(xy, msg, Cat({Slice(sig, 32, 32), Slice(sig, 96, 32)})));
  const vtkit::SSm2Cipher ossl = vtkit::OpenSslSm2Encrypt(xy, Bytes(10, 0x77));
  // Rebuilds OpenSSL's parts as the blob the key takes: the point's coordinates right-aligned in
  // two 64-byte fields, the 32-byte hash at 128, the text length at 160 with its low byte first,
  // and the text from 164.
  Bytes cipherBlob(CKeySM2::kCipherBlobOverhead + 10, 0);
  std::copy(ossl.c1.begin(), ossl.c1.begin() + 32, cipherBlob.begin() + 32);
  std::copy(ossl.c1.begin() + 32, ossl.c1.end(), cipherBlob.begin() + 96);
  std::copy(ossl.c3.begin(), ossl.c3.end(), cipherBlob.begin() + 128);
  cipherBlob[160] = 10;
  std::copy(ossl.c2.begin(), ossl.c2.end(), cipherBlob.begin() + 164);
  Bytes plain(64);
  n = 64;
  ASSERT_EQ(pSm2->AsymDecrypt(cipherBlob.data(), static_cast<uint32_t>(cipherBlob.size()), plain.data(), &n, 0),
            QVR_OK);
  EXPECT_EQ(Slice(plain, 0, n), Bytes(10, 0x77));
  IKey* pNone = nullptr;
  EXPECT_EQ(sm2->GetUserKey(QV_KEYSPEC_EXCHANGE, &pNone), QVR_PRIVATE_KEY_NOT_EXISTS);
  EXPECT_EQ(sm2->GetUserKey(3, &pNone), QVR_INVALID_PARAM);
  // A symmetric algorithm is no key pair.
  EXPECT_EQ(sm2->GenAsymKeyPair(QV_ALG_SM4, QV_KEYSPEC_EXCHANGE, &pNone), QVR_ALG_INVALID);
  EXPECT_EQ(sm2->GenAsymKeyPair(QV_ALG_SM2, 3, &pNone), QVR_INVALID_PARAM);
  // The refused calls must leave the record as it was, the existing signature pair included.
  EXPECT_EQ(Record(1), expectedSm2);
}

TEST_F(KeyContainerTest, AnImportedKeyPairIsWrittenInTheCardsForms) {
  ContainerPtr c = Box("imported");
  const vtkit::SRsaParts rsa = vtkit::OpenSslRsa(1024);
  const Bytes pub = vtkit::RsaPublicForm(rsa);
  const Bytes pri = vtkit::RsaCrtForm(rsa);
  IKey* pKey = nullptr;
  // Key spec 3 gets QVR_NOT_SUPPORTED here, while GenAsymKeyPair and GetUserKey answer it with
  // QVR_INVALID_PARAM.
  EXPECT_EQ(c->ImportKeyPair(QV_ALG_RSA1024, 3, pub.data(), static_cast<uint32_t>(pub.size()), pri.data(),
                             static_cast<uint32_t>(pri.size()), &pKey),
            QVR_NOT_SUPPORTED);
  ASSERT_EQ(c->ImportKeyPair(QV_ALG_RSA1024, QV_KEYSPEC_SIGNATURE, pub.data(), static_cast<uint32_t>(pub.size()),
                             pri.data(), static_cast<uint32_t>(pri.size()), &pKey),
            QVR_OK);
  // Compares just the length of the public form, so the file may be longer than the key in it.
  EXPECT_EQ(Slice(File(0x2F32), 0, pub.size()), pub);
  Bytes expected = NamedRecord("imported", 1, 1);
  expected[67] = 0xA1;
  // Set for an imported signature pair; a pair generated on the card leaves this byte 0.
  expected[69] = 1;
  expected[71] = 0x11;
  std::fill(expected.begin() + 170 + 91, expected.begin() + 170 + 95, 1);
  EXPECT_EQ(Record(0), expected);
  const Bytes hash = Sha256({'x'});
  const Bytes data = Cat({kSha256Info, hash});
  Bytes sig(128);
  uint32_t n = 128;
  ASSERT_EQ(pKey->Sign(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &n), QVR_OK);
  // Checked against the key OpenSSL made, not one read back from the card, which shows that the
  // private parts arrived intact.
  EXPECT_TRUE(vtkit::OpenSslVerifySha256(rsa.pkey.get(), hash, sig));
}

// ---- Certificates ----

TEST_F(KeyContainerTest, ACertificateForAnRsaKeyGoesToItsFileTheRecordTheStoreAndTheCache) {
  ContainerPtr c = Box("box");
  IKey* pKey = Pair(*c, QV_ALG_RSA1024, QV_KEYSPEC_EXCHANGE);
  qvtest::SCertSpec spec;
  spec.subjectCN = "Alice";
  spec.keyUsage = "digitalSignature";  // the key spec comes from the key, not from this
  const Bytes der = CertFor(*pKey, spec);
  ASSERT_EQ(c->SetKeyParam(pKey, QV_KP_CERTIFICATE, der.data()), QVR_OK);
  EXPECT_EQ(Notices(), 1u);

  const Bytes file = File(0x2F51);
  // Two length bytes, high byte first, then the certificate and 14 bytes more. A certificate of
  // 700 bytes would give a file of 716 bytes starting 02 BC.
  ASSERT_EQ(file.size(), der.size() + 16);
  EXPECT_EQ(Slice(file, 0, 2), (Bytes{static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())}));
  EXPECT_EQ(Slice(file, 2, der.size()), der);
  // Here expected is what the card holds, and record below is built by hand to compare with it.
  Bytes expected = Record(0);
  // State 2 marks a container that holds a certificate; DeleteAllContainers passes such a record
  // over.
  Bytes record = NamedRecord("box", 2, 1);
  record[66] = 0xA1;
  record[68] = 1;
  record[70] = 0x11;
  record[72] = 1;
  // The exchange section from 75 on: 64 bytes for the subject's common name, one byte for the
  // length of the key identifier, then the identifier itself from byte 140.
  std::copy_n("Alice", 5, record.begin() + 75);
  record[75 + 64] = 20;
  std::copy(spec.subjectKeyId.begin(), spec.subjectKeyId.end(), record.begin() + 75 + 65);
  std::fill(record.begin() + 75 + 91, record.begin() + 75 + 95, 1);
  EXPECT_EQ(expected, record);

  const auto entries = m_env.Store().Entries("MY");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].der, der);
  // Unescaped, slot 1 would give \\@1\box.
  EXPECT_EQ(entries[0].container, "\\\\@" + std::to_string(Slot()) + "\\box");
  EXPECT_EQ(entries[0].provider, kProviderName);
  EXPECT_EQ(entries[0].dwKeySpec, 1u);
  const Bytes cache = CacheFile();
  // A certificate takes a 2048-byte record in the cache file and starts at its beginning; the
  // second certificate below brings the file to 4096.
  ASSERT_EQ(cache.size(), 2048u);
  EXPECT_EQ(Slice(cache, 0, der.size()), der);

  // Read back through the key and the export.
  Bytes out(4096);
  uint32_t n = 0;
  // A null buffer asks for the length alone, so n may go in as 0.
  ASSERT_EQ(c->GetKeyParam(pKey, QV_KP_CERTIFICATE, nullptr, &n), QVR_OK);
  EXPECT_EQ(n, der.size());
  n = static_cast<uint32_t>(out.size());
  ASSERT_EQ(c->GetKeyParam(pKey, QV_KP_CERTIFICATE, out.data(), &n), QVR_OK);
  EXPECT_EQ(Slice(out, 0, n), der);
  n = 0;
  ASSERT_EQ(c->ExportCert(0, 1, nullptr, &n), QVR_OK);
  EXPECT_EQ(n, der.size());
  n = static_cast<uint32_t>(out.size());
  ASSERT_EQ(c->ExportCert(0, 1, out.data(), &n), QVR_OK);
  EXPECT_EQ(Slice(out, 0, n), der);
  n = 0;
  // The room is given as 0, yet the answer is that there is no certificate: that is settled before
  // the size is looked at.
  EXPECT_EQ(c->ExportCert(0, 3, out.data(), &n), QVR_CERT_NOT_FOUND);

  // The signature pair's certificate registers as a signature key.
  IKey* pSign = Pair(*c, QV_ALG_RSA1024, QV_KEYSPEC_SIGNATURE);
  qvtest::SCertSpec signSpec;
  signSpec.subjectCN = "Alice signs";
  signSpec.keyUsage = "keyEncipherment";
  // The temporary certificate lives until the whole statement ends, which covers the call that
  // reads it.
  ASSERT_EQ(c->SetKeyParam(pSign, QV_KP_CERTIFICATE, CertFor(*pSign, signSpec).data()), QVR_OK);
  EXPECT_EQ(Record(0)[73], 1);
  EXPECT_EQ(Record(0)[69], 2);
  bool bSigning = false;
  // Searches the entries so that the test does not depend on the order in which the store lists
  // them.
  for (const auto& e : m_env.Store().Entries("MY")) bSigning = bSigning || e.dwKeySpec == 2;
  EXPECT_TRUE(bSigning);
  EXPECT_EQ(CacheFile().size(), 4096u);

  // Clearing the token's cache takes both out of the store.
  EXPECT_EQ(ICertificate::UnRegisterAndClearCertCache(m_sn.c_str()), QVR_OK);
  EXPECT_TRUE(m_env.Store().Entries("MY").empty());
  EXPECT_FALSE(std::filesystem::exists(m_env.CacheFile(m_sn)));
}

TEST_F(KeyContainerTest, CertificatesTheContainerCannotTakeChangeNothing) {
  ContainerPtr c = Box("box");
  IKey* pRsa = Pair(*c, QV_ALG_RSA1024, QV_KEYSPEC_EXCHANGE);
  IKey* pSm2 = Pair(*c, QV_ALG_SM2, QV_KEYSPEC_SIGNATURE);
  ContainerPtr other = Create("other");
  IKey* pForeign = Pair(*other, QV_ALG_RSA1024, QV_KEYSPEC_EXCHANGE);
  IKey* pTemp = nullptr;
  const Bytes blob = keytest::ExportPublic(*pRsa);
  // Holds the same public key as pRsa, so the certificate does match it. It is refused because a
  // temporary key is not the container's own pair.
  ASSERT_EQ(c->ImportTmpPubKey(QV_ALG_RSA1024, 1, blob.data(), static_cast<uint32_t>(blob.size()), &pTemp), QVR_OK);
  const Bytes der = CertFor(*pRsa);
  const std::string before = Image();
  m_notices.Clear();
  EXPECT_EQ(c->SetKeyParam(pSm2, QV_KP_CERTIFICATE, der.data()), QVR_KEY_NOT_FOUND);
  EXPECT_EQ(c->SetKeyParam(pForeign, QV_KP_CERTIFICATE, der.data()), QVR_KEY_NOT_FOUND);
  EXPECT_EQ(c->SetKeyParam(pTemp, QV_KP_CERTIFICATE, der.data()), QVR_KEY_NOT_FOUND);
  EXPECT_EQ(c->SetKeyParam(pRsa, QV_KP_CERTIFICATE, nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(c->SetKeyParam(nullptr, QV_KP_CERTIFICATE, der.data()), QVR_INVALID_PARAM);
  // Only the long form whose length bytes say how long it is.
  const Bytes shortForm = {0x30, 0x81, 0x05, 0x02, 0x01, 0x01, 0x05, 0x00};
  EXPECT_EQ(c->SetKeyParam(pRsa, QV_KP_CERTIFICATE, shortForm.data()), QVR_INVALID_PARAM);
  // The four header bytes stay right, so the length is still read correctly and the damage shows
  // when the certificate is parsed.
  Bytes damaged = der;
  damaged[10] ^= 0xFF;
  EXPECT_EQ(c->SetKeyParam(pRsa, QV_KP_CERTIFICATE, damaged.data()), QVR_DATA_ERROR);
  EXPECT_EQ(Image(), before);
  EXPECT_EQ(Notices(), 0u);
  EXPECT_TRUE(m_env.Store().Entries("MY").empty());
  // An SM2 key's certificate may be read: there is none.
  uint8_t out[16];
  uint32_t n = sizeof out;
  // Reading gives a different code from writing: the SM2 key is accepted, and what is missing is
  // the certificate.
  EXPECT_EQ(c->GetKeyParam(pSm2, QV_KP_CERTIFICATE, out, &n), QVR_CERT_NOT_FOUND);
}

TEST_F(KeyContainerTest, ACertificateWithoutACommonNameIsStoredWithEmptyNames) {
  ContainerPtr c = Box("box");
  IKey* pKey = Pair(*c, QV_ALG_RSA1024, QV_KEYSPEC_EXCHANGE);
  qvtest::SCertSpec spec;
  spec.subjectCN = "";
  spec.issuerCN = "";
  spec.subjectKeyId = {};
  ASSERT_EQ(c->SetKeyParam(pKey, QV_KP_CERTIFICATE, CertFor(*pKey, spec).data()), QVR_OK);
  const Bytes record = Record(0);
  EXPECT_EQ(record[72], 1);
  // Bytes 75 to 162 cover the name, the identifier length and the identifier. The range stops
  // short of byte 166, where the four bytes set to 1 begin.
  EXPECT_EQ(Slice(record, 75, 88), Bytes(88, 0));
  EXPECT_EQ(Notices(), 1u);
}

TEST_F(KeyContainerTest, AFailedRewriteLeavesNoFlagForAMissingFile) {
  ContainerPtr c = Box("box");
  IKey* pKey = Pair(*c, QV_ALG_RSA1024, QV_KEYSPEC_EXCHANGE);
  ASSERT_EQ(c->SetKeyParam(pKey, QV_KP_CERTIFICATE, CertFor(*pKey).data()), QVR_OK);
  ASSERT_EQ(Record(0)[72], 1);
  // The old file is deleted, then the new one cannot be made.
  m_pCard->AddInjection({{0x80, 0xE0, 0x02, 0x00}, 1, 1, 0x6A84, {}});
  // The card's own status reaches the caller through the whole write.
  EXPECT_EQ(c->SetKeyParam(pKey, QV_KP_CERTIFICATE, CertFor(*pKey).data()), QvCardStatus(0x6A84));
  // By now the old file is gone, so a flag left at 1 would point at a certificate that cannot be
  // read.
  EXPECT_EQ(Record(0)[72], 0);
  EXPECT_FALSE(HasFile(0x2F51));
  uint8_t out[16];
  uint32_t n = sizeof out;
  EXPECT_EQ(c->GetKeyParam(pKey, QV_KP_CERTIFICATE, out, &n), QVR_CERT_NOT_FOUND);
  // The next write starts afresh.
  ASSERT_EQ(c->SetKeyParam(pKey, QV_KP_CERTIFICATE, CertFor(*pKey).data()), QVR_OK);
  EXPECT_EQ(Record(0)[72], 1);
}

TEST_F(KeyContainerTest, ExportedCertificatesAreBoundedByTheirFile) {
  ContainerPtr c = Box("box");
  Bytes out(4096);
  uint32_t n = 99;
  // Starts n at 99 to show that a certificate not found sets the length to 0 and does not leave
  // the old value.
  EXPECT_EQ(c->ExportCert(QV_CERT_KIND_ROOT, 0, out.data(), &n), QVR_CERT_NOT_FOUND);
  EXPECT_EQ(n, 0u);
  // A root certificate of 478 bytes fills its file's 240-byte blocks.
  Bytes root(478, 0x11);
  root[0] = 0x30;
  root[1] = 0x82;
  root[2] = 0x01;
  // 0x01DA is 474, and with the four header bytes that makes 478.
  root[3] = 0xDA;
  ASSERT_EQ(c->ImportRootCert(root.data(), 478), QVR_OK);
  n = 0;
  ASSERT_EQ(c->ExportCert(QV_CERT_KIND_ROOT, 0, nullptr, &n), QVR_OK);
  EXPECT_EQ(n, 478u);
  // One byte short of the certificate, the nearest size that must fail.
  n = 477;
  EXPECT_EQ(c->ExportCert(QV_CERT_KIND_ROOT, 0, out.data(), &n), QVR_BUFFER_TOO_SMALL);
  n = static_cast<uint32_t>(out.size());
  ASSERT_EQ(c->ExportCert(QV_CERT_KIND_ROOT, 0, out.data(), &n), QVR_OK);
  EXPECT_EQ(Slice(out, 0, n), root);
  // Stored lengths that do not fit what is there.
  IDevice* pDevice = m_pToken->GetDevice();
  // The first stores length 3, less than the four header bytes. The second claims 256 bytes in a
  // file of 6. The third stores 6, but its header asks for 16 + 4 = 20.
  struct {
    Bytes file;
    const char* what;
  } const cases[] = {
      {{0x00, 0x03, 0x30, 0x82, 0x00}, "shorter than a certificate"},
      {{0x01, 0x00, 0x30, 0x82, 0x00, 0x10}, "beyond the file"},
      {{0x00, 0x06, 0x30, 0x82, 0x00, 0x10, 0x00, 0x00}, "the certificate beyond the stored length"},
  };
  for (const auto& k : cases) {
    // The result is not checked because in the first round there is no such file to delete.
    pDevice->DeleteFile(0x2F51);
    ASSERT_EQ(pDevice->CreateFile(1, 0x2F51, static_cast<uint32_t>(k.file.size()), 0xF0, 0xF0, 1), QVR_OK);
    ASSERT_EQ(pDevice->WriteFile(0x2F51, 0, k.file.data(), static_cast<uint32_t>(k.file.size()), 1), QVR_OK);
    n = static_cast<uint32_t>(out.size());
    // No certificate was set through SetKeyParam in this test, so the answer comes from the file
    // itself and not from a flag in the record.
    EXPECT_EQ(c->ExportCert(0, 0, out.data(), &n), QVR_CERT_DATA_INVALID) << k.what;
  }
}

TEST_F(KeyContainerTest, RootCertificatesUpTo2048Bytes) {
  ContainerPtr c = Box("box");
  const Bytes big(2049, 0x30);
  EXPECT_EQ(c->ImportRootCert(big.data(), 2049), QVR_INVALID_PARAM);
  EXPECT_EQ(c->ImportRootCert(big.data(), 0), QVR_INVALID_PARAM);
  EXPECT_EQ(Notices(), 0u);
  // The content is plain filler, so a root certificate is stored by its given length without being
  // parsed.
  ASSERT_EQ(c->ImportRootCert(big.data(), 2048), QVR_OK);
  const Bytes file = File(0x2F71);
  // 2 length bytes, 2048 of certificate and 16 zero bytes. That is two more than the 16 that a
  // key's certificate file adds.
  ASSERT_EQ(file.size(), 2066u);
  EXPECT_EQ(Slice(file, 0, 2), (Bytes{0x08, 0x00}));
  EXPECT_EQ(Slice(file, 2, 2048), Slice(big, 0, 2048));
  EXPECT_EQ(Slice(file, 2050, 16), Bytes(16, 0));
  // The root certificate has a flag of its own after the two for the key pairs at 72 and 73, and
  // it too moves the state to 2.
  EXPECT_EQ(Record(0)[74], 1);
  EXPECT_EQ(Record(0)[64], 2);
  EXPECT_EQ(Notices(), 1u);
  // Replaced by a smaller one.
  ASSERT_EQ(c->ImportRootCert(big.data(), 10), QVR_OK);
  // 2 + 10 + 16: the file is made anew at the smaller size, so nothing of the longer certificate
  // stays behind it.
  EXPECT_EQ(File(0x2F71).size(), 28u);
}

// ---- Lists ----

TEST_F(KeyContainerTest, KeysAndHashesLiveInTheContainersLists) {
  ContainerPtr c = Box("box");
  IKey* pKey = nullptr;
  ASSERT_EQ(c->GenSessionKey(QV_ALG_SM4, 1, &pKey), QVR_OK);
  EXPECT_EQ(c->CheckHandle(pKey, QV_HANDLE_KEY), QVR_OK);
  // The handle type picks the list to search, so a live key is not found as a hash.
  EXPECT_EQ(c->CheckHandle(pKey, QV_HANDLE_HASH), QVR_INVALID_HANDLE);
  EXPECT_EQ(c->CheckHandle(pKey, 3), QVR_INVALID_PARAM);
  IKey* pCopy = nullptr;
  ASSERT_EQ(c->DuplicateKey(pKey, &pCopy), QVR_OK);
  EXPECT_EQ(c->CheckHandle(pCopy, QV_HANDLE_KEY), QVR_OK);
  EXPECT_EQ(c->DestroyKey(pKey), QVR_OK);
  // The pointer no longer leads to a key here. CheckHandle may still be given it because it looks
  // the address up in the list and does not follow it.
  EXPECT_EQ(c->CheckHandle(pKey, QV_HANDLE_KEY), QVR_INVALID_HANDLE);
  int unlisted = 0;
  // An address that is not listed is left alone and still gets QVR_OK, so that result does not
  // prove that a key was destroyed.
  EXPECT_EQ(c->DestroyKey(reinterpret_cast<IKey*>(&unlisted)), QVR_OK);
  const Bytes key(16, 0x42);
  IKey* pImported = nullptr;
  ASSERT_EQ(c->ImportSessionKey(QV_ALG_SM4, 1, key.data(), 16, &pImported), QVR_OK);
  uint8_t out[16];
  uint32_t n = sizeof out;
  ASSERT_EQ(c->GetKeyParam(pImported, QV_KP_KEYLEN, out, &n), QVR_OK);
  // SM4 keys are 16 bytes, so 15 is refused.
  EXPECT_EQ(c->ImportSessionKey(QV_ALG_SM4, 1, key.data(), 15, &pImported), QVR_KEY_LEN_INVALID);

  IHash* pHash = nullptr;
  ASSERT_EQ(c->CreateHash(QV_ALG_SHA256, 0, &pHash), QVR_OK);
  EXPECT_EQ(c->CreateHash(1032, 0, &pHash), QVR_ALG_INVALID);
  // Overwrites the pointer to the first hash, which stays in the list and goes with the container.
  ASSERT_EQ(c->CreateHash(QV_ALG_SHA256, 0, &pHash), QVR_OK);
  ASSERT_EQ(pHash->Init(QV_ALG_SHA256), QVR_OK);
  IHash* pHashCopy = nullptr;
  ASSERT_EQ(c->DuplicateHash(pHash, &pHashCopy), QVR_OK);
  EXPECT_EQ(c->CheckHandle(pHashCopy, QV_HANDLE_HASH), QVR_OK);
  EXPECT_EQ(c->DestroyHash(pHash), QVR_OK);
  EXPECT_EQ(c->CheckHandle(pHash, QV_HANDLE_HASH), QVR_INVALID_HANDLE);
  uint32_t flags = 0;
  ASSERT_EQ(c->GetFlags(&flags), QVR_OK);
  // These are the flags the container was acquired with, which Box passes through Create.
  EXPECT_EQ(flags, QV_CRYPT_NEWKEYSET);
  // The container goes with what is still listed (the sanitizer build sees
  // anything left).
}

}  // namespace
