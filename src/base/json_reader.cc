#include "base/json_reader.h"

#include <simdjson.h>

#include <bit>
#include <cstring>

#include "base/json_escapes.h"
#include "base/json_scan.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace base {

using json_detail::find_fault;
using json_detail::kMaxJsonDepth;
using json_detail::position_suffix;
using json_detail::scan_number;

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// Documents above this size (1 MB, so a thread keeps at most a few MB of
// parser buffers) are checked by the fault finder alone. The DOM
// parser needs fresh buffers of about twice the text for them (keeping them
// per thread would hold that memory after one large read), and filling fresh
// memory costs more than the whole single-pass check: on a 130 MB catalog-like
// text, DOM parse with new buffers 380 MB/s, fault finder 800 MB/s.
constexpr size_t kBigDocument = size_t(1) << 20;
// The simdjson DOM parser refuses the 128th level of nesting unless that
// level is an empty array or object; the tape walk below catches that case.
constexpr size_t kDomMaxDepth = 128;
// Nesting 128 levels deep takes at least 256 bytes.
constexpr size_t kMinTooDeepLength = 2 * (kMaxJsonDepth + 1);

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool tape_too_deep(const simdjson::dom::document& doc) {
  const uint64_t* tape = doc.tape.get();
  // tape[0] is the root word; its payload is the index of the closing root
  // word.
  size_t end = size_t(tape[0] & simdjson::internal::JSON_VALUE_MASK);
  int depth = 0;
  for (size_t i = 1; i < end; ++i) {
    switch (char(tape[i] >> 56)) {
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case 'l':
      case 'u':
      case 'd':
        ++i;  // the number's second word
        break;
      default:
        break;
    }
  }
  return false;
}

// Runs the DOM parser over the padded text. Returns true when the text is
// known valid without a closer look; false sends it to the fault finder,
// which then has the last word (it also accepts the integers beyond 64 bits
// that the DOM parser refuses, as floats).
bool dom_accepts(const char* buf, size_t len) {
  if (len > kBigDocument) return false;
  thread_local simdjson::dom::parser parser;
  thread_local bool ready = false;
  if (!ready) {
    if (parser.allocate(4096, kDomMaxDepth) != simdjson::SUCCESS) return false;
    ready = true;
  }
  if (parser.parse(buf, len, false).error() != simdjson::SUCCESS) return false;
  return len < kMinTooDeepLength || !tape_too_deep(parser.doc);
}

uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return uint32_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint32_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return uint32_t(c - 'A' + 10);
  return 0;
}
uint32_t hex4(const char* p) {
  return (hex_value(p[0]) << 12) | (hex_value(p[1]) << 8) | (hex_value(p[2]) << 4) |
         hex_value(p[3]);
}

std::string describe_number(const JsonNumber& n) {
  std::string s;
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      s = "integer `";
      append_json_u64(s, n.u);
      break;
    case JsonNumber::Kind::Negative:
      s = "integer `";
      append_json_i64(s, n.i);
      break;
    case JsonNumber::Kind::Float:
      s = "floating point `";
      append_json_double(s, n.d);
      break;
  }
  s.push_back('`');
  return s;
}

std::string one_of(std::string_view what, std::span<const std::string_view> names) {
  std::string s;
  if (names.empty()) return std::string("there are no ") + std::string(what) + "s";
  if (names.size() == 1) return "expected `" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s = "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

// The byte a one-letter escape stands for: b f n r t a control byte, any
// other ('"', '\\', '/') itself.
struct UnescapeTable {
  char byte[256] = {};
  constexpr UnescapeTable() {
    for (int c = 0; c < 256; ++c) byte[c] = char(c);
    for (auto e : json_detail::kShortEscapes) byte[uint8_t(e.letter)] = e.byte;
  }
};
constexpr UnescapeTable kUnescape;

// The escape whose letter is at p (the backslash before it), appended to
// `out` as UTF-8 (a \u pair of surrogates as one code point); returns
// where the text goes on. A cut-off \u escape ends the text.
const char* unescape(const char* p, const char* end, std::string& out) {
  char e = *p++;
  if (e != 'u') {
    out.push_back(kUnescape.byte[uint8_t(e)]);
    return p;
  }
  if (end - p < 4) return end;
  uint32_t cp = hex4(p);
  p += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    uint32_t lo = hex4(p + 2);
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      p += 6;
    }
  }
  append_utf8(out, cp);
  return p;
}

}  // namespace

JsonReader::JsonReader(JsonReader&&) noexcept = default;
JsonReader& JsonReader::operator=(JsonReader&&) noexcept = default;
JsonReader::~JsonReader() = default;

Result<JsonReader, std::string> JsonReader::open(std::string_view text) {
  JsonReader r;
  r.owned_.reset(new char[text.size() + kJsonPadding]);
  if (!text.empty()) std::memcpy(r.owned_.get(), text.data(), text.size());
  std::memset(r.owned_.get() + text.size(), 0, kJsonPadding);
  r.buf_ = r.owned_.get();
  r.len_ = text.size();
  if (!dom_accepts(r.buf_, r.len_)) {
    if (auto fault = find_fault(r.buf_, r.len_)) return err(std::move(*fault));
  }
  return r;
}

Result<JsonReader, std::string> JsonReader::open_in_place(std::string_view text) {
  if (text.size() <= kBigDocument) return open(text);
  JsonReader r;
  r.buf_ = text.data();
  r.len_ = text.size();
  if (auto fault = find_fault(r.buf_, r.len_)) return err(std::move(*fault));
  return r;
}

Result<JsonReader, std::string> JsonReader::open_padded(std::string_view text) {
  JsonReader r;
  r.buf_ = text.data();
  r.len_ = text.size();
  if (!dom_accepts(r.buf_, r.len_)) {
    if (auto fault = find_fault(r.buf_, r.len_)) return err(std::move(*fault));
  }
  return r;
}

void JsonReader::skip_ws() {
  while (pos_ < len_ && is_ws(buf_[pos_])) ++pos_;
}

JsonKind JsonReader::peek() {
  skip_ws();
  if (pos_ >= len_) return JsonKind::Null;
  switch (buf_[pos_]) {
    case 'n':
      return JsonKind::Null;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case '"':
      return JsonKind::String;
    case '[':
      return JsonKind::Array;
    case '{':
      return JsonKind::Object;
    default:
      return JsonKind::Number;
  }
}

JsonMark JsonReader::mark() {
  skip_ws();
  return JsonMark{pos_};
}

// The cursor stands on the opening quote of a string of the validated text.
std::string_view JsonReader::scan_string(std::string& scratch) {
  const char* start = buf_ + pos_ + 1;
  const char* end = buf_ + len_;
  if (start > end) start = end;
  const char* q = static_cast<const char*>(std::memchr(start, '"', size_t(end - start)));
  if (!q) q = end;
  if (!std::memchr(start, '\\', size_t(q - start))) {
    pos_ = size_t(q - buf_) + 1;
    last_ = pos_;
    return std::string_view(start, size_t(q - start));
  }
  scratch.clear();
  const char* p = start;
  while (p < end && *p != '"') {
    if (*p == '\\') {
      if (end - p < 2) break;
      p = unescape(p + 1, end, scratch);
      continue;
    }
    const char* run = p;
    while (p < end && *p != '"' && *p != '\\') ++p;
    scratch.append(run, size_t(p - run));
  }
  pos_ = size_t(p - buf_) + 1;
  if (pos_ > len_) pos_ = len_;
  last_ = pos_;
  return scratch;
}

JsonNumber JsonReader::scan_number() {
  json_detail::NumberScan s = json_detail::scan_number(buf_, pos_, len_);
  pos_ = s.end > pos_ ? s.end : pos_ + 1;
  if (pos_ > len_) pos_ = len_;
  last_ = pos_;
  return s.value;
}

Result<void, std::string> JsonReader::read_null(std::string_view expected) {
  if (peek() != JsonKind::Null || pos_ >= len_) return err(invalid_type(expected));
  pos_ += 4;
  last_ = pos_;
  return Ok{};
}

bool JsonReader::try_null() {
  if (peek() != JsonKind::Null || pos_ >= len_) return false;
  pos_ += 4;
  last_ = pos_;
  return true;
}

Result<bool, std::string> JsonReader::read_bool(std::string_view expected) {
  if (peek() != JsonKind::Bool) return err(invalid_type(expected));
  bool v = buf_[pos_] == 't';
  pos_ += v ? 4 : 5;
  last_ = pos_;
  return v;
}

Result<std::string_view, std::string> JsonReader::read_string(std::string_view expected) {
  if (peek() != JsonKind::String) return err(invalid_type(expected));
  return scan_string(str_scratch_);
}

Result<JsonNumber, std::string> JsonReader::read_number(std::string_view expected) {
  if (peek() != JsonKind::Number || pos_ >= len_) return err(invalid_type(expected));
  return scan_number();
}

Result<uint64_t, std::string> JsonReader::read_u64(std::string_view expected) {
  BASE_ASSIGN_OR_RETURN(JsonNumber n, read_number(expected));
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      return n.u;
    case JsonNumber::Kind::Negative:
      return err(invalid_value(n, expected));
    case JsonNumber::Kind::Float:
      break;
  }
  return err(error("invalid type: " + describe_number(n) + ", expected " + std::string(expected)));
}

Result<int64_t, std::string> JsonReader::read_i64(std::string_view expected) {
  BASE_ASSIGN_OR_RETURN(JsonNumber n, read_number(expected));
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u > uint64_t(INT64_MAX)) return err(invalid_value(n, expected));
      return int64_t(n.u);
    case JsonNumber::Kind::Negative:
      return n.i;
    case JsonNumber::Kind::Float:
      break;
  }
  return err(error("invalid type: " + describe_number(n) + ", expected " + std::string(expected)));
}

Result<double, std::string> JsonReader::read_f64(std::string_view expected) {
  BASE_ASSIGN_OR_RETURN(JsonNumber n, read_number(expected));
  return n.as_double();
}

void JsonReader::skip() {
  skip_ws();
  if (pos_ >= len_) return;
  switch (buf_[pos_]) {
    case '"':
      scan_string(str_scratch_);
      return;
    case 'n':
    case 't':
      pos_ += 4;
      break;
    case 'f':
      pos_ += 5;
      break;
    case '[':
    case '{': {
      // Bracket counting over the validated text; strings are stepped over
      // as a whole so brackets inside them do not count.
      int depth = 0;
      while (pos_ < len_) {
        char c = buf_[pos_];
        if (c == '"') {
          const char* start = buf_ + pos_ + 1;
          const char* p = start;
          const char* end = buf_ + len_;
          for (;;) {
            const char* q = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
            if (!q) {
              pos_ = len_;
              break;
            }
            const char* r = q;
            while (r > start && r[-1] == '\\') --r;
            if (((q - r) & 1) == 0) {
              pos_ = size_t(q - buf_) + 1;
              break;
            }
            p = q + 1;
          }
          continue;
        }
        ++pos_;
        if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (--depth == 0) break;
        }
      }
      break;
    }
    default:
      scan_number();
      return;
  }
  if (pos_ > len_) pos_ = len_;
  last_ = pos_;
}

std::string_view JsonReader::raw_value() {
  skip_ws();
  size_t start = pos_;
  skip();
  return std::string_view(buf_ + start, pos_ - start);
}

Result<void, std::string> JsonReader::begin_array(std::string_view expected) {
  if (peek() != JsonKind::Array) return err(invalid_type(expected));
  last_ = ++pos_;
  return Ok{};
}

// Onto the next element or member of a container that `close` ends, past
// the ',' before it; false at the end (`close` consumed) or at the text's.
inline bool JsonReader::next_item(char close) {
  skip_ws();
  if (pos_ >= len_) return false;
  char c = buf_[pos_];
  if (c == close) {
    last_ = ++pos_;
    return false;
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
  }
  return true;
}

bool JsonReader::next_element() {
  return next_item(']');
}

Result<void, std::string> JsonReader::begin_object(std::string_view expected) {
  if (peek() != JsonKind::Object) return err(invalid_type(expected));
  last_ = ++pos_;
  return Ok{};
}

bool JsonReader::next_key(std::string_view& key) {
  if (!next_item('}')) return false;
  if (pos_ >= len_ || buf_[pos_] != '"') return false;
  key = scan_string(key_scratch_);
  skip_ws();
  if (pos_ < len_ && buf_[pos_] == ':') ++pos_;  // last_ stays on the key
  return true;
}

Result<size_t, std::string> JsonReader::match_variant(std::string_view name,
                                                      std::span<const std::string_view> names) {
  size_t i = find_name(name, names);
  if (i == kNotFound) return err(unknown_name_error("variant", name, names));
  return i;
}

Result<size_t, std::string> JsonReader::read_variant_name(std::span<const std::string_view> names,
                                                          std::string_view expected) {
  BASE_ASSIGN_OR_RETURN(std::string_view name, read_string(expected));
  return match_variant(name, names);
}

Result<JsonVariant, std::string> JsonReader::begin_variant(std::span<const std::string_view> names,
                                                           std::string_view expected) {
  switch (peek()) {
    case JsonKind::String: {
      std::string_view name = scan_string(str_scratch_);
      BASE_ASSIGN_OR_RETURN(size_t i, match_variant(name, names));
      return JsonVariant{i, false};
    }
    case JsonKind::Object: {
      last_ = ++pos_;
      std::string_view key;
      if (!next_key(key))
        return err(error("invalid value: empty map, expected " + std::string(expected)));
      BASE_ASSIGN_OR_RETURN(size_t i, match_variant(key, names));
      return JsonVariant{i, true};
    }
    default:
      return err(invalid_type(expected));
  }
}

Result<void, std::string> JsonReader::end_variant() {
  skip_ws();
  if (pos_ < len_ && buf_[pos_] == '}') {
    last_ = ++pos_;
    return Ok{};
  }
  return err(error_at(JsonMark{pos_}, "expected `}`: a variant map has a single member"));
}

std::string JsonReader::error(std::string_view message) const {
  return std::string(message) + position_suffix(text(), last_);
}

std::string JsonReader::error_at(JsonMark at, std::string_view message) const {
  return std::string(message) + position_suffix(text(), at.offset + 1);
}

std::string JsonReader::invalid_type(std::string_view expected) {
  std::string what;
  JsonKind kind = peek();
  if (pos_ >= len_) return error_at(JsonMark{len_ ? len_ - 1 : 0}, "EOF while parsing a value");
  switch (kind) {
    case JsonKind::Null:
      pos_ += 4;
      what = "null";
      break;
    case JsonKind::Bool:
      what = buf_[pos_] == 't' ? "boolean `true`" : "boolean `false`";
      pos_ += buf_[pos_] == 't' ? 4 : 5;
      break;
    case JsonKind::Number:
      what = describe_number(scan_number());
      break;
    case JsonKind::String:
      what = "string ";
      append_json_string(what, scan_string(str_scratch_));
      break;
    case JsonKind::Array:
      ++pos_;
      what = "sequence";
      break;
    case JsonKind::Object:
      ++pos_;
      what = "map";
      break;
  }
  if (pos_ > len_) pos_ = len_;
  last_ = pos_;
  return error("invalid type: " + what + ", expected " + std::string(expected));
}

std::string JsonReader::invalid_value(const JsonNumber& n, std::string_view expected) const {
  return error("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

std::string JsonReader::invalid_value(std::string_view unexpected,
                                      std::string_view expected) const {
  return error("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

std::string JsonReader::unknown_name_error(std::string_view what, std::string_view name,
                                           std::span<const std::string_view> names) const {
  return error("unknown " + std::string(what) + " `" + std::string(name) + "`, " +
               one_of(what, names));
}

std::string JsonReader::missing_field_error(std::span<const std::string_view> names,
                                            uint64_t missing) const {
  size_t i = size_t(std::countr_zero(missing));
  return error("missing field `" + std::string(names[i]) + "`");
}

}  // namespace base
