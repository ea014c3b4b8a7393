// The token lookup on virtual tokens: the application that each model of
// the format record selects, by each kind of id; the open and cached tokens;
// stale tokens; card reads that fail; and device paths from the slot memory
// that discovery does not list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token/TokenTestKit.h"

namespace {

using namespace tokentest;

constexpr uint16_t kMF = 0x3F00;
constexpr uint16_t kLegacy = 0xDF01;

class TokenLookupTest : public CoreTokenTest {
 protected:
  // A card with the format record and applications (entry index and name;
  // an empty name makes the DF without a table entry), plugged and given
  // slot 1.
  void MakeToken(const SFormat& format, const std::vector<std::pair<uint32_t, const char*>>& apps, bool bLegacy) {
    m_pCard = std::make_unique<CCard>(m_options);
    for (const auto& [i, name] : apps) {
      CreateApp(*m_pCard, m_cleanup, static_cast<uint16_t>(0x4F02 + i));
      if (name[0] != '\0') SetAppEntry(*m_pCard, i, AppEntry(name));
    }
    if (bLegacy) CreateApp(*m_pCard, m_cleanup, kLegacy);
    SetFormat(*m_pCard, format);
    m_path = BusOf().Plug(*m_pCard, "vt0");
    // Slot 1, whatever an earlier card of the test left.
    CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
    for (uint32_t i = 1; i <= 8; ++i) pSlots->FreeSlot(i);
    if (pSlots->InitSlotInfos({m_path}) == 0) pSlots->AddDevice(m_path.c_str());
    uint32_t ulSlot = 0;
    ASSERT_EQ(pSlots->FindByDevName(m_path.c_str(), &ulSlot), 1u);
    ASSERT_EQ(ulSlot, 1u);
    m_sn = SerialText(m_options);
  }

  // The next lookup starts cold: the card just powered on, no cached
  // records of it.
  void Cold() {
    m_pCard->Reset();
    m_pCard->ClearTrace();
    for (ICache* pCache : {g_pFormatInfoCache.load(), g_pDeviceInfoCache.load()}) {
      if (pCache != nullptr) pCache->Remove(m_sn.c_str(), static_cast<uint32_t>(m_sn.size()));
    }
  }

  vtoken::SImageOptions m_options = CardOptions(0x11);
  std::unique_ptr<CCard> m_pCard;
  std::string m_path;
  std::string m_sn;
};

struct SLookupCase {
  const char* what;
  SFormat format;
  std::vector<std::pair<uint32_t, const char*>> apps;
  bool bLegacy;
  QVRESULT rv;
  uint8_t bFlags;
  uint32_t bSelected;
  uint16_t wFID;
  uint32_t bInit;
};

TEST_F(TokenLookupTest, EachApplicationModelByEachKindOfId) {
  const char* const unterminated = "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN";                  // 36
  const char* const longName = "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN";          // 44
  const std::vector<SLookupCase> cases = {
      {"flags below 4 use the legacy application", {1, 0, 1, 2, 0, ""}, {{0, "A"}}, true, 0, 1, 0, kLegacy, 1},
      {"whatever the model", {1, 0, 3, 3, 0, "A"}, {{0, "A"}}, true, 0, 3, 0, kLegacy, 1},
      {"first used entry", {1, 0, 5, 2, 0, ""}, {{2, "C"}}, false, 0, 5, 1, 0x4F04, 1},
      {"first used entry, none", {1, 0, 5, 2, 0, ""}, {}, false, 0, 7, 1, 0, 0},
      {"the entry of the record's name", {1, 0, 5, 3, 0, "B"}, {{0, "A"}, {1, "B"}}, false, 0, 5, 1, 0x4F03, 1},
      {"a name of no entry", {1, 0, 5, 3, 0, "Z"}, {{0, "A"}}, false, 0, 7, 1, 0, 0},
      {"an empty name: the first empty entry, used or not", {1, 0, 5, 3, 0, ""}, {{0, "A"}, {1, ""}}, false, 0, 5, 1,
       0x4F03, 1},
      {"names filling their fields", {1, 0, 5, 3, 0, unterminated}, {{7, longName}}, false, 0, 7, 1, 0, 0},
      {"a full-length record name", {1, 0, 5, 3, 0, unterminated}, {{0, unterminated}}, false, 0, 5, 1,
       0x4F02, 1},
      {"the current DF", {1, 0, 6, 4, 0, ""}, {}, false, 0, 6, 1, kMF, 1},
      {"legacy model with its companion", {1, 0, 5, 1, 1, ""}, {}, true, 0, 5, 0, kLegacy, 1},
      {"legacy model without it", {1, 0, 5, 1, 0, ""}, {}, true, 0, 7, 1, 0, 0},
      {"an unknown model", {1, 0, 5, 9, 0, ""}, {}, false, 0, 7, 1, 0, 0},
      {"unformatted", {0, 1, 1, 2, 0, ""}, {{0, "A"}}, false, 0, 7, 1, 0, 0},
      {"formatted by the second marker", {0, 0, 5, 2, 0, ""}, {{0, "A"}}, false, 0, 5, 1, 0x4F02, 1},
      {"neither PKCS#11 nor CSP", {1, 0, 4, 2, 0, ""}, {{0, "A"}}, false, QVR_NOT_SUPPORTED, 0, 0, 0, 0},
  };
  for (const SLookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    MakeToken(c.format, c.apps, c.bLegacy);
    const uint32_t ulSlot = 1;
    const std::string display = "QVK5730 VIRTUAL TOKEN(" + m_sn + ")";
    const std::pair<const void*, uint32_t> ids[] = {
        {&ulSlot, QV_TOKEN_ID_SLOT}, {display.c_str(), QV_TOKEN_ID_DISPLAY_NAME}, {m_path.c_str(), QV_TOKEN_ID_DEV_PATH}};
    for (const auto& [pID, dwType] : ids) {
      SCOPED_TRACE(dwType);
      Cold();
      STestTokenMgr mgrScope;
      CTokenMgr& mgr = mgrScope.mgr;
      IToken* pToken = nullptr;
      ASSERT_EQ(mgr.GetToken(pID, dwType, &pToken), c.rv);
      if (c.rv != QVR_OK) {
        EXPECT_EQ(pToken, nullptr);
        continue;
      }
      TokenPtr token(pToken);
      auto* pCToken = dynamic_cast<CToken*>(pToken);
      ASSERT_NE(pCToken, nullptr);
      EXPECT_EQ(pToken->GetFormatFlags(), c.bFlags);
      EXPECT_EQ(pCToken->IsAppSelected(), c.bSelected);
      uint16_t wFID = 0xFFFF;
      EXPECT_EQ(pToken->GetCurAppFID(&wFID), QVR_OK);
      EXPECT_EQ(wFID, c.wFID);
      EXPECT_EQ(pToken->IsTokenInitialized(), c.bInit);
      char szSN[40] = {};
      uint32_t ulLen = sizeof(szSN);
      ASSERT_EQ(pToken->GetSerialNumber(szSN, &ulLen), QVR_OK);
      EXPECT_EQ(std::string(szSN, ulLen), m_sn);
      EXPECT_EQ(mgr.ReleaseToken(pToken), QVR_OK);
      (void)token.release();
      mgr.ClearCachedTokens();
    }
    BusOf().Unplug(m_path);
  }
}

TEST_F(TokenLookupTest, NoSelectWhenTheCardIsAtTheApplicationAlready) {
  MakeToken({1, 0, 5, 2, 0, ""}, {{2, "C"}}, false);
  const uint32_t ulSlot = 1;
  {
    STestTokenMgr mgrScope;
    CTokenMgr& mgr = mgrScope.mgr;
    IToken* pToken = nullptr;
    ASSERT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken), QVR_OK);
    // The format record and the application table under the MF, then the
    // application.
    EXPECT_EQ(SelectedFiles(*m_pCard), (std::vector<uint16_t>{kMF, 0x0001, kMF, 0x000A, 0x4F04}));
    mgr.ReleaseToken(pToken);
    mgr.ClearCachedTokens();
  }
  // The records are cached and the card reports 4F04 as current.
  m_pCard->ClearTrace();
  STestTokenMgr mgrScope;
  CTokenMgr& mgr = mgrScope.mgr;
  IToken* pToken = nullptr;
  ASSERT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken), QVR_OK);
  EXPECT_EQ(CountCommands(*m_pCard, "80A60000"), 1u);
  EXPECT_TRUE(SelectedFiles(*m_pCard).empty());
  uint16_t wFID = 0;
  pToken->GetCurAppFID(&wFID);
  EXPECT_EQ(wFID, 0x4F04);
  EXPECT_EQ(dynamic_cast<CToken*>(pToken)->IsAppSelected(), 0u);
  mgr.ReleaseToken(pToken);
}

TEST_F(TokenLookupTest, ReadingTheFormatRecordTellsEveryProcessTheMFIsCurrent) {
  MakeToken({1, 0, 5, 2, 0, ""}, {{0, "A"}}, false);
  const uint32_t ulSlot = 1;
  STestTokenMgr firstScope;
  IToken* pFirst = nullptr;
  ASSERT_EQ(firstScope.mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pFirst), QVR_OK);
  // The record names no application now, and another process reads it
  // afresh: the card is left at the MF.
  SetFormat(*m_pCard, {1, 0, 5, 3, 0, "Z"});
  m_pCard->Reset();
  ASSERT_EQ(firstScope.mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pFirst), QVR_OK);  // selects again
  firstScope.mgr.ReleaseToken(pFirst);
  g_pFormatInfoCache.load()->Remove(m_sn.c_str(), static_cast<uint32_t>(m_sn.size()));
  STestTokenMgr otherScope;
  IToken* pOther = nullptr;
  ASSERT_EQ(otherScope.mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pOther), QVR_OK);
  EXPECT_EQ(pOther->GetFormatFlags(), QV_FORMAT_FLAGS_NONE);
  otherScope.mgr.ReleaseToken(pOther);
  // The first token, trusting the cached current DF, selects its
  // application again rather than work in the MF.
  m_pCard->ClearTrace();
  EXPECT_EQ(pFirst->SwitchToCurrentApp(0, 0, 0), QVR_OK);
  EXPECT_EQ(SelectedFiles(*m_pCard), std::vector<uint16_t>{0x4F02});
  firstScope.mgr.ReleaseToken(pFirst);
}

TEST_F(TokenLookupTest, OpenAndCachedTokensComeBackAndAStaleOneGivesWay) {
  MakeToken({1, 0, 5, 2, 0, ""}, {{0, "A"}}, false);
  const uint32_t ulSlot = 1;
  STestTokenMgr mgrScope;
  CTokenMgr& mgr = mgrScope.mgr;
  IToken* pFirst = nullptr;
  ASSERT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pFirst), QVR_OK);
  auto* pCFirst = dynamic_cast<CToken*>(pFirst);
  // The caller's, the open table's and the cache's references.
  EXPECT_EQ(pFirst->AddRef(), 4u);
  pFirst->Release();

  IToken* pAgain = nullptr;
  ASSERT_EQ(mgr.GetToken(m_path.c_str(), QV_TOKEN_ID_DEV_PATH, &pAgain), QVR_OK);
  EXPECT_EQ(pAgain, pFirst);
  EXPECT_EQ(pFirst->AddRef(), 5u);
  pFirst->Release();
  EXPECT_EQ(mgr.ReleaseToken(pAgain), QVR_OK);
  EXPECT_EQ(mgr.ReleaseToken(pFirst), QVR_OK);
  EXPECT_EQ(mgr.IsValidToken(pFirst), QVR_INVALID_HANDLE);  // cached only

  ASSERT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pAgain), QVR_OK);
  EXPECT_EQ(pAgain, pFirst);
  EXPECT_EQ(mgr.IsValidToken(pFirst), QVR_OK);

  // The application can no longer be selected: the token that held the
  // slot gives it up to a new one, and stays its holder's.
  m_pCard->AddInjection({qvtest::HexBytes("80A60000"), 1, 1, 0x6F00, {}});
  IToken* pNew = nullptr;
  ASSERT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pNew), QVR_OK);
  EXPECT_NE(pNew, pFirst);
  EXPECT_EQ(mgr.IsValidToken(pNew), QVR_OK);
  EXPECT_EQ(mgr.IsValidToken(pFirst), QVR_INVALID_HANDLE);
  EXPECT_EQ(pCFirst->AddRef(), 2u);  // the holder's only
  pCFirst->Release();
  EXPECT_EQ(mgr.ReleaseToken(pFirst), QVR_INVALID_HANDLE);  // given back, and gone
  EXPECT_EQ(mgr.ReleaseToken(pNew), QVR_OK);
}

TEST_F(TokenLookupTest, AFailedCardReadLeavesNoRecordBehind) {
  MakeToken({1, 0, 5, 2, 0, ""}, {{0, "A"}}, false);
  const uint32_t ulSlot = 1;
  const auto ulSNLen = static_cast<uint32_t>(m_sn.size());
  struct SCase {
    const char* what;
    uint32_t dwNthRead;  // the read answered 6F00
    bool bFormatKept;
  };
  for (const SCase& c : {SCase{"format record", 1, false}, SCase{"application table", 2, true}}) {
    SCOPED_TRACE(c.what);
    Cold();
    m_pCard->AddInjection({qvtest::HexBytes("00B0"), c.dwNthRead, 1, 0x6F00, {}});
    STestTokenMgr mgrScope;
    CTokenMgr& mgr = mgrScope.mgr;
    IToken* pToken = nullptr;
    EXPECT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken), QvCardStatus(0x6F00));
    uint32_t ulOffset = 0;
    EXPECT_EQ(g_pFormatInfoCache.load()->FindOffset(m_sn.c_str(), ulSNLen, &ulOffset), c.bFormatKept ? 1 : 0);
    ICache* pDev = g_pDeviceInfoCache.load();
    EXPECT_TRUE(pDev == nullptr || pDev->FindOffset(m_sn.c_str(), ulSNLen, &ulOffset) == 0);
    // The next lookup reads the card again.
    m_pCard->ClearTrace();
    ASSERT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken), QVR_OK);
    EXPECT_EQ(CountCommands(*m_pCard, "00B0"), c.bFormatKept ? 2u : 3u);
    mgr.ReleaseToken(pToken);
  }
}

TEST_F(TokenLookupTest, OnlyPathsThatDiscoveryListsAreOpened) {
  MakeToken({1, 0, 5, 2, 0, ""}, {{0, "A"}}, false);
  CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
  // Another process wrote a path of its own into the memory.
  pSlots->AddDevice("/dev/sda");
  uint32_t ulSlot = 0;
  ASSERT_EQ(pSlots->FindByDevName("/dev/sda", &ulSlot), 1u);
  STestTokenMgr mgrScope;
  CTokenMgr& mgr = mgrScope.mgr;
  IToken* pToken = nullptr;
  EXPECT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken), QVR_DEVICE_REMOVED);
  // A token's path once it is gone.
  BusOf().Unplug(m_path);
  m_pCard->ClearTrace();
  ulSlot = 1;
  EXPECT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken), QVR_DEVICE_REMOVED);
  EXPECT_TRUE(Commands(*m_pCard).empty());

  struct SBad {
    const void* pID;
    uint32_t dwType;
  };
  const uint32_t ulUnused = 5;
  for (const SBad& bad : {SBad{&ulUnused, QV_TOKEN_ID_SLOT}, SBad{"NOBODY(", QV_TOKEN_ID_DISPLAY_NAME},
                          SBad{"/dev/none", QV_TOKEN_ID_DEV_PATH}, SBad{&ulSlot, 4}}) {
    EXPECT_EQ(mgr.GetToken(bad.pID, bad.dwType, &pToken), QVR_FAILED) << bad.dwType;
  }
  EXPECT_EQ(mgr.GetToken(nullptr, QV_TOKEN_ID_SLOT, &pToken), QVR_INVALID_PARAM);
}

TEST_F(TokenLookupTest, DeviceSupportFlagsFromTheFormatRecord) {
  struct SCase {
    SFormat format;
    QVRESULT rv;
    uint32_t bPKCS11;
    uint32_t bCSP;
  };
  const SCase cases[] = {
      {{1, 0, 1, 2, 0, ""}, QVR_OK, 1, 0},           {{1, 0, 2, 2, 0, ""}, QVR_OK, 0, 1},
      {{1, 0, 7, 2, 0, ""}, QVR_OK, 1, 1},           {{1, 0, 4, 2, 0, ""}, QVR_NOT_SUPPORTED, 0, 0},
      {{0, 1, 3, 2, 0, ""}, QVR_NOT_FORMATTED, 0, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format.bFlags));
    MakeToken(c.format, {}, false);
    Cold();
    STestTokenMgr mgrScope;
    CTokenMgr& mgr = mgrScope.mgr;
    uint32_t bPKCS11 = 0, bCSP = 0;
    EXPECT_EQ(mgr.CheckDeviceSupportPKCS11AndCSP(m_path.c_str(), &bPKCS11, &bCSP), c.rv);
    EXPECT_EQ(bPKCS11, c.bPKCS11);
    EXPECT_EQ(bCSP, c.bCSP);
    BusOf().Unplug(m_path);
  }
}

}  // namespace
