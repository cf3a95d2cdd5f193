// StoreQueue: the order of one store's database operations. Each operation
// takes a ticket when it is called (from any thread) and runs when every
// earlier ticket has finished, on whichever thread runs it: a synchronous
// export on its calling thread, an asynchronous one on the store's thread.
// Tickets finish in the order they were handed out.
//
// Creating and destroying an account change what puts and gets see: their
// tickets are marked, and wait_account_changes lets a cache operation wait
// for the marked tickets handed out before it (the common case, none
// pending, is two atomic loads).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace addon {

class StoreQueue {
 public:
  enum class Kind { Plain, AccountChange, Close };

  // The ticket of an operation called now; 0 once the queue is closed (a
  // Close ticket is the last one handed out). `on_ticket`, when given, runs
  // under the queue's lock with the new ticket, so that what it schedules is
  // scheduled in ticket order; when it returns false no ticket is handed out
  // and enter returns 0.
  uint64_t enter(Kind kind, const std::function<bool(uint64_t)>& on_ticket = nullptr);
  // Blocks until every ticket before `ticket` has finished.
  void wait_turn(uint64_t ticket);
  // The operation of `ticket` (whose turn it is) is over.
  void finish(uint64_t ticket);
  // Blocks until every account-changing ticket handed out so far finished.
  void wait_account_changes();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Hands out tickets again after a Close ticket whose close failed (called
  // in that ticket's turn, before it finishes).
  void reopen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t last_ = 0;
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> account_change_{0};
  std::atomic<bool> closed_{false};
};

// Runs `op` in its turn on the calling thread: enter, wait_turn, op, finish.
// Returns false (op not run) when the queue is closed. The ticket finishes
// even when op throws, so the store's later work is never stuck behind it.
template <typename Op>
bool run_in_turn(StoreQueue& q, StoreQueue::Kind kind, Op&& op) {
  const uint64_t t = q.enter(kind);
  if (t == 0) return false;
  q.wait_turn(t);
  struct Finish {
    StoreQueue& q;
    uint64_t t;
    ~Finish() { q.finish(t); }
  } finish{q, t};
  op();
  return true;
}

}  // namespace addon
