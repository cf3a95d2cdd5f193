#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "base/crc32.h"
#include "base/hex.h"

namespace base {
namespace {

TEST(Base64, DecodeCases) {
  struct Case {
    const char* text;
    const char* hex;    // expected bytes, or nullptr when an error is expected
    const char* error;  // expected error text
  } cases[] = {
      {"QQ==", "41", nullptr},
      {"QUJD", "414243", nullptr},
      {"QQ==QQ==", "4141", nullptr},
      {"", "", nullptr},
      {"AQL/", "0102ff", nullptr},
      {"QQ=", nullptr, "Invalid base64 length"},
      {"Q===", nullptr, "Invalid base64 char"},
      {"=QQQ", nullptr, "Invalid base64 char"},
      {"QQ-=", nullptr, "Invalid base64 char"},
      {"Q\x80==", nullptr, "Invalid base64 char"},
  };
  for (const auto& c : cases) {
    auto r = decode_b64(c.text);
    if (c.hex) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(encode_hex(*r), c.hex) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Base64, EncodeRoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    std::string text = encode_b64(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = decode_b64(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
    data.push_back(uint8_t(n * 37 + 11));
  }
  EXPECT_EQ(encode_b64(Bytes{1, 2, 0xff}), "AQL/");
}

// The textbook encoder, six bits at a time, as the reference for the fast
// paths (blocks of twelve bytes, pairs of characters, the tail).
std::string reference_b64(ByteView in) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t bits = 0, acc = 0;
  for (uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  if (bits) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Decoding of every length, with a character outside the alphabet or a
// padding character placed at every position, gives what decoding group by
// group gives (the fast path hands over to it at the first block it cannot
// take).
TEST(Base64, DecodeAgreesWithGroupByGroupDecodingEverywhere) {
  auto reference = [](std::string_view text) -> std::optional<Bytes> {
    static const std::string kAlpha =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 4) {
      int v[4];
      for (int k = 0; k < 4; ++k) {
        size_t pos = kAlpha.find(text[i + k]);
        v[k] = pos == std::string::npos ? -1 : int(pos);
      }
      if (v[0] < 0 || v[1] < 0) return std::nullopt;
      bool pad3 = text[i + 2] == '=', pad4 = text[i + 3] == '=';
      if ((v[2] < 0 && !pad3) || (v[3] < 0 && !pad4)) return std::nullopt;
      uint32_t x = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(pad3 ? 0 : v[2]) << 6 |
                   uint32_t(pad4 ? 0 : v[3]);
      out.push_back(uint8_t(x >> 16));
      if (!pad3) out.push_back(uint8_t(x >> 8));
      if (!pad4) out.push_back(uint8_t(x));
    }
    return out;
  };
  auto check = [&](const std::string& text) {
    auto want = reference(text);
    auto got = decode_b64(text);
    if (want) {
      ASSERT_TRUE(got.ok()) << text << ": " << got.error();
      ASSERT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got.ok()) << text;
    }
  };
  Bytes data(200);
  uint32_t x = 777;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  for (size_t n = 0; n <= 120; ++n) {
    const std::string text = encode_b64(ByteView(data.data(), n));
    check(text);
    for (size_t at = 0; at < text.size(); ++at) {
      for (char c : {'=', '-', '\x80', '\0', '.', '`', '{', '@', '[', ':'}) {
        std::string bad = text;
        bad[at] = c;
        check(bad);
      }
    }
  }
  // Every character of the alphabet in every lane of a block.
  std::string all;
  for (int r = 0; r < 4; ++r)
    for (int v = 0; v < 64; ++v)
      all.push_back(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(v + r * 5) % 64]);
  check(all);
}

TEST(Base64, EncodeMatchesTheReferenceAtEveryLengthAndOffset) {
  // Random bytes cover every character; lengths around the block sizes and
  // unaligned starts exercise each path and the hand-over between them.
  Bytes data(600);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  for (size_t offset : {0, 1, 5}) {
    for (size_t n = 0; n + offset <= 300; ++n) {
      ByteView in(data.data() + offset, n);
      std::string out = "prefix";
      append_b64(out, in);
      ASSERT_EQ(out, "prefix" + reference_b64(in)) << "n " << n << " offset " << offset;
    }
  }
  // Every 6-bit value in every lane of a block.
  Bytes all;
  for (int v = 0; v < 64 * 4; ++v) {
    all.push_back(uint8_t(v * 4));
    all.push_back(uint8_t(v));
    all.push_back(uint8_t(255 - v));
  }
  EXPECT_EQ(encode_b64(all), reference_b64(all));
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(as_bytes("")), 0u);
  EXPECT_EQ(crc32_update(crc32(as_bytes("1234")), as_bytes("56789")), 0xCBF43926u);
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(encode_hex(Bytes{0x00, 0xab, 0x10, 0xff}), "00ab10ff");
  EXPECT_EQ(decode_hex("00AB10ff").value(), (Bytes{0x00, 0xab, 0x10, 0xff}));
  EXPECT_FALSE(decode_hex("abc").has_value());
  EXPECT_FALSE(decode_hex("zz").has_value());
}

TEST(Hex, EveryByteValue) {
  Bytes all(256);
  std::string expected;
  for (int b = 0; b < 256; ++b) {
    all[b] = uint8_t(b);
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    expected += two;
  }
  EXPECT_EQ(encode_hex(all), expected);
  EXPECT_EQ(decode_hex(expected).value(), all);
  // Every length, so both the 16-byte blocks and the tail are exercised.
  for (size_t len = 0; len <= all.size(); ++len) {
    std::string out = "x";
    append_hex(out, ByteView(all.data(), len));
    std::string want = "x";
    want.append(expected, 0, 2 * len);
    ASSERT_EQ(out, want) << len;
  }
}

}  // namespace
}  // namespace base
