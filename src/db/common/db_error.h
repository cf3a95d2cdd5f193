// DbError: the one error type of the embedded database. Eleven kinds, each
// rendered as a fixed prefix followed by its detail text; Io carries the
// operating system's error of the failed file operation.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace db_engine {

class DbError {
 public:
  enum class Kind {
    Syntax,
    Semantic,
    TypeMismatch,
    ConstraintViolation,
    IntegerOverflow,
    NotFound,
    TransactionConflict,
    StorageCorruption,
    Unsupported,
    Encryption,
    Io,
  };

  static DbError syntax(std::string d) { return {Kind::Syntax, std::move(d)}; }
  static DbError semantic(std::string d) { return {Kind::Semantic, std::move(d)}; }
  static DbError type_mismatch(std::string d) { return {Kind::TypeMismatch, std::move(d)}; }
  static DbError constraint(std::string d) { return {Kind::ConstraintViolation, std::move(d)}; }
  static DbError overflow(std::string d) { return {Kind::IntegerOverflow, std::move(d)}; }
  static DbError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static DbError conflict(std::string d) { return {Kind::TransactionConflict, std::move(d)}; }
  static DbError corruption(std::string d) { return {Kind::StorageCorruption, std::move(d)}; }
  static DbError unsupported(std::string d) { return {Kind::Unsupported, std::move(d)}; }
  static DbError encryption(std::string d) { return {Kind::Encryption, std::move(d)}; }
  // From an errno value: the detail is the system's description of it.
  static DbError io(int errnum);
  // An Io error with its own detail text in place of the system's.
  static DbError io(int errnum, std::string detail) {
    return DbError(Kind::Io, std::move(detail), errnum);
  }

  Kind kind() const { return kind_; }
  // The detail text (for Io: the system's description).
  const std::string& detail() const { return detail_; }
  // For Io: the errno value; 0 otherwise.
  int os_error() const { return errno_; }
  // Prefix followed by the detail, e.g. "Not found: Table 't' not found".
  std::string to_string() const;

  static std::string_view prefix(Kind k);

 private:
  DbError(Kind k, std::string d, int e = 0) : kind_(k), detail_(std::move(d)), errno_(e) {}
  Kind kind_;
  std::string detail_;
  int errno_;
};

template <typename T>
using DbResult = base::Result<T, DbError>;

}  // namespace db_engine
