// The session itself on the virtual token: its states, logins, the kept
// security officer PIN, PIN initialisation and change, and a removed token.

#include "core/session/Session.h"

#include <gtest/gtest.h>

#include <string>

#include "SessionTestKit.h"
#include "device/Device.h"
#include "support/HexBytes.h"

namespace {

using sessiontest::CSession;
using sessiontest::SessionTest;
using tokentest::kSOPIN;
using tokentest::kUserPIN;

// Drives sessions against a virtual token and compares the PKCS #11 code of each call with the
// session state it leaves. The login state belongs to the token and shows in its sessions, but the
// security officer PIN is kept only by the session that gave it, so several tests open two
// sessions. Login or SetPIN as security officer stores that PIN, InitPIN spends it on unblocking
// the card, and Logout drops it. To stage trouble, the tests go past the session: they change PINs
// on the device, force card answers or mark the token removed.
TEST_F(SessionTest, StateFollowsTheFlagsAndTheLoginState) {
  struct Case {
    bool bRW;
    uint32_t dwLogin;
    uint32_t rv;
    uint32_t state;  // after the call; a refusal leaves the last one
  };
  // The rows run in order on the same two sessions, so a refused row expects the state of the row
  // before it: {false, 2} still shows the user state that {false, 1} set. Login state 2 is
  // accepted only on the read-write session, and 3 on neither.
  const Case cases[] = {
      {false, 0, CKR_OK, CKS_RO_PUBLIC_SESSION},      {false, 1, CKR_OK, CKS_RO_USER_FUNCTIONS},
      {false, 2, CKR_ARGUMENTS_BAD, CKS_RO_USER_FUNCTIONS}, {false, 3, CKR_ARGUMENTS_BAD, CKS_RO_USER_FUNCTIONS},
      {true, 0, CKR_OK, CKS_RW_PUBLIC_SESSION},       {true, 1, CKR_OK, CKS_RW_USER_FUNCTIONS},
      {true, 2, CKR_OK, CKS_RW_SO_FUNCTIONS},         {true, 3, CKR_ARGUMENTS_BAD, CKS_RW_SO_FUNCTIONS},
  };
  ISession* pRO = nullptr;
  ISession* pRW = nullptr;
  ASSERT_EQ(ISession::CreateISession(m_pToken, &pRO), CKR_OK);
  ASSERT_EQ(ISession::CreateISession(m_pToken, &pRW), CKR_OK);
  std::unique_ptr<ISession> ro(pRO), rw(pRW);
  ASSERT_EQ(ro->Initialize(CKF_SERIAL_SESSION, nullptr, nullptr), CKR_OK);
  ASSERT_EQ(rw->Initialize(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr), CKR_OK);
  EXPECT_NE(ro->GetHandle(), 0u);
  EXPECT_NE(ro->GetHandle(), rw->GetHandle());
  EXPECT_EQ(CTokenMgr::GetInstance()->GetSession(ro->GetHandle()), ro.get());
  for (const Case& c : cases) {
    ISession& s = c.bRW ? *rw : *ro;
    EXPECT_EQ(s.SetSessionState(c.dwLogin), c.rv) << c.bRW << " " << c.dwLogin;
    EXPECT_EQ(State(s), c.state) << c.bRW << " " << c.dwLogin;
  }
  EXPECT_EQ(ISession::CreateISession(nullptr, &pRO), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(ro->GetOperationState(nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ro->SetOperationState(nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // The handle is read before the reset because the object is gone afterwards. The manager must
  // then answer null for the old number instead of a dangling pointer.
  const uint32_t h = ro->GetHandle();
  ro.reset();
  EXPECT_EQ(CTokenMgr::GetInstance()->GetSession(h), nullptr);
}

TEST_F(SessionTest, SecurityOfficerLoginLetsInitPINSetTheUserPINOnTheCard) {
  CSession* pSO = OpenSession(true);
  ASSERT_NE(pSO, nullptr);
  ASSERT_EQ(pSO->Login(CKU_SO, kSOPIN, 8), CKR_OK);
  EXPECT_EQ(State(*pSO), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(pSO->KeptPINCipherLength(), 16u);
  // The card unblocks only with the right security officer cryptogram.
  ASSERT_EQ(pSO->InitPIN("22223333", 8), CKR_OK);
  ASSERT_EQ(pSO->Logout(), CKR_OK);
  EXPECT_EQ(pSO->KeptPINCipherLength(), 0u);
  EXPECT_EQ(State(*pSO), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(pSO->InitPIN("22223333", 8), CKR_USER_NOT_LOGGED_IN);
  // The old PIN has to fail as well: a login with the new PIN alone would not show that the old
  // one was replaced.
  EXPECT_EQ(pSO->Login(CKU_USER, kUserPIN, 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(pSO->Login(CKU_USER, "22223333", 8), CKR_OK);
  EXPECT_EQ(State(*pSO), CKS_RW_USER_FUNCTIONS);
}

TEST_F(SessionTest, InitPINNeedsThePINThisSessionKept) {
  CSession* pSO = OpenSession(true);
  // Both sessions are read-write, since a security officer login is refused while a read-only
  // session exists.
  CSession* pOther = OpenSession(true);
  ASSERT_EQ(pSO->Login(CKU_SO, kSOPIN, 8), CKR_OK);
  // The other session shows the token's state, but kept nothing.
  EXPECT_EQ(State(*pOther), CKS_RW_SO_FUNCTIONS);
  // The state check passes here, so the refusal comes from the missing kept PIN and not from the
  // login state.
  EXPECT_EQ(pOther->InitPIN("22223333", 8), QVR_DATA_ERROR);
  // Lengths are checked after the state: 162 here, 257 in a public session.
  for (uint32_t ulLen : {3u, 17u}) EXPECT_EQ(pSO->InitPIN("12345678901234567", ulLen), CKR_PIN_LEN_RANGE) << ulLen;
  // A security officer PIN changed behind the session's back: the card
  // refuses the kept one, and the user PIN stays.
  ASSERT_EQ(m_pToken->GetDevice()->ChangePIN(kSOPIN, "87654321", 0), QVR_OK);
  EXPECT_NE(pSO->InitPIN("22223333", 8), CKR_OK);
  EXPECT_EQ(m_pToken->GetDevice()->VerifyPIN(kUserPIN, 1), QVR_OK);
  ASSERT_EQ(pSO->Logout(), CKR_OK);
  // CKR_PIN_LEN_RANGE is 0xA2 = 162 and CKR_USER_NOT_LOGGED_IN is 0x101 = 257; the same two
  // lengths now give the second code because the state is looked at first.
  for (uint32_t ulLen : {3u, 17u}) EXPECT_EQ(pSO->InitPIN("12345678901234567", ulLen), CKR_USER_NOT_LOGGED_IN) << ulLen;
}

TEST_F(SessionTest, TheCardsUnblockRefusalsBecomePINResults) {
  CSession* pSO = OpenSession(true);
  ASSERT_EQ(pSO->Login(CKU_SO, kSOPIN, 8), CKR_OK);
  // In 63Cx the last digit is the number of tries left: C3 and CF still have some and mean a wrong
  // PIN, C0 has none and means locked. Other status words come back wrapped by QvCardStatus.
  const struct {
    uint16_t wSW;
    uint32_t rv;
  } cases[] = {
      {0x63C3, QVR_PIN_INCORRECT},
      {0x63CF, QVR_PIN_INCORRECT},
      {0x63C0, QVR_PIN_LOCKED},
      {0x6A88, QvCardStatus(0x6A88)},
  };
  for (const auto& c : cases) {
    m_pCard->AddInjection({qvtest::HexBytes("84 24 00 01"), 1, 1, c.wSW, {}});
    EXPECT_EQ(pSO->InitPIN("22223333", 8), c.rv) << std::hex << c.wSW;
    m_pCard->ClearInjections();
  }
}

TEST_F(SessionTest, SetPINKeepsANewSecurityOfficerPINAndTheKeptPINIsChecked) {
  CSession* pRO = OpenSession(false);
  EXPECT_EQ(pRO->SetPIN(kUserPIN, 8, "99998888", 8), CKR_SESSION_READ_ONLY);
  // A bad length is reported even on a read-only session, so SetPIN checks the new length before
  // it checks for read-only.
  for (uint32_t ulLen : {3u, 17u}) {
    EXPECT_EQ(pRO->SetPIN(kUserPIN, 8, "12345678901234567", ulLen), CKR_PIN_LEN_RANGE) << ulLen;
  }
  // Left open, the read-only session would make the security officer login below fail.
  m_pToken->CloseSession(pRO);
  CSession* pSO = OpenSession(true);
  ASSERT_EQ(pSO->Login(CKU_SO, kSOPIN, 8), CKR_OK);
  const std::string sixteen = "0123456789abcdef";
  ASSERT_EQ(pSO->SetPIN(kSOPIN, 8, sixteen.c_str(), 16), CKR_OK);
  // The cipher is always longer than the PIN: 8 characters take 16 bytes and 16 take 24, one extra
  // block of 8 even when the PIN ends on a block boundary.
  EXPECT_EQ(pSO->KeptPINCipherLength(), 24u);
  char pin[17] = {};
  uint32_t ulLen = sizeof(pin);
  ASSERT_EQ(pSO->GetPIN(pin, &ulLen), CKR_OK);
  EXPECT_EQ(std::string(pin, ulLen), sixteen);
  // The new PIN is the card's: InitPIN works with what was kept.
  EXPECT_EQ(pSO->InitPIN("22223333", 8), CKR_OK);
  pSO->TamperKeptPIN();
  // The length is in and out: the call above changed it from 17 to 16, so the capacity is set
  // again.
  ulLen = sizeof(pin);
  EXPECT_EQ(pSO->GetPIN(pin, &ulLen), QVR_FAILED);
  // A security officer PIN longer than 16 bytes cannot be kept.
  EXPECT_EQ(pSO->SavePIN("12345678901234567", 17), QVR_DATA_ERROR);
}

TEST_F(SessionTest, AFailedSecurityOfficerLoginLeavesSetPINWithTheUserPIN) {
  CSession* p = OpenSession(true);
  uint32_t ulSOTries = 0;
  ASSERT_EQ(m_pToken->GetDevice()->GetPinTryCounter(&ulSOTries, 0), QVR_OK);
  EXPECT_EQ(p->Login(CKU_SO, "00000000", 8), CKR_PIN_INCORRECT);
  ASSERT_EQ(m_pToken->GetDevice()->GetPinTryCounter(&ulSOTries, 0), QVR_OK);
  // The failed login may itself cost a try, so the count to compare with is taken after it. If
  // SetPIN then tried the old PIN as the security officer's, the counter would move again.
  const uint32_t ulAfterLogin = ulSOTries;
  ASSERT_EQ(p->SetPIN(kUserPIN, 8, "44445555", 8), CKR_OK);
  ASSERT_EQ(m_pToken->GetDevice()->GetPinTryCounter(&ulSOTries, 0), QVR_OK);
  EXPECT_EQ(ulSOTries, ulAfterLogin);
  EXPECT_EQ(p->Login(CKU_USER, "44445555", 8), CKR_OK);
}

TEST_F(SessionTest, ARemovedTokenIsReportedByEveryOperation) {
  CSession* p = OpenSession(true);
  ASSERT_NE(p, nullptr);
  m_pToken->SetRemoved();
  QV_SESSION_INFO info{};
  EXPECT_EQ(p->GetSessionInfo(&info), QVR_DEVICE_REMOVED);
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  CK_MECHANISM aes{CKM_AES_ECB, nullptr, 0};
  uint32_t h = 0;
  EXPECT_EQ(p->InitPIN("12345678", 8), CKR_DEVICE_REMOVED);
  EXPECT_EQ(p->SetPIN(kUserPIN, 8, "12345678", 8), CKR_DEVICE_REMOVED);
  // The search alone answers CKR_DEVICE_ERROR; the other calls here report the removal itself.
  EXPECT_EQ(p->FindObjectsInit(nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(p->CreateObject(nullptr, 0, &h), CKR_DEVICE_REMOVED);
  // The key is null, yet the removal is what gets reported, so that check comes before any
  // complaint about the key.
  EXPECT_EQ(p->EncryptInit(&aes, nullptr), CKR_DEVICE_REMOVED);
  EXPECT_EQ(p->DigestInit(&sha1), QVR_DEVICE_REMOVED);
  EXPECT_EQ(p->SignInit(&sha1, nullptr), QVR_DEVICE_REMOVED);
  // Its close still deletes it (ASan sees the rest).
  EXPECT_EQ(m_pToken->CloseSession(p), QVR_DEVICE_REMOVED);
}

TEST_F(SessionTest, AnOpenedSessionTakesTheTokensLoginState) {
  CSession* pA = OpenSession(true);
  ASSERT_EQ(pA->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  CSession* pB = OpenSession(false);
  ASSERT_NE(pB, nullptr);
  EXPECT_EQ(State(*pA), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(pB->GetSlotID(), pA->GetSlotID());
  EXPECT_EQ(pB->GetToken(), m_pToken);
  EXPECT_EQ(pB->SwitchToCurrentApp(1), QVR_OK);
  // The logout goes through the session that never logged in and still ends the login for both,
  // each falling back to the public state of its own flags.
  ASSERT_EQ(pB->Logout(), CKR_OK);
  EXPECT_EQ(State(*pA), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(State(*pB), CKS_RO_PUBLIC_SESSION);
}

}  // namespace
