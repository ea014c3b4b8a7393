/*
 * Checks the hash classes made by CreateISoftHash against published digests and against OpenSSL.
 * The kFamilies table pairs each algorithm id with its digest length and an OpenSSL function, so
 * most tests are one loop over that table. A message goes through Init, any number of Update calls
 * and one Final, and the result is compared as hex or as raw bytes. The tests vary how the message
 * is cut, how long it is and whether the object is new or reused, since none of these may change
 * the digest. The factory's refusals and use of a class without the factory are checked as well.
 */
#include "crypto/SoftHash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "HashTestUtil.h"
#include "crypto/AlgID.h"
#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "crypto/SM3.h"
#include "crypto/SSL3SHAMD5.h"

namespace {

using hashtest::Bytes;
using hashtest::Hex;

// The factory hands out an interface pointer that is given back through Release, so the smart
// pointer must not use plain delete.
struct HashReleaser {
  void operator()(ISoftHash* p) const { p->Release(); }
};
using HashPtr = std::unique_ptr<ISoftHash, HashReleaser>;

// EXPECT lets the test go on after a failure, so the result can hold null. unique_ptr does not
// call its deleter on null, so such a result is still destroyed without a call to Release.
HashPtr MakeHash(uint32_t alg) {
  ISoftHash* p = nullptr;
  EXPECT_EQ(CreateISoftHash(alg, &p), QVR_OK) << alg;
  return HashPtr(p);
}

struct Family {
  uint32_t alg;
  const char* name;
  size_t digestLen;
  // Kept as a function rather than its result, so the table needs no OpenSSL call until a test
  // runs oracle().
  const EVP_MD* (*oracle)();
};
const Family kFamilies[] = {
    {QV_ALG_MD5, "MD5", MD5_DIGEST_LEN, EVP_md5},
    {QV_ALG_SSL3_SHAMD5, "MD5-SHA1", SSL3SHAMD5_DIGEST_LEN, EVP_md5_sha1},
    {QV_ALG_SM3, "SM3", SM3_DIGEST_LEN, EVP_sm3},
    {QV_ALG_SHA1, "SHA-1", SHA1_DIGEST_LEN, EVP_sha1},
    {QV_ALG_SHA256, "SHA-256", SHA256_DIGEST_LEN, EVP_sha256},
};

// Init comes first so that one object can serve many messages. Final is given no length, so
// digestLen must match what the class writes or the vector would be overrun.
std::vector<uint8_t> Digest(ISoftHash& h, size_t digestLen, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(digestLen);
  h.Init();
  h.Update(msg.data(), static_cast<uint32_t>(msg.size()));
  h.Final(out.data());
  return out;
}

TEST(SoftHash, PublishedVectors) {
  struct Case {
    uint32_t alg;
    std::string msg;
    const char* digest;
  };
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so no message byte is left over and the
  // padding fills a block of its own.
  const std::string million(1000000, 'a');
  // These are 56 characters, or 448 bits. With the marker byte and the 8-byte length that makes 65
  // bytes, one too many for a single block, so the padding runs into a second.
  const std::string sha448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const Case cases[] = {
      // RFC 1321, A.5.
      {QV_ALG_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {QV_ALG_MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {QV_ALG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {QV_ALG_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {QV_ALG_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {QV_ALG_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {QV_ALG_MD5,
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180-4 examples (NIST), including one million 'a'.
      {QV_ALG_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {QV_ALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {QV_ALG_SHA1, sha448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {QV_ALG_SHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {QV_ALG_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {QV_ALG_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {QV_ALG_SHA256, sha448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {QV_ALG_SHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // GM/T 0004-2012 Appendix A.
      {QV_ALG_SM3, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      // MD5 of "abc" followed by SHA-1 of "abc".
      {QV_ALG_SSL3_SHAMD5, "abc",
       "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Case& c : cases) {
    HashPtr h = MakeHash(c.alg);
    ASSERT_TRUE(h);
    std::string expect = c.digest;
    // The digest length comes from the expected text: 40 hex characters for SHA-1 give 20 bytes.
    EXPECT_EQ(Hex(Digest(*h, expect.size() / 2, Bytes(c.msg))), expect)
        << c.alg << " over " << c.msg.size() << " bytes";
  }
}

// The lengths where padding needs one or two blocks, hashed whole and fed in
// pieces that complete the buffer, fill it exactly or overrun it, with empty
// updates in between.
TEST(SoftHash, PaddingBoundariesAndPiecesMatchOpenSsl) {
  std::mt19937 rng(1);
  for (const Family& fam : kFamilies) {
    HashPtr h = MakeHash(fam.alg);
    // Padding adds a marker byte and 8 length bytes. 55 + 9 = 64 still fits one block, while 56
    // spills into a second; 119 and 120 are the same pair one block later.
    for (size_t len : {55, 56, 57, 63, 64, 65, 119, 120, 128}) {
      std::vector<uint8_t> msg(len);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      const std::string expect = Hex(hashtest::OpenSslDigest(fam.oracle(), msg.data(), len));
      EXPECT_EQ(Hex(Digest(*h, fam.digestLen, msg)), expect) << fam.name << " " << len;
      // With 128 bytes in pieces of 63, the second piece completes the first block with one byte
      // and leaves 62 buffered. A piece of 65 fills a block and leaves one byte over.
      for (size_t piece : {1, 63, 64, 65}) {
        std::vector<uint8_t> out(fam.digestLen);
        h->Init();
        for (size_t off = 0; off < len; off += piece) {
          h->Update(msg.data() + off, static_cast<uint32_t>(std::min(piece, len - off)));
          // The pointer is valid but the length is zero, so the buffered bytes and the running
          // length must stay as they were.
          h->Update(msg.data(), 0);
        }
        h->Final(out.data());
        EXPECT_EQ(Hex(out), expect) << fam.name << " " << len << " in pieces of " << piece;
      }
    }
  }
}

// Random messages at random alignments, cut at random points (empty pieces
// included), one object reused with Init for every message.
TEST(SoftHash, RandomMessagesMatchOpenSsl) {
  // The fixed seed gives the same messages and cuts on each run, so a failing case number can be
  // reproduced.
  std::mt19937 rng(20240611);
  std::vector<uint8_t> pool(20000);
  for (auto& b : pool) b = static_cast<uint8_t>(rng());
  for (const Family& fam : kFamilies) {
    HashPtr h = MakeHash(fam.alg);
    for (int n = 0; n < 2000; ++n) {
      // One message in ten may reach 16,384 bytes; the others stop at 1,100 to keep the 2,000
      // rounds quick.
      size_t len = (n % 10 == 9) ? rng() % 16385 : rng() % 1101;
      // The pool exceeds the longest message by 3,616 bytes, so the divisor is never zero and
      // start + len stays inside the pool.
      size_t start = rng() % (pool.size() - len);
      const uint8_t* msg = pool.data() + start;
      h->Init();
      size_t off = 0;
      while (off < len) {
        size_t piece = std::min<size_t>(len - off, (rng() % 4 == 0) ? 0 : rng() % 200);
        // About one piece in eight becomes a whole number of blocks, 64 to 2,560 bytes before
        // clipping, so that long runs also arrive while the buffer is partly filled.
        if (rng() % 8 == 0) piece = std::min<size_t>(len - off, 64 * (1 + rng() % 40));
        h->Update(msg + off, static_cast<uint32_t>(piece));
        off += piece;
      }
      std::vector<uint8_t> out(fam.digestLen);
      h->Final(out.data());
      ASSERT_EQ(Hex(out), Hex(hashtest::OpenSslDigest(fam.oracle(), msg, len)))
          << fam.name << " case " << n << ", " << len << " bytes at offset " << start;
    }
  }
}

TEST(SoftHash, FactoryMakesEachClassAndRefusesOtherIds) {
  const std::vector<uint8_t> abc = Bytes("abc");
  for (const Family& fam : kFamilies) {
    ISoftHash* p = nullptr;
    ASSERT_EQ(CreateISoftHash(fam.alg, &p), QVR_OK);
    HashPtr h(p);
    // A new object takes data at once, without Init.
    std::vector<uint8_t> out(fam.digestLen);
    h->Update(abc.data(), 3);
    h->Final(out.data());
    EXPECT_EQ(out, hashtest::OpenSslDigest(fam.oracle(), abc.data(), 3)) << fam.name;
    // After Final the object starts again with Init.
    EXPECT_EQ(Digest(*h, fam.digestLen, abc), out) << fam.name;
  }
  EXPECT_NE(dynamic_cast<CMD5*>(MakeHash(QV_ALG_MD5).get()), nullptr);
  // The temporary HashPtr lives until the end of the full expression, so the object still exists
  // while the cast looks at its type.
  EXPECT_NE(dynamic_cast<CSSL3SHAMD5*>(MakeHash(QV_ALG_SSL3_SHAMD5).get()), nullptr);
  EXPECT_NE(dynamic_cast<CSM3*>(MakeHash(QV_ALG_SM3).get()), nullptr);
  EXPECT_NE(dynamic_cast<CSHA1*>(MakeHash(QV_ALG_SHA1).get()), nullptr);
  EXPECT_NE(dynamic_cast<CSHA256*>(MakeHash(QV_ALG_SHA256).get()), nullptr);

  for (uint32_t id : {0u, 1026u, 1032u, QV_ALG_SM4, QV_ALG_RSA2048, 0xFFFFFFFFu}) {
    // An address that is never dereferenced. Finding it unchanged after the call shows that a
    // refused id leaves the output pointer alone, where a null start value could not tell this
    // from a reset.
    ISoftHash* sentinel = reinterpret_cast<ISoftHash*>(0x1234);
    ISoftHash* p = sentinel;
    EXPECT_EQ(CreateISoftHash(id, &p), QVR_ALG_INVALID) << id;
    EXPECT_EQ(p, sentinel) << id;
  }
  EXPECT_EQ(CreateISoftHash(QV_ALG_SM3, nullptr), QVR_INVALID_PARAM);
}

// The classes also live by value (the SSL3 pair holds two of them).
TEST(SoftHash, ClassesWorkByValue) {
  const std::vector<uint8_t> msg = Bytes("message digest");
  // No Init is called here: the constructor alone must leave both inner hashes ready for data.
  CSSL3SHAMD5 pair;
  std::vector<uint8_t> out(SSL3SHAMD5_DIGEST_LEN);
  pair.Update(msg.data(), static_cast<uint32_t>(msg.size()));
  pair.Final(out.data());
  EXPECT_EQ(out, hashtest::OpenSslDigest(EVP_md5_sha1(), msg.data(), msg.size()));
}

}  // namespace
