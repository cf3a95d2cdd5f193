#include "crypto/xeddsa.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <cstring>

#include "base/wipe.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "crypto/x25519.h"

namespace vevod_engine::crypto {

namespace {

// Reduces a 64-byte little-endian integer modulo L.
void reduce64(uint8_t out[32], const Digest64& wide) {
  uint8_t copy[64];
  std::memcpy(copy, wide.data(), 64);
  crypto_core_ed25519_scalar_reduce(out, copy);
  base::secure_wipe(copy, sizeof copy);
}

// Field arithmetic of the Montgomery-to-Edwards conversion. The input is a
// public key, so BIGNUM's variable-time inversion leaks nothing secret.
struct FieldContext {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = nullptr;
  FieldContext() {
    // p = 2^255 - 19
    p = BN_new();
    BN_set_bit(p, 255);
    BN_sub_word(p, 19);
  }
  ~FieldContext() {
    BN_free(p);
    BN_CTX_free(ctx);
  }
};

FieldContext& field() {
  thread_local FieldContext f;
  return f;
}

}  // namespace

Signature xeddsa_sign(Key32View private_key, base::ByteView message) {
  ensure_sodium();
  // k' = clamp(k); a = k' mod L; A = a·B.
  uint8_t k[32];
  std::memcpy(k, private_key.data(), 32);
  clamp_scalar(k);
  uint8_t wide[64] = {};
  std::memcpy(wide, k, 32);
  uint8_t a[32];
  crypto_core_ed25519_scalar_reduce(a, wide);
  uint8_t A[32];
  crypto_scalarmult_ed25519_base_noclamp(A, a);

  // r = SHA-512(0xFE || 0xFF x 31 || k' || M || Z) mod L, Z = 64 random bytes.
  uint8_t prefix[32];
  prefix[0] = 0xFE;
  std::memset(prefix + 1, 0xFF, 31);
  uint8_t z[64];
  random_fill(z);
  Digest64 rh = sha512_parts(
      {base::ByteView(prefix, 32), base::ByteView(k, 32), message, base::ByteView(z, 64)});
  uint8_t r[32];
  reduce64(r, rh);

  Signature sig{};
  crypto_scalarmult_ed25519_base_noclamp(sig.data(), r);  // R = r·B

  // h = SHA-512(R || A || M) mod L; S = r + h·a mod L.
  Digest64 hh = sha512_parts({base::ByteView(sig.data(), 32), base::ByteView(A, 32), message});
  uint8_t h[32];
  reduce64(h, hh);
  uint8_t ha[32];
  crypto_core_ed25519_scalar_mul(ha, h, a);
  crypto_core_ed25519_scalar_add(sig.data() + 32, r, ha);
  // S < L < 2^253, so its top bit is free to carry the sign of A.
  sig[63] = uint8_t((sig[63] & 0x7F) | (A[31] & 0x80));

  base::secure_wipe(k, sizeof k);
  base::secure_wipe(wide, sizeof wide);
  base::secure_wipe(a, sizeof a);
  base::secure_wipe(z, sizeof z);
  base::secure_wipe(rh.data(), rh.size());
  base::secure_wipe(r, sizeof r);
  base::secure_wipe(ha, sizeof ha);
  return sig;
}

std::optional<Key32> edwards_from_montgomery(Key32View u_bytes, bool sign_bit) {
  FieldContext& f = field();
  BN_CTX_start(f.ctx);
  BIGNUM* u = BN_CTX_get(f.ctx);
  BIGNUM* num = BN_CTX_get(f.ctx);
  BIGNUM* den = BN_CTX_get(f.ctx);
  std::optional<Key32> out;
  uint8_t le[32];
  std::memcpy(le, u_bytes.data(), 32);
  le[31] &= 0x7F;  // the top bit is not part of the coordinate
  bool ok = den != nullptr && BN_lebin2bn(le, 32, u) != nullptr &&
            BN_nnmod(u, u, f.p, f.ctx) == 1 && BN_copy(num, u) != nullptr &&
            BN_copy(den, u) != nullptr && BN_add_word(den, 1) == 1 &&
            BN_nnmod(den, den, f.p, f.ctx) == 1;
  // u + 1 = 0 (u = -1) has no Edwards image.
  if (ok && !BN_is_zero(den)) {
    // num = u - 1 mod p (u = 0 wraps to p - 1).
    ok = (BN_is_zero(num) ? BN_copy(num, f.p) != nullptr && BN_sub_word(num, 1) == 1
                          : BN_sub_word(num, 1) == 1) &&
         BN_mod_inverse(den, den, f.p, f.ctx) != nullptr &&
         BN_mod_mul(num, num, den, f.p, f.ctx) == 1;
    Key32 y{};
    if (ok && BN_bn2lebinpad(num, y.data(), 32) == 32) {
      y[31] = uint8_t((y[31] & 0x7F) | (sign_bit ? 0x80 : 0));
      out = y;
    }
  }
  BN_CTX_end(f.ctx);
  return out;
}

bool xeddsa_verify(base::ByteView public_key, base::ByteView message, base::ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  ensure_sodium();
  bool s_bit = (signature[63] & 0x80) != 0;
  std::optional<Key32> A = edwards_from_montgomery(Key32View(public_key.data(), 32), s_bit);
  if (!A) return false;
  uint8_t sig[64];
  std::memcpy(sig, signature.data(), 64);
  sig[63] &= 0x7F;
  // Ed25519 verification of the converted key is the XEdDSA check: it
  // decodes A and R (false if either does not decode), refuses S >= L, hashes
  // R, A and M as given, and tests S·B = R + h·A without the cofactor. It is
  // also stricter in two ways no honest signer can trip: it refuses a
  // small-order A or R, and an R whose encoding is not canonical (it compares
  // the recomputed R's canonical bytes with the given ones). A genuine
  // signature always has a canonical R of large order and a key of large
  // order, so only forged or degenerate inputs are affected. One call is
  // about 2.5x faster than two separate scalar multiplications.
  const uint8_t* m = message.empty() ? sig : message.data();
  return crypto_sign_ed25519_verify_detached(sig, m, message.size(), A->data()) == 0;
}

}  // namespace vevod_engine::crypto
