// Token initialisation on a virtual token: the checks before the card is
// asked, a wrong or blocked security-officer PIN, an application without
// its PIN file, the card's own rule on erasing, and a new application that
// takes the security officer's PIN and the default user PIN.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TokenTestFixture.h"
#include "device/InProcessSharedPreference.h"
#include "platform/Settings.h"
#include "support/HexBytes.h"
#include "support/TempSettings.h"

namespace {

using namespace tokentest;

class TokenInitTest : public TokenTest {
 protected:
  // A token of the same application that is not initialised yet.
  IToken* Uninitialised() {
    vtoken::CDevVirtualPtr dev;
    m_cleanup.AddName(MutexName("vtoken-init"));
    EXPECT_EQ(vtoken::CDevVirtual::OpenNew(*m_pCard, "vtoken-init", 0, dev), QVR_OK);
    dev->SetDevType(QV_DEV_TYPE_HID);
    IToken* pToken = nullptr;
    EXPECT_EQ(IToken::CreateIToken(dev.release(), &pToken, m_sn.c_str(), static_cast<uint32_t>(m_sn.size()), 5, 1,
                                   kAppDF, 0),
              QVR_OK);
    return pToken;
  }

  // Whether the token's application takes the PIN now.
  QVRESULT Verify(const char* szPIN, uint32_t bUser) {
    IDevice* pDevice = m_pToken->GetDevice();
    EXPECT_EQ(pDevice->SelectFile(0x3F00), QVR_OK);
    EXPECT_EQ(pDevice->SelectFile(kAppDF), QVR_OK);
    return pDevice->VerifyPIN(szPIN, bUser);
  }

  size_t LoginEntries() {
    return static_cast<CInProcessSharedPreference*>(g_pIInProcessSharedPreference.load())->EntryCount();
  }
};

TEST_F(TokenInitTest, ArgumentsAreCheckedBeforeAnyCommand) {
  struct SCase {
    const char* szPIN;
    uint32_t ulLen;
    const char* szLabel;
    QVRESULT rv;
  };
  for (const SCase& c : {SCase{nullptr, 8, "L", QVR_INVALID_PARAM}, SCase{"123", 3, "L", QVR_PIN_LEN_RANGE},
                         SCase{"12345678901234567", 17, "L", QVR_PIN_LEN_RANGE}}) {
    EXPECT_EQ(m_pToken->InitToken(c.szPIN, c.ulLen, nullptr, c.szLabel), c.rv) << c.ulLen;
  }
  EXPECT_TRUE(Commands(*m_pCard).empty());
  // An empty label, once the application is selected.
  EXPECT_EQ(m_pToken->InitToken(kSOPIN, 8, nullptr, ""), QVR_INVALID_PARAM);
  EXPECT_EQ(CountCommands(*m_pCard, "0420"), 0u);
  EXPECT_TRUE(m_parts.certCleared.empty());
}

TEST_F(TokenInitTest, AWrongOrBlockedOfficerPINStillClearsCertificatesAndLoginState) {
  struct SCase {
    const char* what;
    const char* szPIN;
    uint16_t wAnswer;  // forced onto the verification, 0: the card's own
    QVRESULT rv;
  };
  for (const SCase& c : {SCase{"wrong", "87654321", 0, QVR_PIN_INCORRECT},
                         SCase{"no try left", kSOPIN, 0x63C0, QVR_PIN_LOCKED},
                         SCase{"blocked", kSOPIN, 0x6983, QVR_PIN_LOCKED}}) {
    SCOPED_TRACE(c.what);
    m_parts.certCleared.clear();
    ASSERT_EQ(m_pToken->SetLoginState(CKU_USER), QVR_OK);
    ASSERT_EQ(LoginEntries(), 1u);
    if (c.wAnswer != 0) m_pCard->AddInjection({qvtest::HexBytes("0420"), 1, 1, c.wAnswer, {}});
    m_pCard->ClearTrace();
    EXPECT_EQ(m_pToken->InitToken(c.szPIN, 8, nullptr, "New"), c.rv);
    m_pCard->ClearInjections();
    EXPECT_EQ(CountCommands(*m_pCard, "80EE"), 0u);  // nothing erased
    EXPECT_EQ(m_parts.certCleared, std::vector<std::string>{m_sn});
    EXPECT_EQ(LoginEntries(), 0u);
  }
  EXPECT_EQ(Verify(kUserPIN, 1), QVR_OK);  // the application as it was
}

TEST_F(TokenInitTest, ANewApplicationTakesTheOfficerPINAndTheDefaultUserPIN) {
  struct SCase {
    const char* what;
    const char* szSetting;  // DefaultUserPIN, null: not set
    const char* szUserPIN;
  };
  for (const SCase& c : {SCase{"shipped", nullptr, "40627195"}, SCase{"set", "24681357", "24681357"},
                         SCase{"refused", "12", "40627195"}}) {
    SCOPED_TRACE(c.what);
    qvtest::TempSettings settings;
    if (c.szSetting != nullptr) settings.Set({{plat::kDefaultUserPinSetting, c.szSetting}});
    plat::ReloadSettings();
    IToken* pToken = Uninitialised();
    // A record cached before: the cached copy of the file goes with the
    // application.
    std::vector<uint8_t> record(QV_CONTAINER_RECORD_SIZE, 0x5A);
    ASSERT_EQ(pToken->ReadContainerInfoFile(record.data(), 0, 1), QVR_OK);
    std::fill(record.begin(), record.end(), 0x5A);
    ASSERT_EQ(pToken->WriteContainerInfoFile(record.data(), 0, 1), QVR_OK);
    QV_TOKEN_INFO info{};
    ASSERT_EQ(pToken->GetTokenInfo(&info), QVR_OK);
    EXPECT_EQ(info.flags, 1u);
    m_pCard->ClearTrace();

    ASSERT_EQ(pToken->InitToken(kSOPIN, 8, nullptr, "A Fresh Label"), QVR_OK);
    EXPECT_EQ(CountCommands(*m_pCard, "04200001"), 1u);  // the officer verified
    EXPECT_EQ(CountCommands(*m_pCard, "80EE"), 1u);
    EXPECT_EQ(pToken->IsTokenInitialized(), 1u);
    ASSERT_EQ(pToken->GetTokenInfo(&info), QVR_OK);
    EXPECT_EQ(info.flags, 1037u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 13), "A Fresh Label");
    std::vector<uint8_t> read(QV_CONTAINER_RECORD_SIZE, 0xAB);
    ASSERT_EQ(pToken->ReadContainerInfoFile(read.data(), 0, 1), QVR_OK);
    EXPECT_EQ(read, std::vector<uint8_t>(read.size(), 0));
    pToken->Release();

    EXPECT_EQ(Verify(kSOPIN, 0), QVR_OK);
    EXPECT_EQ(Verify(c.szUserPIN, 1), QVR_OK);
    EXPECT_NE(Verify(kUserPIN, 1), QVR_OK);
    // Back to the fixture's PINs for the next case.
    ASSERT_EQ(m_pToken->GetDevice()->ChangePIN(c.szUserPIN, kUserPIN, 1), QVR_OK);
  }
  plat::ReloadSettings();
}

// An application whose PIN file is gone.
class TokenInitWithoutPinFileTest : public TokenInitTest {
 protected:
  void PrepareCard(CCard& card) override {
    TokenInitTest::PrepareCard(card);
    vtoken::CCardImage image = card.GetImage();
    const uint16_t path[] = {0x3F00, kAppDF};
    ASSERT_TRUE(image.Find(path)->RemoveChild(0x0000));
    card.SetImage(std::move(image));
  }
};

TEST_F(TokenInitWithoutPinFileTest, TheApplicationIsRebuiltWithoutAVerification) {
  ASSERT_EQ(Verify(kSOPIN, 0), QvCardStatus(0x6A82));
  m_pCard->ClearTrace();
  EXPECT_EQ(m_pToken->InitToken(kSOPIN, 8, nullptr, "Rebuilt"), QVR_OK);
  EXPECT_EQ(CountCommands(*m_pCard, "80EE"), 1u);
  EXPECT_EQ(m_parts.certCleared, std::vector<std::string>{m_sn});
  EXPECT_EQ(Verify(kSOPIN, 0), QVR_OK);
  EXPECT_EQ(Verify(plat::kShippedDefaultUserPin, 1), QVR_OK);
}

TEST_F(TokenInitTest, AnApplicationWithAPINIsErasedOnlyAsTheCardAllows) {
  // The card claims a missing PIN file: the erase that follows is the
  // card's to refuse, since the officer is not verified.
  m_pCard->AddInjection({qvtest::HexBytes("0420"), 1, 1, 0x6A82, {}});
  m_pCard->AddInjection({qvtest::HexBytes("002000"), 1, 1, 0x6A82, {}});
  EXPECT_EQ(m_pToken->InitToken(kSOPIN, 8, nullptr, "Rebuilt"), QvCardStatus(0x6982));
  m_pCard->ClearInjections();
  EXPECT_EQ(Verify(kUserPIN, 1), QVR_OK);  // untouched
  EXPECT_EQ(Verify(kSOPIN, 0), QVR_OK);
}

TEST_F(TokenInitTest, OnlyAPKCS11TokenIsInitialised) {
  const auto ulSN = static_cast<uint32_t>(m_sn.size());
  uint8_t abRecord[kCacheFormatInfoSize] = {};
  ICache* pFormat = g_pFormatInfoCache.load();
  ASSERT_EQ(pFormat->GetInfo(m_sn.c_str(), ulSN, abRecord, 0), QVR_OK);
  abRecord[2] = API_TYPE_CSP | API_TYPE_GM;
  ASSERT_EQ(pFormat->SetInfo(m_sn.c_str(), ulSN, abRecord, 0), QVR_OK);
  EXPECT_EQ(m_pToken->InitToken(kSOPIN, 8, nullptr, "L"), QVR_NOT_SUPPORTED);
  pFormat->Remove(m_sn.c_str(), ulSN);
  EXPECT_EQ(m_pToken->InitToken(kSOPIN, 8, nullptr, "L"), QVR_FAILED);
  EXPECT_TRUE(Commands(*m_pCard).empty());
}

}  // namespace
