// The SM2 key class on the virtual token: pairs made on the card, signatures
// OpenSSL verifies, OpenSSL's cipher texts deciphered on the card, the
// packed blob lengths, and temporary keys.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KeyTestFixture.h"
#include "core/key/KeySM2.h"
#include "crypto/AlgID.h"
#include "vtoken/CardKeyKit.h"

namespace {

using keytest::Bytes;
using keytest::KeyPairTest;
using vtkit::Cat;
using vtkit::Slice;

// 164 bytes stand before the cipher text: two 64-byte coordinate fields, the 32-byte hash and the
// 4-byte length.
constexpr uint32_t kOverhead = CKeySM2::kCipherBlobOverhead;

// X || Y of a 132-byte public-key blob.
Bytes PointOf(const Bytes& blob) { return Cat({Slice(blob, 4 + 32, 32), Slice(blob, 4 + 64 + 32, 32)}); }

// The packed blob of a cipher text: X and Y right-aligned in 64 bytes, the
// hash, the length and the text.
Bytes BlobOf(const vtkit::SSm2Cipher& c) {
  // The zero fill matters: each coordinate has 32 bytes in a 64-byte field, so bytes 0 to 31 and
  // 64 to 95 are never written below and must be zero.
  Bytes blob(kOverhead + c.c2.size(), 0);
  std::copy(c.c1.begin(), c.c1.begin() + 32, blob.begin() + 32);
  std::copy(c.c1.begin() + 32, c.c1.end(), blob.begin() + 96);
  std::copy(c.c3.begin(), c.c3.end(), blob.begin() + 128);
  const auto n = static_cast<uint32_t>(c.c2.size());
  // The length is copied in the host's byte order, and CipherOf reads it back the same way.
  std::memcpy(blob.data() + 160, &n, 4);
  std::copy(c.c2.begin(), c.c2.end(), blob.begin() + kOverhead);
  return blob;
}
// The inverse of BlobOf. It takes the text length from the blob itself, so the blob must hold at
// least the 164 leading bytes. The upper halves of the coordinate fields are dropped unchecked.
vtkit::SSm2Cipher CipherOf(const Bytes& blob) {
  uint32_t n = 0;
  std::memcpy(&n, blob.data() + 160, 4);
  return {Cat({Slice(blob, 32, 32), Slice(blob, 96, 32)}), Slice(blob, 128, 32), Slice(blob, kOverhead, n)};
}

class KeySM2Test : public KeyPairTest {
 protected:
  // Asks for the 132 bytes at once, without a size query: 4 leading bytes and two 64-byte fields
  // whose lower halves PointOf takes. The result is cut to the length the key reports.
  Bytes Public(IKey& k) {
    Bytes out(132);
    uint32_t n = 132;
    EXPECT_EQ(k.Export(QV_BLOB_PUBLIC, out.data(), &n), QVR_OK);
    out.resize(n);
    return out;
  }
};

TEST_F(KeySM2Test, CardPairsSignAndDecryptAsOpenSslExpects) {
  KeyPtr key = Make(QV_ALG_SM2, 0, 1, QV_KEYSPEC_SIGNATURE);
  ASSERT_EQ(key->GenKey(0), QVR_OK);
  // Clearing the trace after the generation makes the zero count below speak of the export alone:
  // the key object answers from what it already holds.
  m_pCard->ClearTrace();
  const Bytes blob = Public(*key);
  EXPECT_EQ(Count(""), 0u);
  ASSERT_EQ(blob.size(), 132u);
  const Bytes xy = PointOf(blob);
  // A fresh key object of the same pair reads the card's file: the same key.
  KeyPtr again = Make(QV_ALG_SM2, 0, 1, QV_KEYSPEC_SIGNATURE);
  EXPECT_EQ(Public(*again), blob);

  const Bytes msg = {'m', 'e', 's', 's', 'a', 'g', 'e'};
  // Sign and Verify take this 32-byte digest, which depends on the public key as well as the
  // message. OpenSSL's check below is given the message instead, so both sides must arrive at the
  // same digest.
  const Bytes e = vtkit::Sm2E(xy, msg);
  Bytes sig(128);
  // One byte too few for the signature. The refusal has to come before the card is asked, as the
  // empty trace shows.
  uint32_t n = 127;
  m_pCard->ClearTrace();
  EXPECT_EQ(key->Sign(e.data(), 32, sig.data(), &n), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count(""), 0u);
  n = 128;
  ASSERT_EQ(key->Sign(e.data(), 32, sig.data(), &n), QVR_OK);
  EXPECT_EQ(n, 128u);
  // r and s are right-aligned in 64 bytes each, so bytes 0 to 31 and 64 to 95 are zero. OpenSSL
  // gets the two 32-byte values from offsets 32 and 96.
  EXPECT_EQ(Slice(sig, 0, 32), Bytes(32, 0));
  EXPECT_EQ(Slice(sig, 64, 32), Bytes(32, 0));
  EXPECT_TRUE(vtkit::OpenSslSm2Verify(xy, msg, Cat({Slice(sig, 32, 32), Slice(sig, 96, 32)})));
  // This object never signed anything; it verifies with the public key it read from the card's
  // file.
  EXPECT_EQ(again->Verify(e.data(), 32, sig.data(), 128), QVR_OK);
  // Byte 100 lies within s, which fills bytes 96 to 127. Any refusal will do here; no particular
  // code is asked for.
  sig[100] ^= 1;
  EXPECT_NE(again->Verify(e.data(), 32, sig.data(), 128), QVR_OK);
  // The digest must be exactly 32 bytes and the signature exactly 128. Both wrong lengths give a
  // parameter error.
  EXPECT_EQ(again->Verify(e.data(), 20, sig.data(), 128), QVR_INVALID_PARAM);
  EXPECT_EQ(again->Verify(e.data(), 32, sig.data(), 127), QVR_INVALID_PARAM);

  // OpenSSL's cipher text, deciphered on the card.
  const Bytes secret = Bytes(33, 0x5A);
  const Bytes byOpenSsl = BlobOf(vtkit::OpenSslSm2Encrypt(xy, secret));
  ASSERT_EQ(byOpenSsl.size(), kOverhead + 33);
  // With no output buffer the call reports the plain text's length, 33, and the same blob can be
  // deciphered afterwards.
  n = 0;
  ASSERT_EQ(key->AsymDecrypt(byOpenSsl.data(), static_cast<uint32_t>(byOpenSsl.size()), nullptr, &n, 0), QVR_OK);
  EXPECT_EQ(n, 33u);
  // More room than needed, so n has to come down from 64 to 33 for the comparison to hold.
  Bytes plain(64);
  n = static_cast<uint32_t>(plain.size());
  ASSERT_EQ(key->AsymDecrypt(byOpenSsl.data(), static_cast<uint32_t>(byOpenSsl.size()), plain.data(), &n, 0),
            QVR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), secret);

  // Our cipher text: 164 + n bytes, and the card takes it back.
  n = 0;
  ASSERT_EQ(key->AsymEncrypt(secret.data(), 33, nullptr, &n, 0), QVR_OK);
  EXPECT_EQ(n, kOverhead + 33);
  Bytes ours(kOverhead + 33);
  // One byte short of the 197 that 164 + 33 makes. The refusal writes 197 into n, and the next
  // call uses it as its room.
  n = kOverhead + 32;
  EXPECT_EQ(key->AsymEncrypt(secret.data(), 33, ours.data(), &n, 0), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, kOverhead + 33);
  ASSERT_EQ(key->AsymEncrypt(secret.data(), 33, ours.data(), &n, 0), QVR_OK);
  // CipherOf goes by the blob's own length field, so this checks that our encryption stored 33
  // there.
  EXPECT_EQ(CipherOf(ours).c2.size(), 33u);
  n = static_cast<uint32_t>(plain.size());
  // SM2 encryption uses a fresh random number each time, so our cipher text cannot be compared
  // with OpenSSL's; deciphering it on the card is the check.
  ASSERT_EQ(key->AsymDecrypt(ours.data(), static_cast<uint32_t>(ours.size()), plain.data(), &n, 0), QVR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), secret);
}

TEST_F(KeySM2Test, CipherBlobLengthsAreBoundedByWhatWasGiven) {
  KeyPtr key = Make(QV_ALG_SM2, 0, 0, QV_KEYSPEC_EXCHANGE);
  ASSERT_EQ(key->GenKey(0), QVR_OK);
  const Bytes secret(16, 0x11);
  Bytes blob(kOverhead + 16);
  uint32_t n = static_cast<uint32_t>(blob.size());
  ASSERT_EQ(key->AsymEncrypt(secret.data(), 16, blob.data(), &n, 0), QVR_OK);
  Bytes out(300);
  // The encryption above gave a good blob of 180 bytes. From here on the refusals must send
  // nothing to the card.
  m_pCard->ClearTrace();
  n = static_cast<uint32_t>(out.size());
  // The 164 leading bytes alone carry no cipher text, although the length field still claims 16.
  EXPECT_EQ(key->AsymDecrypt(blob.data(), kOverhead, out.data(), &n, 0), QVR_INVALID_PARAM);
  // The blob's own length claims more than the bytes given, or more than
  // the card takes.
  EXPECT_EQ(key->AsymDecrypt(blob.data(), kOverhead + 15, out.data(), &n, 0), QVR_INVALID_PARAM);
  Bytes huge = blob;
  // One more than the 256 bytes allowed. The blob is enlarged to hold the claimed 257, so the
  // length agrees with the bytes given and the limit itself has to refuse it.
  const uint32_t claim = 257;
  std::memcpy(huge.data() + 160, &claim, 4);
  huge.resize(kOverhead + 257, 0);
  EXPECT_EQ(key->AsymDecrypt(huge.data(), static_cast<uint32_t>(huge.size()), out.data(), &n, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(Count(""), 0u);
  // Plain text of 1 to 256 bytes.
  const Bytes big(257, 1);
  n = static_cast<uint32_t>(out.size());
  // A null output would make this a size query, but the bounds hold for queries as well: 257 is
  // one too many.
  EXPECT_EQ(key->AsymEncrypt(big.data(), 257, nullptr, &n, 0), QVR_INVALID_PARAM);
  // The other end of the range: an empty plain text is refused rather than given a cipher text of
  // 164 bytes.
  EXPECT_EQ(key->AsymEncrypt(big.data(), 0, nullptr, &n, 0), QVR_INVALID_PARAM);
}

TEST_F(KeySM2Test, ParametersAndRefusals) {
  KeyPtr sign = Make(QV_ALG_SM2, 0, 1, QV_KEYSPEC_SIGNATURE);
  KeyPtr exch = Make(QV_ALG_SM2, 0, 0, QV_KEYSPEC_EXCHANGE);
  uint32_t v = 0, n = 4;
  ASSERT_EQ(sign->GetKeyParam(QV_KP_ALGID, reinterpret_cast<uint8_t*>(&v), &n), QVR_OK);
  // Both keys are SM2; the id depends on what the pair is for. The signature and exchange values
  // differ by 0x8000.
  EXPECT_EQ(v, 0x2082u);
  ASSERT_EQ(exch->GetKeyParam(QV_KP_ALGID, reinterpret_cast<uint8_t*>(&v), &n), QVR_OK);
  EXPECT_EQ(v, 0xA082u);
  // Both lengths are in bits, and both can be read though no pair has been generated.
  for (uint32_t param : {QV_KP_BLOCKLEN, QV_KP_KEYLEN}) {
    ASSERT_EQ(sign->GetKeyParam(param, reinterpret_cast<uint8_t*>(&v), &n), QVR_OK);
    EXPECT_EQ(v, 256u);
  }
  ASSERT_EQ(sign->GetKeyParam(QV_KP_PERMISSIONS, reinterpret_cast<uint8_t*>(&v), &n), QVR_OK);
  EXPECT_EQ(v, 31u);
  n = 0;
  ASSERT_EQ(sign->GetKeyParam(QV_KP_ALGID, nullptr, &n), QVR_OK);
  EXPECT_EQ(n, 4u);
  // A short buffer gets the needed length back. That leaves n at 4, so the unsupported parameter
  // read next is not refused for want of room.
  n = 3;
  EXPECT_EQ(sign->GetKeyParam(QV_KP_ALGID, reinterpret_cast<uint8_t*>(&v), &n), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(sign->GetKeyParam(QV_KP_IV, reinterpret_cast<uint8_t*>(&v), &n), QVR_NOT_SUPPORTED);
  // Here the SM2 key differs from the RSA key, which takes a padding setting.
  EXPECT_EQ(sign->SetKeyParam(QV_KP_PADDING, reinterpret_cast<uint8_t*>(&v)), QVR_NOT_SUPPORTED);
  // Opening a direction succeeds without a generated pair.
  EXPECT_EQ(sign->EncryptInit(0), QVR_OK);
  EXPECT_EQ(sign->DecryptInit(), QVR_OK);
  Bytes out(132);
  n = 132;
  // A private key blob is a known type that this key does not give out, while type 3 is no known
  // type; the two refusals have different codes.
  EXPECT_EQ(sign->Export(QV_BLOB_PRIVATE, out.data(), &n), QVR_NOT_SUPPORTED);
  EXPECT_EQ(sign->Export(3, out.data(), &n), QVR_INVALID_PARAM);
  // An unfilled public-key file holds no key.
  EXPECT_EQ(sign->Export(QV_BLOB_PUBLIC, out.data(), &n), QVR_KEY_NOT_LOADED);
  // A session-key specification names neither pair, so the refusal is about the key's form and not
  // about an empty file, even though the container and number are those used above.
  KeyPtr session = Make(QV_ALG_SM2, 0, 1, QV_KEYSPEC_SESSION);
  EXPECT_EQ(session->Export(QV_BLOB_PUBLIC, out.data(), &n), QVR_KEY_FORMAT_ERROR);
  EXPECT_EQ(session->GenKey(0), QVR_KEY_FORMAT_ERROR);
}

TEST_F(KeySM2Test, TemporaryKeysTakeExactlyOneBlob) {
  KeyPtr onCard = Make(QV_ALG_SM2, 0, 0, QV_KEYSPEC_EXCHANGE);
  ASSERT_EQ(onCard->GenKey(0), QVR_OK);
  const Bytes blob = Public(*onCard);
  KeyPtr temp = Make(QV_ALG_SM2, QV_KEY_NO_CONTAINER, 0, QV_KEYSPEC_EXCHANGE);
  Bytes out(300);
  uint32_t n = static_cast<uint32_t>(out.size());
  // Nothing has been imported yet and there is no container to read from, so there is no key to
  // export.
  EXPECT_EQ(temp->Export(QV_BLOB_PUBLIC, out.data(), &n), QVR_KEY_NOT_FOUND);
  // A key that belongs to the card cannot be replaced by an import, even with its own public key.
  EXPECT_EQ(onCard->Import(QV_BLOB_PUBLIC, blob.data(), 132, 0), QVR_KEY_IMPORT_DENIED);
  EXPECT_EQ(temp->Import(QV_BLOB_PRIVATE, blob.data(), 132, 0), QVR_OBJECT_ERROR);
  // The blob must be exactly 132 bytes: one more and one less are both refused.
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_EQ(temp->Import(QV_BLOB_PUBLIC, longer.data(), 133, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(temp->Import(QV_BLOB_PUBLIC, blob.data(), 131, 0), QVR_INVALID_PARAM);
  Bytes wrongBits = blob;
  // Changes the first of the four bytes before the coordinates. The length and the point remain
  // right, so those leading bytes must be checked as well.
  wrongBits[0] = 0xFF;
  EXPECT_EQ(temp->Import(QV_BLOB_PUBLIC, wrongBits.data(), 132, 0), QVR_INVALID_PARAM);
  ASSERT_EQ(temp->Import(QV_BLOB_PUBLIC, blob.data(), 132, 0), QVR_OK);
  // After a successful import the key answers index 0 in place of the value for no container.
  EXPECT_EQ(temp->GetKeyIndex(), 0);

  // The temporary key encrypts for the pair on the card.
  const Bytes secret(20, 0x42);
  // 164 + 20 = 184 bytes, the exact room the encryption needs.
  Bytes cipher(kOverhead + 20);
  n = static_cast<uint32_t>(cipher.size());
  ASSERT_EQ(temp->AsymEncrypt(secret.data(), 20, cipher.data(), &n, 0), QVR_OK);
  n = static_cast<uint32_t>(out.size());
  ASSERT_EQ(onCard->AsymDecrypt(cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &n, 0), QVR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), secret);
  n = static_cast<uint32_t>(out.size());
  // The temporary key holds the public half alone, so it cannot decipher even what it encrypted
  // itself.
  EXPECT_EQ(temp->AsymDecrypt(cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &n, 0),
            QVR_KEY_NOT_FOUND);

  IKey* pCopy = nullptr;
  ASSERT_EQ(temp->Duplicate(&pCopy), QVR_OK);
  KeyPtr copy(pCopy);
  // The source now answers index 0, but its copy answers as a key without a container. The public
  // key does come along, as the last check shows.
  EXPECT_EQ(copy->GetKeyIndex(), QV_KEY_NO_CONTAINER);
  // The cast reaches a method of the SM2 class; it is valid because the copy of an SM2 key is an
  // SM2 key.
  EXPECT_EQ(static_cast<CKeySM2*>(copy.get())->GetKeyNumber(), QV_KEY_NO_CONTAINER);
  EXPECT_EQ(Public(*copy), blob);
}

}  // namespace
