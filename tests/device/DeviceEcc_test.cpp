// SM2 through the device layer against the virtual token: signatures and
// cipher texts crossing OpenSSL both ways, the sign-form probe, the
// encryption retry, the decryption sequences, and key agreement between two
// tokens and against a peer played here with OpenSSL.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DeviceKeyKit.h"
#include "crypto/AlgID.h"
#include "device/KeyConvert.h"

namespace devtest {
namespace {

using vtkit::kPriExch;
using vtkit::kPriSign;
using vtkit::kPubExch;
using vtkit::kPubSign;
using vtkit::Ossl;
using vtkit::SSm2Cipher;
using vtkit::SSm2Key;

// Builds the public key blob from a 64 byte x || y. Each coordinate field is wider than 32 bytes,
// so a 256 bit value is right-aligned at offset 32 and the bytes before it stay zero from the
// initialiser. xy must hold at least 64 bytes, which is not checked here.
ECCPUBLICKEYBLOB BlobOf(const Bytes& xy) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  memcpy(blob.XCoordinate + 32, xy.data(), 32);
  memcpy(blob.YCoordinate + 32, xy.data() + 32, 32);
  return blob;
}

// An ECCCIPHERBLOB with room for its cipher bytes.
struct SCipherBlob {
  // Lays the blob out by byte offset: x of C1 at 32 and y at 96 (both right-aligned like the
  // public key), C3 at 128, the cipher length at 160 and C2 at 164. The vector starts zeroed, so
  // the padding before x and y needs no code. A C2 of 20 bytes gives 184 bytes in all.
  explicit SCipherBlob(const SSm2Cipher& c) : bytes(offsetof(ECCCIPHERBLOB, Cipher) + c.c2.size()) {
    memcpy(bytes.data() + 32, c.c1.data(), 32);
    memcpy(bytes.data() + 96, c.c1.data() + 32, 32);
    memcpy(bytes.data() + 128, c.c3.data(), 32);
    const auto len = static_cast<uint32_t>(c.c2.size());
    // The length goes in as the host's own uint32_t, since the blob is read back as a struct on
    // the same machine.
    memcpy(bytes.data() + 160, &len, 4);
    memcpy(bytes.data() + 164, c.c2.data(), c.c2.size());
  }
  // The pointer leads into the vector, so it is good for as long as this object lives and bytes is
  // not resized.
  const ECCCIPHERBLOB* Get() const { return reinterpret_cast<const ECCCIPHERBLOB*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

// Shared helpers for the SM2 tests: a key pair known on both sides, and a signature over a ready
// digest e.
class DeviceEccTest : public DeviceKeyTest {
 protected:
  // A known pair in the signature files.
  SSm2Key WriteSignPair() {
    SSm2Key key = vtkit::NewSm2Key();
    // Just the private file id is passed, but the public file is filled as well:
    // OpenSslSignaturesVerifyOnTheCard goes on to verify with kPubSign.
    m_keys.WriteSm2Pair(kPriSign, key);
    return key;
  }
  Bytes Sign(uint16_t wFid, const Bytes& e) {
    Bytes sig(64);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. On failure
    // the caller gets whatever is in the 64 bytes, and its own verification then fails too.
    EXPECT_EQ(m_dev->EccSignData(wFid, e.data(), 32, sig.data()), QVR_OK);
    return sig;
  }
};

// The key is made on the card, so OpenSSL knows it just through the exported public half. The test
// signs in the one-command form first, then turns that form off on the card and follows the switch
// to the chained form.
TEST_F(DeviceEccTest, GeneratedKeySignsForOpenSslInBothForms) {
  uint8_t* pb = nullptr;
  uint32_t ulLen = 0;
  ASSERT_EQ(m_dev->GenAsymKeyPair(QV_ALG_SM2, kPubSign, kPriSign, &pb, &ulLen), QVR_OK);
  // Two entries of 3 header bytes and 32 coordinate bytes: 2 * 35 = 70.
  ASSERT_EQ(ulLen, 70u);
  // Copied out before FreeBuffer, because the buffer belongs to the device layer and pb must not
  // be read afterwards.
  const Bytes exported(pb, pb + ulLen);
  m_dev->FreeBuffer(&pb);
  // The private file id 2F 12 goes before the public one 2F 32, the reverse of the argument order
  // in the call above.
  EXPECT_EQ(m_card.GetTrace()[0].command, HexBytes("80 CE 01 00 05 80 2F 12 2F 32"));
  EXPECT_EQ(m_card.GetTrace()[0].dwTimeMode, 2u);
  // A header is one tag byte and a two byte length, 00 20 for 32. The second one therefore starts
  // at 3 + 32 = 35 and its value at 38.
  EXPECT_EQ(Slice(exported, 0, 3), HexBytes("78 00 20"));
  EXPECT_EQ(Slice(exported, 35, 3), HexBytes("79 00 20"));
  const Bytes xy = Cat({Slice(exported, 3, 32), Slice(exported, 38, 32)});
  ECCPUBLICKEYBLOB blob{};
  ASSERT_EQ(TLVToEccPubKeyBlob(exported.data(), 70, &blob), QVR_OK);

  // e = SM3(Z || M) with Z for the default ID, all computed by OpenSSL.
  const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  const Bytes e = vtkit::Sm2E(xy, msg);
  // The card is handed the digest e, while OpenSSL gets the message and works out e for itself. A
  // wrong Z or a swapped r and s would make this fail.
  EXPECT_TRUE(vtkit::OpenSslSm2Verify(xy, msg, Sign(kPriSign, e)));

  // A card that does not know the one-command form answers 6D00: the same
  // call goes on in the chained form, and every later one starts with it.
  DeviceKeyTest::SetKnob(&vtoken::SCardKnobs::bEccSignOneCommand, false);
  // A second device object is needed for the probe: m_dev has already had a one-command signature
  // succeed, while this one has not signed yet.
  CDevVirtualPtr other = Open(DevName("-2"));
  ASSERT_NE(other, nullptr);
  // Drops what opening the device sent, so that the list below holds the signing commands alone.
  m_card.ClearTrace();
  Bytes sig(64);
  ASSERT_EQ(other->EccSignData(kPriSign, e.data(), 32, sig.data()), QVR_OK);
  EXPECT_TRUE(vtkit::OpenSslSm2Verify(xy, msg, sig));
  // The refused command carries 22 hex = 34 bytes, the file id and e. The chained form then names
  // the key file, sends a command without data, and hands over e in the last one.
  EXPECT_EQ(Commands(), (std::vector<Bytes>{
                            Cat({HexBytes("00 CB 01 00 22 2F 12"), e}),
                            HexBytes("80 CA 02 00 02 2F 12"),
                            HexBytes("80 CA 00 00 00"),
                            Cat({HexBytes("80 CA 00 02 20"), e}),
                        }));
  m_card.ClearTrace();
  ASSERT_EQ(other->EccSignData(kPriSign, e.data(), 32, sig.data()), QVR_OK);
  EXPECT_TRUE(vtkit::OpenSslSm2Verify(xy, msg, sig));
  // Three commands instead of four: the refused 00 CB is not tried again. The ASSERT also guards
  // the index used next.
  ASSERT_EQ(Commands().size(), 3u);
  EXPECT_EQ(Commands()[0], HexBytes("80 CA 02 00 02 2F 12"));
  // The chained form on a missing key.
  EXPECT_EQ(other->EccSignData(kPriExch, e.data(), 32, sig.data()), QVR_KEY_NOT_FOUND);
}

// The counterpart of the probe: just 6D00 may switch the form. An error such as 6A82 is about this
// one call, and taking it for a missing command would leave the device on the wrong form for good.
TEST_F(DeviceEccTest, AnyOtherFirstAnswerKeepsTheOneCommandForm) {
  const SSm2Key key = WriteSignPair();
  const Bytes e = vtkit::Sm2E(key.xy, {'x'});
  Bytes sig(64);
  // The injected answer stands in for the card's own on a command starting with 00 CB, and is used
  // up by one match, so the next signature gets a real answer.
  m_card.AddInjection(Answer("00 CB", 0x6A82));
  // A status word without a meaning of its own here comes back in the low 16 bits under C000: 6A82
  // becomes C0006A82.
  EXPECT_EQ(m_dev->EccSignData(kPriSign, e.data(), 32, sig.data()), 0xC0006A82u);
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->EccSignData(kPriSign, e.data(), 32, sig.data()), QVR_OK);
  // One command and no chained ones shows that the failure before it left the form alone.
  EXPECT_EQ(Commands(), (std::vector<Bytes>{Cat({HexBytes("00 CB 01 00 22 2F 12"), e})}));
  // A reply that is not r || s is not handed over.
  for (size_t n : {63u, 65u}) {
    // The status is 9000, so nothing but the length can give the bad reply away: one byte less and
    // one byte more than the 64 of r || s.
    m_card.AddInjection(Answer("00 CB", 0x9000, Bytes(n, 0x33)));
    EXPECT_EQ(m_dev->EccSignData(kPriSign, e.data(), 32, sig.data()), QVR_DATA_ERROR) << n;
  }
  // e must be exactly 32 bytes and not null. Both are refused as parameters, before the answer of
  // a card could matter.
  EXPECT_EQ(m_dev->EccSignData(kPriSign, e.data(), 31, sig.data()), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->EccSignData(kPriSign, nullptr, 32, sig.data()), QVR_INVALID_PARAM);
}

// Signatures made by OpenSSL are checked by the card in two ways, with the public key sent along
// and with the key file. Each way is tried with a good and a damaged signature, so that a verifier
// accepting everything would be noticed.
TEST_F(DeviceEccTest, OpenSslSignaturesVerifyOnTheCard) {
  const SSm2Key key = WriteSignPair();
  const Bytes msg = {'v', 'e', 'r', 'i', 'f', 'y'};
  const Bytes e = vtkit::Sm2E(key.xy, msg);
  Bytes rs = vtkit::OpenSslSm2Sign(key, msg);
  // The public key in the 68 byte form the card takes, which is 4 bytes longer than plain x || y.
  const Bytes tagged = vtkit::Sm2PublicForm(key.xy);

  EXPECT_EQ(m_dev->VerifySign(tagged.data(), 68, e.data(), 32, rs.data(), 64), QVR_OK);
  // A4 hex = 164 data bytes: 68 for the key, 32 for e and 64 for r || s, in that order.
  EXPECT_EQ(Commands().back(), Cat({HexBytes("80 E6 80 00 A4"), tagged, e, rs}));
  EXPECT_EQ(m_dev->VerifyWithKeyFile(kPubSign, e.data(), 32, rs.data(), 64), QVR_OK);
  // Flips the lowest bit of s. The lengths stay right, so the refusal has to come from the card's
  // arithmetic, and its 6A80 is passed on.
  rs[63] ^= 0x01;
  EXPECT_EQ(m_dev->VerifySign(tagged.data(), 68, e.data(), 32, rs.data(), 64), 0xC0006A80u);
  EXPECT_EQ(m_dev->VerifyWithKeyFile(kPubSign, e.data(), 32, rs.data(), 64), 0xC0006A80u);
  EXPECT_EQ(m_dev->VerifySign(tagged.data(), 67, e.data(), 32, rs.data(), 64), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->VerifySign(tagged.data(), 68, e.data(), 31, rs.data(), 64), QVR_INVALID_PARAM);
}

// Signs with a private key supplied by the caller and not stored in any file, which is why no pair
// is written to the card first.
TEST_F(DeviceEccTest, ExternalKeySignsForOpenSsl) {
  const SSm2Key key = vtkit::NewSm2Key();
  const Bytes msg = {'e', 'x', 't'};
  const Bytes e = vtkit::Sm2E(key.xy, msg);
  Bytes sig(64);
  ASSERT_EQ(m_dev->ExtEccSign(key.d.data(), 32, e.data(), 32, sig.data()), QVR_OK);
  EXPECT_TRUE(vtkit::OpenSslSm2Verify(key.xy, msg, sig));
  // The key travels after the header 64 20, so the second command has 2 + 32 = 34 = 22 hex data
  // bytes. e goes in the third and the last one is empty, unlike the key-file form, where e is in
  // the last.
  EXPECT_EQ(Commands(), (std::vector<Bytes>{
                            HexBytes("80 CA 82 00 00"),
                            Cat({HexBytes("80 CA 82 02 22 64 20"), key.d}),
                            Cat({HexBytes("80 CA 00 00 20"), e}),
                            HexBytes("80 CA 00 02 00"),
                        }));
  EXPECT_EQ(m_dev->ExtEccSign(key.d.data(), 31, e.data(), 32, sig.data()), QVR_INVALID_PARAM);
}

// The same round trip for several plaintext lengths, each as a test of its own with a fresh key.
class DeviceEccCipherTest : public DeviceEccTest, public ::testing::WithParamInterface<uint32_t> {};

// The lengths sit around the 128 byte piece and the limits: 1 is the shortest here, 128 fills one
// piece exactly, 200 leaves a part piece of 72, and 256 is the largest that encryption accepts.
INSTANTIATE_TEST_SUITE_P(Lengths, DeviceEccCipherTest, ::testing::Values(1u, 20u, 128u, 200u, 256u),
                         [](const auto& p) { return "Len" + std::to_string(p.param); });

// Each direction pairs the card with OpenSSL and not with itself, so an error made alike in the
// card's encryption and decryption cannot cancel out.
TEST_P(DeviceEccCipherTest, CipherTextsCrossOpenSslBothWays) {
  const uint32_t n = GetParam();
  const SSm2Key key = vtkit::NewSm2Key();
  m_keys.WriteSm2Pair(kPriExch, key);
  const Bytes m = vtkit::RandomBytes(n);

  // The card encrypts (C1 C2 C3), OpenSSL decrypts.
  const ECCPUBLICKEYBLOB blob = BlobOf(key.xy);
  uint32_t ulLen = 0;
  // A null output buffer asks for the size: the call succeeds and sets the length without a cipher
  // text being handed over.
  ASSERT_EQ(m_dev->ExtECCEncrypt(&blob, m.data(), n, nullptr, &ulLen), QVR_OK);
  // The overhead is fixed: 64 bytes of C1 and 32 of C3. For n = 20 that makes 116.
  EXPECT_EQ(ulLen, n + 96);
  Bytes c(n + 96);
  // One byte too few. The length is set again before the next call because it is both input and
  // output.
  ulLen = n + 95;
  EXPECT_EQ(m_dev->ExtECCEncrypt(&blob, m.data(), n, c.data(), &ulLen), QVR_BUFFER_TOO_SMALL);
  ulLen = n + 96;
  ASSERT_EQ(m_dev->ExtECCEncrypt(&blob, m.data(), n, c.data(), &ulLen), QVR_OK);
  // SSm2Cipher is filled in the order C1, C3, C2 while the card answered C1 C2 C3, so C3 is cut
  // from behind the data: for n = 20 it starts at 84.
  const SSm2Cipher card{Slice(c, 0, 64), Slice(c, 64 + n, 32), Slice(c, 64, n)};
  EXPECT_EQ(vtkit::OpenSslSm2Decrypt(key, card), m);

  // OpenSSL encrypts, the card decrypts with the key file and with the key.
  const SSm2Cipher ossl = vtkit::OpenSslSm2Encrypt(key.xy, m);
  const SCipherBlob cblob(ossl);
  Bytes plain(n);
  ulLen = n;
  ASSERT_EQ(m_dev->EccDecrypt(kPriExch, cblob.Get(), plain.data(), &ulLen), QVR_OK);
  EXPECT_EQ(plain, m);
  EXPECT_EQ(ulLen, n);
  // Wiped first, or the plaintext left by the previous decryption would let the comparison pass.
  plain.assign(n, 0);
  ulLen = n;
  ASSERT_EQ(m_dev->ExtECCDecrypt(key.d.data(), 32, ossl.c1.data(), 64, ossl.c2.data(), n,
                                 ossl.c3.data(), 32, plain.data(), &ulLen),
            QVR_OK);
  EXPECT_EQ(plain, m);
  // One byte less room than the plaintext needs must be refused.
  ulLen = n - 1;
  EXPECT_EQ(m_dev->ExtECCDecrypt(key.d.data(), 32, ossl.c1.data(), 64, ossl.c2.data(), n,
                                 ossl.c3.data(), 32, plain.data(), &ulLen),
            QVR_BUFFER_TOO_SMALL);

  // The key-file operations of the shared RSA and SM2 commands, where file
  // id and data fit one command: encryption answers C1 C2 C3, decryption
  // takes C1 C3 C2.
  if (n + 96 + 2 <= 255) {
    // Of the lengths used, 1, 20 and 128 get here: 128 + 98 = 226 still fits one command, 200 + 98
    // = 298 does not.
    Bytes c2(n + 96);
    ulLen = n + 96;
    ASSERT_EQ(m_dev->AsymEncrypt(kPubExch, m.data(), n, c2.data(), &ulLen, 0), QVR_OK);
    ASSERT_EQ(ulLen, n + 96);
    EXPECT_EQ(
        vtkit::OpenSslSm2Decrypt(key, {Slice(c2, 0, 64), Slice(c2, 64 + n, 32), Slice(c2, 64, n)}),
        m);
    // Put together anew from its parts, since the order this command takes differs from the one
    // encryption gives: a card's own cipher text could not be fed back as it is.
    const Bytes in = Cat({ossl.c1, ossl.c3, ossl.c2});
    plain.assign(n, 0);
    ulLen = n;
    ASSERT_EQ(m_dev->AsymDecrypt(kPriExch, in.data(), n + 96, plain.data(), &ulLen, 0), QVR_OK);
    EXPECT_EQ(plain, m);
  }
}

// Follows the exact commands of an encryption and what a 6A80 does at each stage. An error on the
// closing command earns one fresh start; one on a data piece ends the call.
TEST_F(DeviceEccTest, EncryptionSequenceAndItsOneRetry) {
  const SSm2Key key = vtkit::NewSm2Key();
  const ECCPUBLICKEYBLOB blob = BlobOf(key.xy);
  const Bytes m = Counting(256);
  const Bytes keyCmd = Cat({HexBytes("80 EA 00 00 44"), vtkit::Sm2PublicForm(key.xy)});
  // 256 bytes fill two pieces of 80 hex = 128, and the closing command has no data left to carry.
  // The key command holds the 68 byte public form, 44 hex.
  const std::vector<Bytes> sequence = {
      keyCmd,
      Cat({HexBytes("80 EA 00 01 80"), Slice(m, 0, 128)}),
      Cat({HexBytes("80 EA 00 01 80"), Slice(m, 128, 128)}),
      HexBytes("80 EA 00 02 00"),
  };
  Bytes c(352);
  uint32_t ulLen = 352;
  ASSERT_EQ(m_dev->ExtECCEncrypt(&blob, m.data(), 256, c.data(), &ulLen), QVR_OK);
  EXPECT_EQ(Commands(), sequence);

  // One 6A80 on the last piece: the whole sequence once more, and success.
  m_card.ClearTrace();
  // Good for one match, so the second run reaches the card's real answer and can succeed.
  m_card.AddInjection(Answer("80 EA 00 02", 0x6A80));
  ulLen = 352;
  ASSERT_EQ(m_dev->ExtECCEncrypt(&blob, m.data(), 256, c.data(), &ulLen), QVR_OK);
  // Eight commands: the retry starts again from the key command and not from the one that failed.
  std::vector<Bytes> twice = sequence;
  twice.insert(twice.end(), sequence.begin(), sequence.end());
  EXPECT_EQ(Commands(), twice);
  // C3 lies at 64 + 256 = 320. That OpenSSL can decrypt it shows that nothing of the abandoned
  // first run got into the result.
  const SSm2Cipher card{Slice(c, 0, 64), Slice(c, 320, 32), Slice(c, 64, 256)};
  EXPECT_EQ(vtkit::OpenSslSm2Decrypt(key, card), m);
  // Two: the sequence went twice and the card's answer is returned.
  m_card.ClearTrace();
  // The answer now has to hit both runs. A third attempt would show up as four more commands in
  // the trace.
  m_card.AddInjection(Answer("80 EA 00 02", 0x6A80, {}, 1, 2));
  EXPECT_EQ(m_dev->ExtECCEncrypt(&blob, m.data(), 256, c.data(), &ulLen), 0xC0006A80u);
  EXPECT_EQ(Commands(), twice);
  // A failure of a middle piece is not retried.
  m_card.ClearTrace();
  m_card.AddInjection(Answer("80 EA 00 01", 0x6A80));
  EXPECT_EQ(m_dev->ExtECCEncrypt(&blob, m.data(), 256, c.data(), &ulLen), 0xC0006A80u);
  // The key command and the first piece. The second piece and the closing command are not sent
  // once a piece has failed.
  EXPECT_EQ(Commands().size(), 2u);

  // The checks come first.
  m_card.ClearTrace();
  ECCPUBLICKEYBLOB bad = blob;
  // The curve has 256 bits; the blob is otherwise valid, so the bit length alone causes the
  // refusal.
  bad.BitLen = 192;
  EXPECT_EQ(m_dev->ExtECCEncrypt(&bad, m.data(), 256, c.data(), &ulLen), QVR_INVALID_PARAM);
  // One byte past the largest plaintext.
  const Bytes longer(257);
  EXPECT_EQ(m_dev->ExtECCEncrypt(&blob, longer.data(), 257, c.data(), &ulLen), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
}

// Decryption sends C1 and C3 before C2. The same status word means different things at different
// steps, so the test injects it at both.
TEST_F(DeviceEccTest, DecryptionSequenceAndItsAnswers) {
  const SSm2Key key = vtkit::NewSm2Key();
  m_keys.WriteSm2Pair(kPriExch, key);
  const Bytes m = Counting(20, 0x61);
  const SSm2Cipher c = vtkit::OpenSslSm2Encrypt(key.xy, m);
  const SCipherBlob blob(c);
  m_card.ClearTrace();
  // More room than the 20 bytes needed, so the call has to write the true length back for the
  // comparison to hold.
  Bytes plain(32);
  uint32_t ulLen = 32;
  ASSERT_EQ(m_dev->EccDecrypt(kPriExch, blob.Get(), plain.data(), &ulLen), QVR_OK);
  EXPECT_EQ(Slice(plain, 0, ulLen), m);
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u);
  // 62 hex = 98 data bytes: the file id, 64 of C1 and 32 of C3. With the 5 byte header that gives
  // 103.
  EXPECT_EQ(cmds[0], Cat({HexBytes("80 E8 00 00 62 2F 11"), c.c1, c.c3}));
  EXPECT_EQ(cmds[0].size(), 103u);
  // All 20 bytes of C2 fit the closing command, so no piece goes in between.
  EXPECT_EQ(cmds[1], Cat({HexBytes("80 E8 00 02 14"), c.c2}));

  ulLen = 19;
  EXPECT_EQ(m_dev->EccDecrypt(kPriExch, blob.Get(), plain.data(), &ulLen), QVR_BUFFER_TOO_SMALL);
  ulLen = 32;
  // On the first command, which names the key file, 6985 is reported as a missing key.
  m_card.AddInjection(Answer("80 E8 00 00", 0x6985));
  EXPECT_EQ(m_dev->EccDecrypt(kPriExch, blob.Get(), plain.data(), &ulLen), QVR_KEY_NOT_FOUND);
  for (uint16_t sw : {0x6985, 0x6A80}) {
    // On the last command the key has already been accepted, so 6985 and 6A80 alike are reported
    // as bad data.
    m_card.AddInjection(Answer("80 E8 00 02", sw));
    EXPECT_EQ(m_dev->EccDecrypt(kPriExch, blob.Get(), plain.data(), &ulLen), QVR_DATA_ERROR) << sw;
  }
  // The external-key form: 64 20 d C1 C3 first.
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->ExtECCDecrypt(key.d.data(), 32, c.c1.data(), 64, c.c2.data(), 20, c.c3.data(),
                                 32, plain.data(), &ulLen),
            QVR_OK);
  // 82 hex = 130 data bytes: 2 for the header 64 20, 32 for d, 64 for C1 and 32 for C3.
  EXPECT_EQ(Commands()[0], Cat({HexBytes("80 E8 81 00 82 64 20"), key.d, c.c1, c.c3}));
  // A plaintext larger than the room the caller gave is refused.
  m_card.AddInjection(Answer("80 E8 00 02", 0x9000, Bytes(21, 0x44)));
  // The injected reply has 21 bytes for 20 of room. It must be caught before the copy, which would
  // otherwise run past the length the caller gave.
  ulLen = 20;
  EXPECT_EQ(m_dev->ExtECCDecrypt(key.d.data(), 32, c.c1.data(), 64, c.c2.data(), 20, c.c3.data(),
                                 32, plain.data(), &ulLen),
            QVR_DATA_ERROR);
}

// ---------------------------------------------------------------------------
// Key agreement

// The GM/T 0003.3 computation of one side on OpenSSL's EC primitives:
// x̄ = 2^127 + (x mod 2^127), t = d + x̄(own R)·r mod n,
// S = t·(P' + x̄(R')·R'), K = KDF(xS || yS || ZA || ZB, klen).
Bytes AgreedKey(const SSm2Key& own, const SSm2Key& eph, const Bytes& peerP, const Bytes& peerR,
                const Bytes& za, const Bytes& zb, size_t klen) {
  auto g = vtkit::Sm2Group();
  Ossl<BN_CTX> ctx(BN_CTX_new());
  // Keeps the low 127 bits of x and sets bit 127, so the result has exactly 128 bits whatever the
  // point is.
  auto xbar = [](const Bytes& point) {
    Ossl<BIGNUM> x = vtkit::Bn(Slice(point, 0, 32));
    BN_mask_bits(x.get(), 127);
    BN_set_bit(x.get(), 127);
    return x;
  };
  const BIGNUM* order = EC_GROUP_get0_order(g.get());
  Ossl<BIGNUM> t(BN_new());
  // The temporaries made for the arguments live until the end of the statement, so their raw
  // pointers are good throughout the call.
  BN_mod_mul(t.get(), xbar(eph.xy).get(), vtkit::Bn(eph.d).get(), order, ctx.get());
  BN_mod_add(t.get(), t.get(), vtkit::Bn(own.d).get(), order, ctx.get());
  Ossl<EC_POINT> q(EC_POINT_new(g.get()));
  // The null scalar leaves the generator out, so this gives the multiple of the peer's ephemeral
  // point alone.
  EC_POINT_mul(g.get(), q.get(), nullptr, vtkit::PointOf(g.get(), peerR).get(), xbar(peerR).get(),
               ctx.get());
  EC_POINT_add(g.get(), q.get(), q.get(), vtkit::PointOf(g.get(), peerP).get(), ctx.get());
  EC_POINT_mul(g.get(), q.get(), nullptr, q.get(), t.get(), ctx.get());
  // za is the initiator's and zb the responder's whichever side is being computed; swapping them
  // for the responder would give another key.
  const Bytes z = Cat({vtkit::PointBytes(g.get(), q.get()), za, zb});
  Bytes k;
  // The counter starts at 1 and is hashed as four big-endian bytes, the upper two fixed at zero.
  // Each round adds 32 bytes, so a 16 byte key takes one round and is then cut.
  for (uint32_t ct = 1; k.size() < klen; ++ct) {
    const Bytes block = vtkit::Digest(
        EVP_sm3(), Cat({z, {0, 0, static_cast<uint8_t>(ct >> 8), static_cast<uint8_t>(ct)}}));
    k.insert(k.end(), block.begin(), block.end());
  }
  k.resize(klen);
  return k;
}

// Two tokens, each with a known exchange pair and each driven through its
// own device object.
class DeviceAgreementTest : public DeviceEccTest {
 protected:
  void SetUp() override {
    DeviceEccTest::SetUp();
    // A fatal failure inside Prepare would just leave Prepare; the wrapper makes it end SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(m_keysB.Prepare());
    ASSERT_EQ(CDevVirtual::OpenNew(m_cardB, DevName("-B").c_str(), 0, m_devB), QVR_OK);
    m_keyA = vtkit::NewSm2Key();
    m_keyB = vtkit::NewSm2Key();
    m_keys.WriteSm2Pair(kPriExch, m_keyA);
    m_keysB.WriteSm2Pair(kPriExch, m_keyB);
    // Forgets the commands of the preparation on both cards, so the tests can compare complete
    // traces.
    m_card.ClearTrace();
    m_cardB.ClearTrace();
  }
  void TearDown() override {
    // The device goes before its card and before the base class takes down what it set up.
    m_devB.reset();
    DeviceEccTest::TearDown();
  }

  // Responder B answers the initiator's points.
  QVRESULT Respond(const Bytes& pa, const Bytes& ra, Bytes& rb, Bytes& key, uint32_t klen = 16) {
    rb.assign(64, 0);
    key.assign(klen, 0);
    uint32_t ulLen = klen;
    // The responder's ID is passed first and the initiator's second, although the command carries
    // them the other way round. klen serves both as the room and as the algorithm byte.
    const QVRESULT rv = m_devB->GenerateAgreementDataAndKeyWithECC(
        key.data(), &ulLen, klen, kPubExch, kPriExch, pa.data(), ra.data(), rb.data(), m_idB.data(),
        static_cast<uint32_t>(m_idB.size()), m_idA.data(), static_cast<uint32_t>(m_idA.size()));
    // Cut to the length reported, so a wrong length shows up when the keys are compared.
    key.resize(ulLen);
    return rv;
  }
  // Initiator A finishes with the responder's points.
  QVRESULT Finish(const Bytes& v, const Bytes& pb, const Bytes& rb, Bytes& key,
                  uint32_t klen = 16) {
    key.assign(klen, 0);
    uint32_t ulLen = klen;
    // The same ID order as in Respond, so here the peer's ID comes before the caller's own. v is
    // the value that the first step returned and must belong to the same run.
    const QVRESULT rv = m_dev->GenerateKeyWithECC(key.data(), &ulLen, klen, kPubExch, kPriExch,
                                                  v.data(), 32, pb.data(), rb.data(), m_idB.data(),
                                                  static_cast<uint32_t>(m_idB.size()), m_idA.data(),
                                                  static_cast<uint32_t>(m_idA.size()));
    key.resize(ulLen);
    return rv;
  }

  // Declared ahead of the key helper and the device that use it: members are destroyed in reverse,
  // so the card outlives them.
  vtoken::CCard m_cardB;
  CKeyCard m_keysB{m_cardB};
  CDevVirtualPtr m_devB;
  SSm2Key m_keyA, m_keyB;
  const Bytes m_idA = {'a', 'l', 'i', 'c', 'e', '@', 'q', 'v'};  // the initiator's
  const Bytes m_idB = vtkit::kDefaultId;                         // the responder's
};

// The whole exchange in its required order: A makes v and its point, B answers with its own point
// and key, and A finishes with v. Equal keys show agreement; the next test shows that the key is
// the right one.
TEST_F(DeviceAgreementTest, TwoTokensAgreeOnTheKeyOfTheStandard) {
  Bytes v(32), ra(64);
  ASSERT_EQ(m_dev->GenerateAgreementDataWithECC(v.data(), 32, ra.data()), QVR_OK);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{HexBytes("00 C7 00 00 00")}));
  Bytes rb, keyB, keyA;
  ASSERT_EQ(Respond(m_keyA.xy, ra, rb, keyB), QVR_OK);
  ASSERT_EQ(Finish(v, m_keyB.xy, rb, keyA), QVR_OK);
  EXPECT_EQ(keyA.size(), 16u);
  EXPECT_EQ(keyA, keyB);
  // The initiator's ID comes first in both commands.
  const Bytes tail = Cat({HexBytes("2F 31 2F 11 10 08"), m_idA, {0x10}, m_idB});
  // The tail has 31 bytes: two file ids, the algorithm byte 10, and each ID behind its length, 8
  // and 16. With 128 bytes of points the data length is 159.
  EXPECT_EQ(m_cardB.GetTrace().back().command, Cat({HexBytes("00 C8 00 00"),
                                                    {static_cast<uint8_t>(128 + tail.size())},
                                                    m_keyA.xy,
                                                    ra,
                                                    tail}));
  // v adds 32 bytes between the points and the tail, so the data length is 160 + 31 = 191.
  EXPECT_EQ(Commands().back(), Cat({HexBytes("00 C9 00 00"),
                                    {static_cast<uint8_t>(160 + tail.size())},
                                    m_keyB.xy,
                                    rb,
                                    v,
                                    tail}));
}

// Two tokens sharing one mistake would still agree with each other, so each role is checked here
// against AgreedKey.
TEST_F(DeviceAgreementTest, EachSideMatchesTheComputationHere) {
  const Bytes za = vtkit::Sm2Z(m_idA, m_keyA.xy), zb = vtkit::Sm2Z(m_idB, m_keyB.xy);

  // Token B responds to an initiator played here.
  const SSm2Key ephA = vtkit::NewSm2Key();
  Bytes rb, keyB;
  ASSERT_EQ(Respond(m_keyA.xy, ephA.xy, rb, keyB), QVR_OK);
  // Computed from the initiator's private values and B's public ones, the mirror image of what the
  // card did.
  EXPECT_EQ(keyB, AgreedKey(m_keyA, ephA, m_keyB.xy, rb, za, zb, 16));

  // Token A initiates against a responder played here.
  Bytes v(32), ra(64);
  ASSERT_EQ(m_dev->GenerateAgreementDataWithECC(v.data(), 32, ra.data()), QVR_OK);
  const SSm2Key ephB = vtkit::NewSm2Key();
  Bytes keyA;
  ASSERT_EQ(Finish(v, m_keyB.xy, ephB.xy, keyA), QVR_OK);
  // Now the responder's view, with A's points as the peer's. za and zb keep their places.
  EXPECT_EQ(keyA, AgreedKey(m_keyB, ephB, m_keyA.xy, ra, za, zb, 16));
}

TEST_F(DeviceAgreementTest, RefusalsAndRepliesThatDoNotFit) {
  // Filler that need not lie on the curve: each call in this test is either refused before sending
  // or met by an injected answer.
  const Bytes p(64, 1), r(64, 2), v(32, 3), id(16, 'i');
  Bytes key(16), out(64);
  uint32_t ulLen = 16;
  // Null pointers, algorithm byte 0 (or more than a byte), no key room, an
  // empty ID: nothing is sent.
  struct Case {
    const char* szWhat;
    uint8_t* pbKey;
    uint32_t ulCap;
    uint32_t ulAlg;
    const uint8_t* pbP;
    const uint8_t* pbId;
    uint32_t ulIdLen;
    uint32_t ulOtherIdLen;
  };
  // Each row spoils one thing. 0x110 would turn into the valid 0x10 if it were cut to a byte, so
  // it has to be refused at full width.
  const Case cases[] = {
      {"null key", nullptr, 16, 16, p.data(), id.data(), 16, 16},
      {"null point", key.data(), 16, 16, nullptr, id.data(), 16, 16},
      {"null id", key.data(), 16, 16, p.data(), nullptr, 16, 16},
      {"algorithm byte 0", key.data(), 16, 0, p.data(), id.data(), 16, 16},
      {"algorithm above a byte", key.data(), 16, 0x110, p.data(), id.data(), 16, 16},
      {"no key room", key.data(), 0, 16, p.data(), id.data(), 16, 16},
      {"empty id", key.data(), 16, 16, p.data(), id.data(), 0, 16},
      {"empty other id", key.data(), 16, 16, p.data(), id.data(), 16, 0},
      // 135 + 60 + 61 = 256 data bytes (responder), 167 + 44 + 45 = 256 (final).
      {"ids past the lc", key.data(), 16, 16, p.data(), id.data(), 60, 61},
  };
  const Bytes longId(255, 'L');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // The table's pointer just tells null from not null. The long buffer takes its place so that
    // lengths such as 60 and 61 stay within readable memory.
    const uint8_t* pbId = c.pbId == nullptr ? nullptr : longId.data();
    ulLen = c.ulCap;
    EXPECT_EQ(m_devB->GenerateAgreementDataAndKeyWithECC(
                  c.pbKey, &ulLen, c.ulAlg, kPubExch, kPriExch, c.pbP, r.data(), out.data(), pbId,
                  c.ulIdLen, longId.data(), c.ulOtherIdLen),
              QVR_INVALID_PARAM);
    // The final command also carries the 32 bytes of v, so its limit for the IDs is lower: 60 and
    // 61 are replaced by 44 and 45 to pass it by one byte as well.
    const uint32_t ulFinalIdLen = c.ulIdLen == 60 ? 44 : c.ulIdLen;
    const uint32_t ulFinalOtherLen = c.ulOtherIdLen == 61 ? 45 : c.ulOtherIdLen;
    ulLen = c.ulCap;
    EXPECT_EQ(
        m_dev->GenerateKeyWithECC(c.pbKey, &ulLen, c.ulAlg, kPubExch, kPriExch, v.data(), 32, c.pbP,
                                  r.data(), pbId, ulFinalIdLen, longId.data(), ulFinalOtherLen),
        QVR_INVALID_PARAM);
  }
  EXPECT_EQ(m_dev->GenerateAgreementDataWithECC(out.data(), 31, out.data()), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->GenerateAgreementDataWithECC(nullptr, 32, out.data()), QVR_INVALID_PARAM);
  // Proves that both devices refused before sending, not that a card said no.
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(m_cardB.GetTrace().empty());
  // The largest IDs that fit: 255 data bytes exactly reach the card.
  ulLen = 16;
  // 135 + 60 + 60 = 255. The injected status word coming back shows that the length check let the
  // command through.
  m_cardB.AddInjection(Answer("00 C8", 0x6A80));
  EXPECT_EQ(m_devB->GenerateAgreementDataAndKeyWithECC(key.data(), &ulLen, 16, kPubExch, kPriExch,
                                                       p.data(), r.data(), out.data(),
                                                       longId.data(), 60, longId.data(), 60),
            0xC0006A80u);
  ASSERT_EQ(m_cardB.GetTrace().size(), 1u);
  EXPECT_EQ(m_cardB.GetTrace()[0].command.size(), 5u + 255u);

  // A reply announcing 24 key bytes for 16 of room: the length stays.
  m_cardB.AddInjection(Answer("00 C8", 0x9000, Cat({Bytes(64, 7), {24}, Bytes(24, 8)})));
  ulLen = 16;
  EXPECT_EQ(m_devB->GenerateAgreementDataAndKeyWithECC(key.data(), &ulLen, 16, kPubExch, kPriExch,
                                                       p.data(), r.data(), out.data(), id.data(),
                                                       16, id.data(), 16),
            QVR_BUFFER_TOO_SMALL);
  // The caller's length must not become 24, or it would claim more bytes than the buffer holds.
  EXPECT_EQ(ulLen, 16u);
  // Replies shorter than they say.
  m_cardB.AddInjection(Answer("00 C8", 0x9000, Cat({Bytes(64, 7), {16}, Bytes(15, 8)})));
  // The reply says 16 key bytes and brings 15. Here the room is enough, so the error is about the
  // data and not the buffer.
  EXPECT_EQ(m_devB->GenerateAgreementDataAndKeyWithECC(key.data(), &ulLen, 16, kPubExch, kPriExch,
                                                       p.data(), r.data(), out.data(), id.data(),
                                                       16, id.data(), 16),
            QVR_DATA_ERROR);
  // The final reply has no point in front: it starts with the length byte, again one more than
  // what follows.
  m_card.AddInjection(Answer("00 C9", 0x9000, Cat({{16}, Bytes(15, 8)})));
  EXPECT_EQ(m_dev->GenerateKeyWithECC(key.data(), &ulLen, 16, kPubExch, kPriExch, v.data(), 32,
                                      p.data(), r.data(), id.data(), 16, id.data(), 16),
            QVR_DATA_ERROR);
  // 32 bytes of v and 64 of the point make 96; this reply is one short.
  m_card.AddInjection(Answer("00 C7", 0x9000, Bytes(95, 1)));
  EXPECT_EQ(m_dev->GenerateAgreementDataWithECC(out.data(), 32, out.data()), QVR_DATA_ERROR);
}

}  // namespace
}  // namespace devtest
