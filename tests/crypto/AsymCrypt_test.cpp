// The software RSA object: its argument and state rules, key import, key
// generation, and PKCS#1 v1.5 signatures and encryption against OpenSSL.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/AlgID.h"
#include "crypto/Pkcs1.h"
#include "crypto/Rsa.h"
#include "crypto/SoftAsymCrypt.h"
#include "support/Child.h"
#include "support/FailingRandom.h"
#include "support/RsaKeyKit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using KeyParts = qvtest::SRsaNumbers;

// The interface is given back through Release(), not delete. unique_ptr skips the deleter for a
// null pointer.
struct AsymRelease {
  void operator()(ISoftAsymCrypt* p) const { p->Release(); }
};
using Asym = std::unique_ptr<ISoftAsymCrypt, AsymRelease>;

// Uses EXPECT_EQ because the ASSERT macros need a void function. A failed creation is therefore
// recorded, but the caller carries on with the pointer it gets.
Asym MakeAsym(uint32_t algId) {
  ISoftAsymCrypt* p = nullptr;
  EXPECT_EQ(CreateIAsymCrypt(algId, &p), QVR_OK);
  return Asym(p);
}

// Adds one item: a tag byte, the length as two bytes with the high one first, then the value. A
// 128-byte modulus starts 6E 00 80, and a 257-byte one 6E 01 01. Only the low 16 bits of the
// length are kept, so a value must stay below 65536 bytes.
void Append(Bytes& list, uint8_t tag, const Bytes& value) {
  list.push_back(tag);
  list.push_back(static_cast<uint8_t>(value.size() >> 8));
  list.push_back(static_cast<uint8_t>(value.size()));
  list.insert(list.end(), value.begin(), value.end());
}

// Enough for Encrypt, but not for Sign or Decrypt.
Bytes PublicList(const KeyParts& k) {
  Bytes list;
  Append(list, 'n', k.n);
  Append(list, 'e', k.e);
  return list;
}

Bytes CrtList(const KeyParts& k) {
  Bytes list;
  Append(list, 'p', k.p);
  Append(list, 'q', k.q);
  Append(list, 'P', k.dP);
  Append(list, 'Q', k.dQ);
  Append(list, 'I', k.qInv);
  return list;
}

Bytes FullList(const KeyParts& k) {
  Bytes list = PublicList(k);
  Bytes crt = CrtList(k);
  list.insert(list.end(), crt.begin(), crt.end());
  return list;
}

QVRESULT Import(ISoftAsymCrypt* asym, const Bytes& list) {
  return asym->ImportKey(list.data(), static_cast<uint32_t>(list.size()));
}

// Raw RSA needs an input below the modulus. Reducing the top byte modulo the modulus's top byte
// makes it strictly smaller, so the rest can be anything: 0xF0 against 0xC5 becomes 0x2B. This
// needs a modulus without a leading zero byte, or the remainder would divide by zero.
Bytes RandomBelowModulus(const KeyParts& k) {
  Bytes x(k.n.size());
  RAND_bytes(x.data(), static_cast<int>(x.size()));
  x[0] = static_cast<uint8_t>(x[0] % k.n[0]);
  return x;
}

// Generates the RSA keys once for the whole suite, since key generation is slow. s_keys and
// s_parts run in parallel: the same index gives the OpenSSL key and its numbers. Tests share them,
// so one that needs a damaged key must change a copy.
class AsymCryptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order is relied on: tests take index 0 for the 1024-bit key and index 1 for the 2048-bit
    // one.
    for (unsigned bits : {1024u, 2048u}) {
      s_keys.push_back(qvtest::PkeyPtr(EVP_RSA_gen(bits)));
      s_parts.push_back(qvtest::NumbersOf(s_keys.back().get()));
    }
  }
  static void TearDownTestSuite() {
    s_keys.clear();
    s_parts.clear();
  }
  static std::vector<qvtest::PkeyPtr> s_keys;
  static std::vector<KeyParts> s_parts;
};
std::vector<qvtest::PkeyPtr> AsymCryptTest::s_keys;
std::vector<KeyParts> AsymCryptTest::s_parts;

TEST(AsymCryptFactory, AcceptsOnlyTheRsaIds) {
  ISoftAsymCrypt* p = reinterpret_cast<ISoftAsymCrypt*>(0x1);
  // 512 is just below the 1024-bit RSA id, 513. 515 and 1027 are ids in use for other algorithms,
  // so being a known id is not enough.
  for (uint32_t id : {0u, 512u, 515u, 1027u}) {
    EXPECT_EQ(CreateIAsymCrypt(id, &p), QVR_INVALID_PARAM) << id;
  }
  EXPECT_EQ(CreateIAsymCrypt(QV_ALG_RSA1024, nullptr), QVR_INVALID_PARAM);
  for (uint32_t id : {QV_ALG_RSA1024, QV_ALG_RSA2048}) {
    ASSERT_EQ(CreateIAsymCrypt(id, &p), QVR_OK);
    ASSERT_NE(p, nullptr);
    p->Release();
  }
}

TEST_F(AsymCryptTest, EmptyObjectRefusesEveryOperation) {
  Asym asym = MakeAsym(QV_ALG_RSA1024);
  // 128 bytes is the right block length for a 1024-bit key, so the refusals come from the missing
  // key and not from the length.
  Bytes in(128, 1), out(256);
  EXPECT_EQ(asym->Sign(in.data(), 128, out.data()), QVR_INVALID_PARAM);
  EXPECT_EQ(asym->Decrypt(in.data(), 128, out.data()), QVR_INVALID_PARAM);
  EXPECT_EQ(asym->Encrypt(in.data(), 128, out.data()), QVR_INVALID_PARAM);
  EXPECT_EQ(asym->Verify(in.data(), 128, in.data(), 128), QVR_INVALID_PARAM);
  EXPECT_EQ(asym->ImportKey(nullptr, 10), QVR_INVALID_PARAM);
  EXPECT_EQ(asym->ImportKey(in.data(), 0), QVR_INVALID_PARAM);
  EXPECT_EQ(asym->GenerateKeyPair(512), QVR_INVALID_PARAM);
  EXPECT_EQ(asym->GenerateKeyPair(1536), QVR_INVALID_PARAM);
}

TEST_F(AsymCryptTest, ImportedKeyAgreesWithOpenSslRaw) {
  for (size_t i = 0; i < s_parts.size(); ++i) {
    const KeyParts& k = s_parts[i];
    const uint32_t len = k.bits / 8;
    Asym asym = MakeAsym(k.bits == 1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048);
    ASSERT_EQ(Import(asym.get(), FullList(k)), QVR_OK);
    for (int round = 0; round < 3; ++round) {
      // sig and enc hold exactly one block. The object adds no padding, so input and output are
      // both as long as the modulus.
      Bytes x = RandomBelowModulus(k), sig(len), enc(len);
      ASSERT_EQ(asym->Sign(x.data(), len, sig.data()), QVR_OK);
      EXPECT_EQ(sig, qvtest::RsaRaw(s_keys[i].get(), x, true));
      ASSERT_EQ(asym->Decrypt(x.data(), len, enc.data()), QVR_OK);
      // Sign and Decrypt are the same raw private operation, so equal input must give equal
      // output.
      EXPECT_EQ(enc, sig);
      ASSERT_EQ(asym->Encrypt(x.data(), len, enc.data()), QVR_OK);
      EXPECT_EQ(enc, qvtest::RsaRaw(s_keys[i].get(), x, false));
      // The block comes first and the signature second. Verify opens the signature with the public
      // key and compares the result with the block.
      EXPECT_EQ(asym->Verify(x.data(), len, sig.data(), len), QVR_OK);
    }
    // One byte longer than a block, so the len + 1 call below stays inside the buffer.
    Bytes x(len + 1, 1), out(len);
    EXPECT_EQ(asym->Sign(x.data(), len - 1, out.data()), QVR_INVALID_PARAM);
    EXPECT_EQ(asym->Sign(x.data(), len + 1, out.data()), QVR_INVALID_PARAM);
    EXPECT_EQ(asym->Sign(nullptr, len, out.data()), QVR_INVALID_PARAM);
    EXPECT_EQ(asym->Sign(x.data(), len, nullptr), QVR_INVALID_PARAM);
  }
}

TEST_F(AsymCryptTest, VerifyComparesTheOpenedBlock) {
  const KeyParts& k = s_parts[0];
  Asym asym = MakeAsym(QV_ALG_RSA1024);
  ASSERT_EQ(Import(asym.get(), FullList(k)), QVR_OK);
  Bytes x = RandomBelowModulus(k), sig(128);
  ASSERT_EQ(asym->Sign(x.data(), 128, sig.data()), QVR_OK);
  Bytes other = x;
  // Changes one bit but not the length, so the call gets as far as the comparison and answers a
  // mismatch instead of a parameter error.
  other[127] ^= 1;
  EXPECT_EQ(asym->Verify(other.data(), 128, sig.data(), 128), QVR_SIGNATURE_MISMATCH);
  EXPECT_EQ(asym->Verify(x.data(), 127, sig.data(), 128), QVR_INVALID_PARAM);
  EXPECT_EQ(asym->Verify(x.data(), 128, nullptr, 128), QVR_INVALID_PARAM);
  // A signature not below the modulus is the core's code.
  EXPECT_EQ(asym->Verify(x.data(), 128, k.n.data(), 128), QVR_RSA_DATA);
}

TEST_F(AsymCryptTest, ImportRules) {
  const KeyParts& k = s_parts[0];
  struct Case {
    const char* what;
    Bytes list;
    QVRESULT rv;
  };
  // One byte more than the longest values accepted: 256 bytes for a 2048-bit modulus and 128 for
  // one of its primes.
  Bytes n257(257, 0x11), p129(129, 0x22);
  // The truncated list holds a complete n item of one byte, AA, then the tag of e with only the
  // first of its two length bytes.
  Bytes overN, overP, validThenOver, unlisted, truncated = {0x6E, 0x00, 0x01, 0xAA, 0x65, 0x00};
  Append(overN, 'n', n257);
  Append(overP, 'p', p129);
  // The valid modulus and exponent come first, so an import that stored items while still reading
  // would leave a usable public key behind. The Encrypt call below would show it.
  validThenOver = PublicList(k);
  Append(validThenOver, 'p', p129);
  Append(unlisted, 'z', Bytes{1, 2, 3});
  const Case cases[] = {
      {"n of 257 bytes", overN, QVR_INVALID_PARAM},
      {"p of 129 bytes", overP, QVR_INVALID_PARAM},
      {"valid items, then an over-long one", validThenOver, QVR_INVALID_PARAM},
      {"a truncated second item", truncated, QVR_INVALID_PARAM},
      {"one item of an unlisted tag", unlisted, QVR_OK},
  };
  for (const Case& c : cases) {
    Asym asym = MakeAsym(QV_ALG_RSA1024);
    EXPECT_EQ(Import(asym.get(), c.list), c.rv) << c.what;
    // A refused list changes nothing: the object still holds no key.
    Bytes in(128, 0), out(128);
    // The two codes tell the states apart. A refused list leaves the object empty, which gives
    // QVR_INVALID_PARAM. The unlisted tag is skipped but the import still counts, so Encrypt gets
    // past the empty check and fails with QVR_RSA_DATA for want of a modulus.
    QVRESULT encrypt = asym->Encrypt(in.data(), 128, out.data());
    EXPECT_EQ(encrypt, c.rv == QVR_OK ? QVR_RSA_DATA : QVR_INVALID_PARAM) << c.what;
  }
}

TEST_F(AsymCryptTest, PiecewiseImportEqualsOneShot) {
  const KeyParts& k = s_parts[1];
  Asym whole = MakeAsym(QV_ALG_RSA2048), pieces = MakeAsym(QV_ALG_RSA2048);
  ASSERT_EQ(Import(whole.get(), FullList(k)), QVR_OK);
  ASSERT_EQ(Import(pieces.get(), PublicList(k)), QVR_OK);
  Bytes x = RandomBelowModulus(k), a(256), b(256);
  // Only the public half so far: no private operation, never a division by
  // zero.
  EXPECT_EQ(pieces->Sign(x.data(), 256, b.data()), QVR_INVALID_PARAM);
  EXPECT_EQ(pieces->Decrypt(x.data(), 256, b.data()), QVR_INVALID_PARAM);
  // Adds to the numbers already held instead of replacing them; otherwise the modulus would be
  // gone and Sign would fail.
  ASSERT_EQ(Import(pieces.get(), CrtList(k)), QVR_OK);
  ASSERT_EQ(whole->Sign(x.data(), 256, a.data()), QVR_OK);
  ASSERT_EQ(pieces->Sign(x.data(), 256, b.data()), QVR_OK);
  // The raw operation uses no random padding, so two objects with the same key must agree byte for
  // byte.
  EXPECT_EQ(a, b);
}

// A later import overwrites only what it names. A modulus with a leading
// zero byte, as DER writes it, gives a key of 8 bits per byte: 1032 here,
// with blocks of 129 bytes.
TEST_F(AsymCryptTest, ModulusLengthSetsTheBits) {
  const KeyParts& k = s_parts[0];
  Asym asym = MakeAsym(QV_ALG_RSA1024);
  ASSERT_EQ(Import(asym.get(), FullList(k)), QVR_OK);
  Bytes x = RandomBelowModulus(k), a(128);
  ASSERT_EQ(asym->Sign(x.data(), 128, a.data()), QVR_OK);

  Bytes n0 = k.n;
  n0.insert(n0.begin(), 0);
  // Names only the modulus, so the Sign below works only if the CRT parts of the first import are
  // still there.
  Bytes list;
  Append(list, 'n', n0);
  ASSERT_EQ(Import(asym.get(), list), QVR_OK);
  Bytes b(129);
  // The 128-byte block that worked before is now one byte short of the new block length.
  EXPECT_EQ(asym->Sign(x.data(), 128, b.data()), QVR_INVALID_PARAM);
  Bytes x0 = x;
  x0.insert(x0.begin(), 0);
  ASSERT_EQ(asym->Sign(x0.data(), 129, b.data()), QVR_OK);
  // The padded modulus has the same value, so the result is the same number with one more leading
  // zero byte.
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(Bytes(b.begin() + 1, b.end()), a);
}

// Mismatched CRT parts would leak a factor through a faulty result; the
// object answers the core's failure instead.
TEST_F(AsymCryptTest, InconsistentCrtPartsAreRefused) {
  const KeyParts& k = s_parts[0];
  Asym asym = MakeAsym(QV_ALG_RSA1024);
  KeyParts bad = k;
  // Flips a bit in the last byte of dP, which keeps its length and changes its value by 2. The
  // half computed modulo p is then wrong while the half modulo q stays right.
  bad.dP.back() ^= 0x02;
  // Import does not compare the parts with each other; the inconsistency comes out only when the
  // private operation runs.
  ASSERT_EQ(Import(asym.get(), FullList(bad)), QVR_OK);
  // The 0xCC fill shows that a failed Sign writes nothing to the output, not even a partial
  // result.
  Bytes x = RandomBelowModulus(k), out(128, 0xCC);
  EXPECT_EQ(asym->Sign(x.data(), 128, out.data()), QVR_FAILED);
  EXPECT_EQ(out, Bytes(128, 0xCC));
}

// The callers' public-key lists: 'n', its length, the modulus, then 'e' with
// a 4-byte exponent, L + 10 bytes in all.
TEST_F(AsymCryptTest, CallerPublicKeyFormatEncrypts) {
  for (size_t i = 0; i < s_parts.size(); ++i) {
    const KeyParts& k = s_parts[i];
    Bytes e4(4, 0);
    // Right-aligns the exponent, so 01 00 01 becomes 00 01 00 01. An exponent longer than four
    // bytes would make the copy start before the buffer.
    std::copy(k.e.begin(), k.e.end(), e4.end() - static_cast<long>(k.e.size()));
    Bytes list;
    Append(list, 'n', k.n);
    Append(list, 'e', e4);
    // Two 3-byte item headers and the 4-byte exponent make the 10: 138 bytes for a 1024-bit key,
    // 266 for a 2048-bit one.
    ASSERT_EQ(list.size(), k.n.size() + 10);
    Asym asym = MakeAsym(k.bits == 1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048);
    ASSERT_EQ(Import(asym.get(), list), QVR_OK);
    Bytes x = RandomBelowModulus(k), out(k.n.size());
    ASSERT_EQ(asym->Encrypt(x.data(), static_cast<uint32_t>(x.size()), out.data()), QVR_OK);
    EXPECT_EQ(out, qvtest::RsaRaw(s_keys[i].get(), x, false));
    // The modulus itself is the smallest value out of range.
    EXPECT_EQ(asym->Encrypt(k.n.data(), static_cast<uint32_t>(k.n.size()), out.data()), QVR_RSA_DATA);
    Bytes overlong(k.n.size() + 300, 0);
    // A nonzero first byte makes the number really too large, not just a small one with leading
    // zeros. Unlike Sign, which answers a wrong length with QVR_INVALID_PARAM, Encrypt answers
    // this with QVR_RSA_DATA.
    overlong[0] = 1;
    EXPECT_EQ(asym->Encrypt(overlong.data(), static_cast<uint32_t>(overlong.size()), out.data()),
              QVR_RSA_DATA);
  }
}

// PKCS#1 v1.5 signatures made here are byte-identical to OpenSSL's, and each
// side opens the other's encryption.
TEST_F(AsymCryptTest, Pkcs1InteropWithOpenSsl) {
  struct Hash {
    uint32_t algId;
    const EVP_MD* md;
  };
  const Hash hashes[] = {{QV_ALG_MD5, EVP_md5()}, {QV_ALG_SHA1, EVP_sha1()}, {QV_ALG_SHA256, EVP_sha256()}};
  // sizeof counts the terminating zero as part of the message. That is harmless here, because both
  // sides sign the same digest.
  const uint8_t message[] = "message signed on both sides";
  for (size_t i = 0; i < s_parts.size(); ++i) {
    const KeyParts& k = s_parts[i];
    const uint32_t len = k.bits / 8;
    Asym asym = MakeAsym(k.bits == 1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048);
    ASSERT_EQ(Import(asym.get(), FullList(k)), QVR_OK);

    for (const Hash& h : hashes) {
      uint8_t digest[EVP_MAX_MD_SIZE];
      unsigned digestLen = 0;
      EVP_Digest(message, sizeof(message), digest, &digestLen, h.md, nullptr);
      uint8_t info[DIGESTINFO_MAX_PREFIX + EVP_MAX_MD_SIZE];
      uint32_t infoLen = 0;
      // Our side has to wrap the digest in a DigestInfo itself. OpenSSL does so on its own once
      // the signature digest is set, which is why it gets the bare digest below.
      ASSERT_EQ(EncodeDigestInfo(h.algId, digest, digestLen, info, &infoLen), QVR_OK);
      Bytes block(len), sig(len);
      // Signature padding is a fixed run of FF bytes, so the whole block is determined by the
      // digest, and the signatures can be compared byte for byte.
      ASSERT_EQ(Pkcs1V15Encode(info, infoLen, PKCS1_BT_SIGN, len, block.data()), QVR_OK);
      ASSERT_EQ(asym->Sign(block.data(), len, sig.data()), QVR_OK);

      qvtest::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(s_keys[i].get(), nullptr));
      ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx.get(), h.md);
      Bytes theirs(len);
      size_t theirsLen = theirs.size();
      ASSERT_EQ(EVP_PKEY_sign(ctx.get(), theirs.data(), &theirsLen, digest, digestLen), 1);
      EXPECT_EQ(sig, theirs) << EVP_MD_get0_name(h.md) << " " << k.bits;
      EXPECT_EQ(asym->Verify(block.data(), len, theirs.data(), len), QVR_OK);
    }

    // OpenSSL encrypts, we decrypt.
    Bytes secret(24);
    RAND_bytes(secret.data(), static_cast<int>(secret.size()));
    // Encryption padding is random, so ciphertexts from the two sides cannot be compared. Each
    // direction is checked by opening it on the other side.
    Bytes cipher = qvtest::RsaRaw(s_keys[i].get(), secret, false, RSA_PKCS1_PADDING);
    ASSERT_EQ(cipher.size(), len);
    Bytes opened(len), plain(len);
    ASSERT_EQ(asym->Decrypt(cipher.data(), len, opened.data()), QVR_OK);
    // Holds the room in plain before the call and the length of the recovered message, 24, after
    // it.
    uint32_t plainLen = len;
    ASSERT_EQ(Pkcs1V15Decode(opened.data(), len, PKCS1_BT_ENCRYPT, len, plain.data(), &plainLen), QVR_OK);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), secret);

    // We encrypt, OpenSSL decrypts.
    Bytes block(len), ours(len);
    // With a 128-byte block and a 24-byte secret, 3 bytes are fixed markers and 101 are padding.
    ASSERT_EQ(Pkcs1V15Encode(secret.data(), static_cast<uint32_t>(secret.size()), PKCS1_BT_ENCRYPT, len,
                             block.data()),
              QVR_OK);
    ASSERT_EQ(asym->Encrypt(block.data(), len, ours.data()), QVR_OK);
    EXPECT_EQ(qvtest::RsaRaw(s_keys[i].get(), ours, true, RSA_PKCS1_PADDING), secret);
  }
}

TEST(AsymCryptKeyGen, GeneratedKeysWorkAndDiffer) {
  Bytes x(256, 0x42);
  // A zero top byte keeps the number below any modulus of either size. The 1024-bit rounds use
  // only the first 128 bytes.
  x[0] = 0x00;
  std::vector<Bytes> signatures;
  // The 513 object takes a 2048-bit key as well: the bits come with the key.
  for (uint16_t bits : {1024, 1024, 2048}) {
    Asym asym = MakeAsym(QV_ALG_RSA1024);
    ASSERT_EQ(asym->GenerateKeyPair(bits), QVR_OK) << bits;
    const uint32_t len = bits / 8;
    Bytes sig(len), enc(len), dec(len);
    ASSERT_EQ(asym->Sign(x.data(), len, sig.data()), QVR_OK);
    EXPECT_EQ(asym->Verify(x.data(), len, sig.data(), len), QVR_OK);
    ASSERT_EQ(asym->Encrypt(x.data(), len, enc.data()), QVR_OK);
    ASSERT_EQ(asym->Decrypt(enc.data(), len, dec.data()), QVR_OK);
    EXPECT_EQ(dec, Bytes(x.begin(), x.begin() + len));
    // Every round signs the same bytes, so a repeated key would repeat the signature. The two
    // 1024-bit rounds are the ones that test this, as the 2048-bit signature differs in length
    // anyway.
    for (const Bytes& s : signatures) EXPECT_NE(s, sig);
    signatures.push_back(sig);
  }
}

// Without the operating system's generator the pool stays unseeded and key
// generation answers the core's code, leaving the object empty; the
// Miller-Rabin rounds fall back to fixed bases.
QV_TEST_CHILD(RsaWithFailingGenerator) {
  // A seccomp filter cannot be removed once installed, hence the separate process. 77 reports that
  // it could not be installed; the other nonzero codes each name the step that failed.
  if (!qvtest::MakeRandomFail()) return 77;
  SoftRsaRandomPool pool;
  RandomPoolInit(&pool);
  if (RandomPoolSeed(&pool) != QVR_RSA_NEED_RANDOM) return 1;
  // The full amount must still be outstanding, so the failed attempt counted nothing as seed.
  if (pool.bytesNeeded != SOFT_RSA_POOL_SEED_LEN) return 2;

  ISoftAsymCrypt* asym = nullptr;
  if (CreateIAsymCrypt(QV_ALG_RSA1024, &asym) != QVR_OK) return 3;
  // Takes ownership at once, so that the early returns below still release the object.
  Asym owner(asym);
  if (asym->GenerateKeyPair(1024) != QVR_RSA_NEED_RANDOM) return 4;
  Bytes in(128, 1), out(128);
  if (asym->Sign(in.data(), 128, out.data()) != QVR_INVALID_PARAM) return 5;
  if (asym->Encrypt(in.data(), 128, out.data()) != QVR_INVALID_PARAM) return 6;

  // Digits are stored least significant first. This is 8287 * 16573 * 24859, a Carmichael number:
  // it passes the plain Fermat test for every base coprime to it, so rejecting it needs the
  // stronger Miller-Rabin check.
  const NN_DIGIT carmichael[2] = {0xEAF9C8B1, 0x31A};
  const NN_DIGIT prime[2] = {0xFFFFFFC5, 0xFFFFFFFF};  // 2^64 - 59
  if (ProbablePrime(carmichael, 2)) return 7;
  if (!ProbablePrime(prime, 2)) return 8;
  return 0;
}

TEST(AsymCryptKeyGen, FailingGeneratorLeavesPoolUnseeded) {
  int rc = qvtest::RunChild("RsaWithFailingGenerator");
  // A system that does not allow the filter skips the test instead of failing it.
  if (rc == 77) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
