// The family of a failure, as the `kind` property of every Error an export
// throws or a promise rejects with (beside its unchanged `code` and
// `message`), so that a caller tells a damaged store from a busy one
// without reading the text.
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
namespace vevod_engine {
struct CipherError;
}

namespace addon {

// Every kind in order, as X(Name): the enum and the names JavaScript sees
// are both made from this one list. index.d.ts (ErrorKind) and the README's
// table name the same kinds; test/error_kind.test.js reads all three.
#define ADDON_ERROR_KINDS(X)                                                \
  /* An argument of the wrong type, size or form (the Node-API conversion   \
     statuses among them), an id holding a lone surrogate. */               \
  X(InvalidArgument)                                                        \
  /* A store or Noise handle that is not open. */                           \
  X(InvalidHandle)                                                          \
  /* Node encoding and decoding: malformed bytes, limits, the JSON form. */ \
  X(Codec)                                                                  \
  /* The Noise state refuses the step (the handshake already finished, a    \
     frame too long). */                                                    \
  X(Noise)                                                                  \
  /* AES-GCM authentication failed: the message was not made with this      \
     key. */                                                                \
  X(AuthenticationFailed)                                                   \
  /* The cipher itself failed. */                                           \
  X(Crypto)                                                                 \
  /* The session store. */                                                  \
  X(AccountNotFound)                                                        \
  X(AccessDenied)                                                           \
  X(Serialization)                                                          \
  X(CacheExhausted)                                                         \
  X(WrongPassphrase)                                                        \
  X(StoreInUse)                                                             \
  /* The database (DbError's kinds). */                                     \
  X(Io)                                                                     \
  X(Corruption)                                                             \
  X(TransactionConflict)                                                    \
  X(ConstraintViolation)                                                    \
  X(NotFound)                                                               \
  X(Syntax)                                                                 \
  X(Semantic)                                                               \
  X(TypeMismatch)                                                           \
  X(IntegerOverflow)                                                        \
  X(Unsupported)                                                            \
  X(Encryption)                                                             \
  /* The runtime failed a call of the binding's own (creating a value,      \
     queueing work). Last: kind_name falls back to it. */                   \
  X(Internal)

#define ADDON_ERROR_KIND_ENUMERATOR(name) name,
enum class ErrorKind { ADDON_ERROR_KINDS(ADDON_ERROR_KIND_ENUMERATOR) };
#undef ADDON_ERROR_KIND_ENUMERATOR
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
// An error of the Noise state, the frame encoder or media encryption, by its
// code: InvalidArgument (a peer key or media key of the wrong size), Noise
// (the handshake finished, a frame too long), AuthenticationFailed (a
// message that does not authenticate), Crypto (any other failure of the
// primitives).
ErrorKind kind_of(const vevod_engine::CipherError& e);

}  // namespace addon
