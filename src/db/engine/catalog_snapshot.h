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
                                         const SnapshotMemo* old, std::vector<std::string>* spare = nullptr);

// Reads a snapshot; `text` is copied into a padded buffer first.
base::Result<PersistedCatalog, std::string> read_catalog_snapshot(std::string_view text);
// As above without the copy: base::kJsonPadding readable bytes must follow
// the text.
base::Result<PersistedCatalog, std::string> read_catalog_snapshot_padded(std::string_view text);

}  // namespace db_engine
