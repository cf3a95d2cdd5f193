#include "velto/log_view.h"

#include <variant>

#include "base/crc32.h"
#include "db/sql/value_json.h"

namespace velto {

using db_engine::WalPayload;

std::string hex32(uint32_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return "0x" + s;
}

namespace {

std::string frame_at(uint64_t index, uint64_t offset) {
  return "log frame " + std::to_string(index) + " at byte offset " + std::to_string(offset) + ": ";
}

}  // namespace

LogScan scan_log(base::ByteView bytes, uint64_t first_floor) {
  LogScan scan;
  uint64_t off = 0;
  const uint64_t size = bytes.size();
  bool unreadable = false;  // the scan stopped at a frame that runs past the end or fails its CRC
  while (off < size) {
    const uint64_t index = scan.frames.size();
    const uint64_t left = size - off;
    if (left < db_engine::kWalFrameHeader) {
      scan.fault = frame_at(index, off) + "incomplete frame header (" + std::to_string(left) +
                   " of 8 bytes; the engine ignores this tail)";
      break;
    }
    if (db_engine::is_wal_end_mark(bytes.data() + off)) {
      scan.end_mark = true;
      scan.old_bytes = left - db_engine::kWalFrameHeader;
      break;
    }
    const uint32_t len = base::get_u32_le(bytes.data() + off);
    const uint32_t stored = base::get_u32_le(bytes.data() + off + 4);
    if (uint64_t(len) > left - db_engine::kWalFrameHeader) {
      scan.fault = frame_at(index, off) + "record length " + std::to_string(len) +
                   " runs past the end of the log (" +
                   std::to_string(left - db_engine::kWalFrameHeader) + " bytes follow the header";
      unreadable = true;
      break;
    }
    base::ByteView text = bytes.subspan(off + db_engine::kWalFrameHeader, len);
    const uint32_t actual = base::crc32(text);
    if (actual != stored) {
      scan.fault = frame_at(index, off) + "CRC mismatch (stored=" + hex32(stored) +
                   ", actual=" + hex32(actual);
      unreadable = true;
      break;
    }
    auto rec = db_engine::parse_wal_record(base::as_chars(text));
    if (!rec.ok()) {
      scan.fault = frame_at(index, off) + "record does not parse: " + rec.error() +
                   " (its CRC matches, so opening the store fails)";
      scan.fault_blocks_open = true;
      break;
    }
    if (!scan.frames.empty() && rec.value().lsn <= scan.frames.back().record.lsn) {
      scan.fault = frame_at(index, off) + "lsn " + std::to_string(rec.value().lsn) +
                   " does not follow lsn " + std::to_string(scan.frames.back().record.lsn) +
                   " of the frame before (a frame left from before the log was restarted; the "
                   "engine ignores it "
                   "and the rest of the log)";
      break;
    }
    scan.frames.push_back(LogFrame{index, off, len, std::move(rec).value()});
    off += db_engine::kWalFrameHeader + len;
    scan.good_end = off;
  }
  // An incomplete or mismatching frame with intact records behind it is
  // damage, not a tail: the engine refuses the store.
  // The two faults above end "(..." and are finished here.
  if (unreadable) {
    const uint64_t floor = scan.frames.empty() ? first_floor : scan.frames.back().record.lsn;
    scan.later_intact = db_engine::later_intact_frames(bytes, scan.good_end, floor);
    if (scan.later_intact > 0) {
      *scan.fault += "): " + db_engine::log_damaged(scan.good_end, scan.later_intact).detail() +
                     "; opening the store fails";
      scan.fault_blocks_open = true;
    } else {
      *scan.fault += "; a torn tail: the engine ignores this frame and the rest of the log)";
    }
  }
  return scan;
}

std::optional<std::string> record_fault(const std::vector<LogFrame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const LogFrame& f = frames[i];
    const std::string where = frame_at(f.index, f.offset);
    if (auto* c = std::get_if<WalPayload::Checkpoint>(&f.record.payload.v)) {
      if (c->lsn != f.record.lsn)
        return where + "Checkpoint record carries lsn " + std::to_string(c->lsn) +
               " but is record " + std::to_string(f.record.lsn);
    }
    if (auto* s = std::get_if<WalPayload::Sql>(&f.record.payload.v)) {
      auto params = db_engine::values_from_json(s->params_json);
      if (!params.ok())
        return where + "params_json of lsn " + std::to_string(f.record.lsn) +
               " is not a JSON array of values: " + params.error() +
               " (replay would run the statement without parameters)";
    }
  }
  return std::nullopt;
}

std::string end_mark_note(const LogScan& scan) {
  if (!scan.end_mark) return {};
  return ", then an end mark and " + std::to_string(scan.old_bytes) +
         (scan.old_bytes == 1 ? " byte" : " bytes") +
         " of earlier records, which the engine does not read";
}

std::string_view record_kind(const db_engine::WalRecord& r) {
  return r.payload.name();
}

std::optional<uint64_t> record_txn(const db_engine::WalRecord& r) {
  return std::visit(
      [](const auto& p) -> std::optional<uint64_t> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, WalPayload::Checkpoint>) {
          return std::nullopt;
        } else {
          return p.txn_id;
        }
      },
      r.payload.v);
}

}  // namespace velto
