#include "session/pg/pg_backend.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "base/hex.h"
#include "base/wipe.h"
#include "crypto/random.h"
#include "session/pg/pg_sql.h"
#include "session/session_sql.h"

namespace session_engine::pg {

using db_engine::DbError;
using db_engine::DbResult;
using db_engine::QueryResult;
using db_engine::Value;
using db_engine::ValueKind;

namespace {

// Results come back as text: every column type reads (velto sql shows any
// query's), and bytea is hex (set at connect, whatever the server's default).
constexpr int kTextResults = 0;
constexpr int kBinaryResults = 1;
constexpr int kBinaryParam = 1;
// The cold read's prepared statement, and the state of a request for a
// prepared statement the session lacks.
constexpr const char* kReadStatement = "vevod_session_read_signal";
constexpr std::string_view kNoSuchStatement = "26000";
// A bulk statement's arrays are sent once they hold this much, so that no
// parameter nears the server's limit of a field (1 GB).
constexpr size_t kBulkChunkBytes = size_t(64) << 20;

void put_be32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

// Percent-decoded `s` (a malformed escape is kept as it is).
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = base::decode_hex(s.substr(i + 1, 2));
      if (hex && hex->size() == 1) {
        out += char((*hex)[0]);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool ends_value(char c) {
  return c == '&' || c == ' ' || c == '"' || c == '\'' || c == '\n' || c == '\t' || c == '#';
}

// Calls `on(from, to)` for every password span of `text`: after the ':' of
// a URI's user:password@, and the value of password= (any case).
template <typename On>
void password_spans(std::string_view text, On&& on) {
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    const size_t auth = at + 3;
    size_t end = auth;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && !ends_value(text[end]))
      ++end;
    const size_t amp = text.substr(auth, end - auth).rfind('@');
    if (amp == std::string_view::npos) continue;
    const size_t colon = text.substr(auth, amp).find(':');
    if (colon != std::string_view::npos) on(auth + colon + 1, auth + amp);
  }
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  constexpr std::string_view kKey = "password=";
  for (size_t at = lower.find(kKey); at != std::string::npos; at = lower.find(kKey, at + 1)) {
    size_t from = at + kKey.size(), to = from;
    while (to < text.size() && !ends_value(text[to])) ++to;
    if (to > from) on(from, to);
  }
}

// A libpq message on one line: its line breaks (and the tabs that indent
// its continuation lines) become single spaces, trailing ones go.
std::string trimmed(const char* msg) {
  std::string s;
  for (const char* p = msg ? msg : ""; *p; ++p) {
    const bool space = *p == '\n' || *p == '\t';
    if (space && (s.empty() || s.back() == ' ')) continue;
    s += space ? ' ' : *p;
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A server error as the database error of the same family, with the
// server's message as its detail.
DbError server_error(std::string_view sqlstate, std::string msg) {
  const std::string_view cls = sqlstate.substr(0, std::min<size_t>(2, sqlstate.size()));
  if (cls == "23") return DbError::constraint(std::move(msg));
  if (cls == "40" || sqlstate == "55P03") return DbError::conflict(std::move(msg));
  if (sqlstate == "42P01" || sqlstate == "42703") return DbError::not_found(std::move(msg));
  if (sqlstate == "42601") return DbError::syntax(std::move(msg));
  if (cls == "42" || cls == "22" || cls == "25") return DbError::semantic(std::move(msg));
  if (cls == "0A") return DbError::unsupported(std::move(msg));
  return DbError::io(0, std::move(msg));
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One field of a text-format result as a Value of the column's type.
Value field_value(const LibPq& pq, const PGresult* r, int row, int col) {
  if (pq.PQgetisnull(r, row, col)) return Value::Null();
  std::string_view s(pq.PQgetvalue(r, row, col), size_t(pq.PQgetlength(r, row, col)));
  switch (pq.PQftype(r, col)) {
    case kOidBool:
      return Value::Boolean(s == "t");
    case kOidInt2:
      if (auto v = parse_number<int16_t>(s)) return Value::SmallInt(*v);
      break;
    case kOidInt4:
      if (auto v = parse_number<int32_t>(s)) return Value::Integer(*v);
      break;
    case kOidInt8:
      if (auto v = parse_number<int64_t>(s)) return Value::BigInt(*v);
      break;
    case kOidFloat4:
      return Value::Real(std::strtof(std::string(s).c_str(), nullptr));
    case kOidFloat8:
      return Value::Double(std::strtod(std::string(s).c_str(), nullptr));
    case kOidBytea:
      if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x')
        if (auto b = base::decode_hex(s.substr(2))) return Value::Blob(std::move(*b));
      break;
    default:
      break;
  }
  return Value::Text(std::string(s));
}

QueryResult result_rows(const LibPq& pq, const PGresult* r) {
  QueryResult out;
  const int rows = pq.PQntuples(r), cols = pq.PQnfields(r);
  out.columns.reserve(size_t(cols));
  for (int c = 0; c < cols; ++c) out.columns.emplace_back(pq.PQfname(r, c));
  out.rows.reserve(size_t(rows));
  for (int i = 0; i < rows; ++i) {
    std::vector<Value> row;
    row.reserve(size_t(cols));
    for (int c = 0; c < cols; ++c) row.push_back(field_value(pq, r, i, c));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

bool is_server_url(std::string_view target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

std::string redact_passwords(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  password_spans(text, [&](size_t from, size_t to) { spans.emplace_back(from, to); });
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t at = 0;
  for (const auto& [from, to] : spans) {
    if (from < at) continue;
    out.append(text.substr(at, from - at));
    out += "***";
    at = to;
  }
  out.append(text.substr(at));
  return out;
}

std::chrono::milliseconds lease_length() {
  if (const char* v = std::getenv("VEVOD_PG_LEASE_MS")) {
    if (auto n = parse_number<int64_t>(v); n && *n >= 1000 && *n <= 3600000)
      return std::chrono::milliseconds(*n);
  }
  return std::chrono::milliseconds(30000);
}

void PgBackend::Params::fill(const std::vector<Value>& params) {
  const size_t n = params.size();
  text.assign(n, std::string());
  formats.assign(n, 0);
  std::vector<bool> null(n, false);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = params[i];
    switch (v.kind()) {
      case ValueKind::Null:
      case ValueKind::Json:  // not a parameter kind of the store; sent as NULL
        null[i] = true;
        continue;
      case ValueKind::Boolean:
        text[i].assign(1, v.as_bool() ? 't' : 'f');
        break;
      case ValueKind::Text:
        text[i] = v.as_text();
        break;
      case ValueKind::Date:
        text[i] = v.as_date();
        break;
      case ValueKind::Blob: {
        // Blobs go as binary parameters: the sealed bytes as they are.
        const base::Bytes& b = v.as_blob();
        text[i].assign(reinterpret_cast<const char*>(b.data()), b.size());
        formats[i] = kBinaryParam;
        break;
      }
      case ValueKind::Real:
        text[i] = std::to_string(v.as_real());
        break;
      case ValueKind::Double:
        text[i] = std::to_string(v.as_double());
        break;
      default:
        text[i] = std::to_string(*v.integer_value());
        break;
    }
  }
  point(null);
}

void PgBackend::Params::point(const std::vector<bool>& null) {
  const size_t n = text.size();
  values.assign(n, nullptr);
  lengths.assign(n, 0);
  formats.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (i < null.size() && null[i]) continue;
    values[i] = text[i].data();
    lengths[i] = int(text[i].size());
  }
}

void PgBackend::BinaryArray::start(Oid element) {
  data.clear();
  count = 0;
  // ndim, has-nulls, element type, length (set by finish), lower bound.
  put_be32(data, 1);
  put_be32(data, 0);
  put_be32(data, element);
  put_be32(data, 0);
  put_be32(data, 1);
}

void PgBackend::BinaryArray::add(const void* bytes, size_t n) {
  put_be32(data, uint32_t(n));
  data.append(static_cast<const char*>(bytes), n);
  ++count;
}

void PgBackend::BinaryArray::add_int4(int32_t v) {
  put_be32(data, 4);
  put_be32(data, uint32_t(v));
  ++count;
}

std::string PgBackend::BinaryArray::finish() {
  std::string out = std::move(data);
  const uint32_t n = uint32_t(count);
  const char b[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  std::memcpy(out.data() + 12, b, 4);
  data.clear();
  count = 0;
  return out;
}

PgBackend::PgBackend(const LibPq* pq, std::string url, bool read_only)
    : pq_(pq), url_(std::move(url)), read_only_(read_only), lease_(lease_length()) {
  owner_ = base::encode_hex(vevod_engine::crypto::random_bytes(16));
}

DbResult<std::unique_ptr<PgBackend>> PgBackend::connect(const std::string& url, bool read_only) {
  auto pq = libpq();
  if (!pq.ok()) return base::err(DbError::io(0, std::move(pq).error()));
  std::unique_ptr<PgBackend> b(new PgBackend(*pq, url, read_only));
  BASE_TRY(b->open_connection());
  return b;
}

PgBackend::~PgBackend() {
  {
    std::lock_guard<std::mutex> l(renew_mu_);
    stopping_ = true;
  }
  renew_cv_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  if (claimed_any_) {
    // Released leases can be taken at once by other handles; when the server
    // cannot be reached they expire instead.
    const bool reachable = connected() || ensure_connected().ok();
    if (reachable) {
      Params p;
      p.text = {owner_};
      p.point();
      (void)run(sql::pg::kReleaseLeases, &p);
    }
  }
  if (conn_) pq_->PQfinish(conn_);
  base::secure_wipe(url_);
}

bool PgBackend::connected() const {
  return conn_ && pq_->PQstatus(conn_) == CONNECTION_OK;
}

std::string PgBackend::message(const char* text) const {
  std::string msg = trimmed(text);
  // The URL's own passwords, raw and decoded, wherever libpq quotes them
  // (a URL that fails to parse is quoted in part), then the generic forms.
  password_spans(url_, [&](size_t from, size_t to) {
    const std::string raw = url_.substr(from, to - from);
    for (const std::string& secret : {raw, percent_decoded(raw)}) {
      if (secret.empty()) continue;
      for (size_t at = msg.find(secret); at != std::string::npos; at = msg.find(secret, at + 3))
        msg.replace(at, secret.size(), "***");
    }
  });
  return redact_passwords(msg);
}

namespace {
void ignore_notice(void*, const char*) {}
}  // namespace

DbResult<void> PgBackend::open_connection() {
  if (conn_) pq_->PQfinish(conn_);
  conn_ = pq_->PQconnectdb(url_.c_str());
  ++round_trips_;
  ++conn_generation_;
  if (!conn_) return base::err(DbError::io(0, "out of memory connecting to the server"));
  if (pq_->PQstatus(conn_) != CONNECTION_OK)
    return base::err(DbError::io(0, message(pq_->PQerrorMessage(conn_))));
  // Notices and warnings ("relation already exists, skipping", a ROLLBACK
  // after a failed COMMIT) would reach stderr: libpq prints them.
  pq_->PQsetNoticeProcessor(conn_, &ignore_notice, nullptr);
  std::string setup = "SET bytea_output = 'hex'";
  if (read_only_) setup += std::string(";") + std::string(sql::pg::kReadOnly);
  PGresult* r = pq_->PQexec(conn_, setup.c_str());
  ++round_trips_;
  const bool ok = r && pq_->PQresultStatus(r) == PGRES_COMMAND_OK;
  DbError e = ok ? DbError::io(0, "") : request_error(r);
  if (r) pq_->PQclear(r);
  if (!ok) return base::err(std::move(e));
  return {};
}

DbResult<void> PgBackend::ensure_connected() {
  if (connected()) return {};
  drop_connection();
  return open_connection();
}

void PgBackend::forget_claims() {
  std::lock_guard<std::mutex> l(owned_mu_);
  owned_.clear();
}

void PgBackend::drop_connection() {
  if (conn_) pq_->PQfinish(conn_);
  conn_ = nullptr;
  needs_rollback_ = false;  // the server ends an open transaction with the session
  forget_claims();
}

DbError PgBackend::request_error(const PGresult* r) {
  const bool lost = !connected();
  // After a lost connection (a restarted server, a failover) every account
  // is claimed again before its next write: the claim may have moved.
  if (lost) forget_claims();
  std::string msg = r ? message(pq_->PQresultErrorMessage(r)) : std::string();
  if (msg.empty() && conn_) msg = message(pq_->PQerrorMessage(conn_));
  if (msg.empty()) msg = "request to the server failed";
  if (lost) return DbError::io(0, "connection to the server lost: " + msg);
  const char* state = r ? pq_->PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return server_error(state ? state : "", std::move(msg));
}

DbResult<QueryResult> PgBackend::run(std::string_view sql, const Params* params,
                                     int result_format) {
  BASE_TRY(ensure_connected());
  const std::string text(sql);
  PGresult* r = params ? pq_->PQexecParams(conn_, text.c_str(), int(params->values.size()),
                                           params->types.empty() ? nullptr : params->types.data(),
                                           params->values.data(), params->lengths.data(),
                                           params->formats.data(), result_format)
                       : pq_->PQexec(conn_, text.c_str());
  ++round_trips_;
  const ExecStatusType st = r ? pq_->PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    DbError e = request_error(r);
    if (r) pq_->PQclear(r);
    return base::err(std::move(e));
  }
  QueryResult out = result_format == kTextResults ? result_rows(*pq_, r) : QueryResult{};
  pq_->PQclear(r);
  return out;
}

DbResult<void> PgBackend::run_schema() {
  const std::string script = sql::pg::schema() + ";\n" + std::string(sql::pg::kLeaseSchema);
  auto r = run(script, nullptr);
  // Two handles creating the tables of a new database at once: the second
  // fails on the catalog's unique index; the tables are there then.
  if (!r.ok() && r.error().kind() == DbError::Kind::ConstraintViolation) r = run(script, nullptr);
  if (!r.ok()) return base::err(std::move(r).error());
  return {};
}

DbResult<void> PgBackend::create_key_table() {
  return write(sql::pg::key_schema(), {});
}

DbResult<void> PgBackend::begin() {
  if (in_tx_) return base::err(DbError::conflict("Transaction already active"));
  in_tx_ = true;
  tx_ = Tx{};
  bulk_ = Bulk{};
  tx_generation_ = connected() ? conn_generation_ : 0;
  return {};
}

DbResult<void> PgBackend::commit() {
  if (!in_tx_) return base::err(DbError::conflict("No active transaction to COMMIT"));
  auto c = send_commit();
  in_tx_ = false;
  tx_ = Tx{};
  bulk_ = Bulk{};
  return c;
}

DbResult<void> PgBackend::rollback() {
  in_tx_ = false;
  tx_ = Tx{};
  bulk_ = Bulk{};
  if (needs_rollback_ && connected()) {
    needs_rollback_ = false;
    BASE_TRY(run(sql::kRollback, nullptr));
  }
  needs_rollback_ = false;
  return {};
}

DbResult<void> PgBackend::begin_snapshot() {
  if (in_tx_) return base::err(DbError::conflict("Transaction already active"));
  BASE_TRY(run(sql::pg::kBeginSnapshot, nullptr));
  return {};
}

DbResult<void> PgBackend::end_snapshot() {
  BASE_TRY(run(sql::kCommit, nullptr));
  return {};
}

DbResult<QueryResult> PgBackend::read(std::string_view sql, const std::vector<Value>& params) {
  // Reads run at once even inside a transaction: nothing of it has reached
  // the server yet, so they see what a read before begin() would (a cold
  // read let in between two spells of a flush).
  if (params.empty()) return run(sql, nullptr);
  Params p;
  p.fill(params);
  return run(sql, &p);
}

DbResult<void> PgBackend::write(std::string_view sql, const std::vector<Value>& params) {
  if (in_tx_) {
    tx_.statements.push_back(Queued{std::string(sql), {}});
    tx_.statements.back().params.fill(params);
    return {};
  }
  auto r = read(sql, params);
  if (!r.ok()) return base::err(std::move(r).error());
  return {};
}

DbResult<void> PgBackend::bulk_signal(const std::string& account_id, std::string_view peer_id,
                                      base::ByteView sealed, int32_t version, int64_t now) {
  if (!in_tx_) return base::err(DbError::conflict("Bulk rows outside a transaction"));
  if (!bulk_.any()) {
    bulk_.account = account_id;
    bulk_.now = now;
  }
  if (sealed.empty()) {
    if (!bulk_.removed.count) bulk_.removed.start(kOidText);
    bulk_.removed.add(peer_id.data(), peer_id.size());
  } else {
    if (!bulk_.peers.count) {
      bulk_.peers.start(kOidText);
      bulk_.sealed.start(kOidBytea);
      bulk_.versions.start(kOidInt4);
    }
    bulk_.peers.add(peer_id.data(), peer_id.size());
    bulk_.sealed.add(sealed.data(), sealed.size());
    bulk_.versions.add_int4(version);
  }
  bulk_.bytes += peer_id.size() + sealed.size() + 12;
  if (bulk_.bytes >= kBulkChunkBytes) queue_bulk();
  return {};
}

DbResult<void> PgBackend::bulk_prekey(const std::string& account_id, int32_t key_id,
                                      base::ByteView sealed, int64_t now) {
  if (!in_tx_) return base::err(DbError::conflict("Bulk rows outside a transaction"));
  if (!bulk_.any()) {
    bulk_.account = account_id;
    bulk_.now = now;
  }
  if (!bulk_.key_ids.count) {
    bulk_.key_ids.start(kOidInt4);
    bulk_.prekeys.start(kOidBytea);
  }
  bulk_.key_ids.add_int4(key_id);
  bulk_.prekeys.add(sealed.data(), sealed.size());
  bulk_.bytes += sealed.size() + 16;
  if (bulk_.bytes >= kBulkChunkBytes) queue_bulk();
  return {};
}

void PgBackend::queue_bulk() {
  const std::string now = std::to_string(bulk_.now);
  // Text-format account and time; the arrays binary, with their types.
  auto statement = [&](std::string_view sql, std::vector<std::string> args, std::vector<Oid> types,
                       std::vector<int> formats) {
    Queued q{std::string(sql), {}};
    q.params.text = std::move(args);
    q.params.types = std::move(types);
    q.params.formats = std::move(formats);
    q.params.point();
    tx_.statements.push_back(std::move(q));
  };
  if (bulk_.removed.count)
    statement(sql::pg::kDeleteSignals, {bulk_.account, bulk_.removed.finish()},
              {kOidText, kOidTextArray}, {0, kBinaryParam});
  if (bulk_.peers.count)
    statement(
        sql::pg::kUpsertSignals,
        {bulk_.account, bulk_.peers.finish(), bulk_.sealed.finish(), bulk_.versions.finish(), now},
        {kOidText, kOidTextArray, kOidByteaArray, kOidInt4Array, kOidInt8},
        {0, kBinaryParam, kBinaryParam, kBinaryParam, 0});
  if (bulk_.key_ids.count)
    statement(sql::pg::kUpsertPrekeys,
              {bulk_.account, bulk_.key_ids.finish(), bulk_.prekeys.finish(), now},
              {kOidText, kOidInt4Array, kOidByteaArray, kOidInt8},
              {0, kBinaryParam, kBinaryParam, 0});
  bulk_.bytes = 0;
}

void PgBackend::begin_commit_group() {
  grouping_ = true;
  group_.clear();
}

DbResult<void> PgBackend::end_commit_group() {
  grouping_ = false;
  DbResult<void> r = group_error_ ? DbResult<void>(base::err(*group_error_)) : send_group();
  group_error_.reset();
  group_.clear();
  group_bytes_ = 0;
  return r;
}

DbResult<void> PgBackend::send_group() {
  std::vector<Tx> txs = std::move(group_);
  group_.clear();
  group_bytes_ = 0;
  if (txs.empty()) return {};
  if (group_generation_ != conn_generation_) {
    forget_claims();
    return base::err(DbError::io(
        0, "connection to the server lost: the connection changed during the transaction"));
  }
  auto sent = send_transactions(txs);
  if (!sent.ok() && needs_rollback_ && connected()) {
    // A failed transaction stays open (aborted) past its sync, and no
    // ROLLBACK of the engine follows a group: end it here.
    needs_rollback_ = false;
    (void)run(sql::kRollback, nullptr);
  }
  needs_rollback_ = false;
  return sent;
}

DbResult<void> PgBackend::send_commit() {
  queue_bulk();
  if (tx_.statements.empty()) return {};
  // Only on the connection the transaction began on: one made again since
  // (a lost connection, noticed by a read let in between two spells) holds
  // none of this handle's claims until they are taken again.
  if (!connected() || tx_generation_ != conn_generation_) {
    if (!connected()) drop_connection();
    forget_claims();
    return base::err(DbError::io(
        0, "connection to the server lost: the connection changed during the transaction"));
  }
  if (grouping_) {
    if (group_.empty()) group_generation_ = conn_generation_;
    if (group_generation_ != conn_generation_) {
      forget_claims();
      return base::err(DbError::io(
          0, "connection to the server lost: the connection changed during the transaction"));
    }
    if (group_error_) return base::err(*group_error_);
    for (const Queued& q : tx_.statements)
      for (int n : q.params.lengths) group_bytes_ += size_t(n);
    group_.push_back(std::move(tx_));
    tx_ = Tx{};
    // A large group goes in pieces, so that it is never all in memory at
    // once; a piece that fails fails the group (every account of it is
    // then reported unwritten, those of pieces sent before included).
    if (group_bytes_ >= kBulkChunkBytes) {
      if (auto sent = send_group(); !sent.ok()) {
        group_error_ = sent.error();
        return base::err(std::move(sent).error());
      }
    }
    return {};
  }
  std::vector<Tx> one;
  one.push_back(std::move(tx_));
  tx_ = Tx{};
  return send_transactions(one);
}

DbResult<void> PgBackend::send_transactions(std::vector<Tx>& txs) {
  if (!pq_->PQenterPipelineMode(conn_)) return base::err(request_error(nullptr));
  // From here the server may hold an open transaction that failed.
  needs_rollback_ = true;
  auto send = [&](const std::string& sql, const Params* p) {
    const int n = p ? int(p->values.size()) : 0;
    const Oid* types = p && !p->types.empty() ? p->types.data() : nullptr;
    return pq_->PQsendQueryParams(conn_, sql.c_str(), n, types, p ? p->values.data() : nullptr,
                                  p ? p->lengths.data() : nullptr, p ? p->formats.data() : nullptr,
                                  kTextResults) == 1;
  };
  static const std::string begin(sql::kBegin), commit(sql::kCommit),
      no_wait("SET LOCAL synchronous_commit = off");
  bool sent = true;
  for (size_t t = 0; t < txs.size() && sent; ++t) {
    sent = send(begin, nullptr);
    if (t + 1 < txs.size()) sent = sent && send(no_wait, nullptr);
    for (const Queued& q : txs[t].statements) sent = sent && send(q.sql, &q.params);
    sent = sent && send(commit, nullptr) && pq_->PQpipelineSync(conn_) == 1;
  }
  ++round_trips_;
  // Every result up to the last sync is read, so the connection leaves
  // pipeline mode clean; the first failure is the one reported (those after
  // it are PGRES_PIPELINE_ABORTED, or fail in the aborted transaction).
  // Each statement gives one result: in a transaction, BEGIN's, then (all
  // but the last) the SET's, then its statements' in order.
  std::optional<DbError> failed;
  if (!sent) failed = request_error(nullptr);
  size_t t = 0, result = 0;
  int idle = 0;
  while (sent && t < txs.size()) {
    PGresult* r = pq_->PQgetResult(conn_);
    if (!r) {
      // A null ends each statement's results; a run of them means the
      // connection has nothing more to give.
      if (pq_->PQstatus(conn_) != CONNECTION_OK || ++idle > 4) {
        if (!failed) failed = request_error(nullptr);
        break;
      }
      continue;
    }
    idle = 0;
    const ExecStatusType st = pq_->PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) {
      ++t;
      result = 0;
    } else {
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_PIPELINE_ABORTED &&
          !failed) {
        const Tx& tx = txs[t];
        const size_t first = t + 1 < txs.size() ? 2 : 1;  // BEGIN (and SET) first
        const char* state = pq_->PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (result == tx.fence_at + first && state && sql::pg::kFenceFailedState == state) {
          // The lease is no longer this handle's: another handle claimed the
          // account (after this one's lease expired).
          {
            std::lock_guard<std::mutex> l(owned_mu_);
            owned_.erase(tx.fence_account);
          }
          failed = DbError::conflict("Account is held by another handle of this store: " +
                                     tx.fence_account);
        } else {
          failed = request_error(r);
        }
      }
      ++result;
    }
    pq_->PQclear(r);
  }
  // A connection that cannot leave pipeline mode (a send that failed part
  // way) is dropped: the next request connects afresh.
  if (connected() && !pq_->PQexitPipelineMode(conn_)) {
    if (!failed) failed = request_error(nullptr);
    drop_connection();
  }
  if (failed) return base::err(std::move(*failed));
  needs_rollback_ = false;
  return {};
}

DbResult<bool> PgBackend::read_by_key(std::string_view table, std::span<const Value> key,
                                      const std::function<void(std::span<const Value>)>& take) {
  if (table != sql::kSignalTable || key.size() != 2 || key[0].kind() != ValueKind::Text ||
      key[1].kind() != ValueKind::Text)
    return base::err(DbError::unsupported("Reads by key are not available here"));
  BASE_TRY(ensure_connected());
  const char* values[2] = {key[0].as_text().c_str(), key[1].as_text().c_str()};
  const int lengths[2] = {int(key[0].as_text().size()), int(key[1].as_text().size())};
  const int formats[2] = {0, 0};
  const std::string text(sql::kSelectSignal);
  auto state_is = [&](const PGresult* res, std::string_view want) {
    const char* st = res ? pq_->PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    return st && want == st;
  };
  if (prepare_reads_ && prepared_on_ != conn_generation_) {
    const Oid types[2] = {kOidText, kOidText};
    PGresult* p = pq_->PQprepare(conn_, kReadStatement, text.c_str(), 2, types);
    ++round_trips_;
    const bool ok = p && pq_->PQresultStatus(p) == PGRES_COMMAND_OK;
    if (ok) {
      prepared_on_ = conn_generation_;
    } else if (!connected()) {
      DbError e = request_error(p);
      if (p) pq_->PQclear(p);
      return base::err(std::move(e));
    } else {
      prepare_reads_ = false;  // e.g. already there: a session other clients share
    }
    if (p) pq_->PQclear(p);
  }
  PGresult* r = nullptr;
  if (prepare_reads_) {
    r = pq_->PQexecPrepared(conn_, kReadStatement, 2, values, lengths, formats, kBinaryResults);
    ++round_trips_;
    if (connected() && state_is(r, kNoSuchStatement)) {
      // A pooler sent this request to a session the statement was not
      // prepared on.
      prepare_reads_ = false;
      pq_->PQclear(r);
      r = nullptr;
    }
  }
  if (!prepare_reads_) {
    r = pq_->PQexecParams(conn_, text.c_str(), 2, nullptr, values, lengths, formats,
                          kBinaryResults);
    ++round_trips_;
  }
  if (!r || pq_->PQresultStatus(r) != PGRES_TUPLES_OK) {
    DbError e = request_error(r);
    if (r) pq_->PQclear(r);
    return base::err(std::move(e));
  }
  bool found = false;
  if (pq_->PQntuples(r) == 1 && pq_->PQnfields(r) == 2 && !pq_->PQgetisnull(r, 0, 0) &&
      !pq_->PQgetisnull(r, 0, 1) && pq_->PQgetlength(r, 0, 1) == 4) {
    // The row in the table's column order (the two columns read in place).
    const auto* blob = reinterpret_cast<const uint8_t*>(pq_->PQgetvalue(r, 0, 0));
    Value row[sql::kSignalVersionColumn + 1];
    row[sql::kSignalSealedColumn] =
        Value::Blob(base::Bytes(blob, blob + size_t(pq_->PQgetlength(r, 0, 0))));
    row[sql::kSignalVersionColumn] = Value::Integer(int32_t(be32(pq_->PQgetvalue(r, 0, 1))));
    found = true;
    pq_->PQclear(r);
    take(std::span<const Value>(row, sql::kSignalVersionColumn + 1));
    return found;
  }
  pq_->PQclear(r);
  return found;
}

bool PgBackend::owns(const std::string& account_id) const {
  std::lock_guard<std::mutex> l(owned_mu_);
  return owned_.count(account_id) != 0;
}

DbResult<void> PgBackend::claim(const std::string& account_id, bool& newly) {
  newly = false;
  if (owns(account_id) && connected()) return {};
  Params p;
  p.text = {account_id, owner_, std::to_string(lease_.count())};
  p.point();
  BASE_TRY(ensure_connected());
  PGresult* r =
      pq_->PQexecParams(conn_, std::string(sql::pg::kClaimLease).c_str(), 3, nullptr,
                        p.values.data(), p.lengths.data(), p.formats.data(), kTextResults);
  ++round_trips_;
  if (!r || pq_->PQresultStatus(r) != PGRES_TUPLES_OK) {
    DbError e = request_error(r);
    if (r) pq_->PQclear(r);
    return base::err(std::move(e));
  }
  std::optional<int64_t> epoch;
  if (pq_->PQntuples(r) == 1)
    epoch = parse_number<int64_t>(
        std::string_view(pq_->PQgetvalue(r, 0, 0), size_t(pq_->PQgetlength(r, 0, 0))));
  const bool held_elsewhere = pq_->PQntuples(r) == 0;
  pq_->PQclear(r);
  if (held_elsewhere)
    return base::err(
        DbError::conflict("Account is held by another handle of this store: " + account_id));
  if (!epoch) return base::err(DbError::io(0, "unexpected reply to the account claim"));
  {
    std::lock_guard<std::mutex> l(owned_mu_);
    newly = owned_.insert_or_assign(account_id, *epoch).second;
  }
  claimed_any_ = true;
  if (!renewer_.joinable()) renewer_ = std::thread([this] { renew_loop(); });
  return {};
}

DbResult<void> PgBackend::fence(const std::string& account_id) {
  if (!in_tx_) return base::err(DbError::conflict("A fence outside a transaction"));
  int64_t epoch = 0;
  {
    std::lock_guard<std::mutex> l(owned_mu_);
    auto it = owned_.find(account_id);
    if (it == owned_.end())
      return base::err(
          DbError::conflict("Account is held by another handle of this store: " + account_id));
    epoch = it->second;
  }
  tx_.fence_at = tx_.statements.size();
  tx_.fence_account = account_id;
  Queued q{std::string(sql::pg::kFenceLease), {}};
  q.params.text = {account_id, owner_, std::to_string(epoch), std::to_string(lease_.count())};
  q.params.point();
  tx_.statements.push_back(std::move(q));
  return {};
}

void PgBackend::release(const std::string& account_id) {
  {
    std::lock_guard<std::mutex> l(owned_mu_);
    if (!owned_.erase(account_id)) return;
  }
  Params p;
  p.text = {owner_, account_id};
  p.point();
  // Not reaching the server leaves the lease to expire.
  (void)run(sql::pg::kReleaseLease, &p);
}

void PgBackend::renew_loop() {
  std::unique_lock<std::mutex> l(renew_mu_);
  while (!stopping_) {
    renew_cv_.wait_for(l, lease_ / 3, [&] { return stopping_; });
    if (stopping_) break;
    l.unlock();
    renew_once();
    l.lock();
  }
  if (renew_conn_) pq_->PQfinish(renew_conn_);
  renew_conn_ = nullptr;
}

void PgBackend::renew_once() {
  std::set<std::string> held;
  {
    std::lock_guard<std::mutex> l(owned_mu_);
    for (const auto& [id, epoch] : owned_) held.insert(id);
  }
  if (held.empty()) return;
  if (!renew_conn_ || pq_->PQstatus(renew_conn_) != CONNECTION_OK) {
    if (renew_conn_) pq_->PQfinish(renew_conn_);
    renew_conn_ = pq_->PQconnectdb(url_.c_str());
    if (!renew_conn_) return;
    pq_->PQsetNoticeProcessor(renew_conn_, &ignore_notice, nullptr);
    if (pq_->PQstatus(renew_conn_) != CONNECTION_OK) return;  // tried again next time
  }
  const std::string ms = std::to_string(lease_.count());
  const char* values[2] = {owner_.c_str(), ms.c_str()};
  PGresult* r = pq_->PQexecParams(renew_conn_, std::string(sql::pg::kRenewLeases).c_str(), 2,
                                  nullptr, values, nullptr, nullptr, kTextResults);
  if (r && pq_->PQresultStatus(r) == PGRES_TUPLES_OK) {
    std::set<std::string> renewed;
    for (int i = 0; i < pq_->PQntuples(r); ++i)
      renewed.emplace(pq_->PQgetvalue(r, i, 0), size_t(pq_->PQgetlength(r, i, 0)));
    // A lease held at the snapshot and not renewed was taken by another
    // handle (it had expired): the next write claims again, and is refused.
    std::lock_guard<std::mutex> l(owned_mu_);
    for (const std::string& id : held)
      if (!renewed.count(id)) owned_.erase(id);
  }
  if (r) pq_->PQclear(r);
}

}  // namespace session_engine::pg
