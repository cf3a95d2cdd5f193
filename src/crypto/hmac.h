// HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869) on OpenSSL libcrypto.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/crypto_error.h"
#include "crypto/types.h"

namespace vevod_engine::crypto {

Digest32 hmac_sha256(base::ByteView key, base::ByteView data);

inline constexpr size_t kHkdfMaxOutput = 255 * 32;

// HKDF extract-then-expand with HMAC-SHA256. An empty salt stands for 32
// zero bytes. `length` must be 1..8160, else CryptoError HkdfLength.
base::Result<base::Bytes, CryptoError> hkdf_sha256(base::ByteView ikm, base::ByteView salt,
                                                   base::ByteView info, size_t length);
// The same, writing `out.size()` bytes into `out`.
base::Result<void, CryptoError> hkdf_sha256_into(base::ByteView ikm, base::ByteView salt,
                                                 base::ByteView info, std::span<uint8_t> out);

}  // namespace vevod_engine::crypto
