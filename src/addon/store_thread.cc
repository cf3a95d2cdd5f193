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
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->started) {
    try {
      std::thread(&StoreThread::run, state_).detach();
    } catch (const std::system_error&) {
      return false;
    }
    state_->started = true;
  }
  try {
    state_->tasks.push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    return false;
  }
  lock.unlock();
  state_->cv.notify_one();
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
