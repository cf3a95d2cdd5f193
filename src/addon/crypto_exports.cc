// The four stand-alone crypto exports: X25519 key pairs and agreement,
// XEdDSA signing and verification. Lengths are checked before any work;
// verification answers false for malformed input and never throws.

#include <string>

#include "addon/export_table.h"
#include "base/hex.h"
#include "base/wipe.h"
#include "crypto/x25519.h"
#include "crypto/xeddsa.h"

namespace {

using addon::Conv;
namespace crypto = vevod_engine::crypto;

napi_value crypto_x25519_keypair(napi_env env, napi_callback_info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    crypto::KeyPair kp = crypto::generate_x25519_keypair();
    std::string json;
    // The reservation keeps the private key in a single allocation. Two 64-digit keys and 38
    // characters of names and punctuation come to 166, under the 185 reserved, so the appends need
    // not grow the string. A growth would free a buffer still holding key digits, which the wipe
    // below could not reach.
    json.reserve(40 + 64 + 17 + 64);
    json += "{\"privateKeyHex\":\"";
    base::append_hex(json, kp.private_key);
    json += "\",\"publicKeyHex\":\"";
    base::append_hex(json, kp.public_key);
    json += "\"}";
    // The result is held in `out` rather than returned directly, so the wipe also runs when
    // creating the string failed.
    auto out = addon::make_string(env, json);
    base::secure_wipe(json);
    return out;
  });
}
ADDON_EXPORT(33, "cryptoX25519Keypair", crypto_x25519_keypair);

napi_value crypto_x25519_ecdh(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(base::ByteView priv, addon::to_buffer(env, a[0]));
    BASE_ASSIGN_OR_RETURN(base::ByteView peer, addon::to_buffer(env, a[1]));
    // Both views below are built with a fixed length of 32 whatever the buffer holds, so a shorter
    // key would be read past its end without this check.
    if (priv.size() != 32 || peer.size() != 32)
      return addon::generic_failure(addon::ErrorKind::InvalidArgument, "Keys must be 32 bytes");
    crypto::Key32 shared =
        crypto::x25519(crypto::Key32View(priv.data(), 32), crypto::Key32View(peer.data(), 32));
    // The shared secret is copied out before the local array is overwritten; swapping these two
    // steps would return wiped bytes.
    auto out = addon::make_buffer_copy(env, shared);
    base::secure_wipe(shared.data(), shared.size());
    return out;
  });
}
ADDON_EXPORT(32, "cryptoX25519Ecdh", crypto_x25519_ecdh);

napi_value crypto_xeddsa_sign(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(base::ByteView priv, addon::to_buffer(env, a[0]));
    BASE_ASSIGN_OR_RETURN(base::ByteView message, addon::to_buffer(env, a[1]));
    // Only the key has a required length; a message of any size, empty included, goes on to the
    // signer.
    if (priv.size() != 32)
      return addon::generic_failure(addon::ErrorKind::InvalidArgument,
                                    "privateKey must be 32 bytes");
    crypto::Signature sig = crypto::xeddsa_sign(crypto::Key32View(priv.data(), 32), message);
    return addon::make_buffer_copy(env, sig);
  });
}
ADDON_EXPORT(30, "cryptoXeddsaSign", crypto_xeddsa_sign);

napi_value crypto_xeddsa_verify(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(base::ByteView pub, addon::to_buffer(env, a[0]));
    BASE_ASSIGN_OR_RETURN(base::ByteView message, addon::to_buffer(env, a[1]));
    BASE_ASSIGN_OR_RETURN(base::ByteView sig, addon::to_buffer(env, a[2]));
    // No length is checked here: `pub` and `sig` reach the verifier at whatever size they came,
    // and its answer becomes the boolean. An argument that `to_buffer` rejects has already ended
    // the call with that error.
    return addon::make_bool(env, crypto::xeddsa_verify(pub, message, sig));
  });
}
ADDON_EXPORT(31, "cryptoXeddsaVerify", crypto_xeddsa_verify);

}  // namespace
