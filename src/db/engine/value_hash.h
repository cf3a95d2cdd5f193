// Hashing consistent with Value equality (same kind, equal payload), for
// grouping and DISTINCT: equal rows hash alike. Floats hash 0.0 and -0.0
// alike; Json values all hash alike (their equality ignores member order).
#pragma once

#include <cstddef>
#include <span>

#include "db/sql/value.h"

namespace db_engine {

size_t hash_value(const Value& v);
size_t hash_values(std::span<const Value> values);

}  // namespace db_engine
