// velto copy SRC DST: moves a session store between a file and a server (or
// between two of either kind). Rows are copied as they are, sealed columns
// and the key parameters included, so nothing is unsealed and no passphrase is needed: the copy
// opens with the passphrase of the original. The source is only read: a
// file store under its lock (a store a process holds is refused: its files
// change under a reader, and a checkpoint between reading the page file and
// the log would lose the commits in between), through in-memory copies of
// its files; a server store over a read-only session, in one
// repeatable-read transaction, so that every table is read in one snapshot.
// The destination gets the schema and every row in one transaction (one
// pipeline on a server), and is refused when it already holds accounts.
#include <memory>
#include <optional>

#include "session/pg/pg_backend.h"
#include "session/session_sql.h"
#include "session/store_backend.h"
#include "session/store_options.h"
#include "velto/commands.h"
#include "velto/page_file_view.h"
#include "velto/store_tables.h"
#include "velto/text_escape.h"

namespace velto {

namespace {

using session_engine::StoreBackend;

using Opened = base::Result<std::unique_ptr<StoreBackend>, std::string>;

Opened open_server(const std::string& url, bool read_only) {
  auto b = session_engine::pg::PgBackend::connect(url, read_only);
  if (!b.ok()) return base::err(b.error().to_string());
  return std::unique_ptr<StoreBackend>(std::move(b).value());
}

// A server source reads every table in this transaction: one snapshot.
constexpr std::string_view kSnapshotBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// COMMIT by its other name, which the backend sends as it is (it keeps
// COMMIT for its own transactions).
constexpr std::string_view kSnapshotEnd = "END";

Opened open_source(const std::string& src) {
  if (session_engine::pg::is_server_url(src)) {
    auto b = open_server(src, true);
    if (!b.ok()) return b;
    if (auto t = (*b)->execute(kSnapshotBegin); !t.ok()) return base::err(t.error().to_string());
    return b;
  }
  auto files = read_store_files(src);
  if (!files.ok()) return base::err(files.error());
  auto header = read_header(files->db);
  if (!header.ok()) return base::err(header.error());
  auto db = load_in_memory(*files, header->page_size);
  if (!db.ok()) return base::err("the store cannot be loaded: " + db.error().to_string());
  return std::unique_ptr<StoreBackend>(
      std::make_unique<session_engine::VeltoBackend>(std::move(db).value()));
}

Opened open_destination(const std::string& dst) {
  if (session_engine::pg::is_server_url(dst)) return open_server(dst, false);
  // The options a store is opened with by the session store.
  db_engine::VeltoDBOptions options = session_engine::file_store_options(dst);
  auto db = db_engine::VeltoDB::open(std::move(options));
  if (!db.ok()) return base::err(db.error().to_string());
  return std::unique_ptr<StoreBackend>(
      std::make_unique<session_engine::VeltoBackend>(std::move(db).value()));
}

std::string insert_text(std::string_view table, const std::vector<std::string>& columns) {
  std::string cols, params;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) cols += ", ", params += ", ";
    cols += columns[i];
    params += '$';
    params += std::to_string(i + 1);
  }
  return "INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + params + ")";
}

// Every row of every table into `dst`, inside the caller's transaction;
// rows copied per table into `counts`.
db_engine::DbResult<void> copy_rows(StoreBackend& src, StoreBackend& dst,
                                    std::vector<size_t>& counts) {
  for (std::string_view t : kStoreTables) {
    BASE_ASSIGN_OR_RETURN(db_engine::QueryResult rows,
                          src.execute("SELECT * FROM " + std::string(t)));
    const std::string insert = insert_text(t, rows.columns);
    for (const auto& row : rows.rows) BASE_TRY(dst.execute_params(insert, row));
    counts.push_back(rows.rows.size());
  }
  // The key parameters (salt, costs, key check), which a store of the
  // earlier format may not have: without them the copy would not open.
  auto keys = src.execute("SELECT * FROM " + std::string(session_engine::sql::kKeyTable));
  if (!keys.ok() && keys.error().kind() != db_engine::DbError::Kind::NotFound)
    return base::err(std::move(keys).error());
  // The destination's own (an empty store made by an open) would not match
  // the records copied.
  BASE_TRY(dst.create_key_table());
  BASE_TRY(dst.execute("DELETE FROM " + std::string(session_engine::sql::kKeyTable)));
  if (keys.ok()) {
    const std::string insert = insert_text(session_engine::sql::kKeyTable, keys->columns);
    for (const auto& row : keys->rows) BASE_TRY(dst.execute_params(insert, row));
  }
  return {};
}

// A name as shown in messages: a URL may carry a password.
std::string shown(const std::string& name) {
  return session_engine::pg::is_server_url(name) ? "the server store" : name;
}

}  // namespace

int run_copy(const std::string& src_name, const std::string& dst_name, Output& o) {
  const bool from_server = session_engine::pg::is_server_url(src_name);
  // Held until the copy is done: no process opens the source meanwhile.
  std::optional<StoreLock> lock;
  if (!from_server) {
    auto l = lock_store(src_name);
    if (!l.ok() && l.error().in_use) {
      o.err += "velto copy: refused: " + printable(src_name) +
               " is open in a process, which may change its files while they are read; copy "
               "a store in use with sessionBackupAsync(handle, destination) in that process "
               "(a consistent copy, taken while it runs), or close it first\n";
      return kExitUsage;
    }
    if (!l.ok()) {
      o.err += "velto copy: " + l.error().text + "\n";
      return kExitFault;
    }
    lock.emplace(std::move(l).value());
  }
  auto src = open_source(src_name);
  if (!src.ok()) {
    o.err += "velto copy: " + shown(src_name) + ": " + src.error() + "\n";
    return kExitFault;
  }
  auto dst = open_destination(dst_name);
  if (!dst.ok()) {
    o.err += "velto copy: " + shown(dst_name) + ": " + dst.error() + "\n";
    return kExitFault;
  }
  StoreBackend& d = **dst;
  if (auto s = d.run_schema(); !s.ok()) {
    o.err += "velto copy: " + shown(dst_name) + ": " + s.error().to_string() + "\n";
    return kExitFault;
  }
  auto held = d.execute("SELECT id FROM accounts");
  if (!held.ok() || !held->rows.empty()) {
    o.err += "velto copy: refused: " + shown(dst_name) +
             (held.ok() ? " already holds accounts" : ": " + held.error().to_string()) + "\n";
    return held.ok() ? kExitUsage : kExitFault;
  }
  std::vector<size_t> counts;
  auto copied = d.execute("BEGIN");
  if (copied.ok()) {
    auto rows = copy_rows(**src, d, counts);
    copied = rows.ok() ? d.execute("COMMIT") : base::err(std::move(rows).error());
    if (!copied.ok()) (void)d.execute("ROLLBACK");
  }
  if (copied.ok()) {
    if (auto c = d.checkpoint(); !c.ok()) copied = base::err(std::move(c).error());
  }
  if (!copied.ok()) {
    o.err += "velto copy: " + copied.error().to_string() + " (nothing was copied)\n";
    return kExitFault;
  }
  if (from_server) (void)(*src)->execute(kSnapshotEnd);
  o.out += "copied " + shown(src_name) + " to " + shown(dst_name) + " (rows per table):\n";
  for (size_t i = 0; i < counts.size(); ++i)
    o.out += "  " + std::string(kStoreTables[i]) + " " + std::to_string(counts[i]) + "\n";
  if (from_server)
    o.out +=
        "the server store was read in one snapshot (one repeatable-read transaction): "
        "rows other handles wrote meanwhile are not in the copy\n";
  return kExitOk;
}

}  // namespace velto
