// The inspector's commands. Each works on the bytes of a store read once
// (store_files.h), writes its report to `out` and its complaints to `err`,
// and returns the exit status: 0 success, 1 a damaged or unreadable store
// (or a failed query), 2 a refused request (a statement other than SELECT).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/engine/velto_db.h"
#include "session/open/open_store.h"
#include "session/store_backend.h"
#include "velto/store_files.h"

namespace velto {

struct Output {
  std::string out;
  std::string err;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFault = 1;
inline constexpr int kExitUsage = 2;

// Page size, page count, snapshot size and sealing, tables with live rows,
// indexes, log records by kind.
int run_info(const StoreFiles& files, Output& o);
// Every page's id and CRC, the snapshot as a catalog, every log frame; the
// first fault is named and the status is 1.
int run_check(const StoreFiles& files, Output& o);
// The log's records: lsn, kind, transaction, and SQL text with parameters.
int run_wal(const StoreFiles& files, Output& o);

// Makes a store whose log is damaged openable: moves the log aside and keeps
// the records before the damage (the only command that writes; refuses a
// store in use).
int run_salvage(const StoreFiles& files, Output& o);

struct SqlOptions {
  bool json = false;
};
// Refuses (status 2) a text holding anything but SELECT statements. Checked
// before the store is touched, so it needs only the text.
int check_select_only(std::string_view sql, Output& o);
// Loads the snapshot and replays the log over in-memory copies of the files
// and runs the SELECT text; prints the last statement's rows.
int run_sql(const StoreFiles& files, std::string_view sql, const SqlOptions& opts, Output& o);
// The rows of a query (a table, or JSON with --json), or its error (status 1).
int print_sql_result(const db_engine::DbResult<db_engine::QueryResult>& result,
                     const SqlOptions& opts, Output& o);
// The store opened over in-memory copies of its files (the snapshot loaded,
// the log replayed): whatever opening writes lands in memory only.
db_engine::DbResult<std::unique_ptr<db_engine::VeltoDB>> load_in_memory(const StoreFiles& files,
                                                                        uint32_t page_size);

// The store at `store` opened to be read: a server store over a read-only
// session, a file store over in-memory copies of its files (load_in_memory).
base::Result<std::unique_ptr<session_engine::StoreBackend>, std::string> open_for_reading(
    const session_engine::StoreLocation& store);

// A store on a server (a postgresql:// URL), over a read-only session: the
// nine tables with their rows; SELECT statements.
int run_server_info(const std::string& url, Output& o);
int run_server_sql(const std::string& url, std::string_view sql, const SqlOptions& opts, Output& o);
// velto copy SRC DST: every row of the nine tables, as it is, from one
// store to another (a path or a URL each); refuses a destination that
// holds accounts.
int run_copy(const std::string& src, const std::string& dst, Output& o);
// velto rekey STORE: a new passphrase (and the salted format) for a store,
// the passphrases from the environment or the terminal.
int run_rekey(const std::string& store, Output& o);

// velto verify STORE (a path or a URL): opens every sealed record with the
// passphrase's key; prints the counts per table, names each record that does
// not open (status 1), or says once that the passphrase is wrong (status 1).
int run_verify(const std::string& store, std::string passphrase, Output& o);
// The passphrase for verify: VELTO_PASSPHRASE, else asked on the terminal
// without echo; nullopt (with the reason in `o.err`) when neither is there.
std::optional<std::string> verify_passphrase(const std::string& store, Output& o);

}  // namespace velto
