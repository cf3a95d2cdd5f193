// The one reader of a catalog snapshot's bytes in a page file, for the
// engine's open and for the inspector.
//
// Snapshot page k (k = 1, 2, ...) lies at file page first + k - 1 and
// carries id k; page 1 keeps the snapshot length in bytes 12..16 and every
// page holds page_size - 16 bytes of it after its header. Reading ends
// early, and says why, at the first page that fails its check or when the
// pages run out (file page `end` is the first one that may not be used).
// Memory is bounded by the pages there are, never by the stored length,
// which the page CRC does not cover.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "db/common/db_error.h"
#include "db/storage/file_env.h"

namespace db_engine {

struct SnapshotRead {
  enum class Stop { Complete, PagesEnd, BadPage };
  // The bytes read (at most the stored length), with base::kJsonPadding
  // bytes of spare capacity after them.
  std::string bytes;
  Stop stop = Stop::Complete;
  // PagesEnd: the first file page that was missing; BadPage: the file page
  // that failed, and the pager's text of its fault in `fault`.
  uint64_t page = 0;
  std::optional<DbError> fault;
  // With a `take`: it returned false, and reading stopped there.
  bool taker_stopped = false;
};

// `page1`: the image of snapshot page 1 (file page `first`), already
// verified by the caller; `length`: the length it stores. Io on a failed read.
DbResult<SnapshotRead> read_snapshot_pages(File& file, size_t page_size, uint64_t first,
                                           uint64_t end, base::ByteView page1, uint64_t length);
// The same reading, with the bytes handed to `take` a page's payload at a
// time as each page passes its check instead of gathered (`bytes` stays
// empty), so that a reader that streams them holds none of them; when
// `take` returns false, reading stops there.
DbResult<SnapshotRead> read_snapshot_pages(File& file, size_t page_size, uint64_t first,
                                           uint64_t end, base::ByteView page1, uint64_t length,
                                           const std::function<bool(std::string_view)>& take);

}  // namespace db_engine
