// Index lookup for single-table statements (SELECT without joins, UPDATE,
// DELETE): when the planner finds an index all of whose columns the WHERE
// clause pins by equality, only the versions the index lists are read.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "db/engine/database.h"

namespace db_engine {

// The versions an index lookup yields.
struct Candidates {
  std::vector<size_t> positions;  // ascending, i.e. row order
  // Filled when the WHERE clause is nothing but the index's equalities
  // (unqualified columns against parameters or literals, joined by AND) and
  // every key value is a Boolean, an integer kind, Text or Blob: the pinned
  // row positions and the kinds of their key values. A candidate whose
  // values there are of the same kinds (any integer kind for an integer)
  // equals the key under `=` (equal keys of such values are equal values,
  // integers numerically), so the WHERE clause holds for it and need not
  // be evaluated again.
  std::vector<std::pair<size_t, ValueKind>> exact;

  bool satisfies_where(std::span<const Value> values) const {
    if (exact.empty()) return false;
    for (const auto& [pos, kind] : exact) {
      if (pos >= values.size()) return false;
      const ValueKind k = values[pos].kind();
      if (k != kind && !(is_integer_kind(k) && is_integer_kind(kind))) return false;
    }
    return true;
  }

  static bool is_integer_kind(ValueKind k) {
    return k == ValueKind::SmallInt || k == ValueKind::Integer || k == ValueKind::BigInt ||
           k == ValueKind::Timestamp;
  }
};

// Key values for which equal keys mean equal values under `=`, given a
// candidate value of the same kind (of any integer kind for an integer).
bool exact_key_kind(ValueKind k);

// The candidates, or nullopt when every version must be scanned. They are a
// superset of the live versions the WHERE clause can match: lookups whose
// key equality could disagree with the comparison `=` uses (floats, JSON,
// an index column the table lacks) fall back to a scan.
DbResult<std::optional<Candidates>> index_candidates(const Database& db, const TableSchema& table,
                                                     const Expr* where,
                                                     std::span<const Value> params);

}  // namespace db_engine
