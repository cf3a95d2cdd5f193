// Module registration: the only exported symbol of the shared object.

#include <string>

#include "addon/export_table.h"

namespace {

napi_value native_version(napi_env env, napi_callback_info) {
  return addon::run_export(env, [&] { return addon::make_string(env, "0.1.0"); });
}
ADDON_EXPORT(0, "nativeVersion", native_version);

void throw_message(napi_env env, const std::string& message) {
  // The null code gives the Error a message but no `code` property.
  napi_throw_error(env, nullptr, message.c_str());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  // Walks the registered table once. An entry whose function could not be created is skipped,
  // since there is nothing to set on `exports`.
  for (const addon::ExportDef* e = addon::exports_begin(); e != addon::exports_end(); ++e) {
    napi_value fn;
    if (napi_create_function(env, e->js_name, NAPI_AUTO_LENGTH, e->callback, nullptr, &fn) !=
        napi_ok) {
      throw_message(env, std::string("Failed to register function `") + e->native_name + "`");
      continue;
    }
    // The wrapper registered for a position may put its own function in place of the native one.
    // When it returns null, the native function is exported as it is.
    if (addon::ExportWrapper wrap = addon::export_wrapper(e->position))
      if (napi_value own = wrap(env, fn)) fn = own;
    if (napi_set_named_property(env, exports, e->js_name, fn) != napi_ok)
      throw_message(env, std::string("Failed to register export `") + e->js_name + "`");
  }
  return exports;
}
