// The parts of the server store that need no server: what names a server,
// the redaction of passwords in messages, and the server's schema text. The behaviour against
// a real server is tested from JavaScript (test/session_pg.test.js).
#include "session/pg/pg_backend.h"

#include <gtest/gtest.h>

#include <set>

#include "session/pg/pg_sql.h"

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

TEST(PgBackend, PasswordsOfConnectionStringsAreRedacted) {
  const std::pair<const char*, const char*> cases[] = {
      {"could not parse postgresql://app:s3cret@db.internal:5432/x",
       "could not parse postgresql://app:***@db.internal:5432/x"},
      {"postgres://u:p%40ss@h1,h2/db?sslmode=require", "postgres://u:***@h1,h2/db?sslmode=require"},
      {"\"postgresql://u:pw@/db\" is bad", "\"postgresql://u:***@/db\" is bad"},
      {"invalid: postgresql:///db?host=/tmp&password=hunter2&port=5",
       "invalid: postgresql:///db?host=/tmp&password=***&port=5"},
      {"host=h PASSWORD=abc dbname=x", "host=h PASSWORD=*** dbname=x"},
      // No password: nothing changes (a user without one, an @ in a path).
      {"postgresql://app@db/x", "postgresql://app@db/x"},
      {"postgresql:///x?host=/run/a@b", "postgresql:///x?host=/run/a@b"},
      {"role \"app\" does not exist", "role \"app\" does not exist"},
      {"password= (empty)", "password= (empty)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_passwords(in), out) << in;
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
