#include "addon/store_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace addon {
namespace {

using Kind = StoreQueue::Kind;

// Threads take tickets and run their operations in turn: the operations
// run one at a time and in ticket order, whatever order the threads reach
// their turn in.
TEST(StoreQueue, OperationsRunOneAtATimeInTicketOrder) {
  StoreQueue q;
  constexpr int kThreads = 6, kOps = 200;
  std::mutex mu;
  std::vector<uint64_t> ran;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kOps; ++i) {
        const uint64_t ticket = q.enter(Kind::Plain);
        q.wait_turn(ticket);
        if (inside.fetch_add(1) != 0) overlap = true;
        {
          std::lock_guard<std::mutex> lock(mu);
          ran.push_back(ticket);
        }
        inside.fetch_sub(1);
        q.finish(ticket);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  ASSERT_EQ(ran.size(), size_t(kThreads * kOps));
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], i + 1);
}

TEST(StoreQueue, AccountChangesAreWaitedForAndPlainWorkIsNot) {
  StoreQueue q;
  const uint64_t flush = q.enter(Kind::Plain);
  q.wait_account_changes();  // a plain ticket pending: returns at once
  const uint64_t create = q.enter(Kind::AccountChange);
  std::atomic<bool> waited{false};
  std::thread cache_call([&] {
    q.wait_account_changes();
    waited = true;
  });
  q.wait_turn(flush);
  q.finish(flush);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited.load());  // the create has not run yet
  q.wait_turn(create);
  q.finish(create);
  cache_call.join();
  EXPECT_TRUE(waited.load());
}

TEST(StoreQueue, CloseIsTheLastTicketAndARefusedScheduleTakesNone) {
  StoreQueue q;
  EXPECT_EQ(q.enter(Kind::Plain, [](uint64_t) { return false; }), 0u);
  uint64_t seen = 0;
  EXPECT_EQ(q.enter(Kind::Plain,
                    [&](uint64_t t) {
                      seen = t;
                      return true;
                    }),
            1u);
  EXPECT_EQ(seen, 1u);
  EXPECT_FALSE(q.closed());
  EXPECT_EQ(q.enter(Kind::Close), 2u);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.enter(Kind::Plain), 0u);
  EXPECT_EQ(q.enter(Kind::Close), 0u);
}

}  // namespace
}  // namespace addon
