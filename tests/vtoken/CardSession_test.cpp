// Session keys on the virtual token: the plain import under the transport
// key, the three slots, ECB and CBC contexts across chunked commands (with
// and without the key id in P2), the OFB stream of 80 BC, the card digest,
// and the commands the card only checks.

#include <gtest/gtest.h>

#include "CardKeyKit.h"

namespace {

using namespace vtkit;

// 80 A0 01 00 Lc code E, E = 3DES2-ECB(K112, n || key || 80 00..).
Bytes ImportCommand(const Bytes& k112, uint8_t code, const Bytes& key) {
  Bytes b = Cat({{static_cast<uint8_t>(key.size())}, key, {0x80}});
  while (b.size() % 8 != 0) b.push_back(0x00);
  return Apdu(0x80, 0xA0, 0x01, 0x00, Cat({{code}, Des3(k112, b)}));
}

// A command with the extended length field 00 hi lo, as 80 A2 sends data
// above 240 bytes.
Bytes ExtendedApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
  return Cat({{cla, ins, p1, p2, 0x00}, Be16(static_cast<uint16_t>(data.size())), data});
}

class CardSessionKeys : public ::testing::Test {
 protected:
  CardSessionKeys() : d(card) {
    const auto seeds = card.GetImage().SeedKeys();
    k112.assign(seeds.k112.begin(), seeds.k112.end());
  }
  uint16_t Import(uint8_t code, const Bytes& key, uint16_t& id) {
    const uint16_t sw = d.Send(ImportCommand(k112, code, key));
    if (sw == 0x9000) {
      EXPECT_EQ(d.Out().size(), 2u);
      id = static_cast<uint16_t>(d.Out()[0] << 8 | d.Out()[1]);
    }
    return sw;
  }
  uint16_t Init(uint16_t id, bool bDecrypt, const Bytes* iv) {
    Bytes data = Cat({Be16(id),
                      {static_cast<uint8_t>(bDecrypt ? 1 : 0)},
                      {static_cast<uint8_t>(iv != nullptr ? 1 : 0)}});
    if (iv != nullptr) data = Cat({data, *iv});
    data.push_back(0x00);
    return d.Send(Apdu(0x80, 0xA2, 0x80, 0x00, data));
  }
  // The data in chunks of at most 1536 bytes, with the key-id form; the
  // replies joined.
  Bytes Run(uint16_t id, const Bytes& data, bool bKeyIdForm = true) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += 1536) {
      const Bytes chunk = Slice(data, at, std::min<size_t>(1536, data.size() - at));
      const uint8_t p1 = bKeyIdForm ? 0x81 : 0x01;
      const uint8_t p2 = bKeyIdForm ? static_cast<uint8_t>(id) : 0x00;
      const Bytes cmd = chunk.size() > 240 ? ExtendedApdu(0x80, 0xA2, p1, p2, chunk)
                                           : Apdu(0x80, 0xA2, p1, p2, chunk);
      EXPECT_EQ(d.Send(cmd), 0x9000);
      EXPECT_EQ(d.Out().size(), chunk.size());
      out = Cat({out, d.Out()});
    }
    return out;
  }

  vtoken::CCard card;
  SCardDriver d;
  Bytes k112;
};

// The card's ciphers with a published description, against OpenSSL; single
// DES is checked as triple-DES with three equal keys.
struct SCipherCase {
  const char* name;
  uint8_t code;
  size_t keyLen;
  size_t block;
  const EVP_CIPHER* (*ecb)();
  const EVP_CIPHER* (*cbc)();
};

class CardSessionCiphers : public CardSessionKeys,
                           public ::testing::WithParamInterface<SCipherCase> {};

INSTANTIATE_TEST_SUITE_P(
    Ciphers, CardSessionCiphers,
    ::testing::Values(SCipherCase{"DES", 0x00, 8, 8, EVP_des_ede3_ecb, EVP_des_ede3_cbc},
                      SCipherCase{"TDES2", 0x01, 16, 8, EVP_des_ede_ecb, EVP_des_ede_cbc},
                      SCipherCase{"TDES3", 0x02, 24, 8, EVP_des_ede3_ecb, EVP_des_ede3_cbc},
                      SCipherCase{"SM4", 0x06, 16, 16, EVP_sm4_ecb, EVP_sm4_cbc}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_P(CardSessionCiphers, EcbAndCbcEqualOpenSslAcrossChunks) {
  const SCipherCase& tc = GetParam();
  const Bytes key = RandomBytes(tc.keyLen);
  const Bytes oracleKey = tc.code == 0x00 ? Cat({key, key, key}) : key;
  uint16_t id = 0xFFFF;
  ASSERT_EQ(Import(tc.code, key, id), 0x9000);
  EXPECT_EQ(id, 0u);
  // 1536 and 1504 bytes, both with the extended length field.
  const Bytes plain = RandomBytes(3040);

  ASSERT_EQ(Init(id, false, nullptr), 0x9000);
  const Bytes ecb = Run(id, plain);
  EXPECT_EQ(ecb, Cipher(tc.ecb(), oracleKey, nullptr, plain, true));
  ASSERT_EQ(Init(id, true, nullptr), 0x9000);
  EXPECT_EQ(Run(id, ecb, false), plain);

  // CBC keeps its chaining value from one command to the next.
  const Bytes iv = RandomBytes(tc.block);
  ASSERT_EQ(Init(id, false, &iv), 0x9000);
  const Bytes cbc = Run(id, plain);
  EXPECT_EQ(cbc, Cipher(tc.cbc(), oracleKey, &iv, plain, true));
  ASSERT_EQ(Init(id, true, &iv), 0x9000);
  EXPECT_EQ(Run(id, cbc), plain);
  // Small pieces too: the chain does not care where the commands split.
  ASSERT_EQ(Init(id, true, &iv), 0x9000);
  Bytes pieces;
  for (size_t at = 0; at < 96; at += 2 * tc.block) {
    ASSERT_EQ(
        d.Send(Apdu(0x80, 0xA2, 0x81, static_cast<uint8_t>(id), Slice(cbc, at, 2 * tc.block))),
        0x9000);
    pieces = Cat({pieces, d.Out()});
  }
  EXPECT_EQ(pieces, Slice(plain, 0, 96));
}

// SSF33 (03), SM1 (05) and the cipher of code 04 have stand-ins: only round
// trips count, and no two codes may give the same cipher.
TEST_F(CardSessionKeys, StandInCiphersRoundTripAndDifferByCode) {
  const Bytes key = RandomBytes(16), plain = RandomBytes(64), iv = RandomBytes(16);
  Bytes seen[3];
  for (uint8_t code : {0x03, 0x04, 0x05}) {
    SCOPED_TRACE(int(code));
    uint16_t id = 0;
    ASSERT_EQ(Import(code, key, id), 0x9000);
    ASSERT_EQ(Init(id, false, nullptr), 0x9000);
    const Bytes ecb = Run(id, plain);
    EXPECT_NE(Slice(ecb, 0, 16), Slice(plain, 0, 16));
    seen[code - 3] = ecb;
    ASSERT_EQ(Init(id, true, nullptr), 0x9000);
    EXPECT_EQ(Run(id, ecb), plain);
    ASSERT_EQ(Init(id, false, &iv), 0x9000);
    const Bytes cbc = Run(id, plain);
    ASSERT_EQ(Init(id, true, &iv), 0x9000);
    EXPECT_EQ(Run(id, cbc), plain);
    ASSERT_EQ(d.Send(Apdu(0x80, 0xA0, 0x80, 0x00, Be16(id))), 0x9000);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
}

TEST_F(CardSessionKeys, KeyIdFormCanBeTurnedOff) {
  uint16_t id = 0;
  const Bytes key = RandomBytes(16), plain = RandomBytes(32);
  ASSERT_EQ(Import(0x06, key, id), 0x9000);
  ASSERT_EQ(Init(id, false, nullptr), 0x9000);
  card.SetCryptDataWithKeyId(false);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xA2, 0x81, static_cast<uint8_t>(id), plain)), 0x6A86);
  EXPECT_EQ(Run(id, plain, false), Sm4(key, plain));
  card.SetCryptDataWithKeyId(true);
  // The key id form names the context's key.
  EXPECT_EQ(d.Send(Apdu(0x80, 0xA2, 0x81, 0x02, plain)), 0x6A88);
  // Data of no whole block, and a context without init.
  EXPECT_EQ(d.Send(Apdu(0x80, 0xA2, 0x01, 0x00, Slice(plain, 0, 24))), 0x6700);
  ASSERT_EQ(d.Send(Apdu(0x80, 0xA0, 0x80, 0x00, Be16(id))), 0x9000);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xA2, 0x01, 0x00, plain)), 0x6985);
}

TEST_F(CardSessionKeys, OfbKeepsItsRegisterAcrossCommands) {
  uint16_t id = 0;
  const Bytes key = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(192 + 64);
  ASSERT_EQ(Import(0x06, key, id), 0x9000);
  // P2 01 before any IV has no register to go on from.
  EXPECT_EQ(d.Send(Apdu(0x80, 0xBC, 0x20, 0x01, Cat({Be16(id), Slice(plain, 0, 16)}))), 0x6985);
  const Bytes expect = Cipher(EVP_sm4_ofb(), key, &iv, plain, true);
  for (uint8_t p1 : {0x20, 0x21}) {
    const Bytes& in = p1 == 0x20 ? plain : expect;
    const Bytes& want = p1 == 0x20 ? expect : plain;
    ASSERT_EQ(d.Send(Apdu(0x80, 0xBC, p1, 0x00, Cat({Be16(id), iv, Slice(in, 0, 192)}))), 0x9000);
    Bytes out = d.Out();
    ASSERT_EQ(d.Send(Apdu(0x80, 0xBC, p1, 0x01, Cat({Be16(id), Slice(in, 192, 48)}))), 0x9000);
    out = Cat({out, d.Out()});
    ASSERT_EQ(d.Send(Apdu(0x80, 0xBC, p1, 0x01, Cat({Be16(id), Slice(in, 240, 16)}))), 0x9000);
    out = Cat({out, d.Out()});
    EXPECT_EQ(out, want);
  }
  // Whole 16-byte blocks only, and keys of a 16-byte block only.
  EXPECT_EQ(d.Send(Apdu(0x80, 0xBC, 0x20, 0x01, Cat({Be16(id), Slice(plain, 0, 24)}))), 0x6700);
  uint16_t desId = 0;
  ASSERT_EQ(Import(0x01, RandomBytes(16), desId), 0x9000);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xBC, 0x20, 0x00, Cat({Be16(desId), iv, Slice(plain, 0, 16)}))),
            0x6A80);
}

TEST_F(CardSessionKeys, ThreeSlotsAndDestroyingFreesOne) {
  uint16_t ids[3] = {};
  for (uint16_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Import(0x06, RandomBytes(16), ids[i]), 0x9000);
    EXPECT_EQ(ids[i], i);
  }
  uint16_t extra = 0;
  EXPECT_EQ(Import(0x06, RandomBytes(16), extra), 0x6A84);
  ASSERT_EQ(d.Send(Apdu(0x80, 0xA0, 0x80, 0x00, Be16(1))), 0x9000);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xA0, 0x80, 0x00, Be16(1))), 0x6A88);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xA0, 0x80, 0x00, Be16(7))), 0x6A88);
  EXPECT_EQ(Init(1, false, nullptr), 0x6A88);
  const Bytes key = RandomBytes(16);
  ASSERT_EQ(Import(0x06, key, extra), 0x9000);
  EXPECT_EQ(extra, 1u);
  ASSERT_EQ(Init(1, false, nullptr), 0x9000);
  EXPECT_EQ(Run(1, Bytes(16, 0x5A)), Sm4(key, Bytes(16, 0x5A)));
  // Session keys do not outlive a reset.
  card.Reset();
  EXPECT_EQ(Init(0, false, nullptr), 0x6A88);
  EXPECT_EQ(Import(0x06, RandomBytes(16), extra), 0x9000);
  EXPECT_EQ(extra, 0u);
}

TEST_F(CardSessionKeys, ImportRefusesMalformedBlocks) {
  const Bytes key = RandomBytes(16);
  auto send = [this](uint8_t code, Bytes block) {
    return d.Send(Apdu(0x80, 0xA0, 0x01, 0x00, Cat({{code}, Des3(k112, block)})));
  };
  const Bytes good = Cat({{0x10}, key, {0x80}, Bytes(6, 0)});
  Bytes badLen = good;
  badLen[0] = 0x08;
  Bytes badPad = good;
  badPad[17] = 0x81;
  Bytes badTail = good;
  badTail[23] = 0x01;
  EXPECT_EQ(send(0x06, badLen), 0x6A80);
  EXPECT_EQ(send(0x06, badPad), 0x6A80);
  EXPECT_EQ(send(0x06, badTail), 0x6A80);
  EXPECT_EQ(send(0x00, good), 0x6A80);  // DES wants 8 key bytes
  EXPECT_EQ(send(0x07, good), 0x6A80);  // no such code
  EXPECT_EQ(d.Send(Apdu(0x80, 0xA0, 0x01, 0x00, Cat({{0x06}, Bytes(20, 0)}))), 0x6700);
  // Another transport key is another block.
  EXPECT_EQ(d.Send(ImportCommand(Bytes(16, 0x11), 0x06, key)), 0x6A80);
  EXPECT_EQ(send(0x06, good), 0x9000);
}

struct SDigestCase {
  const char* name;
  uint8_t p1;
  const EVP_MD* (*md)();
};

class CardDigest : public ::testing::TestWithParam<SDigestCase> {};

INSTANTIATE_TEST_SUITE_P(Hashes, CardDigest,
                         ::testing::Values(SDigestCase{"SHA1", 0x00, EVP_sha1},
                                           SDigestCase{"SHA256", 0x10, EVP_sha256},
                                           SDigestCase{"SM3", 0x40, EVP_sm3}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(CardDigest, EqualsOpenSsl) {
  vtoken::CCard card;
  SCardDriver d(card);
  const uint8_t p1 = GetParam().p1;
  const Bytes data = RandomBytes(300);
  // Init, two parts of 128 bytes, the last 44 with the final command.
  ASSERT_EQ(d.Send({0x80, 0xC0, p1, 0x00, 0x00}), 0x9000);
  ASSERT_EQ(d.Send(Apdu(0x80, 0xC0, p1, 0x01, Slice(data, 0, 128))), 0x9000);
  ASSERT_EQ(d.Send(Apdu(0x80, 0xC0, p1, 0x01, Slice(data, 128, 128))), 0x9000);
  ASSERT_EQ(d.Send(Apdu(0x80, 0xC0, p1, 0x02, Slice(data, 256, 44))), 0x9000);
  EXPECT_EQ(d.Out(), Digest(GetParam().md(), data));
  // A final with no data, and then no context left.
  ASSERT_EQ(d.Send({0x80, 0xC0, p1, 0x00, 0x00}), 0x9000);
  ASSERT_EQ(d.Send({0x80, 0xC0, p1, 0x02, 0x00}), 0x9000);
  EXPECT_EQ(d.Out(), Digest(GetParam().md(), {}));
  EXPECT_EQ(d.Send({0x80, 0xC0, p1, 0x02, 0x00}), 0x6985);
  // Parts of another algorithm than the running one.
  ASSERT_EQ(d.Send({0x80, 0xC0, p1, 0x00, 0x00}), 0x9000);
  const uint8_t other = p1 == 0x00 ? 0x10 : 0x00;
  EXPECT_EQ(d.Send(Apdu(0x80, 0xC0, other, 0x01, Slice(data, 0, 16))), 0x6985);
  EXPECT_EQ(d.Send({0x80, 0xC0, 0x20, 0x00, 0x00}), 0x6A86);
}

// Commands nothing above the device layer uses: the card checks their bytes
// and answers a fixed reply.
TEST_F(CardSessionKeys, UncheckedCommandsAnswerFixedReplies) {
  // A wrapped key of 132 bytes (byte 1 = 80) in 80 C6 80 pieces, then the
  // unwrap with a card code: key id FF FF and zeros of the key length.
  Bytes w = RandomBytes(132);
  w[1] = 0x80;
  ASSERT_EQ(d.Send(Apdu(0x80, 0xC6, 0x80, 0x00, Slice(w, 0, 128))), 0x9000);
  ASSERT_EQ(d.Send(Apdu(0x80, 0xC6, 0x80, 0x02, Slice(w, 128, 4))), 0x9000);
  ASSERT_EQ(d.Send({0x80, 0xC6, 0x81, 0x01, 0x01, 0x06}), 0x9000);
  EXPECT_EQ(d.Out(), Cat({{0xFF, 0xFF}, Bytes(16, 0)}));
  EXPECT_EQ(d.Send({0x80, 0xC6, 0x81, 0x01, 0x01, 0x02}), 0x9000);
  EXPECT_EQ(d.Out().size(), 2u + 24u);
  // 68 bytes (byte 1 = 20) come in one piece.
  Bytes w68 = RandomBytes(68);
  w68[1] = 0x20;
  ASSERT_EQ(d.Send(Apdu(0x80, 0xC6, 0x80, 0x00, w68)), 0x9000);
  EXPECT_EQ(d.Send({0x80, 0xC6, 0x81, 0x01, 0x01, 0x06}), 0x9000);
  // A length that byte 1 does not give, an unknown code, no pieces at all.
  w68[1] = 0x80;
  ASSERT_EQ(d.Send(Apdu(0x80, 0xC6, 0x80, 0x00, w68)), 0x9000);
  EXPECT_EQ(d.Send({0x80, 0xC6, 0x81, 0x01, 0x01, 0x06}), 0x6A80);
  w68[1] = 0x20;
  ASSERT_EQ(d.Send(Apdu(0x80, 0xC6, 0x80, 0x00, w68)), 0x9000);
  EXPECT_EQ(d.Send({0x80, 0xC6, 0x81, 0x01, 0x01, 0x09}), 0x6A80);
  card.Reset();
  EXPECT_EQ(d.Send({0x80, 0xC6, 0x81, 0x01, 0x01, 0x06}), 0x6985);

  // The key write under K(80): lengths 1 to 16.
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x3C, 0x00, RandomBytes(16))), 0x9000);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x3C, 0x00, RandomBytes(17))), 0x6700);
  // The key-file form of the session-key import: fid, key, code.
  EXPECT_EQ(d.Send(Apdu(0x80, 0xE8, 0x00, 0x00, Cat({Be16(0x2F11), RandomBytes(16), {0x06}}))),
            0x9000);
  EXPECT_EQ(d.Out(), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(d.Send(Apdu(0x80, 0xE8, 0x00, 0x00, Cat({Be16(0x2F11), RandomBytes(16), {0x00}}))),
            0x6A80);
}

}  // namespace
