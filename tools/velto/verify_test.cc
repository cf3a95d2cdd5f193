// velto verify and velto copy's lock, on stores in real files made by the
// session engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "session/session_engine.h"
#include "session/store_dir_testing.h"
#include "session/store_options.h"
#include "velto/cli.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using db_engine::Value;
using session_engine::SessionEngine;

base::Bytes B(const std::string& s) {
  return base::to_bytes(s);
}

// Each test starts from a closed, file-backed store holding three signal sessions and one device
// state, sealed under the passphrase "pass", and runs commands in-process through run_cli.
class VeltoStoreTest : public session_engine::StoreDirTest {
 protected:
  VeltoStoreTest() : StoreDirTest("velto_verify_test") {}
  void SetUp() override {
    StoreDirTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would carry on after a failed base.
    if (HasFatalFailure()) return;
    auto e = SessionEngine::open(session_engine::file_store_options(path_), "pass", {});
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE((*e)->create_session("a", "ident-a").ok());
    // One device state row carries two sealed values, which is why verify reports 1 rows but 2
    // sealed for device_state.
    ASSERT_TRUE(
        (*e)->save_device_state("a", "dev", 1, B(std::string(32, 'n')), B(std::string(32, 'i')))
            .ok());
    // The newline in the third peer id makes the damaged-record test exercise escaping in the
    // error text.
    for (const char* p : {"p0", "p1", "p\n2"})
      ASSERT_TRUE((*e)->put_signal_session("a", p, B("record")).ok());
    // The handle must be closed here, because velto copy refuses a store that is still open, even
    // in this process.
    ASSERT_TRUE((*e)->close().ok());
  }
  // The environment belongs to the whole process, so a passphrase left set would carry over into
  // later tests.
  void TearDown() override {
    ::unsetenv("VELTO_PASSPHRASE");
    StoreDirTest::TearDown();
  }
  int velto(std::vector<std::string> args, Output& o) { return run_cli(args, o); }
};

TEST_F(VeltoStoreTest, VerifyCountsASoundStoreAndRefusesAWrongPassphraseOnce) {
  ::setenv("VELTO_PASSPHRASE", "pass", 1);
  Output o;
  EXPECT_EQ(velto({"verify", path_}, o), 0) << o.err;
  EXPECT_EQ(o.out, "sealed records of " + path_ +
                       " (table: rows, sealed records, opened):\n"
                       "  signal_sessions 3 rows, 3 sealed, 3 opened\n"
                       "  device_state 1 rows, 2 sealed, 2 opened\n"
                       "  prekeys 0 rows, 0 sealed, 0 opened\n"
                       "every sealed record opens\n");
  EXPECT_EQ(o.err, "");

  ::setenv("VELTO_PASSPHRASE", "wrong", 1);
  // A fresh Output is needed because run_verify appends to out and err; reusing the first would
  // mix both runs' text.
  Output w;
  EXPECT_EQ(velto({"verify", path_}, w), 1);
  // The wrong-passphrase branch returns before the table header is written, so out stays empty.
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err,
            "velto verify: Wrong passphrase for this store: its key check does not open with it\n");
}

// A record whose sealed bytes were damaged is named (its peer id escaped),
// and only it.
TEST_F(VeltoStoreTest, VerifyNamesADamagedRecord) {
  {
    // Opening the database beneath the session engine gives access to the stored sealed bytes, so
    // they can be changed without being resealed.
    auto db = db_engine::VeltoDB::open(session_engine::file_store_options(path_));
    ASSERT_TRUE(db.ok());
    auto row =
        (*db)->execute("SELECT encrypted_session FROM signal_sessions WHERE peer_id = 'p\n2'");
    ASSERT_TRUE(row.ok() && row->rows.size() == 1);
    base::Bytes sealed = row->rows[0][0].as_blob();
    // XOR with a nonzero mask is certain to change the byte, whatever its value.
    sealed.back() ^= 0x80;  // the tag
    ASSERT_TRUE((*db)
                    ->execute_params("UPDATE signal_sessions SET encrypted_session = $1 WHERE "
                                     "peer_id = 'p\n2'",
                                     {Value::Blob(sealed)})
                    .ok());
    ASSERT_TRUE((*db)->checkpoint().ok());
  }
  ::setenv("VELTO_PASSPHRASE", "pass", 1);
  Output o;
  EXPECT_EQ(velto({"verify", path_}, o), 1);
  EXPECT_NE(o.out.find("  signal_sessions 3 rows, 3 sealed, 2 opened\n"), std::string::npos)
      << o.out;
  // The total of 5 is three sessions plus two device state values. The peer's newline appears as a
  // backslash and n, which keeps the report for each record on one line.
  EXPECT_EQ(o.err,
            "velto verify: signal_sessions: account \"a\", peer \"p\\n2\" (encrypted_session): "
            "fails authentication (Access denied / cross-account isolation violation: AES-GCM "
            "authentication failed)\n"
            "velto verify: 1 of 5 sealed records do not open\n");
}

// velto copy takes the source's lock: a store that a handle holds (in this
// process here: the lock belongs to each open of the file) is refused and
// nothing is copied; once it is closed the copy goes through.
TEST_F(VeltoStoreTest, CopyRefusesAStoreInUse) {
  const std::string dst = dir_ + "/copy.db";
  {
    auto held = SessionEngine::open(session_engine::file_store_options(path_), "pass", {});
    ASSERT_TRUE(held.ok());
    Output o;
    EXPECT_EQ(velto({"copy", path_, dst}, o), 2);
    EXPECT_NE(o.err.find("velto copy: refused: " + path_ + " is open in a process"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("sessionBackupAsync(handle, destination)"), std::string::npos);
    // A refused copy must not leave even an empty destination behind.
    EXPECT_FALSE(fs::exists(dst));
  }
  Output o;
  // The inner block has ended, so the held engine is destroyed and its lock released before this
  // second attempt.
  EXPECT_EQ(velto({"copy", path_, dst}, o), 0) << o.err;
  EXPECT_NE(o.out.find("  signal_sessions 3\n"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace velto
