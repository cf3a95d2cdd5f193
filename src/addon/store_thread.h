// StoreThread: one thread of the module's own that runs a store's queued
// work in the order it was posted. The promise-returning exports run their
// disk and server work here rather than on the runtime's thread pool, so a
// call waiting for its store's earlier work never holds a thread the host's
// file system, DNS, crypto or zlib work needs.
//
// The thread starts with the first task posted and ends once the object is
// destroyed and the tasks posted before that have run (it is detached: the
// object may be destroyed by a task on the thread itself, such as the last
// reference to a closed store going away there). Stores never share one, so
// the work of one store never waits for another's.
#pragma once

#include <functional>
#include <memory>

namespace addon {

class StoreThread {
 public:
  using Task = std::function<void()>;

  StoreThread();
  ~StoreThread();
  StoreThread(StoreThread&&) noexcept;
  StoreThread& operator=(StoreThread&&) noexcept;
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Queues `task` (started on the thread, started first if need be). False
  // when no thread could be started or the task not queued; the task is
  // then dropped unrun. The task may move this object away while post is
  // still returning.
  bool post(Task task);

 private:
  struct State;
  static void run(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace addon
