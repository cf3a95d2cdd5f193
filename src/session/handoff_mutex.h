// HandoffMutex: a mutex shared by short foreground calls (puts, gets, a
// cold read) and a background holder that takes it in many spells (a
// flush). A std::mutex let go and taken again at once mostly goes to the
// same thread again, so a caller could wait for every spell of a flush; here
// a foreground caller that finds the mutex taken registers as waiting, and
// the background holder, between two spells, lets the waiting callers have
// it first (yielding a bounded number of times, so it is never starved).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace session_engine {

class HandoffMutex {
 public:
  // A foreground caller's lock.
  std::unique_lock<std::mutex> lock() {
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) {
      waiting_.fetch_add(1, std::memory_order_relaxed);
      l.lock();
      waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    return l;
  }
  // A background holder's lock (it does not count as waiting).
  std::unique_lock<std::mutex> lock_spell() { return std::unique_lock<std::mutex>(mu_); }
  // Between two spells of a background holder: when callers wait, lets the
  // mutex go until they have had it, then takes it again.
  void hand_off(std::unique_lock<std::mutex>& held) {
    if (waiting_.load(std::memory_order_relaxed) == 0) return;
    held.unlock();
    for (int spins = 0; waiting_.load(std::memory_order_relaxed) > 0 && spins < 1000; ++spins)
      std::this_thread::yield();
    held.lock();
  }

 private:
  std::mutex mu_;
  std::atomic<int> waiting_{0};
};

}  // namespace session_engine
