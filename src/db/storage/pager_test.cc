/*
 * Checks how a page file is made, opened, grown, read and cut, and how page images are stamped and
 * verified. Apart from one case on the real file system, the pager cases run over a FaultFileEnv,
 * which holds the files, fails chosen operations and plays out a power loss. Several put a
 * prepared byte image in place, open it and compare the outcome with header_bytes or with exact
 * error text. A pager keeps its file locked while it lives, so a case that opens a second pager on
 * a path first ends the earlier one or crashes the environment.
 */
#include "db/storage/pager.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/crc32.h"
#include "db/storage/fault_file_env.h"

namespace db_engine {
namespace {

using base::Bytes;
using Op = FaultFileEnv::Op;

// A header as a page file made now has it: with the store identity `id`
// (none for page files made before identities, and for small pages).
Bytes header_bytes(uint32_t page_size, std::optional<StoreId> id = std::nullopt) {
  // Offsets are plain numbers here, not page_layout names, so moving a constant there makes the
  // comparisons fail instead of shifting both sides together.
  Bytes h(page_size, 0);
  std::memcpy(h.data(), "VELTODB1", 8);
  base::put_u32_le(h.data() + 8, page_size);
  base::put_u64_le(h.data() + 12, 1);
  if (id) {
    std::copy(id->bytes.begin(), id->bytes.end(), h.begin() + 20);
    // The CRC covers just the 16 identity bytes at 20..36 and sits right behind them. Without an
    // identity all of 20..40 stays zero, which open() reads as none.
    base::put_u32_le(h.data() + 36, base::crc32(id->bytes));
  }
  return h;
}

TEST(Pager, NewFileInAMissingDirectoryIsOneDurableHeaderPage) {
  FaultFileEnv env;
  auto pager = Pager::open(env, "/data/sub/store.db", 4096);
  ASSERT_TRUE(pager.ok()) << pager.error().to_string();
  EXPECT_EQ(pager->page_count(), 1u);
  EXPECT_TRUE(pager->free_pages().empty());
  // Directory, file entry and header all survive a power loss right away.
  ASSERT_TRUE(pager->store_id().has_value());
  EXPECT_TRUE(pager->made());
  // Dropping unsynced data leaves only what open() itself made durable. The expected identity
  // comes from the pager's memory, as it is random for each new file.
  env.crash(FaultFileEnv::Unsynced::Drop);
  auto bytes = env.contents("/data/sub/store.db");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, header_bytes(4096, pager->store_id()));
}

// A power loss at any point while a new page file is being created leaves
// either no file or one that opens: never a named file with a torn header.
TEST(Pager, CrashWhileCreatingNeverLeavesAnUnopenableFile) {
  const FaultFileEnv::Unsynced fates[] = {FaultFileEnv::Unsynced::Drop,
                                          FaultFileEnv::Unsynced::TearLast};
  for (auto fate : fates) {
    for (uint64_t point = 0; point < 8; ++point) {
      // The two nonzero lengths fall inside the fields open() reads back: 5 within the 8-byte
      // magic, 11 one short of the 12 bytes of magic and page size.
      for (size_t torn : {size_t(0), size_t(5), size_t(11)}) {
        FaultFileEnv env;
        env.crash_after(point);
        auto first = Pager::open(env, "/d/store.db", 4096);
        env.crash(fate, torn);
        auto again = Pager::open(env, "/d/store.db", 4096);
        ASSERT_TRUE(again.ok()) << "point " << point << " torn " << torn << ": "
                                << again.error().to_string();
        // The identity may stem from either open, depending on whether the first header survived,
        // so the expected bytes use the one the second open reports.
        EXPECT_EQ(*env.contents("/d/store.db"), header_bytes(4096, again->store_id()));
        (void)first;
      }
    }
  }
}

TEST(Pager, PosixOpenCreatesDirectoriesAndHeader) {
  char tmpl[] = "/tmp/pager_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/x/y/store.db";
  {
    // The inner scope destroys this pager, which closes the file and gives up its lock; otherwise
    // the open below would be refused as store in use.
    auto pager = Pager::open(FileEnv::posix(), path, 4096);
    ASSERT_TRUE(pager.ok()) << pager.error().to_string();
  }
  EXPECT_EQ(std::filesystem::file_size(path), 4096u);
  auto again = Pager::open(FileEnv::posix(), path, 4096);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->page_count(), 1u);
  std::filesystem::remove_all(tmpl);
}

TEST(Pager, OpenRefusesBadFilesAndPageSizes) {
  Bytes bad_magic = header_bytes(4096);
  bad_magic[0] = 'X';
  Bytes twelve = header_bytes(4096);
  // Magic (8 bytes) plus page size (4) is the shortest file that opens; the table also tries one
  // byte less.
  twelve.resize(12);
  struct Case {
    const char* name;
    std::optional<Bytes> file;  // nullopt: no file yet
    size_t page_size;
    const char* error;  // nullptr: opens
  } cases[] = {
      {"size mismatch", header_bytes(4096), 8192,
       "Storage corruption: Page size mismatch: file=4096, config=8192"},
      {"wrong magic", bad_magic, 4096, "Storage corruption: Invalid .vdb magic header"},
      {"one byte", Bytes{'V'}, 4096,
       "Storage corruption: Page file too short for its header: 1 bytes"},
      {"eleven bytes", Bytes(twelve.begin(), twelve.begin() + 11), 4096,
       "Storage corruption: Page file too short for its header: 11 bytes"},
      {"magic and size only", twelve, 4096, nullptr},
      {"page size 0", std::nullopt, 0, "Storage corruption: Page size too small: 0 (minimum 20)"},
      {"page size 19", std::nullopt, 19,
       "Storage corruption: Page size too small: 19 (minimum 20)"},
      {"page size 20", std::nullopt, 20, nullptr},
      {"page size 2^32", std::nullopt, size_t{1} << 32,
       "Storage corruption: Page size too large: 4294967296"},
  };
  for (const auto& c : cases) {
    FaultFileEnv env;
    if (c.file) env.put_file("/s.db", *c.file);
    auto r = Pager::open(env, "/s.db", c.page_size);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      // The count never drops below 1: the 12-byte file gives 12 / 4096 = 0 whole pages, which
      // open() raises to 1 for the header.
      EXPECT_EQ(r->page_count(), 1u) << c.name;
    }
  }
}

// The file is not newly created, but its length of 0 sends open() down the same path as a new one.
// A page size of 64 has room for the 40 header bytes, so an identity is written too.
TEST(Pager, EmptyExistingFileGetsAHeader) {
  FaultFileEnv env;
  env.put_file("/s.db", {});
  auto r = Pager::open(env, "/s.db", 64);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*env.durable_contents("/s.db"), header_bytes(64, r->store_id()));
}

TEST(Pager, PageCountIgnoresAPartialLastPage) {
  FaultFileEnv env;
  Bytes file = header_bytes(4096);
  // 10000 / 4096 gives 2 whole pages; the remaining 1808 bytes are not counted.
  file.resize(10000, 0);
  env.put_file("/s.db", file);
  auto r = Pager::open(env, "/s.db", 4096);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->page_count(), 2u);
}

TEST(Pager, AllocateAppendsAStampedZeroPage) {
  FaultFileEnv env;
  auto pager = Pager::open(env, "/s.db", 4096);
  ASSERT_TRUE(pager.ok());
  EXPECT_EQ(*pager->allocate_page(), 1u);
  EXPECT_EQ(*pager->allocate_page(), 2u);
  EXPECT_EQ(pager->page_count(), 3u);
  EXPECT_EQ(env.contents("/s.db")->size(), 3u * 4096);
  // read_page verifies the id and CRC, so success here already shows that the appended page was
  // stamped.
  auto page = pager->read_page(2);
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  EXPECT_EQ(page->id, 2u);
  EXPECT_EQ(page->pin_count, 0u);
  EXPECT_FALSE(page->dirty);
  EXPECT_EQ(base::get_u64_le(page->data.data()), 2u);
  // Bytes 12..16 lie outside the CRC, so verification would not notice a stray value there.
  EXPECT_EQ(base::get_u32_le(page->data.data() + 12), 0u);
  // A failed write allocates nothing.
  env.fail(Op::Write, 1, ENOSPC);
  auto failed = pager->allocate_page();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(pager->page_count(), 3u);
  // The count grows only after a successful write, so the retry gets the same id and file position
  // as the failed attempt.
  EXPECT_EQ(*pager->allocate_page(), 3u);
}

// A pager over a header page plus two allocated pages, in `env` at /s.db.
Pager three_pages(FaultFileEnv& env, size_t page_size = 4096) {
  auto pager = Pager::open(env, "/s.db", page_size);
  EXPECT_TRUE(pager.ok());
  EXPECT_TRUE(pager->allocate_page().ok());
  EXPECT_TRUE(pager->allocate_page().ok());
  // Moving the pager out hands its open file, and with it the lock, to the caller.
  return std::move(pager).value();
}

TEST(Pager, ReadVerifiesEveryPage) {
  struct Case {
    const char* name;
    uint64_t read;
    std::function<void(Bytes&)> damage;
    const char* error;
  };
  const size_t ps = 4096;
  // New pages all have zero payloads and therefore equal CRCs, so in the copied page only the id
  // gives the misplacement away. Changing byte 30 of page 0 spoils the identity's CRC, which makes
  // open() report no identity but does not make it fail.
  Case cases[] = {
      {"intact", 2, [](Bytes&) {}, nullptr},
      {"out of bounds", 3, [](Bytes&) {}, "Not found: Page 3 out of bounds"},
      {"payload byte of page 2", 2, [&](Bytes& f) { f[2 * ps + 100] ^= 1; },
       "Storage corruption: Page 2 checksum mismatch (stored=0x"},
      {"byte 12 of page 1 is not covered", 1, [&](Bytes& f) { f[ps + 12] = 0x77; }, nullptr},
      {"page 1 copied over page 2", 2,
       [&](Bytes& f) { std::copy(f.begin() + ps, f.begin() + 2 * ps, f.begin() + 2 * ps); },
       "Storage corruption: Page ID mismatch: expected 2, got 1"},
      {"header page is not checked", 0, [](Bytes& f) { f[30] = 9; }, nullptr},
  };
  for (const auto& c : cases) {
    FaultFileEnv env;
    { Pager p = three_pages(env); }
    // The pager that built the file is gone by now, so the damaged image can be put in place and
    // opened afresh.
    Bytes file = *env.contents("/s.db");
    c.damage(file);
    env.put_file("/s.db", file);
    auto pager = Pager::open(env, "/s.db", ps);
    ASSERT_TRUE(pager.ok());
    auto page = pager->read_page(c.read);
    if (!c.error) {
      EXPECT_TRUE(page.ok()) << c.name << ": " << page.error().to_string();
    } else {
      ASSERT_FALSE(page.ok()) << c.name;
      // Only the start of the text is compared, because the checksum message goes on with the
      // stored and actual values.
      EXPECT_EQ(page.error().to_string().rfind(c.error, 0), 0u)
          << c.name << ": " << page.error().to_string();
    }
  }
}

TEST(Page, ChecksumMismatchTextUsesShortLowerCaseHex) {
  // Payload "123456789" has the well-known CRC-32 check value 0xcbf43926.
  Page page;
  page.id = 1;
  page.data.assign(16, 0);
  base::append(page.data, base::as_bytes("123456789"));
  page.update_checksum();
  EXPECT_EQ(base::get_u32_le(page.data.data() + 8), 0xcbf43926u);
  EXPECT_TRUE(page.verify_checksum().ok());
  // A small stored value shows that the message prints hex without leading zeros.
  base::put_u32_le(page.data.data() + 8, 0xf);
  EXPECT_EQ(page.verify_checksum().error().to_string(),
            "Storage corruption: Page 1 checksum mismatch (stored=0xf, actual=0xcbf43926)");
}

// The header takes 16 bytes, so 15 is the longest image that is refused and 16 the shortest that
// can be stamped.
TEST(Page, ShortImagesAndEmptyPayloads) {
  Page tiny;
  tiny.id = 3;
  tiny.data.assign(15, 0xAA);
  tiny.update_checksum();
  EXPECT_EQ(tiny.data, Bytes(15, 0xAA));  // left alone
  EXPECT_EQ(tiny.verify_checksum().error().to_string(),
            "Storage corruption: Page smaller than header");
  Page bare;
  bare.id = 3;
  bare.data.assign(16, 0xAA);
  bare.update_checksum();
  EXPECT_EQ(base::get_u32_le(bare.data.data() + 8), 0u);  // no payload: CRC 0
  EXPECT_EQ(base::get_u64_le(bare.data.data()), 3u);
  EXPECT_TRUE(bare.verify_checksum().ok());
}

TEST(Pager, ReadOfAFileCutShortIsIo) {
  FaultFileEnv env;
  auto pager = three_pages(env);
  auto f = env.open_file("/s.db");
  // The file is cut through a second handle, so the pager still counts 3 pages. Page 2 passes the
  // bounds check, and the read at 8192 then finds only 10 bytes: an Io error, not NotFound.
  ASSERT_TRUE(f->file->truncate(2 * 4096 + 10).ok());
  auto page = pager.read_page(2);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().kind(), DbError::Kind::Io);
}

TEST(Pager, TruncateShrinksOnly) {
  FaultFileEnv env;
  auto pager = three_pages(env);
  ASSERT_TRUE(pager.truncate_pages(5).ok());
  EXPECT_EQ(pager.page_count(), 3u);
  ASSERT_TRUE(pager.truncate_pages(2).ok());
  EXPECT_EQ(pager.page_count(), 2u);
  EXPECT_EQ(env.contents("/s.db")->size(), 2u * 4096);
  EXPECT_EQ(pager.read_page(2).error().to_string(), "Not found: Page 2 out of bounds");
  // Cutting pages off does not put their ids on the free list; id 2 comes back because the file is
  // extended again from the lowered count.
  EXPECT_EQ(*pager.allocate_page(), 2u);
  env.fail(Op::Truncate, 1, EIO);
  EXPECT_EQ(pager.truncate_pages(1).error().kind(), DbError::Kind::Io);
  // The count changes only after the file has been cut, so a failed truncate leaves it at 3.
  EXPECT_EQ(pager.page_count(), 3u);
}

TEST(Pager, FileFailuresDuringOpenAreIo) {
  // These are steps open() takes for a new file, in order. The path has a parent directory so that
  // the CreateDirs step is reached.
  for (Op op : {Op::CreateDirs, Op::Open, Op::Write, Op::SyncAll, Op::SyncDir}) {
    FaultFileEnv env;
    env.fail(op, 1, EIO);
    auto r = Pager::open(env, "/dir/s.db", 4096);
    ASSERT_FALSE(r.ok()) << int(op);
    EXPECT_EQ(r.error().to_string(), "I/O error: Input/output error") << int(op);
  }
}

}  // namespace
}  // namespace db_engine
