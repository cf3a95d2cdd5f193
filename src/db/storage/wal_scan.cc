#include "db/storage/wal_scan.h"

#include <algorithm>
#include <optional>
#include <span>

#include "base/crc32.h"
#include "base/parallel.h"

namespace db_engine {

namespace {

// A frame found by its length header, checked and parsed on its own.
struct FrameCheck {
  uint64_t off = 0;
  uint32_t len = 0;
  uint32_t crc = 0;  // of the text
  bool crc_ok = false;
  std::optional<base::Result<WalRecord, std::string>> parsed;  // when crc_ok
};

void check_frames(base::ByteView bytes, bool padded, std::span<FrameCheck> frames) {
  for (FrameCheck& f : frames) {
    base::ByteView text = bytes.subspan(f.off + kWalFrameHeader, f.len);
    f.crc = base::crc32(text);
    f.crc_ok = f.crc == base::get_u32_le(bytes.data() + f.off + 4);
    if (f.crc_ok) f.parsed.emplace(parse_wal_record(base::as_chars(text), padded));
  }
}

// Logs at least this large are checked on several threads.
constexpr uint64_t kParallelScanBytes = uint64_t(4) << 20;

// Checks every frame, on up to eight threads for a large log (frames are
// independent; only the walk that follows decides which of them count).
void check_all_frames(base::ByteView bytes, bool padded, std::vector<FrameCheck>& frames) {
  const size_t workers = bytes.size() < kParallelScanBytes ? 1 : base::worker_count(8);
  base::run_in_shares(frames.size(), workers, [&](size_t from, size_t count) {
    check_frames(bytes, padded, std::span<FrameCheck>(frames.data() + from, count));
  });
}

// The record of an intact frame at `off` (length fits, CRC matches, text
// parses), or nullopt.
std::optional<WalRecord> intact_frame_at(base::ByteView bytes, uint64_t off, uint32_t* len_out) {
  const uint64_t n = bytes.size();
  if (off > n || n - off < kWalFrameHeader) return std::nullopt;
  const uint32_t len = base::get_u32_le(bytes.data() + off);
  if (len > n - off - kWalFrameHeader) return std::nullopt;
  base::ByteView text = bytes.subspan(off + kWalFrameHeader, len);
  if (base::crc32(text) != base::get_u32_le(bytes.data() + off + 4)) return std::nullopt;
  auto rec = parse_wal_record(base::as_chars(text));
  if (!rec.ok()) return std::nullopt;
  *len_out = len;
  return std::move(rec).value();
}

constexpr std::string_view kRecordStart = "{\"lsn\":";

}  // namespace

uint64_t later_intact_frames(base::ByteView bytes, uint64_t stop, uint64_t floor,
                             bool synced_before) {
  const uint64_t n = bytes.size();
  if (n - std::min(n, stop) < kWalFrameHeader || is_wal_end_mark(bytes.data() + stop)) return 0;
  uint32_t len = 0;
  uint64_t last_lsn = floor;
  uint64_t count = 0;
  // What the frames found say about the bytes at `stop` (the rule above):
  // vouched by a "synced" offset beyond it, or by a record of a log written
  // before records carried one.
  bool vouched = false;
  bool any_synced = synced_before;
  bool sql_without_synced = false;
  auto weigh = [&](const WalRecord& rec) {
    if (rec.synced) {
      any_synced = true;
      if (*rec.synced > stop) vouched = true;
    } else if (std::holds_alternative<WalSql>(rec.payload.v)) {
      sql_without_synced = true;
    } else {
      vouched = true;
    }
  };
  const std::string_view chars = base::as_chars(bytes);
  for (uint64_t off = stop + 1; off + kWalFrameHeader < n;) {
    // Every record's text starts alike: look for that before any checksum.
    const size_t at = chars.find(kRecordStart, off + kWalFrameHeader);
    if (at == std::string_view::npos) break;
    off = at - kWalFrameHeader;
    auto rec = intact_frame_at(bytes, off, &len);
    if (!rec || rec->lsn <= last_lsn) {
      ++off;
      continue;
    }
    // A frame found: follow its chain while the frames read and their lsns grow.
    uint64_t prev = rec->lsn;
    ++count;
    weigh(*rec);
    off += kWalFrameHeader + len;
    while (auto more = intact_frame_at(bytes, off, &len)) {
      if (more->lsn <= prev) break;
      prev = more->lsn;
      ++count;
      weigh(*more);
      off += kWalFrameHeader + len;
    }
    last_lsn = prev;
  }
  // Sql records of a log whose other records carry no "synced" offset were
  // written before the offset existed, and vouch as they did then.
  if (sql_without_synced && !any_synced) vouched = true;
  return vouched ? count : 0;
}

DbError log_damaged(uint64_t offset, uint64_t later_intact) {
  return DbError::corruption(
      "Log is damaged at offset " + std::to_string(offset) + ": " + std::to_string(later_intact) +
      (later_intact == 1 ? " later record is intact" : " later records are intact") +
      " (the store is left as it is; `velto salvage` keeps what precedes the damage)");
}

namespace {

// The frames the length headers chain together from the start, up to one
// that runs past the end (or fewer than a header's bytes).
std::vector<FrameCheck> chain_frames(base::ByteView bytes) {
  std::vector<FrameCheck> frames;
  const uint64_t n = bytes.size();
  for (uint64_t off = 0; n - off >= kWalFrameHeader;) {
    const uint32_t len = base::get_u32_le(bytes.data() + off);
    if (len > n - off - kWalFrameHeader) break;  // the frame runs past the end
    frames.push_back(FrameCheck{off, len, 0, false, std::nullopt});
    if (len == 0) break;  // zeros, not a frame: the walk stops there
    off += kWalFrameHeader + len;
  }
  return frames;
}

// Takes the checked frames in order while they are intact and their
// sequence numbers grow; on the frame that ends the walk, sets the reason
// and its details and returns false.
bool take_frames(std::vector<FrameCheck>& frames, base::ByteView bytes, bool positions,
                 WalScan& scan) {
  scan.records.reserve(frames.size());
  if (positions) scan.positions.reserve(frames.size());
  for (FrameCheck& f : frames) {
    scan.stop_length = f.len;
    if (f.len == 0) {
      // No record is empty: a run of zeros, not a frame (its CRC, that of
      // no bytes, is 0 and would pass).
      scan.stop = WalStop::ZeroFill;
      return false;
    }
    if (!f.crc_ok) {
      scan.stop = WalStop::CrcMismatch;
      scan.stored_crc = base::get_u32_le(bytes.data() + f.off + 4);
      scan.actual_crc = f.crc;
      return false;
    }
    if (!f.parsed->ok()) {
      scan.stop = WalStop::Unparsable;
      scan.parse_error = std::move(*f.parsed).error();
      return false;
    }
    // Sequence numbers only grow within a log: a frame that does not follow
    // its predecessor's number is left over from before the log was last
    // restarted in place (wal.h), and ends the log like a torn frame.
    const uint64_t lsn = f.parsed->value().lsn;
    if (!scan.records.empty() && lsn <= scan.records.back().lsn) {
      scan.stop = WalStop::OldFrame;
      scan.stop_lsn = lsn;
      return false;
    }
    scan.records.push_back(std::move(*f.parsed).value());
    if (positions) scan.positions.push_back(WalFramePos{f.off, f.len});
    scan.good_end = f.off + kWalFrameHeader + f.len;
  }
  scan.stop_length = 0;
  return true;
}

// Why the chain ended after its last frame, all of which were taken.
void classify_chain_end(base::ByteView bytes, WalScan& scan) {
  const uint64_t left = bytes.size() - scan.good_end;
  if (left == 0) {
    scan.stop = WalStop::End;
  } else if (left < kWalFrameHeader) {
    scan.stop = WalStop::ShortHeader;
  } else if (is_wal_end_mark(bytes.data() + scan.good_end)) {
    scan.stop = WalStop::EndMark;
  } else {
    scan.stop = WalStop::PastEnd;
    scan.stop_length = base::get_u32_le(bytes.data() + scan.good_end);
  }
}

}  // namespace

WalScan scan_wal(base::ByteView bytes, const WalScanOptions& options) {
  // The chained frames are checked (CRC and text) first, then taken in order.
  std::vector<FrameCheck> frames = chain_frames(bytes);
  check_all_frames(bytes, options.padded, frames);
  WalScan scan;
  if (take_frames(frames, bytes, options.positions, scan)) classify_chain_end(bytes, scan);
  // A torn tail, unless intact records that vouch for it follow the frame
  // that does not read.
  if (scan.stop == WalStop::PastEnd || scan.stop == WalStop::CrcMismatch ||
      scan.stop == WalStop::ZeroFill) {
    const bool synced_before = std::any_of(scan.records.begin(), scan.records.end(),
                                           [](const WalRecord& r) { return r.synced.has_value(); });
    scan.later_intact = later_intact_frames(
        bytes, scan.good_end, scan.records.empty() ? options.first_floor : scan.records.back().lsn,
        synced_before);
  }
  return scan;
}

DbResult<WalScan> scan_wal_bytes(base::ByteView bytes, bool padded, uint64_t first_floor) {
  WalScan scan = scan_wal(bytes, WalScanOptions{padded, first_floor, false});
  if (scan.stop == WalStop::Unparsable)
    return base::err(DbError::corruption("Corrupt WAL record: " + scan.parse_error));
  return scan;
}

}  // namespace db_engine
