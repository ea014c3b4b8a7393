// The one mutex of all caches: recursive per thread across cache objects,
// exclusive across threads and processes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "CacheTestKit.h"
#include "cache/Cache.h"
#include "support/Child.h"
#include "support/TempSettings.h"

namespace {

using cachetest::CachePtr;
using cachetest::OpenCache;
using cachetest::Sn;
using namespace std::chrono_literals;

// args: device memory name, serial number, marker touched once stored.
QV_TEST_CHILD(CacheStoreValidFlag) {
  CachePtr cache = OpenCache(args[0], QV_CACHE_TYPE_DEV);
  if (!cache) return 2;
  // Exit codes 2 and 3 tell a failed open from a failed store. The parent expects 0.
  uint32_t dwValid = 1;
  if (cache->SetInfo(args[1].data(), static_cast<uint32_t>(args[1].size()), &dwValid, QV_CACHE_INFO_VALID) !=
      0)
    return 3;
  // Reached only after SetInfo has returned, so while the marker is absent the store has not
  // completed.
  qvtest::TouchFile(args[2]);
  return 0;
}

class CacheLockTest : public cachetest::CacheTest {};

// Four objects stand on two memories, so the test covers nesting across different memories as well
// as across two objects on the same one.
TEST_F(CacheLockTest, CachesNestOnOneThreadWhileOthersWait) {
  const std::string devName = Name("dev"), skName = Name("sk");
  CachePtr dev = OpenCache(devName, QV_CACHE_TYPE_DEV);
  CachePtr sessionKeys = OpenCache(skName, QV_CACHE_TYPE_SESSION_KEY);
  CachePtr sameMemory = OpenCache(skName, QV_CACHE_TYPE_SESSION_KEY);
  CachePtr otherThreads = OpenCache(devName, QV_CACHE_TYPE_DEV);
  ASSERT_TRUE(dev && sessionKeys && sameMemory && otherThreads);

  qvtest::TempDir dir;
  const std::string marker = dir.Path() + "/stored";
  ASSERT_EQ(dev->Lock(), QVR_OK);
  ASSERT_EQ(sessionKeys->Lock(), QVR_OK);
  const SessionKeyInfo info{};
  // The third object is not locked itself, and its write still passes because this thread holds
  // the mutex already.
  EXPECT_EQ(sameMemory->SetInfo(Sn(1).data(), 16, &info, 0), QVR_OK);
  uint32_t dwOffset = 0;
  EXPECT_EQ(sessionKeys->FindOffset(Sn(1).data(), 16, &dwOffset), 1);
  // Gives back one of two levels. The level taken through dev keeps the mutex held.
  sessionKeys->Unlock();

  // Still held through the device cache: another thread and another process wait.
  auto thread = std::async(std::launch::async, [&] {
    // Needs a real thread: run deferred on the calling thread, this write would enter the
    // recursive mutex at once.
    uint32_t dwValid = 2;
    return otherThreads->SetInfo(Sn(2).data(), 16, &dwValid, QV_CACHE_INFO_VALID);
  });
  pid_t pid = qvtest::SpawnChild("CacheStoreValidFlag", {devName, Sn(3), marker});
  EXPECT_FALSE(qvtest::WaitForFile(marker, 300));
  // A zero wait is enough here, since the thread has had the whole marker wait above to finish.
  EXPECT_EQ(thread.wait_for(0ms), std::future_status::timeout);
  uint32_t dwValid = 1;
  // The holder can still write while the others are queued.
  EXPECT_EQ(dev->SetInfo(Sn(4).data(), 16, &dwValid, QV_CACHE_INFO_VALID), QVR_OK);
  // Must come before thread.get() and WaitChild, which would otherwise wait for a mutex this
  // thread never gives up.
  dev->Unlock();

  EXPECT_EQ(thread.get(), QVR_OK);
  EXPECT_TRUE(qvtest::WaitForFile(marker));
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
  // The writes of the thread, the child and the holder each kept a record of their own.
  for (unsigned i : {2u, 3u, 4u}) {
    EXPECT_EQ(dev->GetInfo(Sn(i).data(), 16, &dwValid, QV_CACHE_INFO_VALID), QVR_OK) << i;
  }
}

// The clean-up after a format makes and releases instances of its own while
// the caller may hold the process-wide device cache locked.
TEST_F(CacheLockTest, InstancesMadeAndReleasedInsideAHeldLock) {
  m_cleanup.AddName(kCacheDevShareMemoryName);
  m_cleanup.AddName(kCacheSessionKeyShareMemoryName);
  m_cleanup.AddName(kCacheFormatInfoShareMemoryName);
  ASSERT_EQ(GetICache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV), QVR_OK);
  ICache* pDev = g_pDeviceInfoCache.load();
  const std::string sn = Sn(5);
  uint16_t wDf = 0x4F02;
  ASSERT_EQ(pDev->SetInfo(sn.data(), 16, &wDf, QV_CACHE_INFO_CURRENT_DF), QVR_OK);

  ASSERT_EQ(pDev->Lock(), QVR_OK);
  const struct {
    const char* szName;
    uint32_t dwType;
  } own[] = {{kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY},
             {kCacheFormatInfoShareMemoryName, QV_CACHE_TYPE_FORMAT_INFO},
             {kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV}};
  int nRemoved = 0;
  for (const auto& c : own) {
    // Null again for each cache, because GetICache leaves a pointer that is already set as it is.
    ICache* pCache = nullptr;
    ASSERT_EQ(GetICache(&pCache, c.szName, c.dwType), QVR_OK);
    // Remove answers 1 for a removed record and 0 for none. Only the device cache holds sn, so the
    // sum is 0 + 0 + 1.
    nRemoved += pCache->Remove(sn.data(), 16);
    pCache->Release();
  }
  EXPECT_EQ(nRemoved, 1);
  // The hold through the process-wide object outlives the released ones.
  auto waiter = std::async(std::launch::async, [&] { return pDev->SetInfo(sn.data(), 16, &wDf, 9); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  pDev->Unlock();
  EXPECT_EQ(waiter.get(), QVR_OK);

  // The global is emptied in the same step, so it does not keep pointing at a released object.
  g_pDeviceInfoCache.exchange(nullptr)->Release();
}

}  // namespace
