// The part of libpq the server store uses, loaded with dlopen the first time
// a server store opens: the addon and the tools link nothing of libpq, so
// they load and run file stores on a machine that lacks it. The types are
// declared here from libpq's documented interface (opaque connection and
// result, the status enums, Oid), so the build needs no libpq headers.
#pragma once

#include <string>

#include "base/result.h"

namespace session_engine::pg {

struct PGconn;
struct PGresult;
using Oid = unsigned int;
using PQnoticeProcessor = void (*)(void* arg, const char* message);

enum ConnStatusType { CONNECTION_OK = 0, CONNECTION_BAD = 1 };
enum ExecStatusType {
  PGRES_EMPTY_QUERY = 0,
  PGRES_COMMAND_OK = 1,
  PGRES_TUPLES_OK = 2,
  PGRES_FATAL_ERROR = 7,
  PGRES_PIPELINE_SYNC = 10,
  PGRES_PIPELINE_ABORTED = 11,
};
// PQresultErrorField code of the SQLSTATE.
inline constexpr int PG_DIAG_SQLSTATE = 'C';

// Type Oids of the columns the store reads (binary result format).
inline constexpr Oid kOidBool = 16, kOidBytea = 17, kOidName = 19, kOidInt8 = 20, kOidInt2 = 21,
                     kOidInt4 = 23, kOidText = 25, kOidFloat4 = 700, kOidFloat8 = 701,
                     kOidVarchar = 1043, kOidTextArray = 1009, kOidByteaArray = 1001,
                     kOidInt4Array = 1007;

struct LibPq {
  PGconn* (*PQconnectdb)(const char*);
  ConnStatusType (*PQstatus)(const PGconn*);
  char* (*PQerrorMessage)(const PGconn*);
  void (*PQfinish)(PGconn*);
  void (*PQreset)(PGconn*);
  PGresult* (*PQexec)(PGconn*, const char*);
  PGresult* (*PQexecParams)(PGconn*, const char*, int, const Oid*, const char* const*, const int*,
                            const int*, int);
  PGresult* (*PQprepare)(PGconn*, const char*, const char*, int, const Oid*);
  PGresult* (*PQexecPrepared)(PGconn*, const char*, int, const char* const*, const int*, const int*,
                              int);
  int (*PQsendQueryParams)(PGconn*, const char*, int, const Oid*, const char* const*, const int*,
                           const int*, int);
  PGresult* (*PQgetResult)(PGconn*);
  int (*PQenterPipelineMode)(PGconn*);
  int (*PQexitPipelineMode)(PGconn*);
  int (*PQpipelineSync)(PGconn*);
  ExecStatusType (*PQresultStatus)(const PGresult*);
  char* (*PQresultErrorMessage)(const PGresult*);
  char* (*PQresultErrorField)(const PGresult*, int);
  int (*PQntuples)(const PGresult*);
  int (*PQnfields)(const PGresult*);
  char* (*PQfname)(const PGresult*, int);
  Oid (*PQftype)(const PGresult*, int);
  char* (*PQgetvalue)(const PGresult*, int, int);
  int (*PQgetlength)(const PGresult*, int, int);
  int (*PQgetisnull)(const PGresult*, int, int);
  void (*PQclear)(PGresult*);
  PQnoticeProcessor (*PQsetNoticeProcessor)(PGconn*, PQnoticeProcessor, void*);
};

// libpq.so.5, loaded once per process and kept; the error says what to
// install when it is missing or lacks a function (pipeline mode needs 14+).
base::Result<const LibPq*, std::string> libpq();

}  // namespace session_engine::pg
