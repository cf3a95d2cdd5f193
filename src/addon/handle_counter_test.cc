/*
 * Exercises counting, wrapping and locking of the shared handle counter, whose state carries over
 * between tests: the first test needs an untouched counter, and the others set their own starting
 * value.
 */
#include "addon/handle_counter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace addon {
namespace {

TEST(HandleCounter, StartsAtOneAndCounts) {
  uint32_t a = next_id();
  uint32_t b = next_id();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  release_id(a);
  release_id(b);
}

TEST(HandleCounter, WrapsAndSkipsLiveValues) {
  set_next_handle_for_test(10);
  uint32_t live10 = next_id();
  uint32_t live11 = next_id();
  ASSERT_EQ(live10, 10u);
  ASSERT_EQ(live11, 11u);
  release_id(live11);
  set_next_handle_for_test(0xFFFFFFFFu);
  EXPECT_EQ(next_id(), 0xFFFFFFFFu);
  EXPECT_EQ(next_id(), 0u);  // wrapped
  set_next_handle_for_test(10);
  EXPECT_EQ(next_id(), 11u);  // 10 is still live, 11 was released
  release_id(live10);
}

TEST(HandleCounter, ThreadsNeverShareAValue) {
  set_next_handle_for_test(1000);
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> ts;
  // Each thread appends to its own vector, so only next_id itself needs a lock.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&got, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(next_id());
    });
  for (auto& t : ts) t.join();
  std::set<uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // 4 threads times 1000 calls; a value handed out twice would collapse in the set and leave
  // fewer.
  EXPECT_EQ(all.size(), 4000u);
  for (uint32_t id : all) release_id(id);
}

}  // namespace
}  // namespace addon
