/*
 * Turns the bytes of a log into frames and, where reading stopped early, a sentence naming the
 * fault and its place. The framing is left to the engine's own db_engine::scan_wal; scan_log
 * converts its result and decides whether the fault keeps the store from opening. record_fault is
 * a second pass over those frames, for contents that are wrong although the frame is intact. The
 * remaining functions word or extract details for reports, with nullopt or an empty string for
 * nothing to say.
 */
#include "velto/log_view.h"

#include <variant>

#include "db/sql/value_json.h"

namespace velto {

using db_engine::WalPayload;

// Lower-case and without leading zeros: 0x1a2b gives "0x1a2b", built from the last digit forward.
std::string hex32(uint32_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // Tests after the first digit, so that zero gives "0x0" rather than a bare "0x".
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

namespace {

// The fault of the frame the scan stopped at, for the reasons that are one;
// nullopt for the end of the log or an end mark.
std::optional<std::string> stop_fault(const db_engine::WalScan& w, uint64_t size) {
  using db_engine::WalStop;
  // The records read are frames 0 to n-1, so their count is the index of the frame that stopped
  // the scan: after three good records ending at byte 120, "log frame 3 at byte offset 120: ".
  const std::string at = frame_at(w.records.size(), w.good_end);
  const uint64_t left = size - w.good_end;
  switch (w.stop) {
    case WalStop::End:
    case WalStop::EndMark:
      return std::nullopt;
    case WalStop::ShortHeader:
      return at + "incomplete frame header (" + std::to_string(left) +
             " of 8 bytes; the engine ignores this tail)";
    // The parenthesis stays open here, as for CrcMismatch and ZeroFill: scan_log closes it once it
    // knows whether intact records follow. The unsigned subtraction needs `left` to cover a whole
    // header; a shorter rest is ShortHeader's case.
    case WalStop::PastEnd:
      return at + "record length " + std::to_string(w.stop_length) +
             " runs past the end of the log (" + std::to_string(left - db_engine::kWalFrameHeader) +
             " bytes follow the header";
    case WalStop::CrcMismatch:
      return at + "CRC mismatch (stored=" + hex32(w.stored_crc) + ", actual=" + hex32(w.actual_crc);
    case WalStop::Unparsable:
      return at + "record does not parse: " + w.parse_error +
             " (its CRC matches, so opening the store fails)";
    case WalStop::ZeroFill:
      return at +
             "zero bytes where a frame header should be (the file grew and its data "
             "never reached the disk; the engine takes them as the end of the log";
    case WalStop::OldFrame:
      return at + "lsn " + std::to_string(w.stop_lsn) + " does not follow lsn " +
             std::to_string(w.records.back().lsn) +
             " of the frame before (a frame left from before the log was restarted; the "
             "engine ignores it and the rest of the log)";
  }
  return std::nullopt;
}

}  // namespace

LogScan scan_log(base::ByteView bytes, uint64_t first_floor) {
  db_engine::WalScan w =
      db_engine::scan_wal(bytes, db_engine::WalScanOptions{false, first_floor, true});
  LogScan scan;
  scan.frames.reserve(w.records.size());
  // records and positions run in parallel. The records are moved out one by one but the vector
  // keeps its size, which stop_fault still needs below for the frame index.
  for (size_t i = 0; i < w.records.size(); ++i)
    scan.frames.push_back(
        LogFrame{i, w.positions[i].offset, w.positions[i].length, std::move(w.records[i])});
  scan.good_end = w.good_end;
  scan.fault = stop_fault(w, bytes.size());
  // A record that matches its CRC but does not parse blocks the open even as the last frame; the
  // other blocking case depends on later records and is settled below.
  scan.fault_blocks_open = w.stop == db_engine::WalStop::Unparsable;
  if (w.stop == db_engine::WalStop::EndMark) {
    scan.end_mark = true;
    // What lies behind the mark, itself one frame header long: with 1000 bytes, good_end 600 and
    // an 8-byte header, 392.
    scan.old_bytes = bytes.size() - w.good_end - db_engine::kWalFrameHeader;
  }
  // An incomplete or mismatching frame with intact records behind it is
  // damage, not a tail: the engine refuses the store. The two faults above
  // end "(..." and are finished here.
  if (w.stop == db_engine::WalStop::PastEnd || w.stop == db_engine::WalStop::CrcMismatch ||
      w.stop == db_engine::WalStop::ZeroFill) {
    // stop_fault returns a text for each of these three stops, so scan.fault holds a value to
    // append to.
    scan.later_intact = w.later_intact;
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

// Returns the first fault in log order. It assumes frames that scan_log accepted, and looks at
// Checkpoint and Sql records alone.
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

// Begins with a comma so that it can be appended to a sentence about the log, and is empty without
// an end mark.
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
        // Decided at compile time, so a new payload type without a txn_id member fails to compile
        // until it is handled here.
        if constexpr (std::is_same_v<P, WalPayload::Checkpoint>) {
          return std::nullopt;
        } else {
          return p.txn_id;
        }
      },
      r.payload.v);
}

}  // namespace velto
