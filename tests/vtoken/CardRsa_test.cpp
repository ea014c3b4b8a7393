// RSA on the virtual token: key pairs generated into key files and read out
// item by item, the key-file forms the library writes, the private and
// public block operations with key files and with external keys, each
// checked against OpenSSL.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "CardKeyKit.h"

namespace {

using namespace vtkit;

class CardRsa : public ::testing::TestWithParam<unsigned> {
 protected:
  unsigned Bits() const { return GetParam(); }
  size_t K() const { return GetParam() / 8; }
  uint8_t Code() const { return GetParam() == 1024 ? 0x00 : 0x01; }

  // The private operation of the selected file's key on a block.
  uint16_t SignWithFile(uint16_t fid, const Bytes& block) {
    const uint16_t sw = c.Send(Apdu(0x80, 0xCA, 0x02, 0x00, Be16(fid)));
    return sw != 0x9000 ? sw : c.Chain(0x80, 0xCA, 0x00, block);
  }
  uint16_t PublicWithFile(uint16_t fid, const Bytes& block) {
    const uint16_t sw = c.Send(Apdu(0x80, 0xC6, 0x00, 0x00, Be16(fid)));
    return sw != 0x9000 ? sw : c.Chain(0x80, 0xC6, 0x00, block);
  }
  // A block below every modulus of the size: the top byte is 0.
  Bytes Block() const {
    Bytes b = RandomBytes(K());
    b[0] = 0x00;
    return b;
  }

  SKeyCard c;
};

INSTANTIATE_TEST_SUITE_P(Sizes, CardRsa, ::testing::Values(1024u, 2048u),
                         [](const auto& p) { return "Rsa" + std::to_string(p.param); });

TEST_P(CardRsa, GeneratedPairSignsForOpenSslAndSurvivesTheImage) {
  // Private fid first, as the library sends it.
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCE, 0x01, 0x00, Cat({{Code()}, Be16(kPriSign), Be16(kPubSign)}))),
            0x9000);
  const Bytes pub = c.File(kPubSign);
  ASSERT_EQ(pub[0], 0x6E);
  ASSERT_EQ(pub[1], K() & 0xFF);
  EXPECT_EQ(Slice(pub, 2 + K(), 6), (Bytes{0x65, 0x04, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(Slice(pub, 8 + K(), 16), Bytes(16, 0));
  // The private file holds the form with n and e (466 or 914 bytes).
  const Bytes pri = c.File(kPriSign);
  const size_t h = K() / 2;
  EXPECT_EQ(pri[0], 0x70);
  EXPECT_EQ(pri[5 * (h + 2)], 0x6E);
  EXPECT_EQ(Slice(pri, 5 * (h + 2), K() + 8), Slice(pub, 0, K() + 8));
  EXPECT_EQ(pri[5 * (h + 2) + K() + 8], 0x00);

  const Bytes n = Slice(pub, 2, K()), e = Slice(pub, 4 + K(), 4);
  auto key = RsaPublicKey(n, e);
  const Bytes hash = Digest(EVP_sha256(), {'m', 's', 'g'});
  ASSERT_EQ(SignWithFile(kPriSign, Pkcs1Sha256Block(hash, K())), 0x9000);
  EXPECT_TRUE(OpenSslVerifySha256(key.get(), hash, c.Out()));

  // The keys live in the image: a saved and reloaded card signs alike.
  char path[] = "/tmp/qvt-rsa-image-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(c.card.SaveImage(path), QVR_OK);
  vtoken::CCard reloaded;
  ASSERT_EQ(reloaded.LoadImage(path), QVR_OK);
  std::remove(path);
  SCardDriver r(reloaded);
  ASSERT_EQ(r.Select(kKeyApp), 0x9000);
  ASSERT_EQ(r.Verify(kKeyUser, 0), 0x9000);
  ASSERT_EQ(r.Send(Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriSign))), 0x9000);
  const Bytes block = Pkcs1Sha256Block(hash, K());
  ASSERT_EQ(r.Send(Apdu(0x80, 0xCA, 0x00, 0x00, Slice(block, 0, 128))), 0x9000);
  if (K() == 256) {
    ASSERT_EQ(r.Send(Apdu(0x80, 0xCA, 0x00, 0x01, Slice(block, 128, 128))), 0x9000);
  }
  ASSERT_EQ(r.Send({0x80, 0xCA, 0x00, 0x02, 0x00}), 0x9000);
  EXPECT_TRUE(OpenSslVerifySha256(key.get(), hash, r.Out()));
}

TEST_P(CardRsa, GeneratedPairRoundTripsWithOpenSsl) {
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCE, 0x01, 0x00, Cat({{Code()}, Be16(kPriExch), Be16(kPubExch)}))),
            0x9000);
  const Bytes pub = c.File(kPubExch);
  auto key = RsaPublicKey(Slice(pub, 2, K()), Slice(pub, 4 + K(), 4));
  const Bytes m = Block();

  // OpenSSL's public operation, undone by the card's private one.
  ASSERT_EQ(SignWithFile(kPriExch, RsaRaw(key.get(), m, false)), 0x9000);
  EXPECT_EQ(c.Out(), m);
  // The card's public operation through the key file equals OpenSSL's.
  ASSERT_EQ(PublicWithFile(kPubExch, m), 0x9000);
  EXPECT_EQ(c.Out(), RsaRaw(key.get(), m, false));
  // The key-file operation of the other form: 80 C6 01 00 80, then
  // 80 C6 01 02 with Lc (n + 128) mod 256.
  ASSERT_EQ(c.Send(Apdu(0x80, 0xC6, 0x00, 0x00, Be16(kPubExch))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xC6, 0x01, 0x00, Slice(m, 0, 128))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xC6, 0x01, 0x02, Slice(m, 128, K() - 128))), 0x9000);
  EXPECT_EQ(c.Out(), RsaRaw(key.get(), m, false));
  // Verification with the key file sends its pieces with class byte 8C.
  ASSERT_EQ(c.Send(Apdu(0x80, 0xC6, 0x00, 0x00, Be16(kPubExch))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x8C, 0xC6, 0x01, 0x00, Slice(m, 0, 128))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x8C, 0xC6, 0x01, 0x02, Slice(m, 128, K() - 128))), 0x9000);
  EXPECT_EQ(c.Out(), RsaRaw(key.get(), m, false));
}

// The private-key forms that reach the card: the CRT-only form of the SKF
// import (n rebuilt, e from the public file, or no e at all) and the core's
// form with n and e.
TEST_P(CardRsa, EveryPrivateFormOperatesLikeOpenSsl) {
  const SRsaParts r = OpenSslRsa(Bits());
  struct SCase {
    const char* name;
    Bytes privateForm;
    bool bPublicFile;
  } cases[] = {
      {"crt-only with public file", RsaCrtForm(r), true},
      {"crt-only alone", RsaCrtForm(r), false},
      {"core form", RsaCoreForm(r), false},
  };
  EXPECT_EQ(RsaCrtForm(r).size(), K() == 128 ? 330u : 650u);
  EXPECT_EQ(RsaCoreForm(r).size(), K() == 128 ? 466u : 914u);
  for (const SCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    SKeyCard card;
    if (tc.bPublicFile) card.WritePublic(kPubExch, RsaPublicForm(r));
    card.WritePrivate(kPriExch, tc.privateForm);
    const Bytes m = Block();
    ASSERT_EQ(card.Send(Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriExch))), 0x9000);
    ASSERT_EQ(card.Chain(0x80, 0xCA, 0x00, m), 0x9000);
    EXPECT_EQ(card.Out(), RsaRaw(r.pkey.get(), m, true));
  }
}

// The external-key sequences, byte for byte as the library sends them.
TEST_P(CardRsa, ExternalKeysRunLikeOpenSsl) {
  const SRsaParts r = OpenSslRsa(Bits());
  const Bytes pubKey = RsaPublicForm(r);
  const Bytes m = Block();
  // The public key in 128-byte pieces, the rest with 80 C6 80 02.
  ASSERT_EQ(c.Chain(0x80, 0xC6, 0x80, pubKey), 0x9000);
  EXPECT_TRUE(c.Out().empty());
  // The data: 01 00 80 then 01 02 00 (128 bytes) or 01 02 80 (256 bytes).
  ASSERT_EQ(c.Send(Apdu(0x80, 0xC6, 0x01, 0x00, Slice(m, 0, 128))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xC6, 0x01, 0x02, Slice(m, 128, K() - 128))), 0x9000);
  EXPECT_EQ(c.Out(), RsaRaw(r.pkey.get(), m, false));
  // Verifying an OpenSSL signature: the key is still chosen, the card
  // recovers the PKCS#1 block.
  const Bytes hash = Digest(EVP_sha256(), m);
  Bytes sig(K());
  {
    Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, r.pkey.get(), nullptr));
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()), 1);
  }
  ASSERT_EQ(c.Send(Apdu(0x80, 0xC6, 0x01, 0x00, Slice(sig, 0, 128))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xC6, 0x01, 0x02, Slice(sig, 128, K() - 128))), 0x9000);
  EXPECT_EQ(c.Out(), Pkcs1Sha256Block(hash, K()));

  // The private key in its CRT form, then the data with 80 CA 00 00 / 00 02.
  ASSERT_EQ(c.Chain(0x80, 0xCA, 0x80, RsaCrtForm(r)), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x00, 0x00, Slice(m, 0, 128))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x00, 0x02, Slice(m, 128, K() - 128))), 0x9000);
  EXPECT_EQ(c.Out(), RsaRaw(r.pkey.get(), m, true));
}

TEST_P(CardRsa, ExportedItemsFormAConsistentKey) {
  const size_t k = K(), h = k / 2;
  const uint8_t tags[8] = {'n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e'};
  const size_t sizes[8] = {k, k, h, h, h, h, h, 4};
  for (bool bWithD : {true, false}) {
    SCOPED_TRACE(bWithD ? "card hands out d" : "card keeps d");
    c.card.SetExportPrivateExponent(bWithD);
    Bytes all;
    Bytes items[8];
    for (uint8_t i = 0; i < 8; ++i) {
      const uint16_t sw = c.Send(Apdu(0x80, 0xCE, 0x00, i, {Code()}));
      if (i == 1 && !bWithD) {
        EXPECT_EQ(sw, 0x6A86);
        continue;
      }
      ASSERT_EQ(sw, 0x9000) << int(i);
      const Bytes item = c.Out();
      ASSERT_EQ(item.size(), 2 + sizes[i]);
      EXPECT_EQ(item[0], tags[i]);
      EXPECT_EQ(item[1], sizes[i] & 0xFF);
      items[i] = Slice(item, 2, sizes[i]);
      all.insert(all.end(), item.begin(), item.end());
    }
    EXPECT_EQ(all.size() + (bWithD ? 0 : 2 + k), k == 128 ? 596u : 1172u);

    Ossl<BN_CTX> ctx(BN_CTX_new());
    auto n = Bn(items[0]), p = Bn(items[2]), q = Bn(items[3]), e = Bn(items[7]);
    Ossl<BIGNUM> pq(BN_new()), p1(BN_new()), q1(BN_new()), t(BN_new());
    BN_mul(pq.get(), p.get(), q.get(), ctx.get());
    EXPECT_EQ(BN_cmp(pq.get(), n.get()), 0);
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    // d·e ≡ 1 modulo p-1 and q-1 (so modulo λ) when the card hands d out.
    if (bWithD) {
      auto d = Bn(items[1]);
      BN_mod_mul(t.get(), d.get(), e.get(), p1.get(), ctx.get());
      EXPECT_TRUE(BN_is_one(t.get()));
      BN_mod_mul(t.get(), d.get(), e.get(), q1.get(), ctx.get());
      EXPECT_TRUE(BN_is_one(t.get()));
    }
    Ossl<BIGNUM> dpe(BN_new());
    BN_mod_mul(dpe.get(), Bn(items[4]).get(), e.get(), p1.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(dpe.get()));
    BN_mod_mul(dpe.get(), Bn(items[5]).get(), e.get(), q1.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(dpe.get()));
    BN_mod_mul(t.get(), Bn(items[6]).get(), q.get(), p.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(t.get()));
  }
  // Items 1 to 7 read the last pair of the same size only.
  const uint8_t other = Code() == 0x00 ? 0x01 : 0x00;
  EXPECT_EQ(c.Send(Apdu(0x80, 0xCE, 0x00, 0x03, {other})), 0x6985);
  EXPECT_EQ(c.Send(Apdu(0x80, 0xCE, 0x00, 0x08, {Code()})), 0x6A86);
}

// Refusals, on a 1024-bit pair: each answers its status word and runs nothing.
TEST(CardRsaRefusals, EachAnswersItsStatusWord) {
  SKeyCard c;
  const SRsaParts r = OpenSslRsa(1024);
  c.WritePublic(kPubExch, RsaPublicForm(r));
  c.WritePrivate(kPriExch, RsaCrtForm(r));
  const Bytes big = Cat({Bytes{0xFF}, Bytes(127, 0xFF)});  // above n
  Bytes small = RandomBytes(128);
  small[0] = 0;

  struct SStep {
    const char* name;
    Bytes cmd;
    uint16_t sw;
  };
  const SStep steps[] = {
      {"no key chosen yet", Apdu(0x80, 0xCA, 0x00, 0x02, {}), 0x6985},
      {"missing private file", Apdu(0x80, 0xCA, 0x02, 0x00, Be16(0x2F13)), 0x6985},
      {"empty private file", Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriSign)), 0x6985},
      {"public file as private", Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPubExch)), 0x6985},
      {"empty public file", Apdu(0x80, 0xC6, 0x00, 0x00, Be16(kPubSign)), 0x6985},
      {"select", Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriExch)), 0x9000},
      {"piece before the first", Apdu(0x80, 0xCA, 0x00, 0x01, small), 0x6985},
      {"first piece", Apdu(0x80, 0xCA, 0x00, 0x00, big), 0x9000},
      {"block above n", Apdu(0x80, 0xCA, 0x00, 0x02, {}), 0x6A80},
      {"first piece again", Apdu(0x80, 0xCA, 0x00, 0x00, Slice(small, 0, 100)), 0x9000},
      {"short block", Apdu(0x80, 0xCA, 0x00, 0x02, {}), 0x6700},
      {"public select", Apdu(0x80, 0xC6, 0x00, 0x00, Be16(kPubExch)), 0x9000},
      {"public first piece", Apdu(0x80, 0xC6, 0x00, 0x00, big), 0x9000},
      {"public block above n", Apdu(0x80, 0xC6, 0x00, 0x02, {}), 0x6985},
      {"bad generation code",
       Apdu(0x80, 0xCE, 0x01, 0x00, Cat({{0x02}, Be16(kPriSign), Be16(kPubSign)})), 0x6A80},
      {"generation into missing files",
       Apdu(0x80, 0xCE, 0x01, 0x00, Cat({{0x00}, Be16(0x2F19), Be16(0x2F39)})), 0x6A82},
      {"generation into swapped files",
       Apdu(0x80, 0xCE, 0x01, 0x00, Cat({{0x00}, Be16(kPubSign), Be16(kPriSign)})), 0x6985},
      {"export item before any pair", Apdu(0x80, 0xCE, 0x00, 0x02, {0x00}), 0x6985},
  };
  for (const SStep& s : steps) EXPECT_EQ(c.Send(s.cmd), s.sw) << s.name;
  EXPECT_EQ(c.File(kPriSign), Bytes(1024, 0));
}

TEST(CardRsaRefusals, PrivateKeysNeedTheLoginWhenChosenAndWhenRun) {
  SKeyCard c;
  const SRsaParts r = OpenSslRsa(1024);
  c.WritePrivate(kPriExch, RsaCrtForm(r));
  Bytes m = RandomBytes(128);
  m[0] = 0;
  // Chosen under the login, run after 80 C2 cleared it.
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriExch))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x00, 0x00, m)), 0x9000);
  ASSERT_EQ(c.Send({0x80, 0xC2, 0x00, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(c.Send({0x80, 0xCA, 0x00, 0x02, 0x00}), 0x6982);
  EXPECT_EQ(c.Send(Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriExch))), 0x6982);
  EXPECT_EQ(c.Send(Apdu(0x80, 0xCE, 0x01, 0x00, Cat({{0x00}, Be16(kPriSign), Be16(kPubSign)}))),
            0x6982);
  // A DF selection drops the chosen key with the login.
  ASSERT_EQ(c.d.Verify(kKeyUser, 0), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriExch))), 0x9000);
  ASSERT_EQ(c.d.Select(kKeyApp), 0x9000);
  ASSERT_EQ(c.d.Verify(kKeyUser, 0), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x00, 0x00, m)), 0x9000);
  EXPECT_EQ(c.Send({0x80, 0xCA, 0x00, 0x02, 0x00}), 0x6985);
  // Without strict checks no login is needed; external keys never need one.
  c.card.SetStrictAccess(false);
  ASSERT_EQ(c.Send({0x80, 0xC2, 0x00, 0x00, 0x00}), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriExch))), 0x9000);
  ASSERT_EQ(c.Chain(0x80, 0xCA, 0x00, m), 0x9000);
  EXPECT_EQ(c.Out(), RsaRaw(r.pkey.get(), m, true));
}

TEST(CardRsaRefusals, PublicFileTooSmallForTheKeyWritesNothing) {
  SKeyCard c;
  ASSERT_EQ(c.d.CreateEF(c.gen, 0x00, 0x2F33, 100, {0xF0, 0xF0, 0x21, 0x00}), 0x9000);
  ASSERT_EQ(c.d.CreateEF(c.gen, 0x04, 0x2F13, 1024, {0xEF, 0xF2, 0x22, 0xF0}, true), 0x9000);
  EXPECT_EQ(c.Send(Apdu(0x80, 0xCE, 0x01, 0x00, Cat({{0x00}, Be16(0x2F13), Be16(0x2F33)}))),
            0x6A84);
  EXPECT_EQ(c.File(0x2F13), Bytes(1024, 0));
  EXPECT_EQ(c.File(0x2F33), Bytes(100, 0));
}

}  // namespace
