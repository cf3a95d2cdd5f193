// Work of an export kept outside session_exports.cc on an open store's
// engine, queued in the store's order as a database operation is.
#pragma once

#include <cstdint>
#include <functional>

#include "addon/async_call.h"

namespace session_engine {
class SessionEngine;
}

namespace addon {

// Ends the work's turn early: the store's later operations may run from then
// on beside the rest of the work (which then uses only what the engine lets
// run beside them). Idempotent; the turn ends when the work returns anyway.
using EndTurn = std::function<void()>;
using StoreWork = std::function<Conv<AsyncValue>(session_engine::SessionEngine&, const EndTurn&)>;

// A promise of `work` run on a thread of its own in its turn among the
// operations of store `handle`; "Invalid store handle" when it is not open.
Conv<napi_value> queue_store_work(napi_env env, uint32_t handle, StoreWork work);

}  // namespace addon
