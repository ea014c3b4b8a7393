// The card symmetric engine over a stand-in token: vectors, equality with
// the software engine, the OFB keystream, and the card slots shared through
// the session-key cache by engines and processes.

#include "core/HardSymmBase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "FakeSymmCard.h"
#include "SymmTestUtil.h"
#include "SymmVectors.h"
#include "cache/Cache.h"
#include "support/CachePtr.h"
#include "support/Child.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace {

using hsymmtest::CFakeSymmCard;
using hsymmtest::CFakeSymmDevice;
using hsymmtest::ECardOp;
using coretest::FromHex;
using symmtest::Bytes;
using symmtest::EFinal;
using symmtest::OneShot;
using symmtest::Pattern;
using qvtest::CachePtr;
using symmtest::Streamed;

constexpr const char* kSN = "2A5F00000000C0DE";

std::string CacheName(const std::string& tag) { return "hsymm-" + tag + "-SessionKey"; }

CachePtr OpenCache(const std::string& name) {
  ICache* p = nullptr;
  EXPECT_EQ(GetICache(&p, name.c_str(), QV_CACHE_TYPE_SESSION_KEY), QVR_OK);
  return CachePtr(p);
}

// What the token's connection does before engines bind: an empty record.
void MakeRecord(ICache& cache, const char* szSN) {
  const SessionKeyInfo info{};
  ASSERT_EQ(cache.SetInfo(szSN, static_cast<uint32_t>(std::strlen(szSN)), &info, 0), QVR_OK);
}

SessionKeyInfo Record(ICache& cache, const char* szSN = kSN) {
  SessionKeyInfo info{};
  EXPECT_EQ(cache.GetInfo(szSN, static_cast<uint32_t>(std::strlen(szSN)), &info, 0), QVR_OK);
  return info;
}

// A bound card engine with key, IV, mode and padding.
SymmBasePtr CardEngine(IDevice* dev, ICache* cache, uint32_t alg, const Bytes& key,
                       uint32_t mode = kSymmModeECB, uint32_t padding = kSymmPaddingNone,
                       const Bytes& iv = {}) {
  // The factory runs the DES family in software; the card engine takes it
  // all the same.
  SymmBasePtr e(ISymmBase::CreateISymmBase(kSymmUsageKeySession, alg));
  if (dynamic_cast<CHardSymmBase*>(e.get()) == nullptr) e.reset(new (std::nothrow) CHardSymmBase());
  if (!e) return e;
  EXPECT_EQ(e->SetIDeviceAndSessionKeyCache(dev, cache), QVR_OK);
  EXPECT_EQ(e->SetKey(alg, key.data()), QVR_OK);
  if (!iv.empty()) {
    EXPECT_EQ(e->SetIV(iv.data(), static_cast<uint32_t>(iv.size())), QVR_OK);
  }
  EXPECT_EQ(e->SetMode(mode), QVR_OK);
  EXPECT_EQ(e->SetPadding(padding), QVR_OK);
  return e;
}

SymmBasePtr SoftEngine(uint32_t alg, const Bytes& key, uint32_t mode, uint32_t padding,
                       const Bytes& iv) {
  return symmtest::Make(kSymmUsageSKF, alg, key, mode, padding, iv);
}

CHardSymmBase& Hard(const SymmBasePtr& e) { return *dynamic_cast<CHardSymmBase*>(e.get()); }

class HardSymmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_name = CacheName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    m_cleanup.AddName(m_name);
    m_cleanup.AddName(kCacheMutexName);
    m_cache = OpenCache(m_name);
    ASSERT_NE(m_cache, nullptr);
    MakeRecord(*m_cache, kSN);
    m_dev = CFakeSymmDevice::Make(m_card, kSN);
  }

  SymmBasePtr Engine(uint32_t alg, const Bytes& key, uint32_t mode = kSymmModeECB,
                     uint32_t padding = kSymmPaddingNone, const Bytes& iv = {}) {
    return CardEngine(m_dev.get(), m_cache.get(), alg, key, mode, padding, iv);
  }
  uint32_t SlotState(uint32_t i) { return Record(*m_cache).entry[i].dwState; }
  size_t CardCalls(ECardOp op) const {
    size_t n = 0;
    for (const auto& c : m_card.calls) n += c.op == op ? 1 : 0;
    return n;
  }

  qvtest::ObjectCleanup m_cleanup;
  std::string m_name;
  CachePtr m_cache;
  CFakeSymmCard m_card;
  CFakeSymmDevice::Ptr m_dev;
};

TEST(HardSymmFactory, CardRowsMakeTheCardEngine) {
  struct Case {
    uint32_t usage;
    uint32_t alg;
  };
  const Case cases[] = {
      {1, QV_ALG_SM1}, {2, QV_ALG_SM1}, {4, QV_ALG_SM1},   {1, QV_ALG_SSF33},
      {2, QV_ALG_SSF33}, {4, QV_ALG_SSF33}, {1, QV_ALG_SM4}, {2, QV_ALG_SM4},
  };
  for (const Case& c : cases) {
    SymmBasePtr e(ISymmBase::CreateISymmBase(c.usage, c.alg));
    EXPECT_NE(dynamic_cast<CHardSymmBase*>(e.get()), nullptr) << c.usage << "/" << c.alg;
  }
  SymmBasePtr soft(ISymmBase::CreateISymmBase(4, QV_ALG_SM4));
  EXPECT_EQ(dynamic_cast<CHardSymmBase*>(soft.get()), nullptr);
  EXPECT_EQ(ISymmBase::CreateISymmBase(3, QV_ALG_SM1), nullptr);
}

// Published vectors through ISymmBase, one-shot and in pieces.
TEST_F(HardSymmTest, PublishedVectors) {
  for (const symmtest::SVector& c : symmtest::kCardVectors) {
    SCOPED_TRACE(c.name);
    auto e = Engine(c.alg, FromHex(c.key), c.mode, kSymmPaddingNone, FromHex(c.iv));
    symmtest::ExpectVector(*e, c);
  }
}

// The card engine equals the software engine (which meets the published
// vectors and OpenSSL) for every cut of a few lengths, padding 0 and 1, the
// three ends of a decryption, and runs longer than one card command.
TEST_F(HardSymmTest, EqualsTheSoftwareEngineForEveryCutAndPadding) {
  struct Alg {
    uint32_t alg;
    uint32_t keyLen;
  };
  const Alg algs[] = {{QV_ALG_DES, 8}, {QV_ALG_3DES_112, 16}, {QV_ALG_3DES, 24}, {QV_ALG_SM4, 16}};
  for (const Alg& a : algs) {
    for (uint32_t mode : {kSymmModeECB, kSymmModeCBC}) {
      for (uint32_t padding : {kSymmPaddingNone, kSymmPaddingPKCS5}) {
        const Bytes key = Pattern(a.keyLen, a.alg), iv = Pattern(16, mode);
        auto card = Engine(a.alg, key, mode, padding, iv);
        auto soft = SoftEngine(a.alg, key, mode, padding, iv);
        const uint32_t b = card->GetBlockLen();
        for (size_t n : {size_t{0}, size_t{b - 1}, size_t{2 * b}, size_t{3 * b + 5}, size_t{4000}}) {
          if (padding == kSymmPaddingNone && n % b != 0) continue;
          if (padding == kSymmPaddingPKCS5 && n == 0) continue;
          SCOPED_TRACE(testing::Message() << a.alg << " mode " << mode << " pad " << padding
                                          << " n " << n);
          const Bytes pt = Pattern(n, static_cast<uint32_t>(n) + 7);
          const Bytes ct = OneShot(*soft, true, pt);
          ASSERT_EQ(OneShot(*card, true, pt), ct);
          ASSERT_EQ(OneShot(*card, false, ct), pt);
          const size_t top = n < 3 * b ? n : 3 * b;
          for (size_t cut = 0; cut <= top; ++cut) {
            const std::vector<size_t> cuts = {cut, cut + (n - cut) / 2};
            ASSERT_EQ(Streamed(*card, true, pt, cuts), ct) << "cut " << cut;
            ASSERT_EQ(Streamed(*card, false, ct, cuts, EFinal::kHeld), pt) << "cut " << cut;
            if (cuts.back() % b == 0) {
              ASSERT_EQ(Streamed(*card, false, ct, cuts, EFinal::kInPlaceLast), pt) << "cut " << cut;
            }
            if (padding == kSymmPaddingNone) {
              ASSERT_EQ(Streamed(*card, false, ct, cuts, EFinal::kPlain), pt) << "cut " << cut;
            }
          }
        }
      }
    }
  }
  // 4000 bytes go to the card as runs of at most 1536.
  for (const auto& c : m_card.calls) {
    if (c.op == ECardOp::kUpdate) {
      EXPECT_LE(c.ulLen, CHardSymmBase::kWorkLen);
    }
  }
}

// SM4 OFB through the card's one-shot command equals software SM4-OFB for
// split and unaligned lengths, in both directions and one-shot.
TEST_F(HardSymmTest, OfbEqualsSoftwareForSplitAndUnalignedLengths) {
  const Bytes key = Pattern(16, 5), iv = Pattern(16, 6);
  auto card = Engine(QV_ALG_SM4, key, kSymmModeOFB, kSymmPaddingNone, iv);
  auto soft = SoftEngine(QV_ALG_SM4, key, kSymmModeOFB, kSymmPaddingNone, iv);
  const std::vector<std::vector<size_t>> cutSets = {
      {}, {1}, {5, 25}, {15, 16, 17}, {127, 128, 129}, {2, 130, 140}, {100, 356}, {255, 256, 513}};
  for (size_t n : {0, 1, 5, 16, 17, 127, 128, 129, 130, 255, 256, 257, 1000}) {
    const Bytes pt = Pattern(n, static_cast<uint32_t>(n));
    const Bytes ct = OneShot(*soft, true, pt);
    EXPECT_EQ(OneShot(*card, true, pt), ct) << n;
    EXPECT_EQ(OneShot(*card, false, ct), pt) << n;
    for (const auto& cuts0 : cutSets) {
      std::vector<size_t> cuts;
      for (size_t c : cuts0) {
        if (c <= n) cuts.push_back(c);
      }
      SCOPED_TRACE(testing::Message() << "n " << n << " cuts " << cuts.size());
      EXPECT_EQ(Streamed(*card, true, pt, cuts), ct);
      EXPECT_EQ(Streamed(*card, false, ct, cuts, EFinal::kPlain), pt);
      EXPECT_EQ(Streamed(*card, false, ct, cuts, EFinal::kInPlaceLast), pt);
    }
  }
}

// 130 bytes: one command of 128 data bytes with the IV, one of the 2 left
// and 126 zeros without it; the 126 keystream bytes serve the next 10.
TEST_F(HardSymmTest, OfbStreamsInPiecesOf128AndKeepsTheKeystream) {
  const Bytes key = Pattern(16, 8), iv = Pattern(16, 9);
  auto e = Engine(QV_ALG_SM4, key, kSymmModeOFB, kSymmPaddingNone, iv);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  m_card.calls.clear();
  const Bytes pt = Pattern(140, 10);
  Bytes out(140);
  uint32_t len = 130;
  ASSERT_EQ(e->EncryptUpdate(pt.data(), 130, out.data(), &len), QVR_OK);
  EXPECT_EQ(len, 130u);
  ASSERT_EQ(m_card.calls.size(), 2u);
  EXPECT_TRUE(m_card.calls[0].bIV);
  EXPECT_EQ(m_card.calls[0].data, Bytes(pt.begin(), pt.begin() + 128));
  EXPECT_FALSE(m_card.calls[1].bIV);
  Bytes second(pt.begin() + 128, pt.begin() + 130);
  second.resize(128, 0);
  EXPECT_EQ(m_card.calls[1].data, second);
  len = 10;
  ASSERT_EQ(e->EncryptUpdate(pt.data() + 130, 10, out.data() + 130, &len), QVR_OK);
  EXPECT_EQ(m_card.calls.size(), 2u);
  len = 0;
  ASSERT_EQ(e->EncryptFinal(out.data(), &len), QVR_OK);
  EXPECT_EQ(len, 0u);
  auto soft = SoftEngine(QV_ALG_SM4, key, kSymmModeOFB, kSymmPaddingNone, iv);
  EXPECT_EQ(out, OneShot(*soft, true, pt));
}

TEST_F(HardSymmTest, RefusedAlgorithmsModesAndLengths) {
  SymmBasePtr e(ISymmBase::CreateISymmBase(kSymmUsageKeySession, QV_ALG_SM4));
  ASSERT_EQ(e->SetIDeviceAndSessionKeyCache(m_dev.get(), m_cache.get()), QVR_OK);
  const Bytes key = Pattern(32, 1);
  for (uint32_t alg : {QV_ALG_AES128, QV_ALG_AES192, QV_ALG_AES256, 263u, 264u, 268u, 0u}) {
    EXPECT_EQ(e->SetKey(alg, key.data()), QVR_ALG_INVALID) << alg;
  }
  EXPECT_EQ(e->SetKey(QV_ALG_SM4, nullptr), QVR_INVALID_PARAM);
  EXPECT_FALSE(e->IsKeySet());
  EXPECT_EQ(m_card.SlotsInUse(), 0u);

  // OFB takes no padding; one-shot data must be whole blocks.
  auto sm4 = Engine(QV_ALG_SM4, key, kSymmModeOFB, kSymmPaddingPKCS5);
  EXPECT_EQ(sm4->EncryptInit(), QVR_INVALID_PARAM);
  ASSERT_EQ(sm4->SetMode(kSymmModeECB), QVR_OK);
  ASSERT_EQ(sm4->SetPadding(kSymmPaddingNone), QVR_OK);
  Bytes out(64);
  uint32_t len = 64;
  ASSERT_EQ(sm4->DecryptInit(), QVR_OK);
  EXPECT_EQ(sm4->Decrypt(key.data(), 17, out.data(), &len), QVR_DATA_LEN_RANGE);
  ASSERT_EQ(sm4->EncryptInit(), QVR_OK);
  EXPECT_EQ(sm4->Encrypt(key.data(), 17, out.data(), &len), QVR_DATA_LEN_RANGE);
  EXPECT_EQ(SlotState(Hard(sm4).GetSlotIndex()), 3u);

  // SM1 has no OFB on the card: the device refuses the init and the slot
  // is idle again.
  auto sm1 = Engine(QV_ALG_SM1, key, kSymmModeOFB);
  EXPECT_EQ(sm1->EncryptInit(), QVR_INVALID_PARAM);
  EXPECT_EQ(SlotState(Hard(sm1).GetSlotIndex()), 3u);
  len = 64;
  EXPECT_EQ(sm1->EncryptUpdate(key.data(), 16, out.data(), &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
}

// SM1 and SSF33 exist only on the card; the stand-in token makes them
// round trips, through updates and one-shot calls.
TEST_F(HardSymmTest, CardOnlyCiphersRoundTrip) {
  for (uint32_t alg : {QV_ALG_SM1, QV_ALG_SSF33}) {
    for (uint32_t mode : {kSymmModeECB, kSymmModeCBC}) {
      auto e = Engine(alg, Pattern(16, alg), mode, kSymmPaddingPKCS5, Pattern(16, 3));
      const Bytes pt = Pattern(77, 4);
      const Bytes ct = OneShot(*e, true, pt);
      EXPECT_EQ(ct.size(), 80u);
      EXPECT_NE(Bytes(ct.begin(), ct.begin() + 16), Bytes(pt.begin(), pt.begin() + 16));
      EXPECT_EQ(OneShot(*e, false, ct), pt);
      EXPECT_EQ(Streamed(*e, false, ct, {5, 40}), pt);
    }
  }
}

TEST_F(HardSymmTest, UnboundEngineRefusesEverything) {
  const Bytes key = Pattern(16, 1);
  SymmBasePtr never(ISymmBase::CreateISymmBase(kSymmUsageKeySession, QV_ALG_SM4));
  EXPECT_EQ(never->SetKey(QV_ALG_SM4, key.data()), QVR_KEY_OPERATION_NOT_INITIALIZED);

  // A token whose session-key record nobody made.
  auto other = CFakeSymmDevice::Make(m_card, "2A5F00000000BEEF");
  SymmBasePtr e(ISymmBase::CreateISymmBase(kSymmUsageKeySession, QV_ALG_SM4));
  EXPECT_NE(e->SetIDeviceAndSessionKeyCache(other.get(), m_cache.get()), QVR_OK);
  EXPECT_FALSE(Hard(e).IsBound());
  EXPECT_EQ(e->SetKey(QV_ALG_SM4, key.data()), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(e->EncryptInit(), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(e->DecryptInit(), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(e->DestroyKey(), QVR_KEY_OPERATION_NOT_INITIALIZED);
  uint8_t out[32];
  uint32_t len = sizeof(out);
  EXPECT_EQ(e->Encrypt(key.data(), 16, out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(e->GetKey(out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_TRUE(m_card.calls.empty());

  // Without a serial number there is nothing to bind to.
  other->rvGetSN = 0xC0006A82;
  EXPECT_EQ(e->SetIDeviceAndSessionKeyCache(other.get(), m_cache.get()), 0xC0006A82u);
  EXPECT_EQ(e->SetIDeviceAndSessionKeyCache(nullptr, m_cache.get()), QVR_INVALID_PARAM);
}

// The slot's state follows the operation: 3 once loaded, 1 at init, 2 at
// updates, 3 at the end or on a failure, 0 when the key is destroyed.
TEST_F(HardSymmTest, SlotStateFollowsTheOperation) {
  const Bytes key = Pattern(16, 2);
  auto e = Engine(QV_ALG_SM4, key, kSymmModeCBC, kSymmPaddingPKCS5, Pattern(16, 3));
  const uint32_t slot = Hard(e).GetSlotIndex();
  ASSERT_LT(slot, 3u);
  const SSessionKeyEntry entry = Record(*m_cache).entry[slot];
  EXPECT_EQ(entry.dwProcessID, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(entry.dwKeyID, 0u);
  EXPECT_EQ(entry.dwState, 3u);
  uint8_t key2[32];
  uint32_t keyLen = sizeof(key2);
  ASSERT_EQ(e->GetKey(key2, &keyLen), QVR_OK);
  EXPECT_EQ(Bytes(key2, key2 + keyLen), key);

  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  EXPECT_EQ(SlotState(slot), 1u);
  uint8_t out[64];
  uint32_t len = 0;
  ASSERT_EQ(e->EncryptUpdate(key.data(), 10, nullptr, &len), QVR_OK);  // a size query
  EXPECT_EQ(SlotState(slot), 1u);
  len = sizeof(out);
  ASSERT_EQ(e->EncryptUpdate(key.data(), 10, out, &len), QVR_OK);
  EXPECT_EQ(SlotState(slot), 2u);
  len = sizeof(out);
  ASSERT_EQ(e->EncryptFinal(out, &len), QVR_OK);
  EXPECT_EQ(SlotState(slot), 3u);

  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  m_card.eFailOp = ECardOp::kUpdate;
  m_card.rvFail = 0xC0006F00;
  len = sizeof(out);
  EXPECT_EQ(e->EncryptUpdate(Pattern(32, 4).data(), 32, out, &len), 0xC0006F00u);
  EXPECT_EQ(SlotState(slot), 3u);
  len = sizeof(out);
  EXPECT_EQ(e->EncryptFinal(out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(e->DestroyKey(), QVR_OK);
  EXPECT_EQ(SlotState(slot), 0u);
  EXPECT_EQ(m_card.SlotsInUse(), 0u);
  EXPECT_FALSE(e->IsKeySet());
  EXPECT_EQ(e->DestroyKey(), QVR_KEY_OPERATION_NOT_INITIALIZED);
}

// Three engines hold the slots; a fourth key takes the first idle or
// initialised one and deletes the key there, never one under way.
TEST_F(HardSymmTest, FourthKeyTakesTheFirstIdleOrInitialisedSlot) {
  struct Case {
    uint32_t states[3];  // 3 idle, 1 initialised, 2 under way
    int expect;          // the slot taken, -1 none
  };
  const Case cases[] = {
      {{3, 1, 2}, 0}, {{2, 1, 3}, 1}, {{2, 2, 3}, 2}, {{1, 2, 2}, 0}, {{2, 2, 2}, -1},
  };
  const Bytes pt = Pattern(32, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.states[0] << c.states[1] << c.states[2]);
    std::vector<SymmBasePtr> held;
    for (uint32_t i = 0; i < 3; ++i) {
      held.push_back(Engine(QV_ALG_SM4, Pattern(16, 10 + i)));
      ASSERT_EQ(Hard(held[i]).GetSlotIndex(), i);
      if (c.states[i] != 3) {
        ASSERT_EQ(held[i]->EncryptInit(), QVR_OK);
      }
      uint8_t out[32];
      uint32_t len = sizeof(out);
      if (c.states[i] == 2) {
        ASSERT_EQ(held[i]->EncryptUpdate(pt.data(), 16, out, &len), QVR_OK);
      }
    }
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(SlotState(i), c.states[i]);
    SymmBasePtr fourth(ISymmBase::CreateISymmBase(kSymmUsageKeySession, QV_ALG_SM4));
    ASSERT_EQ(fourth->SetIDeviceAndSessionKeyCache(m_dev.get(), m_cache.get()), QVR_OK);
    const Bytes key = Pattern(16, 20);
    m_card.calls.clear();
    if (c.expect < 0) {
      EXPECT_EQ(fourth->SetKey(QV_ALG_SM4, key.data()), QVR_NO_SESSION_KEY_ROOM);
      EXPECT_TRUE(m_card.calls.empty());
      continue;
    }
    ASSERT_EQ(fourth->SetKey(QV_ALG_SM4, key.data()), QVR_OK);
    EXPECT_EQ(Hard(fourth).GetSlotIndex(), static_cast<uint32_t>(c.expect));
    ASSERT_GE(m_card.calls.size(), 2u);
    EXPECT_EQ(m_card.calls[0].op, ECardOp::kDestroy);
    EXPECT_EQ(m_card.calls[0].wKeyId, static_cast<uint16_t>(c.expect));
    auto soft = SoftEngine(QV_ALG_SM4, key, kSymmModeECB, kSymmPaddingNone, {});
    EXPECT_EQ(OneShot(*fourth, true, pt), OneShot(*soft, true, pt));
  }
}

// Engine A is between init and its first update, one-shot or final when
// another engine takes its slot, and the card gives that engine the same
// key id. A must not encipher under the other key: the call fails, sends
// nothing and ends the operation. A's next init loads its key again.
TEST_F(HardSymmTest, StolenSlotIsDetectedThenReloaded) {
  const Bytes keyA = Pattern(16, 1), iv = Pattern(16, 5);
  const Bytes pt = Pattern(48, 6);
  auto a = Engine(QV_ALG_SM4, keyA, kSymmModeCBC, kSymmPaddingPKCS5, iv);
  auto b = Engine(QV_ALG_SM4, Pattern(16, 2));
  auto c = Engine(QV_ALG_SM4, Pattern(16, 3));
  uint8_t out[64];
  for (auto* busy : {&b, &c}) {
    ASSERT_EQ((*busy)->EncryptInit(), QVR_OK);
    uint32_t len = sizeof(out);
    ASSERT_EQ((*busy)->EncryptUpdate(pt.data(), 16, out, &len), QVR_OK);
  }
  auto soft = SoftEngine(QV_ALG_SM4, keyA, kSymmModeCBC, kSymmPaddingPKCS5, iv);
  const Bytes expect = OneShot(*soft, true, pt);
  std::vector<SymmBasePtr> thieves;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    ASSERT_EQ(a->EncryptInit(), QVR_OK);  // reloads after the first round
    thieves.push_back(Engine(QV_ALG_SM4, Pattern(16, 40 + call)));
    ASSERT_EQ(Hard(thieves.back()).GetSlotIndex(), Hard(a).GetSlotIndex());
    ASSERT_EQ(Record(*m_cache).entry[Hard(a).GetSlotIndex()].dwKeyID, 0u);
    const size_t before = CardCalls(ECardOp::kUpdate);
    uint32_t len = sizeof(out);
    const QVRESULT rv = call == 0   ? a->EncryptUpdate(pt.data(), 48, out, &len)
                        : call == 1 ? a->Encrypt(pt.data(), 48, out, &len)
                                    : a->EncryptFinal(out, &len);
    EXPECT_EQ(rv, QVR_OBJECT_ERROR);
    EXPECT_EQ(CardCalls(ECardOp::kUpdate), before);
    len = sizeof(out);
    EXPECT_EQ(a->EncryptUpdate(pt.data(), 16, out, &len), QVR_KEY_OPERATION_NOT_INITIALIZED);
  }
  // The next operation reloads the key and is right.
  EXPECT_EQ(OneShot(*a, true, pt), expect);
  EXPECT_EQ(Streamed(*a, false, expect, {20}), pt);
  // The last thief's slot is A's now: its destroy leaves A's key alone.
  EXPECT_EQ(thieves.back()->DestroyKey(), QVR_OBJECT_ERROR);
  EXPECT_FALSE(thieves.back()->IsKeySet());
  EXPECT_EQ(OneShot(*a, true, pt), expect);
  EXPECT_EQ(m_card.SlotsInUse(), 3u);
}

// A new key on an engine gives the old slot and card key back.
TEST_F(HardSymmTest, NewKeyGivesTheOldSlotBack) {
  auto e = Engine(QV_ALG_SM4, Pattern(16, 1));
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(e->SetKey(i % 2 ? QV_ALG_3DES : QV_ALG_SM4, Pattern(24, i).data()), QVR_OK);
    EXPECT_EQ(m_card.SlotsInUse(), 1u);
  }
  EXPECT_EQ(e->GetBlockLen(), 16u);
  e.reset();
  EXPECT_EQ(m_card.SlotsInUse(), 0u);
  EXPECT_EQ(SlotState(0), 0u);
}

// In place and with the output a few bytes off the input, as separate
// buffers give.
// The card keeps one init/update context for all keys. Two engines whose
// operations interleave find the other's init on the card at each update and
// send their own again, with the chain reached so far: each output equals
// the engine's output alone, in both forms of the card's data command, and an
// engine alone sends its init once.
TEST_F(HardSymmTest, InterleavedEnginesNeverCipherUnderEachOthersContext) {
  const Bytes pt1 = Pattern(96, 1);
  const Bytes pt2 = Pattern(96, 2);
  auto update = [](ISymmBase& e, bool bEncrypt, const uint8_t* p, uint32_t n, Bytes& out) {
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    const QVRESULT rv = bEncrypt ? e.EncryptUpdate(p, n, buf, &len)
                                 : e.DecryptUpdate(p, n, buf, &len, 1);
    EXPECT_EQ(rv, QVR_OK);
    if (rv == QVR_OK) out.insert(out.end(), buf, buf + len);
  };
  auto finish = [](ISymmBase& e, bool bEncrypt) {
    uint8_t buf[16];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(bEncrypt ? e.EncryptFinal(buf, &len) : e.DecryptFinal(buf, &len, 1), QVR_OK);
    EXPECT_EQ(len, 0u);
  };
  for (const bool bPlain : {false, true}) {
    for (const uint32_t mode : {kSymmModeECB, kSymmModeCBC}) {
      SCOPED_TRACE(std::string(bPlain ? "plain form" : "key-id form") +
                   (mode == kSymmModeCBC ? ", CBC" : ", ECB"));
      m_card.bPlainDataForm = bPlain;
      auto e1 = Engine(QV_ALG_SM1, Pattern(16, 11), mode, kSymmPaddingNone, Pattern(16, 12));
      auto e2 = Engine(QV_ALG_SSF33, Pattern(16, 21), mode, kSymmPaddingNone, Pattern(16, 22));
      m_card.calls.clear();
      const Bytes alone1 = Streamed(*e1, true, pt1, {32, 64});
      EXPECT_EQ(CardCalls(ECardOp::kEncryptInit), 1u);
      const Bytes alone2 = Streamed(*e2, true, pt2, {32, 64});
      ASSERT_EQ(alone1.size(), 96u);
      for (const bool bEncrypt : {true, false}) {
        const Bytes& in1 = bEncrypt ? pt1 : alone1;
        const Bytes& in2 = bEncrypt ? pt2 : alone2;
        m_card.calls.clear();
        ASSERT_EQ(bEncrypt ? e1->EncryptInit() : e1->DecryptInit(), QVR_OK);
        ASSERT_EQ(bEncrypt ? e2->EncryptInit() : e2->DecryptInit(), QVR_OK);
        Bytes out1, out2;
        for (uint32_t at = 0; at < 96; at += 32) {
          update(*e1, bEncrypt, in1.data() + at, 32, out1);
          update(*e2, bEncrypt, in2.data() + at, 32, out2);
        }
        finish(*e1, bEncrypt);
        finish(*e2, bEncrypt);
        EXPECT_EQ(out1, bEncrypt ? alone1 : pt1);
        EXPECT_EQ(out2, bEncrypt ? alone2 : pt2);
        // Two inits, then one again before each of the six updates.
        EXPECT_EQ(CardCalls(bEncrypt ? ECardOp::kEncryptInit : ECardOp::kDecryptInit), 8u);
      }
    }
  }
}

TEST_F(HardSymmTest, OverlappingBuffers) {
  for (uint32_t mode : {kSymmModeECB, kSymmModeCBC, kSymmModeOFB}) {
    for (int shift : {0, -5, 5, -16, 16}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " shift " << shift);
      const Bytes key = Pattern(16, 1), iv = Pattern(16, 2);
      auto e = Engine(QV_ALG_SM4, key, mode, kSymmPaddingNone, iv);
      const Bytes pt = Pattern(96, 3);
      const Bytes expect = OneShot(*SoftEngine(QV_ALG_SM4, key, mode, kSymmPaddingNone, iv), true, pt);
      for (bool enc : {true, false}) {
        const Bytes& src = enc ? pt : expect;
        Bytes buf(300, 0);
        ASSERT_EQ(enc ? e->EncryptInit() : e->DecryptInit(), QVR_OK);
        Bytes got;
        size_t pos = 0;
        for (size_t end : {size_t{7}, size_t{50}, src.size()}) {
          uint8_t* in = buf.data() + 100;
          std::memcpy(in, src.data() + pos, end - pos);
          uint8_t* out = in + shift;
          uint32_t len = 200;
          const auto n = static_cast<uint32_t>(end - pos);
          ASSERT_EQ(enc ? e->EncryptUpdate(in, n, out, &len) : e->DecryptUpdate(in, n, out, &len, 0),
                    QVR_OK);
          got.insert(got.end(), out, out + len);
          pos = end;
        }
        uint32_t len = 32;
        uint8_t fin[32];
        ASSERT_EQ(enc ? e->EncryptFinal(fin, &len) : e->DecryptFinal(fin, &len, 1), QVR_OK);
        got.insert(got.end(), fin, fin + len);
        EXPECT_EQ(got, enc ? expect : pt);
      }
      Bytes buf(300, 0);
      uint8_t* in = buf.data() + 100;
      std::memcpy(in, pt.data(), 96);
      uint32_t len = 200;
      ASSERT_EQ(e->EncryptInit(), QVR_OK);
      ASSERT_EQ(e->Encrypt(in, 96, in + shift, &len), QVR_OK);
      EXPECT_EQ(Bytes(in + shift, in + shift + len), expect);
      std::memcpy(in, expect.data(), 96);
      len = 200;
      ASSERT_EQ(e->DecryptInit(), QVR_OK);
      ASSERT_EQ(e->Decrypt(in, 96, in + shift, &len), QVR_OK);
      EXPECT_EQ(Bytes(in + shift, in + shift + len), pt);
    }
  }
}

// A padded one-shot decryption leaves none of the padding in the output:
// the caller's bytes come back over it.
TEST_F(HardSymmTest, OneShotDecryptKeepsTheCallersBytesOverThePadding) {
  const Bytes key = Pattern(16, 1);
  auto e = Engine(QV_ALG_SM4, key, kSymmModeECB, kSymmPaddingPKCS5);
  const Bytes pt = Pattern(20, 2);
  const Bytes ct = OneShot(*e, true, pt);
  ASSERT_EQ(ct.size(), 32u);
  Bytes out(32, 0xEE);
  uint32_t len = 32;
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  ASSERT_EQ(e->Decrypt(ct.data(), 32, out.data(), &len), QVR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), pt);
  EXPECT_EQ(Bytes(out.begin() + 20, out.end()), Bytes(12, 0xEE));
  // Bad padding: refused, and the tail is the caller's again.
  Bytes bad = ct;
  bad[31] ^= 0x55;
  ASSERT_EQ(e->DecryptInit(), QVR_OK);
  std::fill(out.begin(), out.end(), 0xEE);
  len = 32;
  EXPECT_EQ(e->Decrypt(bad.data(), 32, out.data(), &len), QVR_DATA_ERROR);
  EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(16, 0xEE));
}

// Neither the key, its protected copy, the wrapping key nor a held
// plaintext tail survives in the memory of a released engine.
TEST_F(HardSymmTest, DestructionWipesKeysAndHeldData) {
  alignas(CHardSymmBase) static unsigned char storage[sizeof(CHardSymmBase)];
  const Bytes key = Pattern(16, 77);
  const Bytes pt = Pattern(40, 78);
  auto* e = new (storage) CHardSymmBase();
  ASSERT_EQ(e->SetIDeviceAndSessionKeyCache(m_dev.get(), m_cache.get()), QVR_OK);
  ASSERT_EQ(e->SetKey(QV_ALG_SM4, key.data()), QVR_OK);
  ASSERT_EQ(e->SetMode(kSymmModeCBC), QVR_OK);
  ASSERT_EQ(e->EncryptInit(), QVR_OK);
  uint8_t out[64];
  uint32_t len = sizeof(out);
  ASSERT_EQ(e->EncryptUpdate(pt.data(), 40, out, &len), QVR_OK);
  ASSERT_EQ(e->GetBufferedLen(), 8u);
  const Bytes before(storage, storage + sizeof(storage));
  e->~CHardSymmBase();
  // The protected copy and the wrapping key are random bytes: any run of 8
  // bytes without a zero that is still in place would be one of them, for
  // pointers and counts have zero bytes and the serial number is hex text.
  size_t survivors = 0;
  for (size_t i = 0; i + 8 <= sizeof(storage); ++i) {
    bool bRandom = true, bHex = true;
    for (size_t j = i; j < i + 8; ++j) {
      bRandom = bRandom && before[j] != 0;
      bHex = bHex && std::isxdigit(before[j]) != 0;
    }
    if (bRandom && !bHex && std::memcmp(storage + i, before.data() + i, 8) == 0) ++survivors;
  }
  EXPECT_EQ(survivors, 0u);
  auto contains = [&](const uint8_t* needle) {
    for (size_t i = 0; i + 8 <= sizeof(storage); ++i)
      if (std::memcmp(storage + i, needle, 8) == 0) return true;
    return false;
  };
  for (size_t off = 0; off < 16; off += 8) EXPECT_FALSE(contains(key.data() + off)) << off;
  EXPECT_FALSE(contains(pt.data() + 32));
  EXPECT_EQ(m_card.SlotsInUse(), 0u);
}

// ---- across processes ----

// Keeps every slot under way until told to go, then dies without giving
// them up.
QV_TEST_CHILD(HardSymmHoldAllBusy) {
  CachePtr cache = OpenCache(args.at(0));
  CFakeSymmCard card;
  auto dev = CFakeSymmDevice::Make(card, kSN);
  std::vector<SymmBasePtr> engines;
  const Bytes pt = Pattern(16, 1);
  for (uint32_t i = 0; i < 3; ++i) {
    engines.push_back(CardEngine(dev.get(), cache.get(), QV_ALG_SM4, Pattern(16, i)));
    if (engines.back()->EncryptInit() != QVR_OK) return 2;
    uint8_t out[16];
    uint32_t len = sizeof(out);
    if (engines.back()->EncryptUpdate(pt.data(), 16, out, &len) != QVR_OK) return 3;
  }
  qvtest::TouchFile(args.at(1) + "/busy");
  if (!qvtest::WaitForFile(args.at(1) + "/go")) return 4;
  _exit(::testing::Test::HasFailure() ? 5 : 0);
}

// Takes a slot: the first idle or initialised one, since the others are
// under way.
QV_TEST_CHILD(HardSymmTakeOne) {
  CachePtr cache = OpenCache(args.at(0));
  CFakeSymmCard card;
  auto dev = CFakeSymmDevice::Make(card, kSN);
  auto e = CardEngine(dev.get(), cache.get(), QV_ALG_SM4, Pattern(16, 99));
  const uint32_t slot = Hard(e).GetSlotIndex();
  return ::testing::Test::HasFailure() ? 1 : slot == 0 ? 0 : static_cast<int>(10 + slot);
}

// A process's slots under way stay its own while it lives; once it is gone
// they are taken again.
TEST_F(HardSymmTest, CrossProcessBusySlotsAreKeptUntilTheirProcessDies) {
  qvtest::TempDir dir;
  const pid_t child = qvtest::SpawnChild("HardSymmHoldAllBusy", {m_name, dir.Path()});
  ASSERT_TRUE(qvtest::WaitForFile(dir.Path() + "/busy"));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Record(*m_cache).entry[i].dwProcessID, static_cast<uint32_t>(child));
    EXPECT_EQ(SlotState(i), 2u);
  }
  SymmBasePtr e(ISymmBase::CreateISymmBase(kSymmUsageKeySession, QV_ALG_SM4));
  ASSERT_EQ(e->SetIDeviceAndSessionKeyCache(m_dev.get(), m_cache.get()), QVR_OK);
  const Bytes key = Pattern(16, 50);
  EXPECT_EQ(e->SetKey(QV_ALG_SM4, key.data()), QVR_NO_SESSION_KEY_ROOM);
  qvtest::TouchFile(dir.Path() + "/go");
  ASSERT_EQ(qvtest::WaitChild(child), 0);
  ASSERT_EQ(e->SetKey(QV_ALG_SM4, key.data()), QVR_OK);
  EXPECT_EQ(Hard(e).GetSlotIndex(), 0u);
  EXPECT_EQ(Record(*m_cache).entry[0].dwProcessID, static_cast<uint32_t>(getpid()));
}

// Another process takes this engine's slot between its init and update:
// the update fails without a card command, and the next init loads the key
// again into a slot of its own.
TEST_F(HardSymmTest, CrossProcessStolenSlotIsDetected) {
  const Bytes key = Pattern(16, 7), iv = Pattern(16, 8), pt = Pattern(64, 9);
  auto a = Engine(QV_ALG_SM4, key, kSymmModeCBC, kSymmPaddingNone, iv);
  ASSERT_EQ(Hard(a).GetSlotIndex(), 0u);
  // The other two slots are under way for a live process (this one).
  for (uint32_t i = 1; i < 3; ++i) {
    const uint32_t busy[4] = {static_cast<uint32_t>(getpid()), 0xB0000000 + i, 7, 2};
    uint32_t offset = 0;
    ASSERT_EQ(m_cache->FindOffset(kSN, 16, &offset), 1);
    ASSERT_EQ(m_cache->SetInfoEx(offset, QV_CACHE_SETEX_WRITE, busy, 0, 0, i), QVR_OK);
  }
  ASSERT_EQ(a->EncryptInit(), QVR_OK);
  ASSERT_EQ(qvtest::RunChild("HardSymmTakeOne", {m_name}), 0);
  EXPECT_NE(Record(*m_cache).entry[0].dwProcessID, static_cast<uint32_t>(getpid()));

  const size_t before = CardCalls(ECardOp::kUpdate);
  uint8_t out[64];
  uint32_t len = sizeof(out);
  EXPECT_EQ(a->EncryptUpdate(pt.data(), 64, out, &len), QVR_OBJECT_ERROR);
  EXPECT_EQ(CardCalls(ECardOp::kUpdate), before);

  auto soft = SoftEngine(QV_ALG_SM4, key, kSymmModeCBC, kSymmPaddingNone, iv);
  EXPECT_EQ(OneShot(*a, true, pt), OneShot(*soft, true, pt));
  EXPECT_EQ(Hard(a).GetSlotIndex(), 0u);
  EXPECT_EQ(Record(*m_cache).entry[0].dwProcessID, static_cast<uint32_t>(getpid()));
}

}  // namespace
