// velto info and velto sql on a store on a server. The session is made
// read-only at connect (every transaction READ ONLY), so nothing these
// commands send can change the store.
#include "session/open/open_store.h"
#include "session/session_sql.h"
#include "velto/commands.h"

namespace velto {

namespace {

std::unique_ptr<session_engine::StoreBackend> connect_read_only(const std::string& url,
                                                                const char* cmd, Output& o) {
  auto b = session_engine::open_store_backend(session_engine::StoreLocation(url),
                                              session_engine::StoreAccess::ReadOnly);
  if (!b.ok()) {
    o.err += std::string("velto ") + cmd + ": " + b.error().to_string() + "\n";
    return nullptr;
  }
  return std::move(b).value();
}

}  // namespace

int run_server_info(const std::string& url, Output& o) {
  auto b = connect_read_only(url, "info", o);
  if (!b) return kExitFault;
  o.out += "store on a server\ntables (rows):\n";
  int rc = kExitOk;
  for (std::string_view t : session_engine::sql::kSchemaTables) {
    auto r = b->read("SELECT count(*) FROM " + std::string(t), {});
    if (!r.ok()) {
      o.err += "velto info: " + std::string(t) + ": " + r.error().to_string() + "\n";
      rc = kExitFault;
      continue;
    }
    const auto& v = r->rows.at(0).at(0);
    o.out += "  " + std::string(t) + " " + std::to_string(v.integer_value().value_or(0)) + "\n";
  }
  return rc;
}

int run_server_sql(const std::string& url, std::string_view sql, const SqlOptions& opts,
                   Output& o) {
  if (int rc = check_select_only(sql, o); rc != kExitOk) return rc;
  auto b = connect_read_only(url, "sql", o);
  if (!b) return kExitFault;
  return print_sql_result(b->read(sql, {}), opts, o);
}

}  // namespace velto
