// sessionBackupAsync(handle, destinationPath): a consistent copy of an open
// file store, taken on a thread of its own while the host goes on putting,
// reading and flushing. It takes its place in the store's order like any
// database operation, so the copy holds everything flushed by the calls made
// before it; once its snapshot is fixed its turn ends, and the operations
// called after it run while the rows are copied. Resolves to the JSON text
// {"rows":N,"bytes":N,"spells":N,"longest_spell_us":N}: the rows copied, the
// length of the file written, and how often and at most how long it held
// the database lock (what a flush may have waited for).

#include <chrono>
#include <string>

#include "addon/export_table.h"
#include "addon/store_work.h"
#include "session/session_engine.h"

namespace {

using addon::AsyncValue;
using addon::Conv;

Conv<AsyncValue> backup(session_engine::SessionEngine& engine, const std::string& destination,
                        const addon::EndTurn& end_turn) {
  auto r = engine.backup(destination, end_turn);
  if (!r.ok()) return addon::generic_failure(addon::kind_of(r.error()), r.error().to_string());
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(r->longest_take).count();
  return AsyncValue("{\"rows\":" + std::to_string(r->rows) + ",\"bytes\":" +
                    std::to_string(r->bytes) + ",\"spells\":" + std::to_string(r->takes) +
                    ",\"longest_spell_us\":" + std::to_string(us) + "}");
}

napi_value session_backup_async(napi_env env, napi_callback_info info) {
  return addon::run_async_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 2));
    BASE_ASSIGN_OR_RETURN(uint32_t handle, addon::to_u32(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string destination, addon::to_string(env, a[1]));
    return addon::queue_store_work(
        env, handle,
        [destination](session_engine::SessionEngine& e, const addon::EndTurn& end_turn) {
          return backup(e, destination, end_turn);
        });
  });
}

}  // namespace

ADDON_EXPORT(47, "sessionBackupAsync", session_backup_async);
