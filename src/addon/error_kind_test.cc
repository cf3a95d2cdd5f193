/*
 * Checks the mapping of failures to kinds and of kinds to names. Database and cipher errors run
 * through tables that pair an error with the kind it must give, while session errors and Node-API
 * statuses are checked directly. The errors are built in memory through their own factories and
 * constructors, so no store, cipher or JavaScript runtime has to be running.
 */
#include "addon/error_kind.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "db/common/db_error.h"
#include "session/session_error.h"
#include "vevod/cipher_error.h"

namespace addon {
namespace {

using db_engine::DbError;
using session_engine::SessionError;

// Walks the kinds by integer value, which works because the enumerators run from 0 to
// kErrorKindCount - 1 without gaps.
TEST(ErrorKind, NamesAreDistinctAndSpellTheirKind) {
  std::set<std::string_view> seen;
  for (int i = 0; i < kErrorKindCount; ++i) {
    const std::string_view n = kind_name(static_cast<ErrorKind>(i));
    EXPECT_FALSE(n.empty());
    // insert reports false for a name already seen, so a repeated entry in the name table fails
    // here and prints the name.
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
  // Spelled-out names at the start, inside and at the end of the table would show a shift between
  // enum and names, which the loop above can't see.
  EXPECT_EQ(kind_name(ErrorKind::InvalidArgument), "InvalidArgument");
  EXPECT_EQ(kind_name(ErrorKind::StoreInUse), "StoreInUse");
  EXPECT_EQ(kind_name(ErrorKind::Internal), "Internal");
}

// The two Io rows differ in their errno: ENOSPC stays Io, while EWOULDBLOCK must become
// StoreInUse. Each row is checked bare and wrapped, so the session overload has to pass the errno
// through as well.
TEST(ErrorKind, DatabaseErrorsByTheirKind) {
  const struct {
    DbError error;
    ErrorKind want;
  } cases[] = {
      {DbError::syntax("x"), ErrorKind::Syntax},
      {DbError::semantic("x"), ErrorKind::Semantic},
      {DbError::type_mismatch("x"), ErrorKind::TypeMismatch},
      {DbError::constraint("x"), ErrorKind::ConstraintViolation},
      {DbError::overflow("x"), ErrorKind::IntegerOverflow},
      {DbError::not_found("x"), ErrorKind::NotFound},
      {DbError::conflict("x"), ErrorKind::TransactionConflict},
      {DbError::corruption("x"), ErrorKind::Corruption},
      {DbError::unsupported("x"), ErrorKind::Unsupported},
      {DbError::encryption("x"), ErrorKind::Encryption},
      {DbError::io(ENOSPC), ErrorKind::Io},
      {DbError::io(EWOULDBLOCK, "Store in use: p"), ErrorKind::StoreInUse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(c.error), c.want) << c.error.to_string();
    // Wrapped in a session error, the database's kind shows through.
    EXPECT_EQ(kind_of(SessionError::database(c.error)), c.want) << c.error.to_string();
  }
}

// Covers the session kinds that hold no database error; the Database kind is checked by the
// wrapped errors in the test above.
TEST(ErrorKind, SessionErrorsByTheirKind) {
  EXPECT_EQ(kind_of(SessionError::account_not_found("a")), ErrorKind::AccountNotFound);
  EXPECT_EQ(kind_of(SessionError::access_denied("t")), ErrorKind::AccessDenied);
  EXPECT_EQ(kind_of(SessionError::serialization("t")), ErrorKind::Serialization);
  EXPECT_EQ(kind_of(SessionError::cache_exhausted()), ErrorKind::CacheExhausted);
  EXPECT_EQ(kind_of(SessionError::wrong_passphrase()), ErrorKind::WrongPassphrase);
}

TEST(ErrorKind, StatusesOfAWrongValueAreInvalidArguments) {
  for (napi_status s : {napi_invalid_arg, napi_object_expected, napi_string_expected,
                        napi_number_expected, napi_boolean_expected, napi_array_expected})
    EXPECT_EQ(kind_of_status(s), ErrorKind::InvalidArgument) << s;
  // These statuses have no case of their own in kind_of_status and reach its default branch.
  for (napi_status s : {napi_generic_failure, napi_pending_exception, napi_queue_full})
    EXPECT_EQ(kind_of_status(s), ErrorKind::Internal) << s;
}

// Rows that start from a CryptoError convert to CipherError implicitly and must arrive with
// Code::Crypto, since that branch alone looks at the inner code. Of them, AuthenticationFailed has
// its own kind, and the other three share Crypto.
TEST(ErrorKind, CipherErrorsByTheirCodes) {
  using vevod_engine::CipherError;
  using C = CipherError::Code;
  using Crypto = vevod_engine::crypto::CryptoError;
  const struct {
    CipherError error;
    ErrorKind want;
    std::string_view message;
  } cases[] = {
      {Crypto{Crypto::Code::AuthenticationFailed}, ErrorKind::AuthenticationFailed,
       "AES-GCM authentication failed"},
      {CipherError(C::InvalidPeerKey), ErrorKind::InvalidArgument, "Invalid 32-byte peer key"},
      {CipherError(C::MediaKeySize), ErrorKind::InvalidArgument, "mediaKey must be 32 bytes"},
      {CipherError(C::HandshakeFinished), ErrorKind::Noise, "Noise handshake already finished"},
      {CipherError(C::FrameTooLong), ErrorKind::Noise, "Noise frame exceeds 3-byte length limit"},
      {Crypto{Crypto::Code::CipherFailure}, ErrorKind::Crypto, "AES-256-GCM operation failed"},
      {Crypto{Crypto::Code::KeySize}, ErrorKind::Crypto, "AES-256-GCM key must be 32 bytes"},
      {Crypto{Crypto::Code::HkdfLength}, ErrorKind::Crypto, "Invalid HKDF output length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(c.error), c.want) << c.message;
    // The kind is chosen from the codes and not from the text, so the wording is compared
    // separately; a changed message fails here even when the kind is still right.
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace addon
