#include "db/storage/file_env.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "db/storage/fault_file_env.h"

namespace db_engine {
namespace {

using base::Bytes;
using Op = FaultFileEnv::Op;
using Unsynced = FaultFileEnv::Unsynced;

Bytes B(std::string_view s) {
  return base::to_bytes(s);
}

// A new file whose directory entry is already durable.
std::unique_ptr<File> open_new(FileEnv& env, const std::string& path) {
  // The directory sync matters: without it a Drop crash would remove the file itself, and a test
  // could not tell lost bytes from a lost file.
  auto r = open_durable(env, path);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r->file) : nullptr;
}

std::string make_temp_dir() {
  // mkdtemp overwrites the six X in place, so this must be a writable array; the result points
  // into it and is copied into the returned string before the array dies.
  char tmpl[] = "/tmp/storage_test_XXXXXX";
  char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "";
}

TEST(ParentDir, Table) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"store.db", ""}, {"a/store.db", "a"}, {"/a/b/c", "/a/b"}, {"/store", "/"},
      {"a//b", "a"},    {"a/b/", "a"},       {"//x", "/"},
  };
  // For "a/b/" the trailing slash is skipped and the cut falls at index 1, giving "a". For "//x"
  // the last slash is at index 1, and collapsing the repeated one moves the cut to 0, which means
  // the root.
  for (const auto& c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

// Gives each test its own directory on the process-wide POSIX environment. Files held in a test's
// local variables are closed before TearDown removes the tree.
class PosixFileEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  FileEnv& env_ = FileEnv::posix();
};

TEST_F(PosixFileEnvTest, OpenCreatesOnceAndRoundTripsBytes) {
  std::string path = dir_ + "/f.bin";
  auto first = env_.open_file(path);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(first->created);
  File& f = *first->file;
  // The later part goes first, leaving a gap at 0..4 that the next write fills. This shows that
  // writes land at their offset instead of being appended: 4 + 5 bytes give length 9.
  ASSERT_TRUE(f.write_at(4, B("world")).ok());
  ASSERT_TRUE(f.write_at(0, B("helo")).ok());
  ASSERT_TRUE(f.sync_data().ok());
  ASSERT_TRUE(f.sync_all().ok());
  EXPECT_EQ(*f.length(), 9u);
  EXPECT_EQ(*f.read_all(), B("heloworld"));

  auto second = env_.open_file(path);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->created);
  Bytes buf(4);
  ASSERT_TRUE(second->file->read_exact(5, buf).ok());
  EXPECT_EQ(buf, B("orld"));
  // Reading past the end is short; read_exact reports it as Io.
  Bytes big(8);
  // Of the 9 bytes, 4 lie beyond offset 5, so a request for 8 comes back short.
  EXPECT_EQ(*second->file->read_at(5, big), 4u);
  auto r = second->file->read_exact(5, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DbError::Kind::Io);

  // Shortening through one File is visible through the other, since both refer to the same file.
  ASSERT_TRUE(f.truncate(3).ok());
  EXPECT_EQ(*second->file->read_all(), B("hel"));
  ASSERT_TRUE(env_.sync_dir(dir_).ok());
}

TEST_F(PosixFileEnvTest, MissingDirectoryIsIoWithTheSystemText) {
  auto r = env_.open_file(dir_ + "/missing/f.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory");
  EXPECT_EQ(r.error().os_error(), ENOENT);
}

TEST_F(PosixFileEnvTest, CreateDirsMakesAncestorsAndRefusesAFileInTheWay) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(env_.create_dirs(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(env_.create_dirs(deep).ok());  // existing: fine
  ASSERT_TRUE(env_.open_file(dir_ + "/a/file").ok());
  // A regular file stands where an ancestor directory is needed, hence ENOTDIR and not ENOENT.
  auto r = env_.create_dirs(dir_ + "/a/file/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_error(), ENOTDIR);
  EXPECT_TRUE(env_.exists(dir_ + "/a/file"));
  EXPECT_FALSE(env_.exists(dir_ + "/nope"));
}

// Store files hold account data and sealed secrets: a new one is for its
// owner alone, whatever the umask lets through; an existing file keeps its mode.
TEST_F(PosixFileEnvTest, NewFilesAreOwnerOnlyAndExistingFilesKeepTheirMode) {
  // With a umask of 077 even a request for 0666 would end up as 0600 and prove nothing, so the
  // mask is cleared. It belongs to the whole process and is restored before an assertion can leave
  // the test.
  mode_t old = umask(0);
  auto r = env_.open_file(dir_ + "/perm");
  umask(old);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->created);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/perm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 0640 differs from the creation mode, so an open that reset the mode would show.
  ASSERT_EQ(chmod((dir_ + "/perm").c_str(), 0640), 0);
  auto again = env_.open_file(dir_ + "/perm");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  ASSERT_EQ(stat((dir_ + "/perm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The lock belongs to one open of the file: a second open, in this process
// or on another thread, is refused until the first File is gone.
TEST_F(PosixFileEnvTest, OneFileHoldsTheLockUntilItIsDestroyed) {
  auto first = env_.open_file(dir_ + "/locked");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(*first->file->try_lock());
  EXPECT_TRUE(*first->file->try_lock());  // the holder may ask again

  auto second = env_.open_file(dir_ + "/locked");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second->file->try_lock());
  // Starts as true so that the expectation passes only if the thread really stored false; the
  // immediate join keeps the captured reference valid.
  bool on_thread = true;
  std::thread([&] {
    auto third = env_.open_file(dir_ + "/locked");
    on_thread = third.ok() && *third->file->try_lock();
  }).join();
  EXPECT_FALSE(on_thread);

  // The refused File stays usable: it gets the lock on a new try once the holder is destroyed.
  first->file.reset();
  EXPECT_TRUE(*second->file->try_lock());
}

// --- the fault-injecting environment ------------------------------------

TEST(FaultFileEnv, UnsyncedBytesAreDroppedOrKeptOrTornAtACrash) {
  struct Case {
    Unsynced mode;
    size_t torn;
    const char* after;
  } cases[] = {
      {Unsynced::Drop, 0, "synced"},
      {Unsynced::Keep, 0, "synced+one+two"},
      {Unsynced::TearLast, 2, "synced+one+t"},
      {Unsynced::TearLast, 0, "synced+one"},
      {Unsynced::TearLast, 100, "synced+one+two"},
  };
  // The synced image is 6 bytes, followed by two unsynced writes of 4 bytes each. Tearing at 2
  // keeps "+one" whole and "+t" of the last write; a length of 100 exceeds that write, so all of
  // it survives.
  for (const auto& c : cases) {
    FaultFileEnv env;
    auto f = open_new(env, "/f");
    ASSERT_TRUE(f->write_at(0, B("synced")).ok());
    ASSERT_TRUE(f->sync_data().ok());
    ASSERT_TRUE(f->write_at(6, B("+one")).ok());
    ASSERT_TRUE(f->write_at(10, B("+two")).ok());
    EXPECT_EQ(*env.contents("/f"), B("synced+one+two"));
    EXPECT_EQ(*env.durable_contents("/f"), B("synced"));
    env.crash(c.mode, c.torn);
    EXPECT_EQ(*env.contents("/f"), B(c.after)) << int(c.mode) << " " << c.torn;
    // The handle from before the crash belongs to a dead process.
    auto dead = f->length();
    ASSERT_FALSE(dead.ok());
    EXPECT_EQ(dead.error().os_error(), EIO);
  }
}

// Links at the path itself: open_file follows one to an existing file and
// fails at a link to nothing (rather than trying to create the file again and
// again); open_file_no_follow refuses every link with ELOOP and creates
// nothing. real_path follows a chain of links, relative ones from their own
// directory, and refuses a loop.
TEST_F(PosixFileEnvTest, LinksAtThePath) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/sub");
  ASSERT_NE(open_new(env_, dir_ + "/sub/real"), nullptr);
  fs::create_symlink("sub/real", dir_ + "/to_real");
  fs::create_symlink(dir_ + "/to_real", dir_ + "/to_link");
  fs::create_symlink("missing", dir_ + "/dangling");
  fs::create_symlink("loop_b", dir_ + "/loop_a");
  fs::create_symlink("loop_a", dir_ + "/loop_b");
  EXPECT_TRUE(env_.open_file(dir_ + "/to_link").ok());
  auto dangling = env_.open_file(dir_ + "/dangling");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().os_error(), ENOENT);
  for (const char* name : {"/to_real", "/to_link", "/dangling"}) {
    auto r = env_.open_file_no_follow(dir_ + name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().os_error(), ELOOP) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  EXPECT_TRUE(env_.open_file_no_follow(dir_ + "/sub/real").ok());

  EXPECT_EQ(*env_.real_path(dir_ + "/to_link"), dir_ + "/sub/real");
  EXPECT_EQ(*env_.real_path(dir_ + "/dangling"), dir_ + "/missing");
  EXPECT_EQ(*env_.real_path(dir_ + "/sub/real"), dir_ + "/sub/real");
  EXPECT_EQ(*env_.real_path(dir_ + "/not_there"), dir_ + "/not_there");
  auto loop = env_.real_path(dir_ + "/loop_a");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().os_error(), ELOOP);
}

TEST(FaultFileEnv, UnsyncedTruncateIsUndoneAndSyncedOneKept) {
  FaultFileEnv env;
  auto f = open_new(env, "/f");
  ASSERT_TRUE(f->write_at(0, B("abcdef")).ok());
  ASSERT_TRUE(f->sync_all().ok());
  // Readers now see "abZ", but neither the cut nor the write was synced, so Drop brings back all
  // six bytes.
  ASSERT_TRUE(f->truncate(2).ok());
  ASSERT_TRUE(f->write_at(2, B("Z")).ok());
  env.crash(Unsynced::Drop);
  EXPECT_EQ(*env.contents("/f"), B("abcdef"));
  auto g = env.open_file("/f");
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->file->truncate(2).ok());
  ASSERT_TRUE(g->file->write_at(2, B("Z")).ok());
  env.crash(Unsynced::TearLast, 0);  // truncate survives, the write does not
  EXPECT_EQ(*env.contents("/f"), B("ab"));
}

// A power loss that keeps some unsynced pages and loses others: each page
// ends as readers saw it or as the disk had it, whatever order it was
// written in; the file's growth survives as zeros only with `grow`; a
// truncation reaches the disk in its order; a copy is the same state and
// independent of the original.
TEST(FaultFileEnv, CrashKeepingSomePagesKeepsExactlyThose) {
  constexpr uint64_t P = FaultFileEnv::kCachePage;
  FaultFileEnv env;
  auto f = open_new(env, "/f");
  ASSERT_TRUE(f->write_at(0, Bytes(P + 10, 'a')).ok());  // page 0 and part of 1, synced
  ASSERT_TRUE(f->sync_data().ok());
  ASSERT_TRUE(f->write_at(P + 5, Bytes(2 * P, 'b')).ok());  // pages 1..3, one write
  ASSERT_TRUE(f->write_at(10, Bytes(3, 'c')).ok());         // page 0, later
  std::vector<FaultFileEnv::UnsyncedPage> want = {{"/f", 0}, {"/f", 1}, {"/f", 2}, {"/f", 3}};
  EXPECT_EQ(env.unsynced_pages(), want);

  auto only = [](std::set<uint64_t> pages) {
    return [pages](const std::string&, uint64_t p) { return pages.count(p) > 0; };
  };
  // The image the disk ends with: synced bytes, the kept pages' bytes now.
  Bytes now = *env.contents("/f");
  auto expect = [&](std::set<uint64_t> kept, bool grow) {
    Bytes img = *env.durable_contents("/f");
    img.resize(now.size(), 0);
    for (uint64_t p = 0; p * P < now.size(); ++p) {
      if (!kept.count(p)) continue;
      const size_t end = std::min<size_t>(now.size(), (p + 1) * P);
      std::copy(now.begin() + ptrdiff_t(p * P), now.begin() + ptrdiff_t(end),
                img.begin() + ptrdiff_t(p * P));
    }
    if (!grow) {
      size_t len = P + 10;
      for (uint64_t p : kept)
        len = std::max<size_t>(len, std::min<size_t>(now.size(), (p + 1) * P));
      img.resize(len);
    }
    return img;
  };
  struct Case {
    std::set<uint64_t> kept;
    bool grow;
  } cases[] = {{{3}, true}, {{3}, false}, {{0, 2}, true},       {{0, 2}, false},
               {{}, true},  {{}, false},  {{0, 1, 2, 3}, false}};
  for (const Case& c : cases) {
    auto state = env.copy();
    state->crash_keeping(only(c.kept), c.grow);
    EXPECT_EQ(*state->contents("/f"), expect(c.kept, c.grow))
        << "kept " << c.kept.size() << " grow " << c.grow;
    EXPECT_TRUE(state->unsynced_pages().empty());
  }
  EXPECT_EQ(*env.contents("/f"), now);  // the original is untouched by its copies
  EXPECT_EQ(expect({}, true).size(), now.size());
  EXPECT_EQ(expect({}, true)[3 * P], 0);  // lost growth reads as zeros

  // A truncation reaches the disk before the writes after it.
  ASSERT_TRUE(f->truncate(4).ok());
  ASSERT_TRUE(f->write_at(4, B("xy")).ok());
  env.crash_keeping(only({}), true);
  EXPECT_EQ(*env.contents("/f"), Bytes({'a', 'a', 'a', 'a', 0, 0}));
}

TEST(FaultFileEnv, ANewFileSurvivesACrashOnlyAfterItsDirectoryIsSynced) {
  FaultFileEnv env;
  ASSERT_TRUE(env.create_dirs("/d").ok());
  ASSERT_TRUE(env.create_dirs("/e").ok());
  auto plain = env.open_file("/e/plain");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->created);
  ASSERT_TRUE(plain->file->write_at(0, B("x")).ok());
  ASSERT_TRUE(plain->file->sync_all().ok());
  // The two files have different parents on purpose: syncing "/d" must not make the entry in "/e"
  // durable. The plain file vanishes although its bytes were fully synced.
  auto durable = open_durable(env, "/d/durable");
  ASSERT_TRUE(durable.ok());
  EXPECT_EQ(env.calls(Op::SyncDir), 1u);
  env.crash(Unsynced::Drop);
  EXPECT_FALSE(env.exists("/e/plain"));
  EXPECT_TRUE(env.exists("/d/durable"));
  EXPECT_EQ(env.files(), std::vector<std::string>{"/d/durable"});
}

TEST(FaultFileEnv, OpenNeedsTheParentDirectory) {
  FaultFileEnv env;
  auto r = env.open_file("/no/such/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_error(), ENOENT);
  ASSERT_TRUE(env.create_dirs("/no/such").ok());
  EXPECT_TRUE(env.exists("/no"));
  EXPECT_TRUE(env.open_file("/no/such/file").ok());
  EXPECT_TRUE(env.open_file("relative").ok());  // the current directory always exists
  auto over = env.create_dirs("/no/such/file/x");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().os_error(), ENOTDIR);
}

TEST(FaultFileEnv, CrashAfterHaltsAtTheNextMutationUntilTheCrash) {
  FaultFileEnv env;
  auto f = open_new(env, "/f");
  // Opening the new file already made mutating calls, so the later count is taken relative to this
  // value.
  uint64_t base = env.mutations();
  // The write and the sync use up the limit of 2 without halting; the halt comes with the third
  // mutation, which is refused and not counted.
  env.crash_after(2);
  ASSERT_TRUE(f->write_at(0, B("a")).ok());
  ASSERT_TRUE(f->sync_data().ok());
  EXPECT_FALSE(env.halted());
  auto third = f->write_at(1, B("b"));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().os_error(), EIO);
  EXPECT_TRUE(env.halted());
  // Everything fails now, reads included.
  EXPECT_FALSE(f->length().ok());
  EXPECT_FALSE(env.open_file("/f").ok());
  EXPECT_EQ(env.mutations(), base + 2);
  env.crash(Unsynced::Keep);
  EXPECT_FALSE(env.halted());
  EXPECT_EQ(*env.contents("/f"), B("a"));
  auto again = env.open_file("/f");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->file->write_at(1, B("b")).ok());  // the limit is gone
}

TEST(FaultFileEnv, InjectedErrorsHitTheChosenCallOnly) {
  FaultFileEnv env;
  auto f = open_new(env, "/f");
  // Counting starts here: the first write passes, the second gets ENOSPC, and the third passes
  // because the failure is not sticky.
  env.fail(Op::Write, 2, ENOSPC);
  EXPECT_TRUE(f->write_at(0, B("1")).ok());
  auto second = f->write_at(1, B("2"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "I/O error: No space left on device");
  EXPECT_TRUE(f->write_at(1, B("3")).ok());
  EXPECT_EQ(*env.contents("/f"), B("13"));  // the failed write had no effect

  env.fail(Op::SyncData, 1, EIO, /*sticky=*/true);
  EXPECT_FALSE(f->sync_data().ok());
  EXPECT_FALSE(f->sync_data().ok());
  // Failures are tied to one operation, so the sticky SyncData error leaves sync_all working.
  EXPECT_TRUE(f->sync_all().ok());
  env.clear_failures();
  EXPECT_TRUE(f->sync_data().ok());
  // Failed calls count too: one refused write among three, and two refused syncs before the one
  // that succeeds.
  EXPECT_EQ(env.calls(Op::Write), 3u);
  EXPECT_EQ(env.calls(Op::SyncData), 3u);
}

TEST(FaultFileEnv, PutFileIsDurable) {
  FaultFileEnv env;
  env.put_file("/x/y/z", B("data"));
  EXPECT_TRUE(env.exists("/x/y"));
  // Nothing was synced by the test itself, so surviving a Drop crash shows that put_file made both
  // the bytes and the entry durable.
  env.crash(Unsynced::Drop);
  EXPECT_EQ(*env.contents("/x/y/z"), B("data"));
  EXPECT_FALSE(env.contents("/x/nothing").has_value());
}

}  // namespace
}  // namespace db_engine
