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

#include "session/open/open_store.h"
#include "session/session_sql.h"
#include "session/store_backend.h"
#include "velto/commands.h"
#include "velto/page_file_view.h"
#include "velto/text_escape.h"

namespace velto {

namespace {

using session_engine::StoreBackend;

using session_engine::StoreLocation;
using Opened = base::Result<std::unique_ptr<StoreBackend>, std::string>;

// Every table is read in one snapshot.
Opened open_source(const StoreLocation& src) {
  auto b = open_for_reading(src);
  if (!b.ok()) return b;
  if (auto t = (*b)->begin_snapshot(); !t.ok()) return base::err(t.error().to_string());
  return b;
}

// Opened as the session store opens it.
Opened open_destination(const StoreLocation& dst) {
  auto b = session_engine::open_store_backend(dst, session_engine::StoreAccess::ReadWrite);
  if (!b.ok()) return base::err(b.error().to_string());
  return std::move(b).value();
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
  for (std::string_view t : session_engine::sql::kSchemaTables) {
    BASE_ASSIGN_OR_RETURN(db_engine::QueryResult rows,
                          src.read("SELECT * FROM " + std::string(t), {}));
    const std::string insert = insert_text(t, rows.columns);
    for (const auto& row : rows.rows) BASE_TRY(dst.write(insert, row));
    counts.push_back(rows.rows.size());
  }
  // The key parameters (salt, costs, key check), which a store of the
  // earlier format may not have: without them the copy would not open.
  auto keys = src.read("SELECT * FROM " + std::string(session_engine::sql::kKeyTable), {});
  if (!keys.ok() && keys.error().kind() != db_engine::DbError::Kind::NotFound)
    return base::err(std::move(keys).error());
  // The destination's own (an empty store made by an open) would not match
  // the records copied.
  BASE_TRY(dst.create_key_table());
  BASE_TRY(dst.write("DELETE FROM " + std::string(session_engine::sql::kKeyTable), {}));
  if (keys.ok()) {
    const std::string insert = insert_text(session_engine::sql::kKeyTable, keys->columns);
    for (const auto& row : keys->rows) BASE_TRY(dst.write(insert, row));
  }
  return {};
}

// A name as shown in messages: a URL may carry a password.
std::string shown(const std::string& name) {
  return StoreLocation(name).on_server() ? "the server store" : name;
}

}  // namespace

int run_copy(const std::string& src_name, const std::string& dst_name, Output& o) {
  const StoreLocation src_at(src_name), dst_at(dst_name);
  const bool from_server = src_at.on_server();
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
  auto src = open_source(src_at);
  if (!src.ok()) {
    o.err += "velto copy: " + shown(src_name) + ": " + src.error() + "\n";
    return kExitFault;
  }
  auto dst = open_destination(dst_at);
  if (!dst.ok()) {
    o.err += "velto copy: " + shown(dst_name) + ": " + dst.error() + "\n";
    return kExitFault;
  }
  StoreBackend& d = **dst;
  if (auto s = d.run_schema(); !s.ok()) {
    o.err += "velto copy: " + shown(dst_name) + ": " + s.error().to_string() + "\n";
    return kExitFault;
  }
  auto held = d.read(session_engine::sql::kSelectAccountIds, {});
  if (!held.ok() || !held->rows.empty()) {
    o.err += "velto copy: refused: " + shown(dst_name) +
             (held.ok() ? " already holds accounts" : ": " + held.error().to_string()) + "\n";
    return held.ok() ? kExitUsage : kExitFault;
  }
  std::vector<size_t> counts;
  auto copied = d.begin();
  if (copied.ok()) {
    auto rows = copy_rows(**src, d, counts);
    copied = rows.ok() ? d.commit() : base::err(std::move(rows).error());
    if (!copied.ok()) (void)d.rollback();
  }
  if (copied.ok()) {
    if (auto c = d.checkpoint(); !c.ok()) copied = base::err(std::move(c).error());
  }
  if (!copied.ok()) {
    o.err += "velto copy: " + copied.error().to_string() + " (nothing was copied)\n";
    return kExitFault;
  }
  (void)(*src)->end_snapshot();
  o.out += "copied " + shown(src_name) + " to " + shown(dst_name) + " (rows per table):\n";
  for (size_t i = 0; i < counts.size(); ++i)
    o.out += "  " + std::string(session_engine::sql::kSchemaTables[i]) + " " +
             std::to_string(counts[i]) + "\n";
  if (from_server)
    o.out +=
        "the server store was read in one snapshot (one repeatable-read transaction): "
        "rows other handles wrote meanwhile are not in the copy\n";
  return kExitOk;
}

}  // namespace velto
