// Session keys, symmetric operations and the card digest through the device
// layer against the virtual token: imports under the library's transport
// keys, round trips across the transport's chunks, the CryptData form
// switch, OFB through the one-shot command, slots, the digest against
// OpenSSL, and the commands nothing above uses, byte for byte.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "DeviceKeyKit.h"
#include "crypto/AlgID.h"

namespace devtest {
namespace {

constexpr uint32_t kHidChunk = 1536;
constexpr uint32_t kAlg268 = 0x010C;

Bytes Ossl(const EVP_CIPHER* c, const Bytes& key, const Bytes* iv, const Bytes& in, bool enc) {
  return vtkit::Cipher(c, key, iv, in, enc);
}

class DeviceSessionTest : public DeviceKeyTest {
 protected:
  uint16_t Import(uint32_t ulAlgId, const Bytes& key) {
    uint16_t wId = 0xEEEE;
    EXPECT_EQ(
        m_dev->ImportSessionKey(0, ulAlgId, key.data(), static_cast<uint32_t>(key.size()), &wId),
        QVR_OK);
    return wId;
  }
  // Init, then one update over all of the data.
  Bytes Run(bool bEncrypt, uint16_t wId, uint32_t ulMode, const Bytes& iv, const Bytes& in) {
    const auto ivLen = static_cast<uint32_t>(iv.size());
    EXPECT_EQ(bEncrypt ? m_dev->EncryptInit(wId, ulMode, iv.data(), ivLen)
                       : m_dev->DecryptInit(wId, ulMode, iv.data(), ivLen),
              QVR_OK);
    Bytes out(in.size());
    auto ulLen = static_cast<uint32_t>(out.size());
    const auto inLen = static_cast<uint32_t>(in.size());
    EXPECT_EQ(bEncrypt ? m_dev->EncryptUpdate(wId, in.data(), inLen, out.data(), &ulLen)
                       : m_dev->DecryptUpdate(wId, in.data(), inLen, out.data(), &ulLen),
              QVR_OK);
    EXPECT_EQ(ulLen, in.size());
    return out;
  }
};

TEST_F(DeviceSessionTest, PlainImportEnciphersUnderTheLibrarysTransportKey) {
  const Bytes key = vtkit::RandomBytes(16);
  const uint16_t wId = Import(QV_ALG_SM4, key);
  EXPECT_EQ(wId, 0u);
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_EQ(cmds[0].size(), 30u);
  EXPECT_EQ(Slice(cmds[0], 0, 6), HexBytes("80 A0 01 00 19 06"));
  const Bytes block =
      vtkit::Des3(LibrarySeedKey(kSeedKeySelectorTransport), Slice(cmds[0], 6, 24), false);
  EXPECT_EQ(block, Cat({{0x10}, key, HexBytes("80 00 00 00 00 00 00")}));

  // Each algorithm with its code and length; a length of another algorithm
  // is refused before anything is sent.
  const struct {
    uint32_t ulAlgId;
    uint8_t bCode;
    size_t n;
    size_t blockLen;
  } algs[] = {
      {QV_ALG_DES, 0x00, 8, 16}, {QV_ALG_3DES_112, 0x01, 16, 24}, {QV_ALG_3DES, 0x02, 24, 32}};
  for (const auto& a : algs) {
    SCOPED_TRACE(a.ulAlgId);
    m_card.ClearTrace();
    const Bytes k = vtkit::RandomBytes(a.n);
    const uint16_t wAlgId = Import(a.ulAlgId, k);
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0][4], 1 + a.blockLen);
    EXPECT_EQ(Commands()[0][5], a.bCode);
    uint16_t wOther = 0;
    const Bytes wrong(a.n + 8);
    m_card.ClearTrace();
    EXPECT_EQ(m_dev->ImportSessionKey(0, a.ulAlgId, wrong.data(), static_cast<uint32_t>(a.n + 8),
                                      &wOther),
              QVR_KEY_LEN_INVALID);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(m_dev->DestroySessionKey(wAlgId), QVR_OK);
  }
  uint16_t wOther = 0;
  EXPECT_EQ(m_dev->ImportSessionKey(0, QV_ALG_AES128, key.data(), 16, &wOther), QVR_INVALID_PARAM);
}

TEST_F(DeviceSessionTest, RoundTripsAcrossTransportChunks) {
  m_dev->SetMaxTransferLen(kHidChunk);
  const struct {
    const char* szName;
    uint32_t ulAlgId;
    size_t n;
    const EVP_CIPHER* (*cbc)();  // OpenSSL's, where it has the cipher
    size_t blockLen;
  } algs[] = {
      {"3DES2", QV_ALG_3DES_112, 16, EVP_des_ede_cbc, 8},
      {"3DES3", QV_ALG_3DES, 24, EVP_des_ede3_cbc, 8},
      {"SM4", QV_ALG_SM4, 16, EVP_sm4_cbc, 16},
      {"DES", QV_ALG_DES, 8, nullptr, 8},
      {"SM1 stand-in", QV_ALG_SM1, 16, nullptr, 16},
      {"SSF33 stand-in", QV_ALG_SSF33, 16, nullptr, 16},
      {"268 stand-in", kAlg268, 16, nullptr, 16},
  };
  for (const auto& a : algs) {
    SCOPED_TRACE(a.szName);
    const Bytes key = vtkit::RandomBytes(a.n);
    const uint16_t wId = Import(a.ulAlgId, key);
    const Bytes iv = vtkit::RandomBytes(a.blockLen);
    // 3000 bytes for the 8-byte blocks (1536 + 1464), 3008 for the 16-byte ones.
    const Bytes m = vtkit::RandomBytes(a.blockLen == 8 ? 3000 : 3008);
    m_card.ClearTrace();
    const Bytes c = Run(true, wId, 1, iv, m);
    const auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], Cat({HexBytes("80 A2 80 00"),
                            {static_cast<uint8_t>(5 + iv.size())},
                            Be16(wId),
                            {0x00, 0x01},
                            iv,
                            {0x00}}));
    EXPECT_EQ(Slice(cmds[1], 0, 7),
              Cat({HexBytes("80 A2 81"), {static_cast<uint8_t>(wId)}, HexBytes("00 06 00")}));
    EXPECT_EQ(cmds[1].size(), 7u + 1536u);
    EXPECT_EQ(Slice(cmds[2], 4, 3), HexBytes(m.size() == 3000 ? "00 05 B8" : "00 05 C0"));
    EXPECT_EQ(cmds[2].size(), 7u + m.size() - 1536u);
    EXPECT_EQ(m_card.GetTrace()[1].dwTimeMode, 0x01000001u);
    if (a.cbc != nullptr) {
      EXPECT_EQ(c, Ossl(a.cbc(), key, &iv, m, true));
    }
    EXPECT_EQ(Run(false, wId, 1, iv, c), m);
    // ECB both ways, and in place.
    Bytes e = Run(true, wId, 2, {}, m);
    EXPECT_NE(e, m);
    const auto eLen = static_cast<uint32_t>(e.size());
    ASSERT_EQ(m_dev->DecryptInit(wId, 2, nullptr, 0), QVR_OK);
    uint32_t ulLen = eLen;
    ASSERT_EQ(m_dev->DecryptUpdate(wId, e.data(), eLen, e.data(), &ulLen), QVR_OK);
    EXPECT_EQ(e, m);
    ASSERT_EQ(m_dev->DestroySessionKey(wId), QVR_OK);
  }
}

TEST_F(DeviceSessionTest, CryptDataSwitchesToThePlainFormOnceOn6A86) {
  SetKnob(&vtoken::SCardKnobs::bCryptDataWithKeyId, false);
  const Bytes key = vtkit::RandomBytes(16);
  const uint16_t wId = Import(QV_ALG_SM4, key);
  const Bytes m = vtkit::RandomBytes(64);
  m_card.ClearTrace();
  const Bytes c = Run(true, wId, 2, {}, m);
  EXPECT_EQ(c, Ossl(EVP_sm4_ecb(), key, nullptr, m, true));
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(Slice(cmds[1], 0, 5), (Bytes{0x80, 0xA2, 0x81, static_cast<uint8_t>(wId), 0x40}));
  EXPECT_EQ(cmds[2], Cat({HexBytes("80 A2 01 00 40"), m}));
  m_card.ClearTrace();
  EXPECT_EQ(Run(false, wId, 2, {}, c), m);
  cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1], Cat({HexBytes("80 A2 01 00 40"), c}));
}

TEST_F(DeviceSessionTest, AnyOtherFirstAnswerKeepsTheKeyIdForm) {
  const uint16_t wId = Import(QV_ALG_SM4, vtkit::RandomBytes(16));
  const Bytes m = vtkit::RandomBytes(32);
  ASSERT_EQ(m_dev->EncryptInit(wId, 2, nullptr, 0), QVR_OK);
  m_card.AddInjection(Answer("80 A2 81", 0x6A80));
  Bytes out(32);
  uint32_t ulLen = 32;
  EXPECT_EQ(m_dev->EncryptUpdate(wId, m.data(), 32, out.data(), &ulLen), 0xC0006A80u);
  m_card.ClearTrace();
  ulLen = 32;
  EXPECT_EQ(m_dev->EncryptUpdate(wId, m.data(), 32, out.data(), &ulLen), QVR_OK);
  EXPECT_EQ(Slice(Commands()[0], 0, 4), (Bytes{0x80, 0xA2, 0x81, static_cast<uint8_t>(wId)}));

  // A reply of another length than the data is no result.
  m_card.AddInjection(Answer("80 A2 81", 0x9000, Bytes(31, 0)));
  EXPECT_EQ(m_dev->EncryptUpdate(wId, m.data(), 32, out.data(), &ulLen), QVR_DATA_ERROR);
  // The checks that come first: whole 8-byte blocks, the room for all of
  // the output; a null output asks for the length.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->EncryptUpdate(wId, m.data(), 30, out.data(), &ulLen), QVR_INVALID_PARAM);
  ulLen = 31;
  EXPECT_EQ(m_dev->EncryptUpdate(wId, m.data(), 32, out.data(), &ulLen), QVR_BUFFER_TOO_SMALL);
  ulLen = 0;
  EXPECT_EQ(m_dev->EncryptUpdate(wId, m.data(), 32, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 32u);
  EXPECT_EQ(m_dev->EncryptInit(wId, 1, nullptr, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->EncryptInit(wId, 3, m.data(), 16), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->DecryptInit(wId, 0, m.data(), 16), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
  // An IV is sent in the CBC form only.
  ASSERT_EQ(m_dev->DecryptInit(wId, 2, m.data(), 16), QVR_OK);
  EXPECT_EQ(Commands().back(), (Bytes{0x80, 0xA2, 0x80, 0x00, 0x05, 0x00, static_cast<uint8_t>(wId),
                                      0x01, 0x00, 0x00}));
}

TEST_F(DeviceSessionTest, OfbInWholeBlocksWithTheCardKeepingTheChainingValue) {
  const Bytes key = vtkit::RandomBytes(16), iv = vtkit::RandomBytes(16);
  const uint16_t wId = Import(QV_ALG_SM4, key);
  const Bytes m = vtkit::RandomBytes(192 + 64 + 16);
  Bytes c(m.size());
  m_card.ClearTrace();
  uint32_t ulLen = 192;
  ASSERT_EQ(m_dev->SymmetricCrypt(wId, 1, iv.data(), 16, m.data(), 192, c.data(), &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 192u);
  ulLen = 64;
  ASSERT_EQ(m_dev->SymmetricCrypt(wId, 1, nullptr, 0, m.data() + 192, 64, c.data() + 192, &ulLen),
            QVR_OK);
  ulLen = 16;
  ASSERT_EQ(m_dev->SymmetricCrypt(wId, 1, nullptr, 0, m.data() + 256, 16, c.data() + 256, &ulLen),
            QVR_OK);
  EXPECT_EQ(c, Ossl(EVP_sm4_ofb(), key, &iv, m, true));
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], Cat({HexBytes("80 BC 20 00 D2"), Be16(wId), iv, Slice(m, 0, 192)}));
  EXPECT_EQ(cmds[1], Cat({HexBytes("80 BC 20 01 42"), Be16(wId), Slice(m, 192, 64)}));

  // Deciphering is the same stream under P1 21.
  Bytes back(m.size());
  ulLen = 192;
  ASSERT_EQ(m_dev->SymmetricCrypt(wId, 0, iv.data(), 16, c.data(), 192, back.data(), &ulLen),
            QVR_OK);
  ulLen = 80;
  ASSERT_EQ(
      m_dev->SymmetricCrypt(wId, 0, nullptr, 0, c.data() + 192, 80, back.data() + 192, &ulLen),
      QVR_OK);
  EXPECT_EQ(back, m);
  EXPECT_EQ(Commands()[3][2], 0x21);

  m_card.ClearTrace();
  for (uint32_t n : {200u, 24u, 0u}) {
    ulLen = 256;
    EXPECT_EQ(m_dev->SymmetricCrypt(wId, 1, iv.data(), 16, m.data(), n, c.data(), &ulLen),
              QVR_INVALID_PARAM)
        << n;
  }
  EXPECT_EQ(m_dev->SymmetricCrypt(wId, 1, iv.data(), 8, m.data(), 16, c.data(), &ulLen),
            QVR_INVALID_PARAM);
  // The room is known before the card moves its register on.
  ulLen = 15;
  EXPECT_EQ(m_dev->SymmetricCrypt(wId, 1, nullptr, 0, m.data(), 16, c.data(), &ulLen),
            QVR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(DeviceSessionTest, DestroyingAKeyFreesItsSlot) {
  uint16_t ids[3];
  for (uint16_t& w : ids) w = Import(QV_ALG_SM4, vtkit::RandomBytes(16));
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(ids[1], 1u);
  EXPECT_EQ(ids[2], 2u);
  const Bytes key = vtkit::RandomBytes(16);
  uint16_t wId = 0;
  EXPECT_EQ(m_dev->ImportSessionKey(0, QV_ALG_SM4, key.data(), 16, &wId), 0xC0006A84u);
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->DestroySessionKey(1), QVR_OK);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{HexBytes("80 A0 80 00 02 00 01")}));
  EXPECT_EQ(m_dev->DestroySessionKey(1), 0xC0006A88u);
  ASSERT_EQ(m_dev->ImportSessionKey(0, QV_ALG_SM4, key.data(), 16, &wId), QVR_OK);
  EXPECT_EQ(wId, 1u);
  // The key in the freed slot is the new one.
  const Bytes m = vtkit::RandomBytes(32);
  EXPECT_EQ(Run(true, wId, 2, {}, m), Ossl(EVP_sm4_ecb(), key, nullptr, m, true));
  // An id the card does not answer in two bytes is refused.
  m_card.AddInjection(Answer("80 A0 01 00", 0x9000, {0x01}));
  EXPECT_EQ(m_dev->ImportSessionKey(0, QV_ALG_SM4, key.data(), 16, &wId), QVR_DATA_ERROR);
}

TEST_F(DeviceSessionTest, CardDigestEqualsTheSoftwareHash) {
  const struct {
    uint32_t ulAlgId;
    const EVP_MD* (*md)();
    uint8_t bP1;
  } algs[] = {{QV_ALG_SHA1, EVP_sha1, 0x00},
              {QV_ALG_SHA256, EVP_sha256, 0x10},
              {QV_ALG_SM3, EVP_sm3, 0x40}};
  for (const auto& a : algs) {
    for (size_t n : {0u, 1u, 127u, 128u, 300u, 1000u}) {
      SCOPED_TRACE(testing::Message() << a.ulAlgId << " " << n);
      const Bytes data = vtkit::RandomBytes(n);
      const Bytes expected = vtkit::Digest(a.md(), data);
      Bytes out(32, 0);
      auto ulLen = static_cast<uint32_t>(out.size());
      ASSERT_EQ(m_dev->Digest(a.ulAlgId, data.data(), static_cast<uint32_t>(n), out.data(), &ulLen),
                QVR_OK);
      EXPECT_EQ(Slice(out, 0, ulLen), expected);
    }
  }
  // 300 bytes of SHA-1: init, two whole parts, the rest with the final.
  const Bytes data = Counting(300);
  m_card.ClearTrace();
  Bytes out(20);
  uint32_t ulLen = 20;
  ASSERT_EQ(m_dev->Digest(QV_ALG_SHA1, data.data(), 300, out.data(), &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 20u);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{
                            HexBytes("80 C0 00 00 00"),
                            Cat({HexBytes("80 C0 00 01 80"), Slice(data, 0, 128)}),
                            Cat({HexBytes("80 C0 00 01 80"), Slice(data, 128, 128)}),
                            Cat({HexBytes("80 C0 00 02 2C"), Slice(data, 256, 44)}),
                        }));
  // A null output asks for the length; less room than the digest is refused.
  ASSERT_EQ(m_dev->DigestInit(QV_ALG_SHA256), QVR_OK);
  ulLen = 0;
  EXPECT_EQ(m_dev->DigestFinal(nullptr, 0, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 32u);
  ulLen = 31;
  EXPECT_EQ(m_dev->DigestFinal(nullptr, 0, out.data(), &ulLen), QVR_BUFFER_TOO_SMALL);
  // A digest of another length than the hash's is no digest.
  m_card.AddInjection(Answer("80 C0 10 02", 0x9000, Bytes(33, 1)));
  Bytes big(64);
  ulLen = 64;
  EXPECT_EQ(m_dev->DigestFinal(nullptr, 0, big.data(), &ulLen), QVR_DATA_ERROR);

  // MD5 is refused and still recorded: what follows has no digest to add to.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->DigestInit(QV_ALG_MD5), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->DigestUpdate(data.data(), 10), QVR_NOT_INITIALIZED);
  EXPECT_EQ(m_dev->DigestFinal(data.data(), 10, out.data(), &ulLen), QVR_NOT_INITIALIZED);
  EXPECT_EQ(m_dev->Digest(QV_ALG_MD5, data.data(), 300, out.data(), &ulLen), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
}

// ---------------------------------------------------------------------------
// The commands nothing above the device layer uses

TEST_F(DeviceSessionTest, WrappedImportSendsTheFormItsLengthByteGives) {
  const struct {
    uint8_t bLenByte;
    size_t total;
    std::vector<const char*> heads;
  } forms[] = {
      {0x80, 132, {"80 C6 80 00 80", "80 C6 80 02 04"}},
      {0x20, 68, {"80 C6 80 00 44"}},
      {0x00, 260, {"80 C6 80 00 80", "80 C6 80 01 80", "80 C6 80 02 04"}},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.total);
    Bytes w = Counting(f.total + 7);  // more than the form: only the form goes
    w[1] = f.bLenByte;
    Bytes key(16, 0xCC);
    uint32_t ulKeyLen = 16;
    uint16_t wId = 0;
    m_card.ClearTrace();
    ASSERT_EQ(m_dev->ImportWrappedSessionKey(QV_ALG_SM4, w.data(), static_cast<uint32_t>(w.size()),
                                             key.data(), &ulKeyLen, &wId),
              QVR_OK);
    // The card's fixed answer: FF FF and zeros of the key length.
    EXPECT_EQ(wId, 0xFFFFu);
    EXPECT_EQ(key, Bytes(16, 0));
    EXPECT_EQ(ulKeyLen, 16u);
    const auto cmds = Commands();
    ASSERT_EQ(cmds.size(), f.heads.size() + 1);
    size_t at = 0;
    for (size_t i = 0; i < f.heads.size(); ++i) {
      const Bytes head = HexBytes(f.heads[i]);
      EXPECT_EQ(cmds[i], Cat({head, Slice(w, at, head[4])}));
      at += head[4];
    }
    EXPECT_EQ(cmds.back(), HexBytes("80 C6 81 01 01 06"));
  }

  Bytes w = Counting(132);
  w[1] = 0x80;
  Bytes key(24);
  uint32_t ulKeyLen = 24;
  uint16_t wId = 0;
  m_card.ClearTrace();
  // The form's length must lie within what was handed over.
  EXPECT_EQ(m_dev->ImportWrappedSessionKey(QV_ALG_SM4, w.data(), 131, key.data(), &ulKeyLen, &wId),
            QVR_INVALID_PARAM);
  w[1] = 0x40;
  EXPECT_EQ(m_dev->ImportWrappedSessionKey(QV_ALG_SM4, w.data(), 132, key.data(), &ulKeyLen, &wId),
            QVR_KEY_LEN_INVALID);
  w[1] = 0x80;
  ulKeyLen = 15;
  EXPECT_EQ(m_dev->ImportWrappedSessionKey(QV_ALG_SM4, w.data(), 132, key.data(), &ulKeyLen, &wId),
            QVR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Commands().empty());
  // A key value longer than the algorithm's is not copied.
  m_card.AddInjection(Answer("80 C6 81", 0x9000, Bytes(2 + 24, 0x77)));
  ulKeyLen = 24;
  EXPECT_EQ(m_dev->ImportWrappedSessionKey(QV_ALG_SM4, w.data(), 132, key.data(), &ulKeyLen, &wId),
            QVR_DATA_ERROR);
  EXPECT_EQ(key, Bytes(24, 0));
  // Without a value buffer only the id comes back.
  ASSERT_EQ(m_dev->ImportWrappedSessionKey(QV_ALG_3DES, w.data(), 132, nullptr, &ulKeyLen, &wId),
            QVR_OK);
  EXPECT_EQ(ulKeyLen, 24u);
  EXPECT_EQ(Commands().back(), HexBytes("80 C6 81 01 01 02"));
}

TEST_F(DeviceSessionTest, KeyWritesAndKeyFileImportByteForByte) {
  const Bytes k80 = LibrarySeedKey(kSeedKeySelectorKeyWrite);
  const Bytes sm4 = vtkit::RandomBytes(16), des = vtkit::RandomBytes(8);
  ASSERT_EQ(m_dev->WriteKeyEncrypted(QV_ALG_SM4, sm4.data(), 16), QVR_OK);
  ASSERT_EQ(m_dev->WriteKeyEncrypted(QV_ALG_DES, des.data(), 8), QVR_OK);
  ASSERT_EQ(m_dev->WriteKeyEncrypted(QV_ALG_3DES, sm4.data(), 16), QVR_OK);
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(Slice(cmds[0], 0, 5), HexBytes("80 D4 3C 00 10"));
  EXPECT_EQ(Ossl(EVP_sm4_ecb(), k80, nullptr, Slice(cmds[0], 5, 16), false), sm4);
  // Single DES under the first 8 key bytes, as three-key DES with K1 = K2 = K3.
  EXPECT_EQ(Slice(cmds[1], 0, 5), HexBytes("80 D4 3C 00 08"));
  const Bytes k8 = Slice(k80, 0, 8);
  EXPECT_EQ(Ossl(EVP_des_ede3_ecb(), Cat({k8, k8, k8}), nullptr, Slice(cmds[1], 5, 8), false), des);
  EXPECT_EQ(Ossl(EVP_des_ede_ecb(), k80, nullptr, Slice(cmds[2], 5, 16), false), sm4);
  // Never more key bytes than were given, never more than 16; no software
  // cipher for the card-only algorithms.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->WriteKeyEncrypted(QV_ALG_3DES, des.data(), 8), QVR_INVALID_PARAM);
  const Bytes long24(24);
  EXPECT_EQ(m_dev->WriteKeyEncrypted(QV_ALG_3DES, long24.data(), 24), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->WriteKeyEncrypted(QV_ALG_SM1, sm4.data(), 16), QVR_NOT_SUPPORTED);
  EXPECT_TRUE(Commands().empty());

  // The key-file form of the import: file id, key, code.
  uint16_t wId = 0;
  ASSERT_EQ(m_dev->ImportSessionKey(0x2F11, QV_ALG_SM4, sm4.data(), 16, &wId), QVR_OK);
  EXPECT_EQ(wId, 0xFFFFu);
  EXPECT_EQ(Commands().back(), Cat({HexBytes("80 E8 00 00 13 2F 11"), sm4, {0x06}}));
}

}  // namespace
}  // namespace devtest
