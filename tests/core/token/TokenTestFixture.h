/*
 * Builds a fresh card, slot table and token for each test and takes them apart afterwards. SetUp
 * installs the fake parts first, has PrepareCard shape the card image, plugs the card into the bus
 * and enters its name as slot 1, the slot through which the token manager then makes the token.
 * Tests act through m_pToken and check the results in the fakes' counters, the card's command
 * trace and the shared records found under m_sn.
 */
#pragma once
// A token of the token manager on a virtual token with one application
// (DF 4F02, security-officer PIN 12345678, user PIN 11111111) that the
// format record's first-application model selects, with the token's parts
// faked.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TokenTestKit.h"

namespace tokentest {

inline constexpr const char* kSOPIN = "12345678";
inline constexpr const char* kUserPIN = "11111111";
inline constexpr uint16_t kAppDF = 0x4F02;

class TokenTest : public CoreTokenTest {
 protected:
  void SetUp() override {
    CoreTokenTest::SetUp();
    m_pParts = std::make_unique<CPartsInstall>(&m_parts);
    m_pCard = std::make_unique<CCard>(m_options);
    PrepareCard(*m_pCard);
    m_path = BusOf().Plug(*m_pCard, "vt0", m_dwDevType);
    ASSERT_EQ(CSlotInfoShareMemory::GetInstance()->InitSlotInfos({m_path}), 1u);
    const uint32_t ulSlot = 1;
    IToken* pToken = nullptr;
    ASSERT_EQ(m_mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken), QVR_OK);
    m_pToken = dynamic_cast<CToken*>(pToken);
    ASSERT_NE(m_pToken, nullptr);
    m_sn = SerialText(m_options);
    // Drops the commands of the set-up, so a test that expects an empty trace sees just its own.
    m_pCard->ClearTrace();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no token yet.
    if (m_pToken != nullptr) m_mgr.ReleaseToken(m_pToken);
    m_mgr.ClearCachedTokens();
    m_mgr.ClearOpenTokens();
    m_pParts.reset();
    CoreTokenTest::TearDown();
  }

  virtual void PrepareCard(CCard& card) {
    CreateApp(card, m_cleanup, kAppDF, kSOPIN, kUserPIN);
    SetAppEntry(card, 0, AppEntry("APP"));
    // Flags 5 are bits 0 and 2, PKCS#11 and GM; GetFormatFlags gives the 5 back.
    SetFormat(card, {1, 0, 5, 2, 0, ""});
  }

  // Gives null when the open is refused. The cast holds because the installed parts make
  // CFakeSession objects.
  CFakeSession* Open(uint32_t dwFlags, uint32_t* pRv = nullptr) {
    ISession* pSession = nullptr;
    const uint32_t rv = m_pToken->OpenSession(dwFlags, nullptr, nullptr, &pSession);
    if (pRv != nullptr) *pRv = rv;
    return static_cast<CFakeSession*>(pSession);
  }

  // The token's two session counts as another process reads them.
  std::pair<uint32_t, uint32_t> Counts() {
    ICache* pCache = g_pDeviceInfoCache.load();
    // Starts from a value no test expects, so a failed read cannot pass for a count of 0.
    std::pair<uint32_t, uint32_t> counts{0xFFFF, 0xFFFF};
    const auto ulLen = static_cast<uint32_t>(m_sn.size());
    EXPECT_EQ(pCache->GetInfo(m_sn.c_str(), ulLen, &counts.first, QV_CACHE_INFO_SESSION_COUNT), QVR_OK);
    EXPECT_EQ(pCache->GetInfo(m_sn.c_str(), ulLen, &counts.second, QV_CACHE_INFO_RW_SESSION_COUNT), QVR_OK);
    return counts;
  }

  uint32_t UserTriesLeft() {
    uint32_t ulTries = 0;
    EXPECT_EQ(m_pToken->GetDevice()->GetPinTryCounter(&ulTries, 1), QVR_OK);
    return ulTries;
  }

  uint32_t SharedState() {
    uint32_t dwState = 0xFF;
    g_pIInProcessSharedPreference.load()->GetState(m_sn.c_str(), static_cast<uint32_t>(m_sn.size()), kAppDF, nullptr,
                                                   &dwState);
    return dwState;
  }

  vtoken::SImageOptions m_options = CardOptions(0x21);
  uint32_t m_dwDevType = QV_DEV_TYPE_HID;
  CFakeTokenParts m_parts;
  std::unique_ptr<CPartsInstall> m_pParts;
  std::unique_ptr<CCard> m_pCard;
  std::string m_path;
  std::string m_sn;
  CTokenMgr m_mgr;
  CToken* m_pToken = nullptr;
};

}  // namespace tokentest
