// Lower-case hexadecimal text of bytes: two digits per byte, high nibble
// first, no separators.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base {

std::string encode_hex(ByteView bytes);
// Appends the hex text of `bytes` to `out`.
void append_hex(std::string& out, ByteView bytes);
// Decodes hex text (either case); nullopt for an odd length or a non-digit.
std::optional<Bytes> decode_hex(std::string_view text);

}  // namespace base
