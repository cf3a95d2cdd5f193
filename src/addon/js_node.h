// Conversion between JavaScript node objects ({tag, attrs: [{k, v}], text?,
// bytes?, children?}) and BinaryNode.
//
// Reading follows the property order tag, attrs, text, bytes, children
// (k then v inside an attribute); a missing required property fails with
// "Missing field `name`" (InvalidArg), a present property of the wrong type
// with the conversion error plus " on JsBinaryNode.name" / " on
// JsNodeAttr.name", each enclosing array property adding its own suffix.
// Content precedence is text, then bytes, then children; the losing
// properties must still convert. Reading stops descending at the codec's
// depth limit: a node below it is replaced by a placeholder, so the tree
// fails with the codec's depth error when it is encoded, after every
// conversion error of the readable part has had its turn.
//
// Writing creates tag, attrs and at most one of text, bytes, children, in
// that order, and no other property.
#pragma once

#include <vector>

#include "addon/napi_util.h"
#include "vevod/binary_node.h"
#include "vevod/node_codec_flat.h"

namespace addon {

// Property-name keys, fetched once per call from a per-environment cache.
struct NodeKeys {
  napi_value tag, attrs, text, bytes, children, k, v;
};
Conv<NodeKeys> node_keys(napi_env env);

Conv<vevod_engine::BinaryNode> read_js_node(napi_env env, const NodeKeys& keys, napi_value v);
// An array of node objects, every element read before this returns.
Conv<std::vector<vevod_engine::BinaryNode>> read_js_nodes(napi_env env, const NodeKeys& keys,
                                                          napi_value array);

// Consumes `node` (its byte strings are handed to the new Buffers).
Conv<napi_value> write_js_node(napi_env env, const NodeKeys& keys, vevod_engine::BinaryNode&& node);

// Reads a node object (or, with `batch`, an array of them) through a small
// compiled JavaScript reader that walks the objects in the same property
// order and hands the strings over as one text, which costs far fewer
// Node-API calls. Returns false whenever that reader declines (any value the
// native reader would refuse or treat specially), and the caller then reads
// with read_js_node / read_js_nodes, which produce the exact error. On true,
// `out.input` describes the nodes for a FlatEncoder; it points into `out`
// and into JavaScript memory that stays valid for the rest of the call.
// `text` is scratch (its size is not the text's length); a JsFlat may be
// reused across calls to keep its capacity.
struct JsFlat {
  std::u16string text;
  vevod_engine::FlatInput input;
};
Conv<bool> read_js_flat(napi_env env, napi_value value, bool batch, JsFlat& out);

// Encodes one node object to wire bytes entirely in a small compiled
// JavaScript encoder, reading it exactly as read_js_flat does (same
// properties, order and declines). kDeclined: read it the other way.
// kFailed: the node read, and encoding it fails with `failure` (after the
// compress argument's own conversion error, which the caller checks first).
// kBytes: `bytes` holds the plain wire bytes (flags byte included); when
// compress is false, `value` is a Buffer of them ready to return, else the
// view stays valid only until JavaScript runs again.
struct JsEncoded {
  enum Kind { kDeclined, kFailed, kBytes } kind = kDeclined;
  napi_value value = nullptr;
  base::ByteView bytes;
  vevod_engine::CodecError failure = vevod_engine::CodecError::unexpected_eof();
};
Conv<JsEncoded> encode_js_node(napi_env env, napi_value node, napi_value compress);

// The codecEncodeDirect export as a function of the compiled script: it
// encodes small nodes without compression itself, so such a call never
// crosses into native code, and hands every other call to `native_fn` (the
// native export), `rest(node, route)` or `fail(code)` (see the script).
// Null when the script is unavailable; the native export is used then.
napi_value make_js_encode_export(napi_env env, napi_value native_fn, napi_value rest,
                                 napi_value fail);

// The same objects from a flat decode, built in one call into a small
// compiled JavaScript builder (much cheaper than a Node-API call per
// property). `as_array` returns an array of all roots, else the one root.
// `builder` is what flat_builder() returned (null when the runtime refused
// to compile it); usable when that is not null and flat_fits(flat).
Conv<napi_value> write_js_flat(napi_env env, napi_value builder,
                               const vevod_engine::FlatNodes& flat, bool as_array);
napi_value flat_builder(napi_env env);
bool flat_fits(const vevod_engine::FlatNodes& flat);

}  // namespace addon
