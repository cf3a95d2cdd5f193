// JsonReader: reads typed data from one JSON text.
//
// open() validates the whole text first: exactly one value, only whitespace
// after it, valid UTF-8 (lone surrogates refused), arrays and objects nested
// at most 127 levels deep (the 128th level fails with "recursion limit
// exceeded"). Texts up to 1 MB go through the simdjson DOM parser, larger
// ones (and any text it refuses) through a single-pass fault finder of our
// own, which names the fault and where it lies, e.g. "EOF while parsing an
// object at line 1 column 12". Integers beyond the 64-bit ranges are
// accepted as floats. After that the reader is a forward cursor over the validated
// text: the caller reads each value with the typed calls below, which fail
// only when the value is not what the caller expects ("invalid type: integer
// `5`, expected a string at line 1 column 9").
//
// Positions in messages are 1-based line and byte column. A problem with a
// consumed value (type, range, duplicate or unknown name) is placed at the
// last byte of that value's token; a missing field at the object's closing
// brace; a syntax fault at the byte where it was found (at the end of the
// text for an unexpected end: line 1 column 0 for an empty text).
//
// Every value of an array or object must be read or skipped before moving to
// the next one (next_element / next_key assume the cursor stands after a
// complete value). Strings come back as string_views, into the text when the
// string has no escapes and into a scratch buffer otherwise; a view from
// read_string stays valid until the next read_string, one from next_key until
// the next next_key (so a key and its string value can be held together).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Readable bytes a caller of open_padded must provide after the text (at
// least simdjson's SIMDJSON_PADDING; their content does not matter).
inline constexpr size_t kJsonPadding = 64;

enum class JsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

// A number in the reader's three categories: an integer that fits u64 is
// Unsigned; a negative integer that fits i64 is Negative; everything else
// (fraction, exponent, "-0", integers beyond those ranges) is Float.
struct JsonNumber {
  enum class Kind : uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;  // when Unsigned
  int64_t i = 0;   // when Negative
  double d = 0;    // when Float
  double as_double() const {
    return kind == Kind::Unsigned ? double(u) : kind == Kind::Negative ? double(i) : d;
  }
};

// Position of a value in the text, for rewind() and error_at().
struct JsonMark {
  size_t offset = 0;
};

// The member set of an object read with read_fields. names[i] is the member
// name for index i (at most 64 names); bit i of `required` marks a required
// member; unknown names are skipped unless deny_unknown is set.
struct JsonFields {
  std::span<const std::string_view> names;
  uint64_t required = 0;
  bool deny_unknown = false;
};

// An externally tagged variant: "Name" (no payload) or {"Name": payload}.
struct JsonVariant {
  size_t index = 0;  // into the names given to begin_variant
  bool has_payload = false;
};

class JsonReader {
 public:
  // Copies `text` into a padded buffer and validates it.
  static Result<JsonReader, std::string> open(std::string_view text);
  // Validates `text` in place: kJsonPadding readable bytes must follow
  // text.data() + text.size() (e.g. a std::string whose capacity() exceeds
  // its size() by that much). The text must outlive the reader.
  static Result<JsonReader, std::string> open_padded(std::string_view text);
  // For large texts (a catalog snapshot): reads `text` where it is, with no
  // padding needed and no copy when it is above 1 MB (smaller texts are
  // copied as by open()). The text must outlive the reader.
  static Result<JsonReader, std::string> open_in_place(std::string_view text);

  JsonReader(JsonReader&&) noexcept;
  JsonReader& operator=(JsonReader&&) noexcept;
  ~JsonReader();

  // Kind of the next value (not consumed).
  JsonKind peek();

  // Typed reads. `expected` names what the caller wanted, for the
  // "invalid type: ..., expected <expected>" message when the value is of
  // another kind.
  Result<void, std::string> read_null(std::string_view expected = "null");
  // Consumes a null and returns true; otherwise consumes nothing.
  bool try_null();
  Result<bool, std::string> read_bool(std::string_view expected = "a boolean");
  Result<std::string_view, std::string> read_string(std::string_view expected = "a string");
  Result<JsonNumber, std::string> read_number(std::string_view expected = "a number");
  // Unsigned integers only; a negative integer fails with "invalid value:
  // integer `-1`, expected <expected>", a float with "invalid type".
  Result<uint64_t, std::string> read_u64(std::string_view expected = "u64");
  // Integers within i64; beyond it "invalid value: integer `...`".
  Result<int64_t, std::string> read_i64(std::string_view expected = "i64");
  // Any number, as a double.
  Result<double, std::string> read_f64(std::string_view expected = "f64");
  // Skips the next value, whatever it is.
  void skip();
  // Skips the next value and returns its text as written.
  std::string_view raw_value();

  // Arrays: begin_array consumes '['; then while (next_element()) read one
  // element. next_element consumes the ']' and returns false at the end.
  Result<void, std::string> begin_array(std::string_view expected = "a sequence");
  bool next_element();

  // Objects: begin_object consumes '{'; then while (next_key(key)) read the
  // member's value. next_key consumes the '}' and returns false at the end.
  Result<void, std::string> begin_object(std::string_view expected = "a map");
  bool next_key(std::string_view& key);

  // Reads an object with a fixed member set, in any order. For each member
  // whose name is names[i], calls on_field(i) with the cursor at the member's
  // value; on_field returns Result<void, std::string> and must consume that
  // value. Fails with "duplicate field `x`" for a name seen twice, "unknown
  // field `x`, expected one of `a`, `b`" for an unknown name when denied,
  // "missing field `x`" for a required name not seen. Returns the bit set of
  // the names seen.
  template <typename F>
  Result<uint64_t, std::string> read_fields(const JsonFields& fields, F&& on_field,
                                            std::string_view expected = "a map") {
    BASE_TRY(begin_object(expected));
    uint64_t seen = 0;
    std::string_view key;
    while (next_key(key)) {
      size_t i = find_name(key, fields.names);
      if (i == kNotFound) {
        if (fields.deny_unknown) return err(unknown_name_error("field", key, fields.names));
        skip();
        continue;
      }
      if (seen & (uint64_t(1) << i))
        return err(error("duplicate field `" + std::string(key) + "`"));
      seen |= uint64_t(1) << i;
      BASE_TRY(on_field(i));
    }
    if (uint64_t missing = fields.required & ~seen)
      return err(missing_field_error(fields.names, missing));
    return seen;
  }

  // Index of `name` among `names`, or "unknown variant `x`, expected one of
  // `A`, `B`" placed at the last consumed token (the name).
  Result<size_t, std::string> match_variant(std::string_view name,
                                            std::span<const std::string_view> names);
  // Reads a string naming one of `names`.
  Result<size_t, std::string> read_variant_name(std::span<const std::string_view> names,
                                                std::string_view expected = "a string");
  // Reads "Name" (has_payload false) or the start of {"Name": payload}
  // (has_payload true, the cursor at the payload). After reading the payload
  // the caller calls end_variant(), which fails if the object has another
  // member.
  Result<JsonVariant, std::string> begin_variant(std::span<const std::string_view> names,
                                                 std::string_view expected = "a variant");
  Result<void, std::string> end_variant();

  // Position of the next value; rewind() moves the cursor back to a mark
  // taken earlier in the same text, so a value can be read again (a member
  // that came before the member deciding how to read it).
  JsonMark mark();
  void rewind(JsonMark m) { pos_ = m.offset; }

  // Error texts for the caller to return: "<message> at line L column C".
  // error() places it at the last byte of the most recently consumed token.
  std::string error(std::string_view message) const;
  std::string error_at(JsonMark at, std::string_view message) const;
  // "invalid type: <what the next value is>, expected <expected>"; the
  // value is consumed (a scalar entirely, an array or object its bracket).
  std::string invalid_type(std::string_view expected);
  // "invalid value: integer `256`, expected <expected>" for a number just
  // read (placed at it); the second form takes the description itself
  // (e.g. "string \"x\"").
  std::string invalid_value(const JsonNumber& n, std::string_view expected) const;
  std::string invalid_value(std::string_view unexpected, std::string_view expected) const;

  // The validated text.
  std::string_view text() const { return std::string_view(buf_, len_); }

 private:
  bool next_item(char close);
  static constexpr size_t kNotFound = ~size_t(0);
  JsonReader() = default;
  static size_t find_name(std::string_view key, std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == key) return i;
    return kNotFound;
  }
  std::string unknown_name_error(std::string_view what, std::string_view name,
                                 std::span<const std::string_view> names) const;
  std::string missing_field_error(std::span<const std::string_view> names, uint64_t missing) const;
  void skip_ws();
  std::string_view scan_string(std::string& scratch);
  JsonNumber scan_number();

  std::unique_ptr<char[]> owned_;  // padded copy made by open()
  const char* buf_ = nullptr;
  size_t len_ = 0;
  size_t pos_ = 0;   // next byte to look at
  size_t last_ = 0;  // one past the last byte of the last consumed token
  std::string str_scratch_;
  std::string key_scratch_;
};

}  // namespace base
