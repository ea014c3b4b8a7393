/*
 * Exercises the token manager through its mutex, handle, token table and device calls. Mutex tests
 * spawn child processes that make managers of their own on the same named mutex, and marker files
 * tell each side when the other has acted. Handle tests set a static counter first, because its
 * value outlives any one manager. Token tests count references: the caller, the open table and the
 * cache each hold one, and a trace kept outside the token still tells what happened after the
 * token is destroyed.
 */
#include "core/TokenMgr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "core/CommonLib.h"
#include "core/PKCSObjectChangeEventShareMemory.h"
#include "core/SlotInfoShareMemory.h"
#include "core/monitor/MonitorDev.h"
#include "platform/System.h"
#include "runtime/Log.h"
#include "support/Child.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"
#include "CountingToken.h"

namespace {

using qvtest::CCountingToken;
using qvtest::STokenTrace;

// Every test process has names of its own; this removes the API mutex's
// object once the test is done with it.
class TokenMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { m_cleanup.AddName(kTokenMgrApiMutexName); }
  qvtest::ObjectCleanup m_cleanup;
  // Holds the marker files through which a test and its child process signal each other.
  qvtest::TempDir m_dir;
};

// ---- Initialise, finalise, lock ----

TEST_F(TokenMgrTest, OnlyTheLastFinalizeClosesTheApiMutex) {
  // Before the first Initialize there is no mutex, so the answer is QVR_INVALID_HANDLE. QVR_FAILED
  // is what the later tests get from a mutex that exists but cannot be taken or given back.
  CTokenMgr mgr;
  EXPECT_EQ(mgr.Lock(0), QVR_INVALID_HANDLE);
  EXPECT_EQ(mgr.Unlock(), QVR_INVALID_HANDLE);
  EXPECT_EQ(mgr.IsInitialized(), 0u);

  // Initialize is counted: two calls bring the count to 2, so the first Finalize leaves 1 and the
  // mutex must still lock and unlock.
  EXPECT_EQ(mgr.Initialize(0), QVR_OK);
  EXPECT_EQ(mgr.Initialize(0), QVR_OK);
  EXPECT_EQ(mgr.Finalize(), QVR_OK);
  EXPECT_EQ(mgr.IsInitialized(), 1u);
  EXPECT_EQ(mgr.Lock(0), QVR_OK);
  EXPECT_EQ(mgr.Unlock(), QVR_OK);

  EXPECT_EQ(mgr.Finalize(), QVR_OK);
  EXPECT_EQ(mgr.IsInitialized(), 0u);
  EXPECT_EQ(mgr.Lock(0), QVR_INVALID_HANDLE);
  // A Finalize too many is refused and must not push the count below zero, or the next Initialize
  // would not start a working cycle.
  EXPECT_EQ(mgr.Finalize(), QVR_TOKENMGR_NOT_INITIALIZED);
  EXPECT_EQ(mgr.IsInitialized(), 0u);

  // The cycle starts again with a new mutex.
  EXPECT_EQ(mgr.Initialize(0), QVR_OK);
  EXPECT_EQ(mgr.Lock(0), QVR_OK);
  EXPECT_EQ(mgr.Unlock(), QVR_OK);
  EXPECT_EQ(mgr.Finalize(), QVR_OK);
}

TEST_F(TokenMgrTest, OnlyTheInitializeThatCreatesTheMutexStartsTheMonitor) {
  // Declared before the manager and so destroyed after it, which keeps the pointer passed to
  // SetMonitor good for the manager's whole life.
  CMonitorDev monitor;
  monitor.SetWatchDevices(false);
  CTokenMgr mgr;
  mgr.SetMonitor(&monitor);
  EXPECT_EQ(mgr.Initialize(0), QVR_OK);
  // The argument asks for the monitor but counts only in the call that creates the mutex. Here the
  // first call passed 0, so this 1 comes too late.
  EXPECT_EQ(mgr.Initialize(1), QVR_OK);  // the mutex is there already
  EXPECT_FALSE(monitor.IsInitialized());
  EXPECT_EQ(mgr.Finalize(), QVR_OK);
  EXPECT_EQ(mgr.Finalize(), QVR_OK);

  // The count fell to 0 above, so this call creates the mutex again and its 1 takes effect. The
  // Initialize(0) that follows neither stops the monitor nor starts another.
  EXPECT_EQ(mgr.Initialize(1), QVR_OK);
  EXPECT_TRUE(monitor.IsInitialized());
  EXPECT_EQ(mgr.Initialize(0), QVR_OK);
  EXPECT_EQ(mgr.Finalize(), QVR_OK);
  EXPECT_TRUE(monitor.IsInitialized());
  EXPECT_EQ(mgr.Finalize(), QVR_OK);  // the last one stops it
  EXPECT_FALSE(monitor.IsInitialized());
}

// Child processes on the same API mutex: each makes a manager of its own,
// as every module of another process does.

// args: marker, "die" or a file whose appearance lets go.
QV_TEST_CHILD(HoldApiMutex) {
  CTokenMgr mgr;
  mgr.Initialize(0);
  if (mgr.Lock(QV_INFINITE) != QVR_OK) return 2;
  // Touched only after Lock succeeded, so a parent that sees the marker knows that the mutex is
  // held.
  qvtest::TouchFile(args[0]);
  // std::_Exit runs no destructors or exit handlers, so neither Unlock nor Finalize takes place.
  // Exit code 0 still lets the parent tell this planned death from the error returns.
  if (args[1] == "die") std::_Exit(0);  // still holding it
  // The wait has a limit, so a parent that fails early does not leave a child holding the mutex
  // for good.
  if (!qvtest::WaitForFile(args[1], 60000)) return 3;
  if (mgr.Unlock() != QVR_OK) return 4;
  mgr.Finalize();
  return 0;
}

// 0: Lock(0) got the mutex (and gave it back); 1: it was held elsewhere.
QV_TEST_CHILD(TryApiMutex) {
  CTokenMgr mgr;
  mgr.Initialize(0);
  QVRESULT r = mgr.Lock(0);
  // Any result other than success or QVR_FAILED becomes 2, so a missing mutex is not mistaken for
  // one that is held.
  int rc = r == QVR_OK ? 0 : r == QVR_FAILED ? 1 : 2;
  if (r == QVR_OK && mgr.Unlock() != QVR_OK) rc = 3;
  mgr.Finalize();
  return rc;
}

// 0 when an Unlock by this process fails as it should.
QV_TEST_CHILD(UnlockApiMutex) {
  CTokenMgr mgr;
  mgr.Initialize(0);
  // This process has the mutex open but never locked it, so the refusal has to be QVR_FAILED
  // rather than the QVR_INVALID_HANDLE of a manager without a mutex.
  int rc = mgr.Unlock() == QVR_FAILED ? 0 : 1;
  mgr.Finalize();
  return rc;
}

TEST_F(TokenMgrTest, LockZeroFailsAtOnceWhileAnotherProcessHoldsTheMutex) {
  CTokenMgr mgr;
  ASSERT_EQ(mgr.Initialize(0), QVR_OK);
  const std::string held = m_dir.Path() + "/held", release = m_dir.Path() + "/release";
  pid_t pid = qvtest::SpawnChild("HoldApiMutex", {held, release});
  ASSERT_TRUE(qvtest::WaitForFile(held));

  // A wait that runs out gives the same result as a try without waiting.
  EXPECT_EQ(mgr.Lock(0), QVR_FAILED);
  EXPECT_EQ(mgr.Lock(20), QVR_FAILED);
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 1);

  qvtest::TouchFile(release);
  // The child must have ended before the next Lock(0), which does not wait and could otherwise run
  // ahead of the child's Unlock. Exit code 0 also shows that this Unlock succeeded.
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
  EXPECT_EQ(mgr.Lock(0), QVR_OK);
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 1);
  EXPECT_EQ(mgr.Unlock(), QVR_OK);
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 0);
  EXPECT_EQ(mgr.Finalize(), QVR_OK);
}

TEST_F(TokenMgrTest, AHolderThatDiedLeavesTheMutexOwnedWithAFailure) {
  CTokenMgr mgr;
  ASSERT_EQ(mgr.Initialize(0), QVR_OK);
  const std::string held = m_dir.Path() + "/held";
  // Waiting for the exit first makes sure that the holder is dead before the parent locks. The
  // marker is then checked without waiting, as proof that the child did own the mutex when it
  // died.
  EXPECT_EQ(qvtest::WaitChild(qvtest::SpawnChild("HoldApiMutex", {held, "die"})), 0);
  ASSERT_TRUE(qvtest::WaitForFile(held, 0));

  // Reported as a failure, yet this thread owns the mutex once, as after an
  // abandoned wait: other processes are kept out until the paired Unlock.
  EXPECT_EQ(mgr.Lock(5000), QVR_FAILED);
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 1);
  // One Unlock gives the mutex back and the second is refused, which shows that the failed Lock
  // added exactly one level of ownership.
  EXPECT_EQ(mgr.Unlock(), QVR_OK);
  EXPECT_EQ(mgr.Unlock(), QVR_FAILED);
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 0);
  // Consistent again: the next wait is an ordinary one.
  EXPECT_EQ(mgr.Lock(0), QVR_OK);
  EXPECT_EQ(mgr.Unlock(), QVR_OK);
  EXPECT_EQ(mgr.Finalize(), QVR_OK);
}

TEST_F(TokenMgrTest, LockNestsForItsThreadAndEachLevelNeedsItsUnlock) {
  CTokenMgr mgr;
  ASSERT_EQ(mgr.Initialize(0), QVR_OK);
  EXPECT_EQ(mgr.Lock(0), QVR_OK);
  EXPECT_EQ(mgr.Lock(0), QVR_OK);
  EXPECT_EQ(mgr.Unlock(), QVR_OK);
  // Two locks less one unlock leave one level, so another process is still refused. The second
  // Unlock frees the mutex, and a third has no level left to give back.
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 1);
  EXPECT_EQ(mgr.Unlock(), QVR_OK);
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 0);
  EXPECT_EQ(mgr.Unlock(), QVR_FAILED);
  EXPECT_EQ(mgr.Finalize(), QVR_OK);
}

TEST_F(TokenMgrTest, UnlockByANonOwnerFailsAndTheOwnerKeepsTheMutex) {
  CTokenMgr mgr;
  ASSERT_EQ(mgr.Initialize(0), QVR_OK);
  ASSERT_EQ(mgr.Lock(0), QVR_OK);
  // The lambda runs on a thread of its own and get() waits for it. It uses the same manager in the
  // same process and still fails, because ownership belongs to the locking thread.
  EXPECT_EQ(std::async(std::launch::async, [&] { return mgr.Unlock(); }).get(), QVR_FAILED);
  EXPECT_EQ(qvtest::RunChild("UnlockApiMutex"), 0);
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 1);
  EXPECT_EQ(mgr.Unlock(), QVR_OK);
  EXPECT_EQ(qvtest::RunChild("TryApiMutex"), 0);
  EXPECT_EQ(mgr.Finalize(), QVR_OK);
}

// ---- Handles ----

ISession* const pSessionA = reinterpret_cast<ISession*>(0x1000);
// These are made-up addresses that serve as distinct values to compare. Nothing may call through
// them, so the handle tests rely on the tables just storing and returning the pointers.
ISession* const pSessionB = reinterpret_cast<ISession*>(0x2000);
IObject* const pObjectA = reinterpret_cast<IObject*>(0x3000);

TEST(TokenMgrHandles, OneGeneratorForSessionsAndObjects) {
  CTokenMgr mgr;
  // The counter holds the last handle given, so setting it to 0 makes the next one 1.
  CTokenMgr::SetHandleCounterForTest(0, false);
  EXPECT_EQ(mgr.AddSession(pSessionA), 1u);
  EXPECT_EQ(mgr.AddObject(pObjectA), 2u);
  EXPECT_EQ(mgr.AddSession(pSessionB), 3u);
  EXPECT_EQ(mgr.GetSession(1), pSessionA);
  EXPECT_EQ(mgr.GetSession(3), pSessionB);
  // Handle 2 belongs to an object. Numbers are shared but the tables are separate, so a session
  // lookup must not find it.
  EXPECT_EQ(mgr.GetSession(2), nullptr);
  EXPECT_EQ(mgr.GetObject(2), pObjectA);
  EXPECT_EQ(mgr.GetObject(1), nullptr);

  // Removing through the wrong table fails and leaves the session in place, as the successful
  // RemoveSession(1) after it shows.
  EXPECT_EQ(mgr.RemoveObject(1), QVR_FAILED);
  EXPECT_EQ(mgr.RemoveSession(1), QVR_OK);
  EXPECT_EQ(mgr.RemoveSession(1), QVR_FAILED);
  EXPECT_EQ(mgr.GetSession(1), nullptr);
  EXPECT_EQ(mgr.RemoveObject(2), QVR_OK);
  EXPECT_EQ(mgr.GetObject(2), nullptr);
}

TEST(TokenMgrHandles, AfterTheWrapZeroAndLiveHandlesAreSkipped) {
  CTokenMgr mgr;
  CTokenMgr::SetHandleCounterForTest(0, false);
  ASSERT_EQ(mgr.AddSession(pSessionA), 1u);
  ASSERT_EQ(mgr.AddObject(pObjectA), 2u);

  // The next handle is 0xFFFFFFFF, the last before the wrap. The flag is false because the manager
  // has to notice the wrap by itself and start checking for live handles.
  CTokenMgr::SetHandleCounterForTest(0xFFFFFFFE, false);
  EXPECT_EQ(mgr.AddObject(pObjectA), 0xFFFFFFFFu);
  // 0, then the live 1 and 2, are passed over.
  EXPECT_EQ(mgr.AddSession(pSessionB), 3u);
  EXPECT_EQ(mgr.GetSession(3), pSessionB);
  EXPECT_EQ(mgr.GetSession(1), pSessionA);
  EXPECT_EQ(mgr.GetObject(2), pObjectA);

  // Once wrapped, a freed handle is used again.
  ASSERT_EQ(mgr.RemoveSession(1), QVR_OK);
  // Starts again just before 0 with the wrap already noted. 0 is skipped and the freed 1 is taken;
  // then 2 and 3 are still live, so the next add gets 4.
  CTokenMgr::SetHandleCounterForTest(0xFFFFFFFF, true);
  EXPECT_EQ(mgr.AddObject(pObjectA), 1u);
  EXPECT_EQ(mgr.AddSession(pSessionA), 4u);
}

TEST(TokenMgrHandles, TheSearchGivesUpAfter101LiveCandidates) {
  CTokenMgr mgr;
  CTokenMgr::SetHandleCounterForTest(1000, true);
  // Handles 1001 to 1101 are 101 in all, which fills every candidate that one search from 1000
  // will look at.
  for (uint32_t h = 1001; h <= 1101; ++h) ASSERT_EQ(mgr.AddSession(pSessionA), h);

  CTokenMgr::SetHandleCounterForTest(1000, true);
  // 0 is the failure result and never a handle. The lookups that follow check that the failed add
  // stored the object neither under 0 nor under a candidate it passed over.
  EXPECT_EQ(mgr.AddObject(pObjectA), 0u);
  EXPECT_EQ(mgr.GetObject(0), nullptr);
  for (uint32_t h = 1001; h <= 1101; ++h) ASSERT_EQ(mgr.GetObject(h), nullptr) << h;
  // The search stopped after the last of the 101 it examined.
  EXPECT_EQ(mgr.AddObject(pObjectA), 1102u);

  // With one of them free, the 101st candidate is taken.
  ASSERT_EQ(mgr.RemoveSession(1101), QVR_OK);
  // Candidates 1001 to 1100 are live, so the search reaches 1101 as its 101st and last try.
  CTokenMgr::SetHandleCounterForTest(1000, true);
  EXPECT_EQ(mgr.AddObject(pObjectA), 1101u);
  // The counter and its wrap flag are static, so they are put back for whatever test runs next in
  // this process.
  CTokenMgr::SetHandleCounterForTest(0, false);
}

// ---- Token tables ----

// A lookup as the token lookup makes it: a new token for the caller, kept in
// the cache when asked, and entered as the slot's open token.
CCountingToken* LookUp(CTokenMgr& mgr, uint32_t ulSlotID, const char* szSN, STokenTrace* pTrace,
                       bool bCache) {
  // Create returns the token with the caller's reference. The cache and the open table add one
  // each, so the count is 3 with caching and 2 without.
  CCountingToken* pToken = CCountingToken::Create(szSN, pTrace);
  if (bCache) mgr.CacheToken(ulSlotID, pToken);
  mgr.InsertOpenToken(ulSlotID, pToken);
  return pToken;
}

TEST(TokenMgrTokens, ReleaseTokenLeavesTheOpenTableWithTheLastHolder) {
  for (bool bCached : {true, false}) {
    SCOPED_TRACE(bCached ? "cached" : "not cached");
    CTokenMgr mgr;
    STokenTrace trace;
    CCountingToken* pToken = LookUp(mgr, 3, "SN3", &trace, bCached);
    // A second lookup of the open token hands out one more reference.
    pToken->AddRef();
    // Entering the token that is already open in the slot adds no reference. The cached count is
    // therefore two callers, the open table and the cache, which makes 4; without the cache it is
    // 3.
    mgr.InsertOpenToken(3, pToken);
    EXPECT_EQ(pToken->Refs(), bCached ? 4u : 3u);

    EXPECT_EQ(mgr.ReleaseToken(pToken), QVR_OK);
    EXPECT_EQ(mgr.IsValidToken(pToken), QVR_OK);
    // With the last caller gone the open table gives up its reference too. An uncached token is
    // destroyed by that, while a cached one stays alive on the cache's reference.
    EXPECT_EQ(mgr.ReleaseToken(pToken), QVR_OK);
    EXPECT_EQ(trace.bDestroyed, !bCached);
    if (bCached) {
      EXPECT_EQ(mgr.IsValidToken(pToken), QVR_INVALID_HANDLE);
      EXPECT_EQ(pToken->Refs(), 1u);  // the cache's
      // A later lookup finds it in the cache and opens it again.
      pToken->AddRef();
      mgr.InsertOpenToken(3, pToken);
      EXPECT_EQ(mgr.IsValidToken(pToken), QVR_OK);
      EXPECT_EQ(mgr.ReleaseToken(pToken), QVR_OK);
      EXPECT_EQ(mgr.IsValidToken(pToken), QVR_INVALID_HANDLE);
      mgr.RemoveCachedToken(3);
      EXPECT_TRUE(trace.bDestroyed);
    }
  }
}

TEST(TokenMgrTokens, AnUnknownTokenStillLosesTheCallersReference) {
  CTokenMgr mgr;
  STokenTrace trace;
  CCountingToken* pToken = CCountingToken::Create("SN", &trace);
  // The second reference keeps the token alive after the first ReleaseToken, so that its count can
  // still be read.
  pToken->AddRef();
  EXPECT_EQ(mgr.ReleaseToken(pToken), QVR_INVALID_HANDLE);
  EXPECT_EQ(pToken->Refs(), 1u);
  EXPECT_EQ(mgr.IsValidToken(pToken), QVR_INVALID_HANDLE);
  EXPECT_EQ(mgr.ReleaseToken(nullptr), QVR_INVALID_HANDLE);
  EXPECT_EQ(mgr.IsValidToken(nullptr), QVR_INVALID_HANDLE);
  EXPECT_EQ(mgr.ReleaseToken(pToken), QVR_INVALID_HANDLE);
  EXPECT_TRUE(trace.bDestroyed);
}

// The removal of a device whose token a caller still holds: the token is
// marked removed and leaves both tables, yet the caller's reference stays
// the caller's, and the token goes only when the caller gives it back.
TEST(TokenMgrTokens, RemovalWhileACallerHoldsTheTokenLeavesItToTheCaller) {
  CTokenMgr mgr;
  STokenTrace trace;
  const char szSN[] = "0123456789ABCDEF";
  CCountingToken* pToken = LookUp(mgr, 2, szSN, &trace, true);

  // 13 is the length of the path with its zero, 16 that of the serial without one, then come the
  // slot and 1 for a removal. The count drops from 3 to 1 as the open table and the cache let go.
  EXPECT_EQ(mgr.OnDevChange("/dev/hidraw2", 13, reinterpret_cast<const uint8_t*>(szSN), 16, 2, 1), QVR_OK);
  ASSERT_FALSE(trace.bDestroyed);
  EXPECT_EQ(pToken->IsRemoved(), 1u);
  EXPECT_EQ(pToken->Refs(), 1u);
  EXPECT_EQ(mgr.IsValidToken(pToken), QVR_INVALID_HANDLE);
  EXPECT_EQ(mgr.CloseToken(2), QVR_INVALID_HANDLE);

  // The result says that the token is no longer open, yet the call still takes the caller's
  // reference, here the last one.
  EXPECT_EQ(mgr.ReleaseToken(pToken), QVR_INVALID_HANDLE);
  EXPECT_TRUE(trace.bDestroyed);
}

TEST(TokenMgrTokens, RemovalOfACachedTokenThatIsNotOpen) {
  CTokenMgr mgr;
  STokenTrace trace;
  const char szSN[] = "FEDCBA9876543210";
  CCountingToken* pToken = LookUp(mgr, 5, szSN, &trace, true);
  ASSERT_EQ(mgr.ReleaseToken(pToken), QVR_OK);  // cached only now
  ASSERT_FALSE(trace.bDestroyed);

  // An arrival changes nothing.
  EXPECT_EQ(mgr.OnDevChange("/dev/hidraw5", 13, reinterpret_cast<const uint8_t*>(szSN), 16, 5, 0), QVR_OK);
  EXPECT_FALSE(trace.bDestroyed);
  // The result reports that no token was open in slot 5. The cached token is dropped all the same,
  // so this code does not mean that nothing was done.
  EXPECT_EQ(mgr.OnDevChange("/dev/hidraw5", 13, reinterpret_cast<const uint8_t*>(szSN), 16, 5, 1),
            QVR_INVALID_HANDLE);
  EXPECT_TRUE(trace.bDestroyed);
}

class TokenMgrPinCacheTest : public TokenMgrTest {
 protected:
  void SetUp() override {
    TokenMgrTest::SetUp();
    m_cleanup.AddName(kCachePinShareMemoryName);
    m_cleanup.AddName(kCacheMutexName);
  }
  void TearDown() override {
    // The global is emptied before the release, so a later test cannot pick up a released cache.
    // It is null when the test stopped before creating one.
    if (ICache* pCache = g_pPinCache.exchange(nullptr)) pCache->Release();
  }
};

TEST_F(TokenMgrPinCacheTest, ARemovalDropsTheTokensPinCacheRecord) {
  CTokenMgr mgr;
  const char szSN[] = "0123456789ABCDEF", szOther[] = "1111222233334444";
  // Without a PIN cache a removal goes on without one.
  EXPECT_EQ(mgr.OnDevChange("/dev/hidraw1", 13, reinterpret_cast<const uint8_t*>(szSN), 16, 1, 1),
            QVR_INVALID_HANDLE);

  // Fills the global that the device change handler reads. The pointer taken from it below is
  // borrowed, and TearDown gives the reference back.
  ASSERT_EQ(GetICache(&g_pPinCache, kCachePinShareMemoryName, QV_CACHE_TYPE_PIN), QVR_OK);
  ICache* pCache = g_pPinCache.load();
  const uint8_t bLogin = 1;
  ASSERT_EQ(pCache->SetInfo(szSN, 16, &bLogin, QV_CACHE_PIN_LOGIN), QVR_OK);
  ASSERT_EQ(pCache->SetInfo(szOther, 16, &bLogin, QV_CACHE_PIN_LOGIN), QVR_OK);
  uint32_t ulOffset = 0;
  EXPECT_EQ(mgr.OnDevChange("/dev/hidraw1", 13, reinterpret_cast<const uint8_t*>(szSN), 16, 1, 0), QVR_OK);
  EXPECT_EQ(pCache->FindOffset(szSN, 16, &ulOffset), 1);  // an arrival keeps it

  // No token is open in the slot, hence the error code, but the PIN record of this serial goes and
  // that of the other serial stays.
  EXPECT_EQ(mgr.OnDevChange("/dev/hidraw1", 13, reinterpret_cast<const uint8_t*>(szSN), 16, 1, 1),
            QVR_INVALID_HANDLE);
  EXPECT_EQ(pCache->FindOffset(szSN, 16, &ulOffset), 0);
  EXPECT_EQ(pCache->FindOffset(szOther, 16, &ulOffset), 1);
}

TEST(TokenMgrTokens, RemoveTokenBySNTakesTheFirstExactMatch) {
  CTokenMgr mgr;
  STokenTrace traceLong, traceShort, traceOther;
  // One serial merely begins with the one sought and another differs from it only in case, so
  // neither may match.
  CCountingToken* pLong = CCountingToken::Create("AB12CD", &traceLong);
  CCountingToken* pShort = CCountingToken::Create("AB12", &traceShort);
  CCountingToken* pOther = CCountingToken::Create("ab12", &traceOther);
  mgr.CacheToken(1, pLong);
  mgr.CacheToken(2, pShort);
  mgr.CacheToken(3, pOther);
  mgr.CacheToken(2, pOther);  // the slot has one: nothing taken
  // The cache now holds the only references, so a destroyed token means that the cache dropped it.
  // The count of 1 for pOther also shows that the refused entry for slot 2 added none.
  for (CCountingToken* p : {pLong, pShort, pOther}) p->Release();
  ASSERT_EQ(pOther->Refs(), 1u);

  mgr.RemoveTokenBySN(reinterpret_cast<const uint8_t*>("AB12"), 4);
  EXPECT_FALSE(traceLong.bDestroyed);
  EXPECT_TRUE(traceShort.bDestroyed);
  EXPECT_FALSE(traceOther.bDestroyed);
  mgr.RemoveTokenBySN(reinterpret_cast<const uint8_t*>("AB12"), 4);
  EXPECT_FALSE(traceOther.bDestroyed);
  mgr.RemoveTokenBySN(nullptr, 0);

  mgr.ClearCachedTokens();
  EXPECT_TRUE(traceLong.bDestroyed);
  EXPECT_TRUE(traceOther.bDestroyed);
}

TEST(TokenMgrTokens, ASlotTakenByAnotherTokenDropsTheTablesReferenceToTheOld) {
  CTokenMgr mgr;
  STokenTrace traceOld, traceNew;
  CCountingToken* pOld = LookUp(mgr, 1, "OLD", &traceOld, false);
  // The slot has one open token at a time, so the old one falls from 2 references to 1 and is no
  // longer valid, though its caller can still use it.
  CCountingToken* pNew = LookUp(mgr, 1, "NEW", &traceNew, false);
  EXPECT_EQ(pOld->Refs(), 1u);  // the caller's only
  EXPECT_EQ(mgr.IsValidToken(pOld), QVR_INVALID_HANDLE);
  EXPECT_EQ(mgr.IsValidToken(pNew), QVR_OK);
  EXPECT_EQ(mgr.ReleaseToken(pOld), QVR_INVALID_HANDLE);
  EXPECT_TRUE(traceOld.bDestroyed);
  EXPECT_EQ(mgr.CloseToken(1), QVR_OK);
  // CloseToken marks the token as removed and drops the table's reference; the caller's keeps it
  // alive until the ReleaseToken below.
  EXPECT_EQ(pNew->IsRemoved(), 1u);
  EXPECT_EQ(mgr.ReleaseToken(pNew), QVR_INVALID_HANDLE);
  EXPECT_TRUE(traceNew.bDestroyed);
}

class TokenMgrFinalizeTest : public TokenMgrTest {};

TEST_F(TokenMgrFinalizeTest, TheLastFinalizeReleasesTheTablesButNotTheHolders) {
  CTokenMgr mgr;
  ASSERT_EQ(mgr.Initialize(0), QVR_OK);
  STokenTrace traceHeld, traceCached;
  CCountingToken* pHeld = LookUp(mgr, 1, "HELD", &traceHeld, true);
  CCountingToken* pCached = LookUp(mgr, 2, "CACHED", &traceCached, true);
  // From here one token is open, cached and held by the caller, while the other is only cached.
  // Finalize must close the sessions of the open one alone.
  ASSERT_EQ(mgr.ReleaseToken(pCached), QVR_OK);

  EXPECT_EQ(mgr.Finalize(), QVR_OK);
  EXPECT_TRUE(traceCached.bDestroyed);
  EXPECT_EQ(traceCached.nCloseAllSessions, 0u);  // not open any more
  EXPECT_FALSE(traceHeld.bDestroyed);
  EXPECT_EQ(traceHeld.nCloseAllSessions, 1u);
  EXPECT_EQ(pHeld->Refs(), 1u);
  EXPECT_EQ(mgr.ReleaseToken(pHeld), QVR_INVALID_HANDLE);
  EXPECT_TRUE(traceHeld.bDestroyed);
}

TEST(TokenMgrTokens, DestroyClearsTheTablesOfAManagerOfItsOwn) {
  STokenTrace trace;
  auto* pMgr = new CTokenMgr;
  CCountingToken* pToken = LookUp(*pMgr, 4, "SN4", &trace, true);
  pToken->Release();  // the caller's: the tables hold it now
  ASSERT_FALSE(trace.bDestroyed);
  // This manager was never initialised, so Destroy has to close and release the tokens without a
  // Finalize before it.
  pMgr->Destroy();
  EXPECT_TRUE(trace.bDestroyed);
  EXPECT_EQ(trace.nCloseAllSessions, 1u);
}

// ---- Front doors ----

class TokenMgrFrontDoorTest : public TokenMgrTest {
 protected:
  void SetUp() override {
    TokenMgrTest::SetUp();
    // This object and the slot one below are made just to ask for the names to clean up.
    CPKCSObjectChangeEventShareMemory changes;
    m_cleanup.AddName(changes.GetName());
    m_cleanup.AddName(changes.GetMutexName());
    CSlotInfoShareMemory slots;
    m_cleanup.AddName(slots.GetName());
    m_cleanup.AddName(slots.GetMutexName());
  }
};

TEST_F(TokenMgrFrontDoorTest, ObjectChangeTimesGoToTheProcessMemory) {
  CTokenMgr mgr;
  // Before the attach there is no memory: nothing is recorded.
  mgr.SetObjectChangeTime("SN1", 77);
  EXPECT_EQ(mgr.RemoveObjectChangeEvent("SN1"), 0u);

  ASSERT_EQ(QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_ATTACH, nullptr), 1);
  CPKCSObjectChangeEventShareMemory* pMemory = GetPKCSObjectChangeEventShareMemory();
  ASSERT_TRUE(pMemory->IsOpen());
  uint32_t dwTime = 0;
  // The time set before the attach was dropped, not kept back and written once the memory opened.
  EXPECT_EQ(pMemory->GetChangeTime("SN1", &dwTime), 0u);

  mgr.SetObjectChangeTime("SN1", 1234);
  EXPECT_EQ(pMemory->GetChangeTime("SN1", &dwTime), 1u);
  EXPECT_EQ(dwTime, 1234u);

  uint32_t dwBefore = plat::GetTickCount();
  mgr.SetObjectChangeTime("SN1", 0);  // now
  uint32_t dwAfter = plat::GetTickCount();
  ASSERT_EQ(pMemory->GetChangeTime("SN1", &dwTime), 1u);
  // Unsigned differences keep this right when the tick count wraps. With 0xFFFFFFFE before, 1
  // recorded and 2 after, it compares 3 with 4.
  EXPECT_LE(dwTime - dwBefore, dwAfter - dwBefore);

  EXPECT_EQ(mgr.RemoveObjectChangeEvent("SN1"), 1u);
  EXPECT_EQ(pMemory->Exists("SN1"), 0u);
  // Removing a record that is already gone still returns 1, unlike the 0 returned before the
  // attach, so the result does not tell whether a record existed.
  EXPECT_EQ(mgr.RemoveObjectChangeEvent("SN1"), 1u);

  // The attach's shared login state, until the detach.
  EXPECT_NE(mgr.GetIPSP(), nullptr);
  ASSERT_EQ(QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(mgr.GetIPSP(), nullptr);
}

// ---- Devices ----

TEST_F(TokenMgrTest, IsSupportedDeviceAnswersTheDeviceFactorysMatchTest) {
  CTokenMgr mgr;
  ITokenMgr& itf = mgr;
  struct Case {
    const char* path;
    uint32_t dwType;
    uint32_t bMatch;
  };
  // The type decides which test applies to the path. The same device path matches under 4 but not
  // under 8, type 16 takes any text here, and type 0 or a null path matches nothing.
  const Case cases[] = {
      {R"(\\?\hid#vid_5e3a&pid_1011#hidraw3)", 4, 1},
      {R"(\\?\hid#vid_5e3a&pid_1012#hidraw3)", 4, 0},
      {R"(\\?\hid#vid_5e3a&pid_1011#hidraw3)", 8, 0},
      {"Quorvant SmartCard Reader 01", 8, 1},
      {"anything", 16, 1},
      {R"(\\?\hid#vid_5e3a&pid_1011#hidraw3)", 0, 0},
      {nullptr, 4, 0},
  };
  for (const Case& c : cases) {
    // A null path is replaced in the message, since streaming a null char pointer is undefined.
    EXPECT_EQ(itf.IsSupportedDevice(c.path, c.dwType), c.bMatch) << (c.path ? c.path : "(null)") << " " << c.dwType;
  }
}

TEST_F(TokenMgrTest, DeviceNotificationsRegisterNothingAndSucceed) {
  CTokenMgr mgr;
  ITokenMgr& itf = mgr;
  int recipient = 0;
  void* entries[6] = {&recipient, &recipient};
  // Goes in as the room in the array and comes back as the number of entries made.
  uint32_t ulCount = 6;
  EXPECT_EQ(itf.RegisterDevNotification(&recipient, entries, &ulCount), QVR_OK);
  EXPECT_EQ(ulCount, 0u);  // no entry made, so none to unregister
  EXPECT_EQ(entries[0], &recipient);
  ulCount = 0;
  EXPECT_EQ(itf.RegisterDevNotification(nullptr, nullptr, &ulCount), QVR_OK);
  EXPECT_EQ(ulCount, 0u);
  EXPECT_EQ(itf.RegisterDevNotification(nullptr, nullptr, nullptr), QVR_OK);
  EXPECT_EQ(itf.UnregisterDevNotification(entries, 6), QVR_OK);
  EXPECT_EQ(itf.UnregisterDevNotification(nullptr, 0), QVR_OK);
  EXPECT_EQ(entries[1], &recipient);  // nothing freed or cleared
}

}  // namespace
