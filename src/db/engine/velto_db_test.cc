#include "db/engine/velto_db.h"

#include <gtest/gtest.h>

#include "db/engine/test_db.h"

namespace db_engine {
namespace {

using testing::TestDb;

TEST(VeltoDbSmoke, CreateInsertSelect) {
  TestDb t;
  auto r = t.run("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES (1, 'x'); SELECT a, b FROM t");
  ASSERT_EQ(r.columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], Value::Integer(1));
  EXPECT_EQ(r.rows[0][1], Value::Text("x"));
  for (auto& s : t.log_records()) std::cout << s << "\n";
}

}  // namespace
}  // namespace db_engine
