// The access-control and application exports against a virtual token: the
// card's table after each change, PIN answers, the login of two processes
// and the arguments refused before any command.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"
#include "device/Device.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/SKFApplicationTest.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/KeyObjectManager.h"
#include "skf/runtime/LibraryRuntime.h"
#include "skf/runtime/ShortDevNameManager.h"
#include "support/Child.h"
#include "support/HexBytes.h"
#include "support/Rendezvous.h"
#include "support/SKFTokenTest.h"
#include "support/TempSettings.h"

namespace {

using namespace skfapp;

// Follows one table through its whole life: eight creates fill it, two more are refused, slot 2 is
// deleted and then taken again. After the changes the card's bytes are compared with the cached
// copy, because a stale cache would mislead later exports.
TEST_F(SKFApplicationTest, TheTableAfterCreateDeleteAndRecreate) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  // A fresh table is all zeros, while a deleted entry is all FF; a create accepts either as a free
  // slot.
  ASSERT_EQ(CardTable(), Bytes(SKEY_APP_TABLE_SIZE, 0));
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("APP" + std::to_string(i));
    // The first application gets different rights from the other seven, so that both encodings can
    // be checked in the table below.
    HAPPLICATION hApp = Create(names.back().c_str(), 6, i == 0 ? SECURE_ANYONE_ACCOUNT : SECURE_USER_ACCOUNT);
    ASSERT_NE(hApp, nullptr);
    // The new DF is current and recorded: the next export selects nothing.
    EXPECT_EQ(CachedCurrentDF(), 0x4F02 + i);
    // CLA 00 with INS A4 is SELECT. The PIN query must leave this count unchanged, since slot i's
    // DF, 0x4F02 + i, is already current.
    const long selects = Count(0x00, 0xA4);
    ULONG ulMax = 0, ulLeft = 0;
    BOOL bDefault = FALSE;
    ASSERT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
    EXPECT_EQ(Count(0x00, 0xA4), selects);
    ASSERT_EQ(SKF_CloseApplication(hApp), SAR_OK);
  }
  const Bytes table = CardTable();
  // The name fills the first 32 bytes, zero-padded here because the slot was zero before. Bytes 32
  // to 35 are left out of the comparison.
  Bytes entry0(table.begin(), table.begin() + SKEY_APP_ENTRY_SIZE);
  EXPECT_EQ(Bytes(entry0.begin(), entry0.begin() + 32),
            qvtest::HexBytes("41505030" "00000000000000000000000000000000000000000000000000000000"));
  EXPECT_EQ(Bytes(entry0.begin() + 36, entry0.end()), qvtest::HexBytes("FF000000FF000000"));
  // The rights stand at offset 40 of an entry, low byte first: 10 00 00 00 for the user account in
  // entry 1, against FF 00 00 00 for anyone in entry 0.
  EXPECT_EQ(Bytes(table.begin() + SKEY_APP_ENTRY_SIZE + 40, table.begin() + SKEY_APP_ENTRY_SIZE + 44),
            qvtest::HexBytes("10000000"));
  EXPECT_EQ(CachedTable(), table);
  EXPECT_EQ(ListApplications(m_hDev), names);

  // A ninth, and a name in use: refused before the table is written.
  const long writes = Count(0x00, 0xD6);
  // Starts null so that the check after both calls shows that neither refusal handed out a handle.
  HAPPLICATION hApp = nullptr;
  EXPECT_EQ(SKF_CreateApplication(m_hDev, const_cast<char*>("NINTH"), const_cast<char*>(kAdminPin), 5,
                                  const_cast<char*>(kUserPin), 5, SECURE_USER_ACCOUNT, &hApp),
            SAR_NO_ROOM);
  // The table is still full at this point, so this answer also shows that a name in use is
  // reported ahead of the lack of room.
  EXPECT_EQ(SKF_CreateApplication(m_hDev, const_cast<char*>("APP3"), const_cast<char*>(kAdminPin), 5,
                                  const_cast<char*>(kUserPin), 5, SECURE_USER_ACCOUNT, &hApp),
            SAR_APPLICATION_EXISTS);
  EXPECT_EQ(hApp, nullptr);
  // INS D6 is UPDATE BINARY; an equal count means that the table was not even rewritten with the
  // same bytes.
  EXPECT_EQ(Count(0x00, 0xD6), writes);
  EXPECT_EQ(CardTable(), table);

  ASSERT_EQ(SKF_DeleteApplication(m_hDev, const_cast<char*>("APP2")), SAR_OK);
  Bytes freed = table;
  // Deleting blanks the slot in place and moves nothing. Later entries have to keep their index,
  // because an application's DF follows from it.
  std::fill(freed.begin() + 2 * SKEY_APP_ENTRY_SIZE, freed.begin() + 3 * SKEY_APP_ENTRY_SIZE, uint8_t{0xFF});
  EXPECT_EQ(CardTable(), freed);
  EXPECT_EQ(CachedTable(), freed);
  // 3F00 is the master file: the deleted DF can no longer be current, and the record must not go
  // on naming it.
  EXPECT_EQ(CachedCurrentDF(), 0x3F00);
  hApp = Create("AGAIN");
  ASSERT_NE(hApp, nullptr);
  // The first free slot is index 2, so the DF is 0x4F02 + 2 = 0x4F04, the one APP2 had.
  EXPECT_EQ(CachedCurrentDF(), 0x4F04);
  const Bytes again = CardTable();
  // "AGAIN" and its terminator, then FF left from the deletion. Creating writes over just the
  // name's own bytes in this field, so a reader must stop at the terminator and not count on zero
  // padding.
  EXPECT_EQ(Bytes(again.begin() + 2 * SKEY_APP_ENTRY_SIZE, again.begin() + 2 * SKEY_APP_ENTRY_SIZE + 8),
            qvtest::HexBytes("414741494E00FFFF"));
  EXPECT_EQ(CachedTable(), again);
  // The list follows the slots and not the order of creation, so the new name takes the third
  // place.
  names[2] = "AGAIN";
  EXPECT_EQ(ListApplications(m_hDev), names);
  EXPECT_EQ(SKF_DeleteApplication(m_hDev, const_cast<char*>("APP2")), SAR_APPLICATION_NOT_EXISTS);
  HAPPLICATION hNone = nullptr;
  EXPECT_EQ(SKF_OpenApplication(m_hDev, const_cast<char*>("APP2"), &hNone), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(hNone, nullptr);
}

// Covers the two-call pattern of the list export, the independence of handles opened on one name,
// and the limits of retry counts and name length.
TEST_F(SKFApplicationTest, EnumSizeQueryShortBufferAndTwoOpensOfOneName) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  ULONG ulSize = 0;
  ASSERT_EQ(SKF_EnumApplication(m_hDev, nullptr, &ulSize), SAR_OK);
  // An empty list still needs one byte, the NUL that ends it.
  EXPECT_EQ(ulSize, 1u);
  ASSERT_NE(Create("A"), nullptr);
  ASSERT_NE(Create("BC"), nullptr);
  ASSERT_EQ(SKF_EnumApplication(m_hDev, nullptr, &ulSize), SAR_OK);
  // "A" with its NUL takes 2 bytes, "BC" with its NUL takes 3, and the closing NUL 1.
  EXPECT_EQ(ulSize, 6u);
  char list[8];
  memset(list, 'x', sizeof(list));
  // One byte less than needed. The size comes back as it was given, so a caller learns the
  // required size through a null buffer and not from this failure.
  ULONG ulShort = 5;
  EXPECT_EQ(SKF_EnumApplication(m_hDev, list, &ulShort), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulShort, 5u);
  ulSize = sizeof(list);
  ASSERT_EQ(SKF_EnumApplication(m_hDev, list, &ulSize), SAR_OK);
  EXPECT_EQ(ulSize, 6u);
  // The explicit length is needed on the expected side: built from the literal alone, the string
  // would stop at the first NUL.
  EXPECT_EQ(std::string(list, 6), std::string("A\0BC\0\0", 6));

  HAPPLICATION h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(SKF_OpenApplication(m_hDev, const_cast<char*>("BC"), &h1), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(m_hDev, const_cast<char*>("BC"), &h2), SAR_OK);
  // Each open makes a handle of its own. Closing the first must leave the second usable, while the
  // closed one is refused from then on, even by a second close.
  EXPECT_NE(h1, h2);
  EXPECT_EQ(SKF_CloseApplication(h1), SAR_OK);
  ULONG ulMax = 0, ulLeft = 0;
  BOOL bDefault = FALSE;
  EXPECT_EQ(SKF_GetPINInfo(h2, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
  EXPECT_EQ(SKF_GetPINInfo(h1, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseApplication(h1), SAR_INVALIDHANDLEERR);

  // Retry counts above 15 are taken as 15; none at all the token refuses,
  // and nothing of that application is left.
  HAPPLICATION hApp = nullptr;
  ASSERT_EQ(SKF_CreateApplication(m_hDev, const_cast<char*>("MANY"), const_cast<char*>(kAdminPin), 20,
                                  const_cast<char*>(kUserPin), 20, SECURE_ANYONE_ACCOUNT, &hApp),
            SAR_OK);
  // Both counts were given as 20, so each PIN type is asked for its own maximum.
  for (const ULONG ulType : {static_cast<ULONG>(ADMIN_TYPE), static_cast<ULONG>(USER_TYPE)}) {
    ASSERT_EQ(SKF_GetPINInfo(hApp, ulType, &ulMax, &ulLeft, &bDefault), SAR_OK);
    EXPECT_EQ(ulMax, 15u);
  }
  EXPECT_EQ(SKF_CreateApplication(m_hDev, const_cast<char*>("NONE"), const_cast<char*>(kAdminPin), 5,
                                  const_cast<char*>(kUserPin), 0, SECURE_ANYONE_ACCOUNT, &hApp),
            SAR_INVALIDPARAMERR);
  // The failed create must not show in the list, and the three earlier applications keep their
  // places.
  EXPECT_EQ(ListApplications(m_hDev), (std::vector<std::string>{"A", "BC", "MANY"}));
  const Bytes table = CardTable();
  // A, BC and MANY hold slots 0 to 2, so the failed create was given slot 3. It reads FF and not
  // the zeros of a fresh table: undoing a create leaves the same mark as a deletion.
  EXPECT_EQ(Bytes(table.begin() + 3 * SKEY_APP_ENTRY_SIZE, table.begin() + 4 * SKEY_APP_ENTRY_SIZE),
            Bytes(SKEY_APP_ENTRY_SIZE, 0xFF));
  // The longest name that fits: 31 characters and a terminator fill the 32-byte field. A name of
  // 32 is refused in RefusedArgumentsSendNothing.
  const std::string name31(31, 'N');
  EXPECT_NE(Create(name31.c_str()), nullptr);
}

// The answers of the PIN exports, one step after the other on one
// application (user tries 3, admin tries 5).
TEST_F(SKFApplicationTest, PinAnswersThroughTheExports) {
  // The steps form one sequence: each expected count depends on the tries that earlier steps used
  // up or restored, so a step cannot be moved or dropped without working out those after it again.
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hApp = Create("PINS", 3);
  ASSERT_NE(hApp, nullptr);
  enum EOp { kVerify, kChange, kUnblock, kInfo };
  // One call and what it must answer. The op decides which export runs and which of the two PIN
  // fields it takes.
  struct SStep {
    const char* szWhat;
    EOp op;
    ULONG ulType;
    const char* szPin;  // verify: the PIN; change: the old; unblock: the admin PIN
    const char* szNew;  // change, unblock
    ULONG ulResult;
    // For the other ops this is the count the export writes, or kUnwritten where it must leave the
    // output alone.
    ULONG ulRetry;  // info: the tries left
    BOOL bDefault;  // info
  };
  // Three wrong user PINs take the count from 3 to 0, and then even the right PIN is refused. The
  // locked PIN still counts as default, since its value has not changed. Unblocking reports the
  // admin PIN's tries, 4 after the wrong one and 5 after the right one, and also brings the user's
  // count back to 3. A successful verify or change restores its own PIN's count to the full value.
  const SStep steps[] = {
      {"fresh user PIN", kInfo, USER_TYPE, nullptr, nullptr, SAR_OK, 3, TRUE},
      {"wrong user PIN", kVerify, USER_TYPE, "00000000", nullptr, SAR_PIN_INCORRECT, 2, FALSE},
      {"wrong again", kVerify, USER_TYPE, "00000000", nullptr, SAR_PIN_INCORRECT, 1, FALSE},
      {"last try", kVerify, USER_TYPE, "00000000", nullptr, SAR_PIN_LOCKED, 0, FALSE},
      {"right but locked", kVerify, USER_TYPE, kUserPin, nullptr, SAR_PIN_LOCKED, 0, FALSE},
      {"locked", kInfo, USER_TYPE, nullptr, nullptr, SAR_OK, 0, TRUE},
      {"unblock, wrong admin PIN", kUnblock, 0, "00000000", "22222222", SAR_PIN_INCORRECT, 4, FALSE},
      {"unblock", kUnblock, 0, kAdminPin, "22222222", SAR_OK, 5, FALSE},
      {"the new user PIN", kVerify, USER_TYPE, "22222222", nullptr, SAR_OK, 3, FALSE},
      {"change, wrong old PIN", kChange, USER_TYPE, "00000000", "33333333", SAR_PIN_INCORRECT, 2, FALSE},
      {"change", kChange, USER_TYPE, "22222222", "33333333", SAR_OK, 3, FALSE},
      {"changed user PIN", kInfo, USER_TYPE, nullptr, nullptr, SAR_OK, 3, FALSE},
      {"admin PIN", kVerify, ADMIN_TYPE, kAdminPin, nullptr, SAR_OK, 5, FALSE},
      {"wrong admin PIN", kVerify, ADMIN_TYPE, "00000000", nullptr, SAR_PIN_INCORRECT, 4, FALSE},
      {"verify, PIN type 2", kVerify, 2, kUserPin, nullptr, SAR_USER_TYPE_INVALID, kUnwritten, FALSE},
      {"change, PIN type 2", kChange, 2, kUserPin, "44444444", SAR_USER_TYPE_INVALID, kUnwritten, FALSE},
      {"info, PIN type 2", kInfo, 2, nullptr, nullptr, SAR_USER_TYPE_INVALID, kUnwritten, FALSE},
  };
  for (const SStep& s : steps) {
    SCOPED_TRACE(s.szWhat);
    // Both counts start from the marker, so that an output left alone can be told from one set to
    // 0.
    ULONG ulRetry = kUnwritten;
    ULONG ulMax = kUnwritten;
    BOOL bDefault = FALSE;
    ULONG ulResult = SAR_OK;
    switch (s.op) {
      case kVerify: ulResult = SKF_VerifyPIN(hApp, s.ulType, const_cast<char*>(s.szPin), &ulRetry); break;
      case kChange:
        ulResult = SKF_ChangePIN(hApp, s.ulType, const_cast<char*>(s.szPin), const_cast<char*>(s.szNew), &ulRetry);
        break;
      case kUnblock:
        ulResult = SKF_UnblockPIN(hApp, const_cast<char*>(s.szPin), const_cast<char*>(s.szNew), &ulRetry);
        break;
      // The tries left go into ulRetry, so the check after the switch serves this op as well.
      case kInfo: ulResult = SKF_GetPINInfo(hApp, s.ulType, &ulMax, &ulRetry, &bDefault); break;
    }
    EXPECT_EQ(ulResult, s.ulResult);
    EXPECT_EQ(ulRetry, s.ulRetry);
    // The maximum stays at the 3 given on creation, however many tries are left. After a refused
    // query these outputs are not compared.
    if (s.op == kInfo && ulResult == SAR_OK) {
      EXPECT_EQ(ulMax, 3u);
      EXPECT_EQ(bDefault, s.bDefault);
    }
  }
  EXPECT_EQ(SKF_ClearSecureState(hApp), SAR_OK);

  // The application deleted through another handle: its DF cannot be made
  // current any more.
  ASSERT_EQ(SKF_DeleteApplication(m_hDev, const_cast<char*>("PINS")), SAR_OK);
  ULONG ulRetry = kUnwritten;
  // The handle still names a live object, hence "application not exists" and not "invalid handle".
  // The call fails before the PIN is compared, so the count stays unwritten, and closing the
  // handle still works.
  EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, const_cast<char*>(kUserPin), &ulRetry), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(ulRetry, kUnwritten);
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
}

// Opens args[1] on the token args[0] while the test process holds a user
// login of the same application: the login is the other process's. Then
// verifies itself, says so (file args[3]/verified), and once the other
// process cleared the security state (args[3]/cleared) finds itself logged
// out, and the card refuses the user-only file args[4] (hex fid).
QV_TEST_CHILD(SKFLoginPeer) {
  // The child attaches the library for itself and detaches it at the end. Each failing step
  // returns its own number from 10 to 19, which tells the parent how far it came.
  LibraryAttach();
  DEVHANDLE hDev = nullptr;
  HAPPLICATION hApp = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(args[0].c_str()), &hDev) != SAR_OK) return 10;
  if (SKF_OpenApplication(hDev, const_cast<char*>(args[1].c_str()), &hApp) != SAR_OK) return 11;
  CRefPtr<CSKeyApplication> pApp;
  // Looks up the object behind the handle, so that its view of the login can be asked for
  // directly, without a PIN command.
  if (!CKeyObjectManager::GetInstance()->GetObject(SKFHandleKey(hApp), &pApp)) return 12;
  // The parent has already verified the PIN at this point, so a login record shared between
  // processes would show up here.
  if (pApp->CheckOperationRights(SECURE_USER_ACCOUNT) != SAR_USER_NOT_LOGGED_IN) return 13;
  ULONG ulRetry = 0;
  if (SKF_VerifyPIN(hApp, USER_TYPE, const_cast<char*>(args[2].c_str()), &ulRetry) != SAR_OK) return 14;
  if (pApp->CheckOperationRights(SECURE_USER_ACCOUNT) != QVR_OK) return 15;
  qvtest::TouchFile(args[3] + "/verified");
  if (!qvtest::WaitForFile(args[3] + "/cleared", 20000)) return 16;
  // This process cleared nothing itself: its login must have been dropped because the parent
  // cleared the state on the same token.
  if (pApp->CheckOperationRights(SECURE_USER_ACCOUNT) != SAR_USER_NOT_LOGGED_IN) return 17;
  const uint16_t wFid = static_cast<uint16_t>(std::stoul(args[4], nullptr, 16));
  // SELECT by file identifier, high byte first: 5E01 is sent as 5E 01.
  const Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<uint8_t>(wFid >> 8), static_cast<uint8_t>(wFid)};
  // Selecting must succeed, so that the refusal of the next command comes from the access rule and
  // not from a missing file.
  if (SW(Transmit(hDev, select)) != 0x9000) return 18;
  // READ BINARY of 8 bytes at offset 0. 6982 means that the security status is not satisfied, so
  // the card too has forgotten the login.
  if (SW(Transmit(hDev, {0x00, 0xB0, 0x00, 0x00, 0x08})) != 0x6982) return 19;
  // Gives the reference back before the handle is closed and the library detached; left to the end
  // of the scope, it would be released after both.
  pApp.Reset();
  SKF_CloseApplication(hApp);
  SKF_DisConnectDev(hDev);
  LibraryDetach();
  return 0;
}

// Two processes take turns through marker files: the parent logs in and starts the child, the
// child verifies and writes "verified", the parent clears the state and writes "cleared", and the
// child checks that it is logged out.
TEST_F(SKFApplicationTest, LoginsBelongToTheirProcessAndAClearReachesTheOther) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hApp = Create("SHARED");
  ASSERT_NE(hApp, nullptr);
  // A file only a user login reads, made past the library, and a token
  // handle of the test's own to read it with; both before the login, since
  // a DF selection would drop it.
  constexpr uint16_t kFid = 0x5E01;
  IDevice* pRaw = nullptr;
  ASSERT_EQ(IDevice::CreateIDevice(m_path.c_str(), 0, 0, &pRaw), QVR_OK);
  // SHARED is the first application on the token, so its DF is 0x4F02; the file has to be created
  // inside it.
  ASSERT_EQ(pRaw->SelectFile(0x4F02), QVR_OK);
  // 0x44 is the access value ConvertOperationRights gives for rights 0x10, the user account, and
  // 0xF0 the one for 0xFF, anyone. Reading is the operation bound to 0x44, as the two reads below
  // show.
  ASSERT_EQ(pRaw->CreateFile(1, kFid, 16, 0x44, 0xF0, 0), QVR_OK);
  ULONG ulRetry = 0;
  // Has to come before the child starts, whose first check is that this login is not taken for its
  // own.
  ASSERT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, const_cast<char*>(kUserPin), &ulRetry), SAR_OK);

  qvtest::TempDir dir;
  // The order is the child's args[0] to args[4]. The last one is kFid written in hex and has to
  // change with it.
  const pid_t pid = qvtest::SpawnChild("SKFLoginPeer", {m_path, "SHARED", kUserPin, dir.Path(), "5E01"});
  ASSERT_TRUE(qvtest::WaitForFile(dir.Path() + "/verified", 20000));
  uint8_t abData[8];
  uint32_t ulLen = sizeof(abData);
  EXPECT_EQ(pRaw->ReadFile(kFid, 0, abData, &ulLen, 1), QVR_OK);  // logged in on the card
  // Sits between two reads of the same file, so the change from success to 6982 can be put down to
  // this call.
  ASSERT_EQ(SKF_ClearSecureState(hApp), SAR_OK);
  // The length is both input and output, so it is set again before the second read.
  ulLen = sizeof(abData);
  // The raw device reports the card's status word itself, not a SAR code.
  EXPECT_EQ(pRaw->ReadFile(kFid, 0, abData, &ulLen, 1), QvCardStatus(0x6982));
  // Written after the clear: sent earlier, the child could check its login while it was still
  // valid.
  qvtest::TouchFile(dir.Path() + "/cleared");
  // Zero means that every step of the child passed; another value is the number of the step that
  // failed.
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
  pRaw->Release();
}

// Every export of the two groups with an argument it refuses: the answer,
// and not one command to the token.
TEST_F(SKFApplicationTest, RefusedArgumentsSendNothing) {
  // The handles are prepared first, as opening and connecting do talk to the token. From the case
  // table on, each call is watched for commands.
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hApp = Create("ARGS");
  ASSERT_NE(hApp, nullptr);
  // A handle that was valid and then closed, unlike a null one, gets past a plain null check and
  // has to be caught by the lookup.
  HAPPLICATION hClosed = nullptr;
  ASSERT_EQ(SKF_OpenApplication(m_hDev, const_cast<char*>("ARGS"), &hClosed), SAR_OK);
  ASSERT_EQ(SKF_CloseApplication(hClosed), SAR_OK);
  // The same for devices: a second connection to the token, closed again, while m_hDev stays
  // connected.
  DEVHANDLE hGone = nullptr;
  ASSERT_EQ(SKF_ConnectDev(m_path.data(), &hGone), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(hGone), SAR_OK);

  char* const pin = const_cast<char*>(kUserPin);
  char* const pin5 = const_cast<char*>("12345");
  char* const pin17 = const_cast<char*>("12345678901234567");
  char* const name = const_cast<char*>("ARGS");
  // Has to live as long as the cases do, since name32 points into it. At 32 characters it is one
  // longer than the longest name accepted.
  const std::string long32(32, 'L');
  char* const name32 = const_cast<char*>(long32.c_str());
  BYTE abKey[32] = {};
  ULONG ulRetry = 0, ulMax = 0, ulLeft = 0, ulSize = 0;
  BOOL bDefault = FALSE;
  HAPPLICATION hOut = nullptr;
  DEVHANDLE hDev = m_hDev;
  struct SCase {
    const char* szWhat;
    // Holds the call back until the loop runs it under the command watch; called while the table
    // is built, it would go unobserved.
    std::function<ULONG()> call;
    ULONG ulResult;
  };
  // Besides single bad arguments, some cases fix which check comes first. A PIN of 5 outranks a
  // stale device handle in CreateApplication and a null count in UnblockPIN, and a name of 32
  // outranks a null handle. VerifyPIN stands apart: a null handle is an invalid parameter there,
  // while the other exports call it an invalid handle. The last three cases pass a live handle of
  // the wrong kind.
  const SCase cases[] = {
      {"ChangeDevAuthKey null handle", [&] { return SKF_ChangeDevAuthKey(nullptr, abKey, 16); }, SAR_INVALIDHANDLEERR},
      {"ChangeDevAuthKey stale handle", [&] { return SKF_ChangeDevAuthKey(hGone, abKey, 16); }, SAR_INVALIDHANDLEERR},
      {"ChangeDevAuthKey null key", [&] { return SKF_ChangeDevAuthKey(hDev, nullptr, 16); }, SAR_INVALIDPARAMERR},
      {"ChangeDevAuthKey 15 bytes", [&] { return SKF_ChangeDevAuthKey(hDev, abKey, 15); }, SAR_INVALIDPARAMERR},
      {"ChangeDevAuthKey 17 bytes", [&] { return SKF_ChangeDevAuthKey(hDev, abKey, 17); }, SAR_INVALIDPARAMERR},
      {"DevAuth null handle", [&] { return SKF_DevAuth(nullptr, abKey, 16); }, SAR_INVALIDHANDLEERR},
      {"DevAuth stale handle", [&] { return SKF_DevAuth(hGone, abKey, 16); }, SAR_INVALIDHANDLEERR},
      {"DevAuth null data", [&] { return SKF_DevAuth(hDev, nullptr, 16); }, SAR_INVALIDPARAMERR},
      {"DevAuth 7 bytes", [&] { return SKF_DevAuth(hDev, abKey, 7); }, SAR_INVALIDPARAMERR},
      {"DevAuth 33 bytes", [&] { return SKF_DevAuth(hDev, abKey, 33); }, SAR_INVALIDPARAMERR},
      {"ChangePIN null handle", [&] { return SKF_ChangePIN(nullptr, USER_TYPE, pin, pin, &ulRetry); }, SAR_INVALIDHANDLEERR},
      {"ChangePIN stale handle", [&] { return SKF_ChangePIN(hClosed, USER_TYPE, pin, pin, &ulRetry); }, SAR_INVALIDHANDLEERR},
      {"ChangePIN null old", [&] { return SKF_ChangePIN(hApp, USER_TYPE, nullptr, pin, &ulRetry); }, SAR_INVALIDPARAMERR},
      {"ChangePIN null new", [&] { return SKF_ChangePIN(hApp, USER_TYPE, pin, nullptr, &ulRetry); }, SAR_INVALIDPARAMERR},
      {"ChangePIN null count", [&] { return SKF_ChangePIN(hApp, USER_TYPE, pin, pin, nullptr); }, SAR_INVALIDPARAMERR},
      {"ChangePIN old of 5", [&] { return SKF_ChangePIN(hApp, USER_TYPE, pin5, pin, &ulRetry); }, SAR_PIN_LEN_RANGE},
      {"ChangePIN new of 17", [&] { return SKF_ChangePIN(hApp, USER_TYPE, pin, pin17, &ulRetry); }, SAR_PIN_LEN_RANGE},
      {"GetPINInfo null handle",
       [&] { return SKF_GetPINInfo(nullptr, USER_TYPE, &ulMax, &ulLeft, &bDefault); }, SAR_INVALIDHANDLEERR},
      {"GetPINInfo stale handle",
       [&] { return SKF_GetPINInfo(hClosed, USER_TYPE, &ulMax, &ulLeft, &bDefault); }, SAR_INVALIDHANDLEERR},
      {"GetPINInfo null max", [&] { return SKF_GetPINInfo(hApp, USER_TYPE, nullptr, &ulLeft, &bDefault); },
       SAR_INVALIDPARAMERR},
      {"GetPINInfo null left", [&] { return SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, nullptr, &bDefault); },
       SAR_INVALIDPARAMERR},
      {"GetPINInfo null default", [&] { return SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, nullptr); },
       SAR_INVALIDPARAMERR},
      {"VerifyPIN null handle", [&] { return SKF_VerifyPIN(nullptr, USER_TYPE, pin, &ulRetry); }, SAR_INVALIDPARAMERR},
      {"VerifyPIN stale handle", [&] { return SKF_VerifyPIN(hClosed, USER_TYPE, pin, &ulRetry); }, SAR_INVALIDHANDLEERR},
      {"VerifyPIN null PIN", [&] { return SKF_VerifyPIN(hApp, USER_TYPE, nullptr, &ulRetry); }, SAR_INVALIDPARAMERR},
      {"VerifyPIN null count", [&] { return SKF_VerifyPIN(hApp, USER_TYPE, pin, nullptr); }, SAR_INVALIDPARAMERR},
      {"VerifyPIN of 5", [&] { return SKF_VerifyPIN(hApp, USER_TYPE, pin5, &ulRetry); }, SAR_PIN_LEN_RANGE},
      {"VerifyPIN of 17", [&] { return SKF_VerifyPIN(hApp, USER_TYPE, pin17, &ulRetry); }, SAR_PIN_LEN_RANGE},
      {"UnblockPIN null handle", [&] { return SKF_UnblockPIN(nullptr, pin, pin, &ulRetry); }, SAR_INVALIDHANDLEERR},
      {"UnblockPIN stale handle", [&] { return SKF_UnblockPIN(hClosed, pin, pin, &ulRetry); }, SAR_INVALIDHANDLEERR},
      {"UnblockPIN null admin PIN", [&] { return SKF_UnblockPIN(hApp, nullptr, pin, &ulRetry); }, SAR_INVALIDPARAMERR},
      {"UnblockPIN null new PIN", [&] { return SKF_UnblockPIN(hApp, pin, nullptr, &ulRetry); }, SAR_INVALIDPARAMERR},
      {"UnblockPIN admin of 5 before the null count", [&] { return SKF_UnblockPIN(hApp, pin5, pin, nullptr); },
       SAR_PIN_LEN_RANGE},
      {"UnblockPIN new of 17", [&] { return SKF_UnblockPIN(hApp, pin, pin17, &ulRetry); }, SAR_PIN_LEN_RANGE},
      {"UnblockPIN null count", [&] { return SKF_UnblockPIN(hApp, pin, pin, nullptr); }, SAR_INVALIDPARAMERR},
      {"ClearSecureState null handle", [&] { return SKF_ClearSecureState(nullptr); }, SAR_INVALIDHANDLEERR},
      {"ClearSecureState stale handle", [&] { return SKF_ClearSecureState(hClosed); }, SAR_INVALIDHANDLEERR},
      {"CreateApplication null handle",
       [&] { return SKF_CreateApplication(nullptr, name, pin, 5, pin, 5, 0xFF, &hOut); }, SAR_INVALIDHANDLEERR},
      {"CreateApplication stale handle",
       [&] { return SKF_CreateApplication(hGone, name, pin, 5, pin, 5, 0xFF, &hOut); }, SAR_INVALIDHANDLEERR},
      {"CreateApplication null out", [&] { return SKF_CreateApplication(hDev, name, pin, 5, pin, 5, 0xFF, nullptr); },
       SAR_INVALIDPARAMERR},
      {"CreateApplication null admin PIN",
       [&] { return SKF_CreateApplication(hDev, name, nullptr, 5, pin, 5, 0xFF, &hOut); }, SAR_INVALIDPARAMERR},
      {"CreateApplication admin PIN of 5 and a stale handle",
       [&] { return SKF_CreateApplication(hGone, name, pin5, 5, pin, 5, 0xFF, &hOut); }, SAR_PIN_LEN_RANGE},
      {"CreateApplication null user PIN",
       [&] { return SKF_CreateApplication(hDev, name, pin, 5, nullptr, 5, 0xFF, &hOut); }, SAR_INVALIDPARAMERR},
      {"CreateApplication user PIN of 17",
       [&] { return SKF_CreateApplication(hDev, name, pin, 5, pin17, 5, 0xFF, &hOut); }, SAR_PIN_LEN_RANGE},
      {"CreateApplication null name", [&] { return SKF_CreateApplication(hDev, nullptr, pin, 5, pin, 5, 0xFF, &hOut); },
       SAR_INVALIDPARAMERR},
      {"CreateApplication name of 32 and a null handle",
       [&] { return SKF_CreateApplication(nullptr, name32, pin, 5, pin, 5, 0xFF, &hOut); }, SAR_INVALIDPARAMERR},
      {"EnumApplication null handle", [&] { return SKF_EnumApplication(nullptr, nullptr, &ulSize); },
       SAR_INVALIDHANDLEERR},
      {"EnumApplication stale handle", [&] { return SKF_EnumApplication(hGone, nullptr, &ulSize); },
       SAR_INVALIDHANDLEERR},
      {"EnumApplication null size", [&] { return SKF_EnumApplication(hDev, nullptr, nullptr); }, SAR_INVALIDPARAMERR},
      {"DeleteApplication null handle", [&] { return SKF_DeleteApplication(nullptr, name); }, SAR_INVALIDHANDLEERR},
      {"DeleteApplication stale handle", [&] { return SKF_DeleteApplication(hGone, name); }, SAR_INVALIDHANDLEERR},
      {"DeleteApplication null name", [&] { return SKF_DeleteApplication(hDev, nullptr); }, SAR_INVALIDPARAMERR},
      {"DeleteApplication name of 32", [&] { return SKF_DeleteApplication(hDev, name32); }, SAR_INVALIDPARAMERR},
      {"OpenApplication null handle", [&] { return SKF_OpenApplication(nullptr, name, &hOut); }, SAR_INVALIDHANDLEERR},
      {"OpenApplication stale handle", [&] { return SKF_OpenApplication(hGone, name, &hOut); }, SAR_INVALIDHANDLEERR},
      {"OpenApplication null out", [&] { return SKF_OpenApplication(hDev, name, nullptr); }, SAR_INVALIDPARAMERR},
      {"OpenApplication null name", [&] { return SKF_OpenApplication(hDev, nullptr, &hOut); }, SAR_INVALIDPARAMERR},
      {"OpenApplication name of 32", [&] { return SKF_OpenApplication(hDev, name32, &hOut); }, SAR_INVALIDPARAMERR},
      {"CloseApplication null handle", [&] { return SKF_CloseApplication(nullptr); }, SAR_INVALIDHANDLEERR},
      {"CloseApplication stale handle", [&] { return SKF_CloseApplication(hClosed); }, SAR_INVALIDHANDLEERR},
      {"CloseApplication of a device handle", [&] { return SKF_CloseApplication(hDev); }, SAR_INVALIDHANDLEERR},
      {"VerifyPIN of a device handle", [&] { return SKF_VerifyPIN(hDev, USER_TYPE, pin, &ulRetry); },
       SAR_INVALIDHANDLEERR},
      {"DevAuth of an application handle", [&] { return SKF_DevAuth(hApp, abKey, 16); }, SAR_INVALIDHANDLEERR},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // Cleared for each case, so that a handle set by one call cannot be blamed on the next.
    hOut = nullptr;
    // Zero is the success code and no case expects it, so a call that was not made would fail the
    // comparison.
    ULONG ulResult = 0;
    EXPECT_TRUE(SendsNothing([&] { ulResult = c.call(); }));
    EXPECT_EQ(ulResult, c.ulResult);
    // Concerns the create and open cases, the ones that take hOut: a refusal must not leave a
    // handle behind. For the rest it holds trivially.
    EXPECT_EQ(hOut, nullptr);
  }
  // The application is as it was.
  EXPECT_EQ(ListApplications(m_hDev), std::vector<std::string>{"ARGS"});
  // The right PIN still works, so the refused calls neither changed it nor locked it.
  EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, pin, &ulRetry), SAR_OK);
}

}  // namespace
