// The eight codec exports: nodes as JavaScript objects (the *Direct ones)
// or as JSON text, single or batched. A batch is all or nothing: every
// element is converted and encoded or decoded natively first, and the
// JavaScript results are created only once all of them succeeded.
#include <vector>

#include "addon/export_table.h"
#include "addon/js_node.h"
#include "vevod/node_codec.h"
#include "vevod/node_json.h"

namespace {

using addon::Conv;
using vevod_engine::BinaryNode;

addon::ExportError codec_failure(const vevod_engine::CodecError& e) {
  return addon::ExportError{"GenericFailure", e.message()};
}

Conv<base::Bytes> encode(const BinaryNode& node, bool compress) {
  auto r = vevod_engine::encode_node(node, compress);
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

Conv<std::vector<BinaryNode>> decode_all(napi_env env, napi_value array) {
  BASE_ASSIGN_OR_RETURN(auto views, addon::to_array(env, array, addon::to_buffer));
  std::vector<BinaryNode> out;
  out.reserve(views.size());
  for (const auto& v : views) {
    BASE_ASSIGN_OR_RETURN(BinaryNode n, decode(v));
    out.push_back(std::move(n));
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


napi_value codec_encode_direct(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(auto keys, addon::node_keys(env));
    BASE_ASSIGN_OR_RETURN(BinaryNode node, addon::read_js_node(env, keys, args[0]));
    BASE_ASSIGN_OR_RETURN(bool compress, addon::to_bool(env, args[1]));
    BASE_ASSIGN_OR_RETURN(base::Bytes out, encode(node, compress));
    return addon::make_buffer(env, std::move(out));
  });
}

napi_value codec_decode_direct(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(base::ByteView data, addon::to_buffer(env, args[0]));
    BASE_ASSIGN_OR_RETURN(BinaryNode node, decode(data));
    BASE_ASSIGN_OR_RETURN(auto keys, addon::node_keys(env));
    return addon::write_js_node(env, keys, std::move(node));
  });
}

napi_value codec_encode_batch_direct(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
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
    BASE_ASSIGN_OR_RETURN(auto nodes, decode_all(env, args[0]));
    BASE_ASSIGN_OR_RETURN(auto keys, addon::node_keys(env));
    napi_value arr;
    ADDON_NAPI_TRY(napi_create_array_with_length(env, nodes.size(), &arr),
                   "Failed to create an array");
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      BASE_ASSIGN_OR_RETURN(napi_value n, addon::write_js_node(env, keys, std::move(nodes[i])));
      ADDON_NAPI_TRY(napi_set_element(env, arr, i, n), "Failed to set an array element");
    }
    return arr;
  });
}

napi_value codec_encode_node(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(std::string json, addon::to_string(env, args[0]));
    BASE_ASSIGN_OR_RETURN(bool compress, addon::to_bool(env, args[1]));
    auto node = vevod_engine::node_from_json(json);
    if (!node.ok()) return addon::generic_failure(std::move(node).error());
    BASE_ASSIGN_OR_RETURN(base::Bytes out, encode(*node, compress));
    return addon::make_buffer(env, std::move(out));
  });
}

napi_value codec_decode_node(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(base::ByteView data, addon::to_buffer(env, args[0]));
    BASE_ASSIGN_OR_RETURN(BinaryNode node, decode(data));
    return addon::make_string(env, vevod_engine::node_to_json(node));
  });
}

napi_value codec_encode_batch(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(std::string json, addon::to_string(env, args[0]));
    BASE_ASSIGN_OR_RETURN(bool compress, addon::to_bool(env, args[1]));
    auto nodes = vevod_engine::nodes_from_json(json);
    if (!nodes.ok()) return addon::generic_failure(std::move(nodes).error());
    BASE_ASSIGN_OR_RETURN(auto encoded, encode_all(*nodes, compress));
    return buffer_array(env, std::move(encoded));
  });
}

napi_value codec_decode_batch(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(auto args, addon::get_args(env, info, 1));
    BASE_ASSIGN_OR_RETURN(auto nodes, decode_all(env, args[0]));
    return addon::make_string(env, vevod_engine::nodes_to_json(nodes));
  });
}

}  // namespace

ADDON_EXPORT(14, "codecEncodeDirect", codec_encode_direct);
ADDON_EXPORT(15, "codecDecodeDirect", codec_decode_direct);
ADDON_EXPORT(16, "codecEncodeBatchDirect", codec_encode_batch_direct);
ADDON_EXPORT(17, "codecDecodeBatchDirect", codec_decode_batch_direct);
ADDON_EXPORT(18, "codecEncodeNode", codec_encode_node);
ADDON_EXPORT(19, "codecDecodeNode", codec_decode_node);
ADDON_EXPORT(20, "codecEncodeBatch", codec_encode_batch);
ADDON_EXPORT(21, "codecDecodeBatch", codec_decode_batch);
