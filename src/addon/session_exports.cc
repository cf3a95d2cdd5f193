// The session store exports: eleven synchronous ones and the nine
// promise-returning twins of those that write, sync or may read the disk or
// a server.
//
// Each open store is a Store: its engine, its StoreQueue, its StoreThread
// and a gate. The handle table only finds a store (a shared reference is
// taken under the table's mutex and the mutex let go), so stores never wait
// for each other. Per store, operations take effect in the order they were
// called:
// - a database operation (create, provision, destroy, the flushes, a cold
//   read of the asynchronous get, the asynchronous listing, close) takes a
//   ticket when called and runs in its turn, a synchronous export on its
//   calling thread, an asynchronous one on the store's thread;
// - an asynchronous flush takes its dirty entries when called, on the
//   calling thread, and only its database work waits for its turn;
// - a cache operation (put, get, list, metrics, the cache step of the
//   asynchronous get) runs at once under the engine's cache lock, waiting
//   only for account creations and destructions called before it; on a
//   server store a put of an account not yet claimed, a get of an account
//   this handle does not hold and the listing also take the engine's
//   database lock and wait for the server.
// Closing closes the queue under the gate; the gate (shared for the cache
// operations and an asynchronous flush's take) makes every call either land
// before the close or see it and fail with "Invalid store handle". The
// close itself runs in its turn, after the work queued before it: a flush of
// every account and a checkpoint; once they succeeded the engine goes and
// the handle leaves the table. A close that fails leaves the store open as
// it was (its records still dirty) and the queue open again, so that
// closing once more, after the disk or the server is back, saves them.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "addon/async_call.h"
#include "addon/export_table.h"
#include "addon/handle_counter.h"
#include "addon/handle_table.h"
#include "addon/store_queue.h"
#include "addon/store_thread.h"
#include "addon/store_work.h"
#include "base/wipe.h"
#include "session/device_provisioning.h"
#include "session/open/open_store.h"
#include "session/session_engine.h"
#include "session/session_json.h"

namespace {

using addon::AsyncValue;
using addon::Conv;
using addon::StoreQueue;
using session_engine::SessionEngine;

struct Store {
  Store(std::unique_ptr<SessionEngine> e, addon::StoreThread t)
      : engine(std::move(e)), thread(std::move(t)) {}
  std::unique_ptr<SessionEngine> engine;  // reset by a close that succeeded, in its turn
  StoreQueue queue;
  addon::StoreThread thread;  // started by the first asynchronous call
  std::shared_mutex gate;
};
using StorePtr = std::shared_ptr<Store>;
// The table's entry: the store is shared with the calls using it.
struct StoreEntry {
  StorePtr store;
};

addon::HandleTable<StoreEntry>& stores() {
  return addon::process_table<StoreEntry>();
}

base::Err<addon::ExportError> session_failure(const session_engine::SessionError& e) {
  return addon::generic_failure(addon::kind_of(e), e.to_string());
}
base::Err<addon::ExportError> invalid_handle() {
  return addon::generic_failure(addon::ErrorKind::InvalidHandle, "Invalid store handle");
}

template <typename T>
Conv<T> session_result(session_engine::SessionResult<T>&& r) {
  if (!r.ok()) return session_failure(r.error());
  return std::move(r).value();
}

Conv<StorePtr> find_store(uint32_t handle) {
  StorePtr s;
  if (!stores().with(handle, [&](StoreEntry& e) { s = e.store; })) return invalid_handle();
  return s;
}

// A cache operation: op(engine) at once, under the gate, after the account
// changes called before it; "Invalid store handle" once the store closed.
template <typename Op>
auto with_cache(Store& s, Op&& op) -> decltype(op(std::declval<SessionEngine&>())) {
  std::shared_lock<std::shared_mutex> lock(s.gate);
  if (s.queue.closed()) return invalid_handle();
  s.queue.wait_account_changes();
  return op(*s.engine);
}

// A database operation in its turn on the calling thread (a C++ exception
// it throws fails it with kind Internal).
template <typename Op>
auto in_turn(Store& s, StoreQueue::Kind kind, Op&& op) -> decltype(op(s)) {
  std::optional<decltype(op(s))> out;
  if (!addon::run_in_turn(s.queue, kind,
                          [&] { out.emplace(addon::guarded([&] { return op(s); })); }))
    return invalid_handle();
  return std::move(*out);
}

// The same operation on the store's thread: a ticket now, op(store) in its
// turn there; the promise of its outcome. The store's thread runs its tasks
// in ticket order, so a task waits only for synchronous operations called
// before it (on other threads), never for a task behind it.
using StoreOp = std::function<Conv<AsyncValue>(Store&)>;
Conv<napi_value> in_turn_async(napi_env env, const StorePtr& s, StoreQueue::Kind kind, StoreOp op) {
  napi_value promise;
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<addon::AsyncCall> call,
                        addon::AsyncCall::make(env, &promise));
  auto ticket = std::make_shared<uint64_t>(0);
  addon::AsyncRun run = [s, ticket, op = std::move(op)]() -> Conv<AsyncValue> {
    s->queue.wait_turn(*ticket);
    Conv<AsyncValue> r = addon::guarded([&] { return op(*s); });
    s->queue.finish(*ticket);
    return r;
  };
  Conv<void> queued;
  // Posted under the queue's lock, so the thread receives the store's
  // tasks in ticket order.
  const uint64_t t = s->queue.enter(kind, [&](uint64_t tk) {
    *ticket = tk;
    queued = addon::AsyncCall::queue(call, s->thread, std::move(run));
    return queued.ok();
  });
  if (t != 0) return promise;
  if (!queued.ok()) return base::err(std::move(queued).error());
  return invalid_handle();
}

// ---- openSessionStore / closeSessionStore ----

struct OpenArgs {
  std::string location;    // a path or a server URL
  std::string passphrase;  // wiped by open_store
  session_engine::SessionStoreConfig config;
  session_engine::KdfParameters new_store_kdf;
};

// The options object after the cache settings: the key derivation of a store
// the open makes, { kdfMemoryBytes, kdfPasses } (each optional, whole numbers).
Conv<session_engine::KdfParameters> kdf_options(napi_env env, napi_value v) {
  session_engine::KdfParameters kdf;
  if (addon::is_absent(env, v)) return kdf;
  auto refuse = [](std::string text) {
    return addon::generic_failure(addon::ErrorKind::InvalidArgument, std::move(text));
  };
  napi_valuetype t;
  if (napi_typeof(env, v, &t) != napi_ok || t != napi_object)
    return refuse("The options argument must be an object");
  for (auto [name, out] :
       {std::pair{"kdfMemoryBytes", &kdf.memory_bytes}, std::pair{"kdfPasses", &kdf.passes}}) {
    napi_value p;
    if (napi_get_named_property(env, v, name, &p) != napi_ok)
      return addon::status_failure(napi_pending_exception, "Failed to read an option");
    if (addon::is_absent(env, p)) continue;
    double d = 0;
    if (napi_typeof(env, p, &t) != napi_ok || t != napi_number ||
        napi_get_value_double(env, p, &d) != napi_ok || !(d >= 0) || d > 9007199254740991.0 ||
        d != double(uint64_t(d)))
      return refuse(std::string("Option ") + name + " must be a whole number");
    *out = uint64_t(d);
  }
  if (auto c = session_engine::check_kdf_parameters(kdf); !c.ok())
    return refuse(c.error().detail());
  return kdf;
}

Conv<OpenArgs> open_args(napi_env env, napi_callback_info info) {
  BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 6));
  BASE_ASSIGN_OR_RETURN(std::string path, addon::to_string(env, a[0]));
  BASE_ASSIGN_OR_RETURN(std::string passphrase, addon::to_string(env, a[1]));
  auto entries = addon::to_optional(env, a[2], addon::to_u32);
  auto bytes = entries.ok() ? addon::to_optional(env, a[3], addon::to_u32) : entries;
  auto ttl = bytes.ok() ? addon::to_optional(env, a[4], addon::to_u32) : bytes;
  auto kdf = ttl.ok() ? kdf_options(env, a[5]) : base::err(ttl.error());
  if (!entries.ok() || !bytes.ok() || !ttl.ok() || !kdf.ok()) {
    base::secure_wipe(passphrase);
    if (!entries.ok()) return base::err(std::move(entries).error());
    if (!bytes.ok()) return base::err(std::move(bytes).error());
    if (!ttl.ok()) return base::err(std::move(ttl).error());
    return base::err(std::move(kdf).error());
  }

  OpenArgs o;
  o.location = std::move(path);
  o.passphrase = std::move(passphrase);
  // An absent setting keeps the configuration's default.
  if (*entries) o.config.max_cache_entries = **entries;
  if (*bytes) o.config.max_cache_bytes = **bytes;
  if (*ttl) o.config.cache_ttl_ms = **ttl;
  o.new_store_kdf = *kdf;
  return o;
}

// Opens the store (wiping the passphrase) and enters it in the table, with
// `thread` as its thread.
Conv<uint32_t> open_store(OpenArgs& o, addon::StoreThread thread = addon::StoreThread()) {
  auto opened = addon::guarded([&]() -> Conv<std::unique_ptr<SessionEngine>> {
    return session_result(session_engine::open_session_store(
        session_engine::StoreLocation(o.location), o.passphrase, o.config, o.new_store_kdf));
  });
  base::secure_wipe(o.passphrase);
  BASE_TRY(opened);
  const uint32_t handle = addon::next_id();
  stores().insert(handle, std::make_unique<StoreEntry>(StoreEntry{std::make_shared<Store>(
                              std::move(opened).value(), std::move(thread))}));
  return handle;
}

napi_value open_session_store(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(OpenArgs o, open_args(env, info));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, open_store(o));
    return addon::make_u32(env, handle);
  });
}

napi_value open_session_store_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(OpenArgs o, open_args(env, info));
    auto args = std::make_shared<OpenArgs>(std::move(o));
    napi_value promise;
    auto call = addon::AsyncCall::make(env, &promise);
    if (!call.ok()) {
      base::secure_wipe(args->passphrase);
      return base::err(std::move(call).error());
    }
    // The open runs on a thread of its own, which becomes the store's.
    auto thread = std::make_shared<addon::StoreThread>();
    Conv<void> queued = addon::AsyncCall::queue(*call, *thread, [args, thread]() {
      return addon::as_async(open_store(*args, std::move(*thread)));
    });
    if (!queued.ok()) {
      base::secure_wipe(args->passphrase);
      return base::err(std::move(queued).error());
    }
    return promise;
  });
}

// The close in its turn: every account flushed and a checkpoint; when both
// succeeded the engine goes and the handle leaves the table, otherwise the
// store stays open as it is (the records that were not written still
// dirty) and takes calls again.
Conv<bool> close_store(Store& s, uint32_t handle) {
  Conv<uint64_t> flushed =
      addon::guarded([&]() -> Conv<uint64_t> { return session_result(s.engine->close()); });
  if (!flushed.ok()) {
    s.queue.reopen();
    return base::err(std::move(flushed).error());
  }
  s.engine.reset();
  (void)stores().remove(handle);
  return true;
}

Conv<std::pair<uint32_t, StorePtr>> close_args(napi_env env, napi_callback_info info) {
  BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
  BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
  StorePtr s;
  (void)stores().with(handle, [&](StoreEntry& e) { s = e.store; });
  return std::make_pair(handle, std::move(s));
}

napi_value close_session_store(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto hs, close_args(env, info));
    auto& [handle, s] = hs;
    if (!s) return addon::make_bool(env, false);
    uint64_t t;
    {
      std::unique_lock<std::shared_mutex> gate(s->gate);
      t = s->queue.enter(StoreQueue::Kind::Close);
    }
    if (t == 0) return addon::make_bool(env, false);  // closed, or a close is queued
    s->queue.wait_turn(t);
    Conv<bool> closed = close_store(*s, handle);
    s->queue.finish(t);
    BASE_TRY(closed);
    return addon::make_bool(env, true);
  });
}

napi_value close_session_store_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto hs, close_args(env, info));
    auto& [handle, s] = hs;
    auto refused = [&]() -> Conv<napi_value> {
      napi_value promise;
      BASE_ASSIGN_OR_RETURN(auto call, addon::AsyncCall::make(env, &promise));
      addon::AsyncCall::settle_now(std::move(call), AsyncValue(false));
      return promise;
    };
    if (!s) return refused();
    std::unique_lock<std::shared_mutex> gate(s->gate);
    auto promise = in_turn_async(env, s, StoreQueue::Kind::Close, [handle = handle](Store& st) {
      return addon::as_async(close_store(st, handle));
    });
    // A store closed (or with a close queued) meanwhile: false, as for an
    // unknown handle.
    if (!promise.ok() && promise.error().kind == addon::ErrorKind::InvalidHandle) {
      gate.unlock();
      return refused();
    }
    return promise;
  });
}

// ---- accounts and devices ----

struct CreateArgs {
  StorePtr store;
  std::string account_id, identifier;
};
Conv<CreateArgs> create_args(napi_env env, napi_callback_info info) {
  BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
  BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
  BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
  BASE_ASSIGN_OR_RETURN(std::string identifier, addon::to_string(env, a[2]));
  BASE_ASSIGN_OR_RETURN(StorePtr s, find_store(handle));
  return CreateArgs{std::move(s), std::move(account_id), std::move(identifier)};
}
Conv<std::string> create(Store& s, const CreateArgs& c) {
  auto r = s.engine->create_session(c.account_id, c.identifier);
  if (!r.ok()) return session_failure(r.error());
  return session_engine::account_json(*r);
}

napi_value session_create(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(CreateArgs c, create_args(env, info));
    BASE_ASSIGN_OR_RETURN(std::string json, in_turn(*c.store, StoreQueue::Kind::AccountChange,
                                                    [&](Store& s) { return create(s, c); }));
    return addon::make_string(env, json);
  });
}

napi_value session_create_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(CreateArgs c, create_args(env, info));
    StorePtr s = c.store;
    return in_turn_async(env, s, StoreQueue::Kind::AccountChange,
                         [c = std::move(c)](Store& st) { return addon::as_async(create(st, c)); });
  });
}

napi_value session_list_accounts(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(StorePtr s, find_store(handle));
    BASE_ASSIGN_OR_RETURN(std::string json,
                          with_cache(*s, [&](SessionEngine& e) -> Conv<std::string> {
                            BASE_ASSIGN_OR_RETURN(auto accounts, session_result(e.list_accounts()));
                            return session_engine::accounts_json(accounts);
                          }));
    return addon::make_string(env, json);
  });
}

// The listing of a server store reads the database: in its turn, on the
// store's thread. A file store's comes from memory, but takes the same path
// so that both kinds keep one order.
napi_value session_list_accounts_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(StorePtr s, find_store(handle));
    return in_turn_async(env, s, StoreQueue::Kind::Plain, [](Store& st) -> Conv<AsyncValue> {
      BASE_ASSIGN_OR_RETURN(auto accounts, session_result(st.engine->list_accounts()));
      return AsyncValue(session_engine::accounts_json(accounts));
    });
  });
}

struct ProvisionArgs {
  StorePtr store;
  session_engine::DeviceProvisioning device;  // its keys made when the call is made
};
Conv<std::shared_ptr<ProvisionArgs>> provision_args(napi_env env, napi_callback_info info) {
  BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 4));
  BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
  BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
  BASE_ASSIGN_OR_RETURN(std::string device_id, addon::to_id(env, a[2], "device id"));
  BASE_ASSIGN_OR_RETURN(int32_t registration_id, addon::to_i32(env, a[3]));
  BASE_ASSIGN_OR_RETURN(StorePtr s, find_store(handle));
  auto p = std::make_shared<ProvisionArgs>();
  p->store = std::move(s);
  p->device = session_engine::make_device_provisioning(std::move(account_id), std::move(device_id),
                                                       registration_id);
  return p;
}
Conv<std::string> provision(Store& s, const ProvisionArgs& p) {
  return session_result(session_engine::provision_device(*s.engine, p.device));
}

napi_value session_provision_device(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto p, provision_args(env, info));
    BASE_ASSIGN_OR_RETURN(std::string json, in_turn(*p->store, StoreQueue::Kind::Plain,
                                                    [&](Store& s) { return provision(s, *p); }));
    return addon::make_string(env, json);
  });
}

napi_value session_provision_device_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto p, provision_args(env, info));
    return in_turn_async(env, p->store, StoreQueue::Kind::Plain,
                         [p](Store& s) { return addon::as_async(provision(s, *p)); });
  });
}

// A store and one account id: the arguments of destroy and flushAccount.
struct AccountArgs {
  StorePtr store;
  std::string account_id;
};
Conv<AccountArgs> account_args(napi_env env, napi_callback_info info) {
  BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
  BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
  BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
  BASE_ASSIGN_OR_RETURN(StorePtr s, find_store(handle));
  return AccountArgs{std::move(s), std::move(account_id)};
}
Conv<AsyncValue> destroy(Store& s, const std::string& account_id) {
  auto r = s.engine->destroy_session(account_id);
  if (!r.ok()) return session_failure(r.error());
  return AsyncValue();
}

napi_value session_destroy(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(AccountArgs a, account_args(env, info));
    BASE_TRY(in_turn(*a.store, StoreQueue::Kind::AccountChange,
                     [&](Store& s) { return destroy(s, a.account_id); }));
    return addon::make_undefined(env);
  });
}

napi_value session_destroy_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(AccountArgs a, account_args(env, info));
    return in_turn_async(env, a.store, StoreQueue::Kind::AccountChange,
                         [id = a.account_id](Store& s) { return destroy(s, id); });
  });
}

// ---- signal records ----

struct SignalArgs {
  StorePtr store;
  std::string account_id, peer_id;
};
Conv<SignalArgs> signal_args(napi_env env, const addon::Args& a) {
  BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
  BASE_ASSIGN_OR_RETURN(std::string account_id, addon::to_id(env, a[1], "account id"));
  BASE_ASSIGN_OR_RETURN(std::string peer_id, addon::to_id(env, a[2], "peer id"));
  BASE_ASSIGN_OR_RETURN(StorePtr s, find_store(handle));
  return SignalArgs{std::move(s), std::move(account_id), std::move(peer_id)};
}

napi_value session_put_signal(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 4));
    BASE_ASSIGN_OR_RETURN(SignalArgs g, signal_args(env, a));
    BASE_ASSIGN_OR_RETURN(base::ByteView record, addon::to_buffer(env, a[3]));
    BASE_TRY(with_cache(*g.store, [&](SessionEngine& e) -> Conv<bool> {
      auto r = e.put_signal_session(g.account_id, g.peer_id, record);
      if (!r.ok()) return session_failure(r.error());
      return true;
    }));
    return addon::make_undefined(env);
  });
}

napi_value session_get_signal(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(SignalArgs g, signal_args(env, a));
    BASE_ASSIGN_OR_RETURN(std::optional<base::Bytes> record,
                          with_cache(*g.store, [&](SessionEngine& e) {
                            return session_result(e.get_signal_session(g.account_id, g.peer_id));
                          }));
    if (!record) return addon::make_null(env);
    return addon::make_buffer(env, std::move(*record));
  });
}

// A record as the promise resolves to it: a Buffer, or null.
Conv<AsyncValue> record_value(Conv<std::optional<base::Bytes>>&& r) {
  if (!r.ok()) return base::err(std::move(r).error());
  if (!*r) return AsyncValue(addon::AsyncNull{});
  return AsyncValue(std::move(**r));
}

// The cache's answer at once (a hit, an unknown account); a record the
// cache does not hold is read from the database in its turn, on the
// store's thread: until then no database operation called later has run,
// so the table still holds what it held when the call was made.
napi_value session_get_signal_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(SignalArgs g, signal_args(env, a));
    StorePtr s = g.store;
    std::shared_lock<std::shared_mutex> gate(s->gate);
    if (s->queue.closed()) return invalid_handle();
    s->queue.wait_account_changes();
    auto hit = addon::guarded([&]() -> Conv<std::optional<Conv<AsyncValue>>> {
      auto found = s->engine->lookup_signal_session(g.account_id, g.peer_id);
      if (!found) return std::optional<Conv<AsyncValue>>();
      return std::optional<Conv<AsyncValue>>(record_value(session_result(std::move(*found))));
    });
    if (!hit.ok() || *hit) {
      napi_value promise;
      BASE_ASSIGN_OR_RETURN(auto call, addon::AsyncCall::make(env, &promise));
      addon::AsyncCall::settle_now(
          std::move(call), hit.ok() ? std::move(**hit) : Conv<AsyncValue>(base::err(hit.error())));
      return promise;
    }
    g.store = nullptr;  // the task holds the store itself
    return in_turn_async(env, s, StoreQueue::Kind::Plain, [g = std::move(g)](Store& st) {
      return record_value(session_result(st.engine->read_signal_session(g.account_id, g.peer_id)));
    });
  });
}

// ---- flushes ----

Conv<AsyncValue> written(session_engine::SessionResult<uint64_t>&& r) {
  if (!r.ok()) return session_failure(r.error());
  return AsyncValue(static_cast<uint32_t>(*r));
}
Conv<napi_value> count_value(napi_env env, const Conv<AsyncValue>& r) {
  if (!r.ok()) return base::err(r.error());
  return addon::make_u32(env, std::get<uint32_t>(*r));
}

// An asynchronous flush: the batch taken now (`take`, under the gate), its
// database work queued in its turn; a batch that cannot be queued goes
// back to dirty.
template <typename Take>
Conv<napi_value> flush_async(napi_env env, const StorePtr& s, Take&& take) {
  std::shared_lock<std::shared_mutex> gate(s->gate);
  if (s->queue.closed()) return invalid_handle();
  s->queue.wait_account_changes();
  BASE_ASSIGN_OR_RETURN(session_engine::FlushBatch b, take(*s->engine));
  auto batch = std::make_shared<session_engine::FlushBatch>(std::move(b));
  auto promise = in_turn_async(env, s, StoreQueue::Kind::Plain, [batch](Store& st) {
    return written(st.engine->write_flush(std::move(*batch)));
  });
  if (!promise.ok()) s->engine->restore_flush(std::move(*batch));
  return promise;
}

napi_value session_flush_account(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(AccountArgs a, account_args(env, info));
    return count_value(env, in_turn(*a.store, StoreQueue::Kind::Plain, [&](Store& s) {
                         return written(s.engine->flush_account(a.account_id));
                       }));
  });
}

napi_value session_flush_account_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(AccountArgs a, account_args(env, info));
    return flush_async(env, a.store, [&](SessionEngine& e) {
      return session_result(e.take_account_flush(a.account_id));
    });
  });
}

Conv<StorePtr> handle_arg(napi_env env, napi_callback_info info) {
  BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 1));
  BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
  return find_store(handle);
}

napi_value session_flush_all(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(StorePtr s, handle_arg(env, info));
    return count_value(env, in_turn(*s, StoreQueue::Kind::Plain,
                                    [](Store& st) { return written(st.engine->flush_all()); }));
  });
}

napi_value session_flush_all_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(StorePtr s, handle_arg(env, info));
    return flush_async(env, s, [](SessionEngine& e) -> Conv<session_engine::FlushBatch> {
      return e.take_all_flush();
    });
  });
}

napi_value session_metrics(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(StorePtr s, handle_arg(env, info));
    BASE_ASSIGN_OR_RETURN(std::string json,
                          with_cache(*s, [&](SessionEngine& e) -> Conv<std::string> {
                            return session_engine::metrics_json(e.metrics());
                          }));
    return addon::make_string(env, json);
  });
}

}  // namespace

// Work of another file's export (store_work.h): as in_turn_async, with a way
// to end its turn before it returns. It runs on a thread of its own rather
// than the store's: once its turn has ended, the store's later work (on the
// store's thread) goes on beside the rest of it instead of waiting for it.
Conv<napi_value> addon::queue_store_work(napi_env env, uint32_t handle, StoreWork work) {
  BASE_ASSIGN_OR_RETURN(StorePtr s, find_store(handle));
  napi_value promise;
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<addon::AsyncCall> call,
                        addon::AsyncCall::make(env, &promise));
  auto ticket = std::make_shared<uint64_t>(0);
  // Held by its own task: the thread ends once the task has run and the
  // call has dropped it.
  auto own = std::make_shared<addon::StoreThread>();
  addon::AsyncRun run = [s, ticket, own, work = std::move(work)]() -> Conv<AsyncValue> {
    s->queue.wait_turn(*ticket);
    bool ended = false;
    const addon::EndTurn end_turn = [&] {
      if (!std::exchange(ended, true)) s->queue.finish(*ticket);
    };
    Conv<AsyncValue> r = addon::guarded([&] { return work(*s->engine, end_turn); });
    end_turn();
    return r;
  };
  Conv<void> queued;
  const uint64_t t = s->queue.enter(StoreQueue::Kind::Plain, [&](uint64_t tk) {
    *ticket = tk;
    queued = addon::AsyncCall::queue(call, *own, std::move(run));
    return queued.ok();
  });
  if (t != 0) return promise;
  if (!queued.ok()) return base::err(std::move(queued).error());
  return invalid_handle();
}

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
// The promise-returning twins.
ADDON_EXPORT(40, "openSessionStoreAsync", open_session_store_async);
ADDON_EXPORT(41, "closeSessionStoreAsync", close_session_store_async);
ADDON_EXPORT(42, "sessionCreateAsync", session_create_async);
ADDON_EXPORT(43, "sessionProvisionDeviceAsync", session_provision_device_async);
ADDON_EXPORT(44, "sessionFlushAccountAsync", session_flush_account_async);
ADDON_EXPORT(45, "sessionFlushAllAsync", session_flush_all_async);
ADDON_EXPORT(46, "sessionDestroyAsync", session_destroy_async);
ADDON_EXPORT(47, "sessionGetSignalAsync", session_get_signal_async);
ADDON_EXPORT(48, "sessionListAccountsAsync", session_list_accounts_async);
