#include "session/pg/pg_backend.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/hex.h"
#include "base/wipe.h"
#include "crypto/sha.h"
#include "session/session_sql.h"
#include "session/session_sql_pg.h"

namespace session_engine::pg {

using db_engine::DbError;
using db_engine::DbResult;
using db_engine::QueryResult;
using db_engine::Value;
using db_engine::ValueKind;

namespace {

constexpr std::string_view kLockKeyLabel = "session-store-account:";
// Results come back as text: every column type reads (velto sql shows any
// query's), and bytea is hex (set at connect, whatever the server's default).
constexpr int kTextResults = 0;
constexpr int kBinaryParam = 1;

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

int64_t account_lock_key(std::string_view account_id) {
  auto d = vevod_engine::crypto::sha256_parts(
      {base::as_bytes(kLockKeyLabel), base::as_bytes(account_id)});
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | d[size_t(i)];
  return static_cast<int64_t>(k);
}

void PgBackend::Params::fill(const std::vector<Value>& params) {
  const size_t n = params.size();
  text.assign(n, std::string());
  values.assign(n, nullptr);
  lengths.assign(n, 0);
  formats.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = params[i];
    switch (v.kind()) {
      case ValueKind::Null:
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
      case ValueKind::Json:
        // Not a parameter kind of the store; sent as NULL.
        continue;
      default:
        text[i] = std::to_string(*v.integer_value());
        break;
    }
  }
  // Pointers last: the strings no longer move.
  for (size_t i = 0; i < n; ++i) {
    if (params[i].kind() == ValueKind::Null || params[i].kind() == ValueKind::Json) continue;
    values[i] = text[i].data();
    lengths[i] = int(text[i].size());
  }
}

DbResult<std::unique_ptr<PgBackend>> PgBackend::connect(const std::string& url, bool read_only) {
  auto pq = libpq();
  if (!pq.ok()) return base::err(DbError::io(0, std::move(pq).error()));
  std::unique_ptr<PgBackend> b(new PgBackend(*pq, url, read_only));
  BASE_TRY(b->open_connection());
  return b;
}

PgBackend::~PgBackend() {
  if (conn_) pq_->PQfinish(conn_);
  base::secure_wipe(url_);
}

DbResult<void> PgBackend::open_connection() {
  if (conn_) pq_->PQfinish(conn_);
  conn_ = pq_->PQconnectdb(url_.c_str());
  ++round_trips_;
  if (!conn_) return base::err(DbError::io(0, "out of memory connecting to the server"));
  if (pq_->PQstatus(conn_) != CONNECTION_OK)
    return base::err(DbError::io(0, trimmed(pq_->PQerrorMessage(conn_))));
  // Notices and warnings ("relation already exists, skipping", a ROLLBACK
  // after a failed COMMIT) would reach stderr: libpq prints them.
  std::string setup = "SET bytea_output = 'hex'; SET client_min_messages = error";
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
  if (conn_ && pq_->PQstatus(conn_) == CONNECTION_OK) return {};
  drop_connection();
  return open_connection();
}

void PgBackend::drop_connection() {
  if (conn_) pq_->PQfinish(conn_);
  conn_ = nullptr;
  needs_rollback_ = false;  // the server ends an open transaction with the session
  std::lock_guard<std::mutex> l(owned_mu_);
  owned_.clear();
}

DbError PgBackend::request_error(const PGresult* r) {
  const bool lost = !conn_ || pq_->PQstatus(conn_) != CONNECTION_OK;
  if (lost) {
    // The server ended the session: its advisory locks are gone with it.
    std::lock_guard<std::mutex> l(owned_mu_);
    owned_.clear();
  }
  std::string msg = r ? trimmed(pq_->PQresultErrorMessage(r)) : std::string();
  if (msg.empty() && conn_) msg = trimmed(pq_->PQerrorMessage(conn_));
  if (msg.empty()) msg = "request to the server failed";
  if (lost) return DbError::io(0, "connection to the server lost: " + msg);
  const char* state = r ? pq_->PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return server_error(state ? state : "", std::move(msg));
}

DbResult<QueryResult> PgBackend::run(std::string_view sql, const Params* params) {
  BASE_TRY(ensure_connected());
  const std::string text(sql);
  PGresult* r = params ? pq_->PQexecParams(conn_, text.c_str(), int(params->values.size()), nullptr,
                                           params->values.data(), params->lengths.data(),
                                           params->formats.data(), kTextResults)
                       : pq_->PQexec(conn_, text.c_str());
  ++round_trips_;
  const ExecStatusType st = r ? pq_->PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    DbError e = request_error(r);
    if (r) pq_->PQclear(r);
    return base::err(std::move(e));
  }
  QueryResult out = result_rows(*pq_, r);
  pq_->PQclear(r);
  return out;
}

DbResult<void> PgBackend::run_schema() {
  BASE_TRY(run(sql::pg::schema(), nullptr));
  return {};
}

DbResult<void> PgBackend::create_key_table() {
  BASE_TRY(execute(sql::pg::key_schema()));
  return {};
}

DbResult<QueryResult> PgBackend::execute(std::string_view sql) {
  if (sql == sql::kBegin) {
    if (in_tx_) return base::err(DbError::conflict("Transaction already active"));
    in_tx_ = true;
    queued_.clear();
    return QueryResult{};
  }
  if (sql == sql::kCommit) {
    if (!in_tx_) return base::err(DbError::conflict("No active transaction to COMMIT"));
    auto c = commit_pipeline();
    in_tx_ = false;
    queued_.clear();
    if (!c.ok()) return base::err(std::move(c).error());
    return QueryResult{};
  }
  if (sql == sql::kRollback) {
    in_tx_ = false;
    queued_.clear();
    if (needs_rollback_ && conn_ && pq_->PQstatus(conn_) == CONNECTION_OK) {
      needs_rollback_ = false;
      BASE_TRY(run(sql, nullptr));
    }
    needs_rollback_ = false;
    return QueryResult{};
  }
  if (in_tx_ && !sql.starts_with("SELECT")) return execute_params(sql, {});
  return run(sql, nullptr);
}

DbResult<QueryResult> PgBackend::execute_params(std::string_view sql,
                                                const std::vector<Value>& params) {
  // Reads run at once even inside a transaction: nothing of it has reached
  // the server yet, so they see what a read before BEGIN would (a cold read
  // let in between two spells of a flush, an account claim).
  if (in_tx_ && !sql.starts_with("SELECT")) {
    queued_.push_back(Queued{std::string(sql), {}});
    queued_.back().params.fill(params);
    return QueryResult{};
  }
  Params p;
  p.fill(params);
  return run(sql, &p);
}

DbResult<void> PgBackend::commit_pipeline() {
  if (queued_.empty()) return {};
  BASE_TRY(ensure_connected());
  if (!pq_->PQenterPipelineMode(conn_)) return base::err(request_error(nullptr));
  // From here the server may hold an open transaction that failed.
  needs_rollback_ = true;
  auto send = [&](const std::string& sql, const Params* p) {
    const int n = p ? int(p->values.size()) : 0;
    return pq_->PQsendQueryParams(conn_, sql.c_str(), n, nullptr, p ? p->values.data() : nullptr,
                                  p ? p->lengths.data() : nullptr, p ? p->formats.data() : nullptr,
                                  kTextResults) == 1;
  };
  const std::string begin(sql::kBegin), commit(sql::kCommit);
  bool sent = send(begin, nullptr);
  for (const Queued& q : queued_) sent = sent && send(q.sql, &q.params);
  sent = sent && send(commit, nullptr) && pq_->PQpipelineSync(conn_) == 1;
  ++round_trips_;
  // Every result up to the sync is read, so the connection leaves pipeline
  // mode clean; the first failure is the one reported (those after it are
  // PGRES_PIPELINE_ABORTED).
  std::optional<DbError> failed;
  if (!sent) failed = request_error(nullptr);
  bool synced = false;
  int idle = 0;
  while (sent && !synced) {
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
      synced = true;
    } else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_PIPELINE_ABORTED) {
      if (!failed) failed = request_error(r);
    }
    pq_->PQclear(r);
  }
  // A connection that cannot leave pipeline mode (a send that failed part
  // way) is dropped: the next request connects afresh.
  if (conn_ && pq_->PQstatus(conn_) == CONNECTION_OK && !pq_->PQexitPipelineMode(conn_)) {
    if (!failed) failed = request_error(nullptr);
    drop_connection();
  }
  if (failed) return base::err(std::move(*failed));
  needs_rollback_ = false;
  return {};
}

bool PgBackend::owns(const std::string& account_id) const {
  std::lock_guard<std::mutex> l(owned_mu_);
  return owned_.count(account_id) != 0;
}

DbResult<void> PgBackend::claim(const std::string& account_id, bool& newly) {
  newly = false;
  if (owns(account_id) && conn_ && pq_->PQstatus(conn_) == CONNECTION_OK) return {};
  BASE_ASSIGN_OR_RETURN(
      QueryResult r,
      execute_params(sql::pg::kTryLockAccount, {Value::BigInt(account_lock_key(account_id))}));
  if (r.rows.size() != 1 || r.rows[0].size() != 1 || r.rows[0][0].kind() != ValueKind::Boolean)
    return base::err(DbError::io(0, "unexpected reply to the account lock"));
  if (!r.rows[0][0].as_bool())
    return base::err(
        DbError::conflict("Account is held by another handle of this store: " + account_id));
  std::lock_guard<std::mutex> l(owned_mu_);
  newly = owned_.insert(account_id).second;
  return {};
}

}  // namespace session_engine::pg
