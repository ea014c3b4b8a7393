// SM2 on the virtual token: key pairs, signatures both ways with OpenSSL
// (Z for the default ID computed here), encryption and decryption crossed
// with OpenSSL's SM2 (its DER ciphertext converted to the card's orders),
// and the GM/T 0003.3 key agreement between two cards and against an
// OpenSSL-based computation of either side.

#include <gtest/gtest.h>

#include "CardKeyKit.h"

namespace {

using namespace vtkit;

// A card with an SM2 signature pair generated on it.
class CardEcc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(c.Send(Apdu(0x80, 0xCE, 0x01, 0x00, Cat({{0x80}, Be16(kPriSign), Be16(kPubSign)}))),
              0x9000);
    const Bytes pub = c.File(kPubSign);
    ASSERT_EQ(Slice(pub, 0, 2), (Bytes{0x78, 0x20}));
    ASSERT_EQ(Slice(pub, 34, 2), (Bytes{0x79, 0x20}));
    ASSERT_EQ(Slice(pub, 68, 16), Bytes(16, 0));
    xy = Cat({Slice(pub, 2, 32), Slice(pub, 36, 32)});
    const Bytes pri = c.File(kPriSign);
    ASSERT_EQ(Slice(pri, 0, 2), (Bytes{0x64, 0x20}));
    ASSERT_EQ(Slice(pri, 34, 16), Bytes(16, 0));
  }

  SKeyCard c;
  Bytes xy;
};

TEST_F(CardEcc, CardSignaturesVerifyInOpenSslInBothForms) {
  const Bytes msg = {'a', 'b', 'c'};
  const Bytes e = Sm2E(xy, msg);
  ASSERT_EQ(c.Send(Apdu(0x00, 0xCB, 0x01, 0x00, Cat({Be16(kPriSign), e}))), 0x9000);
  ASSERT_EQ(c.Out().size(), 64u);
  EXPECT_TRUE(OpenSslSm2Verify(xy, msg, c.Out()));
  EXPECT_FALSE(OpenSslSm2Verify(xy, {'a', 'b', 'd'}, c.Out()));

  // The 80 CA form: select, an empty first piece, e in the last.
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x02, 0x00, Be16(kPriSign))), 0x9000);
  ASSERT_EQ(c.Send({0x80, 0xCA, 0x00, 0x00, 0x00}), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x00, 0x02, e)), 0x9000);
  EXPECT_TRUE(OpenSslSm2Verify(xy, msg, c.Out()));

  // An external key: 80 CA 82 00 00, 80 CA 82 02 22 64 20 d, then e.
  const SSm2Key ext = NewSm2Key();
  ASSERT_EQ(c.Send({0x80, 0xCA, 0x82, 0x00, 0x00}), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x82, 0x02, Sm2PrivateForm(ext.d))), 0x9000);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xCA, 0x00, 0x00, Sm2E(ext.xy, msg))), 0x9000);
  ASSERT_EQ(c.Send({0x80, 0xCA, 0x00, 0x02, 0x00}), 0x9000);
  EXPECT_TRUE(OpenSslSm2Verify(ext.xy, msg, c.Out()));
}

TEST_F(CardEcc, OneCommandFormCanBeTurnedOff) {
  c.card.SetEccSignOneCommand(false);
  const Bytes e = Sm2E(xy, {'x'});
  EXPECT_EQ(c.Send(Apdu(0x00, 0xCB, 0x01, 0x00, Cat({Be16(kPriSign), e}))), 0x6D00);
  // Refusals of the one-command form when it is served.
  c.card.SetEccSignOneCommand(true);
  EXPECT_EQ(c.Send(Apdu(0x00, 0xCB, 0x01, 0x00, Cat({Be16(kPriExch), e}))), 0x6985);
  EXPECT_EQ(c.Send(Apdu(0x00, 0xCB, 0x01, 0x00, Cat({Be16(kPriSign), Slice(e, 0, 31)}))), 0x6700);
  ASSERT_EQ(c.Send({0x80, 0xC2, 0x00, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(c.Send(Apdu(0x00, 0xCB, 0x01, 0x00, Cat({Be16(kPriSign), e}))), 0x6982);
}

TEST_F(CardEcc, OpenSslSignaturesVerifyOnTheCard) {
  const SSm2Key k = NewSm2Key();
  const Bytes msg = RandomBytes(100);
  Bytes rs = OpenSslSm2Sign(k, msg);
  const Bytes e = Sm2E(k.xy, msg);
  const Bytes key = Sm2PublicForm(k.xy);
  EXPECT_EQ(c.Send(Apdu(0x80, 0xE6, 0x80, 0x00, Cat({key, e, rs}))), 0x9000);
  rs[63] ^= 0x01;
  EXPECT_EQ(c.Send(Apdu(0x80, 0xE6, 0x80, 0x00, Cat({key, e, rs}))), 0x6A80);
  // Another key, a point off the curve, a short command.
  rs[63] ^= 0x01;
  EXPECT_EQ(c.Send(Apdu(0x80, 0xE6, 0x80, 0x00, Cat({Sm2PublicForm(xy), e, rs}))), 0x6A80);
  Bytes off = key;
  off[67] ^= 0x01;
  EXPECT_EQ(c.Send(Apdu(0x80, 0xE6, 0x80, 0x00, Cat({off, e, rs}))), 0x6A80);
  EXPECT_EQ(c.Send(Apdu(0x80, 0xE6, 0x80, 0x00, Cat({key, e}))), 0x6700);
}

class CardEccCipher : public CardEcc, public ::testing::WithParamInterface<size_t> {};

INSTANTIATE_TEST_SUITE_P(Lengths, CardEccCipher, ::testing::Values(1, 20, 127, 128, 200, 256),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param); });

TEST_P(CardEccCipher, EncryptionCrossesOpenSsl) {
  const Bytes m = RandomBytes(GetParam());
  // The card encrypts to an external key: C1 || C2 || C3, which OpenSSL
  // decrypts once turned into its DER form.
  const SSm2Key k = NewSm2Key();
  ASSERT_EQ(c.Send(Apdu(0x80, 0xEA, 0x00, 0x00, Sm2PublicForm(k.xy))), 0x9000);
  EXPECT_TRUE(c.Out().empty());
  ASSERT_EQ(c.Continue(0x80, 0xEA, 0x00, m), 0x9000);
  const Bytes out = c.Out();
  ASSERT_EQ(out.size(), 96 + m.size());
  const SSm2Cipher fromCard = {Slice(out, 0, 64), Slice(out, 64 + m.size(), 32),
                               Slice(out, 64, m.size())};
  EXPECT_EQ(OpenSslSm2Decrypt(k, fromCard), m);

  // OpenSSL encrypts to the card's key; the card takes fid C1 C3, then C2.
  const SSm2Cipher toCard = OpenSslSm2Encrypt(xy, m);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xE8, 0x00, 0x00, Cat({Be16(kPriSign), toCard.c1, toCard.c3}))),
            0x9000);
  ASSERT_EQ(c.Continue(0x80, 0xE8, 0x00, toCard.c2), 0x9000);
  EXPECT_EQ(c.Out(), m);

  // An external d: 80 E8 81 00 82 64 20 d C1 C3, then C2 as before.
  const SSm2Cipher toExt = OpenSslSm2Encrypt(k.xy, m);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xE8, 0x81, 0x00, Cat({Sm2PrivateForm(k.d), toExt.c1, toExt.c3}))),
            0x9000);
  ASSERT_EQ(c.Continue(0x80, 0xE8, 0x00, toExt.c2), 0x9000);
  EXPECT_EQ(c.Out(), m);

  // A key file of the card, and its one-command forms (while they fit a
  // short command).
  if (m.size() <= 150) {
    ASSERT_EQ(c.Send(Apdu(0x80, 0xEA, 0x00, 0x00, Cat({Be16(kPubSign), m}))), 0x9000);
    const Bytes once = c.Out();
    ASSERT_EQ(once.size(), 96 + m.size());
    const SSm2Cipher own = {Slice(once, 0, 64), Slice(once, 64 + m.size(), 32),
                            Slice(once, 64, m.size())};
    ASSERT_EQ(c.Send(Apdu(0x80, 0xE8, 0x00, 0x00, Cat({Be16(kPriSign), own.c1, own.c3, own.c2}))),
              0x9000);
    EXPECT_EQ(c.Out(), m);
  }
}

TEST_F(CardEcc, DecryptionRefusesWhatDoesNotCheckOut) {
  const Bytes m = RandomBytes(40);
  const SSm2Cipher good = OpenSslSm2Encrypt(xy, m);
  auto decrypt = [this](const SSm2Cipher& ct) {
    const uint16_t sw = c.Send(Apdu(0x80, 0xE8, 0x00, 0x00, Cat({Be16(kPriSign), ct.c1, ct.c3})));
    return sw != 0x9000 ? sw : c.Continue(0x80, 0xE8, 0x00, ct.c2);
  };
  SSm2Cipher badHash = good;
  badHash.c3[0] ^= 0x01;
  EXPECT_EQ(decrypt(badHash), 0x6A80);
  SSm2Cipher badText = good;
  badText.c2[5] ^= 0x01;
  EXPECT_EQ(decrypt(badText), 0x6A80);
  SSm2Cipher offCurve = good;
  offCurve.c1[63] ^= 0x01;
  EXPECT_EQ(decrypt(offCurve), 0x6A80);
  // A piece without a first command, and the wrong key.
  EXPECT_EQ(c.Send(Apdu(0x80, 0xE8, 0x00, 0x02, good.c2)), 0x6985);
  EXPECT_EQ(c.Send(Apdu(0x80, 0xE8, 0x00, 0x00, Cat({Be16(kPriExch), good.c1, good.c3}))), 0x6985);
  // The login is checked at the first command and again at the last.
  ASSERT_EQ(c.Send(Apdu(0x80, 0xE8, 0x00, 0x00, Cat({Be16(kPriSign), good.c1, good.c3}))), 0x9000);
  ASSERT_EQ(c.Send({0x80, 0xC2, 0x00, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(c.Send(Apdu(0x80, 0xE8, 0x00, 0x02, good.c2)), 0x6982);
  EXPECT_EQ(decrypt(good), 0x6982);
  ASSERT_EQ(c.d.Verify(kKeyUser, 0), 0x9000);
  EXPECT_EQ(decrypt(good), 0x9000);
  EXPECT_EQ(c.Out(), m);
}

TEST_F(CardEcc, RejectedLastEncryptPiecesAnswer6A80ThenRecover) {
  const SSm2Key k = NewSm2Key();
  const Bytes m = RandomBytes(30);
  c.card.RejectEccEncryptLast(2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.Send(Apdu(0x80, 0xEA, 0x00, 0x00, Sm2PublicForm(k.xy))), 0x9000);
    const uint16_t sw = c.Send(Apdu(0x80, 0xEA, 0x00, 0x02, m));
    EXPECT_EQ(sw, i < 2 ? 0x6A80 : 0x9000) << i;
  }
  const Bytes out = c.Out();
  EXPECT_EQ(OpenSslSm2Decrypt(k, {Slice(out, 0, 64), Slice(out, 94, 32), Slice(out, 64, 30)}), m);
  // Nothing to encrypt, or too much.
  ASSERT_EQ(c.Send(Apdu(0x80, 0xEA, 0x00, 0x00, Sm2PublicForm(k.xy))), 0x9000);
  EXPECT_EQ(c.Send({0x80, 0xEA, 0x00, 0x02, 0x00}), 0x6700);
  ASSERT_EQ(c.Send(Apdu(0x80, 0xEA, 0x00, 0x00, Sm2PublicForm(k.xy))), 0x9000);
  EXPECT_EQ(c.Continue(0x80, 0xEA, 0x00, RandomBytes(257)), 0x6700);
}

// ---- Key agreement --------------------------------------------------------

// The GM/T 0003.3 computation of one side, written here on OpenSSL's EC
// primitives: x̄ = 2^127 + (x mod 2^127), t = d + x̄(own R)·r mod n,
// S = t·(P' + x̄(R')·R'), K = KDF(xS || yS || ZA || ZB, klen).
Bytes AgreedKey(const SSm2Key& own, const SSm2Key& eph, const Bytes& peerP, const Bytes& peerR,
                const Bytes& za, const Bytes& zb, size_t klen) {
  auto g = Sm2Group();
  Ossl<BN_CTX> ctx(BN_CTX_new());
  auto xbar = [](const Bytes& point) {
    Ossl<BIGNUM> x = Bn(Slice(point, 0, 32));
    BN_mask_bits(x.get(), 127);
    BN_set_bit(x.get(), 127);
    return x;
  };
  Ossl<BIGNUM> t(BN_new());
  BN_mod_mul(t.get(), xbar(eph.xy).get(), Bn(eph.d).get(), EC_GROUP_get0_order(g.get()), ctx.get());
  BN_mod_add(t.get(), t.get(), Bn(own.d).get(), EC_GROUP_get0_order(g.get()), ctx.get());
  Ossl<EC_POINT> q(EC_POINT_new(g.get()));
  EC_POINT_mul(g.get(), q.get(), nullptr, PointOf(g.get(), peerR).get(), xbar(peerR).get(),
               ctx.get());
  EC_POINT_add(g.get(), q.get(), q.get(), PointOf(g.get(), peerP).get(), ctx.get());
  EC_POINT_mul(g.get(), q.get(), nullptr, q.get(), t.get(), ctx.get());
  const Bytes z = Cat({PointBytes(g.get(), q.get()), za, zb});
  Bytes k;
  for (uint32_t ct = 1; k.size() < klen; ++ct) {
    const Bytes block = Digest(
        EVP_sm3(), Cat({z, {0, 0, static_cast<uint8_t>(ct >> 8), static_cast<uint8_t>(ct)}}));
    k.insert(k.end(), block.begin(), block.end());
  }
  k.resize(klen);
  return k;
}

Bytes Ids(const Bytes& idInit, const Bytes& idResp) {
  return Cat({{static_cast<uint8_t>(idInit.size())},
              idInit,
              {static_cast<uint8_t>(idResp.size())},
              idResp});
}

class CardAgreement : public ::testing::TestWithParam<uint8_t> {
 protected:
  // Each card gets a known exchange pair, written the way the SKF import
  // writes it.
  void SetUp() override {
    for (auto [card, key] : {std::pair{&a, &keyA}, std::pair{&b, &keyB}}) {
      *key = NewSm2Key();
      card->WritePublic(kPubExch, Sm2PublicForm(key->xy));
      card->WritePrivate(kPriExch, Sm2PrivateForm(key->d));
    }
  }
  Bytes Tail() const { return Cat({Be16(kPubExch), Be16(kPriExch), {GetParam()}, Ids(idA, idB)}); }

  SKeyCard a, b;
  SSm2Key keyA, keyB;
  const Bytes idA = {'a', 'l', 'i', 'c', 'e', '@', 'q', 'v'};
  const Bytes idB = kDefaultId;
};

INSTANTIATE_TEST_SUITE_P(KeyLengths, CardAgreement, ::testing::Values(16, 48),
                         [](const auto& p) { return "Klen" + std::to_string(p.param); });

TEST_P(CardAgreement, TwoCardsAgreeOnTheKeyOfTheStandard) {
  const size_t klen = GetParam();
  ASSERT_EQ(a.Send({0x00, 0xC7, 0x00, 0x00, 0x00}), 0x9000);
  ASSERT_EQ(a.Out().size(), 96u);
  const Bytes ra = Slice(a.Out(), 0, 64), v = Slice(a.Out(), 64, 32);

  ASSERT_EQ(b.Send(Apdu(0x00, 0xC8, 0x00, 0x00, Cat({keyA.xy, ra, Tail()}))), 0x9000);
  ASSERT_EQ(b.Out().size(), 65 + klen);
  const Bytes rb = Slice(b.Out(), 0, 64);
  EXPECT_EQ(b.Out()[64], klen);
  const Bytes kb = Slice(b.Out(), 65, klen);

  ASSERT_EQ(a.Send(Apdu(0x00, 0xC9, 0x00, 0x00, Cat({keyB.xy, rb, v, Tail()}))), 0x9000);
  ASSERT_EQ(a.Out().size(), 1 + klen);
  EXPECT_EQ(a.Out()[0], klen);
  EXPECT_EQ(Slice(a.Out(), 1, klen), kb);
  // A state serves once.
  EXPECT_EQ(a.Send(Apdu(0x00, 0xC9, 0x00, 0x00, Cat({keyB.xy, rb, v, Tail()}))), 0x6985);
}

TEST_P(CardAgreement, EachCardSideMatchesTheComputationHere) {
  const size_t klen = GetParam();
  const Bytes za = Sm2Z(idA, keyA.xy), zb = Sm2Z(idB, keyB.xy);

  // Card B responds to an initiator played here.
  const SSm2Key ephA = NewSm2Key();
  ASSERT_EQ(b.Send(Apdu(0x00, 0xC8, 0x00, 0x00, Cat({keyA.xy, ephA.xy, Tail()}))), 0x9000);
  const Bytes rb = Slice(b.Out(), 0, 64);
  EXPECT_EQ(Slice(b.Out(), 65, klen), AgreedKey(keyA, ephA, keyB.xy, rb, za, zb, klen));

  // Card A initiates against a responder played here.
  ASSERT_EQ(a.Send({0x00, 0xC7, 0x00, 0x00, 0x00}), 0x9000);
  const Bytes ra = Slice(a.Out(), 0, 64), v = Slice(a.Out(), 64, 32);
  const SSm2Key ephB = NewSm2Key();
  ASSERT_EQ(a.Send(Apdu(0x00, 0xC9, 0x00, 0x00, Cat({keyB.xy, ephB.xy, v, Tail()}))), 0x9000);
  EXPECT_EQ(Slice(a.Out(), 1, klen), AgreedKey(keyB, ephB, keyA.xy, ra, za, zb, klen));
}

TEST(CardAgreementRefusals, EachAnswersItsStatusWord) {
  SKeyCard a;
  const SSm2Key own = NewSm2Key(), peer = NewSm2Key(), eph = NewSm2Key();
  a.WritePublic(kPubExch, Sm2PublicForm(own.xy));
  a.WritePrivate(kPriExch, Sm2PrivateForm(own.d));
  const Bytes tail = Cat({Be16(kPubExch), Be16(kPriExch), {16}, Ids({'i'}, {'r'})});
  Bytes offCurve = eph.xy;
  offCurve[63] ^= 0x01;
  ASSERT_EQ(a.Send({0x00, 0xC7, 0x00, 0x00, 0x00}), 0x9000);
  const Bytes v = Slice(a.Out(), 64, 32);
  struct SStep {
    const char* name;
    Bytes cmd;
    uint16_t sw;
  };
  const SStep steps[] = {
      {"IDs longer than said", Apdu(0x00, 0xC8, 0x00, 0x00, Cat({peer.xy, eph.xy, tail, {0}})),
       0x6700},
      {"no key length",
       Apdu(0x00, 0xC8, 0x00, 0x00,
            Cat({peer.xy, eph.xy, Be16(kPubExch), Be16(kPriExch), {0}, Ids({'i'}, {'r'})})),
       0x6A80},
      {"point off the curve", Apdu(0x00, 0xC8, 0x00, 0x00, Cat({peer.xy, offCurve, tail})), 0x6A80},
      {"no key in the files",
       Apdu(0x00, 0xC8, 0x00, 0x00,
            Cat({peer.xy, eph.xy, Be16(kPubSign), Be16(kPriSign), {16}, Ids({'i'}, {'r'})})),
       0x6985},
      {"unknown state", Apdu(0x00, 0xC9, 0x00, 0x00, Cat({peer.xy, eph.xy, Bytes(32, 7), tail})),
       0x6985},
      {"known state", Apdu(0x00, 0xC9, 0x00, 0x00, Cat({peer.xy, eph.xy, v, tail})), 0x9000},
      {"P1P2", {0x00, 0xC7, 0x01, 0x00, 0x00}, 0x6A86},
  };
  for (const SStep& s : steps) EXPECT_EQ(a.Send(s.cmd), s.sw) << s.name;
  ASSERT_EQ(a.Send({0x80, 0xC2, 0x00, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(a.Send(Apdu(0x00, 0xC8, 0x00, 0x00, Cat({peer.xy, eph.xy, tail}))), 0x6982);
}

}  // namespace
