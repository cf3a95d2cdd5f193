// Media payload encryption: the 32-byte media key is expanded with HKDF-SHA256
// (empty salt, the info bytes as info) into 44 bytes, an AES-256-GCM key and
// a 12-byte nonce; the payload is encrypted with the info bytes as associated
// data, and the encrypted bytes (ciphertext || tag) are hashed with SHA-256.
// Deterministic: the nonce comes from the key material.
#pragma once

#include <functional>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/types.h"
#include "vevod/cipher_error.h"

namespace vevod_engine {

struct EncryptedMedia {
  base::Bytes encrypted;    // ciphertext || 16-byte tag
  crypto::Digest32 sha256;  // of `encrypted`
};

// MediaKeySize unless the key is 32 bytes; otherwise an error of the
// primitives (none occurs for valid arguments).
base::Result<EncryptedMedia, CipherError> encrypt_media_payload(base::ByteView media_key,
                                                                base::ByteView info,
                                                                base::ByteView plaintext);

// The same encryption handed out in pieces: `sink` receives the encrypted
// payload in order (ciphertext pieces of at most kMediaPieceSize bytes, then
// the tag); the result is the SHA-256 of everything it received. Nothing of
// the payload's size is allocated. The pieces are valid during the call only.
inline constexpr size_t kMediaPieceSize = 16 * 1024;
using MediaSink = std::function<void(base::ByteView piece)>;
base::Result<crypto::Digest32, CipherError> encrypt_media_payload_streamed(base::ByteView media_key,
                                                                           base::ByteView info,
                                                                           base::ByteView plaintext,
                                                                           const MediaSink& sink);

}  // namespace vevod_engine
