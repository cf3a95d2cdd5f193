// Per-environment state of the node conversions: the cached property-name
// keys, the compiled object builder and flattener, and the scratch typed
// arrays the flat forms travel in. Internal to the node conversion files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "addon/napi_util.h"

namespace addon {

// Per-environment state, held by references (this runtime allows
// references to objects only, so the keys live in one array); the entry
// goes away with its environment, whose teardown releases the references.
struct EnvCache {
  napi_ref keys = nullptr;
  napi_ref builder = nullptr;  // the object builder, or null if unavailable
  napi_ref flattener = nullptr;
  napi_ref encoder = nullptr;       // node object straight to wire bytes
  napi_ref export_maker = nullptr;  // makes the JavaScript codecEncodeDirect
  bool builder_failed = false;
  // Scratch typed arrays the flat decoder's shape and bytes are copied into.
  napi_ref shape = nullptr;
  uint32_t* shape_data = nullptr;
  size_t shape_cap = 0;
  bool shape_busy = false;  // a JavaScript reader is filling the shape array
  // The ArrayBuffer that decoded Bytes contents are cut from: each call
  // copies its bytes to the unused part and hands out views of them, so no
  // part is ever written twice.
  napi_ref slab = nullptr;
  uint8_t* slab_data = nullptr;
  size_t slab_cap = 0;
  size_t slab_used = 0;
};

// The entry of `env` on this thread, created on first use and dropped by
// the environment's cleanup hook.
EnvCache& env_cache(napi_env env);

}  // namespace addon
