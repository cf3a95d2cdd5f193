// CatalogView: what a plain catalog snapshot holds, summarised for the
// inspector: tables with their live rows (the versions a fresh transaction
// would see after loading), index definitions, and the transaction counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "velto/page_file_view.h"

namespace velto {

struct TableSummary {
  std::string name;
  size_t columns = 0;
  uint64_t live_rows = 0;
  uint64_t versions = 0;  // row versions stored, live and dead
};

struct IndexSummary {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  bool unique = false;
};

struct CatalogSummary {
  std::vector<TableSummary> tables;   // in name order
  std::vector<IndexSummary> indexes;  // in name order
  uint64_t next_txn_id = 0;
  uint64_t max_committed = 0;
  size_t committed_txns = 0;
};

// Parses the snapshot bytes of a Plain snapshot. A fault names the reader's
// description and, for a position on the snapshot's single line, the page
// and file offset where it lies.
base::Result<CatalogSummary, std::string> read_catalog(const SnapshotBytes& s,
                                                       const PageFileHeader& h);

}  // namespace velto
