// Index lookup for single-table statements (SELECT without joins, UPDATE,
// DELETE): when the planner finds an index all of whose columns the WHERE
// clause pins by equality, only the versions the index lists are read.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "db/engine/database.h"

namespace db_engine {

// Positions (ascending, i.e. row order) of the versions an index lookup
// yields, or nullopt when every version must be scanned. The result is a
// superset of the live versions the WHERE clause can match: lookups whose
// key equality could disagree with the comparison `=` uses (floats, JSON,
// an index column the table lacks) fall back to a scan.
DbResult<std::optional<std::vector<size_t>>> index_candidates(const Database& db,
                                                              const TableSchema& table,
                                                              const Expr* where,
                                                              std::span<const Value> params);

}  // namespace db_engine
