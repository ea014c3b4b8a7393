// The key pairs of the container object on an in-process virtual token,
// with OpenSSL as the oracle: pairs generated and exported, signatures
// OpenSSL verifies, key pairs imported under session keys OpenSSL wrapped,
// the key files and record bytes they leave, and the private-key
// decryption.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/AlgID.h"
#include "skf.h"
#include "skf/ContainerTestKit.h"
#include "skf/format/FormatInfo.h"
#include "skf/objects/SKeyContainer.h"
#include "support/CardOracle.h"
#include "support/Pattern.h"
#include "support/RsaKeyKit.h"

namespace {

using contest::Bytes;
using qvtest::Pattern;

// Record offsets.
constexpr size_t kType = 65;
constexpr size_t kExchAlg = 66;
constexpr size_t kSignAlg = 67;
constexpr size_t kExchSpec = 68;
constexpr size_t kSignSpec = 69;
constexpr size_t kExchFlags = 70;
constexpr size_t kSignFlags = 71;
constexpr size_t kExchBlock = 75;
constexpr size_t kSignBlock = 170;

// PKCS#5 padding and SM4-ECB, as a caller enciphers a key for import.
Bytes Sm4EcbPadded(const Bytes& key, Bytes data) {
  const size_t n = 16 - data.size() % 16;
  data.insert(data.end(), n, static_cast<uint8_t>(n));
  return qvtest::Cipher(EVP_sm4_ecb(), key, nullptr, data, true);
}

// The RSA public-key file of a key: 'n', L, n, 'e', 04, e.
Bytes PublicKeyFile(const qvtest::SRsaNumbers& k) {
  const size_t len = k.bits / 8;
  Bytes out = {'n', static_cast<uint8_t>(len & 0xFF)};
  Bytes n(len - k.n.size(), 0);
  n.insert(n.end(), k.n.begin(), k.n.end());
  out.insert(out.end(), n.begin(), n.end());
  out.push_back('e');
  out.push_back(4);
  Bytes e(4 - k.e.size(), 0);
  e.insert(e.end(), k.e.begin(), k.e.end());
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

// The private-key file: p, q, dP, dQ, qInv, each tag, h, h bytes.
Bytes PrivateKeyFile(const qvtest::SRsaNumbers& k) {
  const size_t h = k.bits / 16;
  Bytes out;
  for (const auto& [tag, v] : {std::pair<uint8_t, const Bytes*>{'p', &k.p}, {'q', &k.q}, {'P', &k.dP},
                               {'Q', &k.dQ}, {'I', &k.qInv}}) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(h));
    out.insert(out.end(), h - v->size(), 0);
    out.insert(out.end(), v->begin(), v->end());
  }
  return out;
}

class SKeyContainerKeysTest : public contest::ContainerTest {
 protected:
  RSAPUBLICKEYBLOB Generate(CSKeyContainer& c, uint32_t ulAlg) {
    RSAPUBLICKEYBLOB blob{};
    EXPECT_EQ(c.GenAsymKeyPair(ulAlg, &blob, sizeof blob), QVR_OK);
    return blob;
  }
  Bytes Sign(CSKeyContainer& c, const Bytes& data, QVRESULT expected = QVR_OK) {
    Bytes sig(256);
    uint32_t ulLen = static_cast<uint32_t>(sig.size());
    EXPECT_EQ(c.RSASignData(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &ulLen), expected);
    sig.resize(expected == QVR_OK ? ulLen : 0);
    return sig;
  }
  RSAPUBLICKEYBLOB ExportRsa(CSKeyContainer& c, uint32_t bSign, QVRESULT expected = QVR_OK) {
    RSAPUBLICKEYBLOB blob{};
    uint32_t ulLen = sizeof blob;
    EXPECT_EQ(c.ExportPublicKey(bSign, &blob, &ulLen), expected);
    return blob;
  }
  // The key pair of an OpenSSL key imported as a caller sends it: a random
  // session key wrapped under the signature public key, the DER under it.
  QVRESULT Import(CSKeyContainer& c, const RSAPUBLICKEYBLOB& signPub, const Bytes& der) {
    const Bytes sessionKey = Pattern(16, 0x51);
    const qvtest::PkeyPtr pkey = qvtest::PkeyFromBlob(signPub);
    const Bytes wrapped = qvtest::RsaOp(pkey.get(), qvtest::ERsaOp::kEncrypt, sessionKey);
    const Bytes enciphered = Sm4EcbPadded(sessionKey, der);
    return c.ImportRSAKeyPair(SGD_SM4_ECB, wrapped.data(), static_cast<uint32_t>(wrapped.size()), enciphered.data(),
                              static_cast<uint32_t>(enciphered.size()));
  }
  size_t PrivateKeyCommands() const { return CountCommands("80CA") + CountCommands("80C6"); }
};

TEST_F(SKeyContainerKeysTest, GeneratedPairsSignWhatOpenSslVerifies) {
  const struct {
    uint32_t ulAlg;
    uint32_t bits;
    uint8_t bCode;
  } cases[] = {{QV_ALG_RSA1024, 1024, 0xA1}, {QV_ALG_RSA2048, 2048, 0xA2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    CSKeyContainerPtr con = NewContainer(("RSA" + std::to_string(c.bits)).c_str());
    const RSAPUBLICKEYBLOB blob = Generate(*con, c.ulAlg);
    EXPECT_EQ(uint32_t{blob.BitLen}, c.bits);
    const Bytes record = Record(con->GetIndex());
    EXPECT_EQ(record[kType], CONTAINER_TYPE_RSA);
    EXPECT_EQ(record[kSignAlg], c.bCode);
    EXPECT_EQ(record[kSignSpec], 2);
    EXPECT_EQ(record[kSignFlags], 0x11);
    EXPECT_EQ(record[kExchAlg], 0);
    EXPECT_EQ(record[kExchFlags], 0);
    // Outside the common application the token core's blocks stay as they were.
    EXPECT_EQ(Bytes(record.begin() + kSignBlock, record.end()), Bytes(95, 0));

    uint32_t ulLen = 0;
    EXPECT_EQ(con->ExportPublicKey(1, nullptr, &ulLen), QVR_OK);
    EXPECT_EQ(ulLen, sizeof(RSAPUBLICKEYBLOB));
    const RSAPUBLICKEYBLOB exported = ExportRsa(*con, 1);
    EXPECT_EQ(memcmp(&exported, &blob, sizeof blob), 0);
    // The exchange pair was never made.
    ExportRsa(*con, 0, QVR_KEY_NOT_FOUND);

    const qvtest::PkeyPtr pkey = qvtest::PkeyFromBlob(exported);
    const Bytes digestInfo = qvtest::Sha256DigestInfo(Pattern(77, 3));
    const Bytes sig = Sign(*con, digestInfo);
    EXPECT_EQ(sig.size(), c.bits / 8);
    EXPECT_TRUE(qvtest::RsaVerifies(pkey.get(), digestInfo, sig));
    // The longest data a block takes, and one byte more.
    const Bytes longest = Pattern(c.bits / 8 - 11, 4);
    EXPECT_TRUE(qvtest::RsaVerifies(pkey.get(), longest, Sign(*con, longest)));
    Sign(*con, Pattern(c.bits / 8 - 10, 4), QVR_INVALID_PARAM);
  }
}

TEST_F(SKeyContainerKeysTest, LengthQueriesAndSmallBuffers) {
  CSKeyContainerPtr con = NewContainer("Q");
  Generate(*con, QV_ALG_RSA1024);
  const Bytes data = Pattern(20, 1);
  // The query signs on the card all the same, and tells the card's length.
  m_card.ClearTrace();
  uint32_t ulLen = 0;
  ASSERT_EQ(con->RSASignData(data.data(), 20, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 128u);
  EXPECT_EQ(CountCommands("80CA0200"), 1u);
  Bytes sig(127);
  ulLen = 127;
  EXPECT_EQ(con->RSASignData(data.data(), 20, sig.data(), &ulLen), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulLen, 127u);
  RSAPUBLICKEYBLOB blob;
  ulLen = sizeof blob - 1;
  EXPECT_EQ(con->ExportPublicKey(1, &blob, &ulLen), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(con->GenAsymKeyPair(QV_ALG_RSA1024, &blob, sizeof blob - 1), QVR_INVALID_PARAM);
  EXPECT_EQ(con->GenAsymKeyPair(0x204, &blob, sizeof blob), QVR_ALG_INVALID);
}

TEST_F(SKeyContainerKeysTest, AContainerWithoutKeysHasNone) {
  CSKeyContainerPtr con = NewContainer("EMPTY");
  const Bytes data = Pattern(20, 1);
  const Bytes wrapped = Pattern(128, 2);
  m_card.ClearTrace();
  ExportRsa(*con, 1, QVR_KEY_NOT_FOUND);
  Sign(*con, data, QVR_KEY_NOT_FOUND);
  CSKeySymmKeyPtr key;
  EXPECT_EQ(con->ImportSessionKey(SGD_SM4_ECB, 0, wrapped.data(), 128, &key), QVR_KEY_NOT_FOUND);
  EXPECT_FALSE(key);
  uint32_t ulLen = 128;
  Bytes out(128);
  EXPECT_EQ(con->RSADecrypt(0, wrapped.data(), 128, out.data(), &ulLen), QVR_ALG_INVALID);
  // An import needs an RSA signature pair to unwrap its session key.
  EXPECT_EQ(con->ImportRSAKeyPair(SGD_SM4_ECB, wrapped.data(), 128, data.data(), 16), QVR_OBJECT_ERROR);
  CSKeyContainerPtr sm2 = NewContainer("SM2");
  ECCPUBLICKEYBLOB ecc{};
  ASSERT_EQ(sm2->GenAsymKeyPair(QV_ALG_SM2, &ecc, sizeof ecc), QVR_OK);
  m_card.ClearTrace();
  EXPECT_EQ(sm2->ImportRSAKeyPair(SGD_SM4_ECB, wrapped.data(), 128, data.data(), 16), QVR_OBJECT_ERROR);
  EXPECT_EQ(PrivateKeyCommands(), 0u);
  EXPECT_EQ(CountCommands("00D6") + CountCommands("04D6"), 0u);
}

// The SM2 half of the same code: a pair made on the card, its blob exported,
// and a record whose type disagrees with the key file.
TEST_F(SKeyContainerKeysTest, Sm2PairsExportTheirPoint) {
  CSKeyContainerPtr con = NewContainer("SM2");
  ECCPUBLICKEYBLOB blob{};
  ASSERT_EQ(con->GenAsymKeyPair(QV_ALG_SM2, &blob, sizeof blob), QVR_OK);
  EXPECT_EQ(uint32_t{blob.BitLen}, 256u);
  const Bytes record = Record(con->GetIndex());
  EXPECT_EQ(record[kType], CONTAINER_TYPE_SM2);
  EXPECT_EQ(record[kSignAlg], 0xA4);
  ECCPUBLICKEYBLOB exported{};
  uint32_t ulLen = 0;
  ASSERT_EQ(con->ExportPublicKey(1, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, sizeof(ECCPUBLICKEYBLOB));
  ASSERT_EQ(con->ExportPublicKey(1, &exported, &ulLen), QVR_OK);
  EXPECT_EQ(memcmp(&exported, &blob, sizeof blob), 0);

  // A record that calls the SM2 pair an RSA one: the key file decides.
  ContainerInfo info{};
  ASSERT_EQ(con->ReadContainerInfo(&info), QVR_OK);
  info.bType = CONTAINER_TYPE_RSA;
  ASSERT_EQ(con->_UpdateContainerInfo(info), QVR_OK);
  Sign(*con, Pattern(20, 1), QVR_CONTAINER_TYPE_MISMATCH);
  ulLen = sizeof exported;
  EXPECT_EQ(con->ExportPublicKey(1, &exported, &ulLen), QVR_KEY_NOT_FOUND);
}

// A certificate another handle imported since this one was opened stays
// named by the record a generation writes back.
TEST_F(SKeyContainerKeysTest, GenerationKeepsWhatOthersWroteMeanwhile) {
  CSKeyContainerPtr first = NewContainer("KEEP");
  CSKeyContainerPtr second = OpenContainer("KEEP");
  const Bytes cert = Pattern(40, 9);
  ASSERT_EQ(second->ImportCert(1, cert.data(), 40), QVR_OK);
  Generate(*first, QV_ALG_RSA1024);
  const Bytes record = Record(first->GetIndex());
  EXPECT_EQ(record[64], SKEY_CONTAINER_WITH_CERT);
  EXPECT_EQ(record[73], 1) << "the signature certificate";
  EXPECT_EQ(record[kSignFlags], 0x11);
}

TEST_F(SKeyContainerKeysTest, ImportedPairsLandInTheExchangeFiles) {
  const struct {
    uint32_t ulSignAlg;
    unsigned importBits;
  } cases[] = {{QV_ALG_RSA1024, 2048}, {QV_ALG_RSA2048, 1024}, {QV_ALG_RSA2048, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ulSignAlg) + " " + std::to_string(c.importBits));
    CSKeyContainerPtr con = NewContainer(("IMP" + std::to_string(c.ulSignAlg) + std::to_string(c.importBits)).c_str());
    const RSAPUBLICKEYBLOB signPub = Generate(*con, c.ulSignAlg);
    const EVP_PKEY* imported = qvtest::TestRsaKey(c.importBits);
    const qvtest::SRsaNumbers k = qvtest::NumbersOf(imported);
    ASSERT_EQ(Import(*con, signPub, qvtest::Pkcs1Der(imported)), QVR_OK);

    const Bytes record = Record(con->GetIndex());
    EXPECT_EQ(record[kExchAlg], c.importBits == 1024 ? 0xA1 : 0xA2);
    EXPECT_EQ(record[kSignAlg], c.ulSignAlg == QV_ALG_RSA1024 ? 0xA1 : 0xA2);
    EXPECT_EQ(record[kExchSpec], 1);
    EXPECT_EQ(record[kExchFlags], 0x11);
    EXPECT_EQ(record[kType], CONTAINER_TYPE_RSA);
    const Bytes pubFile = CardFile(con->GetPubKeyFileID(0)).content;
    const Bytes priFile = CardFile(con->GetPriKeyFileID(0)).content;
    const Bytes expectedPub = PublicKeyFile(k);
    const Bytes expectedPri = PrivateKeyFile(k);
    ASSERT_GE(pubFile.size(), expectedPub.size());
    ASSERT_GE(priFile.size(), expectedPri.size());
    EXPECT_EQ(Bytes(pubFile.begin(), pubFile.begin() + expectedPub.size()), expectedPub);
    EXPECT_EQ(Bytes(priFile.begin(), priFile.begin() + expectedPri.size()), expectedPri);

    const RSAPUBLICKEYBLOB exch = ExportRsa(*con, 0);
    const RSAPUBLICKEYBLOB expected = qvtest::PublicBlobOf(k);
    EXPECT_EQ(memcmp(&exch, &expected, sizeof exch), 0);
    // Signing keeps to the signature pair.
    const Bytes data = Pattern(30, 2);
    EXPECT_TRUE(qvtest::RsaVerifies(qvtest::PkeyFromBlob(signPub).get(), data, Sign(*con, data)));

    // The imported private half deciphers what OpenSSL enciphered for it,
    // and unwraps a session key.
    const Bytes message = Pattern(40, 7);
    const Bytes cipher = qvtest::RsaOp(imported, qvtest::ERsaOp::kEncrypt, message);
    Bytes out(256);
    uint32_t ulLen = 0;
    ASSERT_EQ(con->RSADecrypt(0, cipher.data(), static_cast<uint32_t>(cipher.size()), nullptr, &ulLen), QVR_OK);
    EXPECT_EQ(ulLen, message.size());
    ulLen = static_cast<uint32_t>(out.size());
    ASSERT_EQ(con->RSADecrypt(0, cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &ulLen), QVR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + ulLen), message);
    ulLen = static_cast<uint32_t>(message.size() - 1);
    EXPECT_EQ(con->RSADecrypt(0, cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &ulLen),
              QVR_BUFFER_TOO_SMALL);

    const Bytes sessionKey = Pattern(16, 0x33);
    const Bytes wrapped = qvtest::RsaOp(imported, qvtest::ERsaOp::kEncrypt, sessionKey);
    CSKeySymmKeyPtr key;
    ASSERT_EQ(con->ImportSessionKey(SGD_SM4_ECB, 0, wrapped.data(), static_cast<uint32_t>(wrapped.size()), &key),
              QVR_OK);
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(key->EncryptInit(&param), QVR_OK);
    const Bytes block = Pattern(16, 8);
    Bytes enc(16);
    ulLen = 16;
    ASSERT_EQ(key->Encrypt(block.data(), 16, enc.data(), &ulLen), QVR_OK);
    EXPECT_EQ(enc, qvtest::Cipher(EVP_sm4_ecb(), sessionKey, nullptr, block, true));
  }
}

// Keys the reader refuses leave the container as it was; a key whose outer
// length claims more than follows is repaired and taken.
TEST_F(SKeyContainerKeysTest, RefusedKeysWriteNothing) {
  CSKeyContainerPtr con = NewContainer("REFUSE");
  const RSAPUBLICKEYBLOB signPub = Generate(*con, QV_ALG_RSA1024);
  const EVP_PKEY* key = qvtest::TestRsaKey(1024);
  const Bytes der = qvtest::Pkcs1Der(key);
  Bytes forged = qvtest::RsaPrivateKeyBer(qvtest::NumbersOf(key));
  forged[8] = 0x82;  // the modulus claims more octets than follow
  const struct {
    const char* what;
    Bytes der;
  } cases[] = {
      {"cut in its coefficient", Bytes(der.begin(), der.end() - 20)},
      {"forged length", forged},
      {"PKCS #8", qvtest::Pkcs8Der(key)},
      {"1536 bits", qvtest::Pkcs1Der(qvtest::TestRsaKey(1536))},
  };
  const Bytes recordBefore = Record(con->GetIndex());
  const Bytes pubBefore = CardFile(con->GetPubKeyFileID(0)).content;
  const Bytes priBefore = CardFile(con->GetPriKeyFileID(0)).content;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_card.ClearTrace();
    EXPECT_EQ(Import(*con, signPub, c.der), SAR_INDATAERR);
    EXPECT_EQ(CountCommands("00D6") + CountCommands("04D6"), 0u);
  }
  // A session key wrapped for another key does not unwrap.
  const Bytes wrongWrap = Pattern(128, 5);
  EXPECT_NE(con->ImportRSAKeyPair(SGD_SM4_ECB, wrongWrap.data(), 128, der.data(), 32), QVR_OK);
  EXPECT_EQ(Record(con->GetIndex()), recordBefore);
  EXPECT_EQ(CardFile(con->GetPubKeyFileID(0)).content, pubBefore);
  EXPECT_EQ(CardFile(con->GetPriKeyFileID(0)).content, priBefore);

  Bytes overDeclared = der;
  overDeclared[2] = static_cast<uint8_t>(overDeclared[2] + 1);
  ASSERT_EQ(Import(*con, signPub, overDeclared), QVR_OK);
  const RSAPUBLICKEYBLOB exch = ExportRsa(*con, 0);
  const RSAPUBLICKEYBLOB expected = qvtest::PublicBlobOf(qvtest::NumbersOf(key));
  EXPECT_EQ(memcmp(&exch, &expected, sizeof exch), 0);
}

// In the common application a new pair starts the token core's description
// of its certificate over; the change is announced.
TEST_F(SKeyContainerKeysTest, CommonApplicationBlocksStartOver) {
  FormatInfo info = m_device->GetFormatInfo();
  info.ApiFlags = API_TYPE_GM | API_TYPE_PKCS11;
  info.CommonAppModel = COMMON_MODEL_FIRSTAPP;
  m_device->SetFormat(info);
  CSKeyApplicationPtr common;
  ASSERT_EQ(m_device->OpenApplication("APP1", &common), QVR_OK);
  ASSERT_TRUE(common->IsCommonApp());
  Login(*common);
  CSKeyContainerPtr con = NewContainer("COMMON", common.Get());
  const RSAPUBLICKEYBLOB signPub = Generate(*con, QV_ALG_RSA1024);
  ASSERT_EQ(Import(*con, signPub, qvtest::Pkcs1Der(qvtest::TestRsaKey(1024))), QVR_OK);
  const Bytes record = Record(con->GetIndex());
  Bytes sign(95, 0);
  for (size_t i : {88, 91, 92, 93, 94}) sign[i] = 1;
  Bytes exch(95, 0);
  for (size_t i = 88; i <= 94; ++i) exch[i] = 1;
  EXPECT_EQ(Bytes(record.begin() + kSignBlock, record.begin() + kSignBlock + 95), sign);
  EXPECT_EQ(Bytes(record.begin() + kExchBlock, record.begin() + kExchBlock + 95), exch);
}

}  // namespace
