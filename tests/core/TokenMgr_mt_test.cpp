#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/TokenMgr.h"

namespace {

// Threads that add and remove sessions and objects at once, across the wrap
// where the search looks at the tables: no handle is ever handed out twice
// while live, and none is 0.
TEST(TokenMgrHandlesThreads, ConcurrentAddsNeverShareAHandle) {
  CTokenMgr mgr;
  CTokenMgr::SetHandleCounterForTest(0xFFFFFFFF - 200, false);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::vector<std::vector<uint32_t>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t h = (i & 1) != 0 ? mgr.AddSession(reinterpret_cast<ISession*>(0x10))
                                  : mgr.AddObject(reinterpret_cast<IObject*>(0x20));
        if (i % 3 == 0) {
          // Given back at once: the handle may come round again.
          (i & 1) != 0 ? mgr.RemoveSession(h) : mgr.RemoveObject(h);
        } else {
          kept[t].push_back(h);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint32_t> live;
  for (const auto& handles : kept) {
    for (uint32_t h : handles) {
      EXPECT_NE(h, 0u);
      EXPECT_TRUE(live.insert(h).second) << h;
    }
  }
  CTokenMgr::SetHandleCounterForTest(0, false);
}

}  // namespace
