#include "db/engine/catalog_snapshot.h"

#include <gtest/gtest.h>

#include "db/engine/durability_test_util.h"

namespace db_engine {
namespace {

using namespace db_engine::testing;

// A catalog with a live row, a deleted row, a blob, a DEFAULT, a CHECK and
// a secondary index, built through SQL on a fresh database.
std::unique_ptr<VeltoDB> sample_db(std::shared_ptr<FaultFileEnv> env) {
  auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
  must_run(*db,
           "CREATE TABLE t (id INTEGER PRIMARY KEY, qty BIGINT NOT NULL DEFAULT 0 CHECK (qty >= 0), "
           "data BLOB, CHECK (qty < 100))");
  must_run(*db, "CREATE INDEX t_qty ON t (qty)");
  must_run(*db, "INSERT INTO t VALUES (1, 5, X'00FF'), (2, 7, NULL)");
  must_run(*db, "DELETE FROM t WHERE id = 2");
  return db;
}

TEST(CatalogSnapshot, WritesMembersInTheirFixedOrder) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = sample_db(env);
  const Database& s = db->state();
  const std::string json = catalog_snapshot_json(s.catalog, s.txn_manager);
  const std::string expected =
      R"({"tables":{"t":{"name":"t","columns":[)"
      R"({"name":"id","data_type":"Integer","constraints":["PrimaryKey"]},)"
      R"({"name":"qty","data_type":"BigInt","constraints":["NotNull",{"Default":{"BigInt":0}},)"
      R"({"Check":{"Binary":{"left":{"Column":{"table":null,"name":"qty"}},"op":"Gte","right":{"Literal":{"BigInt":0}}}}}]},)"
      R"({"name":"data","data_type":"Blob","constraints":[]}],)"
      R"("table_constraints":[{"Check":{"Binary":{"left":{"Column":{"table":null,"name":"qty"}},)"
      R"("op":"Lt","right":{"Literal":{"BigInt":100}}}}}],)"
      R"("primary_key_cols":["id"],"next_row_id":3,"rows":[)"
      R"({"row_id":1,"created_txn":4,"deleted_txn":null,"values":[{"Integer":1},{"BigInt":5},{"Blob":"AP8="}]},)"
      R"({"row_id":2,"created_txn":4,"deleted_txn":5,"values":[{"Integer":2},{"BigInt":7},"Null"]}]}},)"
      R"("indexes":{"__pk_t":{"name":"__pk_t","table":"t","columns":["id"],"unique":true},)"
      R"("t_qty":{"name":"t_qty","table":"t","columns":["qty"],"unique":false}},)"
      R"("next_txn_id":6,"max_committed":5,"committed_txns":[1,2,3,4,5]})";
  EXPECT_EQ(json, expected);
}

TEST(CatalogSnapshot, ReadsBackWhatWasWritten) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = sample_db(env);
  const Database& s = db->state();
  const std::string json = catalog_snapshot_json(s.catalog, s.txn_manager);
  auto pc = read_catalog_snapshot(json);
  ASSERT_TRUE(pc.ok()) << pc.error();
  EXPECT_EQ(pc->next_txn_id, 6u);
  EXPECT_EQ(pc->max_committed, 5u);
  ASSERT_EQ(pc->catalog.tables.count("t"), 1u);
  const TableSchema& t = *pc->catalog.tables.at("t");
  const TableSchema& orig = *s.catalog.tables.at("t");
  EXPECT_EQ(t.columns, orig.columns);
  EXPECT_EQ(t.table_constraints, orig.table_constraints);
  EXPECT_EQ(t.primary_key_cols, orig.primary_key_cols);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[1].deleted_txn, std::optional<uint64_t>(5));
  EXPECT_EQ(t.rows[0].values, orig.rows[0].values);
  ASSERT_EQ(pc->catalog.indexes.size(), 2u);
  EXPECT_TRUE(pc->catalog.indexes.at("t_qty")->entries().empty());

  // Writing what was read gives the same bytes.
  TransactionManager txns;
  txns.next_txn_id = pc->next_txn_id;
  txns.max_committed = pc->max_committed;
  txns.committed.insert(pc->committed_txns.begin(), pc->committed_txns.end());
  EXPECT_EQ(catalog_snapshot_json(pc->catalog, txns), json);
}

TEST(CatalogSnapshot, ReaderRefusesMalformedDocuments) {
  const std::string row_ok = R"({"row_id":1,"created_txn":1,"values":[{"Integer":1}]})";
  auto doc = [](const std::string& tables, const std::string& tail =
                                                R"("indexes":{},"next_txn_id":2,"max_committed":1,"committed_txns":[1]})") {
    return R"({"tables":)" + tables + "," + tail;
  };
  auto table = [](const std::string& rows, const std::string& extra = "") {
    return R"({"t":{"name":"t","columns":[{"name":"a","data_type":"Integer","constraints":[]}],)"
           R"("table_constraints":[],"primary_key_cols":[],"next_row_id":5,"rows":[)" +
           rows + "]" + extra + "}}";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;  // nullptr: must read
  } cases[] = {
      {"minimal", doc("{}"), nullptr},
      {"deleted_txn may be missing", doc(table(row_ok)), nullptr},
      {"unknown members are skipped", doc(table(row_ok, R"(,"extra":[1,2])")), nullptr},
      {"missing committed_txns", R"({"tables":{},"indexes":{},"next_txn_id":2,"max_committed":1})",
       "missing field `committed_txns`"},
      {"missing rows",
       doc(R"({"t":{"name":"t","columns":[],"table_constraints":[],"primary_key_cols":[],"next_row_id":1}})"),
       "missing field `rows`"},
      {"duplicate member", R"({"tables":{},"tables":{},"indexes":{},"next_txn_id":2,"max_committed":1,"committed_txns":[]})",
       "duplicate field `tables`"},
      {"duplicate table name", doc(R"({"t":)" + table("").substr(5, table("").size() - 6) + R"(,"t":{}})"),
       "duplicate field `t`"},
      {"wrong type", doc("[]"), "invalid type"},
      {"negative counter", doc("{}", R"("indexes":{},"next_txn_id":-1,"max_committed":1,"committed_txns":[]})"),
       "invalid value"},
      {"row with too few values", doc(table(R"({"row_id":1,"created_txn":1,"values":[]})")),
       "invalid length 0, expected 1 values"},
      {"row with too many values",
       doc(table(R"({"row_id":1,"created_txn":1,"values":[{"Integer":1},"Null"]})")),
       "invalid length 2, expected 1 values"},
      {"bad index unique flag",
       doc("{}", R"("indexes":{"i":{"name":"i","table":"t","columns":[],"unique":1}},"next_txn_id":2,"max_committed":1,"committed_txns":[]})"),
       "invalid type"},
      {"trailing text", doc("{}") + "x", "trailing"},
  };
  for (const auto& c : cases) {
    auto r = read_catalog_snapshot(c.text);
    if (!c.error_part) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(CatalogSnapshot, LoadedTablesBehaveLikeTheOriginals) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = sample_db(env);
    ASSERT_TRUE(db->checkpoint().ok());
  }
  auto db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), (std::vector<std::string>{"t: Integer(1) BigInt(5) Blob([0, 255])", "table t"}));
  EXPECT_TRUE(indexes_equal_rebuild(db->state()));
  // DEFAULT, CHECK and the primary key work on the loaded table; row ids
  // continue after the stored next_row_id.
  must_run(*db, "INSERT INTO t (id) VALUES (3)");
  EXPECT_EQ(must_run(*db, "SELECT qty FROM t WHERE id = 3").rows, (std::vector<Row>{{Value::BigInt(0)}}));
  EXPECT_FALSE(db->execute("INSERT INTO t VALUES (4, -1, NULL)").ok());
  EXPECT_FALSE(db->execute("INSERT INTO t VALUES (1, 1, NULL)").ok());
  EXPECT_EQ(db->state().table("t")->rows.back().row_id, 3u);
}

}  // namespace
}  // namespace db_engine
