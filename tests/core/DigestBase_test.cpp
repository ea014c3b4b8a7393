/*
 * Checks the digest object against known digests, against the software hash, and for its result
 * code in each state. An object needs a device, then Init, then either one Digest call or Updates
 * closed by Final. Three states matter throughout: no operation running, initialized without data,
 * and data already taken. Final and a completed Digest return the object to the first state, and a
 * new Init restarts it from any of them.
 */
#include "core/DigestBase.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "crypto/AlgID.h"
#include "crypto/SoftHash.h"

namespace {

using coretest::Bytes;
using coretest::Hex;
using coretest::StandInDevice;

// Init answers QVR_NO_DEVICE until a device is set, so tests that want to get past that check
// start here.
std::unique_ptr<IDigesBase> MakeBound() {
  std::unique_ptr<IDigesBase> p(IDigesBase::CreateIDigesBase());
  p->SetDevice(StandInDevice());
  return p;
}

// The caller must pass the algorithm's digest length, because Final is not told the buffer size.
// EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<uint8_t> SoftHashOf(uint32_t alg, const std::vector<uint8_t>& data, size_t len) {
  ISoftHash* h = nullptr;
  EXPECT_EQ(CreateISoftHash(alg, &h), QVR_OK);
  std::vector<uint8_t> out(len);
  h->Init();
  h->Update(data.data(), static_cast<uint32_t>(data.size()));
  h->Final(out.data());
  h->Release();
  return out;
}

TEST(DigestBase, FreshObjectReportsNothingSet) {
  std::unique_ptr<IDigesBase> d(IDigesBase::CreateIDigesBase());
  ASSERT_NE(d, nullptr);
  // All bits set marks "no algorithm", and the length of 0 goes with it.
  EXPECT_EQ(d->GetAlgID(), 0xFFFFFFFFu);
  EXPECT_EQ(d->GetDigestLen(), 0u);
}

TEST(DigestBase, AbcVectorsOfAllFiveAndSm3LongExample) {
  struct Case {
    uint32_t alg;
    std::string msg;
    uint32_t len;
    const char* digest;
  };
  // The table keeps pointers into these strings, so they must stay alive and unchanged while the
  // cases run.
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  // 16 times 4 characters make 64 bytes, exactly one SM3 block, so the padding has to go into a
  // second block.
  std::string abcd16;
  for (int i = 0; i < 16; ++i) abcd16 += "abcd";
  // 32 and 40 hex digits joined give 72, the 36 bytes expected for this algorithm.
  const std::string ssl3 = md5 + sha1;
  const Case cases[] = {
      {QV_ALG_MD5, "abc", 16, md5.c_str()},
      {QV_ALG_SSL3_SHAMD5, "abc", 36, ssl3.c_str()},
      {QV_ALG_SHA1, "abc", 20, sha1.c_str()},
      {QV_ALG_SHA256, "abc", 32,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // GB/T 32905 examples 1 and 2.
      {QV_ALG_SM3, "abc", 32, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {QV_ALG_SM3, abcd16, 32,
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    auto d = MakeBound();
    ASSERT_EQ(d->Init(c.alg), QVR_OK);
    EXPECT_EQ(d->GetAlgID(), c.alg);
    EXPECT_EQ(d->GetDigestLen(), c.len);
    std::vector<uint8_t> msg = Bytes(c.msg);
    std::vector<uint8_t> out(64);
    // The length goes in as the room available, here 64, and comes back as the bytes written, for
    // example 20 for SHA-1.
    uint32_t outLen = static_cast<uint32_t>(out.size());
    ASSERT_EQ(d->Digest(msg.data(), static_cast<uint32_t>(msg.size()), out.data(), &outLen),
              QVR_OK);
    ASSERT_EQ(outLen, c.len);
    out.resize(outLen);
    EXPECT_EQ(Hex(out), c.digest);
  }
}

// Split updates give the software hash's digest of the whole.
TEST(DigestBase, UpdatesInPiecesEqualTheSoftwareHash) {
  // A fixed seed repeats the same lengths, data and splits on each run.
  std::mt19937 rng(7);
  const uint32_t algs[] = {QV_ALG_MD5, QV_ALG_SSL3_SHAMD5, QV_ALG_SM3, QV_ALG_SHA1,
                           QV_ALG_SHA256};
  for (uint32_t alg : algs) {
    SCOPED_TRACE(alg);
    // Between 1000 and 3999 bytes, so the data spans many hash blocks.
    std::vector<uint8_t> data(1000 + rng() % 3000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto d = MakeBound();
    ASSERT_EQ(d->Init(alg), QVR_OK);
    size_t pos = 0;
    while (pos < data.size()) {
      // Pieces are 0 to 199 bytes long and the last is cut to what remains. A piece of 0 leaves
      // pos where it is and tests an empty Update in the middle of the data.
      size_t n = std::min<size_t>(rng() % 200, data.size() - pos);
      ASSERT_EQ(d->Update(data.data() + pos, static_cast<uint32_t>(n)), QVR_OK);
      pos += n;
    }
    // The buffer is exactly as long as the object reports, so Final must accept an exact fit.
    std::vector<uint8_t> out(d->GetDigestLen());
    uint32_t outLen = static_cast<uint32_t>(out.size());
    ASSERT_EQ(d->Final(out.data(), &outLen), QVR_OK);
    EXPECT_EQ(out, SoftHashOf(alg, data, out.size()));
  }
}

TEST(DigestBase, Ssl3IsMd5ThenSha1OfTheSameData) {
  std::vector<uint8_t> data = Bytes("the quick brown fox");
  auto d = MakeBound();
  ASSERT_EQ(d->Init(QV_ALG_SSL3_SHAMD5), QVR_OK);
  uint8_t out[36];
  uint32_t outLen = sizeof(out);
  ASSERT_EQ(d->Digest(data.data(), static_cast<uint32_t>(data.size()), out, &outLen), QVR_OK);
  ASSERT_EQ(outLen, 36u);
  // The expected value is put together from two separate hashes, 16 bytes of MD5 and then 20 of
  // SHA-1.
  std::vector<uint8_t> expect = SoftHashOf(QV_ALG_MD5, data, 16);
  std::vector<uint8_t> sha1 = SoftHashOf(QV_ALG_SHA1, data, 20);
  expect.insert(expect.end(), sha1.begin(), sha1.end());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 36), expect);
}

// The checks come in a fixed order: the device before the algorithm in Init,
// the data pointer before the device in Update.
TEST(DigestBase, ResultOrderOfTheChecks) {
  // Left without a device on purpose. Both Init calls then get the same answer whatever the
  // algorithm number.
  std::unique_ptr<IDigesBase> d(IDigesBase::CreateIDigesBase());
  const uint8_t byte = 0;
  uint8_t out[32];
  uint32_t outLen = sizeof(out);
  EXPECT_EQ(d->Init(QV_ALG_SM3), QVR_NO_DEVICE);
  EXPECT_EQ(d->Init(12345), QVR_NO_DEVICE);
  EXPECT_EQ(d->Update(nullptr, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(d->Update(&byte, 1), QVR_NO_DEVICE);
  EXPECT_EQ(d->Final(out, &outLen), QVR_NO_DEVICE);

  d->SetDevice(StandInDevice());
  // With the device set, the next obstacle is the missing Init, which has a code of its own.
  EXPECT_EQ(d->Update(&byte, 1), QVR_OBJECT_ERROR);
  EXPECT_EQ(d->Init(1026), QVR_INVALID_PARAM);
  EXPECT_EQ(d->Init(1032), QVR_INVALID_PARAM);
  EXPECT_EQ(d->GetDigestLen(), 0u);
  ASSERT_EQ(d->Init(QV_ALG_SM3), QVR_OK);
  // A null pointer is refused even with length 0 and a running digest. An empty Update therefore
  // needs a real pointer.
  EXPECT_EQ(d->Update(nullptr, 0), QVR_INVALID_PARAM);
}

// Every operation in every state, for SM3 and for another algorithm.
TEST(DigestBase, StateByOperationTable) {
  // State 0 is an ended operation, 1 follows Init and 2 follows an Update.
  enum Op { kUpdate, kFinal, kDigest, kInit };
  struct Case {
    int state;
    Op op;
    QVRESULT sm3;
    QVRESULT other;
  };
  // The two result columns differ in one row only: Digest after an Update is accepted for SM3 and
  // refused for the other algorithms.
  const Case cases[] = {
      {0, kUpdate, QVR_OBJECT_ERROR, QVR_OBJECT_ERROR},
      {0, kFinal, QVR_OBJECT_ERROR, QVR_OBJECT_ERROR},
      {0, kDigest, QVR_OBJECT_ERROR, QVR_OBJECT_ERROR},
      {0, kInit, QVR_OK, QVR_OK},
      {1, kUpdate, QVR_OK, QVR_OK},
      {1, kFinal, QVR_OK, QVR_OK},
      {1, kDigest, QVR_OK, QVR_OK},
      {1, kInit, QVR_OK, QVR_OK},
      {2, kUpdate, QVR_OK, QVR_OK},
      {2, kFinal, QVR_OK, QVR_OK},
      {2, kDigest, QVR_OK, QVR_OBJECT_ERROR},
      {2, kInit, QVR_OK, QVR_OK},
  };
  const uint32_t others[] = {QV_ALG_MD5, QV_ALG_SSL3_SHAMD5, QV_ALG_SHA1, QV_ALG_SHA256};
  const uint8_t data[3] = {1, 2, 3};
  for (const Case& c : cases) {
    for (uint32_t alg : {QV_ALG_SM3, others[0], others[1], others[2], others[3]}) {
      SCOPED_TRACE(testing::Message() << "state " << c.state << " op " << c.op << " alg " << alg);
      auto d = MakeBound();
      uint8_t out[36];
      uint32_t outLen = sizeof(out);
      ASSERT_EQ(d->Init(alg), QVR_OK);
      if (c.state == 0) {
        // State 0 is reached through Init and Final, so it covers an object that was used before
        // and not merely a fresh one.
        ASSERT_EQ(d->Final(out, &outLen), QVR_OK);
      }
      if (c.state == 2) {
        ASSERT_EQ(d->Update(data, 0), QVR_OK);  // length 0 counts as data
      }
      // The Final that sets up state 0 stored the digest length here, for example 16 for MD5, so
      // the full room is restored before the call under test.
      outLen = sizeof(out);
      QVRESULT rv = 0;
      switch (c.op) {
        case kUpdate:
          rv = d->Update(data, sizeof(data));
          break;
        case kFinal:
          rv = d->Final(out, &outLen);
          break;
        case kDigest:
          rv = d->Digest(data, sizeof(data), out, &outLen);
          break;
        case kInit:
          rv = d->Init(alg);
          break;
      }
      EXPECT_EQ(rv, alg == QV_ALG_SM3 ? c.sm3 : c.other);
    }
  }
}

TEST(DigestBase, SizeQueriesLeaveTheStateAndTheRealCallFollows) {
  const std::vector<uint8_t> msg = Bytes("abc");
  auto d = MakeBound();
  ASSERT_EQ(d->Init(QV_ALG_SHA1), QVR_OK);
  // A null output pointer asks for the size only, so the 0 passed in is not taken as a buffer that
  // is too small.
  uint32_t outLen = 0;
  ASSERT_EQ(d->Digest(msg.data(), 3, nullptr, &outLen), QVR_OK);
  EXPECT_EQ(outLen, 20u);
  uint8_t out[20];
  // One byte short of the 20 needed. The refusal must leave the operation as it was, or the next
  // Digest would fail.
  outLen = 19;
  EXPECT_EQ(d->Digest(msg.data(), 3, out, &outLen), QVR_BUFFER_TOO_SMALL);
  outLen = 20;
  ASSERT_EQ(d->Digest(msg.data(), 3, out, &outLen), QVR_OK);  // still state 1
  EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  ASSERT_EQ(d->Init(QV_ALG_SHA1), QVR_OK);
  ASSERT_EQ(d->Update(msg.data(), 3), QVR_OK);
  outLen = 0;
  ASSERT_EQ(d->Final(nullptr, &outLen), QVR_OK);
  EXPECT_EQ(outLen, 20u);
  outLen = 19;
  EXPECT_EQ(d->Final(out, &outLen), QVR_BUFFER_TOO_SMALL);
  // An Update of length 0 shows that the digest is still running without changing its input, so
  // the result below is still that of "abc".
  EXPECT_EQ(d->Update(msg.data(), 0), QVR_OK);  // the digest still runs
  outLen = 20;
  ASSERT_EQ(d->Final(out, &outLen), QVR_OK);
  EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Final ended it.
  EXPECT_EQ(d->Final(out, &outLen), QVR_OBJECT_ERROR);
  EXPECT_EQ(d->Update(msg.data(), 3), QVR_OBJECT_ERROR);
}

// A Digest refused for null data ends the operation, unlike a size query or a buffer that is too
// small, which leave it running.
TEST(DigestBase, DigestEndsTheOperationWhateverItsOutcome) {
  auto d = MakeBound();
  uint8_t out[32];
  uint32_t outLen = sizeof(out);
  ASSERT_EQ(d->Init(QV_ALG_SM3), QVR_OK);
  EXPECT_EQ(d->Digest(nullptr, 3, out, &outLen), QVR_INVALID_PARAM);
  EXPECT_EQ(d->Final(out, &outLen), QVR_OBJECT_ERROR);
}

// The result must be SM3 of a single "abc", with nothing left of the first Update. Both algorithms
// give 32 bytes, so only comparing the content can tell them apart.
TEST(DigestBase, InitDiscardsTheRunningDigest) {
  const std::vector<uint8_t> abc = Bytes("abc");
  auto d = MakeBound();
  ASSERT_EQ(d->Init(QV_ALG_SHA256), QVR_OK);
  ASSERT_EQ(d->Update(abc.data(), 3), QVR_OK);
  ASSERT_EQ(d->Init(QV_ALG_SM3), QVR_OK);
  ASSERT_EQ(d->Update(abc.data(), 3), QVR_OK);
  uint8_t out[32];
  uint32_t outLen = sizeof(out);
  ASSERT_EQ(d->Final(out, &outLen), QVR_OK);
  EXPECT_EQ(Hex(out, 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

// A refused Init reports length 0; a Final with a buffer of that size must
// not receive the previous algorithm's digest.
TEST(DigestBase, RefusedInitEndsTheDigestSoFinalCannotOverrun) {
  const std::vector<uint8_t> abc = Bytes("abc");
  auto d = MakeBound();
  // The longest digest of the set, 36 bytes. The guard array below is as long, so a digest written
  // despite outLen being 0 would land in it and be seen.
  ASSERT_EQ(d->Init(QV_ALG_SSL3_SHAMD5), QVR_OK);
  ASSERT_EQ(d->Update(abc.data(), 3), QVR_OK);
  EXPECT_EQ(d->Init(2000), QVR_INVALID_PARAM);
  EXPECT_EQ(d->GetDigestLen(), 0u);
  uint8_t guard[36] = {};
  uint32_t outLen = 0;
  EXPECT_EQ(d->Final(guard, &outLen), QVR_OBJECT_ERROR);
  // Digest and Update must report the missing operation too, so no call can bring the old
  // algorithm back after the refused Init.
  EXPECT_EQ(d->Digest(abc.data(), 3, guard, &outLen), QVR_OBJECT_ERROR);
  EXPECT_EQ(d->Update(abc.data(), 3), QVR_OBJECT_ERROR);
  EXPECT_EQ(outLen, 0u);
  for (uint8_t b : guard) EXPECT_EQ(b, 0);
}

TEST(DigestBase, NullLengthPointerIsRefused) {
  auto d = MakeBound();
  const uint8_t byte = 0;
  uint8_t out[32];
  ASSERT_EQ(d->Init(QV_ALG_SM3), QVR_OK);
  EXPECT_EQ(d->Final(out, nullptr), QVR_INVALID_PARAM);
  // The answer is again the parameter error and not the state error, although a failed Final came
  // before it.
  EXPECT_EQ(d->Digest(&byte, 1, out, nullptr), QVR_INVALID_PARAM);
}

}  // namespace
