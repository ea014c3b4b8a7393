// Key pairs and RSA through the device layer against the virtual token:
// generation with the public key read back, export, signatures and blocks
// crossing OpenSSL both ways, the external-key sequences byte for byte, and
// the export of a whole key pair with and without the card's private
// exponent.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "DeviceKeyKit.h"
#include "crypto/AlgID.h"

namespace devtest {
namespace {

using vtkit::kPriExch;
using vtkit::kPriSign;
using vtkit::kPubExch;
using vtkit::kPubSign;
using vtkit::Ossl;
using vtkit::SRsaParts;

// A heap buffer of exactly n bytes, so that a write past it shows under the
// address sanitizer.
struct SExact {
  explicit SExact(size_t n) : p(new uint8_t[n]), len(static_cast<uint32_t>(n)) {
    memset(p.get(), 0xA5, n);
  }
  Bytes Get(uint32_t n) const { return Bytes(p.get(), p.get() + n); }
  std::unique_ptr<uint8_t[]> p;
  uint32_t len;
};

// A block below every modulus of the size.
Bytes Block(size_t k) {
  Bytes b = vtkit::RandomBytes(k);
  b[0] = 0x00;
  return b;
}

class DeviceRsaTest : public DeviceKeyTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  uint32_t AlgId() const { return GetParam() == 1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048; }
  size_t K() const { return GetParam() / 8; }

  // GenAsymKeyPair into the signature files; the exported form back.
  Bytes Generate(uint16_t wPub = kPubSign, uint16_t wPri = kPriSign) {
    uint8_t* pb = nullptr;
    uint32_t ulLen = 0;
    EXPECT_EQ(m_dev->GenAsymKeyPair(AlgId(), wPub, wPri, &pb, &ulLen), QVR_OK);
    Bytes out = pb != nullptr ? Bytes(pb, pb + ulLen) : Bytes();
    m_dev->FreeBuffer(&pb);
    EXPECT_EQ(pb, nullptr);
    return out;
  }
  // The OpenSSL public key of an exported RSA form: 'n' 2-byte length n, 'e' 00 04 e.
  Ossl<EVP_PKEY> KeyOfExport(const Bytes& exported) {
    return vtkit::RsaPublicKey(Slice(exported, 3, K()), Slice(exported, 6 + K(), 4));
  }
  // The card's form of an OpenSSL public key, as the external-key commands take it.
  static Bytes ExternalForm(const SRsaParts& r) { return vtkit::RsaPublicForm(r); }
};

INSTANTIATE_TEST_SUITE_P(Sizes, DeviceRsaTest, ::testing::Values(1024u, 2048u),
                         [](const auto& p) { return "Rsa" + std::to_string(p.param); });

TEST_P(DeviceRsaTest, GeneratedPairExportsAndSignsForOpenSsl) {
  const Bytes exported = Generate();
  ASSERT_EQ(exported.size(), K() + 10);
  const Bytes itemHead = {0x6E, static_cast<uint8_t>(K() >> 8), static_cast<uint8_t>(K() & 0xFF)};
  EXPECT_EQ(Slice(exported, 0, 3), itemHead);
  EXPECT_EQ(Slice(exported, 3 + K(), 3), (Bytes{0x65, 0x00, 0x04}));
  // Private fid first in the command, with the long time mode of its size.
  const auto trace = m_card.GetTrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0].command, HexBytes(GetParam() == 1024 ? "80 CE 01 00 05 00 2F 12 2F 32"
                                                          : "80 CE 01 00 05 01 2F 12 2F 32"));
  EXPECT_EQ(trace[0].dwTimeMode, GetParam() == 1024 ? 0x02000002u : 0x02000003u);

  // ExportPublicKey reads the same form back.
  SExact out(266);
  uint32_t ulLen = out.len;
  ASSERT_EQ(m_dev->ExportPublicKey(kPubSign, out.p.get(), &ulLen), QVR_OK);
  EXPECT_EQ(out.Get(ulLen), exported);

  auto key = KeyOfExport(exported);
  const Bytes hash = vtkit::Digest(EVP_sha256(), {'m', 's', 'g'});
  const Bytes block = vtkit::Pkcs1Sha256Block(hash, K());
  m_card.ClearTrace();
  Bytes sig(K());
  uint32_t ulSig = 0;
  ASSERT_EQ(m_dev->RSASignData(kPriSign, block.data(), K(), nullptr, &ulSig), QVR_OK);
  EXPECT_EQ(ulSig, K());
  ulSig = static_cast<uint32_t>(sig.size());
  ASSERT_EQ(m_dev->RSASignData(kPriSign, block.data(), K(), sig.data(), &ulSig), QVR_OK);
  EXPECT_TRUE(vtkit::OpenSslVerifySha256(key.get(), hash, sig));
  // Our own verification of the card's signature, with the key in the command.
  const Bytes ext = Cat({{0x6E, static_cast<uint8_t>(K() & 0xFF)},
                         Slice(exported, 3, K()),
                         {0x65, 0x04},
                         Slice(exported, 6 + K(), 4)});
  EXPECT_EQ(m_dev->VerifySign(ext.data(), static_cast<uint32_t>(ext.size()), block.data(),
                              static_cast<uint32_t>(block.size()), sig.data(), ulSig),
            QVR_OK);
  EXPECT_EQ(m_dev->VerifyWithKeyFile(kPubSign, block.data(), static_cast<uint32_t>(block.size()),
                                     sig.data(), ulSig),
            QVR_OK);
}

TEST_P(DeviceRsaTest, OpenSslSignaturesVerifyThroughTheCard) {
  const SRsaParts r = vtkit::OpenSslRsa(GetParam());
  m_keys.WriteRsaPair(kPriExch, r);
  const Bytes hash = vtkit::Digest(EVP_sha256(), {'d', 'o', 'c'});
  const Bytes block = vtkit::Pkcs1Sha256Block(hash, K());
  const Bytes sig = vtkit::RsaRaw(r.pkey.get(), block, true);
  const Bytes ext = ExternalForm(r);
  const auto extLen = static_cast<uint32_t>(ext.size());
  const auto k = static_cast<uint32_t>(K());

  EXPECT_EQ(m_dev->VerifySign(ext.data(), extLen, block.data(), k, sig.data(), k), QVR_OK);
  Bytes wrong = block;
  wrong.back() ^= 0x01;
  EXPECT_EQ(m_dev->VerifySign(ext.data(), extLen, wrong.data(), k, sig.data(), k),
            QVR_VERIFY_FAILED);
  // An empty expected value would pass any signature.
  EXPECT_EQ(m_dev->VerifySign(ext.data(), extLen, block.data(), 0, sig.data(), k),
            QVR_INVALID_PARAM);

  // The key file binds its answer to the data as well.
  EXPECT_EQ(m_dev->VerifyWithKeyFile(kPubExch, block.data(), k, sig.data(), k), QVR_OK);
  EXPECT_EQ(m_dev->VerifyWithKeyFile(kPubExch, wrong.data(), k, sig.data(), k), QVR_VERIFY_FAILED);
  EXPECT_EQ(m_dev->VerifyWithKeyFile(kPubExch, block.data(), k, sig.data(), 192),
            QVR_NOT_SUPPORTED);

  Bytes recovered(K());
  uint32_t ulLen = 0;
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->RSAVerify(ext.data(), extLen, sig.data(), k, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, k);
  EXPECT_TRUE(m_card.GetTrace().empty());
  ulLen = k - 1;
  EXPECT_EQ(m_dev->RSAVerify(ext.data(), extLen, sig.data(), k, recovered.data(), &ulLen),
            QVR_BUFFER_TOO_SMALL);
  ulLen = k;
  ASSERT_EQ(m_dev->RSAVerify(ext.data(), extLen, sig.data(), k, recovered.data(), &ulLen), QVR_OK);
  EXPECT_EQ(recovered, block);

  // And the card's signature with that key verifies in OpenSSL.
  Bytes cardSig(K());
  ulLen = k;
  ASSERT_EQ(m_dev->RSASignData(kPriExch, block.data(), k, cardSig.data(), &ulLen), QVR_OK);
  EXPECT_EQ(cardSig, sig);
}

TEST_P(DeviceRsaTest, BlocksRoundTripWithOpenSslBothWays) {
  const SRsaParts r = vtkit::OpenSslRsa(GetParam());
  m_keys.WriteRsaPair(kPriExch, r);
  const auto k = static_cast<uint32_t>(K());
  const Bytes m = Block(K());

  // The card's public operation, undone by OpenSSL's private one.
  Bytes c(K());
  uint32_t ulLen = k;
  ASSERT_EQ(m_dev->AsymEncrypt(kPubExch, m.data(), k, c.data(), &ulLen, 1), QVR_OK);
  EXPECT_EQ(vtkit::RsaRaw(r.pkey.get(), c, true), m);
  ulLen = k;
  ASSERT_EQ(m_dev->RSAKeyFileOperation(kPubExch, m.data(), k, c.data(), &ulLen), QVR_OK);
  EXPECT_EQ(vtkit::RsaRaw(r.pkey.get(), c, true), m);
  // OpenSSL's public operation, undone by the card's private one.
  const Bytes c2 = vtkit::RsaRaw(r.pkey.get(), m, false);
  Bytes back(K());
  ulLen = k;
  ASSERT_EQ(m_dev->AsymDecrypt(kPriExch, c2.data(), k, back.data(), &ulLen, 1), QVR_OK);
  EXPECT_EQ(back, m);

  // The same with the keys in the commands.
  const Bytes pub = ExternalForm(r);
  ASSERT_EQ(m_dev->ExtRSAPubKeyOperation(pub.data(), static_cast<uint32_t>(pub.size()), m.data(), k,
                                         c.data(), k),
            QVR_OK);
  EXPECT_EQ(c, c2);
  const Bytes pri = vtkit::RsaCrtForm(r);
  ASSERT_EQ(m_dev->ExtRSAPriKeyOperation(pri.data(), static_cast<uint32_t>(pri.size()), c2.data(),
                                         k, back.data(), k),
            QVR_OK);
  EXPECT_EQ(back, m);
  EXPECT_EQ(m_dev->ExtRSAPriKeyOperation(pri.data(), static_cast<uint32_t>(pri.size()), c2.data(),
                                         k, back.data(), k - 1),
            QVR_BUFFER_TOO_SMALL);
}

TEST_P(DeviceRsaTest, WholeKeyPairExportIsConsistentWithAndWithoutTheCardsExponent) {
  const uint32_t ulBits = GetParam();
  const uint32_t ulPairLen = ulBits == 1024 ? 596 : 1172;
  uint32_t ulLen = 0;
  ASSERT_EQ(m_dev->GenExtRSAKey(ulBits, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, ulPairLen);
  EXPECT_TRUE(m_card.GetTrace().empty());

  for (bool bCardGivesD : {true, false}) {
    SCOPED_TRACE(bCardGivesD ? "card hands out d" : "card keeps d (6A86)");
    SetKnob(&vtoken::SCardKnobs::bExportPrivateExponent, bCardGivesD);
    m_card.ClearTrace();
    SExact out(ulPairLen);
    ulLen = out.len;
    ASSERT_EQ(m_dev->GenExtRSAKey(ulBits, out.p.get(), &ulLen), QVR_OK);
    ASSERT_EQ(ulLen, ulPairLen);
    const auto trace = m_card.GetTrace();
    ASSERT_EQ(trace.size(), 8u);
    for (uint8_t i = 0; i < 8; ++i) {
      EXPECT_EQ(trace[i].command,
                (Bytes{0x80, 0xCE, 0x00, i, 0x01, static_cast<uint8_t>(ulBits == 1024 ? 0 : 1)}));
    }

    // Items: n, d, p, q, dp, dq, qinv, e with one-byte lengths (00 = 256).
    const Bytes pair = out.Get(ulLen);
    const size_t k = ulBits / 8, h = k / 2;
    const char tags[] = {'n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e'};
    const size_t lens[] = {k, k, h, h, h, h, h, 4};
    Bytes v[8];
    size_t at = 0;
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(pair[at], tags[i]) << i;
      ASSERT_EQ(pair[at + 1], lens[i] & 0xFF) << i;
      v[i] = Slice(pair, at + 2, lens[i]);
      at += 2 + lens[i];
    }
    // n = p q and d e = 1 mod lcm(p - 1, q - 1), checked with OpenSSL.
    Ossl<BN_CTX> ctx(BN_CTX_new());
    auto n = vtkit::Bn(v[0]), d = vtkit::Bn(v[1]), p = vtkit::Bn(v[2]), q = vtkit::Bn(v[3]);
    auto e = vtkit::Bn(v[7]);
    Ossl<BIGNUM> pq(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get())), g(BN_new()),
        lambda(BN_new()), de(BN_new());
    ASSERT_EQ(BN_mul(pq.get(), p.get(), q.get(), ctx.get()), 1);
    EXPECT_EQ(BN_cmp(pq.get(), n.get()), 0);
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mul(lambda.get(), p1.get(), q1.get(), ctx.get());
    BN_gcd(g.get(), p1.get(), q1.get(), ctx.get());
    BN_div(lambda.get(), nullptr, lambda.get(), g.get(), ctx.get());
    BN_mod_mul(de.get(), d.get(), e.get(), lambda.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(de.get()));
    // And the pair works: OpenSSL's public operation undone with d.
    const Bytes m = Block(k);
    Ossl<BIGNUM> c(BN_new()), back(BN_new());
    BN_mod_exp(c.get(), vtkit::Bn(m).get(), e.get(), n.get(), ctx.get());
    BN_mod_exp(back.get(), c.get(), d.get(), n.get(), ctx.get());
    EXPECT_EQ(vtkit::BnBytes(back.get(), k), m);
  }
}

TEST_F(DeviceKeyTest, WholeKeyPairExportRefusesWhatDoesNotAddUp) {
  SetKnob(&vtoken::SCardKnobs::bExportPrivateExponent, false);
  SExact out(1172);
  uint32_t ulLen = 595;
  EXPECT_EQ(m_dev->GenExtRSAKey(1024, out.p.get(), &ulLen), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulLen, 595u);
  EXPECT_EQ(m_dev->GenExtRSAKey(1536, out.p.get(), &ulLen), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->GenExtRSAKey(1024, out.p.get(), nullptr), QVR_INVALID_PARAM);

  // d cannot be computed from a prime of the wrong length: no key with d
  // left zero is handed out.
  m_card.AddInjection(Answer("80 CE 00 02", 0x9000, Cat({{'p', 0x3F}, Bytes(63, 0x55)})));
  ulLen = out.len;
  EXPECT_EQ(m_dev->GenExtRSAKey(1024, out.p.get(), &ulLen), QVR_DATA_ERROR);
  // Items that would overrun the collection.
  m_card.AddInjection(Answer("80 CE 00", 0x9000, Bytes(300, 0x66), 1, 8));
  ulLen = out.len;
  EXPECT_EQ(m_dev->GenExtRSAKey(2048, out.p.get(), &ulLen), QVR_DATA_ERROR);
  EXPECT_EQ(ulLen, out.len);
  // A refusal of another item ends the export with the card's answer.
  m_card.ClearInjections();
  m_card.AddInjection(Answer("80 CE 00 03", 0x6A86));
  EXPECT_EQ(m_dev->GenExtRSAKey(1024, out.p.get(), &ulLen), 0xC0006A86u);
}

// ---------------------------------------------------------------------------
// Command sequences

class DeviceRsaCommandTest : public DeviceKeyTest {};

TEST_F(DeviceRsaCommandTest, SigningChainsTheBlockAfterChoosingTheFile) {
  const Bytes block = Block(256);
  Bytes sig(256);
  uint32_t ulLen = 256;
  // The card has no key in the file: only the choice is sent.
  EXPECT_EQ(m_dev->RSASignData(kPriSign, block.data(), 256, sig.data(), &ulLen), QVR_KEY_NOT_FOUND);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{HexBytes("80 CA 02 00 02 2F 12")}));

  const SRsaParts r = vtkit::OpenSslRsa(2048);
  m_keys.WriteRsaPair(kPriExch, r);
  m_card.AddInjection(Answer("80 CA 00 02", 0x9000, Bytes(256, 0x5A)));
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->RSASignData(kPriExch, block.data(), 256, sig.data(), &ulLen), QVR_OK);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{
                            HexBytes("80 CA 02 00 02 2F 11"),
                            Cat({HexBytes("80 CA 00 00 80"), Slice(block, 0, 128)}),
                            Cat({HexBytes("80 CA 00 01 80"), Slice(block, 128, 128)}),
                            HexBytes("80 CA 00 02 00"),
                        }));
  EXPECT_EQ(sig, Bytes(256, 0x5A));
  // A reply larger than the caller's buffer is refused, not cut.
  ulLen = 255;
  EXPECT_EQ(m_dev->RSASignData(kPriExch, block.data(), 256, sig.data(), &ulLen),
            QVR_BUFFER_TOO_SMALL);
  // Without data the card signs the value it holds.
  m_card.ClearTrace();
  ulLen = 256;
  m_dev->RSASignData(kPriExch, nullptr, 0, sig.data(), &ulLen);
  EXPECT_EQ(Commands(),
            (std::vector<Bytes>{HexBytes("80 CA 02 00 02 2F 11"), HexBytes("80 CA 03 00 00")}));
  // A block of another size is refused before anything goes out.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->RSASignData(kPriExch, block.data(), 200, sig.data(), &ulLen), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(DeviceRsaCommandTest, ExternalKeySequencesByteForByte) {
  m_card.AddInjection(Answer("80 C6 01 02", 0x9000, Bytes(128, 0x11), 1, 100));
  m_card.AddInjection(Answer("80 CA 00 02", 0x9000, Bytes(256, 0x22), 1, 100));
  m_card.AddInjection(Answer("80 CA 80 02", 0x9000, {}, 1, 100));  // no key form: never parsed
  const Bytes key136 = Counting(136), key40 = Counting(40, 0x80), key330 = Counting(330, 3);
  const Bytes d128 = Counting(128, 0x40), d256 = Counting(256, 0x50);
  Bytes out(256);

  // 136 bytes of key: one whole piece, then the rest; 128 bytes of data:
  // one piece and an empty last command.
  ASSERT_EQ(m_dev->ExtRSAPubKeyOperation(key136.data(), 136, d128.data(), 128, out.data(), 128),
            QVR_OK);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{
                            Cat({HexBytes("80 C6 80 00 80"), Slice(key136, 0, 128)}),
                            Cat({HexBytes("80 C6 80 02 08"), Slice(key136, 128, 8)}),
                            Cat({HexBytes("80 C6 01 00 80"), d128}),
                            HexBytes("80 C6 01 02 00"),
                        }));
  EXPECT_EQ(Slice(out, 0, 128), Bytes(128, 0x11));

  // A key under 128 bytes: all of it, then an empty last piece.
  m_card.ClearTrace();
  uint32_t ulLen = 256;
  m_dev->RSAVerify(key40.data(), 40, d128.data(), 128, out.data(), &ulLen);
  const auto cmds = Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], Cat({HexBytes("80 C6 80 00 28"), key40}));
  EXPECT_EQ(cmds[1], HexBytes("80 C6 80 02 00"));

  // The private key form and 256 bytes of data: 80 CA, the data's two halves.
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->ExtRSAPriKeyOperation(key330.data(), 330, d256.data(), 256, out.data(), 256),
            QVR_OK);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{
                            Cat({HexBytes("80 CA 80 00 80"), Slice(key330, 0, 128)}),
                            Cat({HexBytes("80 CA 80 01 80"), Slice(key330, 128, 128)}),
                            Cat({HexBytes("80 CA 80 02 4A"), Slice(key330, 256, 74)}),
                            Cat({HexBytes("80 CA 00 00 80"), Slice(d256, 0, 128)}),
                            Cat({HexBytes("80 CA 00 02 80"), Slice(d256, 128, 128)}),
                        }));
  EXPECT_EQ(out, Bytes(256, 0x22));

  // Data of another length is refused before anything is sent; a result of
  // another length than the data is not handed over as one.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->ExtRSAPubKeyOperation(key136.data(), 136, d256.data(), 200, out.data(), 256),
            QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->VerifySign(key136.data(), 136, d128.data(), 128, d128.data(), 129),
            QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(m_dev->ExtRSAPubKeyOperation(key136.data(), 136, d256.data(), 256, out.data(), 256),
            QVR_DATA_ERROR);
}

TEST_F(DeviceRsaCommandTest, LastPieceAnswersMapAsTheOperationSays) {
  const Bytes key = Counting(136), d = Counting(128);
  Bytes out(256);
  uint32_t ulLen = 256;
  m_card.AddInjection(Answer("80 C6 01 02", 0x6985));
  EXPECT_EQ(m_dev->ExtRSAPubKeyOperation(key.data(), 136, d.data(), 128, out.data(), 256),
            QVR_DATA_ERROR);
  m_card.AddInjection(Answer("80 C6 80 00", 0x6985));
  EXPECT_EQ(m_dev->ExtRSAPubKeyOperation(key.data(), 136, d.data(), 128, out.data(), 256),
            0xC0006985u);

  // File operations: a missing key on the choice, a refused last piece.
  m_card.AddInjection(Answer("80 C6 00 00 02", 0x6985));
  EXPECT_EQ(m_dev->AsymEncrypt(kPubExch, d.data(), 128, out.data(), &ulLen, 1), QVR_KEY_NOT_FOUND);
  m_card.AddInjection(Answer("80 C6 00 00 02", 0x9000));
  m_card.AddInjection(Answer("80 C6 00 02", 0x6985));
  EXPECT_EQ(m_dev->AsymEncrypt(kPubExch, d.data(), 128, out.data(), &ulLen, 1), QVR_DATA_ERROR);
  m_card.AddInjection(Answer("80 CA 02 00", 0x9000));
  m_card.AddInjection(Answer("80 CA 00 02", 0x6985));
  EXPECT_EQ(m_dev->AsymDecrypt(kPriExch, d.data(), 128, out.data(), &ulLen, 1), QVR_KEY_NOT_FOUND);

  // The argument checks that come first, as the callers know them.
  EXPECT_EQ(m_dev->AsymEncrypt(kPubExch, nullptr, 128, out.data(), &ulLen, 1), QVR_INVALID_HANDLE);
  EXPECT_EQ(m_dev->AsymEncrypt(kPubExch, d.data(), 0, out.data(), &ulLen, 1), QVR_INVALID_HANDLE);
  EXPECT_EQ(m_dev->AsymDecrypt(kPriExch, d.data(), 128, nullptr, &ulLen, 1), QVR_INVALID_HANDLE);
}

TEST_F(DeviceRsaCommandTest, KeyFileOperationsInOneCommand) {
  const Bytes d = Counting(40);
  const struct {
    uint32_t bPublic;
    uint32_t ulAlgId;
    const char* szHead;
  } cases[] = {
      {1, QV_ALG_RSA1024, "80 C6 80 00 2A 2F 31"},
      {0, QV_ALG_RSA2048, "80 CA 81 00 2A 2F 31"},
      {1, QV_ALG_SM2, "80 EA 00 00 2A 2F 31"},
      {0, QV_ALG_SM2, "80 E8 81 00 2A 2F 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szHead);
    m_card.ClearTrace();
    m_dev->AsymKeyOperation(c.bPublic, c.ulAlgId, 0x2F31, d.data(), 40);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{Cat({HexBytes(c.szHead), d})}));
  }
  m_card.ClearTrace();
  const Bytes big(254);
  EXPECT_EQ(m_dev->AsymKeyOperation(1, QV_ALG_SM2, 0x2F31, big.data(), 254), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->AsymKeyOperation(1, QV_ALG_SM4, 0x2F31, d.data(), 40), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->AsymKeyOperation(1, QV_ALG_SM2, 0x2F31, d.data(), 0), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
}

// ---------------------------------------------------------------------------
// Public-key files

TEST_F(DeviceRsaCommandTest, PublicKeyFilesOnlyInTheirThreeForms) {
  const vtkit::SSm2Key sm2 = vtkit::NewSm2Key();
  m_keys.WritePublic(kPubExch, vtkit::Sm2PublicForm(sm2.xy));
  SExact out(266);
  uint32_t ulLen = out.len;
  ASSERT_EQ(m_dev->ExportPublicKey(kPubExch, out.p.get(), &ulLen), QVR_OK);
  EXPECT_EQ(
      out.Get(ulLen),
      Cat({{0x78, 0x00, 0x20}, Slice(sm2.xy, 0, 32), {0x79, 0x00, 0x20}, Slice(sm2.xy, 32, 32)}));
  ulLen = 69;
  EXPECT_EQ(m_dev->ExportPublicKey(kPubExch, out.p.get(), &ulLen), QVR_BUFFER_TOO_SMALL);

  // A file never written reads as zeros: its length byte says 264 bytes of
  // items, which two 256-byte items would overrun. Also a length byte of
  // another form, and items that do not end where the form does.
  const struct {
    const char* szWhat;
    Bytes content;
  } bad[] = {
      {"zeros", Bytes(1024, 0x00)},
      {"length byte 40", Cat({{0x6E, 0x40}, Bytes(1022, 0x01)})},
      {"x item of 33", Cat({{0x78, 0x20}, Bytes(32, 1), {0x79, 0x21}, Bytes(988, 2)})},
      {"three items", Cat({{0x78, 0x20},
                           Bytes(32, 1),
                           {0x79, 0x10},
                           Bytes(16, 2),
                           {0x7A, 0x0E},
                           Bytes(14, 3),
                           Bytes(956, 0)})},
      {"rsa e item running past", Cat({{0x6E, 0x80}, Bytes(128, 7), {0x65, 0x05}, Bytes(892, 1)})},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.szWhat);
    m_keys.WritePublic(kPubExch, b.content);
    ulLen = out.len;
    EXPECT_EQ(m_dev->ExportPublicKey(kPubExch, out.p.get(), &ulLen), QVR_KEY_NOT_LOADED);
    EXPECT_EQ(ulLen, out.len);
    uint8_t* pb = nullptr;
    ulLen = 0;
    m_card.ClearInjections();
    m_card.AddInjection(Answer("80 CE 01 00", 0x9000));
    EXPECT_EQ(m_dev->GenAsymKeyPair(QV_ALG_SM2, kPubExch, kPriExch, &pb, &ulLen),
              QVR_KEY_NOT_LOADED);
    EXPECT_EQ(pb, nullptr);
  }
  m_card.ClearInjections();
  EXPECT_EQ(m_dev->GenAsymKeyPair(QV_ALG_SM4, kPubExch, kPriExch, nullptr, &ulLen),
            QVR_INVALID_PARAM);
}

}  // namespace
}  // namespace devtest
