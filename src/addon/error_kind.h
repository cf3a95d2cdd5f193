// The family of a failure, as the `kind` property of every Error an export
// throws or a promise rejects with (beside its unchanged `code` and
// `message`), so that a caller tells a damaged store from a busy one
// without reading the text. index.d.ts (ErrorKind) and the README list the
// same names.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include <string_view>

namespace db_engine {
class DbError;
}
namespace session_engine {
class SessionError;
}

namespace addon {

enum class ErrorKind {
  // An argument of the wrong type, size or form (the Node-API conversion
  // statuses among them), an id holding a lone surrogate.
  InvalidArgument,
  // A store or Noise handle that is not open.
  InvalidHandle,
  // Node encoding and decoding: malformed bytes, limits, the JSON form.
  Codec,
  // The Noise state refuses the step (the handshake already finished, a
  // frame too long).
  Noise,
  // AES-GCM authentication failed: the message was not made with this key.
  AuthenticationFailed,
  // The cipher itself failed.
  Crypto,
  // The session store.
  AccountNotFound,
  AccessDenied,
  Serialization,
  CacheExhausted,
  WrongPassphrase,
  StoreInUse,
  // The database (DbError's kinds).
  Io,
  Corruption,
  TransactionConflict,
  ConstraintViolation,
  NotFound,
  Syntax,
  Semantic,
  TypeMismatch,
  IntegerOverflow,
  Unsupported,
  Encryption,
  // The runtime failed a call of the binding's own (creating a value,
  // queueing work).
  Internal,
};
inline constexpr int kErrorKindCount = static_cast<int>(ErrorKind::Internal) + 1;

// The name JavaScript sees ("InvalidArgument", ...).
std::string_view kind_name(ErrorKind k);

// A Node-API status: InvalidArgument for the statuses of a value of the
// wrong type (InvalidArg and the ...Expected ones), Internal for the rest.
ErrorKind kind_of_status(napi_status s);
// A database error: its kind, Io with EWOULDBLOCK (the store's lock held
// elsewhere) as StoreInUse, StorageCorruption as Corruption.
ErrorKind kind_of(const db_engine::DbError& e);
// A session error: its kind; a database error inside, the database's.
ErrorKind kind_of(const session_engine::SessionError& e);
// A plain-text error of the Noise state, the frame encoder or the ciphers
// (they name their failures by fixed texts): AuthenticationFailed, Crypto,
// InvalidArgument (a peer key of the wrong size, a bad key) or Noise.
ErrorKind kind_of_noise_text(std::string_view text);
// A plain-text error of media encryption: InvalidArgument for the key's
// size, Crypto otherwise.
ErrorKind kind_of_media_text(std::string_view text);

}  // namespace addon
