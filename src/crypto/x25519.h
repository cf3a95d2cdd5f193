// X25519 key pairs and key agreement (RFC 7748) on libsodium.
//
// Private keys are kept exactly as drawn (unclamped); every use clamps a
// working copy, which is wiped afterwards. Public keys are little-endian
// u-coordinates.
#pragma once

#include "crypto/types.h"

namespace vevod_engine::crypto {

// A key pair; the private half is wiped when the pair is destroyed.
struct KeyPair {
  Key32 private_key{};
  Key32 public_key{};
  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// 32 fresh random bytes as private key, public key X25519(private, 9).
KeyPair generate_x25519_keypair();
// X25519(private, 9).
Key32 x25519_public_key(Key32View private_key);
// X25519(private, peer): the peer's top bit is ignored and the value reduced
// mod 2^255 - 19. A low-order peer key yields 32 zero bytes, returned as is.
Key32 x25519(Key32View private_key, Key32View peer_public);

// RFC 7748 clamping: byte 0 &= 0xF8, byte 31 &= 0x7F then |= 0x40.
void clamp_scalar(uint8_t k[32]);

}  // namespace vevod_engine::crypto
