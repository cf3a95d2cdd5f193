// JSON forms of Value, DataType and JsonDoc, written into the shared
// JsonWriter and read back through the shared reader.
//
// Value: "Null", or an object with one member named after the alternative:
// {"Boolean":true}, {"SmallInt":-3}, {"Real":1.5}, {"Text":"a"},
// {"Blob":"AQL/"} (Base64), {"Json":<document>}, ... Non-finite floats are
// written as the strings "NaN", "inf", "-inf" ({"Double":"inf"}) and read
// back from them, so every value has a form the reader accepts.
// Reading also accepts {"Null":null}, any JSON number for Real/Double, and
// the older byte-array form of Blob ({"Blob":[1,2,255]}); it refuses other
// member names, several members, payloads of the wrong type and integers
// outside the alternative's range. A non-finite float inside a JsonDoc has no
// JSON form and is written as null.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "db/sql/json_doc.h"
#include "db/sql/value.h"

namespace db_engine {

void write_value_json(base::JsonWriter& w, const Value& v);
void write_data_type_json(base::JsonWriter& w, DataType t);
// A JSON array of values (a row, or statement parameters for the log).
void write_values_json(base::JsonWriter& w, std::span<const Value> values);
void write_json_doc(base::JsonWriter& w, const JsonDoc& d);

std::string value_to_json(const Value& v);
std::string values_to_json(std::span<const Value> values);
std::string json_doc_to_string(const JsonDoc& d);

// Whole-text readers (trailing content refused). Errors are the reader's
// message texts.
base::Result<Value, std::string> value_from_json(std::string_view text);
base::Result<std::vector<Value>, std::string> values_from_json(std::string_view text);
base::Result<DataType, std::string> data_type_from_json(std::string_view text);
// Any JSON document (Text -> Json coercion).
base::Result<JsonDoc, std::string> parse_json_doc(std::string_view text);

}  // namespace db_engine

namespace db_engine {

// Cursor forms for readers of larger documents (log records, the catalog):
// each reads one value at the reader's cursor.
base::Result<Value, std::string> read_value_json(base::JsonReader& r);
base::Result<std::vector<Value>, std::string> read_values_json(base::JsonReader& r);
base::Result<DataType, std::string> read_data_type_json(base::JsonReader& r);
base::Result<JsonDoc, std::string> read_json_doc(base::JsonReader& r);

}  // namespace db_engine
