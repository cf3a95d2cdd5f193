// Throughput of the JSON layer on a catalog-like document.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <array>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"

using namespace base;

// Times writing, validating and reading one generated JSON document of 400000 rows. write_doc
// defines its layout: the write benchmarks run it inside their loops, while doc() keeps one built
// copy for the parsing benchmarks to share. read_all walks the same layout back, so a key renamed
// or a level added in write_doc needs the matching change there and in its key tables.
// BM_SmallNodes stands apart and parses a short text of its own.
static void write_doc(JsonWriter& w, int rows) {
  w.begin_object();
  w.key("next_txn_id");
  w.write_u64(1234);
  w.key("tables");
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.write_string("signal_sessions");
  w.key("rows");
  w.begin_array();
  std::string blob(120, 'x');
  for (int i = 0; i < rows; ++i) {
    // Shifts the bytes from row to row: row 0 starts at 0 and row 1 at 31, with the cast keeping
    // the low eight bits.
    for (size_t k = 0; k < blob.size(); ++k) blob[k] = char(i * 31 + k);
    w.begin_object();
    w.key("row_id");
    w.write_u64(uint64_t(i));
    w.key("created_txn");
    // Three neighbouring rows share a value: rows 3, 4 and 5 get 1.
    w.write_u64(uint64_t(i / 3));
    w.key("deleted_txn");
    w.write_null();
    w.key("values");
    w.begin_array();
    w.begin_object();
    w.key("Text");
    w.write_string("account-" + std::to_string(i % 50));
    w.end_object();
    w.begin_object();
    w.key("Text");
    // The quotes are part of the text, so JSON needs them escaped and the reader has to undo that.
    w.write_string("peer.\"" + std::to_string(i) + "\"@s.example");
    w.end_object();
    w.begin_object();
    w.key("Blob");
    w.write_b64(as_bytes(blob));
    w.end_object();
    w.begin_object();
    w.key("BigInt");
    // Widened before the multiplication, since row 399999 gives 400000199997, which does not fit
    // in 32 bits.
    w.write_i64(int64_t(i) * 1000003);
    w.end_object();
    w.begin_object();
    w.key("Double");
    (void)w.write_double(i / 7.0);
    w.end_object();
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
}

static std::string make_doc(int rows) {
  std::string s;
  JsonWriter w(s);
  write_doc(w, rows);
  return s;
}
static const std::string& doc() {
  // Built on the first call, then kept. The row count matches the one passed in BM_Write, which
  // sizes its buffer from this document.
  static std::string d = make_doc(400000);
  return d;
}

static void BM_Write(benchmark::State& st) {
  size_t bytes = 0;
  std::string out;
  // Calling doc() here builds the document before timing starts. clear() keeps the capacity, so
  // the timed writes need not regrow the string.
  out.reserve(doc().size() + 1024);
  for (auto _ : st) {
    out.clear();
    JsonWriter w(out);
    write_doc(w, 400000);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(bytes));
}
static void BM_WriteSink(benchmark::State& st) {
  size_t bytes = 0;
  for (auto _ : st) {
    std::string buf;
    size_t n = 0;
    // The callback counts the bytes of each piece and drops it, so no storing or sending is timed.
    JsonWriter w(buf, [&](std::string_view c) -> Result<void, std::string> {
      n += c.size();
      benchmark::DoNotOptimize(c.data());
      return Ok{};
    });
    write_doc(w, 400000);
    (void)w.finish();
    // Added after finish(), so that bytes handed over during that call count too.
    bytes += n;
  }
  st.SetBytesProcessed(int64_t(bytes));
}
static void BM_ValidateOnly(benchmark::State& st) {
  for (auto _ : st) {
    auto r = JsonReader::open(doc());
    if (!r.ok()) st.SkipWithError("bad");
  }
  st.SetBytesProcessed(int64_t(doc().size() * st.iterations()));
}
static void BM_SimdjsonDomParse(benchmark::State& st) {
  // Parser and padded copy live outside the loop: the parser reuses its buffers, and simdjson
  // needs readable padding past the end of the input.
  simdjson::dom::parser p;
  simdjson::padded_string ps(doc());
  for (auto _ : st) {
    auto e = p.parse(ps).error();
    if (e) st.SkipWithError("bad");
  }
  st.SetBytesProcessed(int64_t(doc().size() * st.iterations()));
}
// The position of a name is the index the read_fields callback tests, so order, mask and callback
// must change together.
constexpr std::array<std::string_view, 4> kRow = {"row_id", "created_txn", "deleted_txn", "values"};
constexpr std::array<std::string_view, 4> kVal = {"Text", "Blob", "BigInt", "Double"};
static Result<uint64_t, std::string> read_all(JsonReader& r) {
  uint64_t sum = 0;
  BASE_TRY(r.begin_object());
  std::string_view k;
  while (r.next_key(k)) {
    if (k != "tables") {
      // An unwanted value, such as that of next_txn_id, must be consumed before next_key can move
      // on.
      r.skip();
      continue;
    }
    BASE_TRY(r.begin_array());
    while (r.next_element()) {
      BASE_TRY(r.begin_object());
      while (r.next_key(k)) {
        if (k != "rows") {
          r.skip();
          continue;
        }
        BASE_TRY(r.begin_array());
        while (r.next_element()) {
          // The mask sets bits 0, 1 and 3 (row_id, created_txn, values) and leaves bit 2, the
          // nullable deleted_txn, clear.
          auto f = r.read_fields(JsonFields{kRow, 0b1011, false},
                                 [&](size_t i) -> Result<void, std::string> {
                                   if (i == 0 || i == 1) {
                                     BASE_ASSIGN_OR_RETURN(uint64_t v, r.read_u64());
                                     sum += v;
                                     return Ok{};
                                   }
                                   if (i == 2) {
                                     if (!r.try_null()) {
                                       BASE_ASSIGN_OR_RETURN(uint64_t v, r.read_u64());
                                       sum += v;
                                     }
                                     return Ok{};
                                   }
                                   BASE_TRY(r.begin_array());
                                   while (r.next_element()) {
                                     BASE_ASSIGN_OR_RETURN(JsonVariant v, r.begin_variant(kVal));
                                     // Follows the order of kVal: 0 and 1 (Text, Blob) are both
                                     // read as strings, 2 is BigInt and the rest is Double.
                                     if (v.index <= 1) {
                                       BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
                                       // Copying adds the cost of an owned string to the
                                       // measurement; "account-7" adds 9 to the sum.
                                       std::string copy(s);
                                       sum += copy.size();
                                     } else if (v.index == 2) {
                                       BASE_ASSIGN_OR_RETURN(int64_t x, r.read_i64());
                                       sum += uint64_t(x);
                                     } else {
                                       BASE_ASSIGN_OR_RETURN(double d, r.read_f64());
                                       // The cast drops the fraction: row 20 holds about 2.857 and
                                       // adds 2.
                                       sum += uint64_t(d);
                                     }
                                     BASE_TRY(r.end_variant());
                                   }
                                   return Ok{};
                                 });
          // BASE_TRY inside the callback leaves only the callback, so its error has to be passed
          // on here.
          if (!f.ok()) return err(std::move(f).error());
        }
      }
    }
  }
  return sum;
}
static void BM_ReadTyped(benchmark::State& st) {
  for (auto _ : st) {
    auto r = JsonReader::open_in_place(doc());
    if (!r.ok()) {
      st.SkipWithError("bad");
      // SkipWithError does not leave the loop by itself; without the break, the failed result
      // would be dereferenced below.
      break;
    }
    auto s = read_all(*r);
    if (!s.ok()) {
      st.SkipWithError(s.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(*s);
  }
  st.SetBytesProcessed(int64_t(doc().size() * st.iterations()));
}
static void BM_SmallNodes(benchmark::State& st) {
  std::string t =
      "{\"tag\":\"iq\",\"attrs\":{\"id\":\"1\",\"type\":\"get\"},\"content\":{\"type\":"
      "\"Children\",\"value\":[{\"tag\":\"ping\",\"attrs\":{},\"content\":{\"type\":\"Empty\"}}]}}";
  for (auto _ : st) {
    auto r = JsonReader::open(t);
    benchmark::DoNotOptimize(r.ok());
    r->skip();
  }
  st.SetBytesProcessed(int64_t(t.size() * st.iterations()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTyped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallNodes);
BENCHMARK_MAIN();
// Measures the opening step that BM_ReadTyped also pays, so the difference between the two is
// roughly the cost of read_all.
static void BM_ValidateInPlace(benchmark::State& st) {
  for (auto _ : st) {
    auto r = JsonReader::open_in_place(doc());
    if (!r.ok()) st.SkipWithError("bad");
  }
  st.SetBytesProcessed(int64_t(doc().size() * st.iterations()));
}
// Registration happens during static initialization, before main runs, so it works even below
// BENCHMARK_MAIN.
BENCHMARK(BM_ValidateInPlace)->Unit(benchmark::kMillisecond);
