#include "addon/store_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace addon {

struct StoreThread::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> tasks;
  bool started = false;
  bool ending = false;  // the owner is gone: end once `tasks` is empty
};

StoreThread::StoreThread() : state_(std::make_shared<State>()) {}

StoreThread::~StoreThread() {
  if (!state_) return;  // moved from
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->ending = true;
  }
  state_->cv.notify_one();
}

StoreThread::StoreThread(StoreThread&& o) noexcept = default;
StoreThread& StoreThread::operator=(StoreThread&& o) noexcept {
  if (this != &o) {
    StoreThread gone(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

bool StoreThread::post(Task task) {
  // Read once, before the task is queued: from then on the task may run
  // and move this object away (a store opened on its thread takes the
  // thread over), so nothing after the unlock may read `state_`.
  const std::shared_ptr<State> s = state_;
  std::unique_lock<std::mutex> lock(s->mu);
  if (!s->started) {
    try {
      std::thread(&StoreThread::run, s).detach();
    } catch (const std::system_error&) {
      return false;
    }
    s->started = true;
  }
  try {
    s->tasks.push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    return false;
  }
  lock.unlock();
  s->cv.notify_one();
  return true;
}

void StoreThread::run(std::shared_ptr<State> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return !s->tasks.empty() || s->ending; });
    if (s->tasks.empty()) return;
    Task t = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    // A task reports its own failures (AsyncCall catches what its work
    // throws); what it holds goes with it before the next one starts.
    t();
    t = nullptr;
    lock.lock();
  }
}

}  // namespace addon
