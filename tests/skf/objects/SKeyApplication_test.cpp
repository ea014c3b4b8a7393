// The application object on an in-process virtual token: the PIN answers as
// the card gives them, the access rights against the login state, the kept
// PIN and the commands SwitchToCurrent sends.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/CipherOracle.h"
#include "crypto/SeedKey.h"
#include "skf.h"
#include "skf/AppTestKit.h"
#include "skf/objects/SKeyApplication.h"

namespace {

using apptest::ApplicationTest;
using apptest::Bytes;
using apptest::CDevVirtualPtr;
using devtest::Answer;

// A pattern that matches none of the expected try counts, so a test can tell an output the call
// left alone from one it set to 0.
constexpr uint32_t kUnwritten = 0xA5A5A5A5;

// The kept PIN's fields, for the tests that check its cipher.
class CKeptPinProbe : public CSKeyApplication {
 public:
  using CSKeyApplication::CSKeyApplication;
  // Copies the whole buffer, not just the first CipherLen() bytes, so a comparison also checks
  // what lies behind a short cipher.
  Bytes Cipher() const { return Bytes(m_pinCipher.data(), m_pinCipher.data() + m_pinCipher.size()); }
  uint32_t CipherLen() const { return m_ulPinCipherLen; }
  uint32_t PinLen() const { return m_ulPinLen; }
};

class SKeyApplicationTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so without this
    // check the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // 10 tries for the admin PIN and 3 for the user PIN; the counts expected in the tests follow
    // from these two numbers.
    m_app = Create("APP1", SECURE_USER_ACCOUNT, 10, 3);
    ASSERT_TRUE(m_app);
    // Drops the commands of the creation, so a test that expects an empty trace sees only what it
    // sent itself.
    m_card.ClearTrace();
  }
  void TearDown() override {
    m_app.Reset();
    ApplicationTest::TearDown();
  }
  CSKeyApplicationPtr m_app;
};

TEST_F(SKeyApplicationTest, WrongUserPinCountsDownThenLocksAndTheAdminUnblocks) {
  struct SStep {
    const char* szPin;
    QVRESULT rv;
    uint32_t ulRetry;
  };
  // The steps share the card's one counter, so their order matters: three wrong PINs take it from
  // 3 to 0, and then even the right PIN is refused. That last refusal comes back as the card's own
  // status, not as QVR_PIN_LOCKED.
  const SStep steps[] = {{"00000000", QVR_PIN_INCORRECT, 2},
                         {"00000000", QVR_PIN_INCORRECT, 1},
                         {"00000000", QVR_PIN_LOCKED, 0},  // 63C0
                         {kUserPin, QvCardStatus(0x6983), 0}};
  for (const SStep& s : steps) {
    // Set again for each step, so a count left over from the step before cannot pass for one this
    // call wrote.
    uint32_t ulRetry = kUnwritten;
    EXPECT_EQ(m_app->VerifyPIN(USER_TYPE, s.szPin, &ulRetry), s.rv);
    EXPECT_EQ(ulRetry, s.ulRetry);
  }
  EXPECT_FALSE(m_app->IsUserLogin());
  uint32_t ulRetry = kUnwritten;
  ASSERT_EQ(m_app->UnblockPIN(kAdminPin, "11223344", &ulRetry), QVR_OK);
  EXPECT_EQ(ulRetry, 10u);  // the admin's tries
  // The new PIN is accepted with 3 tries reported, so the unblocking has both replaced the PIN and
  // refilled its counter.
  ASSERT_EQ(m_app->VerifyPIN(USER_TYPE, "11223344", &ulRetry), QVR_OK);
  EXPECT_EQ(ulRetry, 3u);
  EXPECT_TRUE(m_app->IsUserLogin());
  EXPECT_EQ(m_app->GetLoginType(), static_cast<uint32_t>(USER_TYPE));
}

// What the three PIN operations make of the card's answers (injected in
// place of the PIN command itself).
TEST_F(SKeyApplicationTest, PinAnswersMapToTriesAndResults) {
  enum EOp { kVerify, kChange, kUnblock };
  struct SCase {
    EOp op;
    uint16_t wSW;
    QVRESULT rv;
    uint32_t ulRetry;  // kUnwritten: left alone
  };
  // Status 6988 carries no count, so its case expects the admin's tries as the card reports them.
  // They must be read before the table is built, because the table copies the value.
  uint32_t ulAdminLeft = 0;
  {
    uint32_t ulMax = 0, ulDefault = 0;
    ASSERT_EQ(m_app->GetPINInfo(ADMIN_TYPE, &ulMax, &ulAdminLeft, &ulDefault), QVR_OK);
  }
  // The last digit of 63Cx is the number of tries left: 63C2 gives 2, and 63C0 counts as locked.
  // The operations part on the other answers. For 6983 a verification passes the card status on,
  // while a change or an unblocking says QVR_PIN_LOCKED. For 6A88 a verification reports a device
  // error and writes 0, while the other two pass the status on and leave the count untouched.
  const SCase cases[] = {
      {kVerify, 0x63C2, QVR_PIN_INCORRECT, 2},
      {kVerify, 0x63C1, QVR_PIN_INCORRECT, 1},
      {kVerify, 0x63C0, QVR_PIN_LOCKED, 0},
      {kVerify, 0x6983, QvCardStatus(0x6983), 0},
      {kVerify, 0x6A88, QVR_DEVICE_ERROR, 0},
      {kChange, 0x63C2, QVR_PIN_INCORRECT, 2},
      {kChange, 0x63C0, QVR_PIN_LOCKED, 0},
      {kChange, 0x6983, QVR_PIN_LOCKED, 0},
      {kChange, 0x6A88, QvCardStatus(0x6A88), kUnwritten},
      {kUnblock, 0x63C1, QVR_PIN_INCORRECT, 1},
      {kUnblock, 0x63C0, QVR_PIN_LOCKED, 0},
      {kUnblock, 0x6983, QVR_PIN_LOCKED, 0},
      {kUnblock, 0x6988, QVR_PIN_INCORRECT, ulAdminLeft},
      {kUnblock, 0x6A88, QvCardStatus(0x6A88), kUnwritten},
  };
  // Indexed by EOp, so the order must stay that of the enum: kChange is 1 and picks 845E.
  const char* const kPrefix[] = {"0420", "845E", "8424"};
  for (const SCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " SW " << std::hex << c.wSW);
    m_card.AddInjection(Answer(kPrefix[c.op], c.wSW));
    uint32_t ulRetry = kUnwritten;
    QVRESULT rv = QVR_OK;
    switch (c.op) {
      case kVerify: rv = m_app->VerifyPIN(USER_TYPE, kUserPin, &ulRetry); break;
      case kChange: rv = m_app->ChangePIN(USER_TYPE, kUserPin, "99999999", &ulRetry); break;
      case kUnblock: rv = m_app->UnblockPIN(kAdminPin, kUserPin, &ulRetry); break;
    }
    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(ulRetry, c.ulRetry);
    // Several cases share a command prefix, so an answer left in place could meet the next case's
    // command.
    m_card.ClearInjections();
  }
  EXPECT_EQ(m_app->GetLoginType(), SKEY_LOGIN_NONE);  // no failure recorded a login
}

TEST_F(SKeyApplicationTest, PinInfoReportsTriesAndTheDefaultFlag) {
  uint32_t ulMax = 0, ulLeft = 0, ulDefault = 0;
  ASSERT_EQ(m_app->GetPINInfo(USER_TYPE, &ulMax, &ulLeft, &ulDefault), QVR_OK);
  EXPECT_EQ(ulMax, 3u);
  EXPECT_EQ(ulLeft, 3u);
  EXPECT_EQ(ulDefault, 1u);
  uint32_t ulRetry = 0;
  ASSERT_EQ(m_app->ChangePIN(USER_TYPE, kUserPin, "13572468", &ulRetry), QVR_OK);
  ASSERT_EQ(m_app->GetPINInfo(USER_TYPE, &ulMax, &ulLeft, &ulDefault), QVR_OK);
  EXPECT_EQ(ulDefault, 0u);
  // The default flag belongs to each PIN by itself: changing the user PIN took its flag to 0, and
  // the admin's still reads 1.
  ASSERT_EQ(m_app->GetPINInfo(ADMIN_TYPE, &ulMax, &ulLeft, &ulDefault), QVR_OK);
  EXPECT_EQ(ulMax, 10u);
  EXPECT_EQ(ulDefault, 1u);
}

TEST_F(SKeyApplicationTest, AnotherPinTypeNeverReachesTheCard) {
  uint32_t ulRetry = kUnwritten, ulMax = 0, ulLeft = 0, ulDefault = 0;
  // 2 is neither ADMIN_TYPE nor USER_TYPE. The type is checked before the count is written or a
  // command is sent, which the last two checks of the test confirm.
  EXPECT_EQ(m_app->VerifyPIN(2, kUserPin, &ulRetry), QVR_USER_TYPE_INVALID);
  EXPECT_EQ(m_app->ChangePIN(2, kUserPin, kAdminPin, &ulRetry), QVR_USER_TYPE_INVALID);
  EXPECT_EQ(m_app->GetPINInfo(2, &ulMax, &ulLeft, &ulDefault), QVR_USER_TYPE_INVALID);
  EXPECT_EQ(ulRetry, kUnwritten);
  EXPECT_TRUE(Commands().empty());
}

// The access rights of GM/T 0016 against what is logged in.
TEST_F(SKeyApplicationTest, RightsAgainstTheLoginState) {
  const uint32_t rights[] = {SECURE_NEVER_ACCOUNT, SECURE_ADM_ACCOUNT, SECURE_USER_ACCOUNT,
                             SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT, SECURE_ANYONE_ACCOUNT};
  struct SState {
    const char* szName;
    QVRESULT expected[5];  // per right above
  };
  const QVRESULT kNo = SAR_USER_NOT_LOGGED_IN;
  // The columns follow the order of rights. The never right is denied with a result of its own
  // whoever is logged in, and the combined right is met by either login: its column reads kNo, OK,
  // OK from nobody to admin.
  const SState states[] = {
      {"nobody", {QVR_ACCESS_DENIED, kNo, kNo, kNo, QVR_OK}},
      {"user", {QVR_ACCESS_DENIED, kNo, QVR_OK, QVR_OK, QVR_OK}},
      {"admin", {QVR_ACCESS_DENIED, QVR_OK, kNo, QVR_OK, QVR_OK}},
  };
  for (const SState& s : states) {
    SCOPED_TRACE(s.szName);
    uint32_t ulRetry = 0;
    // Each state starts without a login; otherwise the user login of the second row would still
    // stand when the admin row is checked.
    ASSERT_EQ(m_app->ClearSecureState(), QVR_OK);
    if (std::string(s.szName) == "user") {
      ASSERT_EQ(m_app->VerifyPIN(USER_TYPE, kUserPin, &ulRetry), QVR_OK);
    }
    if (std::string(s.szName) == "admin") {
      ASSERT_EQ(m_app->VerifyPIN(ADMIN_TYPE, kAdminPin, &ulRetry), QVR_OK);
    }
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(m_app->CheckOperationRights(rights[i]), s.expected[i]) << rights[i];
  }
  // Once closed, even the right open to anyone answers that the application does not exist, so
  // being open comes before the right itself.
  m_app->Close();
  for (const uint32_t ulRight : rights) EXPECT_EQ(m_app->CheckOperationRights(ulRight), SAR_APPLICATION_NOT_EXISTS);
}

// Another process selecting a DF drops the card's user login: the shared
// preference sees that through the device layer's login memory, while the
// object's own record still says user.
TEST_F(SKeyApplicationTest, UserLoginDroppedByAnotherSelectionIsNoLogin) {
  uint32_t ulRetry = 0;
  ASSERT_EQ(m_app->VerifyPIN(USER_TYPE, kUserPin, &ulRetry), QVR_OK);
  ASSERT_EQ(m_app->CheckOperationRights(SECURE_USER_ACCOUNT), QVR_OK);
  CDevVirtualPtr other = Open(DevName("-other"), 2);
  ASSERT_TRUE(other);
  // The selection goes through the second device object, so m_app gets no call that could change
  // its own login record.
  ASSERT_EQ(other->SelectFile(0x3F00), QVR_OK);
  EXPECT_EQ(m_app->GetLoginType(), static_cast<uint32_t>(USER_TYPE));
  EXPECT_EQ(m_app->CheckOperationRights(SECURE_USER_ACCOUNT), SAR_USER_NOT_LOGGED_IN);

  // Without a shared preference only the object's record is there to ask,
  // and it does not know of the other selection.
  m_device->SetSharedPreference(nullptr);
  // The other selection left the MF current, so the application has to be made current again
  // before its PIN can be verified.
  ASSERT_EQ(m_app->SwitchToCurrent(0, 1), QVR_OK);
  ASSERT_EQ(m_app->VerifyPIN(USER_TYPE, kUserPin, &ulRetry), QVR_OK);
  ASSERT_EQ(other->SelectFile(0x3F00), QVR_OK);
  EXPECT_EQ(m_app->CheckOperationRights(SECURE_USER_ACCOUNT), QVR_OK);
  m_device->SetSharedPreference(&m_pref);
}

TEST_F(SKeyApplicationTest, KeptPinIsTheSeedKeyCipherOfThePaddedPin) {
  // The fixture's m_app is of the plain class, which keeps the cipher fields protected; the probe
  // is a second object for the same DF.
  CRefPtr<CKeptPinProbe> pApp = MakeRef<CKeptPinProbe>(m_device.Get(), "APP1", SKEY_FIRST_APP_DF,
                                                      SECURE_USER_ACCOUNT, false);
  Bytes key(16);
  ASSERT_EQ(DeriveBuiltinSeedKey(kSeedKeySelectorTransport, key.data(), 16), QVR_OK);
  struct SCase {
    std::string pin;
    uint32_t ulCipherLen;
  };
  // The lengths sit on both sides of the 8-byte cipher block. A PIN that fills its blocks gets no
  // extra one, so 8 characters stay at 8 bytes, while 9 characters take 7 zero bytes and become
  // 16.
  for (const SCase& c : {SCase{"1234", 8}, SCase{"12345678", 8}, SCase{"123456789", 16}, SCase{"1234567890123456", 16}}) {
    SCOPED_TRACE(c.pin);
    ASSERT_EQ(pApp->_SetPIN(reinterpret_cast<const uint8_t*>(c.pin.data()), static_cast<uint32_t>(c.pin.size())),
              QVR_OK);
    EXPECT_EQ(pApp->CipherLen(), c.ulCipherLen);
    EXPECT_EQ(pApp->PinLen(), c.pin.size());
    Bytes padded(c.ulCipherLen, 0);
    memcpy(padded.data(), c.pin.data(), c.pin.size());
    Bytes expected = qvtest::OracleCrypt("DES-EDE-ECB", true, key, {}, padded);
    // Behind an 8-byte cipher the rest of the 16-byte buffer is expected to be zero.
    expected.resize(16, 0);
    EXPECT_EQ(pApp->Cipher(), expected);
    uint8_t abPin[16] = {};
    uint32_t ulLen = sizeof(abPin);
    // ulLen goes in as the buffer's size and comes back as the PIN's own length: 4 for "1234",
    // although its cipher has 8 bytes.
    ASSERT_EQ(pApp->_GetPIN(abPin, &ulLen), QVR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(abPin), ulLen), c.pin);
  }
  // Just outside the accepted 4 to 16 characters. The literal has 17, so the longer length still
  // stays within it.
  for (const uint32_t ulBad : {3u, 17u}) {
    EXPECT_EQ(pApp->_SetPIN(reinterpret_cast<const uint8_t*>("12345678901234567"), ulBad), QVR_INVALID_PARAM);
  }
  EXPECT_EQ(pApp->_SetPIN(nullptr, 8), QVR_INVALID_PARAM);

  ASSERT_EQ(pApp->_SetPIN(reinterpret_cast<const uint8_t*>("654321"), 6), QVR_OK);
  uint32_t ulLen = 0;
  // A null buffer asks for the length only, and the answer is the PIN's 6, not the padded 8. The
  // 4-byte buffer below is then too small for it.
  EXPECT_EQ(pApp->_GetPIN(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 6u);
  uint8_t abShort[4];
  ulLen = sizeof(abShort);
  EXPECT_EQ(pApp->_GetPIN(abShort, &ulLen), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(pApp->_GetPIN(abShort, nullptr), QVR_INVALID_PARAM);
}

// The kept PIN does not outlive the login: clearing the security state and
// closing wipe it.
TEST_F(SKeyApplicationTest, ClearSecureStateAndCloseWipeTheKeptPin) {
  CRefPtr<CKeptPinProbe> pApp = MakeRef<CKeptPinProbe>(m_device.Get(), "APP1", SKEY_FIRST_APP_DF,
                                                      SECURE_USER_ACCOUNT, false);
  const Bytes zeros(16, 0);
  uint32_t ulRetry = 0;
  // The first round clears the login and the second closes. Closing has to come last, since the
  // second round verifies the PIN again on the same object.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(pApp->VerifyPIN(USER_TYPE, kUserPin, &ulRetry), QVR_OK);
    // Without a non-zero cipher here, the comparison with zeros after the wipe would prove
    // nothing.
    ASSERT_NE(pApp->Cipher(), zeros);
    ASSERT_EQ(pApp->CipherLen(), 8u);
    if (round == 0) {
      ASSERT_EQ(pApp->ClearSecureState(), QVR_OK);
      EXPECT_EQ(pApp->GetLoginType(), SKEY_LOGIN_NONE);
    } else {
      ASSERT_EQ(pApp->Close(), QVR_OK);
      EXPECT_FALSE(pApp->IsOpen());
    }
    EXPECT_FALSE(pApp->IsUserLogin());
    EXPECT_EQ(pApp->Cipher(), zeros);
    EXPECT_EQ(pApp->CipherLen(), 0u);
    EXPECT_EQ(pApp->PinLen(), 0u);
  }
}

// The commands of a switch by the shared record's current DF, the device
// type and the login, and the current DF recorded afterwards.
TEST_F(SKeyApplicationTest, SwitchSendsOnlyWhatTheCurrentDFNeeds) {
  const uint16_t wApp = SKEY_FIRST_APP_DF;
  const char* const kSelectMF = "00A40000023F00";
  const char* const kSelectApp = "00A40000024F02";
  const char* const kCurrentDF = "80A6";
  const char* const kChallenge = "0084";
  const char* const kVerify = "0420";
  struct SCase {
    const char* szWhat;
    uint32_t dwType;
    // Kept apart from wCardDF so that the two can disagree, which shows whether a switch trusts
    // the record or asks the card.
    uint16_t wCached;     // the shared record's DF (HID)
    uint16_t wCardDF;     // made current on the card first
    const char* szLogin;  // "", "user", "admin"
    uint32_t bForce;
    std::vector<const char*> commands;
  };
  // An unforced HID switch goes by the record: nothing to send if it names the application, one
  // selection from the MF or from 0, and the MF first from anything else. PC/SC and forced
  // switches ask the card with 80A6 instead, so "PC/SC, current" sends only that although the
  // record says 3F00. The user PIN is verified again only in the unforced PC/SC case where the
  // application had to be selected and the user logged in last.
  const SCase cases[] = {
      {"HID, already current", QV_DEV_TYPE_HID, wApp, wApp, "", 0, {}},
      {"HID, MF current", QV_DEV_TYPE_HID, 0x3F00, 0x3F00, "", 0, {kSelectApp}},
      {"HID, no DF recorded", QV_DEV_TYPE_HID, 0x0000, 0x3F00, "", 0, {kSelectApp}},
      {"HID, another application", QV_DEV_TYPE_HID, 0x4F03, 0x3F00, "", 0, {kSelectMF, kSelectApp}},
      {"HID, unknown after a raw command", QV_DEV_TYPE_HID, SKEY_CURRENT_DF_UNKNOWN, 0x3F00, "", 0,
       {kSelectMF, kSelectApp}},
      {"HID, forced and current", QV_DEV_TYPE_HID, 0x3F00, wApp, "", 1, {kCurrentDF}},
      {"HID, user login, no re-verify", QV_DEV_TYPE_HID, 0x3F00, 0x3F00, "user", 0, {kSelectApp}},
      {"PC/SC, current", QV_DEV_TYPE_CCID, 0x3F00, wApp, "user", 0, {kCurrentDF}},
      {"PC/SC, MF current", QV_DEV_TYPE_CCID, wApp, 0x3F00, "", 0, {kCurrentDF, kSelectApp}},
      {"PC/SC, user login", QV_DEV_TYPE_CCID, wApp, 0x3F00, "user", 0, {kCurrentDF, kSelectApp, kChallenge, kVerify}},
      {"PC/SC, admin last", QV_DEV_TYPE_CCID, wApp, 0x3F00, "admin", 0, {kCurrentDF, kSelectApp}},
      {"PC/SC, forced with a user login", QV_DEV_TYPE_CCID, wApp, 0x3F00, "user", 1, {kCurrentDF, kSelectApp}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // A new object for each case, so no login or kept PIN carries over from the case before.
    CSKeyApplicationPtr pApp = MakeRef<CSKeyApplication>(m_device.Get(), "APP1", wApp, SECURE_USER_ACCOUNT, false);
    uint32_t ulRetry = 0;
    m_pDev->SetDevType(QV_DEV_TYPE_HID);
    // Forced, so the preparation asks the card for its DF and does not depend on the record.
    ASSERT_EQ(pApp->SwitchToCurrent(0, 1), QVR_OK);
    if (std::string(c.szLogin) == "user") {
      ASSERT_EQ(pApp->VerifyPIN(USER_TYPE, kUserPin, &ulRetry), QVR_OK);
    }
    if (std::string(c.szLogin) == "admin") {
      // The user logs in first, so the admin's is the last login recorded; this case then expects
      // no second verification of the user PIN.
      ASSERT_EQ(pApp->VerifyPIN(USER_TYPE, kUserPin, &ulRetry), QVR_OK);
      ASSERT_EQ(pApp->VerifyPIN(ADMIN_TYPE, kAdminPin, &ulRetry), QVR_OK);
    }
    // Selecting another DF drops the user login on the card while pApp still records it, the state
    // in which a PC/SC switch has to verify again.
    if (c.wCardDF != wApp) {
      ASSERT_EQ(m_pDev->SelectFile(c.wCardDF), QVR_OK);
    }
    // Set after the preparation, because the switch above records wApp and would overwrite it.
    SetCachedCurrentDF(c.wCached);
    m_pDev->SetDevType(c.dwType);
    m_card.ClearTrace();
    ASSERT_EQ(pApp->SwitchToCurrent(0, c.bForce), QVR_OK);
    const std::vector<Bytes> sent = CommandsWithoutSN();
    // Fatal on a mismatch, because the loop below indexes the expected commands by the number
    // sent.
    ASSERT_EQ(sent.size(), c.commands.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(devtest::StartsWith(sent[i], c.commands[i])) << i;
    EXPECT_EQ(CachedCurrentDF(), wApp);
  }
}

TEST_F(SKeyApplicationTest, FailedSelectionsAnswerApplicationNotExists) {
  const uint16_t wApp = SKEY_FIRST_APP_DF;
  // The MF does not select: the record says MF, so the next switch selects
  // the application directly.
  SetCachedCurrentDF(0x4F03);
  // The record names another application, so the switch starts with the MF and meets this answer.
  m_card.AddInjection(Answer("00A40000023F00", 0x6A82));
  EXPECT_EQ(m_app->SwitchToCurrent(0, 0), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(CachedCurrentDF(), 0x3F00);
  m_card.ClearTrace();
  ASSERT_EQ(m_app->SwitchToCurrent(0, 0), QVR_OK);
  // With the MF recorded, the second switch sends a single command, the application's selection.
  ASSERT_EQ(CommandsWithoutSN().size(), 1u);
  EXPECT_TRUE(devtest::StartsWith(CommandsWithoutSN()[0], "00A40000024F02"));
  EXPECT_EQ(CachedCurrentDF(), wApp);

  // An application DF that is not on the card, and a card that cannot say
  // its current DF.
  CSKeyApplicationPtr pGone = MakeRef<CSKeyApplication>(m_device.Get(), "GONE", 0x4F07, SECURE_USER_ACCOUNT, false);
  EXPECT_EQ(pGone->SwitchToCurrent(0, 0), SAR_APPLICATION_NOT_EXISTS);
  // A forced switch asks the card for its current DF first, and a failure there gives the same
  // result as a selection that fails.
  m_card.AddInjection(Answer("80A6", 0x6F00));
  EXPECT_EQ(pGone->SwitchToCurrent(0, 1), SAR_APPLICATION_NOT_EXISTS);
  pGone->Close();
  m_card.ClearTrace();
  // A closed object refuses before anything is sent, hence the empty trace.
  EXPECT_EQ(pGone->SwitchToCurrent(0, 0), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
