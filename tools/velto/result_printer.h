// Printing a query result: an aligned text table with a header line, or a
// JSON array with one object per row.
//
// Text: NULL, true/false, numbers (right-aligned), text with control
// characters escaped (text_escape.h), blobs as x'<lower-case hex>', JSON
// values as compact JSON. A line "(N rows)" closes the table.
// JSON: column labels as member names (a repeated label gets "_2", "_3",
// ... appended, so that no object has two members of one name), NULL as
// null, booleans and numbers as JSON literals (non-finite floats as the
// strings "NaN", "inf", "-inf"), text as strings, blobs as Base64 strings
// (standard alphabet, padded), JSON values embedded as they are.
#pragma once

#include <string>

#include "db/engine/velto_db.h"

namespace velto {

std::string format_table(const db_engine::QueryResult& r);
std::string format_json_rows(const db_engine::QueryResult& r);

}  // namespace velto
