/*
 * Exercises BufferPool over a Pager whose file lives in FaultFileEnv, which counts calls, fails
 * them on request and simulates crashes. The tests build a page file with make_pager, change pages
 * through the pool, and compare what the pool holds with what the file holds. Reads made directly
 * through the Pager bypass the pool, so they show whether a change has been written back. Call
 * counts are compared before and after the step under test, so calls made during setup do not
 * matter.
 */
#include "db/storage/buffer_pool.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "db/storage/fault_file_env.h"

namespace db_engine {
namespace {

using Op = FaultFileEnv::Op;

constexpr size_t kPs = 256;

// A page file with `pages` pages (header included) in `env` at /s.db.
Pager make_pager(FaultFileEnv& env, uint64_t pages) {
  auto pager = Pager::open(env, "/s.db", kPs);
  EXPECT_TRUE(pager.ok());
  while (pager->page_count() < pages) EXPECT_TRUE(pager->allocate_page().ok());
  return std::move(pager).value();
}

// Fills the payload of a fetched page with `fill` and unpins it dirty.
void modify(BufferPool& pool, Pager& pager, uint64_t id, uint8_t fill) {
  // The fetch pins the page, which keeps the pointer valid until the unpin below.
  auto page = pool.fetch_page(pager, id, false);
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  // The first 16 bytes keep their values; only the bytes after them take the fill.
  std::fill((*page)->data.begin() + 16, (*page)->data.end(), fill);
  pool.unpin_page(id, true);
}

// Byte 100 lies in the range that modify() fills, so it stands for the whole fill. The fallback
// 0xEE differs from every fill used in these tests, so a failed read cannot pass for a match.
uint8_t on_disk_fill(Pager& pager, uint64_t id) {
  auto page = pager.read_page(id);  // verified: the write-back was stamped
  EXPECT_TRUE(page.ok()) << page.error().to_string();
  return page.ok() ? page->data[100] : 0xEE;
}

TEST(BufferPool, EvictsTheLeastRecentlyUsedPageAndWritesItBack) {
  FaultFileEnv env;
  Pager pager = make_pager(env, 6);
  BufferPool pool(4);
  // Page 1 becomes both dirty and the oldest entry; pages 2 to 4 then bring the pool to its
  // capacity of 4.
  modify(pool, pager, 1, 0x11);
  for (uint64_t id = 2; id <= 4; ++id) {
    ASSERT_TRUE(pool.fetch_page(pager, id, false).ok());
    pool.unpin_page(id, false);
  }
  EXPECT_EQ(on_disk_fill(pager, 1), 0);  // not written yet
  // Taken just before the fifth page comes in, so the difference is the cost of that one eviction.
  uint64_t writes = env.calls(Op::Write);
  ASSERT_TRUE(pool.fetch_page(pager, 5, false).ok());
  EXPECT_EQ(pool.cached(1), nullptr);
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_EQ(env.calls(Op::Write), writes + 1);
  EXPECT_EQ(on_disk_fill(pager, 1), 0x11);
  EXPECT_EQ(pool.lru_order(), (std::vector<uint64_t>{2, 3, 4, 5}));
}

TEST(BufferPool, RecencyFollowsFetches) {
  FaultFileEnv env;
  Pager pager = make_pager(env, 6);
  BufferPool pool(4);
  // The second fetch of 1 is a hit and moves it to the back, leaving 2, 3, 4, 1. Fetching 5 then
  // evicts 2, and touch(3) turns 3, 4, 1, 5 into 4, 1, 5, 3.
  for (uint64_t id : {1, 2, 3, 4, 1}) {
    ASSERT_TRUE(pool.fetch_page(pager, id, false).ok());
    pool.unpin_page(id, false);
  }
  ASSERT_TRUE(pool.fetch_page(pager, 5, false).ok());
  EXPECT_NE(pool.cached(1), nullptr);
  EXPECT_EQ(pool.cached(2), nullptr);
  pool.touch(3);
  EXPECT_EQ(pool.lru_order(), (std::vector<uint64_t>{4, 1, 5, 3}));
}

TEST(BufferPool, PinnedPagesAreNeverEvicted) {
  FaultFileEnv env;
  Pager pager = make_pager(env, 8);
  BufferPool pool(4);
  // Page 1 fetched twice, unpinned once: still pinned.
  ASSERT_TRUE(pool.fetch_page(pager, 1, false).ok());
  ASSERT_TRUE(pool.fetch_page(pager, 1, false).ok());
  pool.unpin_page(1, false);
  EXPECT_EQ(pool.cached(1)->pin_count, 1u);
  // Pages 2 to 4 fill the pool beside page 1. The fetch of 5 finds page 1 at the front of the
  // queue, skips it because it is pinned, and evicts page 2.
  for (uint64_t id = 2; id <= 5; ++id) {
    ASSERT_TRUE(pool.fetch_page(pager, id, false).ok());
    pool.unpin_page(id, false);
  }
  EXPECT_NE(pool.cached(1), nullptr);
  EXPECT_EQ(pool.cached(2), nullptr);
  // Pin everything: a further fetch fails and changes nothing.
  for (uint64_t id : {3, 4, 5}) ASSERT_TRUE(pool.fetch_page(pager, id, false).ok());
  // Pages 1, 3, 4 and 5 all hold a pin, so the victim search finds nothing and the fetch returns
  // before it reads or inserts page 6.
  auto r = pool.fetch_page(pager, 6, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Integer overflow: BufferPool exhausted: all cached pages are pinned");
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_EQ(pool.cached(6), nullptr);
}

TEST(BufferPool, DirtyFlagSurvivesCleanUnpinsAndFlushWritesEachPageOnce) {
  FaultFileEnv env;
  Pager pager = make_pager(env, 4);
  BufferPool pool(8);
  modify(pool, pager, 1, 0x21);
  modify(pool, pager, 3, 0x23);
  ASSERT_TRUE(pool.fetch_page(pager, 1, false).ok());
  pool.unpin_page(1, false);
  EXPECT_TRUE(pool.cached(1)->dirty);
  ASSERT_TRUE(pool.fetch_page(pager, 2, false).ok());
  pool.unpin_page(2, false);
  pool.unpin_page(2, false);  // extra unpins stay at zero
  pool.unpin_page(99, true);  // unknown ids are ignored
  EXPECT_EQ(pool.cached(2)->pin_count, 0u);

  // Pages 1 and 3 are dirty and page 2 is clean, so the first flush costs two writes. The second
  // flush finds no dirty page and adds none.
  uint64_t writes = env.calls(Op::Write);
  ASSERT_TRUE(pool.flush_all(pager, false).ok());
  EXPECT_EQ(env.calls(Op::Write), writes + 2);
  EXPECT_FALSE(pool.cached(1)->dirty);
  EXPECT_EQ(on_disk_fill(pager, 1), 0x21);
  EXPECT_EQ(on_disk_fill(pager, 3), 0x23);
  ASSERT_TRUE(pool.flush_all(pager, false).ok());
  EXPECT_EQ(env.calls(Op::Write), writes + 2);
  EXPECT_EQ(pool.size(), 3u);  // pages stay cached
}

TEST(BufferPool, DirtyHeaderPageIsWrittenUnstamped) {
  FaultFileEnv env;
  Pager pager = make_pager(env, 2);
  BufferPool pool(4);
  auto page = pool.fetch_page(pager, 0, false);
  ASSERT_TRUE(page.ok());
  // A copy, because the next statement edits the cached bytes in place.
  base::Bytes before = (*page)->data;
  (*page)->data[kPs - 1] = 0x5A;
  pool.unpin_page(0, true);
  ASSERT_TRUE(pool.flush_all(pager, false).ok());
  base::Bytes file = *env.contents("/s.db");
  // write_back skips update_checksum for page 0, so the edited last byte is the only one that may
  // differ.
  EXPECT_TRUE(std::equal(before.begin(), before.end() - 1, file.begin()));  // magic, size, 1 intact
  EXPECT_EQ(file[kPs - 1], 0x5A);
}

TEST(BufferPool, SyncedFlushForcesOnceAndSurvivesACrash) {
  FaultFileEnv env;
  Pager pager = make_pager(env, 5);
  // Makes the setup durable first, so the later crash puts only the flushed changes to the test.
  ASSERT_TRUE(pager.sync_all().ok());
  BufferPool pool(8);
  for (uint64_t id = 1; id <= 4; ++id) modify(pool, pager, id, uint8_t(0x30 + id));
  uint64_t syncs = env.calls(Op::SyncData);
  ASSERT_TRUE(pool.flush_all(pager, true).ok());
  EXPECT_EQ(env.calls(Op::SyncData), syncs + 1);
  // Drop returns the file to its last synced image, so the fills 0x31 to 0x34 survive only if the
  // flush synced after its writes. The crash also invalidates the old pager's file handle, hence
  // the reopen.
  env.crash(FaultFileEnv::Unsynced::Drop);
  auto reopened = Pager::open(env, "/s.db", kPs);
  ASSERT_TRUE(reopened.ok());
  for (uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(on_disk_fill(*reopened, id), 0x30 + id);
}

TEST(BufferPool, FailedWritesLoseNothing) {
  FaultFileEnv env;
  Pager pager = make_pager(env, 6);
  BufferPool pool(4);
  modify(pool, pager, 1, 0x41);
  for (uint64_t id = 2; id <= 4; ++id) {
    ASSERT_TRUE(pool.fetch_page(pager, id, false).ok());
    pool.unpin_page(id, false);
  }
  // Eviction write-back fails: the victim stays cached and dirty.
  env.fail(Op::Write, 1, ENOSPC);
  // Page 1 is dirty and least recently used, so making room for page 5 starts with the write that
  // was set to fail.
  auto r = pool.fetch_page(pager, 5, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error: No space left on device");
  ASSERT_NE(pool.cached(1), nullptr);
  EXPECT_TRUE(pool.cached(1)->dirty);
  EXPECT_EQ(pool.cached(5), nullptr);

  // A failed sync after the writes leaves every written page dirty.
  modify(pool, pager, 2, 0x42);
  env.fail(Op::SyncData, 1, EIO);
  // Both page writes go through here, but with sync requested the flags are cleared only after
  // sync_data succeeds.
  EXPECT_FALSE(pool.flush_all(pager, true).ok());
  EXPECT_TRUE(pool.cached(1)->dirty);
  EXPECT_TRUE(pool.cached(2)->dirty);
  // A failed write stops the flush; the page that failed stays dirty.
  env.fail(Op::Write, 2, EIO);
  // Pages are written in ascending id order: page 1 succeeds and is marked clean at once, as no
  // sync was requested, then page 2 hits the failure on the second write.
  EXPECT_FALSE(pool.flush_all(pager, false).ok());
  EXPECT_FALSE(pool.cached(1)->dirty);
  EXPECT_TRUE(pool.cached(2)->dirty);
  // The injected failures were one-shot and are used up, so this flush can write page 2, the one
  // still dirty.
  ASSERT_TRUE(pool.flush_all(pager, true).ok());
  EXPECT_EQ(on_disk_fill(pager, 1), 0x41);
  EXPECT_EQ(on_disk_fill(pager, 2), 0x42);
}

TEST(BufferPool, ReadFailuresCacheNothing) {
  FaultFileEnv env;
  Pager pager = make_pager(env, 3);
  base::Bytes file = *env.contents("/s.db");
  // Offset 2 * 256 + 50 = 562 is byte 50 of page 2. Changing it without restamping the page makes
  // its verification fail.
  file[2 * kPs + 50] ^= 0xFF;
  auto f = env.open_file("/s.db");
  // This second handle shares the file's bytes with the pager's handle, so the pager's next read
  // sees the damage.
  ASSERT_TRUE(f->file->write_at(0, file).ok());
  BufferPool pool(4);
  auto bad = pool.fetch_page(pager, 2, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), DbError::Kind::StorageCorruption);
  // The file has 3 pages, so the valid ids are 0 to 2.
  EXPECT_EQ(pool.fetch_page(pager, 9, false).error().to_string(),
            "Not found: Page 9 out of bounds");
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(pool.lru_order().empty());
}

}  // namespace
}  // namespace db_engine
