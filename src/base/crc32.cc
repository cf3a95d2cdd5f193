/*
 * Hands both checksum calls to libdeflate; a zero seed starts a fresh CRC.
 */
#include "base/crc32.h"

#include <libdeflate.h>

namespace base {

uint32_t crc32(ByteView data) {
  return libdeflate_crc32(0, data.data(), data.size());
}

uint32_t crc32_update(uint32_t crc, ByteView data) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace base
