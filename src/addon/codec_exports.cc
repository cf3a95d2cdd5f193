// The eight codec exports: nodes as JavaScript objects (the *Direct ones)
// or as JSON text, single or batched. A batch is all or nothing: every
// element is converted and encoded or decoded natively first, and the
// JavaScript results are created only once all of them succeeded.
#include <optional>
#include <span>
#include <vector>

#include "addon/export_table.h"
#include "addon/js_node.h"
#include "vevod/node_codec.h"
#include "vevod/node_codec_flat.h"
#include "vevod/node_json.h"
#include "vevod/node_json_encode.h"

namespace {

using addon::Conv;
using vevod_engine::BinaryNode;

addon::ExportError codec_failure(const vevod_engine::CodecError& e) {
  return addon::ExportError{"GenericFailure", e.message(), addon::ErrorKind::Codec};
}

Conv<base::Bytes> encode(const BinaryNode& node, bool compress) {
  auto r = vevod_engine::encode_node(node, compress);
  if (!r.ok()) return base::err(codec_failure(r.error()));
  return std::move(r).value();
}

// Plain wire bytes (flags byte and payload) as returned, or compressed.
Conv<base::Bytes> finish(base::Bytes&& plain, bool compress) {
  if (!compress) return std::move(plain);
  auto r = vevod_engine::deflate_payload(base::ByteView(plain.data() + 1, plain.size() - 1),
                                         vevod_engine::FLAG_COMPRESSED);
  if (!r.ok()) return base::err(codec_failure(r.error()));
  return std::move(r).value();
}

// Compressed bytes of plain wire bytes (flags byte and payload).
Conv<base::Bytes> finish_view(base::ByteView plain) {
  auto r = vevod_engine::deflate_payload(base::ByteView(plain.data() + 1, plain.size() - 1),
                                         vevod_engine::FLAG_COMPRESSED);
  if (!r.ok()) return base::err(codec_failure(r.error()));
  return std::move(r).value();
}

Conv<BinaryNode> decode(base::ByteView data) {
  auto r = vevod_engine::decode_node(data);
  if (!r.ok()) return base::err(codec_failure(r.error()));
  return std::move(r).value();
}

Conv<std::vector<base::Bytes>> encode_all(const std::vector<BinaryNode>& nodes, bool compress) {
  std::vector<base::Bytes> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    BASE_ASSIGN_OR_RETURN(base::Bytes b, encode(n, compress));
    out.push_back(std::move(b));
  }
  return out;
}

Conv<napi_value> buffer_array(napi_env env, std::vector<base::Bytes>&& items) {
  napi_value arr;
  ADDON_NAPI_TRY(napi_create_array_with_length(env, items.size(), &arr),
                 "Failed to create an array");
  for (uint32_t i = 0; i < items.size(); ++i) {
    BASE_ASSIGN_OR_RETURN(napi_value b, addon::make_buffer(env, std::move(items[i])));
    ADDON_NAPI_TRY(napi_set_element(env, arr, i, b), "Failed to set an array element");
  }
  return arr;
}

Conv<std::vector<base::Bytes>> encode_flat(const vevod_engine::FlatInput& in, bool compress) {
  vevod_engine::FlatEncoder enc(in);
  std::vector<base::Bytes> out;
  out.reserve(enc.roots());
  for (uint32_t i = 0; i < enc.roots(); ++i) {
    auto r = enc.next(compress);
    if (!r.ok()) return base::err(codec_failure(r.error()));
    out.push_back(std::move(r).value());
  }
  return out;
}

// The reader's flat form, reused across calls on this thread for its
// capacity. A call made while one is being read or encoded (a getter that
// calls the codec) finds it taken and uses a fresh one.
struct JsFlatLease {
  static thread_local addon::JsFlat t_flat;
  static thread_local bool t_busy;
  addon::JsFlat local;
  bool own = !t_busy;
  JsFlatLease() {
    if (own) t_busy = true;
  }
  ~JsFlatLease() {
    if (!own) return;
    t_busy = false;
    if (t_flat.text.size() > (size_t(1) << 20)) t_flat = addon::JsFlat{};
  }
  addon::JsFlat& get() { return own ? t_flat : local; }
};
thread_local addon::JsFlat JsFlatLease::t_flat;
thread_local bool JsFlatLease::t_busy = false;

// Small nodes encode fastest in the compiled JavaScript encoder; from a few
// KB on, the flattener and the native encoder win (the encoder's per-unit
// UTF-8 loop costs more than the extra call then; measured crossover ~1.5 KB
// of payload). A node's size is known only once it has been read, so the
// payload size of the previous successful encode on this thread picks the
// route. Both routes read the same properties in the same order and give
// the same bytes and errors.
constexpr size_t kFlatEncodeMin = 2048;
thread_local size_t t_last_payload = 0;

// One node read through the flattener and encoded natively, compressed as
// `compress` says (converted once the node has been read; null: plain).
// Empty when the flattener declined the node.
Conv<std::optional<napi_value>> encode_via_flat(napi_env env, napi_value node,
                                                napi_value compress_arg) {
  JsFlatLease lease;
  addon::JsFlat& flat = lease.get();
  BASE_ASSIGN_OR_RETURN(bool fast, addon::read_js_flat(env, node, false, flat));
  if (!fast) return std::optional<napi_value>();
  bool compress = false;
  if (compress_arg != nullptr) {
    BASE_ASSIGN_OR_RETURN(compress, addon::to_bool(env, compress_arg));
  }
  vevod_engine::FlatEncoder enc(flat.input);
  auto r = enc.next(compress);
  if (!r.ok()) return base::err(codec_failure(r.error()));
  t_last_payload = enc.payload_size();
  BASE_ASSIGN_OR_RETURN(napi_value out, addon::make_buffer(env, std::move(r).value()));
  return std::optional<napi_value>(out);
}

// One node read the per-property way (which gives the exact conversion
// error), then `compress` converted (null: plain), then encoded natively.
Conv<napi_value> encode_per_property(napi_env env, napi_value node_value, napi_value compress_arg) {
  BASE_ASSIGN_OR_RETURN(auto keys, addon::node_keys(env));
  BASE_ASSIGN_OR_RETURN(BinaryNode node, addon::read_js_node(env, keys, node_value));
  bool compress = false;
  if (compress_arg != nullptr) {
    BASE_ASSIGN_OR_RETURN(compress, addon::to_bool(env, compress_arg));
  }
  BASE_ASSIGN_OR_RETURN(base::Bytes out, encode(node, compress));
  return addon::make_buffer(env, std::move(out));
}

napi_value codec_encode_direct(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
    if (t_last_payload >= kFlatEncodeMin) {
      BASE_ASSIGN_OR_RETURN(std::optional<napi_value> out, encode_via_flat(env, args[0], args[1]));
      if (out) return *out;
    } else {
      // The compiled encoder; a node it declines is read the per-property
      // way (which gives the exact conversion error).
      BASE_ASSIGN_OR_RETURN(addon::JsEncoded js, addon::encode_js_node(env, args[0], args[1]));
      if (js.kind != addon::JsEncoded::kDeclined) {
        BASE_ASSIGN_OR_RETURN(bool compress, addon::to_bool(env, args[1]));
        if (js.kind == addon::JsEncoded::kFailed) return base::err(codec_failure(js.failure));
        t_last_payload = js.bytes.size() - 1;
        if (!compress) return js.value;
        BASE_ASSIGN_OR_RETURN(base::Bytes out, finish_view(js.bytes));
        return addon::make_buffer(env, std::move(out));
      }
    }
    return encode_per_property(env, args[0], args[1]);
  });
}

// The native halves of the JavaScript codecEncodeDirect (see
// make_js_encode_export), both without compression. encode_rest(node,
// route): route 0 reads a node the compiled encoder declined the
// per-property way, route 1 reads it through the flattener for the native
// encoder (the large-node route). encode_fail(code) throws the codec error
// of the compiled encoder's failure number (1 depth, 2 node count, 3 size).
napi_value encode_rest(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(uint32_t route, addon::to_u32(env, args[1]));
    if (route == 1) {
      BASE_ASSIGN_OR_RETURN(std::optional<napi_value> out, encode_via_flat(env, args[0], nullptr));
      if (out) return *out;
    }
    return encode_per_property(env, args[0], nullptr);
  });
}

napi_value encode_fail(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(uint32_t code, addon::to_u32(env, args[0]));
    return base::err(codec_failure(code == 1   ? vevod_engine::CodecError::depth_exceeded()
                                   : code == 2 ? vevod_engine::CodecError::node_count_exceeded()
                                               : vevod_engine::CodecError::packet_too_large()));
  });
}

// Puts the JavaScript codecEncodeDirect in place of the native one: a small
// node then costs no crossing into native code and back (which cost more
// than encoding it), and the native export still serves compression and
// every call the script hands over.
napi_value wrap_encode_direct(napi_env env, napi_value native_fn) {
  napi_value rest, fail;
  if (napi_create_function(env, "codecEncodeRest", NAPI_AUTO_LENGTH, encode_rest, nullptr, &rest) !=
          napi_ok ||
      napi_create_function(env, "codecEncodeFail", NAPI_AUTO_LENGTH, encode_fail, nullptr, &fail) !=
          napi_ok)
    return nullptr;
  return addon::make_js_encode_export(env, native_fn, rest, fail);
}

// Decodes into the flat form and builds the objects in one call; falls
// back to the tree and per-property objects when the builder is missing or
// the result is too large for one string.
// The flat form of the last call on this thread, kept for its capacity. A
// call made while the builder runs (only possible through setters the
// program put on built-in prototypes) finds it busy and uses its own.
struct FlatScratch {
  vevod_engine::FlatNodes flat;
  bool busy = false;
};
thread_local FlatScratch t_flat_scratch;

Conv<napi_value> decode_to_objects(napi_env env, std::span<const base::ByteView> inputs,
                                   bool as_array) {
  if (napi_value builder = addon::flat_builder(env); builder != nullptr) {
    vevod_engine::FlatNodes local;
    bool own = !t_flat_scratch.busy;
    vevod_engine::FlatNodes& flat = own ? t_flat_scratch.flat : local;
    flat.clear();
    for (const auto& in : inputs) {
      auto r = vevod_engine::decode_node_flat(in, flat);
      if (!r.ok()) return base::err(codec_failure(r.error()));
    }
    if (addon::flat_fits(flat)) {
      if (own) t_flat_scratch.busy = true;
      auto out = addon::write_js_flat(env, builder, flat, as_array);
      if (own) {
        t_flat_scratch.busy = false;
        // Do not keep the memory of an unusually large result.
        if (flat.shape.capacity() > (1u << 20) || flat.blob.capacity() > (1u << 20) ||
            flat.latin1.capacity() > (1u << 20) || flat.utf16.capacity() > (1u << 19))
          flat = vevod_engine::FlatNodes{};
      }
      return out;
    }
  }
  std::vector<BinaryNode> nodes;
  nodes.reserve(inputs.size());
  for (const auto& in : inputs) {
    BASE_ASSIGN_OR_RETURN(BinaryNode n, decode(in));
    nodes.push_back(std::move(n));
  }
  BASE_ASSIGN_OR_RETURN(auto keys, addon::node_keys(env));
  if (!as_array) return addon::write_js_node(env, keys, std::move(nodes[0]));
  napi_value arr;
  ADDON_NAPI_TRY(napi_create_array_with_length(env, nodes.size(), &arr),
                 "Failed to create an array");
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    BASE_ASSIGN_OR_RETURN(napi_value n, addon::write_js_node(env, keys, std::move(nodes[i])));
    ADDON_NAPI_TRY(napi_set_element(env, arr, i, n), "Failed to set an array element");
  }
  return arr;
}

napi_value codec_decode_direct(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(base::ByteView data, addon::to_buffer(env, args[0]));
    return decode_to_objects(env, std::span<const base::ByteView>(&data, 1), false);
  });
}

napi_value codec_encode_batch_direct(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
    JsFlatLease lease;
    addon::JsFlat& flat = lease.get();
    BASE_ASSIGN_OR_RETURN(bool fast, addon::read_js_flat(env, args[0], true, flat));
    if (fast) {
      BASE_ASSIGN_OR_RETURN(bool compress, addon::to_bool(env, args[1]));
      BASE_ASSIGN_OR_RETURN(auto encoded, encode_flat(flat.input, compress));
      return buffer_array(env, std::move(encoded));
    }
    BASE_ASSIGN_OR_RETURN(auto keys, addon::node_keys(env));
    BASE_ASSIGN_OR_RETURN(auto nodes, addon::read_js_nodes(env, keys, args[0]));
    BASE_ASSIGN_OR_RETURN(bool compress, addon::to_bool(env, args[1]));
    BASE_ASSIGN_OR_RETURN(auto encoded, encode_all(nodes, compress));
    return buffer_array(env, std::move(encoded));
  });
}

napi_value codec_decode_batch_direct(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(auto views, addon::to_array(env, args[0], addon::to_buffer));
    return decode_to_objects(env, views, true);
  });
}

napi_value codec_encode_node(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(std::string json, addon::to_string(env, args[0]));
    BASE_ASSIGN_OR_RETURN(bool compress, addon::to_bool(env, args[1]));
    base::Bytes plain;
    if (vevod_engine::encode_node_json_fast(json, plain)) {
      BASE_ASSIGN_OR_RETURN(base::Bytes out, finish(std::move(plain), compress));
      return addon::make_buffer(env, std::move(out));
    }
    auto node = vevod_engine::node_from_json(json);
    if (!node.ok()) return addon::generic_failure(addon::ErrorKind::Codec, std::move(node).error());
    BASE_ASSIGN_OR_RETURN(base::Bytes out, encode(*node, compress));
    return addon::make_buffer(env, std::move(out));
  });
}

napi_value codec_decode_node(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(base::ByteView data, addon::to_buffer(env, args[0]));
    std::string json;
    auto r = vevod_engine::append_decoded_node_json(data, json);
    if (!r.ok()) return base::err(codec_failure(r.error()));
    return addon::make_string(env, json);
  });
}

napi_value codec_encode_batch(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(std::string json, addon::to_string(env, args[0]));
    BASE_ASSIGN_OR_RETURN(bool compress, addon::to_bool(env, args[1]));
    std::vector<base::Bytes> plain;
    if (vevod_engine::encode_nodes_json_fast(json, plain)) {
      for (auto& b : plain) {
        BASE_ASSIGN_OR_RETURN(b, finish(std::move(b), compress));
      }
      return buffer_array(env, std::move(plain));
    }
    auto nodes = vevod_engine::nodes_from_json(json);
    if (!nodes.ok())
      return addon::generic_failure(addon::ErrorKind::Codec, std::move(nodes).error());
    BASE_ASSIGN_OR_RETURN(auto encoded, encode_all(*nodes, compress));
    return buffer_array(env, std::move(encoded));
  });
}

napi_value codec_decode_batch(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(auto views, addon::to_array(env, args[0], addon::to_buffer));
    std::string json = "[";
    for (size_t i = 0; i < views.size(); ++i) {
      if (i) json.push_back(',');
      auto r = vevod_engine::append_decoded_node_json(views[i], json);
      if (!r.ok()) return base::err(codec_failure(r.error()));
    }
    json.push_back(']');
    return addon::make_string(env, json);
  });
}

}  // namespace

ADDON_EXPORT(14, "codecEncodeDirect", codec_encode_direct);
ADDON_EXPORT_WRAPPER(14, wrap_encode_direct);
ADDON_EXPORT(15, "codecDecodeDirect", codec_decode_direct);
ADDON_EXPORT(16, "codecEncodeBatchDirect", codec_encode_batch_direct);
ADDON_EXPORT(17, "codecDecodeBatchDirect", codec_decode_batch_direct);
ADDON_EXPORT(18, "codecEncodeNode", codec_encode_node);
ADDON_EXPORT(19, "codecDecodeNode", codec_decode_node);
ADDON_EXPORT(20, "codecEncodeBatch", codec_encode_batch);
ADDON_EXPORT(21, "codecDecodeBatch", codec_decode_batch);
