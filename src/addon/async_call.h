// Promise-returning exports. An AsyncCall is one promise and the work that
// settles it: `run` executes on a thread of the module's own (a store's
// StoreThread), and its outcome is handed to the calling environment's
// thread through that environment's thread-safe function, where it
// resolves or rejects the promise (a rejection is an Error with the same
// `code` and `message` the synchronous export throws). No thread of the
// runtime's pool is used, so queued store work never holds up the host's
// own pool work.
//
// Every call counts as started work of its environment and of the process
// from the moment it is queued until its outcome has been handed over: an
// environment's cleanup hook (a worker terminated, the main environment torn
// down) and, at process exit, an exit handler wait for that count to drop
// to zero, so a flush a promise was handed out for is never cut short by
// exit. While calls of an environment are outstanding, its thread-safe
// function keeps the event loop alive, as queued async work did.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "addon/napi_util.h"
#include "addon/store_thread.h"
#include "base/bytes.h"

namespace addon {

// A result as the promise resolves to it: undefined, a string, a number, a
// boolean, null or a Buffer.
struct AsyncNull {};
using AsyncValue =
    std::variant<std::monostate, std::string, uint32_t, bool, AsyncNull, base::Bytes>;
using AsyncRun = std::function<Conv<AsyncValue>()>;

struct EnvChannel;

class AsyncCall {
 public:
  // A promise (written to `promise`) and its work, not queued yet.
  static Conv<std::unique_ptr<AsyncCall>> make(napi_env env, napi_value* promise);
  ~AsyncCall();
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  // Posts `run` to `thread`. On success the call owns itself (it is freed
  // once its promise is settled) and `self` is empty; otherwise nothing was
  // posted and `self` is kept.
  static Conv<void> queue(std::unique_ptr<AsyncCall>& self, StoreThread& thread, AsyncRun run);
  // Settles the promise of a call that was never queued.
  static void settle_now(std::unique_ptr<AsyncCall> self, Conv<AsyncValue> outcome);

 private:
  AsyncCall() = default;
  // On the store thread: runs the work, then hands the call over.
  void execute();
  void settle(napi_env env);

 public:
  // The thread-safe function's callback: settles the call on the
  // environment's thread (or, env null, frees it at the teardown).
  static void call_js(napi_env env, napi_value, void* context, void* data);

 private:
  napi_env env_ = nullptr;
  napi_deferred deferred_ = nullptr;
  std::shared_ptr<EnvChannel> channel_;
  AsyncRun run_;
  Conv<AsyncValue> outcome_ = AsyncValue();
};

// A promise rejected with `e` (or with the exception pending on `env`).
napi_value rejected_promise(napi_env env, const ExportError& e);

// Runs `body` (returning Conv<napi_value>, the promise) and turns an error
// it returns, an argument conversion's say, or an exception it throws into
// a rejected promise.
template <typename F>
napi_value run_async_export(napi_env env, F&& body) {
  Conv<napi_value> r = guarded(body);
  if (r.ok()) return *r;
  return rejected_promise(env, r.error());
}

// Conv<T> as a Conv<AsyncValue>.
template <typename T>
Conv<AsyncValue> as_async(Conv<T>&& r) {
  if (!r.ok()) return base::err(std::move(r).error());
  return AsyncValue(std::move(r).value());
}

}  // namespace addon
