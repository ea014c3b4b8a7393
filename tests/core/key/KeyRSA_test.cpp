// The RSA key class on the virtual token: pairs made on the card, signing and
// decryption there, verification and encryption in software, both against
// OpenSSL; the key-file retry of a generation; temporary keys.

#include <gtest/gtest.h>

#include <vector>

#include "KeyTestFixture.h"
#include "core/key/KeyRSA.h"
#include "core/token/Pkcs11Values.h"
#include "crypto/AlgID.h"
#include "KeyOracle.h"
#include "vtoken/CardKeyKit.h"

namespace {

using keytest::Bytes;
using keytest::KeyPairTest;
using keytest::OpenSslEncryptPkcs1;
using keytest::Pkcs1Type1;
using keytest::RsaItems;

// Fills n bytes with a repeatable pattern that starts at seed and steps by 13 modulo 256: seed 1
// gives 1, 14, 27, and seed 9 gives 9, 22, 35.
Bytes Data(size_t n, uint8_t seed = 1) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 13);
  return d;
}

// Reads a four-byte parameter. A failed read is recorded without ending the test, and v starts at
// zero, so the caller still gets a defined value to compare.
uint32_t U32Param(IKey& k, uint32_t param) {
  uint32_t v = 0;
  uint32_t n = sizeof v;
  EXPECT_EQ(k.GetKeyParam(param, reinterpret_cast<uint8_t*>(&v), &n), QVR_OK);
  return v;
}

class KeyRSATest : public KeyPairTest {
 protected:
  Bytes Public(IKey& k) { return keytest::ExportPublic(k); }
};

TEST_F(KeyRSATest, CardPairsSignAndDecryptAsOpenSslExpects) {
  for (uint32_t alg : {QV_ALG_RSA1024, QV_ALG_RSA2048}) {
    SCOPED_TRACE(alg);
    // The modulus length in bytes, 1024 / 8 or 2048 / 8. Signatures, cipher texts and raw blocks
    // of the key have this length too.
    const size_t L = alg == QV_ALG_RSA1024 ? 128 : 256;
    KeyPtr key = Make(alg, 0, 1, QV_KEYSPEC_SIGNATURE);
    ASSERT_EQ(key->GenKey(0), QVR_OK);
    const Bytes form = Public(*key);
    // The 10 is two item headers of 3 bytes, a tag and a two-byte length each, and the 4 bytes of
    // e. An RSA-1024 form is 3 + 128 + 3 + 4 = 138 bytes.
    EXPECT_EQ(form.size(), L + 10);  // n of L bytes, e of 4
    // The card's public-key file holds the same key; no command reads it back.
    m_pCard->ClearTrace();
    // The trace was cleared after the first export, so the zero count below speaks of this second
    // export alone.
    EXPECT_EQ(Public(*key), form);
    EXPECT_EQ(Count(""), 0u);
    const keytest::SRsaPublic items = RsaItems(form);
    // RsaItems leaves n empty when it cannot read the form, so the length is asserted before an
    // OpenSSL key is built from it.
    ASSERT_EQ(items.n.size(), L);
    auto pkey = vtkit::RsaPublicKey(items.n, items.e);

    // Padded: the card signs 00 01 FF.. 00 data.
    const Bytes data = Data(35);
    Bytes sig(L);
    uint32_t n = static_cast<uint32_t>(L);
    ASSERT_EQ(key->Sign(data.data(), 35, sig.data(), &n), QVR_OK);
    // Opening the signature with OpenSSL shows the whole block, which a padding mistake shared by
    // Sign and Verify could not pass. For L = 128 and 35 bytes of data it is 00 01, 90 bytes of
    // FF, 00 and the data.
    EXPECT_EQ(vtkit::RsaRaw(pkey.get(), sig, false), Pkcs1Type1(data, L));
    EXPECT_EQ(key->Verify(data.data(), 35, sig.data(), n), QVR_OK);
    Bytes recovered(L);
    n = static_cast<uint32_t>(L);
    // The last argument 1 has the padding taken off, so n falls from L to the 35 bytes of data.
    ASSERT_EQ(key->VerifyRecover(sig.data(), static_cast<uint32_t>(L), recovered.data(), &n, 1), QVR_OK);
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + n), data);
    // One flipped bit with the length kept at L: the answer has to be a mismatch and not a length
    // error.
    sig[L / 2] ^= 1;
    EXPECT_EQ(key->Verify(data.data(), 35, sig.data(), static_cast<uint32_t>(L)), QVR_SIGNATURE_MISMATCH);

    // Raw: exactly L bytes, below the modulus.
    const uint32_t off = 0;
    // The setting stays on the key and governs Sign and Verify from here on. AsymDecrypt and
    // AsymEncrypt below follow their own last argument instead, and still handle padding when it
    // is 1.
    ASSERT_EQ(key->SetKeyParam(QV_KP_PADDING, reinterpret_cast<const uint8_t*>(&off)), QVR_OK);
    Bytes block = Data(L);
    // A zero first byte keeps the block's number below a modulus of full length, as raw RSA
    // requires.
    block[0] = 0x00;
    n = static_cast<uint32_t>(L);
    // One byte short is refused, since nothing fills up a raw block. The next call passes n on as
    // this refusal left it, so the refusal must not reduce it.
    EXPECT_EQ(key->Sign(block.data(), static_cast<uint32_t>(L - 1), sig.data(), &n), QVR_INVALID_PARAM);
    ASSERT_EQ(key->Sign(block.data(), static_cast<uint32_t>(L), sig.data(), &n), QVR_OK);
    EXPECT_EQ(vtkit::RsaRaw(pkey.get(), sig, false), block);
    EXPECT_EQ(key->Verify(block.data(), static_cast<uint32_t>(L), sig.data(), n), QVR_OK);

    // OpenSSL encrypts, the card decrypts; and our own encryption too.
    const Bytes secret = Data(20, 9);
    // Room for a whole block: the unpadded decryption at the end writes L bytes, not just the 20
    // of the secret.
    Bytes plain(L);
    n = static_cast<uint32_t>(L);
    const Bytes byOpenSsl = OpenSslEncryptPkcs1(pkey.get(), secret);
    ASSERT_EQ(key->AsymDecrypt(byOpenSsl.data(), static_cast<uint32_t>(L), plain.data(), &n, 1), QVR_OK);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), secret);
    Bytes ours(L);
    // One byte less than the cipher text needs. The refusal puts L into n, and the encryption that
    // follows relies on that corrected value as its room.
    n = static_cast<uint32_t>(L) - 1;
    EXPECT_EQ(key->AsymEncrypt(secret.data(), 20, ours.data(), &n, 1), QVR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, L);
    ASSERT_EQ(key->AsymEncrypt(secret.data(), 20, ours.data(), &n, 1), QVR_OK);
    n = static_cast<uint32_t>(L);
    ASSERT_EQ(key->AsymDecrypt(ours.data(), static_cast<uint32_t>(L), plain.data(), &n, 1), QVR_OK);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), secret);
    // Raw decryption gives the whole block.
    n = static_cast<uint32_t>(L);
    // With 0 as the last argument the padding stays in the output. A PKCS#1 v1.5 encryption block
    // begins 00 02, where a signature block begins 00 01, hence the check of the second byte.
    ASSERT_EQ(key->AsymDecrypt(ours.data(), static_cast<uint32_t>(L), plain.data(), &n, 0), QVR_OK);
    EXPECT_EQ(n, L);
    EXPECT_EQ(plain[1], 0x02);
  }
}

TEST_F(KeyRSATest, LengthsAndParameters) {
  KeyPtr small = Make(QV_ALG_RSA1024, 0, 0, QV_KEYSPEC_EXCHANGE);
  KeyPtr big = Make(QV_ALG_RSA2048, 0, 1, QV_KEYSPEC_SIGNATURE);
  // Neither pair has been generated yet, so these parameters must be answered without a key. The
  // exchange key and the signature key give ids that differ by 0x8000.
  EXPECT_EQ(U32Param(*small, QV_KP_ALGID), 0xA400u);
  EXPECT_EQ(U32Param(*big, QV_KP_ALGID), 0x2400u);
  EXPECT_EQ(U32Param(*small, QV_KP_KEYLEN), 1024u);
  // Lengths are reported in bits: 2048 here, though the block is 256 bytes.
  EXPECT_EQ(U32Param(*big, QV_KP_BLOCKLEN), 2048u);
  EXPECT_EQ(U32Param(*big, QV_KP_PERMISSIONS), 31u);
  uint32_t v = 0;
  uint32_t n = 3;
  // Three bytes cannot hold the value. The refusal sets n to 4, so the unsupported parameter read
  // next is not refused for want of room.
  EXPECT_EQ(big->GetKeyParam(QV_KP_ALGID, reinterpret_cast<uint8_t*>(&v), &n), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(big->GetKeyParam(QV_KP_IV, reinterpret_cast<uint8_t*>(&v), &n), QVR_NOT_SUPPORTED);
  EXPECT_EQ(big->SetKeyParam(QV_KP_MODE, reinterpret_cast<const uint8_t*>(&v)), QVR_OK);

  ASSERT_EQ(small->GenKey(0), QVR_OK);
  ASSERT_EQ(big->GenKey(0), QVR_OK);
  Bytes out(256);
  const Bytes sig127 = Data(127);
  n = static_cast<uint32_t>(out.size());
  // A signature must be as long as the modulus, 128 bytes here. The answer is a PKCS#11 code, not
  // one of the QVR values.
  EXPECT_EQ(small->VerifyRecover(sig127.data(), 127, out.data(), &n, 1), CKR_SIGNATURE_LEN_RANGE);
  // A null output is no size query for this method, unlike AsymDecrypt below. It is also judged
  // before the length, or the 127 bytes would give the code above.
  EXPECT_EQ(small->VerifyRecover(sig127.data(), 127, nullptr, &n, 1), QVR_INVALID_PARAM);
  const Bytes sig256 = Data(256);
  n = 255;
  // Without unpadding the result is the whole 256-byte block, one more than the room given.
  EXPECT_EQ(big->VerifyRecover(sig256.data(), 256, out.data(), &n, 0), CKR_BUFFER_TOO_SMALL);
  const Bytes in129 = Data(129);
  n = static_cast<uint32_t>(out.size());
  EXPECT_EQ(small->AsymDecrypt(in129.data(), 129, out.data(), &n, 1), QVR_INVALID_PARAM);
  n = 0;
  // The size query answers before the input is judged: the 129 bytes refused just above now give
  // success and 128.
  EXPECT_EQ(small->AsymDecrypt(in129.data(), 129, nullptr, &n, 1), QVR_OK);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(big->AsymEncrypt(in129.data(), 10, nullptr, &n, 1), QVR_OK);
  EXPECT_EQ(n, 256u);
  n = 100;
  EXPECT_EQ(small->Sign(in129.data(), 20, out.data(), &n), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 128u);
  // Padding needs 11 bytes of the block.
  n = 128;
  // 118 + 11 = 129 is one more than the 128-byte block, so 117 bytes is the longest data that can
  // be padded. n is 128 here, so room is not the reason.
  EXPECT_EQ(small->Sign(in129.data(), 118, out.data(), &n), QVR_DATA_ERROR);
}

TEST_F(KeyRSATest, AGenerationOnMissingKeyFilesMakesThemOnceAndTriesAgain) {
  // Deleting the container takes the key files away. The check that follows makes sure the
  // generation really starts without them.
  ASSERT_EQ(m_pToken->GetDevice()->DeleteContainer(0), QVR_OK);
  ASSERT_FALSE(HasFile(0x2F31));
  m_pCard->ClearTrace();
  KeyPtr key = Make(QV_ALG_RSA1024, 0, 0, QV_KEYSPEC_EXCHANGE);
  ASSERT_EQ(key->GenKey(0), QVR_OK);
  // The first generation command fails on the missing files; the second succeeds once they have
  // been made.
  EXPECT_EQ(Count("80CE"), 2u);
  EXPECT_TRUE(HasFile(0x2F31) && HasFile(0x2F11));
  EXPECT_FALSE(HasFile(0x2F32));  // only the pair asked for

  // A second "file not found" is the answer: a third attempt would have
  // reached the card and succeeded.
  m_pCard->AddInjection({{0x80, 0xCE}, 1, 2, 0x6A82, {}});
  // Both attempts of this call meet the injected 6A82, and the card's status reaches the caller as
  // it is.
  EXPECT_EQ(key->GenKey(0), QvCardStatus(0x6A82));
  m_pCard->ClearTrace();
  ASSERT_EQ(key->GenKey(0), QVR_OK);
  // The files exist now, so the first attempt succeeds and no second command is sent.
  EXPECT_EQ(Count("80CE"), 1u);
}

TEST_F(KeyRSATest, TemporaryKeysTakeAPublicKeyOfTheirForm) {
  KeyPtr onCard = Make(QV_ALG_RSA1024, 0, 0, QV_KEYSPEC_EXCHANGE);
  ASSERT_EQ(onCard->GenKey(0), QVR_OK);
  const Bytes form = Public(*onCard);
  // A key without a container has no pair on the card; it can hold a public key in the object once
  // one is imported.
  KeyPtr temp = Make(QV_ALG_RSA1024, QV_KEY_NO_CONTAINER, 0, QV_KEYSPEC_BOTH);
  const Bytes data = Data(20);
  const Bytes sig(128, 0);
  // The missing key is reported before the signature is looked at; the zero bytes would otherwise
  // count as a mismatch.
  EXPECT_EQ(temp->Verify(data.data(), 20, sig.data(), 128), QVR_KEY_NOT_FOUND);
  EXPECT_EQ(onCard->Import(QV_BLOB_PUBLIC, form.data(), static_cast<uint32_t>(form.size()), 0),
            QVR_KEY_IMPORT_DENIED);
  EXPECT_EQ(temp->Import(QV_BLOB_PRIVATE, form.data(), static_cast<uint32_t>(form.size()), 0), QVR_OBJECT_ERROR);
  EXPECT_EQ(temp->Import(7, form.data(), static_cast<uint32_t>(form.size()), 0), QVR_INVALID_PARAM);
  // Forms that are not an RSA-1024 key: short, long, wrong tags, a big
  // exponent, bytes after the items.
  auto bad = [&](auto&& edit) {
    // Each edit works on a fresh copy of the good form, so every case breaks it in its own way.
    Bytes b = form;
    edit(b);
    return temp->Import(QV_BLOB_PUBLIC, b.data(), static_cast<uint32_t>(b.size()), 0);
  };
  EXPECT_EQ(bad([](Bytes& b) { b.resize(b.size() - 1); }), QVR_INVALID_PARAM);
  EXPECT_EQ(bad([](Bytes& b) { b.push_back(0); }), QVR_INVALID_PARAM);
  // Now both items are tagged as exponents and there is no modulus.
  EXPECT_EQ(bad([](Bytes& b) { b[0] = 'e'; }), QVR_INVALID_PARAM);
  // Byte 2 is the low byte of the modulus length: it now says 127, and the next item would begin
  // inside the modulus.
  EXPECT_EQ(bad([](Bytes& b) { b[2] = 0x7F; }), QVR_INVALID_PARAM);
  // In the 138-byte form the exponent's header is at bytes 131 to 133. With one byte added and its
  // length set to 5 the items still fill the form exactly, so the exponent's size is what gets
  // refused.
  EXPECT_EQ(bad([](Bytes& b) { b.insert(b.end(), 1, 0x01); b[133] = 5; }), QVR_INVALID_PARAM);
  EXPECT_EQ(bad([](Bytes& b) { b.resize(2000, 0); }), QVR_INVALID_PARAM);
  // The index turns to 0 once an import succeeds, so this shows that no refused form was taken.
  EXPECT_EQ(temp->GetKeyIndex(), QV_KEY_NO_CONTAINER);

  ASSERT_EQ(temp->Import(QV_BLOB_PUBLIC, form.data(), static_cast<uint32_t>(form.size()), 0), QVR_OK);
  EXPECT_EQ(temp->GetKeyIndex(), 0);
  Bytes good(128);
  uint32_t n = 128;
  ASSERT_EQ(onCard->Sign(data.data(), 20, good.data(), &n), QVR_OK);
  EXPECT_EQ(temp->Verify(data.data(), 20, good.data(), 128), QVR_OK);
  // The private key is the card's alone.
  n = 128;
  // The refused call must also leave the buffer alone: the copy below verifies the signature that
  // is still in it.
  EXPECT_EQ(temp->Sign(data.data(), 20, good.data(), &n), QVR_KEY_NOT_FOUND);
  EXPECT_EQ(temp->GenKey(0), QVR_KEY_NOT_FOUND);

  IKey* pCopy = nullptr;
  ASSERT_EQ(temp->Duplicate(&pCopy), QVR_OK);
  KeyPtr copy(pCopy);
  EXPECT_EQ(copy->GetKeyIndex(), QV_KEY_NO_CONTAINER);
  // The copy brings the public key along, although its index again says that it has no container.
  EXPECT_EQ(copy->Verify(data.data(), 20, good.data(), 128), QVR_OK);
  // pCopy can be used again because the first copy already belongs to its KeyPtr.
  ASSERT_EQ(onCard->Duplicate(&pCopy), QVR_OK);
  KeyPtr cardCopy(pCopy);
  EXPECT_EQ(cardCopy->GetKeyIndex(), 0);
  n = 128;
  EXPECT_EQ(cardCopy->Sign(data.data(), 20, good.data(), &n), QVR_OK);
}

TEST_F(KeyRSATest, KeysThatNameNoKeyPairAreRefusedBeforeTheCard) {
  // Each row is a container index, a key number, a key specification and the one code expected
  // from generation, signing and decryption.
  struct {
    uint16_t index, number;
    uint32_t spec;
    QVRESULT rv;
  } const rows[] = {
      {0, 0, 0, QVR_KEY_FORMAT_ERROR},
      {0, 0, QV_KEYSPEC_SESSION, QVR_KEY_FORMAT_ERROR},
      {QV_KEY_NO_CONTAINER, 0, QV_KEYSPEC_EXCHANGE, QVR_KEY_NOT_FOUND},
      {10, 0, QV_KEYSPEC_EXCHANGE, QVR_CONTAINER_INDEX_INVALID},
      {0xFF, 0, QV_KEYSPEC_EXCHANGE, QVR_CONTAINER_INDEX_INVALID},
      {0, 2, QV_KEYSPEC_EXCHANGE, QVR_CONTAINER_INDEX_INVALID},
  };
  const Bytes data = Data(128);
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.index << "/" << row.number << "/" << row.spec);
    KeyPtr key = Make(QV_ALG_RSA1024, row.index, row.number, row.spec);
    Bytes out(128);
    uint32_t n = 128;
    EXPECT_EQ(key->GenKey(0), row.rv);
    EXPECT_EQ(key->Sign(data.data(), 20, out.data(), &n), row.rv);
    EXPECT_EQ(key->AsymDecrypt(data.data(), 128, out.data(), &n, 1), row.rv);
    // Leaves the exchange key without a container out of the export check; the other five rows
    // must refuse an export with their own code too.
    if (row.spec == 0 || row.spec == QV_KEYSPEC_SESSION || row.index != QV_KEY_NO_CONTAINER) {
      EXPECT_EQ(key->Export(QV_BLOB_PUBLIC, out.data(), &n), row.rv);
    }
  }
  // The trace is not cleared in this test, so making the key objects must not reach the card
  // either.
  EXPECT_EQ(Count(""), 0u);
}

}  // namespace
