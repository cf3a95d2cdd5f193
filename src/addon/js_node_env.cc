#include "addon/js_node_env.h"

#include <unordered_map>

namespace addon {

namespace {

thread_local std::unordered_map<napi_env, EnvCache> t_env_caches;

// The entry of the environment used last on this thread (map nodes stay
// put, so the pointer is valid until its environment's cleanup).
thread_local napi_env t_last_env = nullptr;
thread_local EnvCache* t_last_cache = nullptr;

void drop_env_cache(void* arg) {
  auto* env = static_cast<napi_env>(arg);
  if (t_last_env == env) {
    t_last_env = nullptr;
    t_last_cache = nullptr;
  }
  t_env_caches.erase(env);
}

}  // namespace

EnvCache& env_cache(napi_env env) {
  if (env == t_last_env) return *t_last_cache;
  auto it = t_env_caches.find(env);
  if (it == t_env_caches.end()) {
    napi_add_env_cleanup_hook(env, drop_env_cache, env);
    it = t_env_caches.emplace(env, EnvCache{}).first;
  }
  t_last_env = env;
  t_last_cache = &it->second;
  return it->second;
}

}  // namespace addon
