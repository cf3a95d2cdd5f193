// The table of exports. Each group file of the binding declares its exports
// with ADDON_EXPORT(position, "jsName", native_name); the module registers
// every entry present at load, in position order.
#pragma once

#include "addon/napi_util.h"

namespace addon {

struct ExportDef {
  int position;             // fixed place in the export table
  const char* js_name;      // property name on `exports`
  const char* native_name;  // name of the native operation, for error texts
  napi_callback callback;
};

// Adds an entry; called from static initialisers in the group files.
bool add_export(const ExportDef& def);
// Every entry added so far, sorted by position.
const ExportDef* exports_begin();
const ExportDef* exports_end();

// An export may put a function of its own making in place of the native
// one at registration (given the native function; null keeps it).
using ExportWrapper = napi_value (*)(napi_env env, napi_value native_fn);
bool add_export_wrapper(int position, ExportWrapper wrap);
ExportWrapper export_wrapper(int position);

}  // namespace addon

#define ADDON_EXPORT(position, js_name, native_fn)                         \
  static const bool addon_export_registered_##native_fn [[maybe_unused]] = \
      ::addon::add_export(::addon::ExportDef{position, js_name, #native_fn, native_fn})

#define ADDON_EXPORT_WRAPPER(position, wrap_fn)                       \
  static const bool addon_export_wrapper_##wrap_fn [[maybe_unused]] = \
      ::addon::add_export_wrapper(position, wrap_fn)
