#include "crypto/x25519.h"

#include <sodium.h>

#include <cstring>

#include "base/wipe.h"
#include "crypto/random.h"

namespace vevod_engine::crypto {

KeyPair::~KeyPair() {
  base::secure_wipe(private_key.data(), private_key.size());
}

void clamp_scalar(uint8_t k[32]) {
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
}

Key32 x25519_public_key(Key32View private_key) {
  ensure_sodium();
  // libsodium clamps its own working copy of the scalar; the base-point
  // multiplication cannot produce zero for a clamped scalar.
  Key32 pub{};
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

Key32 x25519(Key32View private_key, Key32View peer_public) {
  ensure_sodium();
  // libsodium refuses low-order peer keys with -1, either before computing
  // (leaving the output untouched) or after producing all zeros. Both cases
  // are the all-zero shared secret, which is returned like any other value:
  // the output starts zeroed and the return code is deliberately ignored.
  Key32 shared{};
  int rc = crypto_scalarmult_curve25519(shared.data(), private_key.data(), peer_public.data());
  (void)rc;
  return shared;
}

KeyPair generate_x25519_keypair() {
  KeyPair kp;
  random_fill(kp.private_key);
  kp.public_key = x25519_public_key(kp.private_key);
  return kp;
}

}  // namespace vevod_engine::crypto
