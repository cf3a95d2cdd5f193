#include "addon/js_node.h"

#include <cstring>
#include <unordered_map>

#include "vevod/node_codec.h"
#include "vevod/node_codec_flat.h"

namespace addon {

using vevod_engine::BinaryNode;
using vevod_engine::ContentKind;
using vevod_engine::EmptyContent;
using vevod_engine::NodeChildren;

namespace {

constexpr const char* kKeyNames[7] = {"tag", "attrs", "text", "bytes", "children", "k", "v"};

// Per-environment state, held by references (this runtime allows
// references to objects only, so the keys live in one array); the entry
// goes away with its environment, whose teardown releases the references.
struct EnvCache {
  napi_ref keys = nullptr;
  napi_ref builder = nullptr;  // the object builder, or null if unavailable
  napi_ref flattener = nullptr;
  bool builder_failed = false;
  // Scratch typed arrays the flat decoder's shape and bytes are copied into.
  napi_ref shape = nullptr;
  uint32_t* shape_data = nullptr;
  size_t shape_cap = 0;
  bool shape_busy = false;  // a JavaScript reader is filling the shape array
  napi_ref blob = nullptr;
  uint8_t* blob_data = nullptr;
  size_t blob_cap = 0;
};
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

Conv<napi_value> key_array(napi_env env) {
  EnvCache& cache = env_cache(env);
  napi_value arr;
  if (cache.keys != nullptr) {
    ADDON_NAPI_TRY(napi_get_reference_value(env, cache.keys, &arr),
                   "Failed to get the property keys");
    return arr;
  }
  ADDON_NAPI_TRY(napi_create_array_with_length(env, 7, &arr), "Failed to create the property keys");
  for (uint32_t i = 0; i < 7; ++i) {
    napi_value s;
    ADDON_NAPI_TRY(napi_create_string_latin1(env, kKeyNames[i], NAPI_AUTO_LENGTH, &s),
                   "Failed to create a property key");
    ADDON_NAPI_TRY(napi_set_element(env, arr, i, s), "Failed to create the property keys");
  }
  ADDON_NAPI_TRY(napi_create_reference(env, arr, 1, &cache.keys),
                 "Failed to create the property keys");
  return arr;
}

const char* type_word(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

base::Err<ExportError> missing(const char* field) {
  return base::err(ExportError{"InvalidArg", std::string("Missing field `") + field + "`"});
}

base::Err<ExportError> suffixed(ExportError e, const char* suffix) {
  e.message += suffix;
  return base::err(std::move(e));
}

// Reads a JavaScript string in one call for the common short case; falls
// back to the measured two-call form only when the buffer might have been
// too small (the runtime never splits a character, so up to 3 bytes can
// stay unused when the text did not fit).
napi_status read_string(napi_env env, napi_value v, std::string& out) {
  char buf[256];
  size_t n = 0;
  napi_status st = napi_get_value_string_utf8(env, v, buf, sizeof(buf), &n);
  if (st != napi_ok) return st;
  if (n + 4 < sizeof(buf)) {
    out.assign(buf, n);
    return napi_ok;
  }
  st = napi_get_value_string_utf8(env, v, nullptr, 0, &n);
  if (st != napi_ok) return st;
  out.resize(n);
  st = napi_get_value_string_utf8(env, v, out.data(), n + 1, &n);
  out.resize(n);
  return st;
}

// A required string property: absent is "Missing field", a wrong type the
// string conversion error with `suffix`.
Conv<base::Ok> required_string(napi_env env, napi_value obj, napi_value key, const char* field,
                               const char* suffix, std::string& out) {
  napi_value v;
  ADDON_NAPI_TRY(napi_get_property(env, obj, key, &v), "Failed to get a property");
  napi_status st = read_string(env, v, out);
  if (st == napi_ok) return base::Ok{};
  napi_valuetype t = napi_undefined;
  napi_typeof(env, v, &t);
  if (t == napi_undefined) return missing(field);
  auto r = to_string(env, v);
  if (r.ok()) {  // the value changed between the two reads; take it
    out = std::move(r).value();
    return base::Ok{};
  }
  return suffixed(std::move(r).error(), suffix);
}

// The property's value and whether it is present (not undefined).
Conv<napi_value> get_prop(napi_env env, napi_value obj, napi_value key, bool& present) {
  napi_value v;
  ADDON_NAPI_TRY(napi_get_property(env, obj, key, &v), "Failed to get a property");
  napi_valuetype t;
  ADDON_NAPI_TRY(napi_typeof(env, v, &t), "Failed to get a value's type");
  present = t != napi_undefined;
  return v;
}

Conv<base::Ok> expect_object(napi_env env, napi_value v) {
  napi_valuetype t;
  ADDON_NAPI_TRY(napi_typeof(env, v, &t), "Failed to get a value's type");
  if (t == napi_object || t == napi_function) return base::Ok{};
  return base::err(ExportError{"ObjectExpected", std::string("Failed to convert a value of type ") +
                                                     type_word(t) + " to an object"});
}

Conv<base::Ok> read_attr(napi_env env, const NodeKeys& keys, napi_value v, std::string& k,
                         std::string& val) {
  BASE_TRY(expect_object(env, v));
  BASE_TRY(required_string(env, v, keys.k, "k", " on JsNodeAttr.k", k));
  BASE_TRY(required_string(env, v, keys.v, "v", " on JsNodeAttr.v", val));
  return base::Ok{};
}

Conv<base::Ok> read_node(napi_env env, const NodeKeys& keys, napi_value v, unsigned depth,
                         BinaryNode& node);

// Reads the children array; below the codec's depth limit only its length
// is read and a non-empty list becomes one placeholder child.
Conv<base::Ok> read_children(napi_env env, const NodeKeys& keys, napi_value arr, unsigned depth,
                             NodeChildren& out) {
  auto n = array_length(env, arr);
  if (!n.ok()) return suffixed(std::move(n).error(), " on JsBinaryNode.children");
  if (depth + 1 >= vevod_engine::MAX_NODE_DEPTH) {
    if (*n > 0) out.emplace_back();
    return base::Ok{};
  }
  out.resize(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    napi_value e;
    ADDON_NAPI_TRY(napi_get_element(env, arr, i, &e), "Failed to get an array element");
    auto r = read_node(env, keys, e, depth + 1, out[i]);
    if (!r.ok()) return suffixed(std::move(r).error(), " on JsBinaryNode.children");
  }
  return base::Ok{};
}

Conv<base::Ok> read_node(napi_env env, const NodeKeys& keys, napi_value v, unsigned depth,
                         BinaryNode& node) {
  BASE_TRY(expect_object(env, v));
  BASE_TRY(required_string(env, v, keys.tag, "tag", " on JsBinaryNode.tag", node.tag));

  bool present = false;
  BASE_ASSIGN_OR_RETURN(napi_value attrs, get_prop(env, v, keys.attrs, present));
  if (!present) return missing("attrs");
  auto n = array_length(env, attrs);
  if (!n.ok()) return suffixed(std::move(n).error(), " on JsBinaryNode.attrs");
  node.attrs.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    napi_value e;
    ADDON_NAPI_TRY(napi_get_element(env, attrs, i, &e), "Failed to get an array element");
    std::string k, val;
    auto r = read_attr(env, keys, e, k, val);
    if (!r.ok()) return suffixed(std::move(r).error(), " on JsBinaryNode.attrs");
    node.attrs.set(std::move(k), std::move(val));
  }

  bool has_text = false, has_bytes = false, has_children = false;
  BASE_ASSIGN_OR_RETURN(napi_value text, get_prop(env, v, keys.text, has_text));
  std::string text_value;
  if (has_text) {
    if (read_string(env, text, text_value) != napi_ok) {
      auto r = to_string(env, text);
      if (!r.ok()) return suffixed(std::move(r).error(), " on JsBinaryNode.text");
      text_value = std::move(r).value();
    }
  }
  BASE_ASSIGN_OR_RETURN(napi_value bytes, get_prop(env, v, keys.bytes, has_bytes));
  base::ByteView bytes_view;
  if (has_bytes) {
    auto b = to_buffer(env, bytes);
    if (!b.ok()) return suffixed(std::move(b).error(), " on JsBinaryNode.bytes");
    bytes_view = *b;
  }
  BASE_ASSIGN_OR_RETURN(napi_value children, get_prop(env, v, keys.children, has_children));
  NodeChildren kids;
  if (has_children) BASE_TRY(read_children(env, keys, children, depth, kids));

  if (has_text)
    node.content = std::move(text_value);
  else if (has_bytes)
    node.content = base::Bytes(bytes_view.begin(), bytes_view.end());
  else if (has_children)
    node.content = std::move(kids);
  return base::Ok{};
}

bool is_ascii(const char* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}

// ASCII text is exact as Latin-1, which the runtime copies without decoding.
Conv<napi_value> js_string(napi_env env, const std::string& s) {
  napi_value out;
  napi_status st = is_ascii(s.data(), s.size())
                       ? napi_create_string_latin1(env, s.data(), s.size(), &out)
                       : napi_create_string_utf8(env, s.data(), s.size(), &out);
  if (st != napi_ok) return status_failure(st, "Failed to create a string");
  return out;
}

napi_property_descriptor data_prop(napi_value name, napi_value value) {
  return napi_property_descriptor{nullptr, name,  nullptr, nullptr,
                                  nullptr, value, napi_default_jsproperty, nullptr};
}

Conv<napi_value> make_object(napi_env env, const napi_property_descriptor* props, size_t n) {
  napi_value obj;
  ADDON_NAPI_TRY(napi_create_object(env, &obj), "Failed to create an object");
  ADDON_NAPI_TRY(napi_define_properties(env, obj, n, props), "Failed to set object properties");
  return obj;
}

// Turns a flat decode into node objects. Each Bytes content gets a Buffer of
// its own (from the runtime's pool when small), copied from the scratch
// bytes, so no result keeps another alive. Creating objects and properties
// through Node-API takes the runtime's generic path for every property (a
// map transition each time); object literals in compiled JavaScript take
// its fastest one, so the objects are made here, in one call per result,
// from the strings, numbers and bytes the native decoder prepared. The
// helpers it uses are captured when it is compiled, so later changes to
// the built-in prototypes do not reach it.
constexpr const char* kBuilderSource = R"JS((function () {
  'use strict';
  const call = Function.prototype.call;
  const substring = call.bind(String.prototype.substring);
  const subarray = call.bind(Uint8Array.prototype.subarray);
  const set = call.bind(Uint8Array.prototype.set);
  const allocUnsafe = Buffer.allocUnsafe;
  const isArray = Array.isArray;
  const isView = ArrayBuffer.isView;
  const U32 = Uint32Array;
  const setU32 = call.bind(Uint32Array.prototype.set);
  function build(S, L, B, roots, asArray) {
    let p = 0;
    let o = 0;
    function node() {
      let n = L[p++];
      const tag = substring(S, o, (o += n));
      const na = L[p++];
      const attrs = [];
      for (let i = 0; i < na; i++) {
        const kl = L[p++];
        const vl = L[p++];
        const k = substring(S, o, (o += kl));
        const v = substring(S, o, (o += vl));
        attrs[i] = { k, v };
      }
      switch (L[p++]) {
        case 0:
          return { tag, attrs };
        case 1:
          n = L[p++];
          return { tag, attrs, text: substring(S, o, (o += n)) };
        case 2: {
          const off = L[p++];
          n = L[p++];
          const bytes = allocUnsafe(n);
          set(bytes, subarray(B, off, off + n));
          return { tag, attrs, bytes };
        }
        default: {
          n = L[p++];
          const children = [];
          for (let i = 0; i < n; i++) children[i] = node();
          return { tag, attrs, children };
        }
      }
    }
    if (!asArray) return node();
    const out = [];
    for (let i = 0; i < roots; i++) out[i] = node();
    return out;
  }
  // The reverse: reads node objects in the native reader's property order
  // (tag, attrs with k and v, text, bytes, children), concatenating the
  // strings into S and writing their lengths and the structure into L:
  //   tag length, attribute count, (k length, v length)..., then kind 0
  //   (empty), 1 + text length, 2 + index into B, 3 + child count and the
  //   children, or 4 (children below the depth limit, left unread).
  // Losing content properties are read and checked but not recorded.
  // Bytes views go into the array B. Anything the native reader would
  // refuse or treat specially makes it return null, and the native reader
  // then reads the value itself.
  function flatten(value, L0, batch, B) {
    let L = L0;
    let S = '';
    let p = 1;
    let nb = 0;
    function room(k) {
      if (p + k > L.length) {
        let n = L.length * 2;
        while (n < p + k) n *= 2;
        const bigger = new U32(n);
        setU32(bigger, L);
        L = bigger;
      }
    }
    function node(x, d, emit) {
      if (typeof x !== 'object' || x === null) return false;
      const tag = x.tag;
      if (typeof tag !== 'string') return false;
      const attrs = x.attrs;
      if (!isArray(attrs)) return false;
      const na = attrs.length;
      if (emit) {
        room(4 + 2 * na);
        S += tag;
        L[p++] = tag.length;
        L[p++] = na;
      }
      for (let i = 0; i < na; i++) {
        const a = attrs[i];
        if (typeof a !== 'object' || a === null) return false;
        const k = a.k;
        if (typeof k !== 'string') return false;
        const v = a.v;
        if (typeof v !== 'string') return false;
        if (emit) {
          S += k;
          S += v;
          L[p++] = k.length;
          L[p++] = v.length;
        }
      }
      const text = x.text;
      if (text !== undefined && typeof text !== 'string') return false;
      const bytes = x.bytes;
      if (bytes !== undefined && !isView(bytes)) return false;
      const children = x.children;
      if (children !== undefined && !isArray(children)) return false;
      if (text !== undefined) {
        if (emit) {
          S += text;
          L[p++] = 1;
          L[p++] = text.length;
        }
        emit = false;
      } else if (bytes !== undefined) {
        if (emit) {
          L[p++] = 2;
          L[p++] = nb;
          B[nb++] = bytes;
        }
        emit = false;
      }
      if (children === undefined) {
        if (emit) L[p++] = 0;
        return true;
      }
      const nc = children.length;
      if (d + 1 >= 64) {
        if (emit) L[p++] = nc > 0 ? 4 : 3;
        if (emit && nc === 0) L[p++] = 0;
        return true;
      }
      if (emit) {
        L[p++] = 3;
        L[p++] = nc;
      }
      for (let i = 0; i < nc; i++) if (!node(children[i], d + 1, emit)) return false;
      return true;
    }
    if (batch) {
      if (!isArray(value)) return null;
      const n = value.length;
      for (let i = 0; i < n; i++) if (!node(value[i], 0, true)) return null;
      L[0] = n;
    } else {
      if (!node(value, 0, true)) return null;
      L[0] = 1;
    }
    // The string alone when the given shape array sufficed.
    return L === L0 ? S : [S, L];
  }
  return [build, flatten];
})())JS";

// The builder (which = 0) or the flattener (which = 1) of this environment,
// compiled on first use; null when the runtime refuses to compile them (the
// callers then use the per-property Node-API route).
napi_value helper_fn(napi_env env, int which) {
  EnvCache& cache = env_cache(env);
  napi_value fn;
  if (cache.builder == nullptr && !cache.builder_failed) {
    napi_value src, pair, b, f;
    napi_valuetype tb, tf;
    if (napi_create_string_latin1(env, kBuilderSource, NAPI_AUTO_LENGTH, &src) == napi_ok &&
        napi_run_script(env, src, &pair) == napi_ok && napi_get_element(env, pair, 0, &b) == napi_ok &&
        napi_get_element(env, pair, 1, &f) == napi_ok && napi_typeof(env, b, &tb) == napi_ok &&
        napi_typeof(env, f, &tf) == napi_ok && tb == napi_function && tf == napi_function &&
        napi_create_reference(env, b, 1, &cache.builder) == napi_ok &&
        napi_create_reference(env, f, 1, &cache.flattener) == napi_ok) {
      // ready
    } else {
      bool pending = false;
      napi_value ignored;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
        napi_get_and_clear_last_exception(env, &ignored);
      cache.builder_failed = true;
    }
  }
  if (cache.builder_failed) return nullptr;
  napi_ref ref = which == 0 ? cache.builder : cache.flattener;
  if (napi_get_reference_value(env, ref, &fn) != napi_ok) return nullptr;
  return fn;
}

napi_value builder_fn(napi_env env) { return helper_fn(env, 0); }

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
  BASE_ASSIGN_OR_RETURN(napi_value arr, scratch_array(env, napi_uint32_array, 4, n, ref, data, cap));
  napi_delete_reference(env, ref);
  return arr;
}

}  // namespace

Conv<NodeKeys> node_keys(napi_env env) {
  BASE_ASSIGN_OR_RETURN(napi_value arr, key_array(env));
  napi_value vals[7];
  for (uint32_t i = 0; i < 7; ++i)
    ADDON_NAPI_TRY(napi_get_element(env, arr, i, &vals[i]), "Failed to get a property key");
  return NodeKeys{vals[0], vals[1], vals[2], vals[3], vals[4], vals[5], vals[6]};
}

Conv<BinaryNode> read_js_node(napi_env env, const NodeKeys& keys, napi_value v) {
  BinaryNode node;
  BASE_TRY(read_node(env, keys, v, 0, node));
  return node;
}

Conv<std::vector<BinaryNode>> read_js_nodes(napi_env env, const NodeKeys& keys, napi_value array) {
  BASE_ASSIGN_OR_RETURN(uint32_t n, array_length(env, array));
  std::vector<BinaryNode> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    napi_value e;
    ADDON_NAPI_TRY(napi_get_element(env, array, i, &e), "Failed to get an array element");
    BASE_TRY(read_node(env, keys, e, 0, out[i]));
  }
  return out;
}

Conv<napi_value> write_js_node(napi_env env, const NodeKeys& keys, BinaryNode&& node) {
  napi_property_descriptor props[3];
  BASE_ASSIGN_OR_RETURN(napi_value tag, js_string(env, node.tag));
  props[0] = data_prop(keys.tag, tag);

  napi_value attrs;
  ADDON_NAPI_TRY(napi_create_array_with_length(env, node.attrs.size(), &attrs),
                 "Failed to create an array");
  uint32_t i = 0;
  for (const auto& [k, v] : node.attrs) {
    BASE_ASSIGN_OR_RETURN(napi_value ks, js_string(env, k));
    BASE_ASSIGN_OR_RETURN(napi_value vs, js_string(env, v));
    napi_property_descriptor kv[2] = {data_prop(keys.k, ks), data_prop(keys.v, vs)};
    BASE_ASSIGN_OR_RETURN(napi_value attr, make_object(env, kv, 2));
    ADDON_NAPI_TRY(napi_set_element(env, attrs, i++, attr), "Failed to set an array element");
  }
  props[1] = data_prop(keys.attrs, attrs);

  size_t nprops = 2;
  switch (vevod_engine::content_kind(node.content)) {
    case ContentKind::Empty:
      break;
    case ContentKind::Text: {
      BASE_ASSIGN_OR_RETURN(napi_value t, js_string(env, std::get<std::string>(node.content)));
      props[nprops++] = data_prop(keys.text, t);
      break;
    }
    case ContentKind::Bytes: {
      BASE_ASSIGN_OR_RETURN(napi_value b,
                            make_buffer(env, std::move(std::get<base::Bytes>(node.content))));
      props[nprops++] = data_prop(keys.bytes, b);
      break;
    }
    case ContentKind::Children: {
      auto& kids = std::get<NodeChildren>(node.content);
      napi_value arr;
      ADDON_NAPI_TRY(napi_create_array_with_length(env, kids.size(), &arr),
                     "Failed to create an array");
      for (uint32_t j = 0; j < kids.size(); ++j) {
        BASE_ASSIGN_OR_RETURN(napi_value c, write_js_node(env, keys, std::move(kids[j])));
        ADDON_NAPI_TRY(napi_set_element(env, arr, j, c), "Failed to set an array element");
      }
      props[nprops++] = data_prop(keys.children, arr);
      break;
    }
  }
  return make_object(env, props, nprops);
}

bool flat_fits(const vevod_engine::FlatNodes& flat) {
  // Well inside the runtime's string and buffer limits; beyond them the
  // caller builds the objects one by one.
  return flat.latin1.size() < (size_t(1) << 28) && flat.utf16.size() < (size_t(1) << 28) &&
         flat.blob.size() < (size_t(1) << 30);
}

Conv<napi_value> write_js_flat(napi_env env, vevod_engine::FlatNodes&& flat, bool as_array) {
  napi_value fn = builder_fn(env);
  if (fn == nullptr) return generic_failure("The object builder is unavailable");
  napi_value args[5];
  napi_status st = flat.wide ? napi_create_string_utf16(env, flat.utf16.data(), flat.utf16.size(), &args[0])
                             : napi_create_string_latin1(env, flat.latin1.data(), flat.latin1.size(), &args[0]);
  if (st != napi_ok) return status_failure(st, "Failed to create a string");
  EnvCache& cache = env_cache(env);
  void* data = nullptr;
  size_t cap = 0;
  BASE_ASSIGN_OR_RETURN(args[1], shape_scratch(env, cache, flat.shape.size(), data, cap));
  if (!flat.shape.empty()) std::memcpy(data, flat.shape.data(), flat.shape.size() * 4);
  if (flat.has_bytes) {
    void* bd = cache.blob_data;
    if (!cache.shape_busy) {
      BASE_ASSIGN_OR_RETURN(args[2], scratch_array(env, napi_uint8_array, 1, flat.blob.size(),
                                                   cache.blob, bd, cache.blob_cap));
      cache.blob_data = static_cast<uint8_t*>(bd);
    } else {
      napi_ref ref = nullptr;
      size_t bcap = 0;
      BASE_ASSIGN_OR_RETURN(args[2], scratch_array(env, napi_uint8_array, 1, flat.blob.size(),
                                                   ref, bd, bcap));
      napi_delete_reference(env, ref);
    }
    if (!flat.blob.empty()) std::memcpy(bd, flat.blob.data(), flat.blob.size());
  } else {
    ADDON_NAPI_TRY(napi_get_undefined(env, &args[2]), "Failed to create undefined");
  }
  ADDON_NAPI_TRY(napi_create_uint32(env, flat.roots, &args[3]), "Failed to create a number");
  ADDON_NAPI_TRY(napi_get_boolean(env, as_array, &args[4]), "Failed to create a boolean");
  napi_value undefined, out;
  ADDON_NAPI_TRY(napi_get_undefined(env, &undefined), "Failed to create undefined");
  // Building runs no program code unless the program put setters on the
  // array prototype; even then a nested call must not overwrite the scratch.
  bool nested = cache.shape_busy;
  cache.shape_busy = true;
  napi_status called = napi_call_function(env, undefined, fn, 5, args, &out);
  cache.shape_busy = nested;
  ADDON_NAPI_TRY(called, "Failed to build the nodes");
  return out;
}

bool flat_builder_available(napi_env env) { return builder_fn(env) != nullptr; }

Conv<bool> read_js_flat(napi_env env, napi_value value, bool batch, JsFlat& out) {
  napi_value fn = helper_fn(env, 1);
  if (fn == nullptr) return false;
  EnvCache& cache = env_cache(env);
  // A getter may call back into the codec while the reader runs: only the
  // outermost call uses the cached scratch array, a nested one gets its own.
  bool nested = cache.shape_busy;
  void* data = nullptr;
  size_t cap = 0;
  napi_value args[4];
  args[0] = value;
  BASE_ASSIGN_OR_RETURN(args[1], shape_scratch(env, cache, 0, data, cap));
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
  napi_value sv = result, lv = args[1], bv = args[3];
  if (t == napi_object) {  // the shape array grew: [S, L]
    ADDON_NAPI_TRY(napi_get_element(env, result, 0, &sv), "Failed to read the nodes");
    ADDON_NAPI_TRY(napi_get_element(env, result, 1, &lv), "Failed to read the nodes");
  } else if (t != napi_string) {
    return false;  // declined
  }
  size_t len = 0;
  ADDON_NAPI_TRY(napi_get_value_string_utf16(env, sv, nullptr, 0, &len), "Failed to read the nodes");
  out.text.resize(len);
  ADDON_NAPI_TRY(napi_get_value_string_utf16(env, sv, out.text.data(), len + 1, &len),
                 "Failed to read the nodes");
  out.text.resize(len);
  // A grown shape array stays alive in this call's scope while it is encoded.
  size_t count = 0;
  void* ldata = nullptr;
  if (t == napi_string) {
    ldata = data;
    count = cap;
  } else {
    napi_typedarray_type type;
    size_t offset = 0;
    napi_value ab;
    ADDON_NAPI_TRY(napi_get_typedarray_info(env, lv, &type, &count, &ldata, &ab, &offset),
                   "Failed to read the nodes");
    if (type != napi_uint32_array || count == 0) return false;
  }
  uint32_t nb = 0;
  ADDON_NAPI_TRY(napi_get_array_length(env, bv, &nb), "Failed to read the nodes");
  out.input.bytes.clear();
  out.input.bytes.reserve(nb);
  for (uint32_t i = 0; i < nb; ++i) {
    napi_value view;
    ADDON_NAPI_TRY(napi_get_element(env, bv, i, &view), "Failed to read the nodes");
    BASE_ASSIGN_OR_RETURN(base::ByteView b, to_buffer(env, view));
    out.input.bytes.push_back(b);
  }
  out.input.text = out.text.data();
  out.input.text_len = out.text.size();
  out.input.shape = static_cast<const uint32_t*>(ldata);
  out.input.shape_len = count;
  return true;
}

}  // namespace addon
