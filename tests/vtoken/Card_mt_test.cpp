// Several threads on one card: every exchange is answered whole and counted.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CardTestKit.h"
#include "vtoken/core/Card.h"

namespace {

using namespace vtkit;

// Serialisation shows in the totals: 6 threads of 300 rounds with two commands each must leave
// 3600 exchanges counted and traced.
TEST(CardThreads, ConcurrentExchangesAreSerialised) {
  vtoken::CCard card;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&card, &bad, t] {
      Bytes reply;
      for (int i = 0; i < kRounds; ++i) {
        // The good answer is 14 data bytes and the status word. The thread's index goes along as
        // the client number.
        if (card.Transmit({0x80, 0x32, 0x00, 0x00, 0x31}, reply, static_cast<uint32_t>(t)) !=
                0x9000 ||
            reply.size() != 16) {
          ++bad;
        }
        if (card.Transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply, static_cast<uint32_t>(t)) !=
                0x9000 ||
            reply.size() != 10) {
          ++bad;
        }
        // Rounds 0, 100 and 200 set the latency to 1 and rounds 50, 150 and 250 clear it, while
        // other threads may be transmitting.
        if (i % 50 == 0) card.SetLatency(i % 100 == 0 ? 1 : 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(card.GetExchangeCount(), uint64_t{kThreads} * kRounds * 2);
  const auto trace = card.GetTrace();
  ASSERT_EQ(trace.size(), size_t{kThreads} * kRounds * 2);
  // Sequence numbers start at 1 and follow trace order without gap or repeat.
  for (size_t i = 0; i < trace.size(); ++i) EXPECT_EQ(trace[i].qwSeq, i + 1);
}

}  // namespace
