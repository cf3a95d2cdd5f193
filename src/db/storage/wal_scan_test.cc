/*
 * Feeds hand-built log images to the WAL scanner and checks where it stops and why. Small helpers
 * make valid frames, well-framed arbitrary text and frames with a spoiled CRC, and the tests join
 * these in chosen orders. One test walks a table of images through scan_wal; the other compares
 * the reported details of the stopping frame, then runs scan_wal_bytes on similar images to see
 * which stops become errors.
 */
#include "db/storage/wal_scan.h"

#include <gtest/gtest.h>

#include "base/crc32.h"

namespace db_engine {
namespace {

using base::Bytes;

// With single-digit lsns and txn ids the JSON is 43 bytes, so these frames have equal length: 8 +
// 43 = 51.
Bytes frame(uint64_t lsn, uint64_t txn = 1) {
  std::string out;
  EXPECT_TRUE(append_wal_frame(out, lsn, WalPayload{WalPayload::Commit{txn}}).ok());
  return Bytes(out.begin(), out.end());
}

// A frame around any text, with a correct length and CRC.
Bytes frame_of_text(std::string_view text) {
  // The text's length goes in bytes 0-3 and the CRC of the text alone in bytes 4-7, both
  // little-endian, so a scan gets as far as parsing the text.
  Bytes out(kWalFrameHeader);
  base::put_u32_le(out.data(), uint32_t(text.size()));
  base::put_u32_le(out.data() + 4, base::crc32(base::as_bytes(text)));
  base::append(out, base::as_bytes(text));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) base::append(out, p);
  return out;
}

// Works on its own copy and changes one bit of the stored CRC. Length and text stay correct, so
// the next frame's start can still be found.
Bytes flip_crc(Bytes f) {
  f[4] ^= 0x01;
  return f;
}

TEST(WalScan, EveryReasonToStopWithWhereAndWhy) {
  const Bytes f1 = frame(1), f2 = frame(2), f3 = frame(3);
  const uint64_t e1 = f1.size(), e2 = f1.size() + f2.size();
  Bytes past_end(kWalFrameHeader);
  base::put_u32_le(past_end.data(), 1000);
  const Bytes end_mark(kWalEndMark, kWalEndMark + kWalFrameHeader);
  struct Case {
    const char* name;
    Bytes bytes;
    // A later frame must have an lsn above this floor to count as intact: with floor 3, f3 (lsn 3)
    // is an old frame and later_intact is 0; with floor 0 it is 1.
    uint64_t first_floor;
    WalStop stop;
    size_t records;
    uint64_t good_end;
    uint64_t later_intact;
    // The length claimed by the stopping header; 0 where the scan ends without a frame header to
    // report.
    uint32_t stop_length;
  } cases[] = {
      {"empty", {}, 0, WalStop::End, 0, 0, 0, 0},
      {"two frames", cat({f1, f2}), 0, WalStop::End, 2, e2, 0, 0},
      {"three bytes of a header", cat({f1, f2, Bytes(3, 0)}), 0, WalStop::ShortHeader, 2, e2, 0, 0},
      {"end mark and old bytes", cat({f1, end_mark, f3}), 0, WalStop::EndMark, 1, e1, 0, 0},
      {"length past the end", cat({f1, past_end}), 0, WalStop::PastEnd, 1, e1, 0, 1000},
      {"damaged frame, later record intact", cat({f1, flip_crc(f2), f3}), 0, WalStop::CrcMismatch,
       1, e1, 1, uint32_t(f2.size() - kWalFrameHeader)},
      {"torn last frame", cat({f1, flip_crc(f2)}), 0, WalStop::CrcMismatch, 1, e1, 0,
       uint32_t(f2.size() - kWalFrameHeader)},
      {"damaged first frame, no restart", cat({flip_crc(f1), f3}), 0, WalStop::CrcMismatch, 0, 0, 1,
       uint32_t(f1.size() - kWalFrameHeader)},
      {"damaged first frame of a restart at lsn 3", cat({flip_crc(f1), f3}), 3,
       WalStop::CrcMismatch, 0, 0, 0, uint32_t(f1.size() - kWalFrameHeader)},
      {"lsn that does not grow", cat({f1, f3, f2}), 0, WalStop::OldFrame, 2, f1.size() + f3.size(),
       0, uint32_t(f2.size() - kWalFrameHeader)},
      {"matching CRC, no record", cat({f1, frame_of_text("{\"lsn\":2}")}), 0, WalStop::Unparsable,
       1, e1, 0, 9},
  };
  for (const Case& c : cases) {
    // These options make the scan fill in positions, which the plain calls in the next test leave
    // empty.
    WalScan s = scan_wal(c.bytes, WalScanOptions{false, c.first_floor, true});
    EXPECT_EQ(s.stop, c.stop) << c.name;
    EXPECT_EQ(s.records.size(), c.records) << c.name;
    EXPECT_EQ(s.good_end, c.good_end) << c.name;
    EXPECT_EQ(s.later_intact, c.later_intact) << c.name;
    EXPECT_EQ(s.stop_length, c.stop_length) << c.name;
    // Positions chain the frames from offset 0 to good_end.
    ASSERT_EQ(s.positions.size(), s.records.size()) << c.name;
    uint64_t off = 0;
    for (size_t i = 0; i < s.positions.size(); ++i) {
      EXPECT_EQ(s.positions[i].offset, off) << c.name << " frame " << i;
      EXPECT_EQ(s.positions[i].length, base::get_u32_le(c.bytes.data() + off)) << c.name;
      // The next frame starts after header and text: two 51-byte frames give offsets 0 and 51, and
      // off ends at 102.
      off += kWalFrameHeader + s.positions[i].length;
    }
    EXPECT_EQ(off, s.good_end) << c.name;
  }
}

TEST(WalScan, DetailsOfTheStoppingFrame) {
  const Bytes f1 = frame(5), f2 = frame(2);
  const Bytes bad = flip_crc(frame(6));
  WalScan crc = scan_wal(cat({f1, bad}));
  EXPECT_EQ(crc.stored_crc, base::get_u32_le(bad.data() + 4));
  // The computed CRC covers the text without its header.
  EXPECT_EQ(crc.actual_crc, base::crc32(base::ByteView(bad.data() + kWalFrameHeader,
                                                       bad.size() - kWalFrameHeader)));
  EXPECT_TRUE(crc.positions.empty());  // not asked for

  // Lsn 2 after lsn 5 does not grow, so the scan stops there and keeps the first record.
  WalScan old = scan_wal(cat({f1, f2}));
  EXPECT_EQ(old.stop_lsn, 2u);
  EXPECT_EQ(old.records.back().lsn, 5u);

  const Bytes unparsable = cat({f1, frame_of_text("not json")});
  WalScan parse = scan_wal(unparsable);
  ASSERT_EQ(parse.stop, WalStop::Unparsable);
  EXPECT_FALSE(parse.parse_error.empty());
  // The engine's form of the same scan refuses it with the reader's text.
  auto engine = scan_wal_bytes(unparsable);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().to_string(),
            "Storage corruption: Corrupt WAL record: " + parse.parse_error);
  // Every other reason is no error for the engine.
  auto torn = scan_wal_bytes(cat({f1, bad}));
  ASSERT_TRUE(torn.ok());
  // The record before the damaged frame is still returned.
  EXPECT_EQ(torn.value().records.size(), 1u);
}

}  // namespace
}  // namespace db_engine
