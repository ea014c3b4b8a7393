// The token object on a virtual token: creation, the removed token, the
// container and session bookkeeping, the session counts every process
// shares, the serial number and the application's files.

#include "core/token/Token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/container/Container.h"
#include "support/Child.h"
#include "support/TempSettings.h"
#include "TokenTestFixture.h"

namespace {

using namespace tokentest;

// A container that only counts its releases.
class CCountedContainer final : public CNullContainer {
 public:
  // Never deletes the object, so it can live on the stack or as a member. One release too many
  // would wrap the unsigned count from 0 to 0xFFFFFFFF, which the checks for 0 would catch.
  uint32_t Release() override { return --m_nRefs; }
  uint32_t m_nRefs = 1;
};

// Hands out its own m_made for both creating and opening a container and forwards the rest to the
// fixture's fakes, so their counters and preset results still apply. The container is a member, so
// this object has to outlive the token's use of it.
class CContainerParts final : public ITokenParts {
 public:
  explicit CContainerParts(CFakeTokenParts& base) : m_base(base) {}
  QVRESULT EnumContainer(IToken& t, char* p, uint32_t* n, uint32_t d) override { return m_base.EnumContainer(t, p, n, d); }
  QVRESULT CreateContainer(IToken&, const char*, uint32_t, IContainer** pp) override {
    *pp = &m_made;
    return QVR_OK;
  }
  QVRESULT OpenContainer(IToken&, const char*, uint32_t, IContainer** pp) override {
    *pp = &m_made;
    return QVR_OK;
  }
  QVRESULT DeleteContainer(IToken& t, const char* s) override { return m_base.DeleteContainer(t, s); }
  QVRESULT DeleteAllContainers(IToken& t) override { return m_base.DeleteAllContainers(t); }
  QVRESULT FindContainer(IToken& t, const char* s) override { return m_base.FindContainer(t, s); }
  QVRESULT CreateSession(IToken& t, ISession** pp) override { return m_base.CreateSession(t, pp); }
  QVRESULT EnumTokenObject(CToken& t) override { return m_base.EnumTokenObject(t); }
  QVRESULT UnRegisterAndClearCertCache(const char* s) override { return m_base.UnRegisterAndClearCertCache(s); }

  CCountedContainer m_made;

 private:
  CFakeTokenParts& m_base;
};

// The length argument, not a terminator, sets the serial number: the same string of 36 characters
// is refused with length 36 and accepted with length 35, where the next character is still an 'A'.
TEST_F(TokenTest, CreationChecksItsArguments) {
  IToken* pToken = reinterpret_cast<IToken*>(1);
  EXPECT_EQ(IToken::CreateIToken(nullptr, &pToken, "SN", 2, 1, 1, kAppDF, 1), QVR_INVALID_HANDLE);
  const std::string tooLong(36, 'A');
  // This device still belongs to the fixture's token; it can be passed here because the call is
  // refused and no second owner comes of it.
  EXPECT_EQ(IToken::CreateIToken(m_pToken->GetDevice(), &pToken, tooLong.c_str(), 36, 1, 1, kAppDF, 1),
            QVR_INVALID_PARAM);
  // A serial number of 35 characters is the most the token keeps.
  vtoken::CDevVirtualPtr dev;
  m_cleanup.AddName(MutexName("vtoken-35"));
  ASSERT_EQ(vtoken::CDevVirtual::OpenNew(*m_pCard, "vtoken-35", 0, dev), QVR_OK);
  // Passes the device with get() and gives up ownership only after success, so a failed creation
  // leaves dev to free it.
  ASSERT_EQ(IToken::CreateIToken(dev.get(), &pToken, tooLong.c_str(), 35, 1, 1, kAppDF, 1), QVR_OK);
  (void)dev.release();  // the token's now
  char szSN[40] = {};
  uint32_t ulLen = sizeof(szSN);
  EXPECT_EQ(pToken->GetSerialNumber(szSN, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 35u);
  // A return of 0 shows that the creator held the one reference and the token is gone, along with
  // the device it took over.
  EXPECT_EQ(pToken->Release(), 0u);
}

TEST_F(TokenTest, ARemovedTokenRefusesItsOperationsButKeepsItsAccessors) {
  m_pToken->SetRemoved();
  ISession* pSession = nullptr;
  IContainer* pContainer = nullptr;
  uint8_t bHas = 0;
  QV_TOKEN_INFO info{};
  char names[64];
  uint32_t ulCount = 0;
  // A braced list is evaluated from left to right, so these calls run in the order written, all
  // after SetRemoved. Login and Logout get the address 1 as their session: the removal check has
  // to come before any use of the pointer, or the test would crash.
  const std::vector<std::pair<const char*, QVRESULT>> results = {
      {"InitToken", m_pToken->InitToken(kSOPIN, 8, nullptr, "L")},
      {"EnumContainer", m_pToken->EnumContainer(names, &ulCount, 0)},
      {"CreateContainer", m_pToken->CreateContainer("c", 0, &pContainer)},
      {"OpenContainer", m_pToken->OpenContainer("c", 0, &pContainer)},
      {"CloseContainer", m_pToken->CloseContainer(nullptr)},
      {"DeleteContainer", m_pToken->DeleteContainer("c")},
      {"DeleteAllContainers", m_pToken->DeleteAllContainers()},
      {"FindContainer", m_pToken->FindContainer("c")},
      {"OpenSession", m_pToken->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &pSession)},
      {"CloseAllSessions", m_pToken->CloseAllSessions()},
      {"HasSessions", m_pToken->HasSessions(&bHas)},
      {"Login", m_pToken->Login(reinterpret_cast<ISession*>(1), CKU_USER, kUserPIN, 8)},
      {"Logout", m_pToken->Logout(reinterpret_cast<ISession*>(1))},
      {"GetTokenInfo", m_pToken->GetTokenInfo(&info)},
      {"SwitchToCurrentApp", m_pToken->SwitchToCurrentApp(1, 0, 0)},
  };
  for (const auto& [what, rv] : results) EXPECT_EQ(rv, QVR_DEVICE_REMOVED) << what;
  // The refusals come before any access to the device, so the card has seen no command.
  EXPECT_TRUE(Commands(*m_pCard).empty());
  EXPECT_EQ(m_pToken->IsRemoved(), 1u);
  EXPECT_NE(m_pToken->GetDevice(), nullptr);
  uint16_t wFID = 0;
  EXPECT_EQ(m_pToken->GetCurAppFID(&wFID), QVR_OK);
  EXPECT_EQ(wFID, kAppDF);
  EXPECT_EQ(m_pToken->GetFormatFlags(), 5u);
  EXPECT_EQ(m_pToken->IsTokenInitialized(), 1u);
  uint32_t ulLen = 0;
  // A null buffer asks for the length alone, even on a removed token.
  EXPECT_EQ(m_pToken->GetSerialNumber(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, m_sn.size());
}

TEST_F(TokenTest, ContainersAreListedWhenMadeAndReleasedOnlyWhenListed) {
  CContainerParts parts(m_parts);
  // Replaces the fixture's fakes for this test. It is declared after parts and so destroyed first,
  // which puts the earlier fakes back before parts goes.
  CPartsInstall install(&parts);
  EXPECT_EQ(m_pToken->FindContainer("used"), QVR_OK);
  EXPECT_EQ(m_pToken->FindContainer("missing"), QVR_CONTAINER_NOT_EXISTS);

  // Closing a container the token does not list reports success but must not release it, as the
  // reference is not the token's to give up.
  CCountedContainer stranger;
  EXPECT_EQ(m_pToken->CloseContainer(&stranger), QVR_OK);
  EXPECT_EQ(stranger.m_nRefs, 1u);  // left alone
  IContainer* pContainer = nullptr;
  ASSERT_EQ(m_pToken->CreateContainer("c", 0, &pContainer), QVR_OK);
  // The container was made with a count of 1, so this close brings it to 0 and takes it off the
  // list. The second close finds nothing listed and leaves the 0 alone.
  EXPECT_EQ(m_pToken->CloseContainer(pContainer), QVR_OK);
  EXPECT_EQ(parts.m_made.m_nRefs, 0u);
  EXPECT_EQ(m_pToken->CloseContainer(pContainer), QVR_OK);  // no longer listed
  EXPECT_EQ(parts.m_made.m_nRefs, 0u);

  // A deletion announces an object change to every process.
  CPKCSObjectChangeEventShareMemory* pChanges = GetPKCSObjectChangeEventShareMemory();
  // Clears any earlier announcement, so the entry found after the deletion can only be the
  // deletion's own. It is cleared again before the failing deletion, which must announce nothing.
  pChanges->Remove(m_sn.c_str());
  EXPECT_EQ(m_pToken->DeleteContainer("c"), QVR_OK);
  EXPECT_EQ(pChanges->Exists(m_sn.c_str()), 1u);
  pChanges->Remove(m_sn.c_str());
  m_parts.rvDeleteContainer = QVR_CONTAINER_NOT_EXISTS;
  EXPECT_EQ(m_pToken->DeleteContainer("c"), QVR_CONTAINER_NOT_EXISTS);
  EXPECT_EQ(pChanges->Exists(m_sn.c_str()), 0u);
}

TEST_F(TokenTest, OpenSessionRefusalsLeaveNoSessionBehind) {
  uint32_t rv = 0;
  // Lacks CKF_SERIAL_SESSION and is refused before a session is made: the count of deleted
  // sessions is still only 1 after the next refusal.
  EXPECT_EQ(Open(CKF_RW_SESSION, &rv), nullptr);
  EXPECT_EQ(rv, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  m_parts.rvInitialize = CKR_HOST_MEMORY;
  // Here the session exists when its Initialize fails, so the token has to delete it and pass on
  // the error unchanged.
  EXPECT_EQ(Open(CKF_SERIAL_SESSION, &rv), nullptr);
  EXPECT_EQ(rv, CKR_HOST_MEMORY);
  EXPECT_EQ(m_parts.sessions.nDeleted, 1u);
  m_parts.rvInitialize = CKR_OK;
  m_parts.rvRebuild = QVR_FAILED;
  // Initialize succeeds but building the object list fails. QVR_FAILED reaches the caller as
  // CKR_GENERAL_ERROR, and the second session is deleted too.
  EXPECT_EQ(Open(CKF_SERIAL_SESSION, &rv), nullptr);
  EXPECT_EQ(rv, CKR_GENERAL_ERROR);
  EXPECT_EQ(m_parts.sessions.nDeleted, 2u);
  EXPECT_EQ(Counts(), std::make_pair(0u, 0u));

  // A read-only session while the security officer is logged in.
  m_parts.rvRebuild = QVR_OK;
  CFakeSession* pRW = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ASSERT_NE(pRW, nullptr);
  ASSERT_EQ(m_pToken->Login(pRW, CKU_SO, kSOPIN, 8), CKR_OK);
  EXPECT_EQ(Open(CKF_SERIAL_SESSION, &rv), nullptr);
  EXPECT_EQ(rv, CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(m_pToken->CloseSession(pRW), QVR_OK);
  // Two deletions from the failures above and one for pRW make 3, so the refused read-only open
  // made no session at all.
  EXPECT_EQ(m_parts.sessions.nDeleted, 3u);
}

// The first count covers all sessions and the second the read-write ones among them, so one
// session of each kind gives 2 and 1. The login lasts as long as any session is open, whichever
// kind is closed first.
TEST_F(TokenTest, SessionCountsAreSharedAndTheLastCloseLogsTheTokenOut) {
  CFakeSession* pRW = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  CFakeSession* pRO = Open(CKF_SERIAL_SESSION);
  ASSERT_NE(pRW, nullptr);
  ASSERT_NE(pRO, nullptr);
  EXPECT_EQ(Counts(), std::make_pair(2u, 1u));
  uint8_t bHas = 0;
  EXPECT_EQ(m_pToken->HasSessions(&bHas), QVR_OK);
  EXPECT_EQ(bHas, 1u);
  // Every new session starts public.
  EXPECT_EQ(m_parts.sessions.states, (std::vector<uint32_t>{0, 0}));

  ASSERT_EQ(m_pToken->Login(pRW, CKU_USER, kUserPIN, 8), CKR_OK);
  EXPECT_EQ(m_pToken->GetLoginState(), 1u);
  // A session the token does not list is deleted and counts for nothing.
  auto* pStranger = new CFakeSession(&m_parts.sessions, CKR_OK);
  EXPECT_EQ(m_pToken->CloseSession(pStranger), QVR_OK);
  EXPECT_EQ(Counts(), std::make_pair(2u, 1u));

  EXPECT_EQ(m_pToken->CloseSession(pRW), QVR_OK);
  EXPECT_EQ(Counts(), std::make_pair(1u, 0u));
  EXPECT_EQ(m_pToken->GetLoginState(), 1u);
  // With the last session gone the token's own login state falls to 0, though the state kept in
  // the shared preference still says user.
  EXPECT_EQ(m_pToken->CloseSession(pRO), QVR_OK);
  EXPECT_EQ(Counts(), std::make_pair(0u, 0u));
  EXPECT_EQ(m_pToken->GetLoginState(), 0u);
  EXPECT_EQ(SharedState(), QV_IPSP_STATE_USER);  // the shared state stays
  EXPECT_EQ(m_pToken->HasSessions(&bHas), QVR_OK);
  EXPECT_EQ(bHas, 0u);

  Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  Open(CKF_SERIAL_SESSION);
  EXPECT_EQ(m_pToken->CloseAllSessions(), QVR_OK);
  EXPECT_EQ(Counts(), std::make_pair(0u, 0u));
  // The five are the stranger, pRW, pRO and the two sessions that CloseAllSessions found open.
  EXPECT_EQ(m_parts.sessions.nDeleted, 5u);
}

// The token still lists one read-write session while the shared record says 0 and 0. Closing it
// must leave both counts at 0, since an unsigned decrement would give 0xFFFFFFFF and make the
// token look in use for good.
TEST_F(TokenTest, SessionCountsNeverWrapBelowZero) {
  CFakeSession* pSession = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ASSERT_NE(pSession, nullptr);
  // The record was made afresh meanwhile (as after a failed card read):
  // its counts start at 0 again.
  const uint32_t ulZero = 0;
  const auto ulSN = static_cast<uint32_t>(m_sn.size());
  ASSERT_EQ(g_pDeviceInfoCache.load()->SetInfo(m_sn.c_str(), ulSN, &ulZero, QV_CACHE_INFO_SESSION_COUNT), QVR_OK);
  ASSERT_EQ(g_pDeviceInfoCache.load()->SetInfo(m_sn.c_str(), ulSN, &ulZero, QV_CACHE_INFO_RW_SESSION_COUNT), QVR_OK);
  EXPECT_EQ(m_pToken->CloseSession(pSession), QVR_OK);
  EXPECT_EQ(Counts(), std::make_pair(0u, 0u));
  // Starts at 1 so that the 0 has to be written by the call.
  uint8_t bHas = 1;
  EXPECT_EQ(m_pToken->HasSessions(&bHas), QVR_OK);
  EXPECT_EQ(bHas, 0u);
}

TEST_F(TokenTest, EveryTokenBuildsItsObjectListAtItsFirstSession) {
  CPKCSObjectChangeEventShareMemory* pChanges = GetPKCSObjectChangeEventShareMemory();
  // Set before the first session, so the token can take this time over when it builds its list.
  pChanges->SetChangeTime(m_sn.c_str(), 4242);
  ISession* pSession = Open(CKF_SERIAL_SESSION);
  EXPECT_EQ(m_parts.nRebuilds, 1u);
  EXPECT_EQ(m_pToken->GetChangeEventTime(), 4242u);  // the shared time taken as seen
  m_pToken->CloseSession(pSession);
  // Neither a new session nor the closing of the last one causes a rebuild while the shared change
  // time stays the same.
  m_pToken->CloseSession(Open(CKF_SERIAL_SESSION));
  EXPECT_EQ(m_parts.nRebuilds, 1u);

  // A second token of the same card, as after a re-plug, builds its own.
  vtoken::CDevVirtualPtr dev;
  m_cleanup.AddName(MutexName("vtoken-second"));
  ASSERT_EQ(vtoken::CDevVirtual::OpenNew(*m_pCard, "vtoken-second", 0, dev), QVR_OK);
  IToken* pSecond = nullptr;
  // Ownership of the device passes with release(). The new token has the same serial number and so
  // shares the change record and session counts with the first, but its object list is its own,
  // hence the second rebuild.
  ASSERT_EQ(IToken::CreateIToken(dev.release(), &pSecond, m_sn.c_str(), static_cast<uint32_t>(m_sn.size()), 5, 1,
                                 kAppDF, 1),
            QVR_OK);
  pChanges->Remove(m_sn.c_str());
  ISession* pOther = nullptr;
  EXPECT_EQ(pSecond->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &pOther), CKR_OK);
  EXPECT_EQ(m_parts.nRebuilds, 2u);
  uint32_t dwTime = 0;
  EXPECT_EQ(pChanges->GetChangeTime(m_sn.c_str(), &dwTime), 1u);  // none was recorded: its own time now
  EXPECT_EQ(dwTime, dynamic_cast<CToken*>(pSecond)->GetChangeEventTime());
  EXPECT_EQ(pSecond->CloseSession(pOther), QVR_OK);
  pSecond->Release();
}

TEST_F(TokenTest, SerialNumberAndContainerRecordBounds) {
  const auto ulSN = static_cast<uint32_t>(m_sn.size());
  char szSN[40];
  // The filler shows any byte written past the serial number. The length goes in as the buffer's
  // capacity, and a buffer of exactly that size is enough because no terminator is added.
  std::memset(szSN, '#', sizeof(szSN));
  uint32_t ulLen = ulSN;
  EXPECT_EQ(m_pToken->GetSerialNumber(szSN, &ulLen), QVR_OK);
  EXPECT_EQ(std::string(szSN, ulLen), m_sn);
  EXPECT_EQ(szSN[ulSN], '#');  // no terminator
  // One byte too few is refused and the length is left as given, so a caller learns the needed
  // size by passing a null buffer instead.
  ulLen = ulSN - 1;
  EXPECT_EQ(m_pToken->GetSerialNumber(szSN, &ulLen), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulLen, ulSN - 1);

  // Filled with 0xAB so that the zeros checked below must have come from the read.
  std::vector<uint8_t> records(10 * QV_CONTAINER_RECORD_SIZE, 0xAB);
  EXPECT_EQ(m_pToken->ReadContainerInfoFile(records.data(), 0, 10), QVR_OK);
  EXPECT_EQ(records, std::vector<uint8_t>(records.size(), 0));  // a fresh application's
  std::vector<uint8_t> record(QV_CONTAINER_RECORD_SIZE, 0x5A);
  // Index 9 is the last of the ten records, so first index plus count may reach 10 but not pass
  // it.
  EXPECT_EQ(m_pToken->WriteContainerInfoFile(record.data(), 9, 1), QVR_OK);
  EXPECT_EQ(m_pToken->ReadContainerInfoFile(records.data(), 9, 1), QVR_OK);
  EXPECT_EQ(std::vector<uint8_t>(records.begin(), records.begin() + QV_CONTAINER_RECORD_SIZE), record);
  // The first three ranges end at 11. The last wraps in 32 bits, 0xFFFFFFFF + 2 = 1, and would
  // pass a check of the plain sum. The buffer record holds a single record, so a write with a
  // larger count has to be refused before it is read.
  for (const auto& [ulFirst, ulCount] : {std::pair{10u, 1u}, std::pair{9u, 2u}, std::pair{0u, 11u}, std::pair{0xFFFFFFFFu, 2u}}) {
    EXPECT_EQ(m_pToken->ReadContainerInfoFile(records.data(), ulFirst, ulCount), QVR_INVALID_PARAM) << ulFirst;
    EXPECT_EQ(m_pToken->WriteContainerInfoFile(record.data(), ulFirst, ulCount), QVR_INVALID_PARAM) << ulFirst;
  }
}

// An application whose file directory names two files: "notes", free to
// read, and "secret", readable after the user PIN only; with free entries
// of 0xFF and of zeros between.
class TokenFilesTest : public TokenTest {
 protected:
  void PrepareCard(CCard& card) override {
    // Must run first: it makes the application whose directory file is looked up next.
    TokenTest::PrepareCard(card);
    vtoken::CCardImage image = card.GetImage();
    const uint16_t dirPath[] = {0x3F00, kAppDF, 0x5E00};
    vtoken::SFileNode* pDir = image.Find(dirPath);
    ASSERT_NE(pDir, nullptr);
    // Fills one 44-byte entry with the name from byte 0 and the size in byte 32, as a single byte,
    // so sizes stop at 255. Entry 2 starts at byte 88 and has its size at byte 120. No file ID is
    // stored: the position gives it, entry 2 standing for 5E03 and entry 3 for 5E04.
    const auto entry = [&](uint32_t i, const std::string& name, uint32_t ulSize) {
      std::fill_n(pDir->content.begin() + i * 44, 44, 0);
      std::copy(name.begin(), name.end(), pDir->content.begin() + i * 44);
      pDir->content[i * 44 + 32] = static_cast<uint8_t>(ulSize);
    };
    std::fill_n(pDir->content.begin() + 44, 44, 0);  // entry 1: all zeros
    entry(2, "notes", 10);
    entry(3, "secret", 4);
    const uint16_t appPath[] = {0x3F00, kAppDF};
    vtoken::SFileNode* pApp = image.Find(appPath);
    auto notes = vtoken::SFileNode::MakeEF(0x5E03, vtoken::EF_BINARY, 10);
    notes->content = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    pApp->AddChild(std::move(notes));
    auto secret = vtoken::SFileNode::MakeEF(0x5E04, vtoken::EF_BINARY, 4);
    secret->access = {0x44, 0x44, 0x00, 0x00};
    secret->content = {'S', 'E', 'C', 'R'};
    pApp->AddChild(std::move(secret));
    // The changes above were made to a copy of the image and reach the card only here.
    card.SetImage(std::move(image));
  }
};

TEST_F(TokenFilesTest, ReadAppFileByName) {
  m_pCard->SetStrictAccess(true);
  struct SCase {
    const char* name;
    uint32_t ulOffset;
    uint32_t ulLen;
    QVRESULT rv;
    std::string data;
  };
  // The order matters for "secret", which has to be tried before the PIN is verified further down.
  // Offset 7 of 10 leaves 3 bytes; offset 10, just at the end, succeeds with none, and 11 is
  // refused. "note" shows that a mere beginning of a name does not match.
  const SCase cases[] = {
      {"notes", 0, 10, QVR_OK, "0123456789"},
      {"notes", 7, 10, QVR_OK, "789"},  // cut to what the file holds
      {"notes", 10, 5, QVR_OK, ""},
      {"notes", 11, 5, QVR_INVALID_PARAM, ""},
      {"note", 0, 5, QVR_FILE_NOT_FOUND, ""},
      {"", 0, 5, QVR_FILE_NOT_FOUND, ""},  // the free entries match no name
      {"secret", 0, 4, QvCardStatus(0x6982), ""},  // the card guards it
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "@" + std::to_string(c.ulOffset));
    uint8_t abData[16] = {};
    // Goes in as the number of bytes wanted and comes back as the number read.
    uint32_t ulLen = c.ulLen;
    ASSERT_EQ(m_pToken->ReadAppFile(c.name, static_cast<uint32_t>(strlen(c.name)), c.ulOffset, abData, &ulLen), c.rv);
    if (c.rv == QVR_OK) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(abData), ulLen), c.data);
    }
  }
  // A name longer than a directory name names no file.
  const std::string longName(33, 'n');
  uint8_t abData[4];
  uint32_t ulLen = sizeof(abData);
  EXPECT_EQ(m_pToken->ReadAppFile(longName.c_str(), 33, 0, abData, &ulLen), QVR_FILE_NOT_FOUND);

  // Verified on the token's own device, so the card grants the read that it refused in the table
  // above.
  ASSERT_EQ(m_pToken->GetDevice()->VerifyPIN(kUserPIN, 1), QVR_OK);
  ulLen = sizeof(abData);
  ASSERT_EQ(m_pToken->ReadAppFile("secret", 6, 0, abData, &ulLen), QVR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(abData), ulLen), "SECR");
}

// ---- Two processes ----

constexpr int kRounds = 400;

// args: the serial number, a file whose appearance starts the churn. Opens and closes sessions on its own token of
// the same serial number, then leaves one read-write and one read-only
// session open.
QV_TEST_CHILD(SessionCountChurn) {
  // Each failing step has its own exit code, so the value the parent gets from WaitChild tells
  // which one it was.
  if (QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_ATTACH, nullptr) != 1) return 2;
  // No token manager is made in this process, so the shared device cache that holds the counts is
  // opened by hand before the token needs it.
  if (GetICache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV) != QVR_OK) return 3;
  CFakeTokenParts parts;
  CPartsInstall install(&parts);
  vtoken::CCard card;
  vtoken::CDevVirtualPtr dev;
  // The process ID keeps the names of the two children's devices, and of the mutexes derived from
  // them, apart.
  const std::string devName = "vtoken-churn-" + std::to_string(getpid());
  if (vtoken::CDevVirtual::OpenNew(card, devName.c_str(), 0, dev) != QVR_OK) return 4;
  IToken* pToken = nullptr;
  // The card is a separate one in this process; only the serial number passed in ties the token to
  // the parent's session counts.
  if (IToken::CreateIToken(dev.release(), &pToken, args[0].c_str(), static_cast<uint32_t>(args[0].size()), 5, 1,
                           kAppDF, 1) != QVR_OK)
    return 5;
  // Holds the child back until the parent gives the start, so that the processes' updates overlap.
  if (!qvtest::WaitForFile(args[1])) return 9;
  for (int i = 0; i < kRounds; ++i) {
    ISession* pRW = nullptr;
    ISession* pRO = nullptr;
    // Every round adds 2 and 1 to the counts and takes them off again, so the rounds leave no
    // trace unless an update is lost.
    if (pToken->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &pRW) != CKR_OK) return 6;
    if (pToken->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &pRO) != CKR_OK) return 7;
    if (pToken->CloseSession(pRW) != QVR_OK || pToken->CloseSession(pRO) != QVR_OK) return 8;
  }
  // pKept merely receives the pointers; neither session is closed, which leaves 2 and 1 on the
  // counts.
  ISession* pKept = nullptr;
  pToken->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &pKept);
  pToken->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &pKept);
  {
    // _exit runs no destructors of this function, so the cleanup gets a block of its own that ends
    // before it.
    qvtest::ObjectCleanup cleanup;
    cleanup.AddName(MutexName(devName));
  }
  _exit(0);  // the sessions stay counted, as for a process that ends without closing
}

// Each child makes 4 x 400 = 1600 count updates in its rounds and the parent 800. If two processes
// read the same count and both wrote back their own result, one update would vanish and the totals
// would be off.
TEST_F(TokenTest, SessionCountsLoseNoUpdateAcrossProcesses) {
  Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  qvtest::TempDir dir;
  const std::string go = dir.Path() + "/go";
  const pid_t a = qvtest::SpawnChild("SessionCountChurn", {m_sn, go});
  const pid_t b = qvtest::SpawnChild("SessionCountChurn", {m_sn, go});
  qvtest::TouchFile(go);
  for (int i = 0; i < kRounds; ++i) {
    ISession* pSession = Open(CKF_SERIAL_SESSION);
    ASSERT_NE(pSession, nullptr);
    ASSERT_EQ(m_pToken->CloseSession(pSession), QVR_OK);
  }
  EXPECT_EQ(qvtest::WaitChild(a), 0);
  EXPECT_EQ(qvtest::WaitChild(b), 0);
  // The parent's open session gives 1 and 1, and each child leaves 2 and 1: 1 + 2 + 2 = 5
  // sessions, 1 + 1 + 1 = 3 of them read-write.
  EXPECT_EQ(Counts(), std::make_pair(5u, 3u));
  // Takes off only the sessions this token lists, so what the ended children left behind, 4 and 2,
  // stays counted.
  EXPECT_EQ(m_pToken->CloseAllSessions(), QVR_OK);
  EXPECT_EQ(Counts(), std::make_pair(4u, 2u));
}

}  // namespace
