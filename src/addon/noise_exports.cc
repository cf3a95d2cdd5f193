// The thirteen Noise exports. Each Noise state lives in the process-wide
// table under its handle; every export that takes a handle holds the table's
// mutex while it works on the state. Result buffers are created before the
// mutex is taken and filled in place, so a transport message is copied only
// once, from the cipher into the JavaScript Buffer.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "addon/export_table.h"
#include "addon/handle_counter.h"
#include "addon/handle_table.h"
#include "base/wipe.h"
#include "crypto/types.h"
#include "vevod/noise_frame.h"
#include "vevod/noise_state.h"

namespace {

using addon::Conv;
using vevod_engine::NoiseState;

constexpr const char* kInvalidHandle = "Invalid noise handle";

addon::HandleTable<NoiseState>& states() {
  return addon::process_table<NoiseState>();
}

using vevod_engine::CipherError;

// A Noise step's failure: its text, and the kind its code names.
base::Err<addon::ExportError> noise_failure(const CipherError& e) {
  return addon::generic_failure(addon::kind_of(e), std::string(e.message()));
}

// Runs op(state) -> base::Result<void, CipherError> under the table mutex;
// "Invalid noise handle" when the handle is not live.
template <typename Op>
Conv<napi_value> with_state(napi_env env, uint32_t handle, Op&& op) {
  base::Result<void, CipherError> r = base::Ok{};
  if (!states().with(handle, [&](NoiseState& s) { r = op(s); }))
    return addon::generic_failure(addon::ErrorKind::InvalidHandle, kInvalidHandle);
  if (!r.ok()) return noise_failure(r.error());
  return addon::make_undefined(env);
}

// The shape of every export taking (handle, Buffer) and returning nothing:
// convert both, then run op(state, bytes) under the table mutex.
template <typename Op>
napi_value handle_and_buffer_export(napi_env env, napi_callback_info info, Op op) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(base::ByteView bytes, addon::to_buffer(env, a[1]));
    return with_state(env, handle, [&](NoiseState& s) { return op(s, bytes); });
  });
}

// A new Buffer of `size` bytes and its memory, to be filled in place.
// napi_create_buffer is the cheapest sound result measured for 64 KB
// transport messages (Node 20, encryption in a synchronous loop): an
// external buffer over malloc'd memory freed by its finalizer ran at about
// 0.6x of it, since those finalizers run only once the event loop turns, so
// the memory is not reused while a loop runs; a copy from a reused scratch
// gained nothing (the write into fresh memory is the cost either way). What
// remains above the cipher itself (about 2 to 4 us of 17 to 25 us at 64 KB)
// is that fresh memory; only a buffer written again while JavaScript holds
// it would avoid it.
struct NewBuffer {
  napi_value value;
  uint8_t* data;
};
Conv<NewBuffer> new_buffer(napi_env env, size_t size) {
  NewBuffer b{};
  void* data = nullptr;
  ADDON_NAPI_TRY(napi_create_buffer(env, size, &data, &b.value), "Failed to create a Buffer");
  b.data = static_cast<uint8_t*>(data);
  return b;
}

napi_value noise_create(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(base::ByteView prologue, addon::to_buffer(env, a[0]));
    // The handle is taken while no table mutex is held, then the state is
    // inserted under it.
    uint32_t handle = addon::next_id();
    states().insert(handle, std::make_unique<NoiseState>(prologue));
    return addon::make_u32(env, handle);
  });
}
ADDON_EXPORT(23, "noiseCreate", noise_create);

napi_value noise_authenticate(napi_env env, napi_callback_info info) {
  return handle_and_buffer_export(
      env, info, [](NoiseState& s, base::ByteView data) -> base::Result<void, CipherError> {
        s.authenticate(data);
        return base::Ok{};
      });
}
ADDON_EXPORT(24, "noiseAuthenticate", noise_authenticate);

napi_value noise_mix_key(napi_env env, napi_callback_info info) {
  return handle_and_buffer_export(
      env, info, [](NoiseState& s, base::ByteView material) { return s.mix_key(material); });
}
ADDON_EXPORT(25, "noiseMixKey", noise_mix_key);

napi_value noise_encrypt(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(base::ByteView plaintext, addon::to_buffer(env, a[1]));
    BASE_ASSIGN_OR_RETURN(NewBuffer out,
                          new_buffer(env, plaintext.size() + vevod_engine::crypto::kGcmTagSize));
    BASE_TRY(with_state(env, handle,
                        [&](NoiseState& s) { return s.encrypt_into(plaintext, out.data); }));
    return out.value;
  });
}
ADDON_EXPORT(26, "noiseEncrypt", noise_encrypt);

napi_value noise_decrypt(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(base::ByteView input, addon::to_buffer(env, a[1]));
    constexpr size_t kTag = vevod_engine::crypto::kGcmTagSize;
    // An input shorter than the tag gets no buffer: the state spends its
    // nonce and reports the authentication failure without writing.
    NewBuffer out{nullptr, nullptr};
    if (input.size() >= kTag) {
      BASE_ASSIGN_OR_RETURN(out, new_buffer(env, input.size() - kTag));
    }
    BASE_TRY(
        with_state(env, handle, [&](NoiseState& s) { return s.decrypt_into(input, out.data); }));
    return out.value;
  });
}
ADDON_EXPORT(27, "noiseDecrypt", noise_decrypt);

napi_value noise_finish(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    return with_state(env, handle, [&](NoiseState& s) { return s.finish(); });
  });
}
ADDON_EXPORT(28, "noiseFinish", noise_finish);

napi_value noise_frame_encode(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(base::ByteView payload, addon::to_buffer(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::optional<base::ByteView> header,
                          addon::to_optional(env, a[1], addon::to_buffer));
    auto size = vevod_engine::noise_frame_size(payload.size(), header ? header->size() : 0);
    if (!size.ok()) return noise_failure(size.error());
    BASE_ASSIGN_OR_RETURN(NewBuffer out, new_buffer(env, *size));
    vevod_engine::write_noise_frame(payload, header, out.data);
    return out.value;
  });
}
ADDON_EXPORT(29, "noiseFrameEncode", noise_frame_encode);

napi_value noise_destroy(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    // The removed state's destructor wipes its keys.
    bool removed = states().remove(handle) != nullptr;
    return addon::make_bool(env, removed);
  });
}
ADDON_EXPORT(34, "noiseDestroy", noise_destroy);

// Copies one public key out under the mutex.
template <typename Field>
napi_value public_key_export(napi_env env, napi_callback_info info, Field field) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    vevod_engine::crypto::Key32 key{};
    if (!states().with(handle, [&](NoiseState& s) { key = s.*field; }))
      return addon::generic_failure(addon::ErrorKind::InvalidHandle, kInvalidHandle);
    return addon::make_buffer_copy(env, key);
  });
}

napi_value noise_get_eph_pub(napi_env env, napi_callback_info info) {
  return public_key_export(env, info, &NoiseState::ephemeral_public);
}
ADDON_EXPORT(35, "noiseGetEphPub", noise_get_eph_pub);

napi_value noise_get_static_pub(napi_env env, napi_callback_info info) {
  return public_key_export(env, info, &NoiseState::static_public);
}
ADDON_EXPORT(36, "noiseGetStaticPub", noise_get_static_pub);

napi_value noise_dh_ephemeral(napi_env env, napi_callback_info info) {
  return handle_and_buffer_export(
      env, info, [](NoiseState& s, base::ByteView peer) { return s.mix_dh_ephemeral(peer); });
}
ADDON_EXPORT(37, "noiseDhEphemeral", noise_dh_ephemeral);

napi_value noise_dh_static(napi_env env, napi_callback_info info) {
  return handle_and_buffer_export(
      env, info, [](NoiseState& s, base::ByteView peer) { return s.mix_dh_static(peer); });
}
ADDON_EXPORT(38, "noiseDhStatic", noise_dh_static);

napi_value noise_set_static_key(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(base::ByteView priv, addon::to_buffer(env, a[1]));
    BASE_ASSIGN_OR_RETURN(base::ByteView pub, addon::to_buffer(env, a[2]));
    // The lengths are checked before the handle is looked up.
    if (priv.size() != 32 || pub.size() != 32)
      return addon::generic_failure(addon::ErrorKind::InvalidArgument,
                                    "Static keys must be 32 bytes");
    return with_state(env, handle, [&](NoiseState& s) -> base::Result<void, CipherError> {
      s.set_static_key(vevod_engine::crypto::Key32View(priv.data(), 32),
                       vevod_engine::crypto::Key32View(pub.data(), 32));
      return base::Ok{};
    });
  });
}
ADDON_EXPORT(39, "noiseSetStaticKey", noise_set_static_key);

}  // namespace
