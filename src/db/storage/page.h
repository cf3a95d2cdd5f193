// Page: one page of the page file in memory, with the stamping and checks
// that detect torn or misplaced writes.
//
// Every page but page 0 carries its id (bytes 0..8, little-endian) and the
// CRC-32 of bytes 16..page_size (bytes 8..12). Bytes 12..16 are not covered
// by the CRC (page 1 keeps the snapshot length there); page_layout.h names
// these offsets. Page 0 is the file header and is never stamped or checked
// beyond its length.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "db/common/db_error.h"

namespace db_engine {

struct Page {
  base::Bytes data;  // the page image, page_size bytes
  uint64_t id = 0;
  uint64_t pin_count = 0;
  bool dirty = false;

  // Writes `id` and the payload CRC into the page header (images shorter
  // than the header are left alone).
  void update_checksum();
  // StorageCorruption "Page smaller than header", "Page ID mismatch: expected
  // E, got S" or "Page N checksum mismatch (stored=0x.., actual=0x..)".
  DbResult<void> verify_checksum() const;
};

// CRC-32 of the payload of a page image, the bytes after its header (0 if
// there are none).
uint32_t page_payload_crc(base::ByteView image);

}  // namespace db_engine
