/*
 * Builds the message for an error by switching on its kind.
 */
#include "session/session_error.h"

namespace session_engine {

std::string SessionError::to_string() const {
  switch (kind_) {
    case Kind::Database:
      // db_ holds a value here, because only the constructor taking a DbError sets this kind.
      return "Database error: " + db_->to_string();
    case Kind::AccountNotFound:
      return "Account not found: " + detail_;
    case Kind::AccessDenied:
      return "Access denied / cross-account isolation violation: " + detail_;
    case Kind::Serialization:
      return "Serialization error: " + detail_;
    case Kind::CacheExhausted:
      return "Cache capacity exhausted with dirty records";
    case Kind::WrongPassphrase:
      return "Wrong passphrase for this store";
  }
  return {};
}

}  // namespace session_engine
