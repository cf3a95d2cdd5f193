// Base64 of RFC 4648 (standard alphabet, "=" padding) as the database stores
// blobs. Decoding is deliberately lenient about where padding stands: each
// group of four characters decodes on its own, so "QQ==QQ==" is two bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

std::string encode_b64(ByteView bytes);
// Appends the Base64 text of `bytes` to `out` without a temporary.
void append_b64(std::string& out, ByteView bytes);
// Errors: "Invalid base64 length" (checked first), "Invalid base64 char".
Result<Bytes, std::string> decode_b64(std::string_view text);

}  // namespace base
