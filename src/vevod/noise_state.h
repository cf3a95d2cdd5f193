// The initiator's state of the Noise_XX_25519_AESGCM_SHA256 handshake and of
// the transport that follows it.
//
// The host drives the handshake step by step (authenticate, the two DH
// mixes, encrypt, decrypt, finish); the operations check no order. During
// the handshake (`finished` false) the associated data is `hash`, encryption
// and decryption share `write_counter` and both fold their ciphertext into
// `hash`. After `finish` the associated data is empty and decryption counts
// on `read_counter`. A counter is consumed before its message is processed,
// so a failed decryption still uses up its nonce.
//
// Once `finished` is true, mix_key, the DH mixes and finish refuse with
// HandshakeFinished and change nothing: repeating them would derive keys from
// the cleared chaining key.
//
// A fixed-size record with no heap parts; its secrets are wiped when it is
// destroyed. Not copyable, so no stray copy of the keys exists.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/types.h"
#include "vevod/cipher_error.h"

namespace vevod_engine {

inline constexpr const char* kNoiseProtocolName = "Noise_XX_25519_AESGCM_SHA256";

class NoiseState {
 public:
  using Key32 = crypto::Key32;

  // Fresh ephemeral and static key pairs (in that order), then the prologue
  // is authenticated.
  explicit NoiseState(base::ByteView prologue);
  // Fixed key pairs derived from the given private keys: for replaying
  // published handshakes in tests; the host API never sets an ephemeral key.
  NoiseState(base::ByteView prologue, crypto::Key32View ephemeral_private,
             crypto::Key32View static_private);
  NoiseState(const NoiseState&) = delete;
  NoiseState& operator=(const NoiseState&) = delete;
  ~NoiseState();

  // hash = SHA-256(hash || data) during the handshake; no effect after it.
  void authenticate(base::ByteView data);
  // HKDF(key material, salt = chaining_key, 64 bytes): chaining_key, then
  // both cipher keys; counters reset.
  base::Result<void, CipherError> mix_key(base::ByteView key_material);
  // mix_key(X25519(ephemeral_private, peer)); InvalidPeerKey unless 32 bytes.
  base::Result<void, CipherError> mix_dh_ephemeral(base::ByteView peer_public);
  // mix_key(X25519(static_private, peer)); InvalidPeerKey unless 32 bytes.
  base::Result<void, CipherError> mix_dh_static(base::ByteView peer_public);

  // Ciphertext || tag into `out` (plaintext.size() + 16 bytes).
  base::Result<void, CipherError> encrypt_into(base::ByteView plaintext, uint8_t* out);
  base::Result<base::Bytes, CipherError> encrypt(base::ByteView plaintext);
  // Plaintext into `out` (input.size() - 16 bytes; none for a shorter input).
  // On failure the AES-GCM authentication failure, `out` wiped, hash unchanged.
  base::Result<void, CipherError> decrypt_into(base::ByteView input, uint8_t* out);
  base::Result<base::Bytes, CipherError> decrypt(base::ByteView input);

  // The initiator's split: write_key, read_key = HKDF("", chaining_key, 64);
  // hash and chaining_key zeroed, counters reset, finished set.
  base::Result<void, CipherError> finish();

  // Replaces the static pair as given (the public key is not checked).
  void set_static_key(crypto::Key32View private_key, crypto::Key32View public_key);

  // Fields in the record's documented order.
  Key32 hash;
  Key32 chaining_key;
  Key32 write_key;
  Key32 read_key;
  uint64_t read_counter = 0;
  uint64_t write_counter = 0;
  Key32 ephemeral_private;
  Key32 ephemeral_public;
  Key32 static_private;
  Key32 static_public;
  bool finished = false;

 private:
  void init(base::ByteView prologue);
  base::Result<void, CipherError> mix_dh(const Key32& own_private, base::ByteView peer_public);
};

}  // namespace vevod_engine
