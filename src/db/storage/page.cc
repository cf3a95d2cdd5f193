/*
 * Stamps a page image with its id and payload CRC, and checks an image against both. A page whose
 * payload changed after update_checksum has to be stamped again before verify_checksum accepts it.
 */
#include "db/storage/page.h"

#include <cstdio>
#include <string>

#include "base/crc32.h"
#include "db/storage/page_layout.h"

namespace db_engine {

namespace {
using page_layout::kPageHeader;

std::string hex_u32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}
}  // namespace

uint32_t page_payload_crc(base::ByteView image) {
  if (image.size() <= kPageHeader) return 0;
  return base::crc32(image.subspan(kPageHeader));
}

void Page::update_checksum() {
  if (data.size() < kPageHeader) return;
  // Bytes 12..16 are left as they are, so a snapshot length stored there survives stamping.
  base::put_u64_le(data.data() + page_layout::kPageIdAt, id);
  base::put_u32_le(data.data() + page_layout::kPageCrcAt, page_payload_crc(data));
}

DbResult<void> Page::verify_checksum() const {
  if (data.size() < kPageHeader) return base::err(DbError::corruption("Page smaller than header"));
  // Page 0 has the file magic where other pages keep their id, so the comparison below would
  // reject it.
  if (id == 0) return {};
  uint64_t stored_id = base::get_u64_le(data.data() + page_layout::kPageIdAt);
  // The CRC does not cover the id, so an intact page stored in the wrong place is caught only
  // here.
  if (stored_id != id)
    return base::err(DbError::corruption("Page ID mismatch: expected " + std::to_string(id) +
                                         ", got " + std::to_string(stored_id)));
  uint32_t stored = base::get_u32_le(data.data() + page_layout::kPageCrcAt);
  uint32_t actual = page_payload_crc(data);
  if (stored != actual)
    return base::err(DbError::corruption("Page " + std::to_string(id) +
                                         " checksum mismatch (stored=" + hex_u32(stored) +
                                         ", actual=" + hex_u32(actual) + ")"));
  return {};
}

}  // namespace db_engine
