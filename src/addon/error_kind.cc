/*
 * Sorts failures from four sources, namely Node-API statuses, database errors, session errors and
 * cipher errors, into one ErrorKind, and turns a kind into its name. Each source has its own
 * switch, and the session one passes a wrapped database error on to the database one, so both give
 * the same answer. The functions keep no state, and a value that matches no case comes out as
 * Internal.
 */
#include "addon/error_kind.h"

#include <cerrno>
#include <iterator>

#include "db/common/db_error.h"
#include "session/session_error.h"
#include "vevod/cipher_error.h"

namespace addon {

namespace {

#define ADDON_ERROR_KIND_NAME(name) #name,
// Made from the list that also makes the enum, so a kind's integer value is its index here:
// InvalidArgument is 0 and finds kNames[0].
constexpr std::string_view kNames[] = {ADDON_ERROR_KINDS(ADDON_ERROR_KIND_NAME)};
#undef ADDON_ERROR_KIND_NAME
// The count is Internal + 1, so a kind listed after Internal would make the table longer than the
// count and kind_name would call it "Internal".
static_assert(std::size(kNames) == kErrorKindCount, "Internal must stay the last kind");

}  // namespace

std::string_view kind_name(ErrorKind k) {
  const int i = static_cast<int>(k);
  // The range check comes before the lookup because an enum can hold a cast integer: -1 or
  // kErrorKindCount gives "Internal" instead of a read outside the table.
  return i >= 0 && i < kErrorKindCount ? kNames[i] : kNames[kErrorKindCount - 1];
}

ErrorKind kind_of_status(napi_status s) {
  switch (s) {
    case napi_invalid_arg:
    case napi_object_expected:
    case napi_string_expected:
    case napi_name_expected:
    case napi_function_expected:
    case napi_number_expected:
    case napi_boolean_expected:
    case napi_array_expected:
    case napi_bigint_expected:
    case napi_date_expected:
    case napi_arraybuffer_expected:
    case napi_detachable_arraybuffer_expected:
      return ErrorKind::InvalidArgument;
    default:
      return ErrorKind::Internal;
  }
}

ErrorKind kind_of(const db_engine::DbError& e) {
  using K = db_engine::DbError::Kind;
  switch (e.kind()) {
    case K::Syntax:
      return ErrorKind::Syntax;
    case K::Semantic:
      return ErrorKind::Semantic;
    case K::TypeMismatch:
      return ErrorKind::TypeMismatch;
    case K::ConstraintViolation:
      return ErrorKind::ConstraintViolation;
    case K::IntegerOverflow:
      return ErrorKind::IntegerOverflow;
    case K::NotFound:
      return ErrorKind::NotFound;
    case K::TransactionConflict:
      return ErrorKind::TransactionConflict;
    case K::StorageCorruption:
      return ErrorKind::Corruption;
    case K::Unsupported:
      return ErrorKind::Unsupported;
    case K::Encryption:
      return ErrorKind::Encryption;
    case K::Io:
      // The pager's lock on a store open in another handle.
      return e.os_error() == EWOULDBLOCK ? ErrorKind::StoreInUse : ErrorKind::Io;
  }
  // Reached only by a value without a case above; with no default label, compilers that check enum
  // switches can report a new Kind left out.
  return ErrorKind::Internal;
}

ErrorKind kind_of(const session_engine::SessionError& e) {
  using K = session_engine::SessionError::Kind;
  switch (e.kind()) {
    case K::Database:
      // The pointer is tested first, so a Database error that carries no database error becomes
      // Internal.
      return e.db_error() ? kind_of(*e.db_error()) : ErrorKind::Internal;
    case K::AccountNotFound:
      return ErrorKind::AccountNotFound;
    case K::AccessDenied:
      return ErrorKind::AccessDenied;
    case K::Serialization:
      return ErrorKind::Serialization;
    case K::CacheExhausted:
      return ErrorKind::CacheExhausted;
    case K::WrongPassphrase:
      return ErrorKind::WrongPassphrase;
  }
  return ErrorKind::Internal;
}

ErrorKind kind_of(const vevod_engine::CipherError& e) {
  using C = vevod_engine::CipherError::Code;
  switch (e.code) {
    case C::InvalidPeerKey:
    case C::MediaKeySize:
      return ErrorKind::InvalidArgument;
    case C::HandshakeFinished:
    case C::FrameTooLong:
      return ErrorKind::Noise;
    case C::Crypto:
      // The inner crypto code matters only under Code::Crypto, where a failed authentication is
      // told apart from the other failures.
      return e.crypto == vevod_engine::crypto::CryptoError::Code::AuthenticationFailed
                 ? ErrorKind::AuthenticationFailed
                 : ErrorKind::Crypto;
  }
  return ErrorKind::Internal;
}

}  // namespace addon
