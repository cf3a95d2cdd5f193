// Strict UTF-8 validation of log texts, on its own and embedded at every
// position of longer ASCII text (where the wide ASCII scans hand over).
#include "db/storage/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace db_engine {
namespace {

TEST(Utf8, StrictFormsAtEveryPosition) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "a", true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"highest scalar", "\xf4\x8f\xbf\xbf", true},
      {"nul", std::string("\0", 1), true},
      {"lone continuation", "\x80", false},
      {"overlong two", "\xc0\xaf", false},
      {"overlong c1", "\xc1\xbf", false},
      {"overlong three", "\xe0\x9f\xbf", false},
      {"overlong four", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"f5 lead", "\xf5\x80\x80\x80", false},
      {"ff", "\xff", false},
      {"truncated three", "\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    for (size_t at = 0; at <= 40; ++at) {
      std::string s = std::string(at, 'x') + c.bytes + std::string(40 - at, 'y');
      ASSERT_EQ(is_valid_utf8(s), c.valid) << "at " << at;
      // At the very end, a truncated sequence stays truncated.
      ASSERT_EQ(is_valid_utf8(std::string(at, 'x') + c.bytes), c.valid) << "end at " << at;
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'q')));
}

}  // namespace
}  // namespace db_engine
