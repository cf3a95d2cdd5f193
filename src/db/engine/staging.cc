// The staging area of a checkpoint (checkpoint.h): its trailer, the check
// of a staged copy found at open, and writing the staged images into place.
#include "db/engine/staging.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "base/crc32.h"
#include "db/engine/database.h"
#include "db/storage/page.h"
#include "db/storage/page_layout.h"

namespace db_engine {

namespace trailer = page_layout::trailer;
namespace trailer_v1 = page_layout::trailer_v1;
using page_layout::kPageHeader;

namespace {

// The staging trailer, the last trailer::kSize bytes of the file
// (page_layout.h), closes a block of whole pages (the rest of the block is
// zero). Each staged image carries the id of the page it replaces, in
// increasing order. The earlier form (trailer_v1) staged every page 1..n in
// order; files left with one are still settled.
constexpr size_t kTrailerSize = trailer::kSize;
constexpr size_t kTrailerSizeV1 = trailer_v1::kSize;

// Writes staged images (increasing ids, `count` of them in `images`) into
// their pages.
// Images for consecutive pages lie next to each other in `images`, so
// each such run is written from there with one call.
DbResult<void> write_in_place(File& f, size_t ps, base::ByteView images, uint64_t count) {
  for (uint64_t i = 0; i < count;) {
    const uint64_t id = base::get_u64_le(images.data() + i * ps + page_layout::kPageIdAt);
    uint64_t k = 1;
    while (i + k < count &&
           base::get_u64_le(images.data() + (i + k) * ps + page_layout::kPageIdAt) == id + k)
      ++k;
    BASE_TRY(f.write_at(id * ps, images.subspan(i * ps, k * ps)));
    i += k;
  }
  return {};
}

}  // namespace

size_t pages_per_block(size_t page_size) {
  return std::max<size_t>(1, (size_t(1) << 20) / page_size);
}

namespace staging {

uint64_t ceil_div(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

uint64_t pages_for(uint64_t len, size_t page_size) {
  return std::max<uint64_t>(1, ceil_div(len, page_size - kPageHeader));
}

uint64_t trailer_pages(size_t page_size, size_t trailer_size) {
  return ceil_div(trailer_size, page_size);
}

// Whether a page image carries `id` and a matching payload CRC.
bool page_image_ok(base::ByteView img, uint64_t id) {
  return base::get_u64_le(img.data() + page_layout::kPageIdAt) == id &&
         base::get_u32_le(img.data() + page_layout::kPageCrcAt) == page_payload_crc(img);
}

// Writes the staged images into their pages and trims the file after page n.
// `in_memory`, when it holds all page_count staged images as they were
// written to the staging area, is used instead of reading them back; `buf`
// is the caller's buffer for reading them back otherwise. With `sync_cut`
// the trimming is synced too (checkpoint.h says why a checkpoint need not).
DbResult<void> promote(File& f, size_t ps, const StagedSnapshot& s, bool sync, bool sync_cut,
                       base::Bytes& buf, base::ByteView in_memory) {
  // `k` images, the first of them staged image number `done`.
  auto place = [&](base::ByteView images, uint64_t k, uint64_t done) -> DbResult<void> {
    if (s.sparse) return write_in_place(f, ps, images, k);
    return f.write_at((1 + done) * ps, images);
  };
  if (s.page_count > 0 && in_memory.size() == s.page_count * ps) {
    BASE_TRY(place(in_memory, s.page_count, 0));
  } else {
    size_t per_block = pages_per_block(ps);
    for (uint64_t done = 0; done < s.page_count;) {
      uint64_t k = std::min<uint64_t>(per_block, s.page_count - done);
      buf.resize(k * ps);
      BASE_TRY(f.read_exact((s.first_page + done) * ps, buf));
      BASE_TRY(place(buf, k, done));
      done += k;
    }
  }
  if (sync && s.page_count > 0) BASE_TRY(f.sync_data());
  BASE_TRY(f.truncate((s.snapshot_pages + 1) * ps));
  if (sync && sync_cut) BASE_TRY(f.sync_all());
  return {};
}

// After the file was written and cut directly, the pager counts its pages
// again from the file's length. (It keeps its file: reopening would drop
// the store's lock for a moment.)
DbResult<void> refresh_pager(Database& db) {
  return db.pager->recount();
}

base::Bytes trailer_block(size_t ps, uint64_t snapshot_len, uint64_t lsn, uint64_t first,
                          uint64_t count, uint64_t prior_len, uint64_t n, uint32_t headers_crc) {
  base::Bytes block(trailer_pages(ps) * ps, 0);
  uint8_t* t = block.data() + block.size() - kTrailerSize;
  std::memcpy(t + trailer::kMagicAt, trailer::kMagic, page_layout::kMagicSize);
  base::put_u64_le(t + trailer::kSnapshotLengthAt, snapshot_len);
  base::put_u64_le(t + trailer::kLsnAt, lsn);
  base::put_u64_le(t + trailer::kFirstPageAt, first);
  base::put_u64_le(t + trailer::kImageCountAt, count);
  base::put_u64_le(t + trailer::kPriorLengthAt, prior_len);
  base::put_u64_le(t + trailer::kSnapshotPagesAt, n);
  base::put_u32_le(t + trailer::kHeadersCrcAt, headers_crc);
  base::put_u32_le(t + trailer::kCrcAt, base::crc32(base::ByteView(t, trailer::kCrcAt)));
  return block;
}

DbResult<bool> settle(Database& db) {
  File& f = db.pager->file();
  BASE_ASSIGN_OR_RETURN(auto staged, find_staged_snapshot(f, db.page_size));
  if (!staged) return false;
  db.snapshot_memo.reset();
  BASE_ASSIGN_OR_RETURN(std::vector<WalRecord> records, db.wal->read_all());
  const bool sync = !db.skip_fsync;
  if (staged_snapshot_is_current(*staged, records)) {
    base::Bytes buf;
    BASE_TRY(promote(f, db.page_size, *staged, sync, true, buf));
  } else {
    BASE_TRY(f.truncate(staged->prior_len));
    if (sync) BASE_TRY(f.sync_all());
  }
  BASE_TRY(refresh_pager(db));
  return true;
}

}  // namespace staging

using staging::page_image_ok;
using staging::pages_for;
using staging::trailer_pages;

namespace {

// A trailer read from the file's last bytes, and the CRC of the staged
// images' headers it records.
struct Trailer {
  StagedSnapshot s;
  uint32_t headers_crc = 0;
  size_t size = kTrailerSize;
};

// Either trailer form, when its magic and CRC match.
std::optional<Trailer> parse_trailer(uint8_t (&t)[kTrailerSize]) {
  Trailer tr;
  StagedSnapshot& s = tr.s;
  if (std::memcmp(t + trailer::kMagicAt, trailer::kMagic, page_layout::kMagicSize) == 0 &&
      base::get_u32_le(t + trailer::kCrcAt) == base::crc32(base::ByteView(t, trailer::kCrcAt))) {
    s.sparse = true;
    s.page_count = base::get_u64_le(t + trailer::kImageCountAt);
    s.snapshot_pages = base::get_u64_le(t + trailer::kSnapshotPagesAt);
    tr.headers_crc = base::get_u32_le(t + trailer::kHeadersCrcAt);
  } else {
    const uint8_t* t1 = t + (kTrailerSize - kTrailerSizeV1);
    if (std::memcmp(t1 + trailer::kMagicAt, trailer_v1::kMagic, page_layout::kMagicSize) != 0 ||
        base::get_u32_le(t1 + trailer_v1::kCrcAt) !=
            base::crc32(base::ByteView(t1, trailer_v1::kCrcAt)))
      return std::nullopt;
    std::memmove(t, t1, kTrailerSizeV1);
    tr.size = kTrailerSizeV1;
    s.page_count = base::get_u64_le(t + trailer_v1::kPageCountAt);
    s.snapshot_pages = s.page_count;
    tr.headers_crc = base::get_u32_le(t + trailer_v1::kHeadersCrcAt);
  }
  s.snapshot_len = base::get_u64_le(t + trailer::kSnapshotLengthAt);
  s.lsn = base::get_u64_le(t + trailer::kLsnAt);
  s.first_page = base::get_u64_le(t + trailer::kFirstPageAt);
  s.prior_len = base::get_u64_le(t + trailer::kPriorLengthAt);
  return tr;
}

// Whether the trailer describes exactly the area it closes in a file of
// `len` bytes.
bool trailer_fits(const Trailer& tr, uint64_t len, size_t ps) {
  const StagedSnapshot& s = tr.s;
  const uint64_t total_pages = len / ps;
  return s.snapshot_len <= MAX_SNAPSHOT_BYTES &&
         s.snapshot_pages == pages_for(s.snapshot_len, ps) && s.page_count <= s.snapshot_pages &&
         s.first_page >= s.snapshot_pages + 1 && s.first_page <= total_pages &&
         total_pages - s.first_page == s.page_count + trailer_pages(ps, tr.size) &&
         s.prior_len <= s.first_page * ps;
}

// Whether every staged image verifies (ids in order, payload CRCs) and the
// images' headers give the trailer's CRC.
DbResult<bool> staged_images_ok(File& f, size_t ps, const StagedSnapshot& s, uint32_t headers_crc) {
  size_t per_block = pages_per_block(ps);
  base::Bytes buf;
  uint32_t crc = 0;
  uint64_t last_id = 0;
  for (uint64_t done = 0; done < s.page_count;) {
    uint64_t k = std::min<uint64_t>(per_block, s.page_count - done);
    buf.resize(k * ps);
    BASE_TRY(f.read_exact((s.first_page + done) * ps, buf));
    for (uint64_t i = 0; i < k; ++i) {
      base::ByteView img = base::ByteView(buf).subspan(i * ps, ps);
      // Dense: image i is page i + 1. Sparse: ids increase and stay within 1..n.
      const uint64_t id =
          s.sparse ? base::get_u64_le(img.data() + page_layout::kPageIdAt) : done + i + 1;
      if (id <= last_id || id > s.snapshot_pages || !page_image_ok(img, id)) return false;
      if (id == 1 &&
          base::get_u32_le(img.data() + page_layout::kSnapshotLengthAt) != s.snapshot_len)
        return false;
      last_id = id;
      crc = base::crc32_update(crc, img.subspan(0, kPageHeader));
    }
    done += k;
  }
  return crc == headers_crc;
}

}  // namespace

DbResult<std::optional<StagedSnapshot>> find_staged_snapshot(File& f, size_t ps) {
  const std::optional<StagedSnapshot> none;
  BASE_ASSIGN_OR_RETURN(uint64_t len, f.length());
  if (len < kTrailerSize || len % ps != 0) return none;
  uint8_t t[kTrailerSize];
  BASE_TRY(f.read_exact(len - kTrailerSize, std::span<uint8_t>(t, kTrailerSize)));
  std::optional<Trailer> tr = parse_trailer(t);
  if (!tr || !trailer_fits(*tr, len, ps)) return none;
  BASE_ASSIGN_OR_RETURN(bool images_ok, staged_images_ok(f, ps, tr->s, tr->headers_crc));
  if (!images_ok) return none;
  return std::optional<StagedSnapshot>(tr->s);
}

bool staged_snapshot_is_current(const StagedSnapshot& staged,
                                const std::vector<WalRecord>& records) {
  return records.empty() || records.front().lsn >= staged.lsn;
}

DbResult<void> settle_staged_snapshot(Database& db) {
  BASE_TRY(staging::settle(db));
  return {};
}

}  // namespace db_engine
