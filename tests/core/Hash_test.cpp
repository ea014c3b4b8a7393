// The CryptoAPI-style hash object: parameters, the fixed state a read value
// or a given value brings, and the copy of it.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <vector>

#include "CoreTestUtil.h"
#include "core/Hash.h"
#include "crypto/AlgID.h"

namespace {

using coretest::StandInDevice;

// Lets unique_ptr give the object back through its own Release instead of delete.
struct SHashRelease {
  void operator()(IHash* p) const {
    if (p != nullptr) p->Release();
  }
};
using HashPtr = std::unique_ptr<IHash, SHashRelease>;

// A failed creation is recorded with EXPECT because ASSERT works only in functions that return
// void, so the test runs on after it.
HashPtr MakeHash(uint32_t alg) {
  IHash* p = nullptr;
  EXPECT_EQ(IHash::CreateIHash(StandInDevice(), alg, &p), QVR_OK);
  return HashPtr(p);
}

// The reference digest comes straight from OpenSSL, so it shares no state with the hash object it
// is compared with.
std::vector<uint8_t> Sha1(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(20);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// Reads a 4-byte parameter. Without pRv the status is dropped, and a call that fails without
// writing then shows as 0.
uint32_t U32Param(IHash& h, uint32_t param, QVRESULT* pRv = nullptr) {
  uint32_t v = 0;
  uint32_t n = sizeof v;
  const QVRESULT rv = h.GetHashParam(param, reinterpret_cast<uint8_t*>(&v), &n);
  if (pRv != nullptr) *pRv = rv;
  return v;
}

// The pointer starts as a non-null junk value that is never followed, so finding null after a
// refusal proves that the factory cleared it.
TEST(Hash, MadeOnlyForADeviceAndAHashAlgorithm) {
  IHash* p = reinterpret_cast<IHash*>(0x1);
  EXPECT_EQ(IHash::CreateIHash(StandInDevice(), 1032, &p), QVR_ALG_INVALID);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<IHash*>(0x1);
  EXPECT_EQ(IHash::CreateIHash(StandInDevice(), 1026, &p), QVR_ALG_INVALID);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(IHash::CreateIHash(nullptr, QV_ALG_SHA1, &p), QVR_INVALID_PARAM);
  EXPECT_EQ(p, nullptr);
}

// Asking only for the length, with a null buffer, already finishes the hash: more data and Final
// are then refused until the next Init, while the value itself can still be read.
TEST(Hash, ReadingTheValueFixesItEvenForASizeQuery) {
  HashPtr h = MakeHash(QV_ALG_SHA1);
  ASSERT_EQ(h->Init(QV_ALG_SHA1), QVR_OK);
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  ASSERT_EQ(h->HashData(abc.data(), 3), QVR_OK);
  uint32_t n = 0;
  ASSERT_EQ(h->GetHashParam(QV_HP_HASHVAL, nullptr, &n), QVR_OK);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(h->HashData(abc.data(), 3), QVR_NO_DEVICE);
  EXPECT_EQ(h->Final(nullptr, &n), QVR_NO_DEVICE);
  // A short buffer gets the length and the value stays kept.
  std::vector<uint8_t> value(20);
  // 16 is less than the 20 bytes of SHA-1. The refused call raises n to 20, which is why the next
  // read can pass n on unchanged.
  n = 16;
  EXPECT_EQ(h->GetHashParam(QV_HP_HASHVAL, value.data(), &n), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 20u);
  ASSERT_EQ(h->GetHashParam(QV_HP_HASHVAL, value.data(), &n), QVR_OK);
  EXPECT_EQ(value, Sha1(abc));
  // Init starts afresh.
  ASSERT_EQ(h->Init(QV_ALG_SHA1), QVR_OK);
  EXPECT_EQ(h->HashData(abc.data(), 3), QVR_OK);
}

// Neither the algorithm nor the size can be read before Init, although the algorithm was already
// given when the object was made.
TEST(Hash, ParametersBeforeAndAfterInit) {
  HashPtr h = MakeHash(QV_ALG_SHA256);
  QVRESULT rv = 0;
  U32Param(*h, QV_HP_ALGID, &rv);
  EXPECT_EQ(rv, QVR_NO_DEVICE);
  U32Param(*h, QV_HP_HASHSIZE, &rv);
  EXPECT_EQ(rv, QVR_NO_DEVICE);
  struct {
    uint32_t alg, calg, size;
  } const rows[] = {{QV_ALG_MD5, 0x8003, 16},  {QV_ALG_SSL3_SHAMD5, 0x8008, 36}, {QV_ALG_SM3, 0x8083, 32},
                    {QV_ALG_SHA1, 0x8004, 20}, {QV_ALG_SHA256, 0x800C, 32}};
  // One object made for SHA-256 goes through all the rows, so the parameters must follow the
  // latest Init and not the creation. The 36 bytes of the SSL3 pair are an MD5 of 16 and a SHA-1
  // of 20.
  for (const auto& row : rows) {
    ASSERT_EQ(h->Init(row.alg), QVR_OK);
    EXPECT_EQ(U32Param(*h, QV_HP_ALGID), row.calg) << row.alg;
    EXPECT_EQ(U32Param(*h, QV_HP_HASHSIZE), row.size) << row.alg;
  }
  uint32_t n = 4;
  uint32_t v = 0;
  EXPECT_EQ(h->GetHashParam(3, reinterpret_cast<uint8_t*>(&v), &n), QVR_INVALID_PARAM);
  // A failed Init still ends the fixed state.
  const uint8_t value[32] = {1};
  ASSERT_EQ(h->SetHashParam(QV_HP_HASHVAL, value), QVR_OK);
  EXPECT_EQ(h->Init(1032), QVR_INVALID_PARAM);
  // A second value in the fixed state would give QVR_DATA_ERROR. QVR_NO_DEVICE, the answer of an
  // object without Init, shows that the failed Init left neither the value nor a usable algorithm.
  EXPECT_EQ(h->SetHashParam(QV_HP_HASHVAL, value), QVR_NO_DEVICE);
}

// SetHashParam gets no length, so the object must take it from the algorithm of Init, 32 bytes for
// SM3.
TEST(Hash, AGivenValueIsTakenOnceAndCopied) {
  HashPtr h = MakeHash(QV_ALG_SM3);
  uint8_t value[32];
  for (int i = 0; i < 32; ++i) value[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(h->SetHashParam(QV_HP_HASHVAL, value), QVR_NO_DEVICE);  // before Init: no length
  ASSERT_EQ(h->Init(QV_ALG_SM3), QVR_OK);
  // These two refusals must not use up the single chance to give a value: the correct call after
  // them still succeeds.
  EXPECT_EQ(h->SetHashParam(QV_HP_ALGID, value), QVR_INVALID_PARAM);
  EXPECT_EQ(h->SetHashParam(QV_HP_HASHVAL, nullptr), QVR_INVALID_PARAM);
  ASSERT_EQ(h->SetHashParam(QV_HP_HASHVAL, value), QVR_OK);
  EXPECT_EQ(h->SetHashParam(QV_HP_HASHVAL, value), QVR_DATA_ERROR);
  EXPECT_EQ(h->HashData(value, 1), QVR_NO_DEVICE);

  IHash* pCopy = nullptr;
  ASSERT_EQ(h->Duplicate(&pCopy), QVR_OK);
  HashPtr copy(pCopy);
  // The copy carries the given value with it, and reading one object does not disturb the other.
  // Each has its own owner and is released separately.
  for (IHash* p : {h.get(), copy.get()}) {
    uint8_t out[32] = {};
    uint32_t n = sizeof out;
    ASSERT_EQ(p->GetHashParam(QV_HP_HASHVAL, out, &n), QVR_OK);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), std::vector<uint8_t>(value, value + 32));
  }
  ASSERT_EQ(h->Init(QV_ALG_SM3), QVR_OK);
  EXPECT_EQ(h->HashData(value, 1), QVR_OK);
}

// Unlike a read of the value, which can be repeated, Final keeps nothing for later: even a size
// query fails afterwards.
TEST(Hash, FinalHandsTheDigestOutWithoutFixingTheObject) {
  HashPtr h = MakeHash(QV_ALG_SHA1);
  ASSERT_EQ(h->Init(QV_ALG_SHA1), QVR_OK);
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  ASSERT_EQ(h->HashData(abc.data(), 3), QVR_OK);
  std::vector<uint8_t> out(20);
  uint32_t n = 20;
  ASSERT_EQ(h->Final(out.data(), &n), QVR_OK);
  EXPECT_EQ(out, Sha1(abc));
  // The digest is finished: the value cannot be read from it any more.
  EXPECT_EQ(h->GetHashParam(QV_HP_HASHVAL, nullptr, &n), QVR_OBJECT_ERROR);
}

}  // namespace
