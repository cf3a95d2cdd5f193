// PersistedCatalog: the catalog snapshot a checkpoint stores in the page
// file, as one compact JSON object with members in this order:
//   {"tables":{name:{"name","columns","table_constraints","primary_key_cols",
//                    "next_row_id","rows":[{"row_id","created_txn",
//                    "deleted_txn","values"}]}},
//    "indexes":{name:{"name","table","columns","unique"}},
//    "next_txn_id":N,"max_committed":N,"committed_txns":[N,...]}
// Columns and table constraints use the AST JSON form, values the Value JSON
// form. Index entries are not stored (they are rebuilt after loading).
//
// Reading: every member is required except a row's "deleted_txn" (missing
// or null reads as absent); unknown members are skipped; a member given
// twice, a wrong JSON type or a row whose value count differs from its
// table's column count is an error. Errors are the JSON reader's texts (the
// caller prefixes "Corrupt catalog payload: ").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "db/engine/database.h"
#include "db/engine/transaction_manager.h"

namespace db_engine {

struct PersistedCatalog {
  Catalog catalog;  // tables with rows; indexes without entries
  uint64_t next_txn_id = 2;
  uint64_t max_committed = 1;
  std::vector<uint64_t> committed_txns;
};

// Writes the snapshot of a live catalog and its transaction counters. With a
// sink-backed writer the document is handed over in chunks as it is written.
void write_catalog_snapshot(base::JsonWriter& w, const Catalog& catalog,
                            const TransactionManager& txns);
std::string catalog_snapshot_json(const Catalog& catalog, const TransactionManager& txns);

// The same text as pieces, with a memo of where each row version lies in it.
// With `old` (the memo of the text pages 1.. hold now), versions that are
// the same as written then become pieces that refer to the old text instead
// of being written again; the concatenated text is byte for byte what
// write_catalog_snapshot writes.
// New text goes into strings taken from `spare` while it has any.
SnapshotText write_catalog_snapshot_text(const Catalog& catalog, const TransactionManager& txns,
                                         const SnapshotMemo* old,
                                         std::vector<std::string>* spare = nullptr);

// Reads a snapshot; `text` is copied into a padded buffer first.
base::Result<PersistedCatalog, std::string> read_catalog_snapshot(std::string_view text);
// As above without the copy: base::kJsonPadding readable bytes must follow
// the text.
base::Result<PersistedCatalog, std::string> read_catalog_snapshot_padded(std::string_view text);

}  // namespace db_engine

namespace db_engine {

// Reads a snapshot handed over in chunks (the pages of the page file, one
// block at a time) without holding the whole text: the rows of each table
// are cut out of the stream and read a batch at a time, and what remains
// (the catalog without its rows, a few kilobytes) is read at the end by the
// reader above. A text that this cannot follow (one it would read
// differently from read_catalog_snapshot, or a damaged one) makes finish()
// return nullopt: the caller then reads the whole text with
// read_catalog_snapshot, which gives the same catalog or the same error as
// ever. It also builds the memo of the text (snapshot_memo.h) for tables
// whose every row reads back to the very text write_catalog_snapshot would
// write for it, so that the first checkpoint after open copies that text
// instead of writing it again; other tables are left out of the memo.
class SnapshotStreamReader {
 public:
  SnapshotStreamReader();
  ~SnapshotStreamReader();
  SnapshotStreamReader(const SnapshotStreamReader&) = delete;
  SnapshotStreamReader& operator=(const SnapshotStreamReader&) = delete;

  // The next bytes of the text.
  void feed(std::string_view chunk);
  // Whether the text was found unfit already (feeding more is wasted).
  bool gave_up() const;
  // After the last chunk: the catalog with its rows, or nullopt. The memo
  // it returns leaves each table's incarnation at 0 for the caller to set.
  std::optional<PersistedCatalog> finish(std::shared_ptr<SnapshotMemo>* memo);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace db_engine
