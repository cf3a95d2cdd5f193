#include "addon/napi_util.h"

#include <cstring>
#include <unordered_map>

namespace addon {

namespace {

// Indexed by the numeric napi_status, so the order must follow that enum: 0 is "Ok", 9 is
// "GenericFailure". Inserting a name in the middle would mislabel the statuses after it.
const char* const kStatusNames[] = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// A value whose type cannot be read counts as undefined, so is_absent reports it as absent.
napi_valuetype type_of(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  if (napi_typeof(env, v, &t) != napi_ok) return napi_undefined;
  return t;
}

// Reads a JavaScript string into UTF-8 without the conversion's error text.
bool read_utf8(napi_env env, napi_value v, std::string& out) {
  size_t len = 0;
  // With a null buffer the runtime reports only the length in UTF-8 bytes, without the terminator.
  if (napi_get_value_string_utf8(env, v, nullptr, 0, &len) != napi_ok) return false;
  out.resize(len);
  size_t copied = 0;
  // The size passed includes the terminator, which lands on the string's own trailing null, so
  // `len` characters of storage are enough.
  if (napi_get_value_string_utf8(env, v, out.data(), len + 1, &copied) != napi_ok) return false;
  out.resize(copied);
  return true;
}

// The value as a conversion message shows it: numbers and booleans by their
// string form, objects as "Object " + JSON.stringify, functions as
// "function NAME(..) ", anything else by its type name. Rendering may leave
// an exception pending (a throwing toJSON); throw_error then re-throws it.
std::string describe(napi_env env, napi_value v) {
  // Used for error messages, so a rendering step that fails falls back to a plainer text instead
  // of reporting a second failure.
  napi_valuetype t = type_of(env, v);
  std::string s;
  switch (t) {
    case napi_number:
    case napi_boolean: {
      napi_value str;
      if (napi_coerce_to_string(env, v, &str) == napi_ok && read_utf8(env, str, s)) return s;
      return type_name(t);
    }
    case napi_object: {
      napi_value global, json, stringify, out;
      std::string text;
      // For {a: 1} this gives Object {"a":1}. JSON.stringify can also return undefined, for
      // instance when toJSON does; the string check then leads to the bare "Object".
      if (napi_get_global(env, &global) == napi_ok &&
          napi_get_named_property(env, global, "JSON", &json) == napi_ok &&
          napi_get_named_property(env, json, "stringify", &stringify) == napi_ok &&
          napi_call_function(env, json, stringify, 1, &v, &out) == napi_ok &&
          type_of(env, out) == napi_string && read_utf8(env, out, text))
        return "Object " + text;
      return "Object";
    }
    case napi_function: {
      napi_value name;
      std::string n;
      // An arrow function passed inline has an empty name and is shown as anonymous.
      if (napi_get_named_property(env, v, "name", &name) == napi_ok &&
          type_of(env, name) == napi_string && read_utf8(env, name, n) && !n.empty())
        return "function " + n + "(..) ";
      return "function anonymous(..) ";
    }
    default:
      return type_name(t);
  }
}

}  // namespace

const char* status_name(napi_status status) {
  size_t i = static_cast<size_t>(status);
  // A status beyond the table, such as one added by a newer runtime, must not index past its end.
  if (i < sizeof(kStatusNames) / sizeof(kStatusNames[0])) return kStatusNames[i];
  return "Unknown";
}

const char* type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return "Boolean";
    case napi_number:
      return "Number";
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    // Bigint values end up here as well.
    default:
      return "Unknown";
  }
}

Conv<Args> get_args(napi_env env, napi_callback_info info, size_t declared) {
  Args a;
  // The runtime writes at most this many arguments into `a.v`, so the cap keeps it inside the
  // array; slots the caller left out are filled with undefined.
  size_t argc = declared < Args::kMax ? declared : Args::kMax;
  napi_status st = napi_get_cb_info(env, info, &argc, a.v, nullptr, nullptr);
  if (st != napi_ok) return status_failure(st, "Failed to initialize napi function call.");
  // The runtime has replaced argc with the number of arguments actually passed, which can be
  // smaller or larger than `declared`.
  a.count = argc;
  return a;
}

Conv<std::string> to_string(napi_env env, napi_value v) {
  // Short strings (ids, mostly) in one call, through a buffer on the stack.
  // The runtime writes whole characters only (at most 4 bytes each) and
  // leaves room for a terminator, so a result that stops more than 4 bytes
  // before the buffer's end is the whole string.
  char small[256];
  size_t got = 0;
  // `st` holds the status of this call, so the failure reports it even though describe makes
  // further runtime calls, some of which can run the program's code.
  napi_status st = napi_get_value_string_utf8(env, v, small, sizeof small, &got);
  if (st != napi_ok)
    return status_failure(st, "Failed to convert value " + describe(env, v) + " to a string");
  // Up to 250 bytes return here. A 4-byte character that does not fit stops the copy at 252 at the
  // earliest, so 250 is surely complete; 251 to 255 may be cut and are read again at full length.
  if (got + 5 < sizeof small) return std::string(small, got);
  size_t len = 0;
  st = napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  if (st != napi_ok)
    return status_failure(st, "Failed to convert value " + describe(env, v) + " to a string");
  std::string out(len, '\0');
  size_t copied = 0;
  st = napi_get_value_string_utf8(env, v, out.data(), len + 1, &copied);
  if (st != napi_ok)
    return status_failure(st, "Failed to convert value " + describe(env, v) + " to a string");
  out.resize(copied);
  return out;
}

Conv<std::string> to_id(napi_env env, napi_value v, std::string_view what) {
  BASE_ASSIGN_OR_RETURN(std::string out, to_string(env, v));
  // The conversion writes a lone surrogate as U+FFFD: a string without that
  // character in its UTF-8 form has none, and needs no second look.
  if (out.find("\xef\xbf\xbd") == std::string::npos) return out;
  // This length counts UTF-16 units, not bytes. A string that really contains U+FFFD also gets
  // this far, and passes the scan below.
  size_t len = 0;
  ADDON_NAPI_TRY(napi_get_value_string_utf16(env, v, nullptr, 0, &len),
                 "Failed to read " + std::string(what));
  std::u16string units(len, u'\0');
  size_t copied = 0;
  ADDON_NAPI_TRY(napi_get_value_string_utf16(env, v, units.data(), len + 1, &copied),
                 "Failed to read " + std::string(what));
  for (size_t i = 0; i < copied; ++i) {
    const char16_t u = units[i];
    if (u < 0xD800 || u > 0xDFFF) continue;
    if (u <= 0xDBFF && i + 1 < copied && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;  // a pair
      continue;
    }
    return generic_failure(ErrorKind::InvalidArgument,
                           "Invalid " + std::string(what) +
                               ": it holds a lone UTF-16 surrogate at index " + std::to_string(i));
  }
  return out;
}

// Only a value that is not a number fails. An out-of-range number wraps, so -1 arrives as
// 4294967295; callers that need a range must check it themselves.
Conv<uint32_t> to_u32(napi_env env, napi_value v) {
  uint32_t out = 0;
  napi_status st = napi_get_value_uint32(env, v, &out);
  if (st != napi_ok)
    return status_failure(st, std::string("Failed to convert a value of type ") +
                                  type_name(type_of(env, v)) +
                                  " to an unsigned 32-bit integer (u32)");
  return out;
}

// As with to_u32, the range is not checked: 4294967295 arrives as -1, and NaN and the infinities
// as 0.
Conv<int32_t> to_i32(napi_env env, napi_value v) {
  int32_t out = 0;
  napi_status st = napi_get_value_int32(env, v, &out);
  if (st != napi_ok)
    return status_failure(st, std::string("Failed to convert a value of type ") +
                                  type_name(type_of(env, v)) + " to a signed 32-bit integer (i32)");
  return out;
}

// Takes real booleans only; 0, "" and undefined fail instead of being coerced.
Conv<bool> to_bool(napi_env env, napi_value v) {
  bool out = false;
  napi_status st = napi_get_value_bool(env, v, &out);
  if (st != napi_ok)
    return status_failure(st, "Failed to convert a value of type " +
                                  std::string(type_name(type_of(env, v))) + " to a boolean");
  return out;
}

// The view points into memory owned by the JavaScript object. It must not outlive that object, and
// it sees any later write to it.
Conv<base::ByteView> to_buffer(napi_env env, napi_value v) {
  void* data = nullptr;
  size_t len = 0;
  napi_status st = napi_get_buffer_info(env, v, &data, &len);
  if (st != napi_ok) return status_failure(st, "Failed to get Buffer pointer and length");
  return base::ByteView(static_cast<const uint8_t*>(data), len);
}

bool is_absent(napi_env env, napi_value v) {
  napi_valuetype t = type_of(env, v);
  return t == napi_undefined || t == napi_null;
}

Conv<uint32_t> array_length(napi_env env, napi_value v) {
  bool is = false;
  napi_status st = napi_is_array(env, v, &is);
  if (st != napi_ok) return status_failure(st, "Given napi value is not an array");
  // The runtime call itself succeeded here, so a status has to be supplied for the failure.
  if (!is) return status_failure(napi_invalid_arg, "Given napi value is not an array");
  uint32_t n = 0;
  ADDON_NAPI_TRY(napi_get_array_length(env, v, &n), "Failed to get the array length");
  return n;
}

Conv<napi_value> array_element(napi_env env, napi_value arr, uint32_t i) {
  napi_value e;
  // An index past the end gives undefined, not a failure. An element getter can throw, which
  // leaves its exception pending.
  ADDON_NAPI_TRY(napi_get_element(env, arr, i, &e), "Failed to get an array element");
  return e;
}

namespace {
bool is_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // Copied rather than read through a cast pointer, because the text may start at any address.
    // The mask tests the top bit of eight bytes at once; 19 bytes take two such words and three
    // single bytes.
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}
}  // namespace

Conv<napi_value> make_string(napi_env env, std::string_view s) {
  napi_value out;
  // ASCII is exact as Latin-1, which the runtime copies without decoding.
  napi_status st = is_ascii(s) ? napi_create_string_latin1(env, s.data(), s.size(), &out)
                               : napi_create_string_utf8(env, s.data(), s.size(), &out);
  ADDON_NAPI_TRY(st, "Failed to create a string");
  return out;
}

Conv<napi_value> make_u32(napi_env env, uint32_t v) {
  napi_value out;
  ADDON_NAPI_TRY(napi_create_uint32(env, v, &out), "Failed to create a number");
  return out;
}

Conv<napi_value> make_bool(napi_env env, bool v) {
  napi_value out;
  ADDON_NAPI_TRY(napi_get_boolean(env, v, &out), "Failed to create a boolean");
  return out;
}

Conv<napi_value> make_undefined(napi_env env) {
  napi_value out;
  ADDON_NAPI_TRY(napi_get_undefined(env, &out), "Failed to create undefined");
  return out;
}

Conv<napi_value> make_null(napi_env env) {
  napi_value out;
  ADDON_NAPI_TRY(napi_get_null(env, &out), "Failed to create null");
  return out;
}

Conv<napi_value> make_buffer_copy(napi_env env, base::ByteView bytes) {
  napi_value out;
  void* data = nullptr;
  // The runtime owns the copy, so `bytes` may be freed as soon as this returns.
  ADDON_NAPI_TRY(napi_create_buffer_copy(env, bytes.size(), bytes.data(), &data, &out),
                 "Failed to create a Buffer");
  return out;
}

namespace {

// Buffer and Buffer.allocUnsafe of each environment, held by references;
// the entry goes away with its environment.
struct AllocUnsafe {
  // Kept because it is passed as `this` when `fn` is called.
  napi_ref ctor = nullptr;
  napi_ref fn = nullptr;
};
thread_local std::unordered_map<napi_env, AllocUnsafe> t_alloc_unsafe;

void drop_alloc_unsafe(void* arg) {
  // Without this, a later environment created at the same address would find references that
  // belong to the old one.
  t_alloc_unsafe.erase(static_cast<napi_env>(arg));
}

// The lookup runs once per environment, so replacing Buffer.allocUnsafe after that has no effect
// here. A failed lookup stores nothing, and the next call tries again.
bool alloc_unsafe_fn(napi_env env, napi_value& buffer_ctor, napi_value& fn) {
  auto it = t_alloc_unsafe.find(env);
  if (it != t_alloc_unsafe.end())
    return napi_get_reference_value(env, it->second.ctor, &buffer_ctor) == napi_ok &&
           napi_get_reference_value(env, it->second.fn, &fn) == napi_ok;
  napi_value global;
  napi_valuetype tc, tf;
  AllocUnsafe refs;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "Buffer", &buffer_ctor) != napi_ok ||
      napi_typeof(env, buffer_ctor, &tc) != napi_ok || tc != napi_function ||
      napi_get_named_property(env, buffer_ctor, "allocUnsafe", &fn) != napi_ok ||
      napi_typeof(env, fn, &tf) != napi_ok || tf != napi_function ||
      napi_create_reference(env, buffer_ctor, 1, &refs.ctor) != napi_ok ||
      napi_create_reference(env, fn, 1, &refs.fn) != napi_ok)
    return false;
  napi_add_env_cleanup_hook(env, drop_alloc_unsafe, env);
  t_alloc_unsafe.emplace(env, refs);
  return true;
}

// A small Buffer from the runtime's shared Buffer pool: one call into
// JavaScript instead of a new ArrayBuffer with its own backing store, which
// costs several times more. False (nothing pending) when that is not
// possible; the caller then copies the usual way.
bool pooled_buffer(napi_env env, base::ByteView bytes, napi_value& out) {
  napi_value ctor, fn, len;
  if (!alloc_unsafe_fn(env, ctor, fn)) return false;
  if (napi_create_uint32(env, static_cast<uint32_t>(bytes.size()), &len) != napi_ok) return false;
  if (napi_call_function(env, ctor, fn, 1, &len, &out) != napi_ok) {
    drop_pending_exception(env);
    return false;
  }
  void* data = nullptr;
  size_t got = 0;
  // The result must be a real Buffer of the asked size (the function could
  // have been replaced by the program).
  bool is_buffer = false;
  if (napi_is_buffer(env, out, &is_buffer) != napi_ok || !is_buffer ||
      napi_get_buffer_info(env, out, &data, &got) != napi_ok || got != bytes.size())
    return false;
  // Pool memory arrives uninitialised, so the whole length must be overwritten; the size check
  // above guarantees that it is. The test skips memcpy for an empty input, whose pointers may be
  // null.
  if (got) std::memcpy(data, bytes.data(), got);
  return true;
}

}  // namespace

// Small contents come from the pool, middle ones are copied, and large ones are handed over
// without a copy. When the pool refuses, the size check below still decides between the other two.
Conv<napi_value> make_buffer(napi_env env, base::Bytes&& bytes) {
  if (bytes.size() < kPooledBufferMaxBytes) {
    napi_value out;
    if (pooled_buffer(env, bytes, out)) return out;
  }
  if (bytes.size() < kExternalBufferMinBytes) return make_buffer_copy(env, bytes);
  // Moved to the heap so that the storage stays put until the Buffer is collected; the finalizer
  // then deletes it.
  auto* owned = new base::Bytes(std::move(bytes));
  napi_value out;
  napi_status st = napi_create_external_buffer(
      env, owned->size(), owned->data(),
      [](napi_env, void*, void* hint) { delete static_cast<base::Bytes*>(hint); }, owned, &out);
  if (st == napi_ok) return out;
  // Runtimes with a sandboxed heap refuse external memory: copy instead.
  auto copy = make_buffer_copy(env, *owned);
  // No Buffer took ownership, so the finalizer will not run and the bytes are freed here, after
  // the copy has read them.
  delete owned;
  return copy;
}

// The failure as a JavaScript value, for callers that need it without throwing. A pending
// exception is cleared and returned unchanged, ignoring `e`; null means that no error object could
// be made.
napi_value error_value(napi_env env, const ExportError& e) {
  bool pending = false;
  napi_value out = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    if (napi_get_and_clear_last_exception(env, &out) == napi_ok) return out;
    return nullptr;
  }
  const std::string_view kind = kind_name(e.kind);
  napi_value code, msg, kind_value;
  if (napi_create_string_utf8(env, e.code.data(), e.code.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, e.message.data(), e.message.size(), &msg) != napi_ok ||
      napi_create_error(env, code, msg, &out) != napi_ok ||
      napi_create_string_latin1(env, kind.data(), kind.size(), &kind_value) != napi_ok ||
      napi_set_named_property(env, out, "kind", kind_value) != napi_ok)
    return nullptr;
  return out;
}

ExportError internal_error(const char* what) {
  return ExportError{"GenericFailure", std::string("Internal error: ") + what, ErrorKind::Internal};
}

// For callers that recover by another route: most Node-API calls that can run JavaScript refuse to
// work while an exception is pending.
void drop_pending_exception(napi_env env) {
  bool pending = false;
  napi_value ignored;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
    napi_get_and_clear_last_exception(env, &ignored);
}

void throw_error(napi_env env, const ExportError& e) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exc;
    // Throwing the same value again keeps the program's own error, with its identity and stack,
    // instead of replacing it with `e`.
    if (napi_get_and_clear_last_exception(env, &exc) == napi_ok) napi_throw(env, exc);
    return;
  }
  if (napi_value error = error_value(env, e); error != nullptr) {
    napi_throw(env, error);
    return;
  }
  // Last resort when the error object could not be built: the same code and message, but no `kind`
  // property.
  napi_throw_error(env, e.code.c_str(), e.message.c_str());
}

}  // namespace addon
