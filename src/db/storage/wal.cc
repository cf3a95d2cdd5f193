#include "db/storage/wal.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "base/json_reader.h"
#include "db/storage/utf8.h"

namespace db_engine {

namespace {

// Records after which the file must hold everything appended so far: they
// end a transaction or mark a checkpoint.
bool ends_group(const WalPayload& p) {
  return std::holds_alternative<WalCommit>(p.v) || std::holds_alternative<WalRollback>(p.v) ||
         std::holds_alternative<WalCheckpoint>(p.v);
}

// Reads the whole file into a buffer with reader padding after it.
DbResult<std::string> read_padded(File& file) {
  BASE_ASSIGN_OR_RETURN(uint64_t len, file.length());
  std::string buf(static_cast<size_t>(len) + base::kJsonPadding, '\0');
  BASE_ASSIGN_OR_RETURN(
      size_t got, file.read_at(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), len)));
  buf.resize(got + base::kJsonPadding);
  return buf;
}

DbResult<WalScan> scan_padded(const std::string& buf, uint64_t first_floor = 0) {
  return scan_wal_bytes(
      base::as_bytes(std::string_view(buf).substr(0, buf.size() - base::kJsonPadding)), true,
      first_floor);
}

// Writes `bytes` at `offset` in pieces that end on 4096-byte boundaries of
// the file. The page cache may hold a file in pages larger than 4096 bytes,
// sized by the writes that first filled them, and a later write into part of
// such a page makes the whole page dirty and written again. The log's file
// is written over from its start after a checkpoint (restart with reuse), a
// few records at a time, so pages as large as one big write (a long
// transaction) would be written again in full by every small commit over
// them.
DbResult<void> write_in_pages(File& file, uint64_t offset, base::ByteView bytes) {
  constexpr uint64_t kPage = 4096;
  while (!bytes.empty()) {
    const size_t n = size_t(std::min<uint64_t>(bytes.size(), kPage - offset % kPage));
    BASE_TRY(file.write_at(offset, bytes.first(n)));
    offset += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

}  // namespace

std::string log_path_for(std::string_view db_path) {
  std::string_view path = db_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(name_at);
  if (name.empty() || name == "." || name == "..") return std::string(db_path) + ".wal";
  // The extension follows the last dot, unless that dot starts the name.
  size_t dot = name.rfind('.');
  std::string out(path.substr(0, name_at));
  if (dot == std::string_view::npos || dot == 0) {
    out.append(name).append(".wal");
    return out;
  }
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = name.substr(dot + 1);
  out.append(stem).append(".");
  if (is_valid_utf8(ext)) out.append(ext).append(".");
  out.append("wal");
  return out;
}

DbError log_is_link(const std::string& log_path) {
  return DbError::io(ELOOP, "Log is a symbolic link: " + log_path +
                                " (a store's log must be a file of its own, beside its page "
                                "file; the store is left as it is)");
}

DbError log_of_another_store(const std::string& log_path, const StoreId& log_store,
                             const StoreId& page_store) {
  return DbError::corruption("Log belongs to another page file: " + log_path +
                             " holds the records of store " + log_store.hex() +
                             ", the page file is store " + page_store.hex() +
                             " (the log is left as it is and not replayed)");
}

DbResult<WalManager> WalManager::open(FileEnv& env, std::string_view db_path, uint64_t first_floor,
                                      std::optional<StoreId> store) {
  std::string path = log_path_for(db_path);
  auto opened_r = open_durable(env, path, /*follow_link=*/false);
  if (!opened_r.ok()) {
    if (opened_r.error().os_error() == ELOOP) return base::err(log_is_link(path));
    return base::err(std::move(opened_r).error());
  }
  OpenedFile opened = std::move(opened_r).value();
  WalManager wal(std::move(path), std::move(opened.file));
  BASE_ASSIGN_OR_RETURN(std::string buf, read_padded(*wal.file_));
  uint64_t len = buf.size() - base::kJsonPadding;
  BASE_ASSIGN_OR_RETURN(WalScan scan, scan_padded(buf, first_floor));
  // A log that names another page file is not this one's to replay or cut.
  if (!scan.records.empty()) wal.opened_store_ = scan.records.front().store;
  if (store && wal.opened_store_ && *wal.opened_store_ != *store)
    return base::err(log_of_another_store(wal.path_, *wal.opened_store_, *store));
  // Records behind a damaged frame were acknowledged: refuse to cut them off.
  if (scan.later_intact > 0) return base::err(log_damaged(scan.good_end, scan.later_intact));
  if (scan.good_end < len) {
    // A torn or damaged tail: cut it off now, so that records appended from
    // here on follow the last good frame where a reader will find them.
    BASE_TRY(wal.file_->truncate(scan.good_end));
    BASE_TRY(wal.file_->sync_all());
    wal.synced_end_ = scan.good_end;
  }
  wal.file_end_ = scan.good_end;
  wal.file_length_ = scan.good_end;
  wal.store_ = store;
  wal.opened_empty_ = scan.records.empty();
  if (!scan.records.empty()) wal.next_lsn_ = scan.records.back().lsn + 1;
  wal.opened_records_ = std::move(scan.records);
  return wal;
}

WalManager::WalManager(WalManager&&) noexcept = default;
WalManager& WalManager::operator=(WalManager&& other) noexcept {
  if (this != &other) {
    if (file_) (void)write_pending();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    next_lsn_ = other.next_lsn_;
    file_end_ = other.file_end_;
    file_length_ = other.file_length_;
    pending_ = std::move(other.pending_);
    held_ = other.held_;
    synced_end_ = other.synced_end_;
    store_ = other.store_;
    opened_store_ = other.opened_store_;
    opened_empty_ = other.opened_empty_;
    opened_records_ = std::move(other.opened_records_);
    other.pending_.clear();
    other.opened_records_.reset();
  }
  return *this;
}

WalManager::~WalManager() {
  // Records of a transaction still open are written as they would have been
  // without holding them back; a failure here has no one to report to.
  if (file_) (void)write_pending();
}

DbResult<void> WalManager::write_pending() {
  if (pending_.empty()) return {};
  const uint64_t end = file_end_ + pending_.size();
  const bool old_bytes_follow = end < file_length_;
  if (old_bytes_follow)
    pending_.append(reinterpret_cast<const char*>(kWalEndMark), kWalFrameHeader);
  auto r = write_in_pages(*file_, file_end_, base::as_bytes(pending_));
  if (!r.ok()) {
    // The write may have landed in part: cut the file back to its last good
    // end so that later frames are not written behind a torn one.
    if (file_->truncate(file_end_).ok()) file_length_ = file_end_;
    pending_.clear();
    return r;
  }
  file_length_ = std::max(file_length_, file_end_ + pending_.size());
  file_end_ = end;
  pending_.clear();
  return {};
}

DbResult<uint64_t> WalManager::frame(const WalPayload& payload) {
  uint64_t lsn = next_lsn_++;
  WalFrameMeta meta;
  // Sql records, the bulk of the log, go without: the Begin and Commit
  // around them carry the offset for their transaction.
  if (!std::holds_alternative<WalSql>(payload.v)) meta.synced = synced_end_;
  if (file_end_ + pending_.size() == 0) meta.store = store_;
  BASE_TRY(append_wal_frame(pending_, lsn, payload, meta));
  return lsn;
}

DbResult<uint64_t> WalManager::append(const WalPayload& payload, bool sync) {
  opened_records_.reset();
  BASE_ASSIGN_OR_RETURN(uint64_t lsn, frame(payload));
  if (sync) held_ = false;
  const bool write = sync || (held_ ? pending_.size() >= kRecycleLimit
                                    : ends_group(payload) || pending_.size() >= kPendingLimit);
  if (write) BASE_TRY(write_pending());
  if (sync) {
    BASE_TRY(file_->sync_data());
    synced_end_ = file_end_;
  }
  return lsn;
}

DbResult<void> WalManager::flush() {
  return write_pending();
}

DbResult<void> WalManager::sync() {
  held_ = false;
  BASE_TRY(write_pending());
  BASE_TRY(file_->sync_data());
  synced_end_ = file_end_;
  return {};
}

DbResult<std::vector<WalRecord>> WalManager::read_all() {
  held_ = false;
  if (opened_records_ && pending_.empty()) {
    std::vector<WalRecord> records = std::move(*opened_records_);
    opened_records_.reset();
    return records;
  }
  opened_records_.reset();
  BASE_TRY(write_pending());
  BASE_ASSIGN_OR_RETURN(std::string buf, read_padded(*file_));
  BASE_ASSIGN_OR_RETURN(WalScan scan, scan_padded(buf));
  return std::move(scan.records);
}

DbResult<void> WalManager::cut_to_empty() {
  opened_records_.reset();
  BASE_TRY(file_->truncate(0));
  pending_.clear();
  held_ = false;
  file_end_ = 0;
  file_length_ = 0;
  synced_end_ = 0;
  return {};
}

DbResult<void> WalManager::truncate() {
  BASE_TRY(cut_to_empty());
  return file_->sync_all();
}

DbResult<uint64_t> WalManager::restart(const WalPayload& first, uint64_t reuse_limit) {
  const bool reuse = reuse_limit > 0 && file_length_ <= reuse_limit;
  opened_records_.reset();
  if (reuse) {
    // The old frames stay in the file and are overwritten from offset 0;
    // records held back are dropped with them.
    pending_.clear();
    held_ = false;
    file_end_ = 0;
    synced_end_ = 0;
  } else {
    BASE_TRY(cut_to_empty());
  }
  BASE_ASSIGN_OR_RETURN(uint64_t lsn, frame(first));
  BASE_TRY(write_pending());
  if (reuse) {
    BASE_TRY(file_->sync_data());
  } else {
    BASE_TRY(file_->sync_all());
  }
  synced_end_ = file_end_;
  return lsn;
}

}  // namespace db_engine
