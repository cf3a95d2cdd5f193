#include "addon/async_call.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "crypto/sha.h"

namespace addon {

// Calls started and not yet run, of one environment or of the process.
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

namespace {

std::mutex g_envs_mu;
// Environment -> its started work; an entry goes with its environment.
std::unordered_map<napi_env, std::shared_ptr<StartedWork>>& envs() {
  static auto* m = new std::unordered_map<napi_env, std::shared_ptr<StartedWork>>();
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

void env_teardown(void* arg) {
  auto env = static_cast<napi_env>(arg);
  std::shared_ptr<StartedWork> w;
  {
    std::lock_guard<std::mutex> lock(g_envs_mu);
    auto it = envs().find(env);
    if (it == envs().end()) return;
    w = std::move(it->second);
    envs().erase(it);
  }
  w->wait_idle();
}

// The started work of `env`, registered (with its cleanup hook) on first use.
std::shared_ptr<StartedWork> env_work(napi_env env) {
  static std::once_flag exit_handler;
  std::call_once(exit_handler, [] {
    // The handlers run in reverse order of registration: the crypto
    // library registers its own clean-up when first used, so it is used
    // before this handler is registered, which then runs first at exit and
    // lets the pool's sealing finish before the library is torn down.
    (void)vevod_engine::crypto::sha256_parts({});
    std::atexit(wait_for_process_work);
  });
  std::lock_guard<std::mutex> lock(g_envs_mu);
  auto& slot = envs()[env];
  if (!slot) {
    slot = std::make_shared<StartedWork>();
    napi_add_env_cleanup_hook(env, env_teardown, env);
  }
  return slot;
}

Conv<napi_value> to_js(napi_env env, const AsyncValue& v) {
  switch (v.index()) {
    case 1:
      return make_string(env, std::get<1>(v));
    case 2:
      return make_u32(env, std::get<2>(v));
    case 3:
      return make_bool(env, std::get<3>(v));
    default:
      return make_undefined(env);
  }
}

}  // namespace

Conv<std::unique_ptr<AsyncCall>> AsyncCall::make(napi_env env, napi_value* promise) {
  std::unique_ptr<AsyncCall> c(new AsyncCall());
  c->env_ = env;
  ADDON_NAPI_TRY(napi_create_promise(env, &c->deferred_, promise), "Failed to create a promise");
  napi_value name;
  ADDON_NAPI_TRY(napi_create_string_utf8(env, "vevodStoreWork", NAPI_AUTO_LENGTH, &name),
                 "Failed to create async work");
  ADDON_NAPI_TRY(napi_create_async_work(env, nullptr, name, &AsyncCall::execute,
                                        &AsyncCall::complete, c.get(), &c->work_),
                 "Failed to create async work");
  return c;
}

AsyncCall::~AsyncCall() {
  if (work_) napi_delete_async_work(env_, work_);
}

napi_status AsyncCall::queue(std::unique_ptr<AsyncCall>& self, AsyncRun run) {
  self->run_ = std::move(run);
  self->env_work_ = env_work(self->env_);
  self->env_work_->add();
  process_work().add();
  const napi_status st = napi_queue_async_work(self->env_, self->work_);
  if (st != napi_ok) {
    self->env_work_->done();
    process_work().done();
    return st;
  }
  (void)self.release();
  return napi_ok;
}

void AsyncCall::settle_now(std::unique_ptr<AsyncCall> self, Conv<AsyncValue> outcome) {
  self->outcome_ = std::move(outcome);
  self->settle(self->env_);
}

void AsyncCall::run_once() {
  if (ran_) return;
  ran_ = true;
  outcome_ = run_();
  run_ = nullptr;  // drops what the operation holds (a store, a batch) now
  env_work_->done();
  process_work().done();
}

void AsyncCall::execute(napi_env, void* data) {
  static_cast<AsyncCall*>(data)->run_once();
}

void AsyncCall::complete(napi_env env, napi_status, void* data) {
  std::unique_ptr<AsyncCall> self(static_cast<AsyncCall*>(data));
  // A work the runtime cancelled never executed: its operation still holds
  // a place in its store's queue, so it runs here rather than not at all.
  self->run_once();
  self->settle(env);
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
