// The card symmetric engine on the virtual token, through the device layer's
// session-key and symmetric commands: published vectors, equality with the
// software engine, the OFB stream's commands, and a slot taken between init
// and update.

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "SymmTestUtil.h"
#include "SymmVectors.h"
#include "cache/Cache.h"
#include "core/HardSymmBase.h"
#include "crypto/SeedKey.h"
#include "device/DeviceTestKit.h"
#include "support/CachePtr.h"

namespace {

using coretest::FromHex;
using symmtest::Bytes;
using symmtest::EFinal;
using symmtest::OneShot;
using symmtest::Pattern;
using qvtest::CachePtr;
using symmtest::Streamed;

// A token whose MF key file holds the library's own seed keys, as tokens
// the library formatted do.
vtoken::SImageOptions WithLibrarySeedKeys() {
  vtoken::SImageOptions options;
  EXPECT_EQ(DeriveBuiltinSeedKey(kSeedKeySelectorRecord, options.seedKeys.k64.data(), 16), QVR_OK);
  EXPECT_EQ(DeriveBuiltinSeedKey(kSeedKeySelectorExAuth, options.seedKeys.k96.data(), 16), QVR_OK);
  EXPECT_EQ(DeriveBuiltinSeedKey(kSeedKeySelectorTransport, options.seedKeys.k112.data(), 16),
            QVR_OK);
  return options;
}

class HardSymmOnToken : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The open makes the process-wide PIN cache.
    m_cleanup.AddName(kCachePinShareMemoryName);
    m_cleanup.AddName(kCacheMutexName);
    const std::string devName = "vtoken-hsymm-" + test;
    m_cleanup.AddName(devtest::MutexName(devName));
    ASSERT_EQ(vtoken::CDevVirtual::OpenNew(m_card, devName.c_str(), 0, m_dev), QVR_OK);
    char szSN[QV_SN_TEXT_SIZE] = {};
    ASSERT_EQ(m_dev->GetSN(szSN), QVR_OK);
    m_sn = szSN;
    m_name = "hsymm-token-" + test;
    m_cleanup.AddName(m_name);
    ICache* p = nullptr;
    ASSERT_EQ(GetICache(&p, m_name.c_str(), QV_CACHE_TYPE_SESSION_KEY), QVR_OK);
    m_cache.reset(p);
    // What the token's connection does before engines bind.
    const SessionKeyInfo info{};
    ASSERT_EQ(m_cache->SetInfo(szSN, static_cast<uint32_t>(m_sn.size()), &info, 0), QVR_OK);
    const uint8_t abKey[16] = {};
    uint16_t wId = 0;
    const QVRESULT rv = m_dev->ImportSessionKey(0, QV_ALG_SM4, abKey, 16, &wId);
    if (rv == QVR_NOT_SUPPORTED) GTEST_SKIP() << "no session-key commands in the device layer";
    ASSERT_EQ(rv, QVR_OK);
    ASSERT_EQ(m_dev->DestroySessionKey(wId), QVR_OK);
    m_card.ClearTrace();
  }

  std::vector<Bytes> Commands() const {
    std::vector<Bytes> out;
    for (const auto& e : m_card.GetTrace()) out.push_back(e.command);
    return out;
  }

  // A bound card engine; the DES family too, which the factory runs in
  // software.
  SymmBasePtr Engine(uint32_t alg, const Bytes& key, uint32_t mode = kSymmModeECB,
                     uint32_t padding = kSymmPaddingNone, const Bytes& iv = {}) {
    SymmBasePtr e(ISymmBase::CreateISymmBase(kSymmUsageKeySession, alg));
    if (dynamic_cast<CHardSymmBase*>(e.get()) == nullptr) e.reset(new (std::nothrow) CHardSymmBase());
    EXPECT_EQ(e->SetIDeviceAndSessionKeyCache(m_dev.get(), m_cache.get()), QVR_OK);
    EXPECT_EQ(e->SetKey(alg, key.data()), QVR_OK);
    if (!iv.empty()) {
      EXPECT_EQ(e->SetIV(iv.data(), static_cast<uint32_t>(iv.size())), QVR_OK);
    }
    EXPECT_EQ(e->SetMode(mode), QVR_OK);
    EXPECT_EQ(e->SetPadding(padding), QVR_OK);
    return e;
  }

  // The commands the card got that start with the prefix.
  std::vector<Bytes> CommandsStarting(const Bytes& prefix) const {
    std::vector<Bytes> out;
    for (const Bytes& c : Commands()) {
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin()))
        out.push_back(c);
    }
    return out;
  }

  qvtest::ObjectCleanup m_cleanup;  // runs after the device has gone
  vtoken::CCard m_card{WithLibrarySeedKeys()};
  vtoken::CDevVirtualPtr m_dev;
  std::string m_sn;
  std::string m_name;
  CachePtr m_cache;
};

TEST_F(HardSymmOnToken, PublishedVectors) {
  for (const symmtest::SVector& c : symmtest::kCardVectors) {
    SCOPED_TRACE(c.name);
    auto e = Engine(c.alg, FromHex(c.key), c.mode, kSymmPaddingNone, FromHex(c.iv));
    symmtest::ExpectVector(*e, c);
  }
  // Triple-DES in CBC, two- and three-key, padded, against the software
  // engine over runs longer than one card command.
  for (uint32_t alg : {QV_ALG_3DES_112, QV_ALG_3DES}) {
    const Bytes key = Pattern(24, alg), iv = Pattern(8, 2), pt = Pattern(3001, 3);
    auto card = Engine(alg, key, kSymmModeCBC, kSymmPaddingPKCS5, iv);
    auto soft = symmtest::Make(kSymmUsageSKF, alg, key, kSymmModeCBC, kSymmPaddingPKCS5, iv);
    const Bytes ct = OneShot(*soft, true, pt);
    EXPECT_EQ(OneShot(*card, true, pt), ct) << alg;
    EXPECT_EQ(Streamed(*card, false, ct, {7, 1600}), pt) << alg;
  }
}

TEST_F(HardSymmOnToken, AesIsRefused) {
  SymmBasePtr e(new (std::nothrow) CHardSymmBase());
  ASSERT_EQ(e->SetIDeviceAndSessionKeyCache(m_dev.get(), m_cache.get()), QVR_OK);
  const Bytes key = Pattern(32, 1);
  for (uint32_t alg : {QV_ALG_AES128, QV_ALG_AES192, QV_ALG_AES256}) {
    EXPECT_EQ(e->SetKey(alg, key.data()), QVR_ALG_INVALID) << alg;
  }
  EXPECT_TRUE(CommandsStarting({0x80, 0xA0}).empty());
}

// SM4 OFB on the card's one-shot command equals software SM4-OFB for split
// and unaligned lengths; 130 bytes take one 80 BC of 128 data bytes with the
// IV and one of 2 bytes and 126 zeros without it, and the next 10 bytes no
// command.
TEST_F(HardSymmOnToken, OfbEqualsSoftwareForSplitAndUnalignedLengths) {
  const Bytes key = Pattern(16, 5), iv = Pattern(16, 6);
  auto card = Engine(QV_ALG_SM4, key, kSymmModeOFB, kSymmPaddingNone, iv);
  auto soft = symmtest::Make(kSymmUsageSKF, QV_ALG_SM4, key, kSymmModeOFB, kSymmPaddingNone, iv);
  for (size_t n : {1, 17, 128, 130, 257, 1000}) {
    const Bytes pt = Pattern(n, static_cast<uint32_t>(n));
    const Bytes ct = OneShot(*soft, true, pt);
    EXPECT_EQ(OneShot(*card, true, pt), ct) << n;
    for (const std::vector<size_t>& cuts :
         {std::vector<size_t>{}, {1}, {15, 17}, {127, 129}, {2, 130}}) {
      std::vector<size_t> in;
      for (size_t c : cuts) {
        if (c <= n) in.push_back(c);
      }
      EXPECT_EQ(Streamed(*card, true, pt, in), ct) << n;
      EXPECT_EQ(Streamed(*card, false, ct, in, EFinal::kPlain), pt) << n;
    }
  }

  ASSERT_EQ(card->EncryptInit(), QVR_OK);
  m_card.ClearTrace();
  const Bytes pt = Pattern(140, 10);
  Bytes out(140);
  uint32_t len = 130;
  ASSERT_EQ(card->EncryptUpdate(pt.data(), 130, out.data(), &len), QVR_OK);
  const auto bc = CommandsStarting({0x80, 0xBC});
  ASSERT_EQ(bc.size(), 2u);
  // 80 BC 20 P2 Lc id(2) [IV] data
  EXPECT_EQ(bc[0][3], 0x00);
  EXPECT_EQ(Bytes(bc[0].end() - 128, bc[0].end()), Bytes(pt.begin(), pt.begin() + 128));
  EXPECT_EQ(bc[1][3], 0x01);
  Bytes second(pt.begin() + 128, pt.begin() + 130);
  second.resize(128, 0);
  EXPECT_EQ(Bytes(bc[1].end() - 128, bc[1].end()), second);
  len = 10;
  ASSERT_EQ(card->EncryptUpdate(pt.data() + 130, 10, out.data() + 130, &len), QVR_OK);
  EXPECT_EQ(CommandsStarting({0x80, 0xBC}).size(), 2u);
  len = 0;
  ASSERT_EQ(card->EncryptFinal(out.data(), &len), QVR_OK);
  EXPECT_EQ(out, OneShot(*soft, true, pt));
}

// Engine A is initialised when D takes its slot and the card hands D the
// same key id: A's update fails without sending data, and its next
// operation loads the key again and is right.
TEST_F(HardSymmOnToken, StolenSlotIsDetected) {
  const Bytes keyA = Pattern(16, 1), iv = Pattern(16, 5), pt = Pattern(48, 6);
  auto a = Engine(QV_ALG_SM4, keyA, kSymmModeCBC, kSymmPaddingNone, iv);
  auto b = Engine(QV_ALG_SM4, Pattern(16, 2));
  auto c = Engine(QV_ALG_SM4, Pattern(16, 3));
  uint8_t out[64];
  for (auto* busy : {&b, &c}) {
    ASSERT_EQ((*busy)->EncryptInit(), QVR_OK);
    uint32_t len = sizeof(out);
    ASSERT_EQ((*busy)->EncryptUpdate(pt.data(), 16, out, &len), QVR_OK);
  }
  ASSERT_EQ(a->EncryptInit(), QVR_OK);
  auto d = Engine(QV_ALG_SM4, Pattern(16, 4));
  ASSERT_EQ(static_cast<CHardSymmBase&>(*d).GetSlotIndex(),
            static_cast<CHardSymmBase&>(*a).GetSlotIndex());
  m_card.ClearTrace();
  uint32_t len = sizeof(out);
  EXPECT_EQ(a->EncryptUpdate(pt.data(), 48, out, &len), QVR_OBJECT_ERROR);
  EXPECT_TRUE(CommandsStarting({0x80, 0xA2}).empty());
  auto soft = symmtest::Make(kSymmUsageSKF, QV_ALG_SM4, keyA, kSymmModeCBC, kSymmPaddingNone, iv);
  EXPECT_EQ(OneShot(*a, true, pt), OneShot(*soft, true, pt));
}

}  // namespace
