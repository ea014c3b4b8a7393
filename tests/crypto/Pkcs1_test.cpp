/*
 * Checks the PKCS#1 v1.5 block encoder and decoder and the DigestInfo prefixing against tables of
 * inputs, against each other and against OpenSSL. The encode and decode tables preset the output
 * with a marker byte, so that a refused call can be shown to have written nothing. The decoder
 * takes the capacity in through its length argument and hands the data length back through it,
 * while EncodeDigestInfo uses its length for output only. The failing-generator check runs in a
 * child process whose return code tells the parent which step went wrong.
 */
#include "crypto/Pkcs1.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HashTestUtil.h"
#include "crypto/AlgID.h"
#include "support/Child.h"
#include "support/FailingRandom.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hashtest::Hex;

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Byte i is i + 1, so up to length 255 the bytes are distinct and non-zero, and a dropped or
// shifted byte shows in a comparison. Index 255 would wrap to 0; the lengths used here stay at 245
// or less.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

TEST(Pkcs1Encode, BuildsTheBlockOrRefusesLeavingItUntouched) {
  struct Case {
    const char* what;
    uint32_t n;       // data length (data are 1, 2, 3, ...)
    uint32_t bt;
    uint32_t k;
    bool nullData;
    QVRESULT rv;
  };
  // A block spends 3 bytes on 00, the type and the 00 separator, and at least 8 on filler, hence n
  // <= k - 11: 117 fits in 128, 118 does not. In 32 bits 0xFFFFFFF8 + 11 is 3 and 0xFFFFFFFF + 11
  // is 10, so a check written as n + 11 <= k would let both through. Null data pass with n = 0 and
  // are refused with n = 36.
  const Case cases[] = {
      {"SSL3 digest pair, type 1", 36, 1, 128, false, QVR_OK},
      {"k - 11 bytes, 8 filler bytes", 117, 1, 128, false, QVR_OK},
      {"k - 11 bytes, type 2", 117, 2, 128, false, QVR_OK},
      {"no data", 0, 1, 11, true, QVR_OK},
      {"k - 10 bytes", 118, 1, 128, false, QVR_DATA_ERROR},
      {"block shorter than 11", 0, 1, 10, false, QVR_DATA_ERROR},
      {"empty block", 0, 2, 0, false, QVR_DATA_ERROR},
      {"n + 11 wraps around", 0xFFFFFFF8, 1, 128, false, QVR_DATA_ERROR},
      {"n + 11 wraps, type 2", 0xFFFFFFFF, 2, 128, false, QVR_DATA_ERROR},
      {"block type 0", 36, 0, 128, false, QVR_INVALID_PARAM},
      {"block type 3", 36, 3, 128, false, QVR_INVALID_PARAM},
      {"null data", 36, 1, 128, true, QVR_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only lengths that fit are backed by real data; the wrapping cases must
    // be refused before anything is read.
    Bytes data = Counting(c.n <= 1024 ? c.n : 1);
    Bytes block = Filled(c.k, 0xA5);
    const Bytes before = block;
    QVRESULT rv = Pkcs1V15Encode(c.nullData ? nullptr : data.data(), c.n, c.bt, c.k,
                                 c.k == 0 ? nullptr : block.data());
    if (c.k == 0) {
      // A null block is refused for its own sake; try again with a real one.
      EXPECT_EQ(rv, QVR_INVALID_PARAM);
      uint8_t one = 0xA5;
      // With a real pointer the length rule decides: k = 0 is below 11, so the answer changes to
      // the QVR_DATA_ERROR of the table.
      rv = Pkcs1V15Encode(data.data(), c.n, c.bt, c.k, &one);
      EXPECT_EQ(one, 0xA5);
    }
    ASSERT_EQ(rv, c.rv);
    if (rv != QVR_OK) {
      EXPECT_EQ(block, before);
      continue;
    }
    // For k = 128 and n = 36 pad is 89: filler at 2 to 90, separator at 91, data at 92 to 127.
    const size_t pad = c.k - 3 - c.n;
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], c.bt);
    for (size_t i = 2; i < 2 + pad; ++i) {
      if (c.bt == 1) {
        ASSERT_EQ(block[i], 0xFF) << i;
      } else {
        // Type 2 filler is random, so only its rule can be checked: a zero here would be taken for
        // the separator when decoding.
        ASSERT_NE(block[i], 0x00) << i;
      }
    }
    EXPECT_EQ(block[2 + pad], 0x00);
    EXPECT_EQ(Bytes(block.begin() + 3 + pad, block.end()), data);
  }
  // A null block is refused even when there are no data to copy.
  EXPECT_EQ(Pkcs1V15Encode(nullptr, 0, 1, 128, nullptr), QVR_INVALID_PARAM);
}

TEST(Pkcs1Encode, TypeTwoFillerIsFreshNonZeroAndCoversEveryValue) {
  const Bytes data = Counting(11);
  std::set<std::string> fillers;
  std::set<uint8_t> seen;
  // 200 blocks with 128 - 3 - 11 = 114 filler bytes give 22800 draws over 255 values, so a value
  // missing at the end means that the filler cannot produce it, not bad luck.
  for (int run = 0; run < 200; ++run) {
    Bytes block(128);
    ASSERT_EQ(Pkcs1V15Encode(data.data(), 11, 2, 128, block.data()), QVR_OK);
    Bytes filler(block.begin() + 2, block.begin() + 2 + 114);
    for (uint8_t b : filler) ASSERT_NE(b, 0x00);
    seen.insert(filler.begin(), filler.end());
    fillers.insert(Hex(filler));
    ASSERT_EQ(block[116], 0x00);
    ASSERT_EQ(Bytes(block.begin() + 117, block.end()), data);
  }
  EXPECT_EQ(fillers.size(), 200u);
  EXPECT_EQ(seen.size(), 255u);  // 1..255, each about 90 times
}

TEST(Pkcs1Encode, DataMayAlreadySitInTheBlock) {
  Bytes block(64);
  for (size_t i = 0; i < 20; ++i) block[i] = static_cast<uint8_t>(0xC0 + i);
  const Bytes data(block.begin(), block.begin() + 20);
  // The data move from 0..19 to 44..63, while the header and filler overwrite 0..42. The encoder
  // must therefore move the data before it writes anything else.
  ASSERT_EQ(Pkcs1V15Encode(block.data(), 20, 1, 64, block.data()), QVR_OK);
  EXPECT_EQ(Bytes(block.end() - 20, block.end()), data);
  EXPECT_EQ(Hex(block.data(), 4), "0001ffff");
}

// The generator is made to fail with a seccomp filter in a child process, so
// that the encoder's own failure path runs unchanged.
QV_TEST_CHILD(Pkcs1EncodeWithFailingGenerator) {
  // 77 tells the parent that the generator could not be made to fail; 1 to 3 name the step that
  // went wrong.
  if (!qvtest::MakeRandomFail()) return 77;
  const Bytes data = Counting(16);
  Bytes block = Filled(128, 0xA5);
  if (Pkcs1V15Encode(data.data(), 16, 2, 128, block.data()) != QVR_FAILED) return 1;
  // A failed draw must not leave a header or part of the filler behind.
  if (block != Filled(128, 0xA5)) return 2;
  // Type 1 needs no randomness and still works.
  if (Pkcs1V15Encode(data.data(), 16, 1, 128, block.data()) != QVR_OK) return 3;
  return 0;
}

TEST(Pkcs1Encode, FailingGeneratorGivesFailedAndWritesNothing) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  // The name has to match the child declared above. Only 77 turns into a skip, so a wrong step in
  // the child still fails the test.
  int rc = qvtest::RunChild("Pkcs1EncodeWithFailingGenerator");
  if (rc == 77) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(rc, 0);
}

TEST(Pkcs1Decode, ExtractsTheDataOrRefuses) {
  struct Case {
    const char* what;
    Bytes block;
    uint32_t bt;
    int kDelta;        // k = block length + kDelta
    // Passed in through outLen; it must not exceed 64, the real size of out.
    uint32_t capacity;
    QVRESULT rv;
    Bytes data;
  };
  const Bytes ff8 = Filled(8, 0xFF);
  const Bytes rnd8 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // Decoding is looser than encoding: one filler byte or none is accepted, although the encoder
  // insists on 8. A type 1 filler must be FF up to the separator, while a type 2 filler ends at
  // its first zero, whatever comes before it.
  const Case cases[] = {
      {"type 1", Concat({{0x00, 0x01}, ff8, {0x00, 0xAB, 0xCD}}), 1, 0, 64, QVR_OK, {0xAB, 0xCD}},
      {"type 2", Concat({{0x00, 0x02}, rnd8, {0x00, 0xAB}}), 2, 0, 64, QVR_OK, {0xAB}},
      {"type 2 filler may hold FF", Concat({{0x00, 0x02}, ff8, {0x00, 0x01}}), 2, 0, 64, QVR_OK,
       {0x01}},
      {"one filler byte, no data", {0x00, 0x01, 0xFF, 0x00}, 1, 0, 64, QVR_OK, {}},
      {"no filler at all", {0x00, 0x01, 0x00, 0x42}, 1, 0, 64, QVR_OK, {0x42}},
      {"data exactly fill the output", Concat({{0x00, 0x01}, ff8, {0x00, 1, 2, 3}}), 1, 0, 3,
       QVR_OK, {1, 2, 3}},
      {"FE in a type-1 filler", Concat({{0x00, 0x01, 0xFF, 0xFE}, ff8, {0x00, 0x01}}), 1, 0, 64,
       QVR_DATA_ERROR, {}},
      {"type-2 block read as type 1", Concat({{0x00, 0x02}, rnd8, {0x00, 0x01}}), 1, 0, 64,
       QVR_DATA_ERROR, {}},
      {"type-1 block read as type 2", Concat({{0x00, 0x01}, ff8, {0x00, 0x01}}), 2, 0, 64,
       QVR_DATA_ERROR, {}},
      {"first byte not zero", Concat({{0x01, 0x01}, ff8, {0x00, 0x01}}), 1, 0, 64,
       QVR_DATA_ERROR, {}},
      {"no separator", Concat({{0x00, 0x01}, ff8}), 1, 0, 64, QVR_DATA_ERROR, {}},
      {"no separator, type 2", Concat({{0x00, 0x02}, rnd8}), 2, 0, 64, QVR_DATA_ERROR, {}},
      {"two bytes only", {0x00, 0x01}, 1, 0, 64, QVR_DATA_ERROR, {}},
      {"one byte", {0x00}, 1, 0, 64, QVR_DATA_ERROR, {}},
      {"empty block", {}, 1, 0, 64, QVR_DATA_ERROR, {}},
      {"output too small", Concat({{0x00, 0x01}, ff8, {0x00, 1, 2, 3}}), 1, 0, 2,
       QVR_BUFFER_TOO_SMALL, {}},
      {"block length differs from k", Concat({{0x00, 0x01}, ff8, {0x00, 0x01}}), 1, 1, 64,
       QVR_INVALID_PARAM, {}},
      {"block type 0", Concat({{0x00, 0x00}, ff8, {0x00, 0x01}}), 0, 0, 64, QVR_INVALID_PARAM, {}},
      {"block type 3", Concat({{0x00, 0x03}, ff8, {0x00, 0x01}}), 3, 0, 64, QVR_INVALID_PARAM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The block sits in an allocation of exactly its length, so that any read
    // past its end shows under AddressSanitizer.
    const size_t len = c.block.size();
    // For the empty block new uint8_t[0] still gives a non-null pointer, so that case reaches the
    // length check instead of being refused as a null argument.
    std::unique_ptr<uint8_t[]> block(new uint8_t[len]);
    if (len > 0) std::memcpy(block.get(), c.block.data(), len);
    Bytes out = Filled(64, 0x5A);
    uint32_t outLen = c.capacity;
    QVRESULT rv = Pkcs1V15Decode(block.get(), static_cast<uint32_t>(len), c.bt,
                                 static_cast<uint32_t>(len + c.kDelta), out.data(), &outLen);
    ASSERT_EQ(rv, c.rv);
    if (rv == QVR_OK) {
      EXPECT_EQ(outLen, c.data.size());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), c.data);
    } else {
      // A refusal leaves the capacity in outLen, even for QVR_BUFFER_TOO_SMALL: the caller reads
      // back 2, not the 3 bytes needed.
      EXPECT_EQ(outLen, c.capacity);
      EXPECT_EQ(out, Filled(64, 0x5A));
    }
  }
}

TEST(Pkcs1Decode, NullArgumentsAreRefused) {
  // The block is well formed, so in each call below only the null pointer can be the reason for
  // the refusal.
  const Bytes block = {0x00, 0x01, 0xFF, 0x00, 0x01};
  uint8_t out[8];
  uint32_t outLen = sizeof out;
  EXPECT_EQ(Pkcs1V15Decode(nullptr, 5, 1, 5, out, &outLen), QVR_INVALID_PARAM);
  EXPECT_EQ(Pkcs1V15Decode(block.data(), 5, 1, 5, nullptr, &outLen), QVR_INVALID_PARAM);
  EXPECT_EQ(Pkcs1V15Decode(block.data(), 5, 1, 5, out, nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(outLen, sizeof out);
}

TEST(Pkcs1, EncodeThenDecodeGivesTheDataBack) {
  for (uint32_t k : {11u, 64u, 128u, 256u}) {
    for (uint32_t bt : {1u, 2u}) {
      // k - 11 is unsigned, so k must not be below 11; k = 11 leaves just n = 0. For type 2 a
      // single zero in the random filler would cut the block early and show as wrong data.
      for (uint32_t n = 0; n <= k - 11; ++n) {
        const Bytes data = Counting(n);
        Bytes block(k);
        ASSERT_EQ(Pkcs1V15Encode(data.data(), n, bt, k, block.data()), QVR_OK);
        Bytes out(k);
        uint32_t outLen = k;
        ASSERT_EQ(Pkcs1V15Decode(block.data(), k, bt, k, out.data(), &outLen), QVR_OK);
        out.resize(outLen);
        ASSERT_EQ(out, data) << "k " << k << " type " << bt << " n " << n;
      }
    }
  }
}

// DigestInfo as OpenSSL encodes it: SEQUENCE { AlgorithmIdentifier { oid, NULL },
// OCTET STRING digest }.
Bytes OpenSslDigestInfo(int nid, const Bytes& digest) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  // alg and octets point into sig and are released with it, so they are not freed here.
  X509_SIG_getm(sig, &alg, &octets);
  X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size()));
  // A null der makes i2d_X509_SIG allocate the buffer, which is why OPENSSL_free follows. A
  // negative length on failure gives an empty result.
  unsigned char* der = nullptr;
  int len = i2d_X509_SIG(sig, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_SIG_free(sig);
  return out;
}

TEST(DigestInfo, PrefixesEqualOpenSslsAndOtherIdsGetTheBareDigest) {
  struct Case {
    uint32_t alg;
    size_t digestLen;
    int nid;  // 0: no prefix
  };
  const Case cases[] = {
      {QV_ALG_MD5, 16, NID_md5},
      {QV_ALG_SHA1, 20, NID_sha1},
      {QV_ALG_SHA256, 32, NID_sha256},
      {QV_ALG_SM3, 32, 0},
      {QV_ALG_SSL3_SHAMD5, 36, 0},
      {9999, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    const Bytes digest = Counting(c.digestLen);
    Bytes out(DIGESTINFO_MAX_PREFIX + c.digestLen, 0x5A);
    // An arbitrary value going in: the length is output only, and the call below that starts from
    // 0 succeeds as well.
    uint32_t outLen = 12345;
    const uint32_t len = static_cast<uint32_t>(c.digestLen);
    ASSERT_EQ(EncodeDigestInfo(c.alg, digest.data(), len, out.data(), &outLen), QVR_OK);
    out.resize(outLen);
    EXPECT_EQ(Hex(out), Hex(c.nid != 0 ? OpenSslDigestInfo(c.nid, digest) : digest));
  }

  // SHA-256: 19 + 32 = 51 bytes, starting 30 31.
  const Bytes digest = Counting(32);
  uint8_t out[64];
  uint32_t outLen = 0;
  ASSERT_EQ(EncodeDigestInfo(QV_ALG_SHA256, digest.data(), 32, out, &outLen), QVR_OK);
  EXPECT_EQ(outLen, 51u);
  // 0x30 is the SEQUENCE tag and 0x31 = 49 the bytes that follow the two header bytes: 51 - 2.
  EXPECT_EQ(Hex(out, 2), "3031");
}

TEST(DigestInfo, DigestMayAlreadySitInTheOutput) {
  uint8_t buf[DIGESTINFO_MAX_PREFIX + 20];
  const Bytes digest = Counting(20);
  std::memcpy(buf, digest.data(), 20);
  uint32_t outLen = 0;
  // The SHA-1 prefix is 15 bytes, so the digest moves from 0..19 to 15..34. The two ranges
  // overlap, and the move must come before the prefix is written.
  ASSERT_EQ(EncodeDigestInfo(QV_ALG_SHA1, buf, 20, buf, &outLen), QVR_OK);
  ASSERT_EQ(outLen, 35u);
  EXPECT_EQ(Hex(buf, outLen), Hex(OpenSslDigestInfo(NID_sha1, digest)));
}

// Unlike the decoder, EncodeDigestInfo sets the length to 0 when it refuses, provided there is a
// length to set.
TEST(DigestInfo, NullArgumentsAreRefusedWithLengthZero) {
  uint8_t digest[20] = {};
  uint8_t out[64];
  uint32_t outLen = 99;
  EXPECT_EQ(EncodeDigestInfo(QV_ALG_SHA1, nullptr, 20, out, &outLen), QVR_INVALID_PARAM);
  EXPECT_EQ(outLen, 0u);
  outLen = 99;
  EXPECT_EQ(EncodeDigestInfo(QV_ALG_SHA1, digest, 20, nullptr, &outLen), QVR_INVALID_PARAM);
  EXPECT_EQ(outLen, 0u);
  EXPECT_EQ(EncodeDigestInfo(QV_ALG_SHA1, digest, 20, out, nullptr), QVR_INVALID_PARAM);
}

}  // namespace
