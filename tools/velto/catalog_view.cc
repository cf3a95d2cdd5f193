#include "velto/catalog_view.h"

#include <cstdlib>
#include <unordered_set>

#include "db/engine/catalog_snapshot.h"
#include "db/engine/transaction_manager.h"

namespace velto {

namespace {

// The snapshot is one line of compact JSON, so "line 1 column C" is byte
// C - 1 of it; other positions are left as the reader gave them.
std::string with_position(const std::string& fault, const SnapshotBytes& s,
                          const PageFileHeader& h) {
  const std::string marker = " at line 1 column ";
  size_t at = fault.rfind(marker);
  if (at == std::string::npos) return fault;
  const char* digits = fault.c_str() + at + marker.size();
  char* end = nullptr;
  unsigned long long column = std::strtoull(digits, &end, 10);
  if (end == digits || *end != '\0') return fault;
  uint64_t offset = column == 0 ? 0 : column - 1;
  if (offset >= s.bytes.size()) offset = s.bytes.empty() ? 0 : s.bytes.size() - 1;
  return fault + " (snapshot byte " + std::to_string(offset) + ": " +
         snapshot_position(s, h, offset) + ")";
}

}  // namespace

base::Result<CatalogSummary, std::string> read_catalog(const SnapshotBytes& s,
                                                       const PageFileHeader& h) {
  auto parsed = db_engine::read_catalog_snapshot(s.bytes);
  if (!parsed.ok())
    return base::err("snapshot: the catalog does not parse: " +
                     with_position(parsed.error(), s, h));
  const db_engine::PersistedCatalog& pc = parsed.value();
  CatalogSummary out;
  out.next_txn_id = pc.next_txn_id;
  out.max_committed = pc.max_committed;
  out.committed_txns = pc.committed_txns.size();

  // Visibility as the engine has it after loading: the stored committed ids
  // plus transaction 1, and no transaction active.
  std::unordered_set<uint64_t> committed(pc.committed_txns.begin(), pc.committed_txns.end());
  committed.insert(1);
  db_engine::Snapshot view;
  view.max_committed = pc.max_committed == 0 ? 1 : pc.max_committed;
  view.txn_id = 0;  // no transaction id is ever 0

  for (const auto& [name, t] : pc.catalog.tables) {
    TableSummary ts;
    ts.name = name;
    ts.columns = t->columns.size();
    ts.versions = t->rows.size();
    for (const auto& row : t->rows)
      if (view.is_visible(row, committed)) ++ts.live_rows;
    out.tables.push_back(std::move(ts));
  }
  for (const auto& [name, ix] : pc.catalog.indexes) {
    IndexSummary is;
    is.name = name;
    is.table = ix->table;
    is.columns = ix->columns;
    is.unique = ix->unique;
    out.indexes.push_back(std::move(is));
  }
  return out;
}

}  // namespace velto
