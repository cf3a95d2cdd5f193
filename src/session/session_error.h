// SessionError: the error of every session-store operation. Six kinds, each
// rendered as a fixed prefix followed by its detail; a database failure keeps
// the DbError inside and shows its own rendering after the prefix.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "db/common/db_error.h"

namespace session_engine {

class SessionError {
 public:
  enum class Kind {
    Database,
    AccountNotFound,
    AccessDenied,
    Serialization,
    CacheExhausted,
    WrongPassphrase
  };

  static SessionError database(db_engine::DbError e) { return SessionError(std::move(e)); }
  static SessionError account_not_found(std::string account_id) {
    return SessionError(Kind::AccountNotFound, std::move(account_id));
  }
  static SessionError access_denied(std::string text) {
    return SessionError(Kind::AccessDenied, std::move(text));
  }
  static SessionError serialization(std::string text) {
    return SessionError(Kind::Serialization, std::move(text));
  }
  static SessionError cache_exhausted() { return SessionError(Kind::CacheExhausted, ""); }
  static SessionError wrong_passphrase() { return SessionError(Kind::WrongPassphrase, ""); }

  Kind kind() const { return kind_; }
  // The account id, the text, or "" (Database: see db_error()).
  const std::string& detail() const { return detail_; }
  // The database error inside a Database error; nullptr for the other kinds.
  const db_engine::DbError* db_error() const { return db_ ? &*db_ : nullptr; }

  // "Database error: " + the DbError's rendering, "Account not found: " + id,
  // "Access denied / cross-account isolation violation: " + text,
  // "Serialization error: " + text, "Cache capacity exhausted with dirty records",
  // "Wrong passphrase for this store".
  std::string to_string() const;

 private:
  explicit SessionError(db_engine::DbError e) : kind_(Kind::Database), db_(std::move(e)) {}
  SessionError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}

  Kind kind_;
  std::string detail_;
  std::optional<db_engine::DbError> db_;
};

template <typename T>
using SessionResult = base::Result<T, SessionError>;

}  // namespace session_engine
