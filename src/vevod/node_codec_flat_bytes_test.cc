#include "vevod/node_codec_flat_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vevod/node_codec.h"

namespace vevod_engine::flat_bytes {
namespace {

// The word-wise helpers take different paths below 4, from 4 to 7, at 8 and
// past 16 bytes: every length up to 40 and every position in it is tried,
// inside a buffer whose bytes around the string differ, so that a load
// outside [s, s + n) changes the answer.
constexpr size_t kMaxLen = 40;

std::vector<uint8_t> framed(size_t n, uint8_t fill, uint8_t around) {
  std::vector<uint8_t> b(n + 16, around);
  std::fill(b.begin() + 8, b.begin() + 8 + long(n), fill);
  return b;
}

TEST(FlatBytes, AllAsciiSeesEveryHighByteAndNothingAround) {
  for (size_t n = 0; n <= kMaxLen; ++n) {
    auto b = framed(n, 'a', 0xFF);
    EXPECT_TRUE(all_ascii(b.data() + 8, n)) << n;
    for (size_t at = 0; at < n; ++at) {
      auto c = b;
      c[8 + at] = 0x80;
      EXPECT_FALSE(all_ascii(c.data() + 8, n)) << n << " " << at;
    }
  }
}

TEST(FlatBytes, EqualityHelpersSeeEveryDifferingByteAndNothingAround) {
  for (uint32_t n = 0; n <= kMaxLen; ++n) {
    auto a = framed(n, 'q', 1);
    auto b = framed(n, 'q', 2);
    const uint8_t* x = a.data() + 8;
    const uint8_t* y = b.data() + 8;
    EXPECT_TRUE(same_bytes(x, y, n)) << n;
    if (n >= 2 && n <= 63) {
      EXPECT_TRUE(same_short(x, y, n)) << n;
    }
    for (uint32_t at = 0; at < n; ++at) {
      auto c = b;
      c[8 + at] = 'r';
      const uint8_t* z = c.data() + 8;
      EXPECT_FALSE(same_bytes(x, z, n)) << n << " " << at;
      // For 2 and 3 bytes same_short compares the first, middle and last,
      // which are all of them.
      if (n >= 2 && n <= 63) {
        EXPECT_FALSE(same_short(x, z, n)) << n << " " << at;
      }
    }
  }
}

TEST(FlatBytes, ShortHashDependsOnTheStringAloneAndFitsItsBits) {
  for (uint32_t n = 1; n <= kMaxLen; ++n) {
    auto a = framed(n, 'k', 0x00);
    auto b = framed(n, 'k', 0xEE);
    for (size_t i = 0; i < n; ++i) a[8 + i] = b[8 + i] = uint8_t('a' + i % 26);
    uint32_t h = short_hash(a.data() + 8, n, 12);
    EXPECT_EQ(h, short_hash(b.data() + 8, n, 12)) << n;
    EXPECT_LT(h, 1u << 12) << n;
  }
}

TEST(FlatBytes, PutUtf16ConvertsEverySequenceLength) {
  struct Case {
    std::string utf8;
    std::u16string want;
  };
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},            // 2 bytes
      {"\xe2\x82\xac\xef\xbf\xbd", u"\u20ac\ufffd"},      // 3 bytes
      {"a\xf0\x9f\x98\x80z", u"a\U0001F600z"},            // 4 bytes: a pair
      {"\xf4\x8f\xbf\xbf\xc2\x80", u"\U0010FFFF\u0080"},  // the extremes
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.utf8.data());
    ASSERT_TRUE(is_valid_utf8(p, c.utf8.size()));
    std::u16string out(c.utf8.size(), u'\0');
    uint32_t units = put_utf16(out.data(), p, c.utf8.size());
    out.resize(units);
    EXPECT_EQ(out, c.want) << c.utf8;
  }
}

}  // namespace
}  // namespace vevod_engine::flat_bytes
