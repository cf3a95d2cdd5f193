#include "db/engine/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace db_engine {
namespace {

VersionedRow row_with_id(uint64_t id) {
  return VersionedRow{id, 1, std::nullopt, {}};
}

// position_of against a linear search of `rows` for every id in [0, hi].
void expect_positions(const TableSchema& t, uint64_t hi, const std::string& after) {
  for (uint64_t id = 0; id <= hi; ++id) {
    std::optional<size_t> want;
    for (size_t i = 0; i < t.rows.size(); ++i)
      if (t.rows[i].row_id == id) {
        want = i;
        break;
      }
    ASSERT_EQ(t.position_of(id), want) << "id " << id << " after " << after;
  }
}

// Appends (mostly in id order, sometimes far ahead or below the others),
// removals (last and middle versions) and rebuilds from a rewritten row
// list, so the position table passes between its dense and sparse forms.
TEST(TablePositions, MatchTheRowListThroughAppendsRemovalsAndRebuilds) {
  std::mt19937 rng(99);
  auto pick = [&](unsigned n) { return rng() % n; };
  for (int round = 0; round < 30; ++round) {
    TableSchema t;
    uint64_t next = 1 + pick(5), hi = next;
    for (int step = 0; step < 400; ++step) {
      std::string what;
      switch (pick(10)) {
        case 0:
          // An id far ahead of the others: too sparse for the dense form.
          next += 5000 + pick(20000);
          what = "jump";
          break;
        case 1:
        case 2:
          if (!t.rows.empty()) {
            t.remove_row(t.rows[pick(unsigned(t.rows.size()))].row_id);
            what = "remove";
            break;
          }
          [[fallthrough]];
        case 3:
          if (!t.rows.empty()) {
            t.remove_row(t.rows.back().row_id);
            what = "remove last";
            break;
          }
          [[fallthrough]];
        case 4: {
          // Keep a random subset, as pruning does.
          std::vector<VersionedRow> kept;
          for (auto& r : t.rows)
            if (pick(3) != 0) kept.push_back(std::move(r));
          t.rows = std::move(kept);
          t.reindex_positions();
          what = "rebuild";
          break;
        }
        default:
          break;
      }
      if (what.empty()) {
        t.append_row(row_with_id(next++));
        what = "append";
      }
      hi = std::max(hi, next);
      if (step % 20 == 0 || what != "append") {
        expect_positions(t, std::min<uint64_t>(hi, 64), what);
        for (size_t i = 0; i < t.rows.size(); ++i)
          ASSERT_EQ(t.position_of(t.rows[i].row_id), std::optional<size_t>(i)) << what;
        ASSERT_FALSE(t.position_of(next).has_value());
      }
    }
  }
}

TEST(TablePositions, IdsBelowTheFirstAndDuplicatesAfterARebuild) {
  TableSchema t;
  t.append_row(row_with_id(100));
  t.append_row(row_with_id(101));
  t.append_row(row_with_id(7));  // below the first id
  EXPECT_EQ(t.position_of(7), std::optional<size_t>(2));
  EXPECT_EQ(t.position_of(100), std::optional<size_t>(0));
  EXPECT_FALSE(t.position_of(8).has_value());
  t.remove_row(100);
  EXPECT_EQ(t.position_of(101), std::optional<size_t>(0));
  EXPECT_EQ(t.position_of(7), std::optional<size_t>(1));
  EXPECT_FALSE(t.position_of(100).has_value());

  // A damaged snapshot may repeat an id: the first version keeps it.
  t.rows = {row_with_id(5), row_with_id(6), row_with_id(5)};
  t.reindex();
  EXPECT_EQ(t.position_of(5), std::optional<size_t>(0));
  EXPECT_EQ(t.position_of(6), std::optional<size_t>(1));
  t.rows = {row_with_id(5), row_with_id(900000), row_with_id(5)};
  t.reindex();
  EXPECT_EQ(t.position_of(5), std::optional<size_t>(0));
  EXPECT_EQ(t.position_of(900000), std::optional<size_t>(1));
  t.rows.clear();
  t.reindex();
  EXPECT_FALSE(t.position_of(5).has_value());
  t.append_row(row_with_id(0));
  EXPECT_EQ(t.position_of(0), std::optional<size_t>(0));
}

}  // namespace
}  // namespace db_engine
