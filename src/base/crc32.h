// CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF), the checksum of log frames and pages.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace base {

uint32_t crc32(ByteView data);
// Continues a CRC over more data: crc32_update(crc32(a), b) == crc32(a ‖ b).
uint32_t crc32_update(uint32_t crc, ByteView data);

}  // namespace base
