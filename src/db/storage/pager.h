// Pager: the page file, a flat array of fixed-size pages. Page 0 is the
// header (magic "VELTODB1", page size u32 LE, the number 1 as u64 LE, zeros);
// pages 1.. hold the catalog snapshot, each stamped with its id and CRC
// (page_layout.h gives where each field lies).
//
// Contract:
//  - open() creates missing parent directories and the file (with a header
//    page, synced, its directory synced too). It refuses page sizes outside
//    [kMinPageSize, UINT32_MAX] and existing files that are too short for the
//    header fields, carry another magic or another page size (StorageCorruption).
//  - page_count() = file length / page_size (at least 1); a partial last page
//    is ignored.
//  - open() locks the file (File::try_lock) before it reads or writes it and
//    holds the lock until the Pager is destroyed; a file another open Pager
//    holds, in this process or another, is store_in_use(path) and is left as
//    it is.
//  - A page file made by open() (of a page size of at least
//    page_layout::kStoreIdEnd) carries a fresh store identity in its header;
//    store_id() is that of the file opened, nullopt for files made before.
//  - read_page() verifies the page; out of range is NotFound "Page N out of bounds".
//  - write_page() writes an image as it is (the buffer pool stamps it first).
//  - File failures are Io. The FileEnv must outlive the Pager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/storage/file_env.h"
#include "db/storage/page.h"
#include "db/storage/page_layout.h"
#include "db/storage/store_id.h"

namespace db_engine {

// Io (EWOULDBLOCK) "Store in use: PATH is open in another handle, in this
// process or another".
DbError store_in_use(const std::string& path);

class Pager {
 public:
  // Header fields must fit, and a snapshot page needs payload bytes beyond
  // its page header (page_layout.h).
  static constexpr size_t kMinPageSize = page_layout::kFileHeaderFields;
  static_assert(kMinPageSize > page_layout::kPageHeader);
  // The fields read back: magic and page size.
  static constexpr size_t kHeaderFieldsRead = page_layout::kPageSizeAt + sizeof(uint32_t);
  static constexpr char kMagic[9] = "VELTODB1";

  static DbResult<Pager> open(FileEnv& env, const std::string& path, size_t page_size);

  // Reuses a free id if any, else appends a zeroed, stamped page and returns its id.
  DbResult<uint64_t> allocate_page();
  DbResult<Page> read_page(uint64_t id);
  // Writes page.data at page.id * page_size; with `sync`, then syncs the data.
  DbResult<void> write_page(const Page& page, bool sync);
  // Shrinks the file to n pages when n < page_count(); otherwise nothing.
  DbResult<void> truncate_pages(uint64_t n);
  DbResult<void> sync_data();
  DbResult<void> sync_all();
  // Counts the pages again from the file's length (as open() does) and forgets
  // the free pages, after the file was written or cut around the pager.
  DbResult<void> recount();

  const std::string& path() const { return path_; }
  const std::optional<StoreId>& store_id() const { return store_id_; }
  // Whether open() made the header (a new or empty file).
  bool made() const { return made_; }
  // Writes a new store identity into the header and syncs the file.
  DbResult<void> write_store_id(const StoreId& id);
  size_t page_size() const { return page_size_; }
  uint64_t page_count() const { return page_count_; }
  const std::vector<uint64_t>& free_pages() const { return free_pages_; }
  File& file() { return *file_; }

 private:
  Pager(std::string path, size_t page_size, uint64_t page_count, std::unique_ptr<File> file)
      : path_(std::move(path)),
        page_size_(page_size),
        page_count_(page_count),
        file_(std::move(file)) {}

  std::string path_;
  std::optional<StoreId> store_id_;
  bool made_ = false;
  std::vector<uint64_t> free_pages_;
  size_t page_size_;
  uint64_t page_count_;
  std::unique_ptr<File> file_;
};

}  // namespace db_engine
