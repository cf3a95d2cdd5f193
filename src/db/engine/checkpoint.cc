// Checkpoint and the staged snapshot switch (see checkpoint.h for the
// technique and why it is crash-safe).
#include "db/engine/checkpoint.h"

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "base/json_writer.h"
#include "db/engine/catalog_snapshot.h"
#include "db/engine/database.h"
#include "db/storage/encryption.h"
#include "db/storage/page.h"

namespace db_engine {

namespace {

constexpr size_t kPageHeader = 16;

// Staging trailer, the last kTrailerSize bytes of the file, little-endian:
//   0 magic "VDBSTAGE" | 8 snapshot length | 16 lsn X | 24 first page |
//   32 page count n | 40 prior file length | 48 CRC of the n page headers |
//   52 CRC-32 of bytes 0..52
// It closes a block of whole pages (the rest of the block is zero).
constexpr char kStageMagic[9] = "VDBSTAGE";
constexpr size_t kTrailerSize = 56;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint64_t pages_for(uint64_t len, size_t page_size) {
  return std::max<uint64_t>(1, ceil_div(len, page_size - kPageHeader));
}

uint64_t trailer_pages(size_t page_size) { return ceil_div(kTrailerSize, page_size); }

DbError too_large(uint64_t max_len) {
  return DbError::corruption("Catalog snapshot too large: it exceeds " + std::to_string(max_len) +
                             " bytes, the most the page file can describe");
}

// Fills page images from a stream of snapshot bytes.
class PageBuilder {
 public:
  explicit PageBuilder(size_t page_size)
      : ps_(page_size), per_block_(pages_per_block(page_size)) {}

  void append(const uint8_t* p, size_t len) {
    while (len > 0) {
      if (room_ == 0) new_page();
      size_t n = std::min(len, room_);
      std::memcpy(cur_ + (ps_ - room_), p, n);
      room_ -= n;
      p += n;
      len -= n;
      total_ += n;
    }
  }
  uint64_t total() const { return total_; }

  SnapshotPages finish() {
    if (pages_ == 0) new_page();  // an empty snapshot still occupies page 1
    stamp_last();
    SnapshotPages out;
    out.page_size = ps_;
    out.snapshot_len = total_;
    out.page_count = pages_;
    put_u32_le_page1(out);
    out.blocks = std::move(blocks_);
    // Headers are final only now (page 1 got its length).
    uint32_t crc = 0;
    for (const auto& b : out.blocks)
      for (size_t off = 0; off < b.size(); off += ps_) crc = base::crc32_update(crc, base::ByteView(b).subspan(off, kPageHeader));
    out.headers_crc = crc;
    return out;
  }

 private:
  void new_page() {
    if (pages_ > 0) stamp_last();
    if (blocks_.empty() || blocks_.back().size() >= per_block_ * ps_) {
      blocks_.emplace_back();
      blocks_.back().reserve(per_block_ * ps_);
    }
    base::Bytes& b = blocks_.back();
    b.resize(b.size() + ps_, 0);
    cur_ = b.data() + b.size() - ps_;
    ++pages_;
    room_ = ps_ - kPageHeader;
  }
  void stamp_last() {
    base::put_u64_le(cur_, pages_);
    base::put_u32_le(cur_ + 8, page_payload_crc(base::ByteView(cur_, ps_)));
  }
  void put_u32_le_page1(SnapshotPages& out) {
    base::put_u32_le(blocks_.front().data() + 12, static_cast<uint32_t>(out.snapshot_len));
  }

  size_t ps_;
  size_t per_block_;
  std::vector<base::Bytes> blocks_;
  uint8_t* cur_ = nullptr;
  size_t room_ = 0;
  uint64_t pages_ = 0;
  uint64_t total_ = 0;
};

DbResult<void> write_blocks(File& f, uint64_t offset, const std::vector<base::Bytes>& blocks) {
  for (const auto& b : blocks) {
    BASE_TRY(f.write_at(offset, b));
    offset += b.size();
  }
  return {};
}

base::Bytes trailer_block(const SnapshotPages& pages, uint64_t lsn, uint64_t first_page,
                          uint64_t prior_len) {
  size_t ps = pages.page_size;
  base::Bytes block(trailer_pages(ps) * ps, 0);
  uint8_t* t = block.data() + block.size() - kTrailerSize;
  std::memcpy(t, kStageMagic, 8);
  base::put_u64_le(t + 8, pages.snapshot_len);
  base::put_u64_le(t + 16, lsn);
  base::put_u64_le(t + 24, first_page);
  base::put_u64_le(t + 32, pages.page_count);
  base::put_u64_le(t + 40, prior_len);
  base::put_u32_le(t + 48, pages.headers_crc);
  base::put_u32_le(t + 52, base::crc32(base::ByteView(t, 52)));
  return block;
}

// Whether a page image carries `id` and a matching payload CRC.
bool page_image_ok(base::ByteView img, uint64_t id) {
  return base::get_u64_le(img.data()) == id && base::get_u32_le(img.data() + 8) == page_payload_crc(img);
}

// Copies the staged images into pages 1..n and trims the file after page n.
DbResult<void> promote(File& f, size_t ps, const StagedSnapshot& s, bool sync) {
  size_t per_block = pages_per_block(ps);
  base::Bytes buf;
  for (uint64_t done = 0; done < s.page_count;) {
    uint64_t k = std::min<uint64_t>(per_block, s.page_count - done);
    buf.resize(k * ps);
    BASE_TRY(f.read_exact((s.first_page + done) * ps, buf));
    BASE_TRY(f.write_at((1 + done) * ps, buf));
    done += k;
  }
  if (sync) BASE_TRY(f.sync_data());
  BASE_TRY(f.truncate((s.page_count + 1) * ps));
  if (sync) BASE_TRY(f.sync_all());
  return {};
}

// The pager counts pages from the file's length when it opens; after the
// file was written and cut directly, open it again so that its view holds.
DbResult<void> refresh_pager(Database& db) {
  BASE_ASSIGN_OR_RETURN(Pager p, Pager::open(*db.env, db.path, db.page_size));
  db.pager.reset();
  db.pager.emplace(std::move(p));
  return {};
}

}  // namespace

size_t pages_per_block(size_t page_size) { return std::max<size_t>(1, (size_t(1) << 20) / page_size); }

DbResult<SnapshotPages> build_snapshot_pages(Database& db, uint64_t max_len) {
  db.prune_dead_mvcc_rows();
  PageBuilder builder(db.page_size);
  if (db.key_provider) {
    std::string json = catalog_snapshot_json(db.catalog, db.txn_manager);
    uint64_t sealed_len = uint64_t(json.size()) + kSealNonceSize + kSealTagSize;
    if (sealed_len > max_len) return base::err(too_large(max_len));
    BASE_ASSIGN_OR_RETURN(EncryptionKey key, db.key_provider->get_key());
    BASE_ASSIGN_OR_RETURN(base::Bytes sealed, encrypt_bytes(key, base::as_bytes(json)));
    json.clear();
    json.shrink_to_fit();
    builder.append(sealed.data(), sealed.size());
  } else {
    // The JSON goes straight into the page images in chunks; the document
    // never exists as a whole outside them.
    std::string buffer;
    bool over = false;
    base::JsonWriter w(
        buffer,
        [&](std::string_view chunk) -> base::Result<void, std::string> {
          if (builder.total() + chunk.size() > max_len) {
            over = true;
            return base::err(std::string("too large"));
          }
          builder.append(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
          return {};
        },
        size_t(1) << 16);
    write_catalog_snapshot(w, db.catalog, db.txn_manager);
    auto done = w.finish();
    if (!done.ok()) {
      if (over) return base::err(too_large(max_len));
      return base::err(DbError::corruption("Catalog snapshot not written: " + done.error()));
    }
  }
  return builder.finish();
}

DbResult<void> run_checkpoint(Database& db, uint64_t max_len) {
  const bool sync = !db.skip_fsync;
  const size_t ps = db.page_size;
  // A staged copy left by a checkpoint that failed after emptying the log is
  // the only durable copy of that state: settle it before writing anything.
  BASE_TRY(settle_staged_snapshot(db));

  BASE_ASSIGN_OR_RETURN(SnapshotPages pages, build_snapshot_pages(db, max_len));
  File& f = db.pager->file();
  const uint64_t n = pages.page_count;

  // Step 1: the staging area past the end of the file.
  BASE_ASSIGN_OR_RETURN(uint64_t len, f.length());
  if (len < 2 * ps) {
    base::Bytes page1(ps, 0);
    base::put_u64_le(page1.data(), 1);
    base::put_u32_le(page1.data() + 8, page_payload_crc(page1));
    BASE_TRY(f.write_at(ps, page1));
    if (sync) BASE_TRY(f.sync_data());
    len = 2 * ps;
  }
  const uint64_t first = std::max<uint64_t>(ceil_div(len, ps), n + 1);
  const uint64_t lsn = db.wal->next_lsn();
  BASE_TRY(write_blocks(f, first * ps, pages.blocks));
  BASE_TRY(f.write_at((first + n) * ps, trailer_block(pages, lsn, first, len)));
  if (sync) BASE_TRY(f.sync_data());

  // Step 2: the log starts over with the Checkpoint record; from here on the
  // staged copy is the current snapshot until it has been copied into place.
  BASE_TRY(db.wal->truncate());
  BASE_ASSIGN_OR_RETURN(uint64_t got, db.wal->append(WalPayload{WalPayload::Checkpoint{lsn}}, sync));
  if (got != lsn)
    return base::err(DbError::corruption("Checkpoint record got lsn " + std::to_string(got) + ", expected " +
                                         std::to_string(lsn)));

  // Steps 3 and 4: into place, then cut the staging area off.
  BASE_TRY(write_blocks(f, ps, pages.blocks));
  if (sync) BASE_TRY(f.sync_data());
  BASE_TRY(f.truncate((n + 1) * ps));
  if (sync) BASE_TRY(f.sync_all());
  return refresh_pager(db);
}

DbResult<std::optional<StagedSnapshot>> find_staged_snapshot(File& f, size_t ps) {
  BASE_ASSIGN_OR_RETURN(uint64_t len, f.length());
  if (len < kTrailerSize || len % ps != 0) return std::optional<StagedSnapshot>{};
  uint8_t t[kTrailerSize];
  BASE_TRY(f.read_exact(len - kTrailerSize, std::span<uint8_t>(t, kTrailerSize)));
  if (std::memcmp(t, kStageMagic, 8) != 0) return std::optional<StagedSnapshot>{};
  if (base::get_u32_le(t + 52) != base::crc32(base::ByteView(t, 52))) return std::optional<StagedSnapshot>{};
  StagedSnapshot s;
  s.snapshot_len = base::get_u64_le(t + 8);
  s.lsn = base::get_u64_le(t + 16);
  s.first_page = base::get_u64_le(t + 24);
  s.page_count = base::get_u64_le(t + 32);
  s.prior_len = base::get_u64_le(t + 40);
  uint32_t headers_crc = base::get_u32_le(t + 48);
  const uint64_t total_pages = len / ps;
  // The trailer must describe exactly the area it closes.
  if (s.snapshot_len > MAX_SNAPSHOT_BYTES || s.page_count != pages_for(s.snapshot_len, ps) ||
      s.first_page < s.page_count + 1 || s.first_page > total_pages ||
      total_pages - s.first_page != s.page_count + trailer_pages(ps) || s.prior_len > s.first_page * ps)
    return std::optional<StagedSnapshot>{};

  size_t per_block = pages_per_block(ps);
  base::Bytes buf;
  uint32_t crc = 0;
  for (uint64_t done = 0; done < s.page_count;) {
    uint64_t k = std::min<uint64_t>(per_block, s.page_count - done);
    buf.resize(k * ps);
    BASE_TRY(f.read_exact((s.first_page + done) * ps, buf));
    for (uint64_t i = 0; i < k; ++i) {
      base::ByteView img = base::ByteView(buf).subspan(i * ps, ps);
      if (!page_image_ok(img, done + i + 1)) return std::optional<StagedSnapshot>{};
      crc = base::crc32_update(crc, img.subspan(0, kPageHeader));
    }
    if (done == 0 && base::get_u32_le(buf.data() + 12) != s.snapshot_len) return std::optional<StagedSnapshot>{};
    done += k;
  }
  if (crc != headers_crc) return std::optional<StagedSnapshot>{};
  return std::optional<StagedSnapshot>(s);
}

bool staged_snapshot_is_current(const StagedSnapshot& staged, const std::vector<WalRecord>& records) {
  return records.empty() || records.front().lsn >= staged.lsn;
}

DbResult<void> settle_staged_snapshot(Database& db) {
  File& f = db.pager->file();
  BASE_ASSIGN_OR_RETURN(auto staged, find_staged_snapshot(f, db.page_size));
  if (!staged) return {};
  BASE_ASSIGN_OR_RETURN(std::vector<WalRecord> records, db.wal->read_all());
  const bool sync = !db.skip_fsync;
  if (staged_snapshot_is_current(*staged, records)) {
    BASE_TRY(promote(f, db.page_size, *staged, sync));
  } else {
    BASE_TRY(f.truncate(staged->prior_len));
    if (sync) BASE_TRY(f.sync_all());
  }
  return refresh_pager(db);
}

DbResult<void> Database::checkpoint() { return run_checkpoint(*this); }

DbResult<void> Database::maybe_auto_checkpoint() {
  if (!auto_checkpoint || current_txn || !txn_manager.active.empty() || !wal) return {};
  if (wal->size() < AUTO_CHECKPOINT_WAL_BYTES) return {};
  return checkpoint();
}

}  // namespace db_engine
