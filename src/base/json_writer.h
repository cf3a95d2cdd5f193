// JsonWriter: appends compact JSON (no spaces, no line breaks) to a
// std::string, in the member order the caller writes. Commas are placed by
// the writer from one flag, so writing a value costs no bookkeeping beyond it.
//
// Strings are escaped as JSON requires and no further: `"` and `\` by a
// backslash, control characters below U+0020 as \b \t \n \f \r or \u00xx
// (lower-case hex), every other byte (UTF-8 included) as it is.
// Floats are written in the shortest text that reads back to the same value,
// with ".0" added when that text would otherwise read as an integer, so a
// float stays a float through a write and a read. Non-finite floats have no
// JSON form: write_double/write_float refuse them; a caller that defines its
// own form for them writes it with write_raw.
//
// The writer does not check nesting: the caller pairs begin_* and end_*,
// and writes a key before each member value.
//
// With a sink, the buffer is handed to the sink whenever it holds at least
// `chunk_size` bytes (checked after each value, key or end_*) and then
// cleared, so a large document never sits in memory as a whole. finish()
// hands over the rest. After a sink error the writer stops calling the sink
// and keeps discarding output; finish() returns that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

// Receives a chunk of the output; an error stops the writing.
using JsonSink = std::function<Result<void, std::string>(std::string_view chunk)>;

class JsonWriter {
 public:
  // Appends to `out` (which may already hold text); no sink.
  explicit JsonWriter(std::string& out) : out_(out) {}
  // Appends to `buffer` and flushes it into `sink` in chunks of at least
  // `chunk_size` bytes.
  JsonWriter(std::string& buffer, JsonSink sink, size_t chunk_size = size_t(1) << 16)
      : out_(buffer), sink_(std::move(sink)), chunk_(chunk_size) {}

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object() {
    comma();
    out_.push_back('{');
    need_comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    need_comma_ = true;
    maybe_flush();
  }
  void begin_array() {
    comma();
    out_.push_back('[');
    need_comma_ = false;
  }
  void end_array() {
    out_.push_back(']');
    need_comma_ = true;
    maybe_flush();
  }

  // Member name (escaped like any string) and the colon; the member's value
  // follows with one of the write_* calls or a begin_*.
  void key(std::string_view name);

  void write_string(std::string_view s);
  // The Base64 text of `bytes` as a JSON string, encoded straight into the
  // output.
  void write_b64(ByteView bytes);
  void write_u64(uint64_t v);
  void write_i64(int64_t v);
  void write_bool(bool v) {
    comma();
    out_.append(v ? "true" : "false");
    done();
  }
  void write_null() {
    comma();
    out_.append("null");
    done();
  }
  // Shortest round-trip text of a 64-bit / 32-bit float. A NaN or an
  // infinity writes nothing and returns
  // "cannot write non-finite float `NaN`" (or `inf`, `-inf`).
  Result<void, std::string> write_double(double v);
  Result<void, std::string> write_float(float v);
  // A complete JSON value given as text (e.g. an already written document),
  // placed like any value (comma first when needed). Not checked.
  void write_raw(std::string_view json_value);
  // Bytes appended as they are, with no comma logic: for pieces of a value
  // the caller composes itself. Not checked.
  void append_raw(std::string_view text) { out_.append(text); }

  // Hands the remaining bytes to the sink (if any). Returns the first sink
  // error. Without a sink it does nothing and succeeds.
  Result<void, std::string> finish();

  // The output text (without a sink, the whole document written so far).
  std::string& buffer() { return out_; }

 private:
  // write_double and write_float: the shortest text of `v` that reads back
  // as the same F.
  template <typename F>
  Result<void, std::string> write_finite(F v);
  void comma() {
    if (need_comma_) out_.push_back(',');
  }
  void done() {
    need_comma_ = true;
    maybe_flush();
  }
  void maybe_flush() {
    if (sink_ && out_.size() >= chunk_) flush();
  }
  void flush();

  std::string& out_;
  bool need_comma_ = false;
  JsonSink sink_;
  size_t chunk_ = 0;
  std::string sink_error_;
  bool sink_failed_ = false;
};

// Appends to a std::string through a plain pointer, for writers that put
// out many small pieces: the string is grown ahead of the writes (by at
// least what this JsonOut has written so far, so the number of growths is
// logarithmic) and each write is a bounds check and a copy, with no call
// into the string. commit() (also run by the destructor) cuts the string
// back to the text written. Between a write and commit() the string holds
// unspecified bytes after the text: read it only after commit().
class JsonOut {
 public:
  explicit JsonOut(std::string& s) : s_(s), p_(s.data() + s.size()), end_(p_), start_(s.size()) {}
  ~JsonOut() { commit(); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  // Room for at least n more bytes at pos().
  void reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) {
    reserve(1);
    *p_++ = c;
  }
  void put(std::string_view t) {
    reserve(t.size());
    put_unchecked(t);
  }
  // A string literal, copied with its length known at compile time.
  template <size_t N>
  void lit(const char (&t)[N]) {
    put(std::string_view(t, N - 1));
  }

  // Raw access after reserve(): write at pos() and hand the new end back.
  char* pos() { return p_; }
  void set_pos(char* p) { p_ = p; }
  void put_unchecked(std::string_view t) {
    if (!t.empty()) std::memcpy(p_, t.data(), t.size());
    p_ += t.size();
  }

  // The string's length once committed.
  size_t size() const { return static_cast<size_t>(p_ - s_.data()); }
  void commit() {
    size_t n = size();
    s_.resize(n);
    p_ = end_ = s_.data() + n;
  }

 private:
  void grow(size_t n);

  std::string& s_;
  char* p_;
  char* end_;
  size_t start_;  // the string's length when this JsonOut began
};

// A JSON string (quotes included) with the escapes of append_json_string.
void append_json_string(JsonOut& out, std::string_view s);

// The same escaping and number forms as free functions, for callers that
// compose JSON text by hand. append_json_string writes the quotes too.
void append_json_string(std::string& out, std::string_view s);
void append_json_u64(std::string& out, uint64_t v);
void append_json_i64(std::string& out, int64_t v);
// Precondition: v is finite.
void append_json_double(std::string& out, double v);
void append_json_float(std::string& out, float v);

}  // namespace base
