// PageFileView: reading a page file's bytes the way the engine does, but
// naming every fault by page number and byte offset.
//
//  - read_header(): the magic, the page size and the page count (whole
//    pages; a partial last page is reported in `tail_bytes`).
//  - find_staging(): a complete staging area left at the end of the file by
//    an interrupted checkpoint (the engine's own trailer check), and whether
//    the log makes it the current snapshot (the engine then copies it into
//    place at the next open) or a stale one (cut off at the next open).
//  - verify_page(): the id and CRC of one page, with the pager's texts.
//  - collect_snapshot(): the snapshot bytes from page 1 (or from the current
//    staging area), each page verified on the way.
//  - snapshot_kind(): none (length 0 or no page 1), plain JSON (the bytes
//    start with '{'), or sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "db/engine/checkpoint.h"
#include "db/storage/wal_record.h"

namespace velto {

struct PageFileHeader {
  uint32_t page_size = 0;
  uint64_t file_len = 0;
  uint64_t page_count = 0;  // whole pages, the header included (at least 1)
  uint64_t tail_bytes = 0;  // bytes of a partial page after the last whole one
};

base::Result<PageFileHeader, std::string> read_header(base::ByteView db);

struct Staging {
  db_engine::StagedSnapshot staged;
  bool current = false;
  // Pages below this belong to the file as it was before the staging area.
  uint64_t prior_pages = 0;
};

// `records`: the readable log records (empty when there is no log).
base::Result<std::optional<Staging>, std::string> find_staging(
    base::ByteView db, const PageFileHeader& h, const std::vector<db_engine::WalRecord>& records);

// The lsn of a staged snapshot's trailer at the end of the page file, 0 when
// there is none (or it cannot be read): the log's first_floor.
uint64_t staged_trailer_lsn(base::ByteView db, const PageFileHeader& h);

// "page 2 at byte offset 8192: Page 2 checksum mismatch (stored=0x.., actual=0x..)"
// when the image at file position `pos` fails the check for page id `id`.
std::optional<std::string> verify_page(base::ByteView db, const PageFileHeader& h, uint64_t pos,
                                       uint64_t id);

enum class SnapshotKind { None, Plain, Sealed };

struct SnapshotBytes {
  SnapshotKind kind = SnapshotKind::None;
  uint64_t first_page = 1;  // file page that holds snapshot page 1
  uint64_t length = 0;      // the length stored in page 1
  uint64_t pages = 0;       // pages the snapshot occupies
  bool from_staging = false;
  std::string bytes;
};

// Faults: page 1 or a later snapshot page that fails its check, or a file
// that ends before `length` bytes were collected.
base::Result<SnapshotBytes, std::string> collect_snapshot(base::ByteView db,
                                                          const PageFileHeader& h,
                                                          const std::optional<Staging>& staging);

// Whether snapshot bytes are the catalog's JSON text rather than a sealed
// blob, told without the key: an object of UTF-8 text without control bytes.
bool looks_like_json_text(std::string_view bytes);

// Where byte `offset` of the snapshot lies, e.g. "page 2, byte offset 8210".
std::string snapshot_position(const SnapshotBytes& s, const PageFileHeader& h, uint64_t offset);

}  // namespace velto
