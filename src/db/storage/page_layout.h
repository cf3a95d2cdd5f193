// The page file's layout: where each field of its pages lies, as byte
// offsets; every number is little-endian. The pager, the checkpoint, recovery
// and `velto` read and write the fields through these names.
//
// Page 0, the file header:
//   0 magic "VELTODB1" | 8 page size (u32) | 12 the number 1 (u64) |
//   20 store identity (16 bytes, store_id.h) | 36 CRC-32 of bytes 20..36 (u32) |
//   40.. zeros
// Page files made before the identity hold zeros at 20..40, which read as
// none (the CRC of 16 zero bytes is not 0), as does a page size below 40.
// Every other page:
//   0 page id (u64) | 8 CRC-32 of bytes 16..page_size (u32) |
//   12 snapshot length (u32, page 1 only; not covered by the CRC) | 16.. payload
// Staging trailer, the last bytes of a file that holds a staged snapshot
// (checkpoint.h), closing a block of whole pages:
//   0 magic "VDBSTAG2" | 8 snapshot length | 16 lsn X | 24 first page |
//   32 staged image count | 40 prior file length | 48 snapshot page count n |
//   56 CRC of the staged images' headers (u32) | 60 CRC-32 of bytes 0..60 (u32)
// The earlier trailer, still settled when a file holds one:
//   0 magic "VDBSTAGE" | 8 snapshot length | 16 lsn X | 24 first page |
//   32 page count n | 40 prior file length | 48 CRC of the n page headers (u32) |
//   52 CRC-32 of bytes 0..52 (u32)
#pragma once

#include <cstddef>

namespace db_engine::page_layout {

// Page 0.
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kMagicSize = 8;
inline constexpr size_t kPageSizeAt = 8;
inline constexpr size_t kFormatAt = 12;
// Bytes of the header's fields; a page holds at least these.
inline constexpr size_t kFileHeaderFields = 20;
inline constexpr size_t kStoreIdAt = 20;
inline constexpr size_t kStoreIdSize = 16;
inline constexpr size_t kStoreIdCrcAt = 36;
inline constexpr size_t kStoreIdEnd = 40;

// Pages 1.. .
inline constexpr size_t kPageIdAt = 0;
inline constexpr size_t kPageCrcAt = 8;
inline constexpr size_t kSnapshotLengthAt = 12;
// Bytes before a page's payload; the CRC covers the rest.
inline constexpr size_t kPageHeader = 16;
static_assert(kSnapshotLengthAt + 4 == kPageHeader && kFileHeaderFields > kPageHeader);

// The staging trailer.
namespace trailer {
inline constexpr char kMagic[9] = "VDBSTAG2";
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kSnapshotLengthAt = 8;
inline constexpr size_t kLsnAt = 16;
inline constexpr size_t kFirstPageAt = 24;
inline constexpr size_t kImageCountAt = 32;
inline constexpr size_t kPriorLengthAt = 40;
inline constexpr size_t kSnapshotPagesAt = 48;
inline constexpr size_t kHeadersCrcAt = 56;
inline constexpr size_t kCrcAt = 60;
inline constexpr size_t kSize = 64;
static_assert(kCrcAt + 4 == kSize && kHeadersCrcAt + 4 == kCrcAt);
}  // namespace trailer

// The earlier staging trailer; its magic, snapshot length, lsn, first page
// and prior file length lie as in the current one.
namespace trailer_v1 {
inline constexpr char kMagic[9] = "VDBSTAGE";
inline constexpr size_t kPageCountAt = 32;
inline constexpr size_t kHeadersCrcAt = 48;
inline constexpr size_t kCrcAt = 52;
inline constexpr size_t kSize = 56;
static_assert(kCrcAt + 4 == kSize && kHeadersCrcAt + 4 == kCrcAt);
}  // namespace trailer_v1

}  // namespace db_engine::page_layout
