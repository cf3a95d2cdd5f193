// The fast routes between node objects and the codec's flat forms: one call
// into a compiled JavaScript flattener (reading) or builder (writing) per
// export call, instead of Node-API calls per property.
#include <cstring>

#include "addon/js_node.h"
#include "addon/js_node_env.h"
#include "addon/js_scripts.h"  // generated from js/*.js
#include "vevod/node_codec_flat.h"

namespace addon {

namespace {

// Evaluates one embedded script (a function expression, see js/*.js) and
// calls the function with `argc` arguments; false, with nothing pending,
// when the runtime refuses either step.
bool run_script(napi_env env, const char* source, size_t length, size_t argc, napi_value* argv,
                napi_value* out) {
  napi_value src, fn, undefined;
  napi_valuetype t;
  if (napi_create_string_latin1(env, source, length, &src) != napi_ok ||
      napi_run_script(env, src, &fn) != napi_ok || napi_typeof(env, fn, &t) != napi_ok ||
      t != napi_function || napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, fn, argc, argv, out) != napi_ok) {
    drop_pending_exception(env);
    return false;
  }
  return true;
}

template <size_t N>
bool run_script(napi_env env, const char (&source)[N], size_t argc, napi_value* argv,
                napi_value* out) {
  return run_script(env, source, N - 1, argc, argv, out);
}

// The four helpers, compiled together: the primordials are captured once,
// then the builder, the flattener and the encoder (which yields the encoder
// and the maker of the encoding export) are made from them.
bool compile_helpers(napi_env env, napi_value got[4]) {
  napi_value prims, pair;
  if (!run_script(env, kJsPrimordials, 0, nullptr, &prims) ||
      !run_script(env, kJsBuilder, 1, &prims, &got[0]) ||
      !run_script(env, kJsFlattener, 1, &prims, &got[1]) ||
      !run_script(env, kJsEncoder, 1, &prims, &pair))
    return false;
  for (uint32_t i = 0; i < 2; ++i)
    if (napi_get_element(env, pair, i, &got[2 + i]) != napi_ok) return false;
  for (uint32_t i = 0; i < 4; ++i) {
    napi_valuetype t;
    if (napi_typeof(env, got[i], &t) != napi_ok || t != napi_function) return false;
  }
  return true;
}

// The builder (which = 0), the flattener (1), the encoder (2) or the maker
// of the encoding export (3) of this environment, compiled on first use;
// null when the runtime refuses to compile them (the callers then use the
// per-property Node-API route).
napi_value helper_fn(napi_env env, int which) {
  EnvCache& cache = env_cache(env);
  napi_value fn;
  if (cache.builder == nullptr && !cache.builder_failed) {
    napi_value got[4];
    napi_ref* refs[4] = {&cache.builder, &cache.flattener, &cache.encoder, &cache.export_maker};
    bool ok = compile_helpers(env, got);
    for (uint32_t i = 0; ok && i < 4; ++i)
      ok = napi_create_reference(env, got[i], 1, refs[i]) == napi_ok;
    if (!ok) {
      drop_pending_exception(env);
      cache.builder_failed = true;
    }
  }
  if (cache.builder_failed) return nullptr;
  napi_ref ref = which == 0   ? cache.builder
                 : which == 1 ? cache.flattener
                 : which == 2 ? cache.encoder
                              : cache.export_maker;
  if (napi_get_reference_value(env, ref, &fn) != napi_ok) return nullptr;
  return fn;
}

napi_value builder_fn(napi_env env) {
  return helper_fn(env, 0);
}

// A cached scratch typed array of at least `n` elements, grown by doubling.
Conv<napi_value> scratch_array(napi_env env, napi_typedarray_type type, size_t elem_size, size_t n,
                               napi_ref& ref, void*& data, size_t& cap) {
  napi_value arr;
  if (ref != nullptr && n <= cap) {
    ADDON_NAPI_TRY(napi_get_reference_value(env, ref, &arr), "Failed to get a scratch array");
    return arr;
  }
  size_t want = 1 << 14;
  while (want < n) want *= 2;
  void* mem = nullptr;
  napi_value ab;
  ADDON_NAPI_TRY(napi_create_arraybuffer(env, want * elem_size, &mem, &ab),
                 "Failed to create a scratch array");
  ADDON_NAPI_TRY(napi_create_typedarray(env, type, want, ab, 0, &arr),
                 "Failed to create a scratch array");
  napi_ref fresh;
  ADDON_NAPI_TRY(napi_create_reference(env, arr, 1, &fresh), "Failed to create a scratch array");
  if (ref != nullptr) napi_delete_reference(env, ref);
  ref = fresh;
  data = mem;
  cap = want;
  return arr;
}

// The shape array for one call, of at least `n` numbers: the cached one,
// or, while a JavaScript reader is filling that one (a getter called back
// into the codec), a fresh one that lives only as long as this call's handle.
Conv<napi_value> shape_scratch(napi_env env, EnvCache& cache, size_t n, void*& data, size_t& cap) {
  if (!cache.shape_busy) {
    void* d = cache.shape_data;
    BASE_ASSIGN_OR_RETURN(napi_value arr, scratch_array(env, napi_uint32_array, 4, n, cache.shape,
                                                        d, cache.shape_cap));
    cache.shape_data = static_cast<uint32_t*>(d);
    data = d;
    cap = cache.shape_cap;
    return arr;
  }
  napi_ref ref = nullptr;
  BASE_ASSIGN_OR_RETURN(napi_value arr,
                        scratch_array(env, napi_uint32_array, 4, n, ref, data, cap));
  napi_delete_reference(env, ref);
  return arr;
}

}  // namespace

bool flat_fits(const vevod_engine::FlatNodes& flat) {
  // Well inside the runtime's string and buffer limits; beyond them the
  // caller builds the objects one by one.
  return flat.latin1.size() < (size_t(1) << 28) && flat.utf16.size() < (size_t(1) << 28) &&
         flat.blob.size() < (size_t(1) << 30);
}

namespace {

// Bytes contents of up to kOwnBufferMin bytes per call share slabs of
// kSlabBytes (so a small result does not keep a large buffer alive); a call
// with more gets an ArrayBuffer of its own.
constexpr size_t kSlabBytes = size_t(64) << 10;
constexpr size_t kOwnBufferMin = size_t(16) << 10;

// The ArrayBuffer that receives this call's `n` bytes at `dst`, and their
// offset in it.
Conv<napi_value> bytes_home(napi_env env, EnvCache& cache, size_t n, uint8_t*& dst,
                            uint32_t& base) {
  napi_value ab;
  void* mem = nullptr;
  if (n >= kOwnBufferMin) {
    ADDON_NAPI_TRY(napi_create_arraybuffer(env, n, &mem, &ab), "Failed to create an ArrayBuffer");
    dst = static_cast<uint8_t*>(mem);
    base = 0;
    return ab;
  }
  size_t at = (cache.slab_used + 7) & ~size_t(7);  // 8-aligned, as pooled Buffers are
  if (cache.slab == nullptr || at + n > cache.slab_cap) {
    ADDON_NAPI_TRY(napi_create_arraybuffer(env, kSlabBytes, &mem, &ab),
                   "Failed to create an ArrayBuffer");
    napi_ref fresh;
    ADDON_NAPI_TRY(napi_create_reference(env, ab, 1, &fresh), "Failed to create an ArrayBuffer");
    if (cache.slab != nullptr) napi_delete_reference(env, cache.slab);
    cache.slab = fresh;
    cache.slab_data = static_cast<uint8_t*>(mem);
    cache.slab_cap = kSlabBytes;
    at = 0;
  } else {
    ADDON_NAPI_TRY(napi_get_reference_value(env, cache.slab, &ab), "Failed to get the slab");
  }
  cache.slab_used = at + n;
  dst = cache.slab_data + at;
  base = static_cast<uint32_t>(at);
  return ab;
}

}  // namespace

Conv<napi_value> write_js_flat(napi_env env, napi_value fn, const vevod_engine::FlatNodes& flat,
                               bool as_array) {
  if (fn == nullptr)
    return generic_failure(ErrorKind::Internal, "The object builder is unavailable");
  napi_value args[3];
  napi_status st =
      flat.wide ? napi_create_string_utf16(env, flat.utf16.data(), flat.utf16.size(), &args[0])
                : napi_create_string_latin1(env, flat.latin1.data(), flat.latin1.size(), &args[0]);
  if (st != napi_ok) return status_failure(st, "Failed to create a string");
  EnvCache& cache = env_cache(env);
  void* data = nullptr;
  size_t cap = 0;
  constexpr size_t kHeader = 4;  // roots, as array, remembered strings, bytes offset
  BASE_ASSIGN_OR_RETURN(args[1], shape_scratch(env, cache, flat.shape.size() + kHeader, data, cap));
  auto* l = static_cast<uint32_t*>(data);
  l[0] = flat.roots;
  l[1] = as_array ? 1 : 0;
  l[2] = flat.slots;
  l[3] = 0;
  if (!flat.shape.empty()) std::memcpy(l + kHeader, flat.shape.data(), flat.shape.size() * 4);
  size_t argc = 2;
  if (flat.has_bytes) {
    uint8_t* dst = nullptr;
    BASE_ASSIGN_OR_RETURN(args[2], bytes_home(env, cache, flat.blob.size(), dst, l[3]));
    if (!flat.blob.empty()) std::memcpy(dst, flat.blob.data(), flat.blob.size());
    argc = 3;
  }
  napi_value undefined, out;
  ADDON_NAPI_TRY(napi_get_undefined(env, &undefined), "Failed to create undefined");
  // Building runs no program code unless the program put setters on the
  // array prototype; even then a nested call must not overwrite the scratch.
  bool nested = cache.shape_busy;
  cache.shape_busy = true;
  napi_status called = napi_call_function(env, undefined, fn, argc, args, &out);
  cache.shape_busy = nested;
  ADDON_NAPI_TRY(called, "Failed to build the nodes");
  return out;
}

napi_value flat_builder(napi_env env) {
  return builder_fn(env);
}

namespace {

// What the flattener returned: its string, the shape array it filled (the
// given one, or a grown one) and the array of bytes views; `declined` when
// it refused the value.
struct FlattenerOutput {
  bool declined = false;
  bool grown = false;  // the shape array grew: `shape` is a new one
  napi_value text = nullptr, shape = nullptr, bytes = nullptr;
  void* shape_data = nullptr;  // the given shape array's memory and size
  size_t shape_cap = 0;
};

// Step 1: one call of the flattener over `value`, with the cached shape
// array (or, for a call nested in a getter, one of its own) and a fresh
// array for the bytes views.
Conv<FlattenerOutput> call_flattener(napi_env env, napi_value fn, napi_value value, bool batch) {
  EnvCache& cache = env_cache(env);
  // A getter may call back into the codec while the reader runs: only the
  // outermost call uses the cached scratch array, a nested one gets its own.
  bool nested = cache.shape_busy;
  FlattenerOutput f;
  napi_value args[4];
  args[0] = value;
  BASE_ASSIGN_OR_RETURN(args[1], shape_scratch(env, cache, 0, f.shape_data, f.shape_cap));
  ADDON_NAPI_TRY(napi_get_boolean(env, batch, &args[2]), "Failed to create a boolean");
  ADDON_NAPI_TRY(napi_create_array(env, &args[3]), "Failed to create an array");
  napi_value undefined, result;
  ADDON_NAPI_TRY(napi_get_undefined(env, &undefined), "Failed to create undefined");
  // A throwing getter leaves its exception pending; the caller re-throws it.
  cache.shape_busy = true;
  napi_status called = napi_call_function(env, undefined, fn, 4, args, &result);
  cache.shape_busy = nested;
  ADDON_NAPI_TRY(called, "Failed to read the nodes");
  napi_valuetype t;
  ADDON_NAPI_TRY(napi_typeof(env, result, &t), "Failed to read the nodes");
  f.text = result;
  f.shape = args[1];
  f.bytes = args[3];
  if (t == napi_object) {  // the shape array grew: [S, L]
    f.grown = true;
    ADDON_NAPI_TRY(napi_get_element(env, result, 0, &f.text), "Failed to read the nodes");
    ADDON_NAPI_TRY(napi_get_element(env, result, 1, &f.shape), "Failed to read the nodes");
  } else if (t != napi_string) {
    f.declined = true;
  }
  return f;
}

// Step 2: the flattener's string, as UTF-16 into `text`, in one copy into
// the room it already has (its size is capacity here); the length is asked
// for only when the string may not have fitted. Returns the length.
Conv<size_t> copy_text(napi_env env, napi_value sv, std::u16string& text) {
  size_t len = 0;
  if (text.size() < 256) text.resize(256);
  ADDON_NAPI_TRY(napi_get_value_string_utf16(env, sv, text.data(), text.size(), &len),
                 "Failed to read the nodes");
  if (len + 1 >= text.size()) {
    ADDON_NAPI_TRY(napi_get_value_string_utf16(env, sv, nullptr, 0, &len),
                   "Failed to read the nodes");
    text.resize(len + 1);
    ADDON_NAPI_TRY(napi_get_value_string_utf16(env, sv, text.data(), len + 1, &len),
                   "Failed to read the nodes");
  }
  return len;
}

// Step 3: where the shape numbers are. A grown shape array stays alive in
// the calling export's scope while it is encoded. False when it is not
// the Uint32Array the flattener makes.
Conv<bool> shape_numbers(napi_env env, const FlattenerOutput& f, const uint32_t*& data,
                         size_t& count) {
  if (!f.grown) {
    data = static_cast<const uint32_t*>(f.shape_data);
    count = f.shape_cap;
    return true;
  }
  napi_typedarray_type type;
  size_t offset = 0;
  void* d = nullptr;
  napi_value ab;
  ADDON_NAPI_TRY(napi_get_typedarray_info(env, f.shape, &type, &count, &d, &ab, &offset),
                 "Failed to read the nodes");
  data = static_cast<const uint32_t*>(d);
  return type == napi_uint32_array && count != 0;
}

// Step 4: the bytes contents, each a view read in place.
Conv<base::Ok> bytes_views(napi_env env, napi_value bv, std::vector<base::ByteView>& out) {
  uint32_t nb = 0;
  ADDON_NAPI_TRY(napi_get_array_length(env, bv, &nb), "Failed to read the nodes");
  out.clear();
  out.reserve(nb);
  for (uint32_t i = 0; i < nb; ++i) {
    napi_value view;
    ADDON_NAPI_TRY(napi_get_element(env, bv, i, &view), "Failed to read the nodes");
    BASE_ASSIGN_OR_RETURN(base::ByteView b, to_buffer(env, view));
    out.push_back(b);
  }
  return base::Ok{};
}

}  // namespace

Conv<bool> read_js_flat(napi_env env, napi_value value, bool batch, JsFlat& out) {
  napi_value fn = helper_fn(env, 1);
  if (fn == nullptr) return false;
  BASE_ASSIGN_OR_RETURN(FlattenerOutput f, call_flattener(env, fn, value, batch));
  if (f.declined) return false;
  BASE_ASSIGN_OR_RETURN(size_t len, copy_text(env, f.text, out.text));
  const uint32_t* shape = nullptr;
  size_t count = 0;
  BASE_ASSIGN_OR_RETURN(bool usable, shape_numbers(env, f, shape, count));
  if (!usable) return false;
  BASE_TRY(bytes_views(env, f.bytes, out.input.bytes));
  out.input.text = out.text.data();
  out.input.text_len = len;
  out.input.shape = shape;
  out.input.shape_len = count;
  return true;
}

Conv<JsEncoded> encode_js_node(napi_env env, napi_value node, napi_value compress) {
  JsEncoded out;
  napi_value fn = helper_fn(env, 2);
  if (fn == nullptr) return out;
  napi_value args[2] = {node, compress};
  napi_value undefined, result;
  ADDON_NAPI_TRY(napi_get_undefined(env, &undefined), "Failed to create undefined");
  // A throwing getter leaves its exception pending; the caller re-throws it.
  ADDON_NAPI_TRY(napi_call_function(env, undefined, fn, 2, args, &result),
                 "Failed to read the node");
  napi_valuetype t;
  ADDON_NAPI_TRY(napi_typeof(env, result, &t), "Failed to read the node");
  if (t == napi_number) {
    uint32_t code = 0;
    ADDON_NAPI_TRY(napi_get_value_uint32(env, result, &code), "Failed to read the node");
    out.kind = JsEncoded::kFailed;
    out.failure = code == 1   ? vevod_engine::CodecError::depth_exceeded()
                  : code == 2 ? vevod_engine::CodecError::node_count_exceeded()
                              : vevod_engine::CodecError::packet_too_large();
    return out;
  }
  if (t != napi_object) return out;  // declined
  bool is_typedarray = false;
  ADDON_NAPI_TRY(napi_is_typedarray(env, result, &is_typedarray), "Failed to read the node");
  if (!is_typedarray) return out;
  napi_typedarray_type type;
  size_t length = 0, offset = 0;
  void* data = nullptr;
  napi_value ab;
  ADDON_NAPI_TRY(napi_get_typedarray_info(env, result, &type, &length, &data, &ab, &offset),
                 "Failed to read the node");
  if (type != napi_uint8_array || length < 2) return out;
  out.kind = JsEncoded::kBytes;
  out.value = result;
  out.bytes = base::ByteView(static_cast<const uint8_t*>(data), length);
  return out;
}

napi_value make_js_encode_export(napi_env env, napi_value native_fn, napi_value rest,
                                 napi_value fail) {
  napi_value maker = helper_fn(env, 3);
  if (maker == nullptr) return nullptr;
  napi_value args[3] = {native_fn, rest, fail};
  napi_value undefined, out;
  napi_valuetype t;
  if (napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, maker, 3, args, &out) != napi_ok ||
      napi_typeof(env, out, &t) != napi_ok || t != napi_function) {
    drop_pending_exception(env);
    return nullptr;
  }
  return out;
}

}  // namespace addon
