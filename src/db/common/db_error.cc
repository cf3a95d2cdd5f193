/*
 * Turns database errors into text: the kind selects a fixed prefix and the detail follows it
 * unchanged. For a failed file operation the detail is the system's description of the errno
 * value, and the number is stored beside it.
 */
#include "db/common/db_error.h"

#include <string.h>

namespace db_engine {

std::string_view DbError::prefix(Kind k) {
  switch (k) {
    case Kind::Syntax:
      return "SQL syntax error: ";
    case Kind::Semantic:
      return "Semantic error: ";
    case Kind::TypeMismatch:
      return "Type mismatch: ";
    case Kind::ConstraintViolation:
      return "Constraint violation: ";
    case Kind::IntegerOverflow:
      return "Integer overflow: ";
    case Kind::NotFound:
      return "Not found: ";
    case Kind::TransactionConflict:
      return "Transaction conflict: ";
    case Kind::StorageCorruption:
      return "Storage corruption: ";
    case Kind::Unsupported:
      return "Unsupported SQL feature: ";
    case Kind::Encryption:
      return "Encryption error: ";
    case Kind::Io:
      return "I/O error: ";
  }
  return "";
}

DbError DbError::io(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  // The constructor takes a std::string, so the text is copied before buf goes out of scope.
  return DbError(Kind::Io, msg, errnum);
}

std::string DbError::to_string() const {
  std::string out(prefix(kind_));
  out += detail_;
  return out;
}

}  // namespace db_engine
