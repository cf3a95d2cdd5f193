#include "db/sql/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace db_engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Equality that also treats NaN as itself, for round-trip checks.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == ValueKind::Double && std::isnan(a.as_double())) return std::isnan(b.as_double());
  if (a.kind() == ValueKind::Real && std::isnan(a.as_real())) return std::isnan(b.as_real());
  if (a.kind() == ValueKind::Double || a.kind() == ValueKind::Real)
    return a == b && std::signbit(a.kind() == ValueKind::Real ? a.as_real() : a.as_double()) ==
                         std::signbit(b.kind() == ValueKind::Real ? b.as_real() : b.as_double());
  return a == b;
}

TEST(ValueJson, WrittenFormsAndRoundTrip) {
  JsonDoc doc =
      JsonDoc::object({{"a", JsonDoc::array({JsonDoc::unsigned_int(1), JsonDoc::signed_int(-2),
                                             JsonDoc::number(2.0), JsonDoc::string("s\"")})},
                       {"b", JsonDoc::null()},
                       {"c", JsonDoc::boolean(false)}});
  struct Case {
    Value v;
    std::string_view json;
  } cases[] = {
      {Value::Null(), "\"Null\""},
      {Value::Boolean(true), "{\"Boolean\":true}"},
      {Value::SmallInt(-3), "{\"SmallInt\":-3}"},
      {Value::Integer(42), "{\"Integer\":42}"},
      {Value::BigInt(INT64_MIN), "{\"BigInt\":-9223372036854775808}"},
      {Value::Real(1.5f), "{\"Real\":1.5}"},
      {Value::Real(0.1f), "{\"Real\":0.1}"},
      {Value::Double(1.5), "{\"Double\":1.5}"},
      {Value::Double(0.1), "{\"Double\":0.1}"},
      {Value::Double(-0.0), "{\"Double\":-0.0}"},
      {Value::Double(kNaN), "{\"Double\":\"NaN\"}"},
      {Value::Double(kInf), "{\"Double\":\"inf\"}"},
      {Value::Real(-std::numeric_limits<float>::infinity()), "{\"Real\":\"-inf\"}"},
      {Value::Text("abc\n"), "{\"Text\":\"abc\\n\"}"},
      {Value::Blob({1, 2, 255}), "{\"Blob\":\"AQL/\"}"},
      {Value::Blob({}), "{\"Blob\":\"\"}"},
      {Value::Date("2024-01-31"), "{\"Date\":\"2024-01-31\"}"},
      {Value::Timestamp(42), "{\"Timestamp\":42}"},
      {Value::Json(doc), "{\"Json\":{\"a\":[1,-2,2.0,\"s\\\"\"],\"b\":null,\"c\":false}}"},
      {Value::Json(JsonDoc::string("Null")), "{\"Json\":\"Null\"}"},
  };
  std::vector<Value> all;
  for (const auto& c : cases) {
    EXPECT_EQ(value_to_json(c.v), c.json);
    auto back = value_from_json(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << back.error();
    EXPECT_TRUE(same(*back, c.v)) << c.json << " read as " << debug_text(*back);
    all.push_back(c.v);
  }
  // Rows and parameters travel as arrays of values.
  std::string arr = values_to_json(all);
  auto back = values_from_json(arr);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(same((*back)[i], all[i])) << i;
  // Json numbers keep their category through a round trip.
  const auto& a = (*back)[18].as_json().as_object()[0].second.as_array();
  EXPECT_EQ(a[0].kind(), JsonDoc::Kind::Unsigned);
  EXPECT_EQ(a[1].kind(), JsonDoc::Kind::Negative);
  EXPECT_EQ(a[2].kind(), JsonDoc::Kind::Float);
}

TEST(ValueJson, ReadingRules) {
  struct Case {
    std::string_view json;
    Value expected;
  } accepted[] = {
      {"\"Null\"", Value::Null()},
      {"{\"Null\":null}", Value::Null()},
      {"{\"Blob\":[1,2,255]}", Value::Blob({1, 2, 255})},
      {"{\"Blob\":\"AQL/\"}", Value::Blob({1, 2, 255})},
      {"{\"Blob\":\"\"}", Value::Blob({})},
      {"{\"Blob\":[]}", Value::Blob({})},
      {"{\"Blob\":\"QQ==QQ==\"}", Value::Blob({0x41, 0x41})},
      {"{\"Real\":1}", Value::Real(1.0f)},
      {"{\"Real\":16777217}", Value::Real(16777216.0f)},
      {"{\"Double\":-7}", Value::Double(-7.0)},
      {"{\"SmallInt\":-32768}", Value::SmallInt(-32768)},
      {"{\"Integer\":2147483647}", Value::Integer(2147483647)},
      {"{\"BigInt\":9223372036854775807}", Value::BigInt(INT64_MAX)},
      {"{\"Timestamp\":-1}", Value::Timestamp(-1)},
      {" { \"Text\" : \"x\" } ", Value::Text("x")},
  };
  for (const auto& c : accepted) {
    auto r = value_from_json(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_TRUE(same(*r, c.expected)) << c.json << " read as " << debug_text(*r);
  }
  const std::string_view refused[] = {
      "{\"SmallInt\":70000}",
      "{\"SmallInt\":-32769}",
      "{\"Integer\":2147483648}",
      "{\"BigInt\":9223372036854775808}",
      "{\"BigInt\":1.5}",
      "{\"Timestamp\":\"1\"}",
      "{\"Boolean\":1}",
      "{\"Text\":1}",
      "{\"Date\":null}",
      "{\"Real\":\"1.5\"}",
      "{\"Double\":\"Infinity\"}",
      "{\"Blob\":\"QQ=\"}",
      "{\"Blob\":\"Q===\"}",
      "{\"Blob\":[256]}",
      "{\"Blob\":[-1]}",
      "{\"Blob\":[1.5]}",
      "{\"Blob\":7}",
      "{\"Null\":1}",
      "{\"Integer\":1,\"Text\":\"x\"}",
      "{\"Float\":1.5}",
      "{\"integer\":1}",
      "{}",
      "\"Integer\"",
      "\"null\"",
      "null",
      "5",
      "[]",
      "{\"Integer\":1} x",
      "{\"Integer\":",
  };
  for (auto json : refused) EXPECT_FALSE(value_from_json(json).ok()) << json;
  // Reader messages name the fault and its place.
  auto e = value_from_json("{\"Blob\":\"QQ=\"}");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("Invalid base64 length"), std::string::npos) << e.error();
  auto t = value_from_json("{\"Blob\":7}");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("base64 string or legacy byte array"), std::string::npos) << t.error();
}

TEST(ValueJson, DataTypes) {
  for (int i = 0; i < kDataTypeCount; ++i) {
    std::string s;
    base::JsonWriter w(s);
    write_data_type_json(w, DataType(i));
    std::string quoted(1, '"');
    quoted.append(data_type_name(DataType(i)));
    quoted.push_back('"');
    EXPECT_EQ(s, quoted);
    auto back = data_type_from_json(s);
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, DataType(i));
  }
  EXPECT_FALSE(data_type_from_json("\"Null\"").ok());
  EXPECT_FALSE(data_type_from_json("\"integer\"").ok());
  EXPECT_FALSE(data_type_from_json("3").ok());
}

// A catalog snapshot holding one row whose single value is `value_json`,
// laid out as the snapshot writer lays it out.
std::string snapshot_with_row_value(const std::string& value_json) {
  return "{\"tables\":{\"t\":{\"name\":\"t\",\"columns\":[{\"name\":\"j\",\"data_type\":\"Json\","
         "\"constraints\":[]}],\"table_constraints\":[],\"primary_key_cols\":[],\"next_row_id\":2,"
         "\"rows\":[{\"row_id\":1,\"created_txn\":2,\"deleted_txn\":null,\"values\":[" +
         value_json +
         "]}]}},\"indexes\":{},\"next_txn_id\":3,\"max_committed\":2,"
         "\"committed_txns\":[2]}";
}

TEST(ValueJson, DeepestStorableJsonValueStaysReadableInSnapshot) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = coerce_value(Value::Text(nested(kMaxJsonValueDepth)), DataType::Json);
  ASSERT_TRUE(ok.ok());
  auto snap = base::JsonReader::open(snapshot_with_row_value(value_to_json(*ok)));
  EXPECT_TRUE(snap.ok()) << snap.error();
  // One level more, which coercion refuses, would make the snapshot unreadable.
  JsonDoc deeper = JsonDoc::array({ok->as_json()});
  auto broken = base::JsonReader::open(snapshot_with_row_value(value_to_json(Value::Json(deeper))));
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("recursion limit"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace db_engine
