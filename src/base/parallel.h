// run_in_shares: independent work over the items [0, n), split into up to
// `workers` contiguous shares that run at once, one on the calling thread
// and the rest on threads of their own; returns when all are done. When no
// thread can be started, the calling thread does the shares left over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

// Threads worth starting for work that splits freely: the machine's
// hardware threads, at most `cap`.
inline size_t worker_count(size_t cap) {
  return std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), cap);
}

// `work(from, count)` handles items [from, from + count).
template <typename Work>
void run_in_shares(size_t n, size_t workers, const Work& work) {
  if (n == 0) return;
  workers = std::clamp<size_t>(workers, 1, n);
  const size_t per = (n + workers - 1) / workers;
  std::vector<std::thread> threads;
  size_t from = per;  // the calling thread takes the first share
  try {
    for (; from < n; from += per) {
      const size_t count = std::min(per, n - from);
      threads.emplace_back([&work, from, count] { work(from, count); });
    }
  } catch (const std::system_error&) {
    work(from, n - from);
  }
  work(0, std::min(per, n));
  for (auto& t : threads) t.join();
}

}  // namespace base
