#include "addon/store_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "addon/store_thread.h"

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

TEST(StoreQueue, AFailedCloseReopensTheQueueInItsTurn) {
  StoreQueue q;
  const uint64_t close = q.enter(Kind::Close);
  EXPECT_EQ(q.enter(Kind::Plain), 0u);  // refused while the close is pending
  q.wait_turn(close);
  q.reopen();
  q.finish(close);
  EXPECT_FALSE(q.closed());
  const uint64_t next = q.enter(Kind::Plain);
  EXPECT_EQ(next, close + 1);
  q.wait_turn(next);  // returns: the close's ticket is finished
  q.finish(next);
}

TEST(StoreQueue, AnOperationThatThrowsStillFinishesItsTicket) {
  StoreQueue q;
  EXPECT_THROW(run_in_turn(q, Kind::Plain, [] { throw std::length_error("too long"); }),
               std::length_error);
  bool ran = false;
  EXPECT_TRUE(run_in_turn(q, Kind::Plain, [&] { ran = true; }));  // not stuck behind it
  EXPECT_TRUE(ran);
}

// Waits until `done` holds, for at most a few seconds.
template <typename Pred>
bool eventually(std::mutex& mu, std::condition_variable& cv, Pred done) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(10), done);
}

TEST(StoreThread, RunsTasksOneAtATimeInPostOrderFromManyThreads) {
  StoreThread t;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // Each poster posts under `order_mu`, so the post order is the order of
  // the numbers.
  std::mutex order_mu;
  int next = 0;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        std::lock_guard<std::mutex> order(order_mu);
        const int n = next++;
        ASSERT_TRUE(t.post([&, n] {
          if (inside.fetch_add(1) != 0) overlap = true;
          {
            std::lock_guard<std::mutex> lock(mu);
            ran.push_back(n);
          }
          inside.fetch_sub(1);
          cv.notify_all();
        }));
      }
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(eventually(mu, cv, [&] { return ran.size() == 1000; }));
  EXPECT_FALSE(overlap.load());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ran[i], i);
}

// The owner may go while tasks are queued, and from a task on the thread
// itself (the last reference to a closed store going there): the tasks
// posted before still run, and nothing is left running afterwards.
TEST(StoreThread, TasksPostedBeforeTheOwnerWentStillRun) {
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  auto bump = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++ran;
    cv.notify_all();
  };
  {
    StoreThread t;
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(t.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        bump();
      }));
  }
  ASSERT_TRUE(eventually(mu, cv, [&] { return ran == 5; }));

  auto owned = std::make_shared<StoreThread>();
  std::weak_ptr<StoreThread> seen = owned;
  StoreThread* raw = owned.get();
  ASSERT_TRUE(raw->post([&, keep = std::move(owned)]() mutable {
    keep.reset();  // the last owner goes on the thread itself
    bump();
  }));
  ASSERT_TRUE(eventually(mu, cv, [&] { return ran == 6; }));
  EXPECT_TRUE(seen.expired());
}

// A task may move the StoreThread it was posted to away (a store opened on
// its thread takes that thread over) while post is still returning. With
// the poster and the thread on one CPU, the woken thread often runs before
// the poster gets the CPU back, so a post that read its object after
// queueing the task would meet a moved-from one here.
TEST(StoreThread, ATaskMayMoveItsThreadAwayWhilePostReturns) {
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &before)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  std::mutex mu;
  std::condition_variable cv;
  int taken = 0;
  constexpr int kRounds = 100000;
  for (int i = 0; i < kRounds; ++i) {
    auto t = std::make_shared<StoreThread>();
    ASSERT_TRUE(t->post([t, &mu, &cv, &taken] {
      StoreThread now_owned(std::move(*t));
      std::lock_guard<std::mutex> lock(mu);
      ++taken;
      cv.notify_all();
    }));
    ASSERT_TRUE(eventually(mu, cv, [&] { return taken == i + 1; }));
  }
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  EXPECT_EQ(taken, kRounds);
}

}  // namespace
}  // namespace addon
