// JSON reading of arbitrary bytes: never crashes or reads out of bounds; the
// fast validation and the fault finder agree on every text; a text that reads
// is walked value by value, written back, and the written text reads back to
// the same values (its own rewriting is identical). Typed reads that do not
// match the value fail cleanly.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_copy.h"
#include "base/json_reader.h"
#include "base/json_scan.h"
#include "base/json_writer.h"

namespace {

using base::JsonKind;
using base::JsonReader;
using base::JsonWriter;
using base::Ok;
using base::Result;

std::string rewrite(JsonReader& r) {
  std::string out;
  JsonWriter w(out);
  if (!base::copy_json_value(r, w).ok()) abort();  // every value of a read text is readable
  return out;
}

constexpr std::array<std::string_view, 3> kNames = {"tag", "attrs", "content"};

// Typed reads against whatever the text holds: each either succeeds or
// returns an error with a position, never more.
void typed_reads(JsonReader& r) {
  auto check = [](const std::string& e) {
    if (e.find(" at line ") == std::string::npos) abort();
  };
  auto variant = r.begin_variant(kNames);
  if (!variant.ok())
    check(variant.error());
  else if (variant->has_payload) {
    r.skip();
    auto end = r.end_variant();
    if (!end.ok()) check(end.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = JsonReader::open(text);
  bool fault = base::json_detail::find_fault(text.data(), text.size()).has_value();
  if (r.ok() == fault) abort();  // validation and fault finder disagree
  if (!r.ok()) {
    if (r.error().find(" at line ") == std::string::npos) abort();
    return 0;
  }
  std::string once = rewrite(*r);
  auto again = JsonReader::open(once);
  if (!again.ok()) abort();
  if (rewrite(*again) != once) abort();

  // The same text read in place, with padding bytes that look like JSON.
  std::string padded(text);
  padded.append(base::kJsonPadding, '"');
  auto in_place = JsonReader::open_padded(std::string_view(padded.data(), size));
  if (!in_place.ok() || rewrite(*in_place) != once) abort();

  auto typed = JsonReader::open(text);
  if (!typed.ok()) abort();
  typed_reads(*typed);
  auto fields = JsonReader::open(text);
  auto seen = fields->read_fields(base::JsonFields{kNames, 0b101, size % 2 == 0},
                                  [&](size_t) -> Result<void, std::string> {
                                    fields->skip();
                                    return Ok{};
                                  });
  if (!seen.ok() && seen.error().find(" at line ") == std::string::npos) abort();
  return 0;
}
