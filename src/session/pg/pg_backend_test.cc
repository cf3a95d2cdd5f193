// The parts of the server store that need no server: what names a server,
// the account lock key, and the server's schema text. The behaviour against
// a real server is tested from JavaScript (test/session_pg.test.js).
#include "session/pg/pg_backend.h"

#include <gtest/gtest.h>

#include <set>

#include "session/session_sql_pg.h"

namespace session_engine::pg {
namespace {

TEST(PgBackend, ServerUrlsAreTheTwoUriSchemesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"postgresql://u@h/db", true},
      {"postgres://h:5432/db", true},
      {"postgresql:///db?host=/tmp", true},
      {"/var/store.db", false},
      {"store.db", false},
      {"postgresql:/x", false},
      {"POSTGRESQL://h/db", false},
      {"host=/tmp dbname=x", false},
      {"", false},
  };
  for (const auto& [text, server] : cases) EXPECT_EQ(is_server_url(text), server) << text;
}

TEST(PgBackend, AccountLockKeyIsTheFirstEightBytesOfTheLabelledDigest) {
  // SHA-256("session-store-account:a") begins fff62d16ced1f606; the key is
  // those eight bytes big-endian, as a signed number.
  EXPECT_EQ(account_lock_key("a"), -2765173784709626);
  std::set<int64_t> keys;
  for (int i = 0; i < 1000; ++i) keys.insert(account_lock_key("acct-" + std::to_string(i)));
  EXPECT_EQ(keys.size(), 1000u);
  EXPECT_NE(account_lock_key(""), account_lock_key("a"));
  // Both signs occur: the top bit of the digest is the sign bit.
  bool neg = false, pos = false;
  for (int64_t k : keys) (k < 0 ? neg : pos) = true;
  EXPECT_TRUE(neg && pos);
}

TEST(PgBackend, ServerSchemaIsTheEmbeddedOneWithByteaForBlob) {
  const std::string pg = sql::pg::schema();
  EXPECT_EQ(pg.find("BLOB"), std::string::npos);
  std::string back = pg;
  for (size_t at = back.find(" BYTEA "); at != std::string::npos; at = back.find(" BYTEA "))
    back.replace(at, 7, " BLOB ");
  EXPECT_EQ(back, std::string(sql::kSchema));
  size_t blobs = 0;
  for (size_t at = pg.find(" BYTEA "); at != std::string::npos; at = pg.find(" BYTEA ", at + 1))
    ++blobs;
  EXPECT_EQ(blobs, 8u);  // two device keys, and one sealed column in each of six tables
}

}  // namespace
}  // namespace session_engine::pg
