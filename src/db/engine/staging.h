// The staging area of a checkpoint (checkpoint.h), shared by the checkpoint
// (checkpoint.cc) and the staging code (staging.cc): the page arithmetic,
// the trailer, writing staged images into place and settling a staged copy
// found in the file. Engine-internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "db/common/db_error.h"
#include "db/engine/checkpoint.h"
#include "db/storage/file_env.h"
#include "db/storage/page_layout.h"

namespace db_engine {

class Database;

namespace staging {

uint64_t ceil_div(uint64_t a, uint64_t b);
// Pages of a snapshot of `len` bytes (at least one).
uint64_t pages_for(uint64_t len, size_t page_size);
// Pages the trailer's block takes.
uint64_t trailer_pages(size_t page_size, size_t trailer_size = page_layout::trailer::kSize);
// Whether a page image carries `id` and a matching payload CRC.
bool page_image_ok(base::ByteView img, uint64_t id);
// The block of whole pages the trailer closes (page_layout.h), zero before it.
base::Bytes trailer_block(size_t ps, uint64_t snapshot_len, uint64_t lsn, uint64_t first,
                          uint64_t count, uint64_t prior_len, uint64_t n, uint32_t headers_crc);
// Writes the staged images into their pages and trims the file after page n.
// `in_memory`, when it holds all page_count staged images as they were
// written to the staging area, is used instead of reading them back; `buf`
// is the caller's buffer for reading them back otherwise. With `sync_cut`
// the trimming is synced too (checkpoint.h says why a checkpoint need not).
DbResult<void> promote(File& f, size_t ps, const StagedSnapshot& s, bool sync, bool sync_cut,
                       base::Bytes& buf, base::ByteView in_memory = {});
// After the file was written and cut directly, the pager counts its pages
// again from the file's length. (It keeps its file: reopening would drop
// the store's lock for a moment.)
DbResult<void> refresh_pager(Database& db);
// Settles a staged copy; true when one was found (finished or cut off).
DbResult<bool> settle(Database& db);

}  // namespace staging
}  // namespace db_engine
