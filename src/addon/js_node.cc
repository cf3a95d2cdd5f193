/*
 * Turns JavaScript node objects into BinaryNode trees and back through direct Node-API calls.
 * node_keys fetches the property names once, and both directions take them as an argument. Reading
 * recurses between read_node and read_children, which carry the depth; errors travel up as return
 * values and gain a suffix at each enclosing array property. Writing recurses in write_js_node and
 * moves byte contents out of the tree. The only state kept between calls is the key array in the
 * environment's cache.
 */
#include "addon/js_node.h"

#include <cstring>

#include "addon/js_node_env.h"
#include "vevod/node_codec.h"

namespace addon {

using vevod_engine::BinaryNode;
using vevod_engine::ContentKind;
using vevod_engine::EmptyContent;
using vevod_engine::NodeChildren;

namespace {

// The order must match the fields of NodeKeys, which node_keys fills by index: entry 5 becomes k
// and entry 6 becomes v.
constexpr const char* kKeyNames[7] = {"tag", "attrs", "text", "bytes", "children", "k", "v"};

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
  // The reference is stored last, so a failure while the array is being filled leaves cache.keys
  // null and the next call builds it afresh. The count of 1 keeps the array alive between calls.
  ADDON_NAPI_TRY(napi_create_reference(env, arr, 1, &cache.keys),
                 "Failed to create the property keys");
  return arr;
}

base::Err<ExportError> missing(const char* field) {
  return base::err(ExportError{"InvalidArg", std::string("Missing field `") + field + "`",
                               ErrorKind::InvalidArgument});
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
  // The runtime writes at most 255 bytes plus a terminator. A length of 251 passes (251 + 4 < 256)
  // and proves the text fitted; 252 may have been cut short before a 4-byte character, so it is
  // read again.
  if (n + 4 < sizeof(buf)) {
    out.assign(buf, n);
    return napi_ok;
  }
  st = napi_get_value_string_utf8(env, v, nullptr, 0, &n);
  if (st != napi_ok) return st;
  out.resize(n);
  // The size passed counts the terminator, which lands on the string's own closing null, so no
  // extra byte has to be allocated.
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
  // Converting first and asking for the type only on failure saves a call in the usual case. A
  // property set to undefined is reported as missing, just like an absent one.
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
  // Node-API reports functions apart from objects, yet they can carry properties, so both pass.
  // null has a type of its own and is refused.
  if (t == napi_object || t == napi_function) return base::Ok{};
  return base::err(ExportError{
      "ObjectExpected",
      std::string("Failed to convert a value of type ") + type_name(t) + " to an object",
      ErrorKind::InvalidArgument});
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
  // The root has depth 0, so the deepest node read in full has depth MAX_NODE_DEPTH - 1. Stopping
  // here also bounds the recursion for an object that contains itself.
  if (depth + 1 >= vevod_engine::MAX_NODE_DEPTH) {
    if (*n > 0) out.emplace_back();
    return base::Ok{};
  }
  // Sized before the loop so that each child is read in place and the reference to out[i] stays
  // valid during the recursion.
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
    // read_string yields only a status, so to_string repeats the conversion to get the full error,
    // or the value if it now succeeds.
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

  // Content is stored only after all three properties have converted. Presence decides, not
  // length: an empty text still wins over children, and an empty children array gives a Children
  // content, not an Empty one.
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
  // Tests the high bit of eight bytes at once; the mask is the same in each byte, so byte order
  // does not matter, and memcpy allows any alignment. For 11 bytes this does one word and leaves
  // three to the loop below. An empty string counts as ASCII.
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
  // Other text must go through the UTF-8 call: the two bytes of an accented letter would turn into
  // two characters if read as Latin-1.
  napi_status st = is_ascii(s.data(), s.size())
                       ? napi_create_string_latin1(env, s.data(), s.size(), &out)
                       : napi_create_string_utf8(env, s.data(), s.size(), &out);
  if (st != napi_ok) return status_failure(st, "Failed to create a string");
  return out;
}

// The default attributes make the property writable, enumerable and configurable, as a plain
// assignment would. The name is passed as a ready JavaScript string, so the C string field stays
// null.
napi_property_descriptor data_prop(napi_value name, napi_value value) {
  return napi_property_descriptor{
      nullptr, name, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
}

Conv<napi_value> make_object(napi_env env, const napi_property_descriptor* props, size_t n) {
  napi_value obj;
  ADDON_NAPI_TRY(napi_create_object(env, &obj), "Failed to create an object");
  ADDON_NAPI_TRY(napi_define_properties(env, obj, n, props), "Failed to set object properties");
  return obj;
}

}  // namespace

// The values are handles that live only as long as the current handle scope, so they are fetched
// again for each call and must not be stored.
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

// The first element that fails ends the read and drops the nodes read so far. Each element starts
// at depth 0, and no suffix is added for the outer array.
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
  // Three slots are enough: tag, attrs and at most one content property.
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
  // Empty adds no property, so nprops stays 2 and the object has only tag and attrs.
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
      // Set even when there are no kids, so a Children content with an empty list becomes
      // children: [] and reads back as the same kind.
      props[nprops++] = data_prop(keys.children, arr);
      break;
    }
  }
  return make_object(env, props, nprops);
}

}  // namespace addon
