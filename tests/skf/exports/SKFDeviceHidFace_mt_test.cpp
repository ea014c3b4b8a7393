// The device exports where they rely on the token's hidraw face: the
// device-change monitor hears the nodes come and go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"
#include "skf.h"
#include "skf/exports/SKFFrame.h"
#include "skf/runtime/KeyDevStateManager.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/Child.h"
#include "support/SKFTokenTest.h"
#include "support/VTokenServer.h"

namespace {

// Checks that pulling a token clears what the shared caches hold for it. The test connects to fill
// three records, reads each by serial number, unplugs the token while a second thread waits for
// the event, then expects the same lookups to fail.
class SKFDeviceHidFaceTest : public qvtest::SKFTokenTest {};

TEST_F(SKFDeviceHidFaceTest, RemovalDropsTheCachedRecordsOfTheToken) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  ListNames();  // the manager knows the token
  const std::string& sn = m_sns[0];
  const uint32_t ulSNLen = static_cast<uint32_t>(sn.size());
  // Connecting brings up the records read below; the handle itself is not needed.
  ASSERT_NE(Connect(m_paths[0]), nullptr);
  struct SCacheCase {
    const char* szName;
    ICache* pCache;
    uint32_t ulItem;
  };
  const SCacheCase caches[] = {{"device information", g_pDeviceInfoCache.load(), QV_CACHE_INFO_VALID},
                               {"session keys", g_pSessionKeyCache.load(), 0},
                               {"format information", g_pFormatInfoCache.load(), 0}};
  std::vector<uint8_t> record(kCacheDataSize);
  // Without this first pass, the failing lookups at the end would also pass for a token never
  // cached.
  for (const SCacheCase& c : caches) {
    ASSERT_NE(c.pCache, nullptr) << c.szName;
    ASSERT_EQ(c.pCache->GetInfo(sn.data(), ulSNLen, record.data(), c.ulItem), QVR_OK) << c.szName;
  }

  std::atomic<ULONG> ulResult{0xFFFFFFFF};
  ULONG ulEvent = 0;
  std::thread waiter([&] {
    // Only the removal counts; anything else queued before it is skipped.
    for (int i = 0; i < 4 && ulEvent != SKFEX_DEV_EVENT_REMOVED; ++i) {
      char szName[64] = {};
      // Passed by pointer, so each round states the full buffer size again.
      ULONG ulLen = sizeof(szName);
      ulResult = SKF_WaitForDevEvent(szName, &ulLen, &ulEvent);
      if (ulResult != SAR_OK) break;
    }
  });
  ASSERT_TRUE(m_server.Unplug(0));
  // The join makes the plain ulEvent readable here. No delay follows, so the records must be gone
  // once the event is delivered.
  waiter.join();
  ASSERT_EQ(ulResult.load(), SAR_OK);
  ASSERT_EQ(ulEvent, static_cast<ULONG>(SKFEX_DEV_EVENT_REMOVED));
  for (const SCacheCase& c : caches) {
    EXPECT_NE(c.pCache->GetInfo(sn.data(), ulSNLen, record.data(), c.ulItem), QVR_OK) << c.szName;
  }
}

}  // namespace
