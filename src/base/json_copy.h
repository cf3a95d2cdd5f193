// Copies the JSON value at a reader's position into a writer, value by value
// (numbers keep their category, strings are re-escaped by the writer).
#pragma once

#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace base {

// Fails with the reader's error, or the writer's for a non-finite float.
Result<void, std::string> copy_json_value(JsonReader& r, JsonWriter& w);

}  // namespace base
