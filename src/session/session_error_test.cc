/*
 * Pins the exact text of session errors and of the JSON built from accounts and metrics, so a
 * changed prefix, member name or member order fails here. Errors are made through the public
 * factories, and the JSON is compared as whole strings, not parsed.
 */
#include "session/session_error.h"

#include <gtest/gtest.h>

#include "session/session_json.h"

namespace session_engine {
namespace {

TEST(SessionError, Renderings) {
  struct Case {
    SessionError e;
    const char* text;
  } cases[] = {
      {SessionError::database(db_engine::DbError::conflict("No active transaction to COMMIT")),
       "Database error: Transaction conflict: No active transaction to COMMIT"},
      {SessionError::account_not_found("acct-1"), "Account not found: acct-1"},
      {SessionError::access_denied("tag mismatch"),
       "Access denied / cross-account isolation violation: tag mismatch"},
      {SessionError::serialization("Sealed record too short"),
       "Serialization error: Sealed record too short"},
      {SessionError::cache_exhausted(), "Cache capacity exhausted with dirty records"},
      {SessionError::wrong_passphrase(), "Wrong passphrase for this store"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  const auto db = SessionError::database(db_engine::DbError::not_found("x"));
  // ASSERT rather than EXPECT: the next line dereferences the pointer, so a null must end the test
  // here.
  ASSERT_NE(db.db_error(), nullptr);
  EXPECT_EQ(db.db_error()->kind(), db_engine::DbError::Kind::NotFound);
  EXPECT_EQ(SessionError::account_not_found("a").db_error(), nullptr);
}

TEST(SessionJson, AccountsAndMetricsInMemberOrder) {
  AccountMetadata a{"id\"1", "who\\\n\x01", "created", 1700000000123, 1700000000123};
  EXPECT_EQ(account_json(a),
            "{\"id\":\"id\\\"1\",\"account_identifier\":\"who\\\\\\n\\u0001\",\"status\":"
            "\"created\",\"created_at\":1700000000123,\"updated_at\":1700000000123}");
  EXPECT_EQ(accounts_json({}), "[]");
  // The two bytes are one UTF-8 character and must pass through unescaped.
  AccountMetadata b{"\xc3\xa9", "x", "created", 0, 0};
  EXPECT_EQ(accounts_json({b, b}),
            "[{\"id\":\"\xc3\xa9\",\"account_identifier\":\"x\",\"status\":\"created\","
            "\"created_at\":0,\"updated_at\":0},{\"id\":\"\xc3\xa9\",\"account_identifier\":\"x\","
            "\"status\":\"created\",\"created_at\":0,\"updated_at\":0}]");
  // db_writes is 2^64 - 1, which a signed or floating-point conversion would garble; nullopt
  // leaves round_trips out.
  SessionMetrics m{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18446744073709551615ull, std::nullopt};
  const std::string file_store =
      "{\"active_sessions\":1,\"loaded_sessions\":2,\"cached_signal_records\":3,"
      "\"cached_prekeys\":4,\"dirty_records\":5,\"cache_memory_bytes\":6,\"cache_hits\":7,"
      "\"cache_misses\":8,\"cache_evictions\":9,\"db_reads\":10,"
      "\"db_writes\":18446744073709551615}";
  EXPECT_EQ(metrics_json(m), file_store);
  // A server store's metrics end with its round trips.
  m.round_trips = 12;
  // Cutting the last character drops the closing brace, so the new member can follow db_writes.
  EXPECT_EQ(metrics_json(m), file_store.substr(0, file_store.size() - 1) + ",\"round_trips\":12}");
}

}  // namespace
}  // namespace session_engine
