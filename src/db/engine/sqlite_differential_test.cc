// Differential test: random single-table and two-table queries over NOT NULL
// integer and text columns run here and in SQLite must give the same rows.
// The generator keeps to what both dialects define alike: lower-case data
// and patterns (LIKE folds case there), WHERE on the outer table only after
// a LEFT JOIN (NULL OR true differs), SUM only over non-empty groups, LIMIT
// and OFFSET only under an ORDER BY of every output column.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "db/engine/test_db.h"

namespace db_engine {
namespace {

using testing::TestDb;

// Brings a value from either engine to one string form, so rows compare as strings. The prefix
// keeps integer 1 ("i:1") apart from text '1' ("s:1"). A kind that is neither null, integer nor
// text starts with "?", which no string built by Peer::query does, so it shows up as a mismatch.
std::string canon(const Value& v) {
  if (v.is_null()) return "null";
  if (auto n = v.integer_value()) return "i:" + std::to_string(*n);
  if (v.kind() == ValueKind::Text) return "s:" + v.as_text();
  std::string out = "?";
  append_debug_text(out, v);
  return out;
}

// Owns one in-memory SQLite database, private to this connection, so each Peer starts with no
// tables.
struct Peer {
  sqlite3* db = nullptr;
  Peer() { sqlite3_open(":memory:", &db); }
  ~Peer() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    // A failed ASSERT returns from exec only; the calling test goes on.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
  }
  // Gives the rows in the forms canon uses. A refused statement is recorded as a test failure and
  // gives no rows; there is nothing to finalize then, as SQLite leaves `st` null.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite refused " << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            row.push_back("null");
            break;
          case SQLITE_INTEGER:
            row.push_back("i:" + std::to_string(sqlite3_column_int64(st, i)));
            break;
          default:
            row.push_back(std::string("s:") +
                          reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
};

// Every random choice draws from the one `rng`, so adding or removing a draw changes all data and
// queries after it. A seed repeats its run within one build; operand evaluation order and
// std::shuffle are up to the implementation.
struct Gen {
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}
  // Gives 0..n-1; n must be positive. Calls with a literal count must match the length of the
  // array they index.
  int pick(int n) { return int(rng() % unsigned(n)); }
  bool coin() { return pick(2) == 0; }
  std::string text() {
    static const char* kTexts[] = {"", "a", "b", "ab", "ba", "abc", "bca", "c"};
    return kTexts[pick(8)];
  }
  std::string pattern() {
    static const char* kPatterns[] = {"a%", "%b", "%a%", "_", "a_", "%", "_b%", "abc"};
    return kPatterns[pick(8)];
  }

  // A condition over the integer columns `ints` and text columns `texts`.
  std::string cond(const std::vector<std::string>& ints, const std::vector<std::string>& texts,
                   int depth) {
    // `depth` bounds the nesting: 2 allows at most four simple comparisons. The parentheses keep
    // the drawn grouping whatever the precedence of AND and OR.
    if (depth > 0 && pick(3) == 0)
      return "(" + cond(ints, texts, depth - 1) + (coin() ? " AND " : " OR ") +
             cond(ints, texts, depth - 1) + ")";
    static const char* kOps[] = {"=", "<>", "<", "<=", ">", ">="};
    switch (pick(4)) {
      case 0:
        return ints[pick(int(ints.size()))] + " " + kOps[pick(6)] + " " + std::to_string(pick(6));
      case 1:
        return ints[pick(int(ints.size()))] + " " + kOps[pick(6)] + " " +
               ints[pick(int(ints.size()))];
      case 2:
        return texts[pick(int(texts.size()))] + " " + kOps[pick(6)] + " '" + text() + "'";
      default:
        return texts[pick(int(texts.size()))] + " LIKE '" + pattern() + "'";
    }
  }
};

// `ordered` says whether the sequence of the rows counts in the comparison or only their contents.
struct Query {
  std::string sql;
  bool ordered = false;
};

// Draws the select list and the clauses separately, then joins them into one statement, since
// ORDER BY needs the final number of output columns.
Query make_query(Gen& g) {
  std::vector<std::string> items;
  std::string from, where, group;
  bool grouped = false;
  if (g.coin()) {  // one table
    from = "t1";
    std::vector<std::string> ints{"a", "b"}, texts{"s"};
    if (g.pick(3) == 0) {
      grouped = true;
      std::vector<std::string> keys = g.coin()   ? std::vector<std::string>{"a"}
                                      : g.coin() ? std::vector<std::string>{"s"}
                                                 : std::vector<std::string>{"a", "s"};
      // The plain columns selected are exactly the group keys, so each has a single value per
      // group.
      for (auto& k : keys) items.push_back(k);
      static const char* kAggs[] = {"COUNT(*)", "SUM(b)", "MIN(b)", "MAX(b)", "MIN(s)", "MAX(s)"};
      int n = 1 + g.pick(3);
      for (int i = 0; i < n; ++i) items.push_back(kAggs[g.pick(6)]);
      group = " GROUP BY " + keys[0] + (keys.size() > 1 ? ", " + keys[1] : "");
      if (g.coin()) group += " HAVING COUNT(*) > " + std::to_string(g.pick(3));
    } else {
      static const char* kCols[] = {"a", "b", "s", "a + b", "b - a"};
      int n = 1 + g.pick(3);
      for (int i = 0; i < n; ++i) items.push_back(kCols[g.pick(5)]);
    }
    if (g.pick(4) != 0) where = " WHERE " + g.cond(ints, texts, 2);
  } else {  // two tables
    bool left = g.coin();
    from = std::string("t1 ") + (left ? "LEFT JOIN" : "JOIN") + " t2 ON t1.a = t2.a";
    // This belongs to the ON clause: under LEFT JOIN a t1 row whose matches all fail it still
    // appears, with NULLs for t2.
    if (g.coin()) from += " AND t2.c > " + std::to_string(g.pick(5));
    std::vector<std::string> ints{"t1.a", "t1.b"}, texts{"t1.s"};
    if (!left) {
      ints.push_back("t2.c");
      texts.push_back("t2.s");
    }
    if (g.pick(4) == 0) {
      grouped = true;
      items = {"t1.a", "COUNT(*)"};
      // Under LEFT JOIN a group may hold nothing but NULLs in t2.c, so MAX is drawn for inner
      // joins only.
      if (!left) items.push_back("MAX(t2.c)");
      group = " GROUP BY t1.a";
    } else {
      static const char* kCols[] = {"t1.a", "t1.b", "t1.s", "t2.a", "t2.c", "t2.s"};
      int n = 1 + g.pick(4);
      for (int i = 0; i < n; ++i) items.push_back(kCols[g.pick(6)]);
    }
    if (g.coin()) where = " WHERE " + g.cond(ints, texts, 2);
  }
  Query q;
  q.sql = "SELECT ";
  if (!grouped && g.pick(4) == 0) q.sql += "DISTINCT ";
  // Aliases let ORDER BY name expressions and repeated items alike: items a, a become "a AS c0, a
  // AS c1".
  for (size_t i = 0; i < items.size(); ++i)
    q.sql += (i ? ", " : "") + items[i] + " AS c" + std::to_string(i);
  q.sql += " FROM " + from + where + group;
  if (g.coin()) {
    q.ordered = true;
    std::vector<size_t> cols(items.size());
    for (size_t i = 0; i < cols.size(); ++i) cols[i] = i;
    // All output columns are keys, in random order, so rows that tie are identical and both the
    // sequence and any LIMIT slice are fully determined.
    std::shuffle(cols.begin(), cols.end(), g.rng);
    q.sql += " ORDER BY ";
    for (size_t i = 0; i < cols.size(); ++i)
      q.sql += (i ? ", c" : "c") + std::to_string(cols[i]) + (g.coin() ? " DESC" : "");
    if (g.coin()) q.sql += " LIMIT " + std::to_string(g.pick(6));
    // SQLite takes OFFSET only after a LIMIT, so one is added when none was drawn.
    if (g.coin())
      q.sql += (q.sql.find("LIMIT") == std::string::npos ? " LIMIT 100" : "") +
               std::string(" OFFSET ") + std::to_string(g.pick(4));
  }
  return q;
}

TEST(SqliteDifferential, RandomQueriesGiveTheSameRows) {
  const char* schema =
      "CREATE TABLE t1 (a INTEGER NOT NULL, b INTEGER NOT NULL, s TEXT NOT NULL);"
      "CREATE TABLE t2 (a INTEGER NOT NULL, c INTEGER NOT NULL, s TEXT NOT NULL)";
  for (unsigned seed = 1; seed <= 8; ++seed) {
    Gen g(seed);
    TestDb ours;
    Peer peer;
    ours.run(schema);
    peer.exec(schema);
    for (const char* table : {"t1", "t2"}) {
      int rows = 4 + g.pick(12);
      for (int i = 0; i < rows; ++i) {
        // The first column gets 0..5 and the second -1..4, so join keys often meet and the
        // literals 0..5 in conditions fall near the data.
        std::string sql = std::string("INSERT INTO ") + table + " VALUES (" +
                          std::to_string(g.pick(6)) + ", " + std::to_string(g.pick(6) - 1) + ", '" +
                          g.text() + "')";
        ours.run(sql);
        peer.exec(sql);
      }
    }
    for (int i = 0; i < 150; ++i) {
      Query q = make_query(g);
      auto r = ours.db->execute(q.sql);
      ASSERT_TRUE(r.ok()) << q.sql << ": " << r.error().to_string();
      std::vector<std::vector<std::string>> got;
      for (const auto& row : r->rows) {
        got.emplace_back();
        for (const auto& v : row) got.back().push_back(canon(v));
      }
      auto want = peer.query(q.sql);
      // Without ORDER BY each engine may choose its own row order; sorting both sides compares
      // them as multisets, so a missing duplicate still fails.
      if (!q.ordered) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
      }
      EXPECT_EQ(got, want) << q.sql;
      if (getenv("DIFF_VERBOSE")) printf("%zu %s\n", want.size(), q.sql.c_str());
    }
  }
}

}  // namespace
}  // namespace db_engine
