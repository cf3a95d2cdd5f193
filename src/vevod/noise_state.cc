#include "vevod/noise_state.h"

#include <cstring>

#include "base/wipe.h"
#include "crypto/aes_gcm.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "crypto/x25519.h"

namespace vevod_engine {

namespace {

// 4 zero bytes, then the counter as big-endian 64-bit.
std::array<uint8_t, 12> nonce_for(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  base::put_u64_be(iv.data() + 4, n);
  return iv;
}

}  // namespace

NoiseState::NoiseState(base::ByteView prologue) {
  crypto::KeyPair eph = crypto::generate_x25519_keypair();
  crypto::KeyPair stat = crypto::generate_x25519_keypair();
  ephemeral_private = eph.private_key;
  ephemeral_public = eph.public_key;
  static_private = stat.private_key;
  static_public = stat.public_key;
  init(prologue);
}

NoiseState::NoiseState(base::ByteView prologue, crypto::Key32View eph_private,
                       crypto::Key32View stat_private) {
  std::memcpy(ephemeral_private.data(), eph_private.data(), 32);
  std::memcpy(static_private.data(), stat_private.data(), 32);
  // Public keys are derived here rather than passed in, so they match the given private keys.
  ephemeral_public = crypto::x25519_public_key(ephemeral_private);
  static_public = crypto::x25519_public_key(static_private);
  init(prologue);
}

NoiseState::~NoiseState() {
  base::secure_wipe(ephemeral_private.data(), 32);
  base::secure_wipe(static_private.data(), 32);
  base::secure_wipe(chaining_key.data(), 32);
  base::secure_wipe(write_key.data(), 32);
  base::secure_wipe(read_key.data(), 32);
}

void NoiseState::init(base::ByteView prologue) {
  // The protocol name is 28 bytes, under the hash length, so it is padded
  // with zeros rather than hashed.
  Key32 name{};
  std::memcpy(name.data(), kNoiseProtocolName, std::strlen(kNoiseProtocolName));
  // The hash and all three keys start from the same padded name.
  hash = chaining_key = write_key = read_key = name;
  read_counter = write_counter = 0;
  finished = false;
  // Must come after `finished` is cleared, because authenticate() does nothing once it is set.
  authenticate(prologue);
}

// Replaces the hash with a digest over the old hash and the new data, so the result depends on
// everything folded in so far and on its order.
void NoiseState::authenticate(base::ByteView data) {
  if (finished) return;
  hash = crypto::sha256_parts({base::ByteView(hash), data});
}

base::Result<void, CipherError> NoiseState::mix_key(base::ByteView key_material) {
  if (finished) return base::err(CipherError(CipherError::Code::HandshakeFinished));
  uint8_t okm[64];
  BASE_TRY(crypto::hkdf_sha256_into(key_material, chaining_key, {}, okm));
  std::memcpy(chaining_key.data(), okm, 32);
  std::memcpy(write_key.data(), okm + 32, 32);
  std::memcpy(read_key.data(), okm + 32, 32);
  base::secure_wipe(okm, sizeof okm);
  read_counter = write_counter = 0;
  return base::Ok{};
}

base::Result<void, CipherError> NoiseState::mix_dh(const Key32& own_private,
                                                   base::ByteView peer_public) {
  if (peer_public.size() != 32) return base::err(CipherError(CipherError::Code::InvalidPeerKey));
  if (finished) return base::err(CipherError(CipherError::Code::HandshakeFinished));
  // X25519 reads the private key in place; the clamped working copy lives
  // inside the library call, and the shared secret is wiped here.
  Key32 shared = crypto::x25519(own_private, crypto::Key32View(peer_public.data(), 32));
  auto r = mix_key(shared);
  base::secure_wipe(shared.data(), shared.size());
  return r;
}

base::Result<void, CipherError> NoiseState::mix_dh_ephemeral(base::ByteView peer_public) {
  return mix_dh(ephemeral_private, peer_public);
}

base::Result<void, CipherError> NoiseState::mix_dh_static(base::ByteView peer_public) {
  return mix_dh(static_private, peer_public);
}

base::Result<void, CipherError> NoiseState::encrypt_into(base::ByteView plaintext, uint8_t* out) {
  auto iv = nonce_for(write_counter++);
  base::ByteView aad = finished ? base::ByteView() : base::ByteView(hash);
  BASE_TRY(crypto::aes_gcm_encrypt_into(write_key, iv, plaintext, aad, out));
  authenticate(base::ByteView(out, plaintext.size() + crypto::kGcmTagSize));
  return base::Ok{};
}

base::Result<base::Bytes, CipherError> NoiseState::encrypt(base::ByteView plaintext) {
  base::Bytes out(plaintext.size() + crypto::kGcmTagSize);
  BASE_TRY(encrypt_into(plaintext, out.data()));
  return out;
}

base::Result<void, CipherError> NoiseState::decrypt_into(base::ByteView input, uint8_t* out) {
  uint64_t n = finished ? read_counter++ : write_counter++;
  auto iv = nonce_for(n);
  base::ByteView aad = finished ? base::ByteView() : base::ByteView(hash);
  BASE_TRY(crypto::aes_gcm_decrypt_into(read_key, iv, input, aad, out));
  authenticate(input);
  return base::Ok{};
}

base::Result<base::Bytes, CipherError> NoiseState::decrypt(base::ByteView input) {
  base::Bytes out(input.size() >= crypto::kGcmTagSize ? input.size() - crypto::kGcmTagSize : 0);
  BASE_TRY(decrypt_into(input, out.data()));
  return out;
}

base::Result<void, CipherError> NoiseState::finish() {
  if (finished) return base::err(CipherError(CipherError::Code::HandshakeFinished));
  uint8_t okm[64];
  BASE_TRY(crypto::hkdf_sha256_into({}, chaining_key, {}, okm));
  std::memcpy(write_key.data(), okm, 32);
  std::memcpy(read_key.data(), okm + 32, 32);
  base::secure_wipe(okm, sizeof okm);
  hash.fill(0);
  base::secure_wipe(chaining_key.data(), 32);
  read_counter = write_counter = 0;
  finished = true;
  return base::Ok{};
}

// Stores both halves as given, without deriving one from the other, so the caller must pass a
// matching pair. Hash, keys and counters stay as they are.
void NoiseState::set_static_key(crypto::Key32View private_key, crypto::Key32View public_key) {
  std::memcpy(static_private.data(), private_key.data(), 32);
  std::memcpy(static_public.data(), public_key.data(), 32);
}

}  // namespace vevod_engine
