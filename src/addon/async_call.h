// Promise-returning exports. An AsyncCall is one promise and the Node-API
// async work that settles it: `run` executes on the runtime's thread pool
// and its outcome resolves or rejects the promise on the calling
// environment's thread (a rejection is an Error with the same `code` and
// `message` the synchronous export throws).
//
// Every call counts as started work of its environment and of the process
// from its creation until `run` has returned: an environment's cleanup hook
// (a worker terminated, the main environment torn down) and, at process
// exit, an exit handler wait for that count to drop to zero, so a flush a
// promise was handed out for is never cut short by exit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "addon/napi_util.h"

namespace addon {

// A result as the promise resolves to it: undefined, a string, a number or
// a boolean.
using AsyncValue = std::variant<std::monostate, std::string, uint32_t, bool>;
using AsyncRun = std::function<Conv<AsyncValue>()>;

class AsyncCall {
 public:
  // A promise (written to `promise`) and its work, not queued yet.
  static Conv<std::unique_ptr<AsyncCall>> make(napi_env env, napi_value* promise);
  ~AsyncCall();
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  // Queues `run` on the thread pool. On success the call owns itself (it is
  // freed once its promise is settled) and `self` is empty.
  static napi_status queue(std::unique_ptr<AsyncCall>& self, AsyncRun run);
  // Settles the promise of a call that was never queued.
  static void settle_now(std::unique_ptr<AsyncCall> self, Conv<AsyncValue> outcome);

 private:
  AsyncCall() = default;
  static void execute(napi_env env, void* data);
  static void complete(napi_env env, napi_status status, void* data);
  void run_once();
  void settle(napi_env env);

  napi_env env_ = nullptr;
  napi_deferred deferred_ = nullptr;
  napi_async_work work_ = nullptr;
  std::shared_ptr<struct StartedWork> env_work_;
  AsyncRun run_;
  bool ran_ = false;
  Conv<AsyncValue> outcome_ = AsyncValue();
};

// A promise rejected with `e` (or with the exception pending on `env`).
napi_value rejected_promise(napi_env env, const ExportError& e);

// Runs `body` (returning Conv<napi_value>, the promise) and turns an error
// it returns, an argument conversion's say, into a rejected promise.
template <typename F>
napi_value run_async_export(napi_env env, F&& body) {
  Conv<napi_value> r = body();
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
