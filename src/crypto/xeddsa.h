// XEdDSA signatures made with an X25519 private key and checked against an
// X25519 public key, on libsodium's Edwards25519 operations.
//
// Signature: R (32-byte point encoding) || S (32-byte little-endian scalar),
// with the sign of the signer's Edwards key carried in the top bit of the
// last byte. Signing draws 64 random bytes, so two signatures of one message
// differ.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "crypto/types.h"

namespace vevod_engine::crypto {

using Signature = std::array<uint8_t, 64>;

Signature xeddsa_sign(Key32View private_key, base::ByteView message);

// False for a key that is not 32 bytes, a signature that is not 64 bytes,
// u = -1, undecodable points, S >= L, or a failing equation. Never throws.
bool xeddsa_verify(base::ByteView public_key, base::ByteView message, base::ByteView signature);

// The Edwards25519 encoding of the point whose Montgomery u-coordinate is
// `u` (top bit ignored, reduced mod p), with `sign_bit` as the sign of x:
// y = (u - 1) / (u + 1). nullopt when u = -1 mod p. The result is not
// checked to decode as a point.
std::optional<Key32> edwards_from_montgomery(Key32View u, bool sign_bit);

}  // namespace vevod_engine::crypto
