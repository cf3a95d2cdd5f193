#include "addon/handle_counter.h"

#include <mutex>
#include <unordered_set>

namespace addon {

namespace {
struct Counter {
  std::mutex mu;
  uint32_t next = 1;
  std::unordered_set<uint32_t> live;
};

// Created on first use and never destroyed: the tables outlive every
// JavaScript environment of the process.
Counter& counter() {
  static Counter* c = new Counter();
  return *c;
}
}  // namespace

uint32_t next_id() {
  Counter& c = counter();
  std::lock_guard<std::mutex> lock(c.mu);
  // The live set can never hold all 2^32 values in a real process, so the
  // search ends.
  while (c.live.count(c.next) != 0) ++c.next;
  uint32_t id = c.next++;
  c.live.insert(id);
  return id;
}

void release_id(uint32_t id) {
  Counter& c = counter();
  std::lock_guard<std::mutex> lock(c.mu);
  c.live.erase(id);
}

void set_next_handle_for_test(uint32_t value) {
  Counter& c = counter();
  std::lock_guard<std::mutex> lock(c.mu);
  c.next = value;
}

}  // namespace addon
