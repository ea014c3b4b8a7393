// The key factory and the key base: which class each algorithm gets, the
// indexes a session key ignores, and the answer of every slot a class does
// not offer.

#include <gtest/gtest.h>

#include <vector>

#include "KeyTestFixture.h"
#include "core/key/Key.h"
#include "crypto/AlgID.h"

namespace {

using keytest::KeyTest;

// The base alone, as a class that overrides nothing sees it.
class CBareKey final : public CKey {
 public:
  // Index 3 and the exchange spec differ from what a session key reports, so the getters checked
  // at the end of the test can only pass by returning the constructor's arguments.
  CBareKey() : CKey(nullptr, QV_ALG_RSA1024, 3, QV_KEYSPEC_EXCHANGE) {}
};

TEST(KeyBase, EverySlotAClassDoesNotOfferAnswersNotSupported) {
  CBareKey key;
  IKey& k = key;
  // A real buffer with a matching length goes to the slots, so a refusal can't be put down to a
  // null pointer or a zero size.
  uint8_t b[8] = {};
  uint32_t n = sizeof b;
  IKey* pOut = nullptr;
  // A braced list is evaluated left to right, so the slot number in a failure message is the
  // position here, counted from 0: slot 3 is GenKey, slot 13 is Sign.
  const std::vector<QVRESULT> results = {
      k.Duplicate(&pOut),
      k.SetKeyParam(QV_KP_PADDING, b),
      k.GetKeyParam(QV_KP_ALGID, b, &n),
      k.GenKey(0),
      k.Import(QV_BLOB_PUBLIC, b, sizeof b, 0),
      k.Export(QV_BLOB_PUBLIC, b, &n),
      k.IsOperationActive(1, &n),
      k.EncryptInit(0),
      k.EncryptUpdate(b, 8, b, &n, 0),
      k.EncryptFinal(b, 8, b, &n, 0),
      k.DecryptInit(),
      k.DecryptUpdate(b, 8, b, &n, 0),
      k.DecryptFinal(b, 8, b, &n, 0),
      k.Sign(b, 8, b, &n),
      k.Verify(b, 8, b, 8),
      k.VerifyRecover(b, 8, b, &n, 1),
      k.AsymEncrypt(b, 8, b, &n, 1),
      k.AsymDecrypt(b, 8, b, &n, 1),
  };
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], QVR_NOT_SUPPORTED) << "slot " << i;
  EXPECT_EQ(pOut, nullptr);
  EXPECT_EQ(k.GetAlgID(), QV_ALG_RSA1024);
  EXPECT_EQ(k.GetKeyIndex(), 3);
  EXPECT_EQ(k.GetKeySpec(), QV_KEYSPEC_EXCHANGE);
}

TEST(KeyFactory, AlgorithmsWithoutAKeyClassLeaveTheOutputAlone) {
  for (uint32_t alg : {0u, 256u, 263u, 264u, 268u, 512u, 516u, QV_ALG_SHA1}) {
    // A marker that is compared but never dereferenced; starting from null would not tell an
    // untouched output from one the factory cleared.
    IKey* pKey = reinterpret_cast<IKey*>(0x1234);
    EXPECT_EQ(IKey::CreateIKey(nullptr, alg, 0, 0, 1, &pKey), QVR_ALG_INVALID) << alg;
    EXPECT_EQ(pKey, reinterpret_cast<IKey*>(0x1234)) << alg;
  }
}

TEST(KeyFactory, KeyPairsKeepTheirIndexesWithoutAToken) {
  for (uint32_t alg : {QV_ALG_RSA1024, QV_ALG_RSA2048, QV_ALG_SM2}) {
    IKey* pKey = nullptr;
    // Stops the test on failure, before the null pointer would be used below.
    ASSERT_EQ(IKey::CreateIKey(nullptr, alg, 4, 1, QV_KEYSPEC_SIGNATURE, &pKey), QVR_OK);
    KeyPtr key(pKey);
    EXPECT_EQ(key->GetAlgID(), alg);
    EXPECT_EQ(key->GetKeyIndex(), 4);
    EXPECT_EQ(key->GetKeySpec(), QV_KEYSPEC_SIGNATURE);
    // Without a device, card work is refused rather than tried.
    EXPECT_EQ(key->GenKey(0), QVR_NO_DEVICE);
  }
}

TEST_F(KeyTest, SessionKeysIgnoreTheIndexesAndSpecGiven) {
  KeyPtr key = Make(QV_ALG_SM4, 3, 1, QV_KEYSPEC_SIGNATURE);
  // Make only records a failed creation and still returns, so null has to be caught here before
  // the calls through key.
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->GetAlgID(), QV_ALG_SM4);
  EXPECT_EQ(key->GetKeyIndex(), QV_KEY_NO_CONTAINER);
  EXPECT_EQ(key->GetKeySpec(), QV_KEYSPEC_SESSION);
  // Null arguments are enough, as the refusal must not depend on them.
  EXPECT_EQ(key->Sign(nullptr, 0, nullptr, nullptr), QVR_NOT_SUPPORTED);
  EXPECT_EQ(key->AsymDecrypt(nullptr, 0, nullptr, nullptr, 0), QVR_NOT_SUPPORTED);
}

}  // namespace
