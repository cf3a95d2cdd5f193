/*
 * Walks one value recursively, passing each piece the reader yields straight to the writer, so no
 * tree is built in between. The first error ends the copy, and nothing here takes back what the
 * writer has already received.
 */
#include "base/json_copy.h"

namespace base {

Result<void, std::string> copy_json_value(JsonReader& r, JsonWriter& w) {
  switch (r.peek()) {
    case JsonKind::Null:
      BASE_TRY(r.read_null());
      w.write_null();
      return Ok{};
    case JsonKind::Bool: {
      BASE_ASSIGN_OR_RETURN(bool b, r.read_bool());
      w.write_bool(b);
      return Ok{};
    }
    case JsonKind::Number: {
      BASE_ASSIGN_OR_RETURN(JsonNumber n, r.read_number());
      if (n.kind == JsonNumber::Kind::Unsigned)
        w.write_u64(n.u);
      else if (n.kind == JsonNumber::Kind::Negative)
        w.write_i64(n.i);
      else
        return w.write_double(n.d);
      return Ok{};
    }
    case JsonKind::String: {
      BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
      w.write_string(s);
      return Ok{};
    }
    case JsonKind::Array:
      BASE_TRY(r.begin_array());
      w.begin_array();
      while (r.next_element()) BASE_TRY(copy_json_value(r, w));
      w.end_array();
      return Ok{};
    case JsonKind::Object: {
      BASE_TRY(r.begin_object());
      w.begin_object();
      std::string_view key;
      while (r.next_key(key)) {
        // The key has to be written before the recursion: a nested next_key reuses the reader's
        // key scratch buffer, which backs this view when the key held escapes.
        w.key(key);
        BASE_TRY(copy_json_value(r, w));
      }
      w.end_object();
      return Ok{};
    }
  }
  return Ok{};
}

}  // namespace base
