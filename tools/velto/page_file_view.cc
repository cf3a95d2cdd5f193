/*
 * Turns the raw bytes of a page file into a checked header, an optional staging area and the
 * snapshot's bytes, with faults returned as text that gives a position. read_header() comes first,
 * since the page size it accepts drives the offset arithmetic in the rest. find_staging() then
 * weighs a staged copy against the log records, and its answer tells collect_snapshot() where
 * snapshot page 1 lies. The storage layer's own readers do the staging and page-chain work through
 * an in-memory File, so no file is opened here.
 */
#include "velto/page_file_view.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db/storage/page.h"
#include "db/storage/page_layout.h"
#include "db/storage/pager.h"
#include "db/storage/snapshot_reader.h"

namespace velto {

// A sealed blob starts with a random nonce, whose first byte is '{' once in
// 256 stores, so the first byte alone does not tell; random bytes pass the
// whole check with a chance of about 0.45 a byte.
bool looks_like_json_text(std::string_view b) {
  if (b.empty() || b.front() != '{') return false;
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = static_cast<uint8_t>(b[i]);
    if (c < 0x80) {
      // Tab, line feed and carriage return are the control bytes that JSON allows between tokens;
      // another byte below 0x20 rules text out.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: 0xE2 gives 3, so two continuation bytes must
    // follow. Stray continuation bytes and 0xC0 or 0xC1 give 0. Bytes above 0xF4 fall into the
    // 3-byte case, which is why the next line tests for them separately.
    const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > b.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<uint8_t>(b[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

namespace {

namespace layout = db_engine::page_layout;
constexpr uint64_t kPageHeader = layout::kPageHeader;

// A read-only File over bytes already in memory, for the storage layer's
// readers; every change fails (EROFS).
class BytesFile final : public db_engine::File {
 public:
  // Keeps a view and no copy, so the bytes must outlive this object.
  explicit BytesFile(base::ByteView bytes) : bytes_(bytes) {}
  db_engine::DbResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    // Besides reporting the end of the file, this keeps the subtraction below from wrapping
    // around. A read that crosses the end is short: 32 bytes asked at offset 90 of a 100-byte file
    // give 10.
    if (offset >= bytes_.size()) return size_t(0);
    const size_t n = size_t(std::min<uint64_t>(buf.size(), bytes_.size() - offset));
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }
  db_engine::DbResult<void> write_at(uint64_t, base::ByteView) override { return refused(); }
  db_engine::DbResult<uint64_t> length() override { return uint64_t(bytes_.size()); }
  db_engine::DbResult<void> truncate(uint64_t) override { return refused(); }
  db_engine::DbResult<void> sync_data() override { return refused(); }
  db_engine::DbResult<void> sync_all() override { return refused(); }

 private:
  static db_engine::DbResult<void> refused() { return base::err(db_engine::DbError::io(EROFS)); }
  base::ByteView bytes_;
};

std::string page_at(uint64_t page, uint64_t offset) {
  return "page " + std::to_string(page) + " at byte offset " + std::to_string(offset) + ": ";
}

}  // namespace

base::Result<PageFileHeader, std::string> read_header(base::ByteView db) {
  PageFileHeader h;
  h.file_len = db.size();
  if (db.size() < db_engine::Pager::kHeaderFieldsRead)
    return base::err("page 0 (header): the file is " + std::to_string(db.size()) +
                     " bytes long, too short for the magic and the page size (" +
                     std::to_string(db_engine::Pager::kHeaderFieldsRead) + " bytes)");
  if (std::memcmp(db.data() + layout::kMagicAt, db_engine::Pager::kMagic, layout::kMagicSize) !=
      0) {
    std::string found;
    for (size_t i = layout::kMagicAt; i < layout::kMagicAt + layout::kMagicSize; ++i) {
      static const char* d = "0123456789abcdef";
      found.push_back(d[db[i] >> 4]);
      found.push_back(d[db[i] & 0xF]);
    }
    return base::err(
        "page 0 (header) at byte offset 0: bad magic: expected \"VELTODB1\", found bytes " + found);
  }
  h.page_size = base::get_u32_le(db.data() + layout::kPageSizeAt);
  // Later code divides by the page size and by the page size less kPageHeader, so a size refused
  // here must not reach it.
  if (h.page_size < db_engine::Pager::kMinPageSize)
    return base::err("page 0 (header) at byte offset " + std::to_string(layout::kPageSizeAt) +
                     ": page size " + std::to_string(h.page_size) +
                     " is below the smallest usable page size (" +
                     std::to_string(db_engine::Pager::kMinPageSize) + ")");
  // With 4096-byte pages, a file of 10000 bytes has 2 whole pages and a tail of 1808. A file
  // shorter than one page counts as page 0 alone, with no tail reported.
  h.page_count = std::max<uint64_t>(1, h.file_len / h.page_size);
  h.tail_bytes = h.file_len >= h.page_size ? h.file_len % h.page_size : 0;
  return h;
}

base::Result<std::optional<Staging>, std::string> find_staging(
    base::ByteView db, const PageFileHeader& h, const std::vector<db_engine::WalRecord>& records) {
  // The engine's check runs over a File.
  BytesFile file(db);
  auto staged = db_engine::find_staged_snapshot(file, h.page_size);
  if (!staged.ok()) return base::err("cannot read the staging area: " + staged.error().to_string());
  if (!staged.value()) return std::optional<Staging>{};
  Staging s;
  s.staged = *staged.value();
  s.current = db_engine::staged_snapshot_is_current(s.staged, records);
  s.prior_pages = s.staged.prior_len / h.page_size;
  return std::optional<Staging>(s);
}

// Needs no log records, unlike find_staging(), so it can run before the log is scanned and supply
// that scan's first_floor.
uint64_t staged_trailer_lsn(base::ByteView db, const PageFileHeader& h) {
  BytesFile file(db);
  auto staged = db_engine::find_staged_snapshot(file, h.page_size);
  return staged.ok() && staged.value() ? staged.value()->lsn : 0;
}

std::optional<std::string> verify_page(base::ByteView db, const PageFileHeader& h, uint64_t pos,
                                       uint64_t id) {
  // The position must be below h.page_count, because a whole page is copied from here without a
  // bounds check.
  const uint64_t off = pos * h.page_size;
  db_engine::Page page;
  // The expected id, not the file position, goes into the check: the two differ for a staged copy,
  // whose first page is checked as page 1 wherever it lies.
  page.id = id;
  page.data.assign(db.begin() + off, db.begin() + off + h.page_size);
  auto r = page.verify_checksum();
  if (r.ok()) return std::nullopt;
  std::string where = page_at(pos, off);
  if (pos != id) where += "(staged copy of snapshot page " + std::to_string(id) + ") ";
  return where + r.error().detail();
}

base::Result<SnapshotBytes, std::string> collect_snapshot(base::ByteView db,
                                                          const PageFileHeader& h,
                                                          const std::optional<Staging>& staging) {
  SnapshotBytes s;
  // A stale staging area is passed over, and the snapshot is read from page 1 of the file.
  if (staging && staging->current) {
    s.first_page = staging->staged.first_page;
    s.from_staging = true;
  }
  if (!s.from_staging && h.page_count < 2) return s;  // a header-only file holds no snapshot
  // Page 1 is verified before its length field is used, since that length decides how many pages
  // are read.
  if (auto fault = verify_page(db, h, s.first_page, 1)) return base::err(*fault);
  const uint64_t payload = h.page_size - kPageHeader;
  s.length = base::get_u32_le(db.data() + s.first_page * h.page_size + layout::kSnapshotLengthAt);
  // The kind stays None here, which callers can tell from a snapshot that was read.
  if (s.length == 0) return s;
  // Rounds up: with a payload of 4000 bytes, a length of 8001 gives 12000 / 4000 = 3 pages.
  s.pages = (s.length + payload - 1) / payload;
  // Pages a staged copy may use end at its trailer; pages of the file at its end.
  const uint64_t limit = s.from_staging ? s.first_page + staging->staged.page_count : h.page_count;
  BytesFile file(db);
  const base::ByteView page1 = db.subspan(s.first_page * h.page_size, h.page_size);
  auto read =
      db_engine::read_snapshot_pages(file, h.page_size, s.first_page, limit, page1, s.length);
  // A failed read is an error of its own; a chain that ends early or holds a bad page comes back
  // as a successful result with a stop reason.
  if (!read.ok()) return base::err("cannot read the snapshot: " + read.error().to_string());
  db_engine::SnapshotRead& r = read.value();
  switch (r.stop) {
    case db_engine::SnapshotRead::Stop::Complete:
      break;
    case db_engine::SnapshotRead::Stop::PagesEnd:
      return base::err("snapshot: page 1 gives a length of " + std::to_string(s.length) +
                       " bytes (" + std::to_string(s.pages) +
                       " pages), but the page file ends after " + std::to_string(r.bytes.size()) +
                       " bytes of it, at page " + std::to_string(r.page - 1));
    case db_engine::SnapshotRead::Stop::BadPage: {
      std::string where = page_at(r.page, r.page * h.page_size);
      // Turns the file position into the snapshot's own page number: with first_page 5, a bad page
      // 7 is snapshot page 3. In place, first_page is 1 and the two agree.
      const uint64_t id = r.page - s.first_page + 1;
      if (r.page != id) where += "(staged copy of snapshot page " + std::to_string(id) + ") ";
      return base::err(where + r.fault->detail());
    }
  }
  s.bytes = std::move(r.bytes);
  s.kind = looks_like_json_text(s.bytes) ? SnapshotKind::Plain : SnapshotKind::Sealed;
  return s;
}

// Reverses the layout in which each page gives its first kPageHeader bytes to the header and the
// rest to the snapshot. For a snapshot in place, the offset payload + 10 lies on page 2, 10 bytes
// past that page's header. The offset is not compared with the snapshot's length.
std::string snapshot_position(const SnapshotBytes& s, const PageFileHeader& h, uint64_t offset) {
  const uint64_t payload = h.page_size - kPageHeader;
  const uint64_t pos = s.first_page + offset / payload;
  const uint64_t file_off = pos * h.page_size + kPageHeader + offset % payload;
  return "page " + std::to_string(pos) + ", byte offset " + std::to_string(file_off);
}

}  // namespace velto
