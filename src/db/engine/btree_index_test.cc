#include "db/engine/btree_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "db/engine/test_db.h"

namespace db_engine {
namespace {

TEST(IndexKey, ValuesMapOntoKeyParts) {
  struct Case {
    Value v;
    IndexKeyPart part;
  } cases[] = {
      {Value::Null(), IndexKeyPart::null()},
      {Value::Boolean(true), IndexKeyPart::boolean(true)},
      {Value::SmallInt(-3), IndexKeyPart::integer(-3)},
      {Value::Timestamp(3), IndexKeyPart::integer(3)},
      {Value::Double(1.0), IndexKeyPart::text("1")},
      {Value::Double(2.5), IndexKeyPart::text("2.5")},
      {Value::Real(0.1f), IndexKeyPart::text("0.1")},
      {Value::Double(1e20), IndexKeyPart::text("100000000000000000000")},
      {Value::Double(NAN), IndexKeyPart::text("NaN")},
      {Value::Double(-INFINITY), IndexKeyPart::text("-inf")},
      {Value::Date("2024-01-31"), IndexKeyPart::text("2024-01-31")},
      {Value::Blob({1, 255}), IndexKeyPart::blob(std::string("\x01\xff", 2))},
      {Value::Json(JsonDoc::array({JsonDoc::unsigned_int(1), JsonDoc::string("a")})),
       IndexKeyPart::text("[1,\"a\"]")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_key_part(c.v), c.part) << debug_text(c.v);
    EncodedKey direct, via_part;
    append_value_key(direct, c.v);
    append_key_part(via_part, c.part);
    EXPECT_EQ(direct, via_part) << debug_text(c.v);
  }
  EXPECT_NE(index_key_part(Value::Integer(10)), index_key_part(Value::Text("10")));
  EXPECT_EQ(index_key_part(Value::Double(10.0)), index_key_part(Value::Text("10")));
}

TEST(IndexKey, OrderIsByAlternativeThenPayloadWithPrefixesFirst) {
  // Ascending.
  std::vector<IndexKey> keys = {
      {},
      {IndexKeyPart::null()},
      {IndexKeyPart::null(), IndexKeyPart::integer(0)},
      {IndexKeyPart::boolean(false)},
      {IndexKeyPart::boolean(true)},
      {IndexKeyPart::integer(-5)},
      {IndexKeyPart::integer(7)},
      {IndexKeyPart::text("")},
      {IndexKeyPart::text("B")},
      {IndexKeyPart::text("a")},
      {IndexKeyPart::text("ab")},
      {IndexKeyPart::text("\xc3\xa9")},  // bytes above ASCII order last
      {IndexKeyPart::blob("")},
  };
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = 0; j < keys.size(); ++j)
      EXPECT_EQ(compare_index_keys(keys[i], keys[j]), i < j ? -1 : i > j ? 1 : 0) << i << " " << j;
  // The byte encoding sorts the same way (and tells all of them apart).
  for (size_t i = 0; i + 1 < keys.size(); ++i)
    EXPECT_LT(encode_index_key(keys[i]), encode_index_key(keys[i + 1])) << i;
  IndexKey with_zero{IndexKeyPart::text(std::string("a\0", 2))}, plain{IndexKeyPart::text("a")};
  IndexKey two{IndexKeyPart::text("a"), IndexKeyPart::null()};
  EXPECT_LT(encode_index_key(plain), encode_index_key(with_zero));
  EXPECT_LT(encode_index_key(plain), encode_index_key(two));
  EXPECT_NE(encode_index_key(with_zero), encode_index_key(two));
}

TEST(IdList, MatchesAnOrderedSetThroughSpillsAndShrinks) {
  // Ids from a small range so that inserts repeat and erases hit and miss,
  // taking lists from inline to spilled and down to empty again; and long
  // lists, where erased ids are marked, inserted again and compacted away.
  std::mt19937 rng(7);
  struct Shape {
    int rounds, steps;
    uint64_t range;
    unsigned insert_in_6;  // of six steps, this many insert
  };
  for (const Shape shape : {Shape{200, 40, 6, 4}, Shape{4, 3000, 300, 3}})
    for (int round = 0; round < shape.rounds; ++round) {
      IdList ids;
      std::set<uint64_t> model;
      for (int step = 0; step < shape.steps; ++step) {
        const uint64_t id = rng() % shape.range;
        if (rng() % 6 < shape.insert_in_6) {
          ids.insert(id);
          model.insert(id);
        } else {
          ASSERT_EQ(ids.erase(id), model.erase(id) == 1);
        }
        ASSERT_EQ(ids.to_vector(), std::vector<uint64_t>(model.begin(), model.end()));
        ASSERT_EQ(ids.empty(), model.empty());
        ASSERT_EQ(ids.size(), model.size());
      }
    }
  IdList a, b;
  a.insert(3);
  b.insert(5);
  b.insert(3);
  EXPECT_FALSE(a == b);
  b.erase(5);  // spilled, one id: equal to the inline single id
  EXPECT_TRUE(a == b);
}

// A copied list (an index copied before a write) owns its spilled ids: a
// change to either copy, erases and compaction included, leaves the other
// as it was; the state kept of a list copied with marked erases carries
// over to the copy.
TEST(IdList, CopiesOwnTheirIds) {
  IdList one;
  one.insert(4);
  IdList many;
  for (uint64_t id = 1; id <= 10; ++id) many.insert(id);
  many.erase(2);  // marked, not yet compacted
  for (const IdList* orig : {&one, &many}) {
    const std::vector<uint64_t> before = orig->to_vector();
    IdList copy(*orig);
    EXPECT_EQ(copy.to_vector(), before);
    for (uint64_t id = 1; id <= 10; ++id) copy.erase(id);  // compacts and empties the copy
    copy.insert(42);
    EXPECT_EQ(orig->to_vector(), before);
    EXPECT_EQ(copy.to_vector(), std::vector<uint64_t>{42});
    IdList assigned;
    assigned.insert(7);
    assigned.insert(8);
    assigned = *orig;
    EXPECT_EQ(assigned.to_vector(), before);
    assigned.insert(11);
    EXPECT_EQ(orig->to_vector(), before);
    EXPECT_EQ(assigned.size(), before.size() + 1);
  }
  // Moved from a spilled list, the target holds its ids.
  IdList moved(std::move(many));
  EXPECT_EQ(moved.to_vector(), (std::vector<uint64_t>{1, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(BTreeIndex, UniqueRefusesAnySecondIdNonUniqueKeepsRowOrder) {
  BTreeIndex u("u", "t", {"a"}, true);
  IndexKey null_key{IndexKeyPart::null()};
  EXPECT_FALSE(u.insert(null_key, 1));
  EXPECT_EQ(u.insert(null_key, 2), std::optional<std::string>("Unique index 'u' violation"));
  EXPECT_TRUE(u.insert(null_key, 1).has_value());  // even the same id
  EXPECT_EQ(std::vector<uint64_t>(u.lookup_eq(null_key).begin(), u.lookup_eq(null_key).end()),
            (std::vector<uint64_t>{1}));

  BTreeIndex n("n", "t", {"a"}, false);
  IndexKey five{IndexKeyPart::integer(5)};
  for (uint64_t id : {3, 9, 4, 9}) EXPECT_FALSE(n.insert(five, id));
  auto ids = n.lookup_eq(five);
  EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), (std::vector<uint64_t>{3, 4, 9}));
  n.remove(five, 4);
  n.remove(five, 77);  // absent: ignored
  ids = n.lookup_eq(five);
  EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), (std::vector<uint64_t>{3, 9}));
  n.remove(five, 3);
  n.remove(five, 9);
  EXPECT_EQ(n.key_count(), 0u);
  EXPECT_TRUE(n.lookup_eq({IndexKeyPart::integer(6)}).empty());
}

using testing::TestDb;

TEST(IndexMaintenance, InsertRefusedByOneIndexLeavesNoEntryInTheOthers) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER, b INTEGER)");
  // Index names order a_idx before b_uni: a_idx accepts the row first.
  t.run("CREATE INDEX a_idx ON t (a)");
  t.run("CREATE UNIQUE INDEX b_uni ON t (b)");
  t.run("INSERT INTO t VALUES (1, 1)");
  t.run("BEGIN");
  EXPECT_EQ(t.fail("INSERT INTO t VALUES (2, 1)"),
            "Constraint violation: Unique index 'b_uni' violation");
  const BTreeIndex& a = *t.state().catalog.indexes.at("a_idx");
  EXPECT_TRUE(a.lookup_eq({IndexKeyPart::integer(2)}).empty());
  EXPECT_EQ(t.run("SELECT a FROM t WHERE a = 2").rows.size(), 0u);
  t.run("COMMIT");
}

TEST(IndexMaintenance, DeleteFreesAKeyAndRollbackTakesItBack) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  t.run("INSERT INTO t VALUES (1)");
  t.run("DELETE FROM t WHERE a = 1");
  t.run("INSERT INTO t VALUES (1)");
  t.run("BEGIN");
  t.run("DELETE FROM t WHERE a = 1");
  t.run("ROLLBACK");
  EXPECT_EQ(t.fail("INSERT INTO t VALUES (1)"),
            "Constraint violation: Unique index '__pk_t' violation");
}

TEST(IndexMaintenance, UpdateToADuplicateKeyFailsAndKeepsBothRowsFindable) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
  t.run("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  EXPECT_EQ(t.fail("UPDATE t SET a = 1 WHERE a = 2"),
            "Constraint violation: Unique index '__pk_t' violation");
  EXPECT_EQ(t.run("SELECT b FROM t WHERE a = 2").rows, (std::vector<Row>{{Value::Text("two")}}));
  EXPECT_EQ(t.run("SELECT b FROM t WHERE a = 1").rows, (std::vector<Row>{{Value::Text("one")}}));
  // Keys may move between rows within one statement.
  t.run("UPDATE t SET a = 3 - a");
  EXPECT_EQ(t.run("SELECT b FROM t WHERE a = 1").rows, (std::vector<Row>{{Value::Text("two")}}));
}

// Every index of the database, entry by entry, against a rebuild from the rows.
void expect_indexes_match_rebuild(Database& db, const std::string& after) {
  std::map<std::string, BTreeIndex::Entries> incremental;
  for (const auto& [name, idx] : db.catalog.indexes) incremental[name] = idx->entries();
  Catalog saved = db.catalog;
  for (auto& [name, idx] : db.catalog.indexes) idx = std::make_shared<BTreeIndex>(*idx);
  db.rebuild_all_indexes();
  for (const auto& [name, idx] : db.catalog.indexes)
    EXPECT_TRUE(idx->entries() == incremental[name]) << "index " << name << " after " << after;
  db.catalog = saved;
}

TEST(IndexMaintenance, LargeUniqueIndexFilledInSharesKeepsTheFirstOfADuplicatedKey) {
  // Enough rows for the unique index to be filled by several threads
  // (20000 rows a share), and two extra versions that repeat the keys of
  // rows in the first share: the rebuild keeps the first version's id.
  TestDb t;
  t.run("CREATE TABLE t (k INTEGER PRIMARY KEY, s TEXT NOT NULL)");
  t.run("CREATE INDEX t_s ON t (s)");
  constexpr int kRows = 70000;
  t.run("BEGIN");
  for (int from = 0; from < kRows; from += 500) {
    std::string sql = "INSERT INTO t VALUES ";
    for (int k = from; k < from + 500; ++k)
      sql += (k > from ? ", (" : "(") + std::to_string(k) + ", 's" + std::to_string(k % 7) + "')";
    t.run(sql);
  }
  t.run("COMMIT");
  expect_indexes_match_rebuild(t.state(), "70000 inserts");

  TableSchema* tb = t.state().write_table("t");
  std::vector<uint64_t> first_ids;
  for (size_t at : {size_t(3), size_t(19999)}) {
    VersionedRow dup = tb->rows[at];
    first_ids.push_back(dup.row_id);
    dup.row_id = tb->next_row_id++;
    tb->append_row(std::move(dup));
  }
  t.state().rebuild_all_indexes();
  const BTreeIndex& pk = *t.state().catalog.indexes.at("__pk_t");
  EXPECT_EQ(pk.key_count(), size_t(kRows));
  for (size_t i = 0; i < first_ids.size(); ++i) {
    const int64_t k = i == 0 ? 3 : 19999;
    auto ids = pk.lookup_eq({IndexKeyPart::integer(k)});
    EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), (std::vector<uint64_t>{first_ids[i]}))
        << "key " << k;
  }
  auto last = pk.lookup_eq({IndexKeyPart::integer(kRows - 1)});
  EXPECT_EQ(std::vector<uint64_t>(last.begin(), last.end()).size(), 1u);
}

TEST(IndexMaintenance, RandomStatementSequencesMatchAFullRebuild) {
  std::mt19937 rng(1234);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  for (int round = 0; round < 20; ++round) {
    TestDb t;
    t.run("CREATE TABLE t (k INTEGER PRIMARY KEY, g INTEGER NOT NULL, s TEXT NOT NULL)");
    t.run("CREATE INDEX t_g ON t (g)");
    t.run("CREATE UNIQUE INDEX t_gs ON t (g, s)");
    for (int step = 0; step < 60; ++step) {
      std::string k = std::to_string(pick(12)), g = std::to_string(pick(4));
      std::string s = "'a'";
      s[1] = char('a' + pick(3));
      std::string sql;
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
          sql = "INSERT INTO t VALUES (" + k + ", " + g + ", " + s + ")";
          break;
        case 3:
          sql = "INSERT INTO t VALUES (" + k + ", " + g + ", " + s + "), (" +
                std::to_string(pick(12)) + ", " + g + ", 'c')";
          break;
        case 4:
          sql = "DELETE FROM t WHERE g = " + g;
          break;
        case 5:
          sql = "UPDATE t SET g = g + 1 WHERE k = " + k;
          break;
        case 6:
          sql = "UPDATE t SET s = " + s + " WHERE g = " + g;
          break;
        case 7:
          sql = t.db->in_transaction() ? "SAVEPOINT sp" : "BEGIN";
          break;
        case 8:
          sql = !t.db->in_transaction() ? "DELETE FROM t WHERE k = " + k
                : pick(2)               ? "ROLLBACK TO sp"
                                        : "ROLLBACK";
          break;
        default:
          sql = t.db->in_transaction() ? "COMMIT" : "UPDATE t SET k = k + 1 WHERE s = " + s;
      }
      (void)t.db->execute(sql);  // failures are part of the sequence
      expect_indexes_match_rebuild(t.state(), sql);
      // What a checkpoint does first: dead versions go, positions move.
      if (pick(8) == 0) {
        t.state().prune_dead_mvcc_rows();
        expect_indexes_match_rebuild(t.state(), "pruning after " + sql);
        const TableSchema* tb = t.state().table("t");
        for (size_t i = 0; i < tb->rows.size(); ++i)
          EXPECT_EQ(tb->position_of(tb->rows[i].row_id), std::optional<size_t>(i));
      }
    }
  }
}

}  // namespace
}  // namespace db_engine
