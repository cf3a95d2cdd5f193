#include "vevod/node_codec_small_deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "vevod/node_codec.h"

namespace vevod_engine {
namespace {

base::Bytes compress_small(const base::Bytes& in) {
  base::Bytes out(small_zlib_bound(in.size()));
  out.resize(small_zlib_compress(in.data(), in.size(), out.data()));
  return out;
}

// Inflates `stream` with both zlib and libdeflate and expects `want` from
// each, the whole stream consumed.
void expect_inflates_to(const base::Bytes& stream, const base::Bytes& want,
                        const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_GE(stream.size(), 2u + 4u);
  EXPECT_EQ(stream[0], 0x78);
  EXPECT_EQ(stream[1], 0x01);  // fastest level

  base::Bytes z(want.size() + 1);
  uLongf zn = z.size();
  uLong used = stream.size();
  ASSERT_EQ(uncompress2(z.data(), &zn, stream.data(), &used), Z_OK);
  EXPECT_EQ(used, stream.size());
  z.resize(zn);
  EXPECT_EQ(z, want);

  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  base::Bytes l(want.size() + 1);
  size_t in_used = 0, out_len = 0;
  ASSERT_EQ(libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), l.data(), l.size(),
                                          &in_used, &out_len),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(in_used, stream.size());
  l.resize(out_len);
  EXPECT_EQ(l, want);
}

struct Lcg {
  uint32_t x;
  uint8_t next() {
    x = x * 1103515245u + 12345u;
    return static_cast<uint8_t>(x >> 24);
  }
};

base::Bytes random_bytes(size_t n, uint32_t seed) {
  Lcg g{seed};
  base::Bytes b(n);
  for (auto& c : b) c = g.next();
  return b;
}

// Letters only: each costs 8 bits as a fixed-code literal, as in a stored
// block, so any match makes the fixed block the shorter one.
base::Bytes random_letters(size_t n, uint32_t seed) {
  Lcg g{seed};
  base::Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>('A' + g.next() % 26);
  return b;
}

// Text-like data with repeats at many distances, a few bytes of every
// literal range, and random stretches.
base::Bytes mixed(size_t n) {
  static const std::string words[] = {"user",        "jid",          "status",
                                      "available",   "\x01\x00\x00", "4915123456789@s.example.net",
                                      "\xff\xfe\x90"};
  Lcg g{99};
  base::Bytes b;
  while (b.size() < n) {
    uint8_t r = g.next();
    if (r < 160) {
      const std::string& w = words[r % 7];
      b.insert(b.end(), w.begin(), w.end());
    } else {
      for (int i = r % 13; i >= 0; --i) b.push_back(g.next());
    }
  }
  b.resize(n);
  return b;
}

TEST(SmallDeflate, RoundTripsThroughZlibAndLibdeflate) {
  struct Case {
    std::string what;
    base::Bytes in;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x56}},
      {"one high byte", {0xff}},
      {"three equal bytes", {7, 7, 7}},
      {"four equal bytes", {7, 7, 7, 7}},
      {"random 313", random_bytes(313, 1)},
      {"random at the limit", random_bytes(kSmallDeflateMax, 2)},
      {"zeros at the limit", base::Bytes(kSmallDeflateMax, 0)},
      {"high bytes at the limit", base::Bytes(kSmallDeflateMax, 0xff)},
      {"mixed at the limit", mixed(kSmallDeflateMax)},
      {"letters at the limit", random_letters(kSmallDeflateMax, 3)},
  };
  std::string ab;
  for (int i = 0; i < 5000; ++i) ab += "ab";
  cases.push_back({"two-byte period", base::to_bytes(ab)});
  for (const auto& c : cases) expect_inflates_to(compress_small(c.in), c.in, c.what);
}

TEST(SmallDeflate, RoundTripsEveryLengthOfMixedData) {
  base::Bytes all = mixed(2000);
  for (size_t n = 0; n <= all.size(); ++n) {
    base::Bytes in(all.begin(), all.begin() + n);
    base::Bytes out = compress_small(in);
    EXPECT_LE(out.size(), 2 + 5 + n + 4) << n;  // never longer than a stored block
    expect_inflates_to(out, in, "mixed of length " + std::to_string(n));
  }
}

// Runs of every length up to past two maximal matches, so every length
// code and its extra bits occur.
TEST(SmallDeflate, RoundTripsRunsOfEveryLength) {
  for (size_t run = 1; run <= 600; ++run) {
    base::Bytes in = base::to_bytes("xyz" + std::string(run, 'a') + "q");
    expect_inflates_to(compress_small(in), in, "run of " + std::to_string(run));
  }
}

TEST(SmallDeflate, UsesMatchesAtTheLargestDistance) {
  // The same 400 letters at the start and at the end of the largest input:
  // the second copy is found 16384 - 400 bytes back.
  base::Bytes in = random_letters(kSmallDeflateMax, 5);
  std::copy(in.begin(), in.begin() + 400, in.end() - 400);
  base::Bytes out = compress_small(in);
  expect_inflates_to(out, in, "repeat at the largest distance");
  EXPECT_LT(out.size(), in.size() - 300);

  base::Bytes zeros(kSmallDeflateMax, 0);
  EXPECT_LT(compress_small(zeros).size(), 200u);
}

// The codec's compressed output, for payloads on both sides of the size up
// to which the small compressor serves, inflates back through the decoder.
TEST(SmallDeflate, CodecCompressesEitherSideOfTheSmallInputLimit) {
  for (size_t n : {size_t(1), size_t(313), size_t(1024), size_t(1025), size_t(4096),
                   size_t(kSmallDeflateMax), size_t(kSmallDeflateMax + 1), size_t(100000)}) {
    base::Bytes payload = mixed(n);
    auto packed = deflate_payload(payload, FLAG_COMPRESSED);
    ASSERT_TRUE(packed.ok()) << n;
    EXPECT_EQ((*packed)[0], FLAG_COMPRESSED);
    base::Bytes stream(packed->begin() + 1, packed->end());
    expect_inflates_to(stream, payload, "codec payload of " + std::to_string(n));
    auto back = inflate_payload(stream);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, payload);
  }
}

}  // namespace
}  // namespace vevod_engine
