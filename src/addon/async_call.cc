#include "addon/async_call.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "crypto/sha.h"

namespace addon {

// Calls started and not yet handed over, of one environment or of the
// process.
struct StartedWork {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t pending = 0;

  void add() {
    std::lock_guard<std::mutex> lock(mu);
    ++pending;
  }
  // Notifies under the lock: a waiter that sees zero may free this object
  // as soon as it holds the lock again.
  void done() {
    std::lock_guard<std::mutex> lock(mu);
    if (--pending == 0) cv.notify_all();
  }
  void wait_idle() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
  }
};

// What an environment's calls share: the thread-safe function their
// outcomes travel through and the count of them outstanding.
struct EnvChannel {
  StartedWork work;
  napi_threadsafe_function tsfn = nullptr;
  // Calls queued and not settled yet (read and written on the
  // environment's thread only): the thread-safe function keeps the loop
  // alive while there are any.
  uint64_t outstanding = 0;
};

namespace {

std::mutex g_envs_mu;
// Environment -> its channel; an entry goes with its environment.
std::unordered_map<napi_env, std::shared_ptr<EnvChannel>>& envs() {
  static auto* m = new std::unordered_map<napi_env, std::shared_ptr<EnvChannel>>();
  return *m;
}
// Every call of the process: never freed, since the exit handler reads it
// while static objects are being torn down.
StartedWork& process_work() {
  static auto* w = new StartedWork();
  return *w;
}

void wait_for_process_work() {
  process_work().wait_idle();
}

// The environment's cleanup hook: registered after its thread-safe
// function was made, so it runs before the runtime closes that function
// (hooks run in reverse order); every outcome is handed over by the time it
// returns, and those that could not be delivered any more are freed by the
// runtime's closing of the function (call_js with no environment).
void env_teardown(void* arg) {
  auto env = static_cast<napi_env>(arg);
  std::shared_ptr<EnvChannel> c;
  {
    std::lock_guard<std::mutex> lock(g_envs_mu);
    auto it = envs().find(env);
    if (it == envs().end()) return;
    c = std::move(it->second);
    envs().erase(it);
  }
  c->work.wait_idle();
}

Conv<napi_value> to_js(napi_env env, AsyncValue& v) {
  switch (v.index()) {
    case 1:
      return make_string(env, std::get<1>(v));
    case 2:
      return make_u32(env, std::get<2>(v));
    case 3:
      return make_bool(env, std::get<3>(v));
    case 4:
      return make_null(env);
    case 5:
      return make_buffer(env, std::move(std::get<5>(v)));
    default:
      return make_undefined(env);
  }
}

}  // namespace

// The channel of `env`, made (with its cleanup hook) on first use; on the
// environment's thread.
static Conv<std::shared_ptr<EnvChannel>> env_channel(napi_env env) {
  static std::once_flag exit_handler;
  std::call_once(exit_handler, [] {
    // The handlers run in reverse order of registration: the crypto
    // library registers its own clean-up when first used, so it is used
    // before this handler is registered, which then runs first at exit and
    // lets the store threads' sealing finish before the library is torn
    // down.
    (void)vevod_engine::crypto::sha256_parts({});
    std::atexit(wait_for_process_work);
  });
  {
    std::lock_guard<std::mutex> lock(g_envs_mu);
    auto it = envs().find(env);
    if (it != envs().end()) return it->second;
  }
  auto c = std::make_shared<EnvChannel>();
  napi_value name;
  ADDON_NAPI_TRY(napi_create_string_utf8(env, "vevodStoreWork", NAPI_AUTO_LENGTH, &name),
                 "Failed to create a thread-safe function");
  ADDON_NAPI_TRY(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr,
                                                 nullptr, nullptr, &AsyncCall::call_js, &c->tsfn),
                 "Failed to create a thread-safe function");
  // Only outstanding calls keep the loop alive.
  ADDON_NAPI_TRY(napi_unref_threadsafe_function(env, c->tsfn),
                 "Failed to create a thread-safe function");
  ADDON_NAPI_TRY(napi_add_env_cleanup_hook(env, env_teardown, env),
                 "Failed to create a thread-safe function");
  std::lock_guard<std::mutex> lock(g_envs_mu);
  envs()[env] = c;
  return c;
}

Conv<std::unique_ptr<AsyncCall>> AsyncCall::make(napi_env env, napi_value* promise) {
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<EnvChannel> channel, env_channel(env));
  std::unique_ptr<AsyncCall> c(new AsyncCall());
  c->env_ = env;
  c->channel_ = std::move(channel);
  ADDON_NAPI_TRY(napi_create_promise(env, &c->deferred_, promise), "Failed to create a promise");
  return c;
}

AsyncCall::~AsyncCall() = default;

Conv<void> AsyncCall::queue(std::unique_ptr<AsyncCall>& self, StoreThread& thread, AsyncRun run) {
  self->run_ = std::move(run);
  EnvChannel& ch = *self->channel_;
  if (ch.outstanding == 0) {
    ADDON_NAPI_TRY(napi_ref_threadsafe_function(self->env_, ch.tsfn), "Failed to queue async work");
  }
  ++ch.outstanding;
  ch.work.add();
  process_work().add();
  AsyncCall* call = self.get();
  if (!thread.post([call] { call->execute(); })) {
    ch.work.done();
    process_work().done();
    if (--ch.outstanding == 0) napi_unref_threadsafe_function(self->env_, ch.tsfn);
    self->run_ = nullptr;
    return base::err(internal_error("Failed to start a store thread"));
  }
  (void)self.release();
  return {};
}

void AsyncCall::settle_now(std::unique_ptr<AsyncCall> self, Conv<AsyncValue> outcome) {
  self->outcome_ = std::move(outcome);
  self->settle(self->env_);
}

void AsyncCall::execute() {
  outcome_ = guarded(run_);
  run_ = nullptr;  // drops what the operation holds (a store, a batch) now
  // Once handed over the call may be freed at any moment: what is needed
  // after that is held here.
  std::shared_ptr<EnvChannel> ch = channel_;
  if (napi_call_threadsafe_function(ch->tsfn, this, napi_tsfn_nonblocking) != napi_ok)
    delete this;  // the environment is going away: nobody awaits the promise
  ch->work.done();
  process_work().done();
}

void AsyncCall::call_js(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<AsyncCall> self(static_cast<AsyncCall*>(data));
  if (env == nullptr) return;  // the function is being closed with the environment
  self->settle(env);
  EnvChannel& ch = *self->channel_;
  if (--ch.outstanding == 0) napi_unref_threadsafe_function(env, ch.tsfn);
}

void AsyncCall::settle(napi_env env) {
  if (outcome_.ok()) {
    Conv<napi_value> v = to_js(env, *outcome_);
    if (v.ok()) {
      napi_resolve_deferred(env, deferred_, *v);
      return;
    }
    outcome_ = base::err(std::move(v).error());
  }
  napi_value e = error_value(env, outcome_.error());
  if (!e) napi_get_undefined(env, &e);
  napi_reject_deferred(env, deferred_, e);
}

napi_value rejected_promise(napi_env env, const ExportError& e) {
  // The pending exception first: no promise can be made while one is.
  napi_value err = error_value(env, e);
  napi_deferred d;
  napi_value promise;
  if (napi_create_promise(env, &d, &promise) != napi_ok) {
    if (err)
      napi_throw(env, err);
    else
      throw_error(env, e);
    return nullptr;
  }
  if (!err) napi_get_undefined(env, &err);
  napi_reject_deferred(env, d, err);
  return promise;
}

}  // namespace addon
