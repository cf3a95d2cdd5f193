// The eleven session store exports. Each converts its arguments, finds the
// store by handle in the process-wide table (holding the table's mutex for
// the whole engine operation) and returns the result as a JavaScript value,
// JSON text or a Buffer. Opening runs without the mutex; closing takes the
// store out of the table first and flushes it afterwards, so no other call
// can reach an engine that is being closed.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "addon/export_table.h"
#include "addon/handle_counter.h"
#include "addon/handle_table.h"
#include "base/hex.h"
#include "base/wipe.h"
#include "crypto/x25519.h"
#include "session/session_json.h"
#include "session/velto_session_engine.h"

namespace {

using addon::Conv;
using session_engine::VeltoSessionEngine;

constexpr uint32_t kDefaultMaxCacheEntries = 500;
constexpr uint32_t kDefaultMaxCacheBytes = 33554432;
constexpr uint32_t kDefaultCacheTtlMs = 300000;

addon::HandleTable<VeltoSessionEngine>& engines() {
  return addon::process_table<VeltoSessionEngine>();
}

base::Err<addon::ExportError> session_failure(const session_engine::SessionError& e) {
  return addon::generic_failure(e.to_string());
}

// Runs op(engine) -> Conv<R> under the table mutex; "Invalid store handle"
// when the handle is not live.
template <typename Op>
auto with_store(uint32_t handle, Op&& op) -> decltype(op(std::declval<VeltoSessionEngine&>())) {
  std::optional<decltype(op(std::declval<VeltoSessionEngine&>()))> out;
  if (!engines().with(handle, [&](VeltoSessionEngine& e) { out.emplace(op(e)); }))
    return addon::generic_failure("Invalid store handle");
  return std::move(*out);
}

// ---- openSessionStore / closeSessionStore ----

napi_value open_session_store(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 5));
    BASE_ASSIGN_OR_RETURN(std::string path, addon::to_string(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string passphrase, addon::to_string(env, a[1]));
    auto entries = addon::to_optional(env, a[2], addon::to_u32);
    auto bytes = entries.ok() ? addon::to_optional(env, a[3], addon::to_u32) : entries;
    auto ttl = bytes.ok() ? addon::to_optional(env, a[4], addon::to_u32) : bytes;
    if (!entries.ok() || !bytes.ok() || !ttl.ok()) {
      base::secure_wipe(passphrase);
      if (!entries.ok()) return base::err(std::move(entries).error());
      if (!bytes.ok()) return base::err(std::move(bytes).error());
      return base::err(std::move(ttl).error());
    }

    db_engine::VeltoDBOptions options;
    options.path = std::move(path);
    options.page_size = 4096;
    options.buffer_pool_pages = 256;
    options.key_provider = nullptr;
    options.skip_fsync = false;
    options.replay_wal = true;
    options.auto_checkpoint = true;
    // The real file system lets an automatic checkpoint finish on a helper thread.
    options.background_promote = true;

    session_engine::SessionStoreConfig config;
    config.max_cache_entries = entries->value_or(kDefaultMaxCacheEntries);
    config.max_cache_bytes = bytes->value_or(kDefaultMaxCacheBytes);
    config.cache_ttl_ms = ttl->value_or(kDefaultCacheTtlMs);

    auto opened = VeltoSessionEngine::open(std::move(options), passphrase, config);
    base::secure_wipe(passphrase);
    if (!opened.ok()) return session_failure(opened.error());
    const uint32_t handle = addon::next_id();
    engines().insert(handle, std::move(opened).value());
    return addon::make_u32(env, handle);
  });
}

napi_value close_session_store(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    std::unique_ptr<VeltoSessionEngine> engine = engines().remove(handle);
    if (!engine) return addon::make_bool(env, false);
    // Nobody else can reach the engine now: flush and checkpoint it without
    // the mutex.
    auto flushed = engine->close();
    engine.reset();  // closes the database whether or not the flush succeeded
    if (!flushed.ok()) return session_failure(flushed.error());
    return addon::make_bool(env, true);
  });
}

// ---- accounts and devices ----

napi_value session_create(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
    BASE_ASSIGN_OR_RETURN(std::string identifier, addon::to_string(env, a[2]));
    BASE_ASSIGN_OR_RETURN(std::string json, with_store(handle, [&](VeltoSessionEngine& e) -> Conv<std::string> {
      auto r = e.create_session(account_id, identifier);
      if (!r.ok()) return session_failure(r.error());
      return session_engine::account_json(*r);
    }));
    return addon::make_string(env, json);
  });
}

napi_value session_list_accounts(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string json, with_store(handle, [&](VeltoSessionEngine& e) -> Conv<std::string> {
      return session_engine::accounts_json(e.list_accounts());
    }));
    return addon::make_string(env, json);
  });
}

napi_value session_provision_device(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 4));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
    BASE_ASSIGN_OR_RETURN(std::string device_id, addon::to_id(env, a[2], "device id"));
    BASE_ASSIGN_OR_RETURN(int32_t registration_id, addon::to_i32(env, a[3]));
    // Fresh keys before the table is locked: first the Noise static pair,
    // then the identity pair.
    // The pairs wipe their private halves when they go out of scope.
    const vevod_engine::crypto::KeyPair noise = vevod_engine::crypto::generate_x25519_keypair();
    const vevod_engine::crypto::KeyPair identity = vevod_engine::crypto::generate_x25519_keypair();
    BASE_ASSIGN_OR_RETURN(std::string json, with_store(handle, [&](VeltoSessionEngine& e) -> Conv<std::string> {
      auto r = e.save_device_state(account_id, device_id, registration_id,
                                   base::ByteView(noise.private_key),
                                   base::ByteView(identity.private_key));
      if (!r.ok()) return session_failure(r.error());
      std::string out = "{\"accountId\":";
      session_engine::append_json_string(out, account_id);
      out += ",\"deviceId\":";
      session_engine::append_json_string(out, device_id);
      out += ",\"identityPublicKeyHex\":\"";
      base::append_hex(out, base::ByteView(identity.public_key));
      out += "\",\"noisePublicKeyHex\":\"";
      base::append_hex(out, base::ByteView(noise.public_key));
      out += "\",\"registrationId\":";
      out += std::to_string(registration_id);
      out += '}';
      return out;
    }));
    return addon::make_string(env, json);
  });
}

napi_value session_destroy(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
    BASE_TRY(with_store(handle, [&](VeltoSessionEngine& e) -> Conv<bool> {
      auto r = e.destroy_session(account_id);
      if (!r.ok()) return session_failure(r.error());
      return true;
    }));
    return addon::make_undefined(env);
  });
}

// ---- signal records ----

napi_value session_put_signal(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 4));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
    BASE_ASSIGN_OR_RETURN(std::string peer_id, addon::to_id(env, a[2], "peer id"));
    BASE_ASSIGN_OR_RETURN(base::ByteView record, addon::to_buffer(env, a[3]));
    BASE_TRY(with_store(handle, [&](VeltoSessionEngine& e) -> Conv<bool> {
      auto r = e.put_signal_session(account_id, peer_id, record);
      if (!r.ok()) return session_failure(r.error());
      return true;
    }));
    return addon::make_undefined(env);
  });
}

napi_value session_get_signal(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
    BASE_ASSIGN_OR_RETURN(std::string peer_id, addon::to_id(env, a[2], "peer id"));
    BASE_ASSIGN_OR_RETURN(std::optional<base::Bytes> record,
                          with_store(handle, [&](VeltoSessionEngine& e) -> Conv<std::optional<base::Bytes>> {
      auto r = e.get_signal_session(account_id, peer_id);
      if (!r.ok()) return session_failure(r.error());
      return std::move(r).value();
    }));
    if (!record) return addon::make_null(env);
    return addon::make_buffer(env, std::move(*record));
  });
}

napi_value session_flush_account(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
    BASE_ASSIGN_OR_RETURN(uint64_t n, with_store(handle, [&](VeltoSessionEngine& e) -> Conv<uint64_t> {
      auto r = e.flush_account(account_id);
      if (!r.ok()) return session_failure(r.error());
      return *r;
    }));
    return addon::make_u32(env, static_cast<uint32_t>(n));
  });
}

napi_value session_flush_all(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(uint64_t n, with_store(handle, [&](VeltoSessionEngine& e) -> Conv<uint64_t> {
      auto r = e.flush_all();
      if (!r.ok()) return session_failure(r.error());
      return *r;
    }));
    return addon::make_u32(env, static_cast<uint32_t>(n));
  });
}

napi_value session_metrics(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string json, with_store(handle, [&](VeltoSessionEngine& e) -> Conv<std::string> {
      return session_engine::metrics_json(e.metrics());
    }));
    return addon::make_string(env, json);
  });
}

}  // namespace

ADDON_EXPORT(1, "openSessionStore", open_session_store);
ADDON_EXPORT(2, "closeSessionStore", close_session_store);
ADDON_EXPORT(3, "sessionCreate", session_create);
ADDON_EXPORT(4, "sessionListAccounts", session_list_accounts);
ADDON_EXPORT(5, "sessionProvisionDevice", session_provision_device);
ADDON_EXPORT(6, "sessionPutSignal", session_put_signal);
ADDON_EXPORT(7, "sessionGetSignal", session_get_signal);
ADDON_EXPORT(8, "sessionFlushAccount", session_flush_account);
ADDON_EXPORT(9, "sessionFlushAll", session_flush_all);
ADDON_EXPORT(10, "sessionDestroy", session_destroy);
ADDON_EXPORT(11, "sessionMetrics", session_metrics);
