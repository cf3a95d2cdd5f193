// The store's SQL texts against the engine's SQL front end: every text
// parses, and the schema parses into the tables and indexes the store
// relies on, whose definitions survive the catalog's JSON form.
#include "session/session_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sql/ast_json.h"
#include "db/sql/parser.h"

namespace session_engine {
namespace {

using namespace db_engine;

TEST(SessionSql, EveryTextTheStoreSendsParses) {
  std::vector<std::string> texts = {
      std::string(sql::kSchema),         std::string(sql::kKeySchema),
      std::string(sql::kSelectKeys),     std::string(sql::kDeleteKeys),
      std::string(sql::kInsertKeys),     std::string(sql::kProbeAccountsTable),
      std::string(sql::kBegin),          std::string(sql::kCommit),
      std::string(sql::kRollback),       std::string(sql::kSelectAccountIds),
      std::string(sql::kSelectAccounts), sql::select_account(),
      std::string(sql::kInsertAccount),  std::string(sql::kDeleteDevice),
      std::string(sql::kInsertDevice),   std::string(sql::kDeleteAccount),
      std::string(sql::kSelectSignal),   std::string(sql::kDeleteSignal),
      std::string(sql::kInsertSignal),   std::string(sql::kDeletePrekey),
      std::string(sql::kInsertPrekey),
  };
  // These two sets are looped over, so an entry added to either array is parsed without a change
  // here.
  for (std::string_view t : sql::kProbeSealed) texts.emplace_back(t);
  for (const std::string& t : sql::destroy_account_rows()) texts.push_back(t);
  for (const std::string& t : texts) EXPECT_TRUE(parse_sql(t).ok()) << t;
  // The texts built from others are the ones earlier builds sent (the log
  // replays them), and destroy_session deletes from every table after
  // accounts, in the schema's order.
  EXPECT_EQ(
      sql::select_account(),
      "SELECT id, account_identifier, status, created_at, updated_at FROM accounts WHERE id = "
      "$1");
  // Nine schema tables less accounts leave eight texts. Table i fills slot i - 1, so the first
  // names device_state (table 1) and the last retry_state (table 8).
  ASSERT_EQ(sql::destroy_account_rows().size(), 8u);
  EXPECT_EQ(sql::destroy_account_rows().front(), "DELETE FROM device_state WHERE account_id = $1");
  EXPECT_EQ(sql::destroy_account_rows().back(), "DELETE FROM retry_state WHERE account_id = $1");
}

TEST(SessionSql, SchemaShapes) {
  auto schema = parse_sql(sql::kSchema);
  ASSERT_TRUE(schema.ok()) << schema.error().to_string();
  // Nine tables and three indexes. The count is asserted because the fixed positions used below,
  // up to 11, would otherwise read past the end.
  ASSERT_EQ(schema->size(), 12u);
  for (size_t i = 0; i < 9; ++i) {
    // Asserted before the dereference below, since as<>() gives null for a statement of another
    // kind.
    ASSERT_EQ((*schema)[i].kind(), Statement::Kind::CreateTable) << i;
    EXPECT_EQ((*schema)[i].as<Statement::CreateTable>()->name, sql::kSchemaTables[i]);
  }
  const auto& acc = *(*schema)[0].as<Statement::CreateTable>();
  EXPECT_TRUE(acc.if_not_exists);
  EXPECT_EQ(acc.name, "accounts");
  ASSERT_EQ(acc.columns.size(), 5u);
  EXPECT_EQ(acc.columns[0].constraints,
            std::vector<ColumnConstraint>{ColumnConstraint{ColumnConstraint::PrimaryKey{}}});
  // The vectors compare in order, so the constraints must come out as the column declares them:
  // NOT NULL, then UNIQUE.
  EXPECT_EQ(acc.columns[1].constraints,
            (std::vector<ColumnConstraint>{ColumnConstraint{ColumnConstraint::NotNull{}},
                                           ColumnConstraint{ColumnConstraint::Unique{}}}));
  // A key over two columns is held as a table constraint, not on either column.
  const auto& sig = *(*schema)[2].as<Statement::CreateTable>();
  ASSERT_EQ(sig.constraints.size(), 1u);
  EXPECT_EQ(sig.constraints[0],
            (TableConstraint{TableConstraint::PrimaryKey{{"account_id", "peer_id"}}}));
  // Tables take positions 0 to 8 and indexes 9 to 11, so this is the script's last statement.
  const auto& idx = *(*schema)[11].as<Statement::CreateIndex>();
  EXPECT_EQ(idx.name, "idx_appstate_account");
  EXPECT_EQ(idx.table, "app_state");
  EXPECT_EQ(idx.columns, (std::vector<std::string>{"account_id", "collection"}));
  EXPECT_TRUE(idx.if_not_exists);
  EXPECT_FALSE(idx.unique);
}

TEST(SessionSql, SchemaDefinitionsSurviveTheCatalogJson) {
  auto schema = parse_sql(sql::kSchema);
  ASSERT_TRUE(schema.ok());
  size_t tables = 0;
  for (const auto& s : *schema) {
    const auto* ct = s.as<Statement::CreateTable>();
    // The three index statements give null here and are skipped.
    if (!ct) continue;
    ++tables;
    for (const auto& c : ct->columns) {
      auto back = column_def_from_json(column_def_to_json(c));
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, c) << ct->name << "." << c.name;
    }
    // Empty for accounts and device_state, whose keys sit on a column; the other seven tables have
    // one composite key each.
    for (const auto& c : ct->constraints) {
      auto back = table_constraint_from_json(table_constraint_to_json(c));
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, c) << ct->name;
    }
  }
  // Without this count the test would pass having compared nothing, if no statement were
  // recognised as a table.
  EXPECT_EQ(tables, sql::kSchemaTables.size());
}

}  // namespace
}  // namespace session_engine
