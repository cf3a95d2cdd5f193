/*
 * Turns log records into framed JSON text and back. Writing goes through append_wal_frame, which
 * leaves room for a header at the end of the caller's buffer, has append_wal_record_json compose
 * the text behind it, then fills in length and CRC. Reading starts from the text without its
 * header: parse_wal_record reads the outer members and hands the payload to read_payload, which
 * picks the variant by name and fills it through read_struct. Member names are spelled out on both
 * sides, so changing one means changing the other.
 */
#include "db/storage/wal_record.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/crc32.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "db/storage/utf8.h"

namespace db_engine {

namespace {

// The order must match the alternatives of the payload variant: name() indexes this table with
// v.index(), and read_payload switches on the position found here.
constexpr std::string_view kPayloadNames[] = {"Begin", "Sql", "Commit", "Rollback", "Checkpoint"};

using base::JsonReader;
using ReadResult = base::Result<void, std::string>;

// Reads an object whose members are all u64 or text, into the given targets.
struct Field {
  // One of `u` and `s` must be set: a non-null `u` takes a number, otherwise `s` is dereferenced
  // to take text.
  std::string_view name;
  uint64_t* u = nullptr;
  std::string* s = nullptr;
};

ReadResult read_struct(JsonReader& r, std::span<const Field> fields, std::string_view expected) {
  // Room for the largest variant, Sql with three fields; a fourth needs a larger array. The mask
  // below sets one bit per field, 0b111 for Sql, so that each is required.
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

DbResult<void> append_wal_record_json(std::string& out, uint64_t lsn, const WalPayload& payload,
                                      const WalFrameMeta& meta) {
  // Only Sql carries free text. Checking it before the first append means a refusal leaves `out`
  // unchanged.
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
  // Closes the variant and the payload but not the record, so the optional members can still
  // follow, as in {"lsn":7,"payload":{"Commit":{"txn_id":3}},"synced":4096}.
  out.append("}}");
  if (meta.synced) {
    out.append(",\"synced\":");
    base::append_json_u64(out, *meta.synced);
  }
  if (meta.store) {
    out.append(",\"store\":\"");
    base::append_hex(out, meta.store->bytes);
    out.push_back('"');
  }
  out.push_back('}');
  return {};
}

DbResult<void> append_wal_frame(std::string& out, uint64_t lsn, const WalPayload& payload,
                                const WalFrameMeta& meta) {
  size_t start = out.size();
  // Length and CRC are known only once the text is composed, so zeros hold their place until then.
  out.append(kWalFrameHeader, '\0');
  auto r = append_wal_record_json(out, lsn, payload, meta);
  if (!r.ok()) {
    // Drops the half-built frame only; `out` may already hold earlier frames, as the log's pending
    // buffer does.
    out.resize(start);
    return r;
  }
  size_t len = out.size() - start - kWalFrameHeader;
  if (len > UINT32_MAX) {
    out.resize(start);
    return base::err(
        DbError::corruption("Log record too large: " + std::to_string(len) + " bytes"));
  }
  // Pointers into `out` are taken only after the last append, since growth may move the buffer.
  auto* text = reinterpret_cast<const uint8_t*>(out.data() + start + kWalFrameHeader);
  uint32_t crc = base::crc32(base::ByteView(text, len));
  auto* head = reinterpret_cast<uint8_t*>(out.data() + start);
  // Little-endian length in bytes 0..4, CRC in 4..8; a 60-byte text starts its frame with 3C 00 00
  // 00. The CRC covers the text alone, not the length.
  base::put_u32_le(head, static_cast<uint32_t>(len));
  base::put_u32_le(head + 4, crc);
  return {};
}

base::Result<WalRecord, std::string> parse_wal_record(std::string_view text, bool padded) {
  auto opened = padded ? JsonReader::open_padded(text) : JsonReader::open(text);
  if (!opened.ok()) return base::err(std::move(opened).error());
  JsonReader& r = *opened;
  WalRecord rec;
  constexpr std::string_view names[] = {"lsn", "payload", "synced", "store"};
  auto seen = r.read_fields(
      base::JsonFields{names, 0b11, false},
      [&](size_t i) -> ReadResult {
        switch (i) {
          case 0: {
            BASE_ASSIGN_OR_RETURN(rec.lsn, r.read_u64());
            return {};
          }
          case 1:
            return read_payload(r, rec.payload);
          case 2: {
            BASE_ASSIGN_OR_RETURN(uint64_t synced, r.read_u64());
            rec.synced = synced;
            return {};
          }
          default: {
            BASE_ASSIGN_OR_RETURN(std::string_view hex, r.read_string());
            auto id = StoreId::from_hex(hex);
            if (!id) return base::err(r.error("invalid store identity: " + std::string(hex)));
            rec.store = *id;
            return {};
          }
        }
      },
      "struct WalRecord");
  if (!seen.ok()) return base::err(std::move(seen).error());
  return rec;
}

}  // namespace db_engine
