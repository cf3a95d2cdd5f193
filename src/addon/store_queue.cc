/*
 * Hands out tickets counting up from 1 and lets ticket t run once done_ reaches t - 1; both kinds
 * of waiter sleep on one condition variable, which finish signals.
 */
#include "addon/store_queue.h"

namespace addon {

uint64_t StoreQueue::enter(Kind kind, const std::function<bool(uint64_t)>& on_ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return 0;
  const uint64_t t = last_ + 1;
  if (on_ticket && !on_ticket(t)) return 0;
  // Advances only after on_ticket accepts, because a skipped number would never finish and would
  // block every later ticket.
  last_ = t;
  if (kind == Kind::AccountChange) account_change_.store(t, std::memory_order_release);
  if (kind == Kind::Close) closed_.store(true, std::memory_order_release);
  return t;
}

void StoreQueue::reopen() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_.store(false, std::memory_order_release);
}

void StoreQueue::wait_turn(uint64_t ticket) {
  if (done_.load(std::memory_order_acquire) + 1 == ticket) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_.load(std::memory_order_relaxed) + 1 == ticket; });
}

void StoreQueue::finish(uint64_t ticket) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so a waiter cannot test the old value and then miss the notify.
    done_.store(ticket, std::memory_order_release);
  }
  cv_.notify_all();
}

void StoreQueue::wait_account_changes() {
  // Read once, so account changes entered later do not prolong this wait.
  const uint64_t target = account_change_.load(std::memory_order_acquire);
  if (done_.load(std::memory_order_acquire) >= target) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_.load(std::memory_order_relaxed) >= target; });
}

}  // namespace addon
