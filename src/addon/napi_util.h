// The binding layer's shared machinery: argument conversions, result
// conversions and the one routine that turns an ExportError into a thrown
// JavaScript Error. Every export is built from these.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/error_kind.h"
#include "base/bytes.h"
#include "base/result.h"

namespace addon {

// The error an export throws: `code` is a Node-API status name
// ("GenericFailure" for every error the system itself raises), `kind` the
// failure's family (error_kind.h).
struct ExportError {
  std::string code;
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
};

template <typename T>
using Conv = base::Result<T, ExportError>;

// Node-API status name in status order; "Unknown" for any other number.
const char* status_name(napi_status status);
// Node-API value type name as conversion messages show it ("Undefined",
// "Number", ...; "Unknown" for any other type).
const char* type_name(napi_valuetype t);

inline base::Err<ExportError> generic_failure(ErrorKind kind, std::string message) {
  return base::err(ExportError{"GenericFailure", std::move(message), kind});
}
// A failed Node-API call: its status names the code and the kind.
inline base::Err<ExportError> status_failure(napi_status s, std::string message) {
  return base::err(ExportError{status_name(s), std::move(message), kind_of_status(s)});
}

// Arguments of one call, fetched by position; missing ones are undefined.
struct Args {
  static constexpr size_t kMax = 8;
  napi_value v[kMax];
  size_t count = 0;
  napi_value operator[](size_t i) const { return v[i]; }
};
Conv<Args> get_args(napi_env env, napi_callback_info info, size_t declared);

// ---- argument conversions ----
Conv<std::string> to_string(napi_env env, napi_value v);
// An id (account, peer, device) as UTF-8. A string holding a lone UTF-16
// surrogate has no UTF-8 form (the conversion would make it U+FFFD, so two
// different ids would name one record): GenericFailure "Invalid WHAT: it
// holds a lone UTF-16 surrogate at index N".
Conv<std::string> to_id(napi_env env, napi_value v, std::string_view what);
Conv<uint32_t> to_u32(napi_env env, napi_value v);
Conv<int32_t> to_i32(napi_env env, napi_value v);
Conv<bool> to_bool(napi_env env, napi_value v);
// The Buffer's bytes, read in place: valid while the call runs.
Conv<base::ByteView> to_buffer(napi_env env, napi_value v);
// undefined or null (or a failing typeof) count as absent.
bool is_absent(napi_env env, napi_value v);

template <typename F>
auto to_optional(napi_env env, napi_value v, F convert)
    -> Conv<std::optional<std::decay_t<decltype(convert(env, v).value())>>> {
  using T = std::decay_t<decltype(convert(env, v).value())>;
  if (is_absent(env, v)) return std::optional<T>();
  auto r = convert(env, v);
  if (!r.ok()) return base::err(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}

// The array's length, or "Given napi value is not an array" (InvalidArg).
Conv<uint32_t> array_length(napi_env env, napi_value v);
Conv<napi_value> array_element(napi_env env, napi_value arr, uint32_t i);

template <typename F>
auto to_array(napi_env env, napi_value v, F convert)
    -> Conv<std::vector<std::decay_t<decltype(convert(env, v).value())>>> {
  using T = std::decay_t<decltype(convert(env, v).value())>;
  auto n = array_length(env, v);
  if (!n.ok()) return base::err(std::move(n).error());
  std::vector<T> out;
  out.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto e = array_element(env, v, i);
    if (!e.ok()) return base::err(std::move(e).error());
    auto r = convert(env, *e);
    if (!r.ok()) return base::err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// ---- result conversions ----
Conv<napi_value> make_string(napi_env env, std::string_view s);
Conv<napi_value> make_u32(napi_env env, uint32_t v);
Conv<napi_value> make_bool(napi_env env, bool v);
Conv<napi_value> make_undefined(napi_env env);
Conv<napi_value> make_null(napi_env env);
// A Buffer holding `bytes`. Results below kPooledBufferMaxBytes are carved
// from the runtime's shared Buffer pool (one call into JavaScript instead of
// a new ArrayBuffer with its own backing store); larger ones are copied;
// from kExternalBufferMinBytes on, the Buffer takes over the vector as an
// external buffer, falling back to a copy when the runtime refuses external
// buffers. Measured on Node 20 (bench of codecEncodeDirect/codecDecodeDirect
// results of 16 B to 4 MB): the pool wins below 4 KiB, and an external
// buffer lost to a copy at every size, so the external threshold sits above
// the largest result the codec produces.
Conv<napi_value> make_buffer(napi_env env, base::Bytes&& bytes);
Conv<napi_value> make_buffer_copy(napi_env env, base::ByteView bytes);
inline constexpr size_t kPooledBufferMaxBytes = 4096;
inline constexpr size_t kExternalBufferMinBytes = size_t(8) << 20;

// ---- errors ----
// The Error object of `e`: `code`, `message` and `kind` (its name); or the
// exception already pending on `env`, taken off it. nullptr when the runtime
// refuses to make one.
napi_value error_value(napi_env env, const ExportError& e);
// Throws `e`, or re-throws an exception already pending on `env`.
void throw_error(napi_env env, const ExportError& e);
// Clears the exception pending on `env`, if any (a failed attempt at an
// optional route, whose caller then takes another).
void drop_pending_exception(napi_env env);

// The error of a C++ exception an operation threw (an allocation that
// failed, a length past a container's limit): kind Internal, message
// "Internal error: " and the exception's text.
ExportError internal_error(const char* what);

// Runs `op` (returning a Conv) and turns a C++ exception it throws into an
// Internal error, so that it fails the one call instead of the process.
template <typename Op>
auto guarded(Op&& op) -> decltype(op()) {
  try {
    return op();
  } catch (const std::exception& e) {
    return base::err(internal_error(e.what()));
  } catch (...) {
    return base::err(internal_error("unknown exception"));
  }
}

// Runs `body` (returning Conv<napi_value>) and converts an error, or an
// exception it throws, into a thrown JavaScript exception; the export then
// returns nullptr to Node-API.
template <typename F>
napi_value run_export(napi_env env, F&& body) {
  Conv<napi_value> r = guarded(body);
  if (r.ok()) return *r;
  throw_error(env, r.error());
  return nullptr;
}

// Status check helper for Node-API calls in conversions.
#define ADDON_NAPI_TRY(call, message)                                 \
  do {                                                                \
    napi_status _st = (call);                                         \
    if (_st != napi_ok) return ::addon::status_failure(_st, message); \
  } while (0)

}  // namespace addon
