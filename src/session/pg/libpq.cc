#include "session/pg/libpq.h"

#include <dlfcn.h>

namespace session_engine::pg {

namespace {

constexpr const char* kLibrary = "libpq.so.5";
constexpr const char* kInstallHint =
    "a server store needs the PostgreSQL client library libpq.so.5, version 14 or later "
    "(Debian and Ubuntu: apt-get install libpq5)";

struct Loaded {
  LibPq api{};
  std::string error;  // empty when loaded
};

// Looks up one symbol and stores it as the pointer type of its table member. Only the first
// missing name is recorded, so with an older library that lacks several functions the error names
// just one.
template <typename Fn>
bool bind(void* handle, const char* name, Fn& out, std::string& error) {
  void* sym = dlsym(handle, name);
  if (!sym) {
    if (error.empty()) error = std::string("libpq lacks ") + name + ": " + kInstallHint;
    return false;
  }
  out = reinterpret_cast<Fn>(sym);
  return true;
}

Loaded load() {
  Loaded l;
  // Kept open for the life of the process: connections may outlive any
  // one store's code path, and unloading buys nothing.
  void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    l.error = std::string("cannot load ") + kLibrary + " (" + (why ? why : "not found") +
              "): " + kInstallHint;
    return l;
  }
  LibPq& a = l.api;
  std::string& e = l.error;
#define VELTO_BIND(fn) bind(h, #fn, a.fn, e)
  VELTO_BIND(PQconnectdb);
  VELTO_BIND(PQstatus);
  VELTO_BIND(PQerrorMessage);
  VELTO_BIND(PQfinish);
  VELTO_BIND(PQreset);
  VELTO_BIND(PQexec);
  VELTO_BIND(PQexecParams);
  VELTO_BIND(PQprepare);
  VELTO_BIND(PQexecPrepared);
  VELTO_BIND(PQsendQueryParams);
  VELTO_BIND(PQgetResult);
  VELTO_BIND(PQenterPipelineMode);
  VELTO_BIND(PQexitPipelineMode);
  VELTO_BIND(PQpipelineSync);
  VELTO_BIND(PQresultStatus);
  VELTO_BIND(PQresultErrorMessage);
  VELTO_BIND(PQresultErrorField);
  VELTO_BIND(PQntuples);
  VELTO_BIND(PQnfields);
  VELTO_BIND(PQfname);
  VELTO_BIND(PQftype);
  VELTO_BIND(PQgetvalue);
  VELTO_BIND(PQgetlength);
  VELTO_BIND(PQgetisnull);
  VELTO_BIND(PQclear);
  VELTO_BIND(PQsetNoticeProcessor);
#undef VELTO_BIND
  return l;
}

}  // namespace

base::Result<const LibPq*, std::string> libpq() {
  // Initialization of a local static is thread-safe and happens once, so a failed load is also
  // kept: installing the library helps only after a restart of the process.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) return base::err(loaded.error);
  return &loaded.api;
}

}  // namespace session_engine::pg
