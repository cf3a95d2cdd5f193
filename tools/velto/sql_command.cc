// velto sql: runs SELECT statements over a store without changing it.
//
// The text is parsed with the engine's own parser first, and refused unless
// every statement in it is a SELECT. The store is then opened by the engine
// over an in-memory file environment holding copies of the two files, so
// that whatever the engine writes while opening (settling a staged
// snapshot, trimming a damaged log tail) lands in memory only.
#include <memory>

#include "db/engine/velto_db.h"
#include "db/sql/parser.h"
#include "db/storage/fault_file_env.h"
#include "db/storage/wal.h"
#include "velto/commands.h"
#include "velto/log_view.h"
#include "velto/page_file_view.h"
#include "velto/result_printer.h"

namespace velto {

namespace {

const char* statement_name(db_engine::Statement::Kind k) {
  using K = db_engine::Statement::Kind;
  switch (k) {
    case K::CreateTable:
      return "CREATE TABLE";
    case K::DropTable:
      return "DROP TABLE";
    case K::AlterTable:
      return "ALTER TABLE";
    case K::CreateIndex:
      return "CREATE INDEX";
    case K::DropIndex:
      return "DROP INDEX";
    case K::Insert:
      return "INSERT";
    case K::Select:
      return "SELECT";
    case K::Update:
      return "UPDATE";
    case K::Delete:
      return "DELETE";
    case K::Begin:
      return "BEGIN";
    case K::Commit:
      return "COMMIT";
    case K::Rollback:
      return "ROLLBACK";
    case K::Savepoint:
      return "SAVEPOINT";
    case K::Release:
      return "RELEASE";
  }
  return "statement";
}

constexpr const char* kMemPath = "/velto/store";

}  // namespace

int check_select_only(std::string_view sql, Output& o) {
  auto parsed = db_engine::parse_sql(sql);
  if (!parsed.ok()) {
    o.err += "velto sql: the text does not parse: " + parsed.error().to_string() + "\n";
    return kExitUsage;
  }
  const auto& stmts = parsed.value();
  if (stmts.empty()) {
    o.err += "velto sql: the text holds no statement\n";
    return kExitUsage;
  }
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (stmts[i].kind() != db_engine::Statement::Kind::Select) {
      o.err += "velto sql: refused: statement " + std::to_string(i + 1) + " is " +
               statement_name(stmts[i].kind()) +
               "; only SELECT statements are run (velto never changes a store)\n";
      return kExitUsage;
    }
  }
  return kExitOk;
}

db_engine::DbResult<std::unique_ptr<db_engine::VeltoDB>> load_in_memory(const StoreFiles& files,
                                                                        uint32_t page_size) {
  auto env = std::make_shared<db_engine::FaultFileEnv>();
  env->put_file(kMemPath, files.db);
  if (files.log) env->put_file(db_engine::log_path_for(kMemPath), *files.log);
  db_engine::VeltoDBOptions options;
  options.path = kMemPath;
  options.page_size = page_size;
  options.skip_fsync = true;
  options.replay_wal = true;
  options.auto_checkpoint = false;  // nothing to make durable: the copies are dropped
  options.file_env = env;
  return db_engine::VeltoDB::open(std::move(options));
}

int run_sql(const StoreFiles& files, std::string_view sql, const SqlOptions& opts, Output& o) {
  if (int rc = check_select_only(sql, o); rc != kExitOk) return rc;

  auto header = read_header(files.db);
  if (!header.ok()) {
    o.err += "velto sql: " + header.error() + "\n";
    return kExitFault;
  }
  // A sealed snapshot cannot be loaded without its key: say so rather than
  // let the engine report the bytes as a corrupt catalog.
  std::vector<db_engine::WalRecord> records;
  if (files.log)
    for (auto& f : scan_log(*files.log).frames) records.push_back(std::move(f.record));
  auto staging = find_staging(files.db, header.value(), records);
  if (staging.ok()) {
    auto snap = collect_snapshot(files.db, header.value(), staging.value());
    if (snap.ok() && snap.value().kind == SnapshotKind::Sealed) {
      o.err += "velto sql: the snapshot is sealed; it cannot be loaded without the key\n";
      return kExitFault;
    }
  }

  auto db = load_in_memory(files, header.value().page_size);
  if (!db.ok()) {
    o.err += "velto sql: the store cannot be loaded: " + db.error().to_string() + "\n";
    return kExitFault;
  }
  return print_sql_result(db.value()->execute(sql), opts, o);
}

int print_sql_result(const db_engine::DbResult<db_engine::QueryResult>& result,
                     const SqlOptions& opts, Output& o) {
  if (!result.ok()) {
    o.err += "velto sql: " + result.error().to_string() + "\n";
    return kExitFault;
  }
  o.out += opts.json ? format_json_rows(result.value()) : format_table(result.value());
  return kExitOk;
}

}  // namespace velto
