#include "db/storage/wal_record.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "base/crc32.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/parallel.h"
#include "db/storage/utf8.h"

namespace db_engine {

namespace {

constexpr std::string_view kPayloadNames[] = {"Begin", "Sql", "Commit", "Rollback", "Checkpoint"};

using base::JsonReader;
using ReadResult = base::Result<void, std::string>;

// Reads an object whose members are all u64 or text, into the given targets.
struct Field {
  std::string_view name;
  uint64_t* u = nullptr;
  std::string* s = nullptr;
};

ReadResult read_struct(JsonReader& r, std::span<const Field> fields, std::string_view expected) {
  std::string_view names[3];
  for (size_t i = 0; i < fields.size(); ++i) names[i] = fields[i].name;
  base::JsonFields set{std::span<const std::string_view>(names, fields.size()),
                       (uint64_t(1) << fields.size()) - 1, false};
  auto seen = r.read_fields(
      set,
      [&](size_t i) -> ReadResult {
        const Field& f = fields[i];
        if (f.u) {
          BASE_ASSIGN_OR_RETURN(*f.u, r.read_u64());
        } else {
          BASE_ASSIGN_OR_RETURN(std::string_view v, r.read_string());
          f.s->assign(v);
        }
        return {};
      },
      expected);
  if (!seen.ok()) return base::err(std::move(seen).error());
  return {};
}

ReadResult read_payload(JsonReader& r, WalPayload& out) {
  BASE_ASSIGN_OR_RETURN(base::JsonVariant var, r.begin_variant(kPayloadNames, "enum WalPayload"));
  if (!var.has_payload)
    return base::err(r.error("invalid type: unit variant, expected struct variant"));
  switch (var.index) {
    case 0: {
      WalPayload::Begin b;
      Field f[] = {{"txn_id", &b.txn_id}};
      BASE_TRY(read_struct(r, f, "struct variant WalPayload::Begin"));
      out.v = b;
      break;
    }
    case 1: {
      WalPayload::Sql q;
      Field f[] = {{"txn_id", &q.txn_id},
                   {"sql", nullptr, &q.sql},
                   {"params_json", nullptr, &q.params_json}};
      BASE_TRY(read_struct(r, f, "struct variant WalPayload::Sql"));
      out.v = std::move(q);
      break;
    }
    case 2: {
      WalPayload::Commit c;
      Field f[] = {{"txn_id", &c.txn_id}};
      BASE_TRY(read_struct(r, f, "struct variant WalPayload::Commit"));
      out.v = c;
      break;
    }
    case 3: {
      WalPayload::Rollback b;
      Field f[] = {{"txn_id", &b.txn_id}};
      BASE_TRY(read_struct(r, f, "struct variant WalPayload::Rollback"));
      out.v = b;
      break;
    }
    default: {
      WalPayload::Checkpoint c;
      Field f[] = {{"lsn", &c.lsn}};
      BASE_TRY(read_struct(r, f, "struct variant WalPayload::Checkpoint"));
      out.v = c;
      break;
    }
  }
  return r.end_variant();
}

}  // namespace

std::string_view WalPayload::name() const {
  return kPayloadNames[v.index()];
}

DbResult<void> append_wal_record_json(std::string& out, uint64_t lsn, const WalPayload& payload) {
  if (const auto* q = std::get_if<WalPayload::Sql>(&payload.v)) {
    if (!is_valid_utf8(q->sql) || !is_valid_utf8(q->params_json))
      return base::err(DbError::corruption("Log record text is not valid UTF-8"));
  }
  // The shape is fixed, so the text is composed directly with the writer's
  // escaping and number helpers.
  out.append("{\"lsn\":");
  base::append_json_u64(out, lsn);
  out.append(",\"payload\":{\"");
  out.append(payload.name());
  out.append("\":{");
  std::visit(
      [&out](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, WalPayload::Checkpoint>) {
          out.append("\"lsn\":");
          base::append_json_u64(out, p.lsn);
        } else {
          out.append("\"txn_id\":");
          base::append_json_u64(out, p.txn_id);
          if constexpr (std::is_same_v<T, WalPayload::Sql>) {
            out.append(",\"sql\":");
            base::append_json_string(out, p.sql);
            out.append(",\"params_json\":");
            base::append_json_string(out, p.params_json);
          }
        }
      },
      payload.v);
  out.append("}}}");
  return {};
}

DbResult<void> append_wal_frame(std::string& out, uint64_t lsn, const WalPayload& payload) {
  size_t start = out.size();
  out.append(kWalFrameHeader, '\0');
  auto r = append_wal_record_json(out, lsn, payload);
  if (!r.ok()) {
    out.resize(start);
    return r;
  }
  size_t len = out.size() - start - kWalFrameHeader;
  if (len > UINT32_MAX) {
    out.resize(start);
    return base::err(
        DbError::corruption("Log record too large: " + std::to_string(len) + " bytes"));
  }
  auto* text = reinterpret_cast<const uint8_t*>(out.data() + start + kWalFrameHeader);
  uint32_t crc = base::crc32(base::ByteView(text, len));
  auto* head = reinterpret_cast<uint8_t*>(out.data() + start);
  base::put_u32_le(head, static_cast<uint32_t>(len));
  base::put_u32_le(head + 4, crc);
  return {};
}

base::Result<WalRecord, std::string> parse_wal_record(std::string_view text, bool padded) {
  auto opened = padded ? JsonReader::open_padded(text) : JsonReader::open(text);
  if (!opened.ok()) return base::err(std::move(opened).error());
  JsonReader& r = *opened;
  WalRecord rec;
  constexpr std::string_view names[] = {"lsn", "payload"};
  auto seen = r.read_fields(
      base::JsonFields{names, 0b11, false},
      [&](size_t i) -> ReadResult {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(rec.lsn, r.read_u64());
          return {};
        }
        return read_payload(r, rec.payload);
      },
      "struct WalRecord");
  if (!seen.ok()) return base::err(std::move(seen).error());
  return rec;
}

namespace {

// A frame found by its length header, checked and parsed on its own.
struct FrameCheck {
  uint64_t off = 0;
  uint32_t len = 0;
  bool crc_ok = false;
  std::optional<base::Result<WalRecord, std::string>> parsed;  // when crc_ok
};

void check_frames(base::ByteView bytes, bool padded, std::span<FrameCheck> frames) {
  for (FrameCheck& f : frames) {
    base::ByteView text = bytes.subspan(f.off + kWalFrameHeader, f.len);
    f.crc_ok = base::crc32(text) == base::get_u32_le(bytes.data() + f.off + 4);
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

}  // namespace

namespace {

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

uint64_t later_intact_frames(base::ByteView bytes, uint64_t stop, uint64_t floor) {
  const uint64_t n = bytes.size();
  if (n - std::min(n, stop) < kWalFrameHeader || is_wal_end_mark(bytes.data() + stop)) return 0;
  uint32_t len = 0;
  uint64_t last_lsn = floor;
  uint64_t count = 0;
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
    off += kWalFrameHeader + len;
    while (auto more = intact_frame_at(bytes, off, &len)) {
      if (more->lsn <= prev) break;
      prev = more->lsn;
      ++count;
      off += kWalFrameHeader + len;
    }
    last_lsn = prev;
  }
  return count;
}

DbError log_damaged(uint64_t offset, uint64_t later_intact) {
  return DbError::corruption(
      "Log is damaged at offset " + std::to_string(offset) + ": " + std::to_string(later_intact) +
      (later_intact == 1 ? " later record is intact" : " later records are intact") +
      " (the store is left as it is; `velto salvage` keeps what precedes the damage)");
}

DbResult<WalScan> scan_wal_bytes(base::ByteView bytes, bool padded, uint64_t first_floor) {
  // The frames the length headers chain together, up to one that runs past
  // the end; then each is checked (CRC and text) and the walk below takes
  // them in order while they are intact and their sequence numbers grow.
  std::vector<FrameCheck> frames;
  const uint64_t n = bytes.size();
  for (uint64_t off = 0; n - off >= kWalFrameHeader;) {
    const uint32_t len = base::get_u32_le(bytes.data() + off);
    if (len > n - off - kWalFrameHeader) break;  // the frame runs past the end
    frames.push_back(FrameCheck{off, len, false, std::nullopt});
    off += kWalFrameHeader + len;
  }
  check_all_frames(bytes, padded, frames);

  WalScan scan;
  scan.records.reserve(frames.size());
  // Whether the walk ends at a frame that does not read (one failing its
  // CRC, or the one running past the end that ended the chain).
  bool unreadable = true;
  for (FrameCheck& f : frames) {
    if (!f.crc_ok) break;
    if (!f.parsed->ok())
      return base::err(DbError::corruption("Corrupt WAL record: " + f.parsed->error()));
    // Sequence numbers only grow within a log: a frame that does not follow
    // its predecessor's number is left over from before the log was last
    // restarted in place (wal.h), and ends the log like a torn frame.
    if (!scan.records.empty() && f.parsed->value().lsn <= scan.records.back().lsn) {
      unreadable = false;
      break;
    }
    scan.records.push_back(std::move(*f.parsed).value());
    scan.good_end = f.off + kWalFrameHeader + f.len;
  }
  // A torn tail, unless intact records follow the frame that does not read.
  if (unreadable)
    scan.later_intact = later_intact_frames(
        bytes, scan.good_end, scan.records.empty() ? first_floor : scan.records.back().lsn);
  return scan;
}

}  // namespace db_engine
