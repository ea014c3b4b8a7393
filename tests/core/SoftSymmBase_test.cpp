/*
 * Checks the software block cipher engine in ECB, CBC and OFB mode against published vectors,
 * against OpenSSL and against itself. Most tests build an engine with Soft, pass data through it
 * whole and in pieces, and compare the results. An operation begins with an init that fixes its
 * direction, and a final, a failure or a new key ends it. The length argument goes in as the room
 * in the output buffer and comes back as the byte count, and a null output only asks for the size.
 * The last tests cover overlapping buffers and what a destroyed engine leaves in memory.
 */
#include "core/SoftSymmBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "SymmTestUtil.h"
#include "SymmVectors.h"

namespace {

using coretest::FromHex;
using coretest::Hex;
using symmtest::Bytes;
using symmtest::EFinal;
using symmtest::kSoftAlgs;
using symmtest::Make;
using symmtest::OneShot;
using symmtest::Pattern;
using symmtest::SAlg;
using symmtest::Streamed;

// Builds an engine ready for an init. The defaults mean ECB without padding or IV, so a test names
// only what it varies.
SymmBasePtr Soft(uint32_t alg, const Bytes& key, uint32_t mode = kSymmModeECB,
                 uint32_t padding = kSymmPaddingNone, const Bytes& iv = {}) {
  return Make(kSymmUsageSKF, alg, key, mode, padding, iv);
}

TEST(SoftSymmFactory, PicksTheSoftwareEngineOrNothing) {
  struct Case {
    uint32_t usage;
    uint32_t alg;
    bool soft;
  };
  // Usages 1, 2 and 4 are each accepted alone. The values 3, 0 and 8 give no engine even with an
  // algorithm the engine supports, and a valid usage does not help an unsupported algorithm.
  const Case cases[] = {
      {1, QV_ALG_DES, true},      {2, QV_ALG_3DES_112, true}, {4, QV_ALG_3DES, true},
      {1, QV_ALG_AES128, true},   {2, QV_ALG_AES192, true},   {4, QV_ALG_AES256, true},
      {4, QV_ALG_SM4, true},      {1, 263, false},            {4, 264, false},
      {3, QV_ALG_SM4, false},     {0, QV_ALG_AES128, false},  {8, QV_ALG_DES, false},
      {4, QV_ALG_SHA1, false},    {4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usage << "/" << c.alg);
    SymmBasePtr e(ISymmBase::CreateISymmBase(c.usage, c.alg));
    // A dynamic_cast of a null pointer gives null, so this line also covers the refused cases.
    EXPECT_EQ(dynamic_cast<CSoftSymmBase*>(e.get()) != nullptr, c.soft);
    if (!c.soft) {
      // Tells "no engine at all" apart from an engine of some other class, which the cast alone
      // would not.
      EXPECT_EQ(e, nullptr);
    }
  }
}

// Published vectors, enciphered and deciphered in one shot and in pieces.
TEST(SoftSymmBase, PublishedVectors) {
  auto check = [](const symmtest::SVector& c) {
    SCOPED_TRACE(c.name);
    // Padding is off so that the output can equal the published ciphertext without an extra block.
    auto e = Soft(c.alg, FromHex(c.key), c.mode, kSymmPaddingNone, FromHex(c.iv));
    symmtest::ExpectVector(*e, c);
  };
  for (const symmtest::SVector& c : symmtest::kSoftOnlyVectors) check(c);
  for (const symmtest::SVector& c : symmtest::kCardVectors) check(c);
}

// Triple-DES and the others against OpenSSL, with and without padding.
TEST(SoftSymmBase, EqualsOpenSsl) {
  for (const SAlg& a : kSoftAlgs) {
    if (a.alg == QV_ALG_DES) continue;  // vectors above
    for (uint32_t mode : {kSymmModeECB, kSymmModeCBC, kSymmModeOFB}) {
      for (uint32_t padding : {0u, 1u}) {
        // OFB with padding is refused by the init, so the pair cannot be compared.
        if (mode == kSymmModeOFB && padding != 0) continue;
        SCOPED_TRACE(testing::Message() << a.name << " mode " << mode << " pad " << padding);
        const Bytes key = Pattern(a.keyLen, a.alg);
        const Bytes iv = mode == kSymmModeECB ? Bytes() : Pattern(a.block, mode);
        // Unpadded ECB and CBC take whole blocks only, so the length is rounded down to the block
        // size. For blocks of 8 or 16 bytes nothing is lost, since 10000 divides by both.
        const size_t len = padding != 0 || mode == kSymmModeOFB ? 10000 : 10000 - 10000 % a.block;
        const Bytes pt = Pattern(len, 99);
        auto e = Soft(a.alg, key, mode, padding, iv);
        const Bytes ct = OneShot(*e, true, pt);
        EXPECT_EQ(ct, symmtest::OpenSslEncrypt(a.alg, mode, padding != 0, key, iv, pt));
        // The same engine object decrypts what it encrypted, so the earlier operation must not
        // leak into the next init.
        EXPECT_EQ(OneShot(*e, false, ct), pt);
      }
    }
  }
}

// The one-shot and the streamed forms agree for every cut of every length up
// to two blocks and one byte, and for cuts near the work buffer's size; the
// decryption gives the plaintext back whichever way it ends.
TEST(SoftSymmBase, OneShotEqualsStreamingForEveryCutAndPadding) {
  for (const SAlg& a : kSoftAlgs) {
    for (uint32_t mode : {kSymmModeECB, kSymmModeCBC, kSymmModeOFB}) {
      for (uint32_t padding : {0u, 1u}) {
        if (mode == kSymmModeOFB && padding != 0) continue;
        const Bytes key = Pattern(a.keyLen, a.alg + 7);
        const Bytes iv = Pattern(a.block, 3);
        // One engine serves every length and cut below, so each operation also has to start
        // cleanly after the one before it.
        auto e = Soft(a.alg, key, mode, padding, iv);
        auto check = [&](size_t len, const std::vector<size_t>& cuts) {
          const bool aligned = len % a.block == 0;
          // These two lines skip what the engine refuses by rule: a partial block without padding,
          // and an empty one-shot call with padding.
          if (padding == 0 && mode != kSymmModeOFB && !aligned) return;
          if (padding == 1 && len == 0) return;
          SCOPED_TRACE(testing::Message() << a.name << " mode " << mode << " pad " << padding
                                          << " len " << len << " cut " << cuts[0]);
          const Bytes pt = Pattern(len, static_cast<uint32_t>(len));
          const Bytes ct = OneShot(*e, true, pt);
          ASSERT_EQ(Streamed(*e, true, pt, cuts), ct);
          ASSERT_EQ(OneShot(*e, false, ct), pt);
          ASSERT_EQ(Streamed(*e, false, ct, cuts, EFinal::kHeld), pt);
          // With padding on, this ending is left out, as there would be padding to strip.
          if (padding == 0) {
            ASSERT_EQ(Streamed(*e, false, ct, cuts, EFinal::kPlain), pt);
          }
          // Outside OFB the in-place final accepts whole blocks only, so the last cut must fall on
          // a block boundary.
          if (cuts.back() % a.block == 0 || mode == kSymmModeOFB) {
            ASSERT_EQ(Streamed(*e, false, ct, cuts, EFinal::kInPlaceLast), pt);
          }
        };
        // For 16-byte blocks this runs from 0 to 33 bytes, which takes in the empty message,
        // partial blocks, exact blocks and one byte more. The cuts include empty first and last
        // pieces.
        for (size_t len = 0; len <= 2 * a.block + 1; ++len)
          for (size_t cut = 0; cut <= len; ++cut) check(len, {cut});
        for (size_t len : {4095u, 4096u, 4097u, 8200u, 10000u})
          for (size_t cut : {size_t{1}, size_t{5}, size_t{16}, size_t{4095}, size_t{4096},
                             len - 1})
            check(len, {std::min(len, cut), std::min(len, cut + 4099)});
      }
    }
  }
}

TEST(SoftSymmBase, PaddedUpdatesHoldBackAndFinalsFinish) {
  auto e = Soft(QV_ALG_AES128, Pattern(16, 1), kSymmModeECB, kSymmPaddingPKCS5);
  const Bytes pt = Pattern(20, 2);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  uint8_t out[64];
  uint32_t len = sizeof(out);
  ASSERT_EQ(e->EncryptUpdate(pt.data(), 10, out, &len), QVR_OK);
  // Ten bytes do not fill a block, so the update succeeds with no output and keeps them.
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(e->GetBufferedLen(), 10u);
  len = sizeof(out);
  ASSERT_EQ(e->EncryptUpdate(pt.data() + 10, 10, out, &len), QVR_OK);
  // 10 held and 10 new bytes make one full block, with 4 left over for the final.
  EXPECT_EQ(len, 16u);
  len = sizeof(out);
  ASSERT_EQ(e->EncryptFinal(out + 16, &len), QVR_OK);
  EXPECT_EQ(len, 16u);  // 4 data bytes and 12 of padding
  Bytes ct(out, out + 32);
  EXPECT_EQ(ct, OneShot(*e, true, pt));

  // 32 bytes of ciphertext with the last block held back: 16 bytes from the
  // update, the rest without its padding from the final.
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  len = sizeof(out);
  ASSERT_EQ(e->DecryptUpdate(ct.data(), 32, out, &len, 1), QVR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(e->GetBufferedLen(), 16u);
  len = 0;
  // The size query has to look at the padding already: the held block ends in 12 bytes of it, so
  // the answer is 16 - 12 = 4. It leaves the operation open for the real final below.
  ASSERT_EQ(e->DecryptFinal(nullptr, &len, 1), QVR_OK);
  EXPECT_EQ(len, 4u);
  ASSERT_EQ(e->DecryptFinal(out + 16, &len, 1), QVR_OK);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(Bytes(out, out + 20), pt);

  // Without hold-back nothing is kept; with it and no padding neither.
  for (uint32_t padding : {0u, 1u}) {
    e->SetPadding(padding);
    for (uint32_t hold : {0u, 1u}) {
      // The init is accepted although the previous round never called a final, so every round
      // starts afresh.
      ASSERT_EQ(e->DecryptInit(), QVR_OK);
      len = sizeof(out);
      ASSERT_EQ(e->DecryptUpdate(ct.data(), 32, out, &len, hold), QVR_OK);
      EXPECT_EQ(len, padding == 1 && hold == 1 ? 16u : 32u);
    }
  }
}

TEST(SoftSymmBase, WholeBlockOfPaddingAndBadPadding) {
  const Bytes key = Pattern(16, 5);
  auto e = Soft(QV_ALG_SM4, key, kSymmModeCBC, kSymmPaddingPKCS5, Pattern(16, 6));
  const Bytes pt = Pattern(32, 7);
  const Bytes ct = OneShot(*e, true, pt);
  // 32 bytes are already two whole blocks, so the padding is a full third block.
  ASSERT_EQ(ct.size(), 48u);
  // With padding off, decryption returns the padding bytes as data, which shows them to be sixteen
  // times 0x10.
  e->SetPadding(kSymmPaddingNone);
  const Bytes raw = OneShot(*e, false, ct);
  EXPECT_EQ(Hex(raw.data() + 32, 16), "10101010101010101010101010101010");

  // Forged last blocks: n = 0, n > 16, one byte of the run differing.
  struct Case {
    const char* name;
    Bytes last;
  };
  Bytes zero(16, 0x04);
  zero[15] = 0;
  Bytes big(16, 0x11);
  Bytes mismatch(16, 0x05);
  // The last byte announces five bytes of padding, at positions 11 to 15. Changing position 12
  // breaks that run while leaving the announced length valid.
  mismatch[12] = 0x04;
  // Only the last five of these sixteen bytes are padding; the other eleven are data.
  Bytes good(16, 0x05);
  const Case cases[] = {{"n=0", zero}, {"n=17", big}, {"mismatch", mismatch}};
  // Encrypts with padding off, so that the chosen last block reaches the decrypting engine exactly
  // as written.
  auto forge = [&](const Bytes& last) {
    auto ecb = Soft(QV_ALG_SM4, key, kSymmModeECB);
    Bytes block = pt;
    block.insert(block.end(), last.begin(), last.end());
    return OneShot(*ecb, true, block);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Soft(QV_ALG_SM4, key, kSymmModeECB, kSymmPaddingPKCS5);
    const Bytes forged = forge(c.last);
    QVRESULT rv = 0;
    // The error must be the same for all three endings: the one-shot call, the final with a held
    // block, and the final that works in place.
    OneShot(*d, false, forged, &rv);
    EXPECT_EQ(rv, QVR_DATA_ERROR);
    Streamed(*d, false, forged, {7}, EFinal::kHeld, &rv);
    EXPECT_EQ(rv, QVR_DATA_ERROR);
    Streamed(*d, false, forged, {16}, EFinal::kInPlaceLast, &rv);
    EXPECT_EQ(rv, QVR_DATA_ERROR);
    // The size query of the final reports the whole block for a bad pad
    // byte instead of a length that wrapped below zero.
    ASSERT_EQ(d->DecryptInit(), QVR_OK);
    uint8_t out[48];
    uint32_t len = sizeof(out);
    ASSERT_EQ(d->DecryptUpdate(forged.data(), 48, out, &len, 1), QVR_OK);
    len = 0;
    ASSERT_EQ(d->DecryptFinal(nullptr, &len, 1), QVR_OK);
    EXPECT_EQ(len, 16u);
    len = sizeof(out);
    // The query neither reported the bad padding nor ended the operation, so the error comes from
    // the real final.
    EXPECT_EQ(d->DecryptFinal(out, &len, 1), QVR_DATA_ERROR);
  }
  auto d = Soft(QV_ALG_SM4, key, kSymmModeECB, kSymmPaddingPKCS5);
  Bytes expect = pt;
  // 32 bytes of message and 16 - 5 = 11 bytes of the last block remain, 43 in all.
  expect.insert(expect.end(), 11, 0x05);
  EXPECT_EQ(OneShot(*d, false, forge(good)), expect);
}

TEST(SoftSymmBase, BlockRulesAndTheirCodes) {
  auto e = Soft(QV_ALG_AES128, Pattern(16, 1));
  uint8_t out[64];
  uint32_t len = sizeof(out);
  const Bytes data = Pattern(33, 2);
  // Held bytes at the final without padding.
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  // One block of 16 is written and 4 bytes stay behind, which the final can neither pad nor
  // encrypt.
  ASSERT_EQ(e->EncryptUpdate(data.data(), 20, out, &len), QVR_OK);
  len = sizeof(out);
  EXPECT_EQ(e->EncryptFinal(out, &len), QVR_DATA_ERROR);
  // One-shot of a partial block without padding, both directions.
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  len = sizeof(out);
  EXPECT_EQ(e->Encrypt(data.data(), 17, out, &len), QVR_DATA_LEN_RANGE);
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  EXPECT_EQ(e->Decrypt(data.data(), 17, out, &len), QVR_DATA_LEN_RANGE);
  // Padding 1 refuses empty one-shots.
  e->SetPadding(kSymmPaddingPKCS5);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  EXPECT_EQ(e->Encrypt(data.data(), 0, out, &len), QVR_INVALID_PARAM);
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  EXPECT_EQ(e->Decrypt(data.data(), 0, out, &len), QVR_INVALID_PARAM);
  // Padding 2 and 3 pad nothing: whole blocks only, but sized as padded.
  for (uint32_t padding : {2u, 3u}) {
    e->SetPadding(padding);
    ASSERT_EQ(e->EncryptInit(), QVR_OK);
    EXPECT_EQ(e->Encrypt(data.data(), 17, out, &len), QVR_DATA_LEN_RANGE);
    ASSERT_EQ(e->EncryptInit(), QVR_OK);
    len = 0;
    ASSERT_EQ(e->Encrypt(data.data(), 32, nullptr, &len), QVR_OK);
    // The query reckons with a further block, 32 + 16 = 48, while the real call below writes 32.
    // Callers have to use the length returned by the real call.
    EXPECT_EQ(len, 48u);
    ASSERT_EQ(e->Encrypt(data.data(), 32, out, &len), QVR_OK);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(e->EncryptInit(), QVR_OK);
    len = sizeof(out);
    ASSERT_EQ(e->EncryptUpdate(data.data(), 20, out, &len), QVR_OK);
    len = sizeof(out);
    EXPECT_EQ(e->EncryptFinal(out, &len), QVR_DATA_ERROR);
  }
  // 10 000 bytes in one padded shot give 10 016.
  e->SetPadding(kSymmPaddingPKCS5);
  // 10000 bytes are exactly 625 blocks, so the padding takes a whole block of its own.
  EXPECT_EQ(OneShot(*e, true, Pattern(10000, 3)).size(), 10016u);
}

// Ciphertext held back by an update without padding is never handed to the
// caller as plaintext by the final.
TEST(SoftSymmBase, FinalWithoutPaddingRefusesHeldCiphertext) {
  auto e = Soft(QV_ALG_SM4, Pattern(16, 1));
  const Bytes ct = Pattern(20, 2);
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  uint8_t out[32];
  uint32_t len = sizeof(out);
  ASSERT_EQ(e->DecryptUpdate(ct.data(), 20, out, &len, 0), QVR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(e->GetBufferedLen(), 4u);
  len = sizeof(out);
  EXPECT_EQ(e->DecryptFinal(out, &len, 1), QVR_DATA_ERROR);
  // The failed final leaves the length as the caller set it.
  EXPECT_EQ(len, sizeof(out));
  // The same through the in-place final.
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  len = sizeof(out);
  ASSERT_EQ(e->DecryptUpdate(ct.data(), 16, out, &len, 0), QVR_OK);
  Bytes tail(ct.begin() + 16, ct.end());
  len = 4;
  // With 0 as the last argument the buffer brings the last ciphertext in, and the length says how
  // much there is. Four bytes are no whole block, so the call fails and must not change the
  // buffer.
  EXPECT_EQ(e->DecryptFinal(tail.data(), &len, 0), QVR_DATA_ERROR);
  EXPECT_EQ(tail, Bytes(ct.begin() + 16, ct.end()));
}

// An update of no bytes keeps the block held back for the final.
TEST(SoftSymmBase, EmptyDecryptUpdateKeepsTheHeldBlock) {
  auto e = Soft(QV_ALG_AES256, Pattern(32, 1), kSymmModeCBC, kSymmPaddingPKCS5, Pattern(16, 2));
  const Bytes pt = Pattern(40, 3);
  const Bytes ct = OneShot(*e, true, pt);
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  uint8_t out[64];
  uint32_t len = sizeof(out);
  // 40 bytes were padded to 48. The update gives out 32 and holds the third block back, since it
  // may contain the padding.
  ASSERT_EQ(e->DecryptUpdate(ct.data(), 48, out, &len, 1), QVR_OK);
  ASSERT_EQ(len, 32u);
  uint32_t len2 = sizeof(out) - 32;
  ASSERT_EQ(e->DecryptUpdate(ct.data(), 0, out + 32, &len2, 1), QVR_OK);
  EXPECT_EQ(len2, 0u);
  len2 = sizeof(out) - 32;
  ASSERT_EQ(e->DecryptFinal(out + 32, &len2, 1), QVR_OK);
  // The final adds the 8 data bytes of the held block, so the total is 32 + 8 = 40.
  EXPECT_EQ(Bytes(out, out + 32 + len2), pt);
}

TEST(SoftSymmBase, OfbCarriesKeystreamAcrossCalls) {
  const Bytes key = Pattern(16, 8), iv = Pattern(16, 9);
  auto e = Soft(QV_ALG_SM4, key, kSymmModeOFB, kSymmPaddingNone, iv);
  const Bytes pt = Pattern(25, 10);
  const Bytes whole = OneShot(*e, true, pt);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  uint8_t out[32];
  uint32_t len = 0;
  // The size query must not use up keystream, or the real update after it would no longer match
  // the one-shot result.
  ASSERT_EQ(e->EncryptUpdate(pt.data(), 5, nullptr, &len), QVR_OK);
  EXPECT_EQ(len, 5u);
  ASSERT_EQ(e->EncryptUpdate(pt.data(), 5, out, &len), QVR_OK);
  EXPECT_EQ(len, 5u);
  // OFB gives each byte out at once, so no data is held; only the unused keystream is carried over
  // to the next call.
  EXPECT_EQ(e->GetBufferedLen(), 0u);
  len = 20;
  // These 20 bytes take the 11 left from the first keystream block and 9 from the second.
  ASSERT_EQ(e->EncryptUpdate(pt.data() + 5, 20, out + 5, &len), QVR_OK);
  EXPECT_EQ(len, 20u);
  len = sizeof(out);
  ASSERT_EQ(e->EncryptFinal(out, &len), QVR_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Bytes(out, out + 25), whole);
  // OFB takes no padding.
  ASSERT_EQ(e->SetPadding(kSymmPaddingPKCS5), QVR_OK);
  EXPECT_EQ(e->EncryptInit(), QVR_INVALID_PARAM);
  EXPECT_EQ(e->DecryptInit(), QVR_INVALID_PARAM);
}

TEST(SoftSymmBase, SetKeyLengthsAndDestroyKey) {
  struct Case {
    uint32_t alg;
    QVRESULT rv;
    uint32_t keyLen, block;
  };
  const Case cases[] = {
      {QV_ALG_DES, QVR_OK, 8, 8},       {QV_ALG_3DES_112, QVR_OK, 16, 8},
      {QV_ALG_3DES, QVR_OK, 24, 8},     {QV_ALG_AES128, QVR_OK, 16, 16},
      {QV_ALG_AES192, QVR_OK, 24, 16},  {QV_ALG_AES256, QVR_OK, 32, 16},
      {QV_ALG_SM4, QVR_OK, 16, 16},     {263, QVR_ALG_INVALID, 0, 0},
      {264, QVR_ALG_INVALID, 0, 0},     {QV_ALG_SM1, QVR_ALG_INVALID, 0, 0},
      {QV_ALG_SSF33, QVR_ALG_INVALID, 0, 0}, {256, QVR_ALG_INVALID, 0, 0},
  };
  const Bytes key = Pattern(32, 1), iv = Pattern(16, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    // The engine is created for AES-128 in every case, so SetKey must be able to change the
    // algorithm, and the block size with it.
    SymmBasePtr e(ISymmBase::CreateISymmBase(kSymmUsageSKF, QV_ALG_AES128));
    // IV, mode and padding are set before the key, and must still be there after it. The 12 bytes
    // given here do not fix the IV length: it is reported later as the block size, 8 or 16.
    ASSERT_EQ(e->SetIV(iv.data(), 12), QVR_OK);
    ASSERT_EQ(e->SetMode(kSymmModeCBC), QVR_OK);
    ASSERT_EQ(e->SetPadding(kSymmPaddingPKCS5), QVR_OK);
    EXPECT_EQ(e->SetKey(c.alg, nullptr), QVR_INVALID_PARAM);
    ASSERT_EQ(e->SetKey(c.alg, key.data()), c.rv);
    if (c.rv != QVR_OK) {
      // An unsupported algorithm leaves the engine without a key.
      EXPECT_FALSE(e->IsKeySet());
      continue;
    }
    EXPECT_TRUE(e->IsKeySet());
    EXPECT_EQ(e->GetKeyLen(), c.keyLen);
    EXPECT_EQ(e->GetBlockLen(), c.block);
    EXPECT_EQ(e->GetIVLen(), c.block);
    EXPECT_EQ(e->GetMode(), kSymmModeCBC);
    EXPECT_EQ(e->GetPadding(), kSymmPaddingPKCS5);
    uint8_t out[32];
    uint32_t len = sizeof(out);
    ASSERT_EQ(e->GetKey(out, &len), QVR_OK);
    EXPECT_EQ(Bytes(out, out + len), Bytes(key.begin(), key.begin() + c.keyLen));
    // Destroying the key also resets the IV, the mode and the padding, so a caller has to set them
    // again for the next key.
    ASSERT_EQ(e->DestroyKey(), QVR_OK);
    EXPECT_FALSE(e->IsKeySet());
    // Without a key both the key length and the block length read as 65535, not 0, so they must
    // not be used as sizes before IsKeySet is true.
    EXPECT_EQ(e->GetKeyLen(), 65535u);
    EXPECT_EQ(e->GetBlockLen(), 65535u);
    EXPECT_EQ(e->GetIVLen(), 0u);
    EXPECT_EQ(e->GetMode(), kSymmModeECB);
    EXPECT_EQ(e->GetPadding(), kSymmPaddingNone);
    EXPECT_EQ(e->DestroyKey(), QVR_KEY_OPERATION_NOT_INITIALIZED);
  }
}

// Two-key triple-DES is three-key triple-DES with K3 = K1.
TEST(SoftSymmBase, TwoKeyTripleDesIsK1K2K1) {
  const Bytes k = Pattern(16, 4);
  Bytes k3 = k;
  k3.insert(k3.end(), k.begin(), k.begin() + 8);
  const Bytes pt = Pattern(64, 5);
  auto two = Soft(QV_ALG_3DES_112, k, kSymmModeCBC, kSymmPaddingNone, Pattern(8, 6));
  auto three = Soft(QV_ALG_3DES, k3, kSymmModeCBC, kSymmPaddingNone, Pattern(8, 6));
  EXPECT_EQ(OneShot(*two, true, pt), OneShot(*three, true, pt));
}

// An IV shorter than the block is completed with zeros, whatever IV the
// engine had before.
TEST(SoftSymmBase, ShortIVIsZeroFilled) {
  const Bytes key = Pattern(16, 1), pt = Pattern(32, 2);
  const Bytes shortIV = {1, 2, 3, 4};
  Bytes full(16, 0);
  std::memcpy(full.data(), shortIV.data(), 4);
  auto ref = Soft(QV_ALG_AES128, key, kSymmModeCBC, kSymmPaddingNone, full);
  // This engine starts with a full IV, so bytes 4 to 15 left over from it would change the
  // ciphertext.
  auto e = Soft(QV_ALG_AES128, key, kSymmModeCBC, kSymmPaddingNone, Pattern(16, 3));
  ASSERT_EQ(e->SetIV(shortIV.data(), 4), QVR_OK);
  EXPECT_EQ(OneShot(*e, true, pt), OneShot(*ref, true, pt));
  const Bytes empty = {0};
  // A length of 0 is accepted too and leaves nothing of the IV before it.
  ASSERT_EQ(e->SetIV(empty.data(), 0), QVR_OK);
  ASSERT_EQ(ref->SetIV(Bytes(16, 0).data(), 16), QVR_OK);
  EXPECT_EQ(OneShot(*e, true, pt), OneShot(*ref, true, pt));
}

TEST(SoftSymmBase, StateRules) {
  auto e = Soft(QV_ALG_SM4, Pattern(16, 1), kSymmModeECB, kSymmPaddingPKCS5);
  const Bytes data = Pattern(48, 2);
  uint8_t out[64];
  uint32_t len = sizeof(out);
  // Nothing before an init.
  EXPECT_EQ(e->EncryptUpdate(data.data(), 16, out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(e->EncryptFinal(out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(e->DecryptUpdate(data.data(), 16, out, &len, 0), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(e->Decrypt(data.data(), 16, out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // An encryption accepts no decryption call and the reverse.
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  EXPECT_EQ(e->DecryptUpdate(data.data(), 16, out, &len, 0), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // The call for the wrong direction has also ended the encryption, so even the matching call now
  // fails.
  EXPECT_EQ(e->EncryptUpdate(data.data(), 16, out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // The one-shot call only right after the init; size queries change nothing.
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  len = 0;
  ASSERT_EQ(e->EncryptUpdate(data.data(), 16, nullptr, &len), QVR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(e->GetBufferedLen(), 0u);
  len = sizeof(out);
  ASSERT_EQ(e->Encrypt(data.data(), 16, out, &len), QVR_OK);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  len = sizeof(out);
  ASSERT_EQ(e->EncryptUpdate(data.data(), 16, out, &len), QVR_OK);
  len = sizeof(out);
  // One update is enough to rule out the one-shot call, even though it took exactly one block.
  EXPECT_EQ(e->Encrypt(data.data(), 16, out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // A final ends the operation: a second one fails.
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  len = sizeof(out);
  // An empty padded message is allowed in the streamed form, whereas the one-shot call refuses it.
  ASSERT_EQ(e->EncryptFinal(out, &len), QVR_OK);
  len = sizeof(out);
  EXPECT_EQ(e->EncryptFinal(out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // A failure ends it too and keeps the key.
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  len = 15;
  // Two blocks are due and only 15 bytes of room are offered.
  EXPECT_EQ(e->DecryptUpdate(data.data(), 32, out, &len, 0), QVR_BUFFER_TOO_SMALL);
  len = sizeof(out);
  EXPECT_EQ(e->DecryptUpdate(data.data(), 16, out, &len, 0), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_TRUE(e->IsKeySet());
  EXPECT_EQ(e->DecryptInit(), QVR_OK);
  // Bad arguments.
  EXPECT_EQ(e->DecryptUpdate(data.data(), 16, out, nullptr, 0), QVR_INVALID_PARAM);
  // Each case below gets its own init, so that a refusal of the argument cannot be confused with
  // one for an operation already ended.
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  EXPECT_EQ(e->EncryptUpdate(nullptr, 16, out, &len), QVR_INVALID_PARAM);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  EXPECT_EQ(e->EncryptUpdate(nullptr, 0, out, nullptr), QVR_INVALID_PARAM);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  len = sizeof(out);
  EXPECT_EQ(e->EncryptUpdate(nullptr, 0, out, &len), QVR_OK);  // an empty update
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  len = 5;
  // With 0 as the last argument the buffer is input as well as output, so a null pointer is an
  // error here and not the size query it is with 1.
  EXPECT_EQ(e->DecryptFinal(nullptr, &len, 0), QVR_INVALID_PARAM);
  // A new key ends the running operation.
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  len = sizeof(out);
  ASSERT_EQ(e->EncryptUpdate(data.data(), 12, out, &len), QVR_OK);
  // The 12 bytes taken under the old key are still held at this point and must be dropped, not
  // carried over to the new one.
  ASSERT_EQ(e->SetKey(QV_ALG_DES, data.data()), QVR_OK);
  EXPECT_EQ(e->GetBufferedLen(), 0u);
  EXPECT_EQ(e->EncryptUpdate(data.data(), 12, out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // No key, no operation.
  SymmBasePtr bare(ISymmBase::CreateISymmBase(kSymmUsageSKF, QV_ALG_SM4));
  EXPECT_EQ(bare->EncryptInit(), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(bare->DecryptInit(), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(bare->DestroyKey(), QVR_KEY_OPERATION_NOT_INITIALIZED);
}

// Updates in place, and with the output a few bytes before or after the
// input in the same buffer, give what separate buffers give.
TEST(SoftSymmBase, OverlappingBuffers) {
  for (uint32_t mode : {kSymmModeECB, kSymmModeCBC, kSymmModeOFB}) {
    for (int shift : {0, -5, 5, -16, 16}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " shift " << shift);
      const Bytes key = Pattern(16, 1), iv = Pattern(16, 2);
      auto e = Soft(QV_ALG_AES128, key, mode, kSymmPaddingNone, iv);
      const Bytes pt = Pattern(96, 3);
      // The pieces are 7, 43 and 46 bytes. In the block modes the second update joins the 7 held
      // bytes to 43 new ones and writes 48, more than it reads, so output written in place could
      // overtake input not yet read.
      const std::vector<size_t> cuts = {7, 50};
      const Bytes expect = Streamed(*e, true, pt, cuts);
      const Bytes back = Streamed(*e, false, expect, cuts, EFinal::kPlain);
      ASSERT_EQ(back, pt);
      for (bool enc : {true, false}) {
        const Bytes& src = enc ? pt : expect;
        Bytes buf(300, 0);
        ASSERT_EQ(enc ? e->EncryptInit() : e->DecryptInit(), QVR_OK);
        Bytes got;
        size_t pos = 0;
        for (size_t i = 0; i <= cuts.size(); ++i) {
          const size_t end = i < cuts.size() ? cuts[i] : src.size();
          // Starting 100 bytes into the buffer leaves room for the output to begin before the
          // input.
          uint8_t* in = buf.data() + 100;
          std::memcpy(in, src.data() + pos, end - pos);
          uint8_t* out = in + shift;
          uint32_t len = 200;
          const auto n = static_cast<uint32_t>(end - pos);
          ASSERT_EQ(enc ? e->EncryptUpdate(in, n, out, &len)
                        : e->DecryptUpdate(in, n, out, &len, 0),
                    QVR_OK);
          // The output is copied away at once, because the next piece is loaded into the same part
          // of the buffer.
          got.insert(got.end(), out, out + len);
          pos = end;
        }
        uint32_t len = 32;
        uint8_t fin[32];
        // 96 bytes are whole blocks and there is no padding, so the final has nothing to add in
        // any mode.
        ASSERT_EQ(enc ? e->EncryptFinal(fin, &len) : e->DecryptFinal(fin, &len, 1), QVR_OK);
        got.insert(got.end(), fin, fin + len);
        EXPECT_EQ(got, enc ? expect : pt);
      }
      // The one-shot forms alike.
      Bytes buf(300, 0);
      uint8_t* in = buf.data() + 100;
      std::memcpy(in, pt.data(), 96);
      uint32_t len = 200;
      ASSERT_EQ(e->EncryptInit(), QVR_OK);
      ASSERT_EQ(e->Encrypt(in, 96, in + shift, &len), QVR_OK);
      EXPECT_EQ(Bytes(in + shift, in + shift + len), Bytes(expect.begin(), expect.begin() + 96));
    }
  }
}

// Neither the key nor a held plaintext tail survives in the memory of a
// released engine.
TEST(SoftSymmBase, DestructionWipesKeyAndHeldData) {
  // Placing the engine in static storage lets the test read its bytes after the destructor has
  // run, as the memory is neither freed nor reused.
  alignas(CSoftSymmBase) static unsigned char storage[sizeof(CSoftSymmBase)];
  const Bytes key = Pattern(32, 77);
  const Bytes pt = Pattern(40, 78);
  auto* e = new (storage) CSoftSymmBase();
  ASSERT_EQ(e->SetKey(QV_ALG_AES256, key.data()), QVR_OK);
  // The IV is a copy of key bytes 8 to 23, so the search for pieces of the key would also find an
  // IV left in the object.
  ASSERT_EQ(e->SetIV(key.data() + 8, 16), QVR_OK);
  ASSERT_EQ(e->SetMode(kSymmModeCBC), QVR_OK);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  uint8_t out[64];
  uint32_t len = sizeof(out);
  ASSERT_EQ(e->EncryptUpdate(pt.data(), 40, out, &len), QVR_OK);
  // 40 bytes give two blocks of output, and the last 8 bytes of plaintext stay in the engine to be
  // looked for afterwards.
  ASSERT_EQ(e->GetBufferedLen(), 8u);
  // The destructor is called directly because the storage was not allocated with new and must not
  // be deleted.
  e->~CSoftSymmBase();
  // Tries every byte offset, so a remaining copy is found wherever in the object it lies.
  auto contains = [&](const uint8_t* needle) {
    for (size_t i = 0; i + 8 <= sizeof(storage); ++i)
      if (std::memcmp(storage + i, needle, 8) == 0) return true;
    return false;
  };
  // Four pieces of 8 bytes cover the whole 32-byte key, so even a partly wiped key is noticed if
  // one piece survives.
  for (size_t off = 0; off < 32; off += 8) EXPECT_FALSE(contains(key.data() + off)) << off;
  EXPECT_FALSE(contains(pt.data() + 32));
}

}  // namespace
