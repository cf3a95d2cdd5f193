#include "db/storage/pager.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/crc32.h"
#include "db/storage/page_layout.h"

namespace db_engine {

namespace {

// The identity fields of a header (page_layout.h).
void put_store_id(uint8_t* header, const StoreId& id) {
  std::copy(id.bytes.begin(), id.bytes.end(), header + page_layout::kStoreIdAt);
  base::put_u32_le(
      header + page_layout::kStoreIdCrcAt,
      base::crc32(base::ByteView(header + page_layout::kStoreIdAt, page_layout::kStoreIdSize)));
}

std::optional<StoreId> get_store_id(base::ByteView header) {
  if (header.size() < page_layout::kStoreIdEnd) return std::nullopt;
  base::ByteView id = header.subspan(page_layout::kStoreIdAt, page_layout::kStoreIdSize);
  if (base::crc32(id) != base::get_u32_le(header.data() + page_layout::kStoreIdCrcAt))
    return std::nullopt;
  StoreId out;
  std::copy(id.begin(), id.end(), out.bytes.begin());
  return out;
}

}  // namespace

DbResult<Pager> Pager::open(FileEnv& env, const std::string& path, size_t page_size) {
  // A page must hold the header's fields, and a snapshot page needs payload
  // beyond its own page header; the size is stored in 32 bits.
  if (page_size < kMinPageSize)
    return base::err(DbError::corruption("Page size too small: " + std::to_string(page_size) +
                                         " (minimum " + std::to_string(kMinPageSize) + ")"));
  if (page_size > UINT32_MAX)
    return base::err(DbError::corruption("Page size too large: " + std::to_string(page_size)));

  std::string dir = parent_dir(path);
  if (!dir.empty()) BASE_TRY(env.create_dirs(dir));

  // The new file's directory entry is made durable only after its header is:
  // a crash in between then leaves either no file or a complete header, never
  // a named file with a torn header that no open would accept.
  BASE_ASSIGN_OR_RETURN(OpenedFile opened, env.open_file(path));
  File& file = *opened.file;
  // One owner at a time: the lock is taken before the file is read or
  // written, and held for as long as the Pager keeps the file open.
  BASE_ASSIGN_OR_RETURN(bool locked, file.try_lock());
  if (!locked) return base::err(store_in_use(path));
  BASE_ASSIGN_OR_RETURN(uint64_t len, file.length());

  if (opened.created || len == 0) {
    base::Bytes header(page_size, 0);
    std::memcpy(header.data() + page_layout::kMagicAt, kMagic, page_layout::kMagicSize);
    base::put_u32_le(header.data() + page_layout::kPageSizeAt, static_cast<uint32_t>(page_size));
    base::put_u64_le(header.data() + page_layout::kFormatAt, 1);
    std::optional<StoreId> id;
    if (page_size >= page_layout::kStoreIdEnd) {
      id = StoreId::random();
      put_store_id(header.data(), *id);
    }
    BASE_TRY(file.write_at(0, header));
    BASE_TRY(file.sync_all());
    if (opened.created) BASE_TRY(env.sync_dir(dir.empty() ? "." : dir));
    Pager made(path, page_size, 1, std::move(opened.file));
    made.store_id_ = id;
    made.made_ = true;
    return made;
  }

  // Magic and page size are the fields read back; a file too short to hold
  // them cannot be this system's page file.
  if (len < kHeaderFieldsRead)
    return base::err(DbError::corruption(
        "Page file too short for its header: " + std::to_string(len) + " bytes"));
  base::Bytes head(static_cast<size_t>(std::min<uint64_t>(page_size, len)));
  BASE_TRY(file.read_exact(0, head));
  if (std::memcmp(head.data() + page_layout::kMagicAt, kMagic, page_layout::kMagicSize) != 0)
    return base::err(DbError::corruption("Invalid .vdb magic header"));
  uint32_t stored = base::get_u32_le(head.data() + page_layout::kPageSizeAt);
  if (stored != page_size)
    return base::err(DbError::corruption("Page size mismatch: file=" + std::to_string(stored) +
                                         ", config=" + std::to_string(page_size)));
  uint64_t count = len / page_size;
  Pager pager(path, page_size, count == 0 ? 1 : count, std::move(opened.file));
  pager.store_id_ = get_store_id(head);
  return pager;
}

DbResult<void> Pager::write_store_id(const StoreId& id) {
  if (page_size_ < page_layout::kStoreIdEnd) return {};
  // Only the identity's bytes of the header are written.
  base::Bytes head(page_layout::kStoreIdEnd, 0);
  put_store_id(head.data(), id);
  BASE_TRY(file_->write_at(page_layout::kStoreIdAt,
                           base::ByteView(head).subspan(page_layout::kStoreIdAt)));
  BASE_TRY(file_->sync_all());
  store_id_ = id;
  return {};
}

DbError store_in_use(const std::string& path) {
  return DbError::io(EWOULDBLOCK, "Store in use: " + path +
                                      " is open in another handle, in this process or another");
}

DbResult<uint64_t> Pager::allocate_page() {
  if (!free_pages_.empty()) {
    uint64_t id = free_pages_.back();
    free_pages_.pop_back();
    return id;
  }
  Page page;
  page.id = page_count_;
  page.data.assign(page_size_, 0);
  page.update_checksum();
  BASE_TRY(file_->write_at(page.id * page_size_, page.data));
  // Count the page only once it is in the file, so a failed write leaves the
  // pager's view of the file unchanged.
  ++page_count_;
  return page.id;
}

DbResult<Page> Pager::read_page(uint64_t id) {
  if (id >= page_count_)
    return base::err(DbError::not_found("Page " + std::to_string(id) + " out of bounds"));
  Page page;
  page.id = id;
  page.data.resize(page_size_);
  BASE_TRY(file_->read_exact(id * page_size_, page.data));
  BASE_TRY(page.verify_checksum());
  return page;
}

DbResult<void> Pager::write_page(const Page& page, bool sync) {
  BASE_TRY(file_->write_at(page.id * page_size_, page.data));
  if (sync) BASE_TRY(file_->sync_data());
  return {};
}

DbResult<void> Pager::truncate_pages(uint64_t n) {
  if (n >= page_count_) return {};
  BASE_TRY(file_->truncate(n * page_size_));
  page_count_ = n;
  std::erase_if(free_pages_, [n](uint64_t id) { return id >= n; });
  return {};
}

DbResult<void> Pager::recount() {
  BASE_ASSIGN_OR_RETURN(uint64_t len, file_->length());
  const uint64_t count = len / page_size_;
  page_count_ = count == 0 ? 1 : count;
  free_pages_.clear();
  return {};
}

DbResult<void> Pager::sync_data() {
  return file_->sync_data();
}
DbResult<void> Pager::sync_all() {
  return file_->sync_all();
}

}  // namespace db_engine
