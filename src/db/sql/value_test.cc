#include "db/sql/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace db_engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Debug text of the coerced value, or "ERR " + the error's rendering.
std::string coerced(Value v, DataType t) {
  auto r = coerce_value(std::move(v), t);
  return r.ok() ? debug_text(*r) : "ERR " + r.error().to_string();
}

std::string mismatch(std::string_view value, std::string_view type) {
  return "ERR Type mismatch: Cannot convert " + std::string(value) + " to " + std::string(type);
}

TEST(Coercion, FullMatrixOfKindsAndTypes) {
  // Columns in DataType order.
  const char* types[] = {"Boolean", "SmallInt", "Integer", "BigInt",    "Real", "Double",
                         "Text",    "Blob",     "Date",    "Timestamp", "Json"};
  struct Row {
    Value value;
    std::vector<std::string> expected;  // empty string: a mismatch
  };
  std::vector<Row> rows;
  rows.push_back(
      {Value::Null(),
       {"Null", "Null", "Null", "Null", "Null", "Null", "Null", "Null", "Null", "Null", "Null"}});
  rows.push_back({Value::Boolean(true), {"Boolean(true)", "", "", "", "", "", "", "", "", "", ""}});
  rows.push_back({Value::SmallInt(-3),
                  {"", "SmallInt(-3)", "Integer(-3)", "BigInt(-3)", "", "", "", "", "", "", ""}});
  rows.push_back(
      {Value::Integer(42),
       {"", "SmallInt(42)", "Integer(42)", "BigInt(42)", "", "", "", "", "", "Timestamp(42)", ""}});
  rows.push_back({Value::BigInt(7),
                  {"Boolean(true)", "SmallInt(7)", "Integer(7)", "BigInt(7)", "Real(7.0)",
                   "Double(7.0)", "", "", "", "Timestamp(7)", ""}});
  rows.push_back(
      {Value::Real(1.5f), {"", "", "", "", "Real(1.5)", "Double(1.5)", "", "", "", "", ""}});
  rows.push_back(
      {Value::Double(2.5), {"", "", "", "", "Real(2.5)", "Double(2.5)", "", "", "", "", ""}});
  rows.push_back({Value::Text("2024-13-99"),
                  {"", "", "", "", "", "", "Text(\"2024-13-99\")", "", "Date(\"2024-13-99\")", "",
                   "INVALID_JSON"}});
  rows.push_back({Value::Blob({1, 2}), {"", "", "", "", "", "", "", "Blob([1, 2])", "", "", ""}});
  rows.push_back({Value::Date("d"), {"", "", "", "", "", "", "", "", "Date(\"d\")", "", ""}});
  rows.push_back({Value::Timestamp(42), {"", "", "", "", "", "", "", "", "", "Timestamp(42)", ""}});
  rows.push_back(
      {Value::Json(JsonDoc::unsigned_int(1)), {"", "", "", "", "", "", "", "", "", "", "Json(1)"}});
  ASSERT_EQ(rows.size(), size_t(kValueKindCount));
  for (const auto& row : rows) {
    ASSERT_EQ(row.expected.size(), size_t(kDataTypeCount));
    for (int t = 0; t < kDataTypeCount; ++t) {
      std::string got = coerced(row.value, DataType(t));
      std::string want = row.expected[t];
      if (want.empty()) want = mismatch(debug_text(row.value), types[t]);
      if (want == "INVALID_JSON") {
        EXPECT_EQ(got.rfind("ERR Type mismatch: Invalid JSON: ", 0), 0u) << got;
        continue;
      }
      EXPECT_EQ(got, want) << debug_text(row.value) << " -> " << types[t];
    }
  }
}

TEST(Coercion, RangesAndConversions) {
  struct Case {
    Value value;
    DataType type;
    std::string expected;
  } cases[] = {
      {Value::BigInt(32767), DataType::SmallInt, "SmallInt(32767)"},
      {Value::BigInt(-32768), DataType::SmallInt, "SmallInt(-32768)"},
      {Value::BigInt(32768), DataType::SmallInt,
       "ERR Integer overflow: 32768 out of SMALLINT range"},
      {Value::BigInt(-32769), DataType::SmallInt,
       "ERR Integer overflow: -32769 out of SMALLINT range"},
      {Value::Integer(40000), DataType::SmallInt,
       "ERR Integer overflow: 40000 out of SMALLINT range"},
      {Value::BigInt(2147483647), DataType::Integer, "Integer(2147483647)"},
      {Value::BigInt(-2147483649LL), DataType::Integer,
       "ERR Integer overflow: -2147483649 out of INTEGER range"},
      {Value::BigInt(0), DataType::Boolean, "Boolean(false)"},
      {Value::BigInt(-5), DataType::Boolean, "Boolean(true)"},
      {Value::Boolean(true), DataType::BigInt,
       "ERR Type mismatch: Cannot convert Boolean(true) to BigInt"},
      {Value::Text("abc"), DataType::Integer,
       "ERR Type mismatch: Cannot convert Text(\"abc\") to Integer"},
      {Value::Double(1e300), DataType::Real, "Real(inf)"},
      {Value::Double(-1e300), DataType::Real, "Real(-inf)"},
      {Value::BigInt(9007199254740993LL), DataType::Double, "Double(9007199254740992.0)"},
      {Value::BigInt(16777217), DataType::Real, "Real(16777216.0)"},
      {Value::Real(0.1f), DataType::Double, "Double(0.10000000149011612)"},
      {Value::Text("{\"a\":1}"), DataType::Json, "Json({\"a\":1})"},
      {Value::Text("[1,-2,3.5,\"x\",null,true]"), DataType::Json,
       "Json([1,-2,3.5,\"x\",null,true])"},
  };
  for (auto& c : cases) EXPECT_EQ(coerced(c.value, c.type), c.expected) << debug_text(c.value);
  auto bad = coerce_value(Value::Text("{a:1}"), DataType::Json);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), DbError::Kind::TypeMismatch);
  EXPECT_EQ(bad.error().detail().rfind("Invalid JSON: ", 0), 0u);
}

TEST(Coercion, JsonDepthKeepsSnapshotReadable) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = coerce_value(Value::Text(nested(kMaxJsonValueDepth)), DataType::Json);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->as_json().depth(), kMaxJsonValueDepth);
  auto deep = coerce_value(Value::Text(nested(kMaxJsonValueDepth + 1)), DataType::Json);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind(), DbError::Kind::TypeMismatch);
  EXPECT_EQ(deep.error().detail().rfind("Invalid JSON: ", 0), 0u);
  // A Json value built in memory is held to the same limit.
  JsonDoc d;
  for (int i = 0; i <= kMaxJsonValueDepth; ++i) d = JsonDoc::array({std::move(d)});
  EXPECT_FALSE(coerce_value(Value::Json(d), DataType::Json).ok());
  EXPECT_TRUE(coerce_value(Value::Json(d.as_array()[0]), DataType::Json).ok());
}

int cmp(const Value& a, const Value& b) {
  auto c = cmp_values(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(Ordering, PairsAndEquality) {
  struct Case {
    Value a, b;
    int order;
    bool equal;
  } cases[] = {
      {Value::Integer(5), Value::BigInt(5), 0, false},
      {Value::BigInt(5), Value::BigInt(5), 0, true},
      {Value::SmallInt(-1), Value::Timestamp(0), -1, false},
      {Value::Text("B"), Value::Text("a"), -1, false},
      {Value::Text("ab"), Value::Text("abc"), -1, false},
      {Value::Text("\xC3\xA9"), Value::Text("z"), 1, false},  // UTF-8 bytes compare unsigned
      {Value::Boolean(false), Value::Boolean(true), -1, false},
      {Value::Blob({1, 2}), Value::Blob({1, 2, 0}), -1, false},
      {Value::Blob({0xFF}), Value::Blob({0x01, 0x02}), 1, false},
      {Value::Blob({}), Value::Blob({}), 0, true},
      // Integers against floats, exactly.
      {Value::BigInt(9007199254740993LL), Value::Double(9007199254740992.0), 1, false},
      {Value::BigInt(INT64_MAX), Value::Double(9223372036854775808.0), -1, false},
      {Value::BigInt(INT64_MIN), Value::Double(-9223372036854775808.0), 0, false},
      {Value::BigInt(INT64_MIN), Value::Double(-1e300), 1, false},
      {Value::Integer(2), Value::Double(2.5), -1, false},
      {Value::Integer(-2), Value::Double(-2.5), 1, false},
      {Value::Timestamp(3), Value::Real(3.0f), 0, false},
      {Value::Real(0.1f), Value::Double(0.1), 1, false},
      {Value::Real(1.5f), Value::Real(1.5f), 0, true},
      {Value::Double(0.0), Value::Double(-0.0), 0, true},
      {Value::Double(kNaN), Value::Double(kNaN), 0, false},
      {Value::Double(kNaN), Value::Double(kInf), 1, false},
      {Value::BigInt(INT64_MAX), Value::Double(kNaN), -1, false},
      {Value::Real(std::nanf("")), Value::BigInt(0), 1, false},
      // Kinds of different rank.
      {Value::Null(), Value::Null(), 0, true},
      {Value::Null(), Value::Boolean(false), -1, false},
      {Value::Boolean(true), Value::BigInt(-100), -1, false},
      {Value::Double(kNaN), Value::Text(""), -1, false},
      {Value::Text("z"), Value::Date("a"), -1, false},
      {Value::Date("z"), Value::Blob({}), -1, false},
      {Value::Blob({0xFF}), Value::Json(JsonDoc::null()), -1, false},
      {Value::Date("2024-01-31"), Value::Date("2024-02-01"), -1, false},
      // Json documents.
      {Value::Json(JsonDoc::unsigned_int(1)), Value::Json(JsonDoc::number(1.0)), 0, false},
      {Value::Json(JsonDoc::signed_int(-1)), Value::Json(JsonDoc::unsigned_int(0)), -1, false},
      {Value::Json(JsonDoc::object({{"a", JsonDoc::unsigned_int(1)}, {"b", JsonDoc::null()}})),
       Value::Json(JsonDoc::object({{"b", JsonDoc::null()}, {"a", JsonDoc::unsigned_int(1)}})), 0,
       true},
      {Value::Json(JsonDoc::array({JsonDoc::boolean(true)})),
       Value::Json(JsonDoc::array({JsonDoc::boolean(true), JsonDoc::null()})), -1, false},
      {Value::Json(JsonDoc::string("a")), Value::Json(JsonDoc::array()), -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.order) << debug_text(c.a) << " vs " << debug_text(c.b);
    EXPECT_EQ(cmp(c.b, c.a), -c.order) << debug_text(c.b) << " vs " << debug_text(c.a);
    EXPECT_EQ(c.a == c.b, c.equal) << debug_text(c.a) << " == " << debug_text(c.b);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(Ordering, IsATotalOrderOverMixedKinds) {
  std::vector<Value> vs = {Value::Null(),
                           Value::Boolean(true),
                           Value::Boolean(false),
                           Value::SmallInt(-3),
                           Value::Integer(7),
                           Value::BigInt(INT64_MAX),
                           Value::BigInt(INT64_MIN),
                           Value::Timestamp(7),
                           Value::Real(7.0f),
                           Value::Real(-0.5f),
                           Value::Double(kNaN),
                           Value::Double(kInf),
                           Value::Double(-kInf),
                           Value::Double(9223372036854775808.0),
                           Value::Double(-0.0),
                           Value::Text(""),
                           Value::Text("a"),
                           Value::Date("a"),
                           Value::Blob({}),
                           Value::Blob({0}),
                           Value::Json(JsonDoc::null()),
                           Value::Json(JsonDoc::number(kNaN)),
                           Value::Json(JsonDoc::object({{"k", JsonDoc::unsigned_int(2)}}))};
  for (const auto& a : vs) {
    EXPECT_EQ(cmp(a, a), 0) << debug_text(a);
    for (const auto& b : vs) {
      EXPECT_EQ(cmp(a, b), -cmp(b, a)) << debug_text(a) << " " << debug_text(b);
      for (const auto& c : vs) {
        if (cmp(a, b) <= 0 && cmp(b, c) <= 0) {
          EXPECT_LE(cmp(a, c), 0) << debug_text(a) << " " << debug_text(b) << " " << debug_text(c);
        }
      }
    }
  }
  std::sort(vs.begin(), vs.end(),
            [](const Value& a, const Value& b) { return cmp_values(a, b) < 0; });
  EXPECT_TRUE(vs.front().is_null());
  EXPECT_EQ(vs.back().kind(), ValueKind::Json);
}

TEST(DebugText, Forms) {
  struct Case {
    Value v;
    std::string_view text;
  } cases[] = {
      {Value::Null(), "Null"},
      {Value::Boolean(true), "Boolean(true)"},
      {Value::SmallInt(-3), "SmallInt(-3)"},
      {Value::Integer(42), "Integer(42)"},
      {Value::BigInt(INT64_MIN), "BigInt(-9223372036854775808)"},
      {Value::Timestamp(42), "Timestamp(42)"},
      {Value::Real(1.5f), "Real(1.5)"},
      {Value::Real(0.1f), "Real(0.1)"},
      {Value::Double(2.0), "Double(2.0)"},
      {Value::Double(-0.0), "Double(-0.0)"},
      {Value::Double(1e16), "Double(1e16)"},
      {Value::Double(1.5e16), "Double(1.5e16)"},
      {Value::Double(9999999999999998.0), "Double(9999999999999998.0)"},
      {Value::Double(1e-5), "Double(1e-5)"},
      {Value::Double(0.0001), "Double(0.0001)"},
      {Value::Double(-123.456), "Double(-123.456)"},
      {Value::Double(1e300), "Double(1e300)"},
      {Value::Double(kNaN), "Double(NaN)"},
      {Value::Double(kInf), "Double(inf)"},
      {Value::Double(-kInf), "Double(-inf)"},
      {Value::Text("abc"), "Text(\"abc\")"},
      {Value::Text("a\"b\\c\nd\x01"), "Text(\"a\\\"b\\\\c\\nd\\u{1}\")"},
      {Value::Date("2024-01-31"), "Date(\"2024-01-31\")"},
      {Value::Blob({1, 2, 255}), "Blob([1, 2, 255])"},
      {Value::Blob({}), "Blob([])"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.v), c.text);
  EXPECT_EQ(data_type_name(DataType::Timestamp), "Timestamp");
  EXPECT_EQ(data_type_from_name("Json"), DataType::Json);
  EXPECT_FALSE(data_type_from_name("json"));
}

}  // namespace
}  // namespace db_engine
