// Login, logout, PIN change, the kept user PIN and the re-selection of the
// application, on a virtual token.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TokenTestFixture.h"
#include "support/HexBytes.h"

namespace {

using namespace tokentest;

// Exercises login, logout, PIN change, the kept user PIN and the return to the token's application
// on a virtual token. Most tests look at more than the return code: the login state shared through
// the device layer, the PIN tries left and the commands the card received. The trace is therefore
// cleared just before the call under test, and forced card answers are cleared before the card is
// asked anything else. Re-selection is tested apart for smart card readers, where the card is
// asked where it stands, and for HID tokens, where the cached DF decides.
TEST(SharedLoginStateTest, TheTokensNumberingMeetsTheSharedTables) {
  struct SCase {
    uint32_t dwTokenState;
    uint32_t dwShared;
  };
  // 3 is none of the token's login states and maps to nobody logged in instead of being passed on.
  for (const SCase& c : {SCase{0, QV_IPSP_STATE_NONE}, SCase{1, QV_IPSP_STATE_USER}, SCase{2, QV_IPSP_STATE_ADMIN},
                         SCase{3, QV_IPSP_STATE_NONE}}) {
    EXPECT_EQ(SharedLoginState(c.dwTokenState), c.dwShared) << c.dwTokenState;
  }
}

// The situation each row of LoginResults starts from, reached by real logins or by opening a
// second, read-only session.
enum class EBefore { Nobody, User, SO, ReadOnlySession };

struct SLoginCase {
  const char* what;
  EBefore before;
  uint32_t ulUserType;
  const char* szPIN;
  // Kept apart from the PIN text so that a row can pair a valid pointer with length 0, or a null
  // pointer with length 8.
  uint32_t ulLen;
  uint16_t wVerifyAnswer;  // forced onto the PIN verification, 0: the card's own
  uint32_t rv;
  // A login refused because someone is already logged in leaves that login in place, so this is
  // not always none.
  uint32_t dwShared;   // the shared state afterwards
  // Only a wrong PIN that the card itself judged costs a try. A forced answer leaves the card's
  // own counter alone and gives 0, even when it says locked.
  int nTriesChange;    // of the user PIN
};

TEST_F(TokenTest, LoginResults) {
  // Some rows fix the order of the checks: a three-digit PIN while the user is logged in gives
  // CKR_USER_ALREADY_LOGGED_IN, so the state comes before the length. The forced answers fix the
  // mapping: 63C2 is a wrong PIN, 63C0 and 6983 are locked, and 6A88 is a general error.
  const std::vector<SLoginCase> cases = {
      {"user", EBefore::Nobody, CKU_USER, kUserPIN, 8, 0, CKR_OK, QV_IPSP_STATE_USER, 0},
      {"security officer", EBefore::Nobody, CKU_SO, kSOPIN, 8, 0, CKR_OK, QV_IPSP_STATE_ADMIN, 0},
      {"user again", EBefore::User, CKU_USER, kUserPIN, 8, 0, CKR_USER_ALREADY_LOGGED_IN, QV_IPSP_STATE_USER, 0},
      {"officer over the user", EBefore::User, CKU_SO, kSOPIN, 8, 0, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
       QV_IPSP_STATE_USER, 0},
      {"user over the officer", EBefore::SO, CKU_USER, kUserPIN, 8, 0, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
       QV_IPSP_STATE_ADMIN, 0},
      {"officer again", EBefore::SO, CKU_SO, kSOPIN, 8, 0, CKR_USER_ALREADY_LOGGED_IN, QV_IPSP_STATE_ADMIN, 0},
      {"officer with a read-only session", EBefore::ReadOnlySession, CKU_SO, kSOPIN, 8, 0,
       CKR_SESSION_READ_ONLY_EXISTS, QV_IPSP_STATE_NONE, 0},
      {"unknown user type", EBefore::Nobody, 2, kUserPIN, 8, 0, CKR_USER_TYPE_INVALID, QV_IPSP_STATE_NONE, 0},
      {"no PIN", EBefore::Nobody, CKU_USER, nullptr, 8, 0, CKR_ARGUMENTS_BAD, QV_IPSP_STATE_NONE, 0},
      {"empty PIN", EBefore::Nobody, CKU_USER, kUserPIN, 0, 0, CKR_ARGUMENTS_BAD, QV_IPSP_STATE_NONE, 0},
      {"short PIN", EBefore::Nobody, CKU_USER, "111", 3, 0, CKR_PIN_LEN_RANGE, QV_IPSP_STATE_NONE, 0},
      {"long PIN", EBefore::Nobody, CKU_USER, "11111111111111111", 17, 0, CKR_PIN_LEN_RANGE, QV_IPSP_STATE_NONE, 0},
      {"short PIN, state first", EBefore::User, CKU_USER, "111", 3, 0, CKR_USER_ALREADY_LOGGED_IN,
       QV_IPSP_STATE_USER, 0},
      {"wrong PIN", EBefore::Nobody, CKU_USER, "22222222", 8, 0, CKR_PIN_INCORRECT, QV_IPSP_STATE_NONE, -1},
      {"last try wrong", EBefore::Nobody, CKU_USER, kUserPIN, 8, 0x63C0, CKR_PIN_LOCKED, QV_IPSP_STATE_NONE, 0},
      {"blocked", EBefore::Nobody, CKU_USER, kUserPIN, 8, 0x6983, CKR_PIN_LOCKED, QV_IPSP_STATE_NONE, 0},
      {"two tries left", EBefore::Nobody, CKU_USER, kUserPIN, 8, 0x63C2, CKR_PIN_INCORRECT, QV_IPSP_STATE_NONE, 0},
      {"another card error", EBefore::Nobody, CKU_USER, kUserPIN, 8, 0x6A88, CKR_GENERAL_ERROR, QV_IPSP_STATE_NONE, 0},
  };
  for (const SLoginCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts without sessions, login or forced answers; a read-only session left from an
    // earlier row would make a later security officer login fail.
    ASSERT_EQ(m_pToken->CloseAllSessions(), QVR_OK);
    m_pToken->ClearLoginState(1);
    m_pCard->ClearInjections();
    CFakeSession* pSession = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_NE(pSession, nullptr);
    if (c.before == EBefore::User) {
      ASSERT_EQ(m_pToken->Login(pSession, CKU_USER, kUserPIN, 8), CKR_OK);
    } else if (c.before == EBefore::SO) {
      ASSERT_EQ(m_pToken->Login(pSession, CKU_SO, kSOPIN, 8), CKR_OK);
    } else if (c.before == EBefore::ReadOnlySession) {
      // The login itself still goes through the read-write session; the mere presence of this one
      // is what causes the refusal.
      ASSERT_NE(Open(CKF_SERIAL_SESSION), nullptr);
    }
    // Read before the answer is forced and the trace cleared, so this query neither meets the
    // forced answer nor counts as a command of the login.
    const uint32_t ulTries = UserTriesLeft();
    if (c.wVerifyAnswer != 0) m_pCard->AddInjection({qvtest::HexBytes("0420"), 1, 1, c.wVerifyAnswer, {}});
    // Drops the verification sent by a login in the setup, so that the count below covers only the
    // login under test.
    m_pCard->ClearTrace();

    EXPECT_EQ(m_pToken->Login(pSession, c.ulUserType, c.szPIN, c.ulLen), c.rv);
    EXPECT_EQ(SharedState(), c.dwShared);
    // The card is asked only once the arguments and states allow it.
    const bool bVerified = c.rv == CKR_OK || c.rv == CKR_PIN_INCORRECT || c.rv == CKR_PIN_LOCKED ||
                           c.rv == CKR_GENERAL_ERROR;
    EXPECT_EQ(CountCommands(*m_pCard, "0420"), bVerified ? 1u : 0u);
    m_pCard->ClearInjections();
    // Both counts are made signed first: in unsigned arithmetic one try fewer would come out as
    // 4294967295 instead of -1.
    EXPECT_EQ(static_cast<int>(UserTriesLeft()) - static_cast<int>(ulTries), c.nTriesChange);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(m_pToken->IsLoggedIn(c.ulUserType), 1u);
      EXPECT_EQ(m_pToken->GetLoginState(), c.ulUserType == CKU_USER ? 1u : 2u);
      // Only the user's PIN is kept by the token; the security officer's is kept by the session
      // that logged in.
      if (c.ulUserType == CKU_USER) {
        EXPECT_TRUE(m_pToken->IsPINKept());
      }
    }
  }
  m_pToken->CloseAllSessions();
}

TEST_F(TokenTest, LoginErrorsOfTheTokenAndItsDevice) {
  CFakeSession* pSession = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(m_pToken->Login(nullptr, CKU_USER, kUserPIN, 8), CKR_ARGUMENTS_BAD);
  // The token information cannot be had: a device error.
  m_pCard->AddInjection({qvtest::HexBytes("80320003"), 1, 1, 0x6F00, {}});
  EXPECT_EQ(m_pToken->Login(pSession, CKU_USER, kUserPIN, 8), CKR_DEVICE_ERROR);
  // The user PIN verification cannot read the serial number.
  m_pCard->AddInjection({qvtest::HexBytes("80320000"), 2, 1, 0x6F00, {}});
  EXPECT_EQ(m_pToken->Login(pSession, CKU_USER, kUserPIN, 8), CKR_DEVICE_ERROR);
  m_pCard->ClearInjections();

  // A token without an initialised user PIN.
  IToken* pBare = nullptr;
  vtoken::CDevVirtualPtr dev;
  m_cleanup.AddName(MutexName("vtoken-bare"));
  ASSERT_EQ(vtoken::CDevVirtual::OpenNew(*m_pCard, "vtoken-bare", 0, dev), QVR_OK);
  // The last argument, 0, marks the token as not initialised. The card is the same and the PIN
  // below is right, so that flag alone causes the refusal.
  ASSERT_EQ(IToken::CreateIToken(dev.release(), &pBare, m_sn.c_str(), static_cast<uint32_t>(m_sn.size()), 7, 1, 0, 0),
            QVR_OK);
  ISession* pBareSession = nullptr;
  ASSERT_EQ(pBare->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &pBareSession), CKR_OK);
  EXPECT_EQ(pBare->Login(pBareSession, CKU_USER, kUserPIN, 8), CKR_USER_PIN_NOT_INITIALIZED);
  pBare->CloseSession(pBareSession);
  pBare->Release();
  m_pToken->CloseSession(pSession);
}

TEST_F(TokenTest, LogoutForgetsTheLoginAndTheKeptPIN) {
  CFakeSession* pSession = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(m_pToken->Logout(pSession), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(m_pToken->Logout(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(m_pToken->Login(pSession, CKU_USER, kUserPIN, 8), CKR_OK);
  uint32_t ulLen = 0;
  // A null buffer asks only for the length of the kept PIN.
  EXPECT_EQ(m_pToken->_GetPIN(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 8u);
  pSession->SetDeviceError(1);
  // This failed logout must leave the login as it was: the same call succeeds further down once
  // the session's error is cleared, which it could not do with nobody logged in.
  EXPECT_EQ(m_pToken->Logout(pSession), CKR_DEVICE_REMOVED);
  pSession->SetDeviceError(0);

  m_pCard->ClearTrace();
  // Cleared so that the list then holds only what the logout sends: one change to state 0.
  m_parts.sessions.states.clear();
  EXPECT_EQ(m_pToken->Logout(pSession), CKR_OK);
  EXPECT_TRUE(Commands(*m_pCard).empty());  // the card's security state stays
  EXPECT_EQ(m_parts.sessions.states, std::vector<uint32_t>{0});
  EXPECT_EQ(SharedState(), QV_IPSP_STATE_NONE);
  EXPECT_FALSE(m_pToken->IsPINKept());
  // With nothing kept, asking for the length succeeds and gives 0, and only reading the PIN fails.
  // A caller that checks just the return code of the length query would miss this.
  EXPECT_EQ(m_pToken->_GetPIN(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 0u);
  char szPIN[16];
  ulLen = sizeof(szPIN);
  EXPECT_EQ(m_pToken->_GetPIN(szPIN, &ulLen), QVR_NOT_INITIALIZED);
  m_pToken->CloseSession(pSession);
}

TEST_F(TokenTest, TheKeptPINRoundTrip) {
  struct SCase {
    const char* szPIN;
    QVRESULT rv;
  };
  // 4 and 16 are the shortest and longest PIN that can be kept, 3 and 17 lie just outside, and 8
  // and 9 sit on either side of an eight-byte boundary.
  for (const SCase& c : {SCase{"123", QVR_INVALID_PARAM}, SCase{"12345678901234567", QVR_INVALID_PARAM},
                         SCase{"1234", QVR_OK}, SCase{"12345678", QVR_OK}, SCase{"123456789", QVR_OK},
                         SCase{"1234567890123456", QVR_OK}}) {
    const auto ulLen = static_cast<uint32_t>(strlen(c.szPIN));
    ASSERT_EQ(m_pToken->_SavePIN(c.szPIN, ulLen), c.rv) << c.szPIN;
    if (c.rv != QVR_OK) continue;
    char szOut[20];
    // The filler shows whether the read writes past the PIN: the byte after the last character
    // must still be '#'.
    std::memset(szOut, '#', sizeof(szOut));
    uint32_t ulOut = 0;
    EXPECT_EQ(m_pToken->_GetPIN(nullptr, &ulOut), QVR_OK);
    EXPECT_EQ(ulOut, ulLen);
    // One byte less than needed, the largest buffer that still has to be refused.
    ulOut = ulLen - 1;
    EXPECT_EQ(m_pToken->_GetPIN(szOut, &ulOut), QVR_BUFFER_TOO_SMALL);
    ulOut = ulLen;
    EXPECT_EQ(m_pToken->_GetPIN(szOut, &ulOut), QVR_OK);
    EXPECT_EQ(std::string(szOut, ulOut), c.szPIN);
    EXPECT_EQ(szOut[ulLen], '#');  // no terminator
  }
  EXPECT_EQ(m_pToken->_GetPIN(nullptr, nullptr), QVR_INVALID_PARAM);
}

TEST_F(TokenTest, PINChange) {
  CFakeSession* pSession = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ASSERT_EQ(m_pToken->Login(pSession, CKU_USER, kUserPIN, 8), CKR_OK);
  EXPECT_EQ(m_pToken->_SetPIN("22222222", "33333333", CKU_USER), CKR_PIN_INCORRECT);
  // A failed change ends the shared login, although the user had logged in with the right PIN
  // before. The successful change below sets it again and replaces the kept PIN with the new one.
  EXPECT_EQ(SharedState(), QV_IPSP_STATE_NONE);
  EXPECT_EQ(m_pToken->_SetPIN(kUserPIN, "33333333", CKU_USER), QVR_OK);
  EXPECT_EQ(SharedState(), QV_IPSP_STATE_USER);
  char szPIN[16] = {};
  uint32_t ulLen = sizeof(szPIN);
  ASSERT_EQ(m_pToken->_GetPIN(szPIN, &ulLen), QVR_OK);
  EXPECT_EQ(std::string(szPIN, ulLen), "33333333");
  // Asked of the device directly, so this shows that the card took the new PIN and not only the
  // token's kept copy.
  EXPECT_EQ(m_pToken->GetDevice()->VerifyPIN("33333333", 1), QVR_OK);

  m_pCard->AddInjection({qvtest::HexBytes("845E"), 1, 1, 0x63C0, {}});
  EXPECT_EQ(m_pToken->_SetPIN("33333333", kUserPIN, CKU_USER), CKR_PIN_LOCKED);
  // The change is made without a security officer login, and by itself it moves the shared state
  // to the officer.
  EXPECT_EQ(m_pToken->_SetPIN(kSOPIN, "87654321", CKU_SO), QVR_OK);
  EXPECT_EQ(SharedState(), QV_IPSP_STATE_ADMIN);
  m_pToken->CloseSession(pSession);
}

// ---- Re-selecting the application ----

class PcscTokenTest : public TokenTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so that the token is created as one behind a smart card
    // reader.
    m_dwDevType = QV_DEV_TYPE_CCID;
    TokenTest::SetUp();
  }
  // Writes the cached DF without selecting anything, so that cache and card can be made to
  // disagree.
  void SetCachedDF(uint16_t wDF) {
    ASSERT_EQ(g_pDeviceInfoCache.load()->SetInfo(m_sn.c_str(), static_cast<uint32_t>(m_sn.size()), &wDF,
                                                 QV_CACHE_INFO_CURRENT_DF),
              QVR_OK);
  }
  uint16_t CachedDF() {
    uint16_t wDF = 0;
    EXPECT_EQ(g_pDeviceInfoCache.load()->GetInfo(m_sn.c_str(), static_cast<uint32_t>(m_sn.size()), &wDF,
                                                 QV_CACHE_INFO_CURRENT_DF),
              QVR_OK);
    return wDF;
  }
  // The commands since the last ClearTrace, by their first bytes.
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    // Four bytes are enough to tell the commands apart; a shorter command is taken whole.
    for (const Bytes& b : Commands(*m_pCard)) out.push_back(qvtest::HexText(b.data(), std::min<size_t>(b.size(), 4)));
    return out;
  }
};

TEST_F(PcscTokenTest, AReaderAsksTheCardAndVerifiesTheKeptPINAgain) {
  // The card is at the application, whatever the cache says.
  SetCachedDF(0x4F05);
  // One query is all that is sent: the card answers that it is at the application, so the cached
  // 4F05 is ignored and nothing is selected.
  EXPECT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
  EXPECT_EQ(Trace(), std::vector<std::string>{"80a60000"});

  CFakeSession* pSession = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ASSERT_EQ(m_pToken->Login(pSession, CKU_USER, kUserPIN, 8), CKR_OK);
  // Someone else left the card at the MF: select, then the user again.
  m_pCard->Reset();
  m_pCard->ClearTrace();
  EXPECT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
  // A DF selection forgets the login in the PIN cache (by the serial number,
  // 80 32 00 00); the verification reads it too.
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{"80a60000", "00a40000", "80320000", "80320000", "00840000", "04200000"}));
  // From the MF the application is selected directly, in one step.
  EXPECT_EQ(SelectedFiles(*m_pCard), std::vector<uint16_t>{kAppDF});
  EXPECT_EQ(CachedDF(), kAppDF);

  // A forced switch is the caller's: no verification.
  m_pCard->Reset();
  m_pCard->ClearTrace();
  // The PIN is still kept at this point, so the missing verification is due to the forced switch
  // alone.
  EXPECT_EQ(m_pToken->SwitchToCurrentApp(1, 0, 0), QVR_OK);
  EXPECT_EQ(CountCommands(*m_pCard, "0420"), 0u);

  // After the logout the PIN is gone and nothing is verified.
  ASSERT_EQ(m_pToken->Logout(pSession), CKR_OK);
  m_pCard->Reset();
  m_pCard->ClearTrace();
  EXPECT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
  // Compared with the trace above, the second serial number read, 00840000 and 04200000 are gone:
  // those belong to the verification, which needs a kept PIN.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"80a60000", "00a40000", "80320000"}));
  m_pToken->CloseSession(pSession);
}

TEST_F(PcscTokenTest, AFailedMFSelectionIsRecordedAndReturned) {
  CreateApp(*m_pCard, m_cleanup, 0x4F03);
  vtoken::CDevVirtualPtr dev;
  m_cleanup.AddName(MutexName("vtoken-elsewhere"));
  ASSERT_EQ(vtoken::CDevVirtual::OpenNew(*m_pCard, "vtoken-elsewhere", 0, dev), QVR_OK);
  // A second device on the same card moves it to another application, so the token's next query
  // finds it in neither the MF nor its own application.
  ASSERT_EQ(dev->SelectFile(0x4F03), QVR_OK);
  // The bytes include the file 3F00, so only the selection of the MF fails and not that of an
  // application.
  m_pCard->AddInjection({qvtest::HexBytes("00A40000023F00"), 1, 1, 0x6A82, {}});
  m_pCard->ClearTrace();
  EXPECT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QvCardStatus(0x6A82));
  // The cache names the MF even though its selection failed, so it does not claim that the card is
  // at the token's application. The error also ends the switch: no application is selected
  // afterwards.
  EXPECT_EQ(CachedDF(), 0x3F00);
  EXPECT_EQ(SelectedFiles(*m_pCard), std::vector<uint16_t>{0x3F00});
}

TEST_F(TokenTest, AHIDTokenTrustsTheCachedDFAndAnUnselectedOneDoesNothing) {
  const auto ulSN = static_cast<uint32_t>(m_sn.size());
  uint16_t wDF = kAppDF;
  ASSERT_EQ(g_pDeviceInfoCache.load()->SetInfo(m_sn.c_str(), ulSN, &wDF, QV_CACHE_INFO_CURRENT_DF), QVR_OK);
  // The cached DF equals the application, so nothing is sent, not even the query a reader would
  // get.
  EXPECT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
  EXPECT_TRUE(Commands(*m_pCard).empty());
  // Only the cache changes here; the mismatch alone is enough to cause a selection.
  wDF = 0x3F00;
  ASSERT_EQ(g_pDeviceInfoCache.load()->SetInfo(m_sn.c_str(), ulSN, &wDF, QV_CACHE_INFO_CURRENT_DF), QVR_OK);
  EXPECT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
  EXPECT_EQ(SelectedFiles(*m_pCard), std::vector<uint16_t>{kAppDF});
  EXPECT_EQ(CountCommands(*m_pCard, "80A6"), 0u);

  // A given application that becomes the token's.
  CreateApp(*m_pCard, m_cleanup, 0x4F03);
  m_pCard->ClearTrace();
  // The last argument makes 4F03 the token's current application, which GetCurAppFID then
  // confirms.
  EXPECT_EQ(m_pToken->SwitchToCurrentApp(1, 0x4F03, 1), QVR_OK);
  uint16_t wFID = 0;
  m_pToken->GetCurAppFID(&wFID);
  EXPECT_EQ(wFID, 0x4F03);

  // A token whose application is not its own to select.
  vtoken::CDevVirtualPtr dev;
  m_cleanup.AddName(MutexName("vtoken-unselected"));
  ASSERT_EQ(vtoken::CDevVirtual::OpenNew(*m_pCard, "vtoken-unselected", 0, dev), QVR_OK);
  IToken* pToken = nullptr;
  // The 0 before kAppDF sets this token apart from the others made here, which pass 1. With it
  // even a forced switch succeeds without sending a command.
  ASSERT_EQ(IToken::CreateIToken(dev.release(), &pToken, m_sn.c_str(), ulSN, 5, 0, kAppDF, 1), QVR_OK);
  m_pCard->ClearTrace();
  EXPECT_EQ(pToken->SwitchToCurrentApp(1, 0, 0), QVR_OK);
  EXPECT_TRUE(Commands(*m_pCard).empty());
  pToken->Release();
}

}  // namespace
