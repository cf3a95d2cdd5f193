/*
 * Runs catalogs through the snapshot format and compares what comes out with what went in. SQL run
 * on a fault-injecting file environment builds a database, its state is written as JSON, and that
 * text goes to the whole-text reader, to the stream reader or back through a checkpoint and a
 * reopen. Rewriting a read catalog and comparing the texts stands in for a member-by-member
 * comparison. The whole-text reader is the reference for the stream reader, and the writer's own
 * memo is the reference for the memo the stream reader builds. Edited copies of good texts cover
 * the refusals.
 */
#include "db/engine/catalog_snapshot.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/base64.h"
#include "db/engine/durability_test_util.h"

namespace db_engine {
namespace {

using namespace db_engine::testing;

// A catalog with a live row, a deleted row, a blob, a DEFAULT, a CHECK and
// a secondary index, built through SQL on a fresh database.
std::unique_ptr<VeltoDB> sample_db(std::shared_ptr<FaultFileEnv> env) {
  // With automatic checkpoints off, the row versions the tests expect, such as deleted row 2, are
  // not at the mercy of a checkpoint at an unplanned moment.
  auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
  must_run(
      *db,
      "CREATE TABLE t (id INTEGER PRIMARY KEY, qty BIGINT NOT NULL DEFAULT 0 CHECK (qty >= 0), "
      "data BLOB, CHECK (qty < 100))");
  must_run(*db, "CREATE INDEX t_qty ON t (qty)");
  must_run(*db, "INSERT INTO t VALUES (1, 5, X'00FF'), (2, 7, NULL)");
  // Deletes the row but leaves its version in the table, so the snapshot has a row with a
  // deleted_txn to write.
  must_run(*db, "DELETE FROM t WHERE id = 2");
  return db;
}

TEST(CatalogSnapshot, WritesMembersInTheirFixedOrder) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = sample_db(env);
  const Database& s = state_of(*db);
  const std::string json = catalog_snapshot_json(s.catalog, s.txn_manager);
  // The transaction ids follow from the statements in sample_db: the INSERT ran as 4 and the
  // DELETE as 5, so the next id is 6. Row 2 is still written with its values, marked by
  // deleted_txn 5, and next_row_id is one past it. The blob bytes 00 FF become "AP8=" in base64.
  // `__pk_t` is the index that the PRIMARY KEY brought along. A change to member order or spelling
  // here changes the stored format.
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
  const Database& s = state_of(*db);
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
  // A deleted version has to come back as deleted; losing the mark would bring row 2 back to life.
  EXPECT_EQ(t.rows[1].deleted_txn, std::optional<uint64_t>(5));
  EXPECT_EQ(t.rows[0].values, orig.rows[0].values);
  ASSERT_EQ(pc->catalog.indexes.size(), 2u);
  // The text holds an index's name, table, columns and unique flag but no entries, so a freshly
  // read index is empty. Filling it is a later step, which LoadedTablesBehaveLikeTheOriginals
  // checks after a reopen.
  EXPECT_TRUE(pc->catalog.indexes.at("t_qty")->entries().empty());

  // Writing what was read gives the same bytes.
  TransactionManager txns;
  txns.next_txn_id = pc->next_txn_id;
  txns.max_committed = pc->max_committed;
  // The writer sorts the committed ids before writing them, so the order in which they are
  // inserted here cannot change the bytes.
  txns.committed.insert(pc->committed_txns.begin(), pc->committed_txns.end());
  EXPECT_EQ(catalog_snapshot_json(pc->catalog, txns), json);
}

TEST(CatalogSnapshot, ReaderRefusesMalformedDocuments) {
  // Leaves out deleted_txn on purpose: the reader must take a missing one as a live row.
  const std::string row_ok = R"({"row_id":1,"created_txn":1,"values":[{"Integer":1}]})";
  // `tables` is the value of the "tables" member, and `tail` supplies the remaining members
  // together with the brace that closes the document. A case that passes its own tail must
  // therefore close it too.
  auto doc = [](const std::string& tables,
                const std::string& tail =
                    R"("indexes":{},"next_txn_id":2,"max_committed":1,"committed_txns":[1]})") {
    return R"({"tables":)" + tables + "," + tail;
  };
  // A document part with one table `t` of a single Integer column, which is where "expected 1
  // values" in the row cases comes from. `extra` lands after the rows array, still inside the
  // table object, so it has to begin with a comma.
  auto table = [](const std::string& rows, const std::string& extra = "") {
    return R"({"t":{"name":"t","columns":[{"name":"a","data_type":"Integer","constraints":[]}],)"
           R"("table_constraints":[],"primary_key_cols":[],"next_row_id":5,"rows":[)" +
           rows + "]" + extra + "}}";
  };
  // In the duplicate table case, substr(5, size - 6) strips the leading `{"t":` and the last brace
  // from table(""), leaving the bare table object to be put under `t` again. The second `t` is an
  // empty object, so the expected error also shows that the repeated name is reported ahead of the
  // members missing from it.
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
      {"duplicate member",
       R"({"tables":{},"tables":{},"indexes":{},"next_txn_id":2,"max_committed":1,"committed_txns":[]})",
       "duplicate field `tables`"},
      {"duplicate table name",
       doc(R"({"t":)" + table("").substr(5, table("").size() - 6) + R"(,"t":{}})"),
       "duplicate field `t`"},
      {"wrong type", doc("[]"), "invalid type"},
      {"negative counter",
       doc("{}", R"("indexes":{},"next_txn_id":-1,"max_committed":1,"committed_txns":[]})"),
       "invalid value"},
      {"row with too few values", doc(table(R"({"row_id":1,"created_txn":1,"values":[]})")),
       "invalid length 0, expected 1 values"},
      {"row with too many values",
       doc(table(R"({"row_id":1,"created_txn":1,"values":[{"Integer":1},"Null"]})")),
       "invalid length 2, expected 1 values"},
      {"bad index unique flag",
       doc("{}",
           R"("indexes":{"i":{"name":"i","table":"t","columns":[],"unique":1}},"next_txn_id":2,"max_committed":1,"committed_txns":[]})"),
       "invalid type"},
      {"trailing text", doc("{}") + "x", "trailing"},
  };
  for (const auto& c : cases) {
    auto r = read_catalog_snapshot(c.text);
    if (!c.error_part) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Looks for a part of the message, so the reader may add a position or other detail around
      // it.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(CatalogSnapshot, LoadedTablesBehaveLikeTheOriginals) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    // The inner scope destroys the first database before the same environment is opened again, so
    // the second one has to get its tables from the files.
    auto db = sample_db(env);
    ASSERT_TRUE(db->checkpoint().ok());
  }
  auto db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db),
            (std::vector<std::string>{"t: Integer(1) BigInt(5) Blob([0, 255])", "table t"}));
  // Index entries are not in the snapshot, so this shows that opening filled them to match the
  // loaded rows.
  EXPECT_TRUE(indexes_equal_rebuild(state_of(*db)));
  // DEFAULT, CHECK and the primary key work on the loaded table; row ids
  // continue after the stored next_row_id.
  must_run(*db, "INSERT INTO t (id) VALUES (3)");
  EXPECT_EQ(must_run(*db, "SELECT qty FROM t WHERE id = 3").rows,
            (std::vector<Row>{{Value::BigInt(0)}}));
  // -1 breaks the column's CHECK (qty >= 0). The next statement repeats id 1, which the live row
  // holds, so the primary key must refuse it.
  EXPECT_FALSE(db->execute("INSERT INTO t VALUES (4, -1, NULL)").ok());
  EXPECT_FALSE(db->execute("INSERT INTO t VALUES (1, 1, NULL)").ok());
  // The stored next_row_id was 3, so the row inserted after loading gets 3. Checking the last row
  // after the two refused inserts also shows that neither left a row behind.
  EXPECT_EQ(state_of(*db).table("t")->rows.back().row_id, 3u);
}

// What the stream reader gives for `text` fed in pieces of `chunk` bytes.
std::optional<PersistedCatalog> stream_read(std::string_view text, size_t chunk,
                                            std::shared_ptr<SnapshotMemo>* memo = nullptr) {
  SnapshotStreamReader reader;
  // `chunk` must not be 0, or `at` would never advance. The last piece may be shorter, since
  // substr stops at the end of the text.
  for (size_t at = 0; at < text.size(); at += chunk) reader.feed(text.substr(at, chunk));
  return reader.finish(memo);
}

// The canonical text of a read catalog, and its committed list as read.
std::string text_of(const PersistedCatalog& pc) {
  TransactionManager tm;
  tm.next_txn_id = pc.next_txn_id;
  tm.max_committed = pc.max_committed;
  // Drops whatever ids a new manager starts with, so that the text shows just those that were
  // read.
  tm.committed.clear();
  tm.committed.insert(pc.committed_txns.begin(), pc.committed_txns.end());
  // The writer sorts the committed ids, which would hide a difference in their order: [2,1] and
  // [1,2] give the same JSON. The list is therefore appended once more, in the order it was read.
  return catalog_snapshot_json(pc.catalog, tm) +
         " committed as read:" + ::testing::PrintToString(pc.committed_txns);
}

// Texts of megabytes: where they differ, not the whole of both.
void expect_same_text(const std::string& got, const std::string& want) {
  if (got == want) return;
  // When one text is a prefix of the other, `at` ends up at the shorter length, which is still a
  // valid start for substr. The excerpts begin 40 bytes before the difference, or at 0 when it
  // comes earlier than that.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  ADD_FAILURE() << "texts differ at byte " << at << " (" << got.size() << " and " << want.size()
                << " bytes): ..." << got.substr(at > 40 ? at - 40 : 0, 100) << "... against ..."
                << want.substr(at > 40 ? at - 40 : 0, 100) << "...";
}

// A snapshot of `rows` rows with 1 KB blobs: over a dozen of the stream
// reader's batches, so that several rounds of them are read on threads.
std::string large_snapshot(int rows) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
  must_run(*db, "CREATE TABLE a (id INTEGER PRIMARY KEY, note TEXT)");
  must_run(*db, "CREATE TABLE big (id INTEGER PRIMARY KEY, who TEXT NOT NULL, data BLOB)");
  must_run(*db, "CREATE INDEX big_who ON big (who)");
  // The note holds a quote, backslashes and `rows":[`, so a reader that looks for the start of a
  // rows array without keeping track of strings would be misled.
  must_run(*db, "INSERT INTO a VALUES (1, 'quote \" and \\\\ and rows\":[')");
  must_run(*db, "BEGIN");
  for (int i = 1; i <= rows; ++i) {
    // The fill byte is the id modulo 256, so row 1 is 1024 bytes of 1.
    // MemoIsTheWritersForTextItWrote rebuilds that blob to find it in the text, so a change here
    // has to be made there too.
    base::Bytes blob(1024, uint8_t(i));
    must_run(*db, "INSERT INTO big VALUES ($1, $2, $3)",
             {Value::Integer(i), Value::Text("who-" + std::to_string(i % 7)), Value::Blob(blob)});
  }
  must_run(*db, "COMMIT");
  // Marks the 39 rows 101 to 139 as deleted, which puts versions with a deleted_txn in the midst
  // of live ones.
  must_run(*db, "DELETE FROM big WHERE id > 100 AND id < 140");
  must_run(*db, "INSERT INTO a VALUES (2, NULL)");
  const Database& s = state_of(*db);
  return catalog_snapshot_json(s.catalog, s.txn_manager);
}

// The stream reader gives what the whole-text reader gives, or gives up:
// never a different catalog, and never a catalog for a text the whole-text
// reader refuses. Texts as the writer writes them (and some it does not but
// whose rows it does) must not be given up on.
TEST(SnapshotStreamReader, ReadsWhatTheWholeTextReaderReadsOrGivesUp) {
  auto env = std::make_shared<FaultFileEnv>();
  const std::string sample = [&] {
    auto db = sample_db(env);
    const Database& s = state_of(*db);
    return catalog_snapshot_json(s.catalog, s.txn_manager);
  }();
  const std::string large = large_snapshot(3000);
  // In base64 a 1024-byte blob takes 1368 characters, so 3000 of them come to about 4.1 million
  // bytes. Being over 3 MiB, the text still needs several feeds at the 1 MiB chunk size.
  ASSERT_GT(large.size(), size_t(3) << 20);
  // Changes the first match only. A `from` that is not found fails the test; otherwise a change in
  // the format could leave a case running on unedited text.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Must match the writer's text for row 1 of sample_db byte for byte, since the cases cut it out
  // or edit around it.
  const std::string row1 =
      R"({"row_id":1,"created_txn":4,"deleted_txn":null,"values":[{"Integer":1},{"BigInt":5},{"Blob":"AP8="}]})";
  // The Json value already sits seven levels deep: document, tables, table, rows, row, values and
  // the tagged object. With 120 arrays the nesting reaches 127 and is read; with 121 it reaches
  // 128 and is refused. A stream reader that counted from the start of a row would accept more
  // than the whole-text reader does.
  auto nested_json = [](int depth) {
    return R"({"tables":{"j":{"name":"j","columns":[{"name":"v","data_type":"Json","constraints":[]}],)"
           R"("table_constraints":[],"primary_key_cols":[],"next_row_id":2,"rows":[{"row_id":1,"created_txn":2,)"
           R"("deleted_txn":null,"values":[{"Json":)" +
           std::string(size_t(depth), '[') + std::string(size_t(depth), ']') +
           R"(}]}]}},"indexes":{},"next_txn_id":3,"max_committed":2,"committed_txns":[1,2]})";
  };
  // Streams: both readers give the same catalog. WholeTextOnly: the text is valid, but the stream
  // reader gives up on it. Refused: neither gives a catalog.
  enum Expect { Streams, WholeTextOnly, Refused };
  // The WholeTextOnly cases are valid JSON that differs from the writer's form in or around the
  // rows, such as a space between two rows or an escaped name. White space elsewhere and rows
  // ahead of the columns must still stream. The late damage is in row 2990 of 3000, so a long run
  // of good rows has gone by before the bad one turns up.
  struct Case {
    const char* name;
    std::string text;
    Expect expect;
  } cases[] = {
      {"as written", sample, Streams},
      {"large, as written", large, Streams},
      {"white space outside the rows",
       replace(replace(sample, R"({"tables":{)", "{ \"tables\" :\n{ "), R"(,"indexes")",
               " ,\t\"indexes\""),
       Streams},
      {"rows before the columns",
       R"({"tables":{"t":{"rows":[{"row_id":3,"created_txn":2,"values":[{"Integer":7}]}],"name":"t",)"
       R"("columns":[{"name":"a","data_type":"Integer","constraints":[]}],"table_constraints":[],)"
       R"("primary_key_cols":[],"next_row_id":4}},"indexes":{},"next_txn_id":3,"max_committed":2,"committed_txns":[2,1]})",
       Streams},
      {"legacy byte-array blob", replace(sample, R"({"Blob":"AP8="})", R"({"Blob":[0,255]})"),
       Streams},
      {"rows members elsewhere are plain members",
       replace(sample, R"(,"next_txn_id")", R"(,"extra":{"x":{"rows":[1,{"a":2}]}},"next_txn_id")"),
       Streams},
      {"a single row", replace(sample, row1 + ",", ""), Streams},
      {"json nested to the limit", nested_json(120), Streams},
      {"white space between rows", replace(sample, row1 + ",", row1 + ", "), WholeTextOnly},
      {"white space inside a rows array", replace(sample, R"("rows":[{)", R"("rows":[ {)"),
       WholeTextOnly},
      {"escaped table name", replace(sample, R"({"tables":{"t":)", R"({"tables":{"\u0074":)"),
       WholeTextOnly},
      {"escaped rows name", replace(sample, R"("rows":[)", R"("\u0072ows":[)"), WholeTextOnly},
      {"json nested past the limit", nested_json(121), Refused},
      {"row with too few values", replace(sample, R"({"Integer":1},{"BigInt":5},)", ""), Refused},
      {"a row that is not an object", replace(sample, R"("rows":[)", R"("rows":[1,)"), Refused},
      {"trailing comma in rows", replace(sample, R"("Null"]}]}})", R"("Null"]},]}})"), Refused},
      {"rows given twice", replace(sample, R"("rows":[)", R"("rows":[],"rows":[)"), Refused},
      {"table given twice",
       replace(
           sample, R"(}},"indexes")",
           R"(},"t":{"name":"t","columns":[],"table_constraints":[],"primary_key_cols":[],"next_row_id":1,"rows":[]}},"indexes")"),
       Refused},
      {"bad base64", replace(sample, R"("AP8=")", R"("A!8=")"), Refused},
      {"unclosed string in a row", replace(sample, R"("AP8="})", R"("AP8=})"), Refused},
      {"mismatched brackets in a row", replace(sample, R"({"BigInt":5})", R"({"BigInt":5])"),
       Refused},
      {"trailing text", sample + "x", Refused},
      {"cut in a row", sample.substr(0, sample.find("AP8=")), Refused},
      {"cut after the rows", sample.substr(0, sample.find(R"("indexes")")), Refused},
      {"large, cut", large.substr(0, large.size() / 2), Refused},
      {"large, a row damaged late", replace(large, R"({"row_id":2990,)", R"({"row_id":-2990,)"),
       Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = read_catalog_snapshot(c.text);
    // Settles the reference first: a case whose text is not as valid or as broken as its label
    // says stops here, before the stream reader is judged by it.
    ASSERT_EQ(whole.ok(), c.expect != Refused) << (whole.ok() ? "" : whole.error());
    const bool small = c.text.size() < 20000;
    // Pieces of 1 byte put a boundary at every position, inside names, strings and numbers alike;
    // the last size hands over the whole text in one feed. Large texts skip the two smallest
    // sizes, which would mean up to millions of feeds.
    for (size_t chunk : {size_t(1), size_t(5), size_t(4096), size_t(1) << 20, c.text.size()}) {
      if (chunk < 4096 && !small) continue;
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      auto streamed = stream_read(c.text, chunk);
      if (c.expect == Streams) {
        ASSERT_TRUE(streamed.has_value());
      } else {
        EXPECT_FALSE(streamed.has_value());
      }
      if (streamed && whole.ok()) expect_same_text(text_of(*streamed), text_of(*whole));
    }
  }
}

// The memo of a text read from the stream is the memo the writer makes of
// the same catalog: the same row spans and schema texts; a table whose rows'
// text is not the writer's is left out of it.
TEST(SnapshotStreamReader, MemoIsTheWritersForTextItWrote) {
  const std::string large = large_snapshot(1500);
  for (size_t chunk : {size_t(4096), large.size()}) {
    std::shared_ptr<SnapshotMemo> memo;
    auto pc = stream_read(large, chunk, &memo);
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE(memo);
    TransactionManager tm;
    tm.next_txn_id = pc->next_txn_id;
    tm.max_committed = pc->max_committed;
    tm.committed.insert(pc->committed_txns.begin(), pc->committed_txns.end());
    // Without an old memo no text is reused: each row is written anew and its span is taken from
    // the writer's position at that moment.
    SnapshotText written = write_catalog_snapshot_text(pc->catalog, tm, nullptr);
    EXPECT_EQ(memo->length, large.size());
    EXPECT_EQ(written.memo->length, memo->length);
    ASSERT_EQ(memo->tables.size(), 2u);
    for (const auto& [name, want] : written.memo->tables) {
      SCOPED_TRACE(name);
      ASSERT_EQ(memo->tables.count(name), 1u);
      const TableSpan& got = memo->tables.at(name);
      // The schema text runs from just after the table's opening brace to just before the comma
      // ahead of next_row_id. The piece writer reuses a table's old rows only if this text is
      // equal, so a stray byte here would cost that reuse.
      EXPECT_EQ(got.schema_text, want.schema_text);
      ASSERT_EQ(got.rows.size(), want.rows.size());
      for (size_t i = 0; i < got.rows.size(); ++i) {
        // `begin` and `end` are offsets from the start of the document, and the comma before a row
        // is not part of its span. The piece writer copies old text by these offsets, from the
        // first row of a run to the last, so a span off by one byte would splice broken JSON into
        // the next snapshot.
        const RowSpan &g = got.rows[i], &w = want.rows[i];
        ASSERT_EQ(std::tie(g.row_id, g.created_txn, g.deleted, g.deleted_txn, g.begin, g.end),
                  std::tie(w.row_id, w.created_txn, w.deleted, w.deleted_txn, w.begin, w.end))
            << "row " << i;
      }
    }
  }
  // Text the writer would not write for these rows stays out of the memo
  // (its table does; the other table's rows are still the writer's). Each
  // change is made to the first row of `big`.
  auto in_big = [&](std::string_view from, std::string_view to) {
    std::string text = large;
    // The search starts at the table `big`, so a match in `a` cannot be taken by mistake. If the
    // table itself is not found, the outer find gets npos as its start and fails as well.
    const size_t at = text.find(from, text.find(R"("big":{)"));
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Row 1's blob as an array of 1024 ones; the closing brackets are added where the case is built.
  std::string bytes = R"({"Blob":[)";
  for (int i = 0; i < 1024; ++i) bytes += (i ? ",1" : "1");
  const std::string first_blob = R"({"Blob":")" + base::encode_b64(base::Bytes(1024, 1)) + R"("})";
  // These texts read well, but their rows cannot serve as old text. Two differ from the bytes the
  // writer gives for the same rows. In the third, id 99999 comes before 2, while the piece writer
  // walks the old rows once and counts on growing ids: it would stop at 99999 and match none of
  // the rows after it.
  struct Odd {
    const char* name;
    std::string text;
  } odd[] = {
      {"legacy blob form", in_big(first_blob, bytes + "]}")},
      {"deleted_txn left out", in_big(R"("deleted_txn":null,)", "")},
      {"rows out of id order", in_big(R"({"row_id":1,)", R"({"row_id":99999,)")},
  };
  for (const auto& o : odd) {
    SCOPED_TRACE(o.name);
    const std::string& text = o.text;
    ASSERT_NE(text, large);
    std::shared_ptr<SnapshotMemo> memo;
    auto pc = stream_read(text, 4096, &memo);
    ASSERT_TRUE(pc.has_value());
    auto whole = read_catalog_snapshot(text);
    ASSERT_TRUE(whole.ok()) << whole.error();
    expect_same_text(text_of(*pc), text_of(*whole));
    ASSERT_TRUE(memo);
    // A table that is not in the memo has its rows written anew by the next snapshot, so leaving
    // it out costs reuse but not correctness. Table `a` was not edited and must stay in.
    EXPECT_EQ(memo->tables.count("big"), 0u);
    EXPECT_EQ(memo->tables.count("a"), 1u);
  }
}

}  // namespace
}  // namespace db_engine
