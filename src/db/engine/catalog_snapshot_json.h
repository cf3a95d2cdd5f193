// The JSON of the snapshot's parts (catalog_snapshot.h), shared by the
// snapshot's reader (catalog_snapshot.cc), its writers
// (catalog_snapshot_writer.cc) and its stream reader
// (catalog_snapshot_stream.cc). Engine-internal.
#pragma once

#include <memory>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "db/engine/catalog_snapshot.h"

namespace db_engine::snapshot_json {

// {"row_id","created_txn","deleted_txn","values"}
void write_row(base::JsonWriter& w, const VersionedRow& row);
base::Result<VersionedRow, std::string> read_row(base::JsonReader& r);
// The members of a table before "next_row_id" (after the opening brace).
void write_table_schema(base::JsonWriter& w, const TableSchema& t);
// A whole table object, rows included.
void write_table(base::JsonWriter& w, const TableSchema& t);
void write_index(base::JsonWriter& w, const BTreeIndex& idx);
// The whole snapshot object.
base::Result<PersistedCatalog, std::string> read_catalog(base::JsonReader& r);

}  // namespace db_engine::snapshot_json
