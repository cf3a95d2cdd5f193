/*
 * Checks the exact text of one error of each kind, built through the named factories, and that an
 * Io error keeps its kind and errno value.
 */
#include "db/common/db_error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace db_engine {
namespace {

TEST(DbError, Renderings) {
  // The expected texts are written out in full instead of being built from prefix(), so a changed
  // prefix fails here. The ENOENT row depends on the C library's untranslated message.
  struct Case {
    DbError e;
    const char* text;
  } cases[] = {
      {DbError::not_found("Savepoint 's' not found"), "Not found: Savepoint 's' not found"},
      {DbError::syntax("Unterminated string literal"),
       "SQL syntax error: Unterminated string literal"},
      {DbError::conflict("No active transaction to COMMIT"),
       "Transaction conflict: No active transaction to COMMIT"},
      {DbError::semantic("Division by zero"), "Semantic error: Division by zero"},
      {DbError::type_mismatch("x"), "Type mismatch: x"},
      {DbError::constraint("x"), "Constraint violation: x"},
      {DbError::overflow("x"), "Integer overflow: x"},
      {DbError::corruption("x"), "Storage corruption: x"},
      {DbError::unsupported("x"), "Unsupported SQL feature: x"},
      {DbError::encryption("x"), "Encryption error: x"},
      {DbError::io(ENOENT), "I/O error: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  EXPECT_EQ(DbError::io(ENOSPC).kind(), DbError::Kind::Io);
  EXPECT_EQ(DbError::io(ENOSPC).os_error(), ENOSPC);
}

}  // namespace
}  // namespace db_engine
