// What the engine's source files share: small helpers of its statements
// and the transaction wrapper (a member template, defined here so that every
// file of the engine can instantiate it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/clock.h"
#include "session/session_engine.h"
#include "session/session_sql.h"

namespace session_engine {
namespace engine_detail {

// Wall time in ms since the Unix epoch; 0 before the epoch.
inline int64_t now_ms() {
  return std::max<int64_t>(0, base::now_unix_ms());
}

inline SessionError db_err(db_engine::DbError e) {
  return SessionError::database(std::move(e));
}

// The payloads of a Text and a Blob value, to be refilled in place.
inline std::string& text_of(db_engine::Value::Storage& v) {
  return std::get<size_t(db_engine::ValueKind::Text)>(v);
}
inline base::Bytes& blob_of(db_engine::Value::Storage& v) {
  return std::get<size_t(db_engine::ValueKind::Blob)>(v);
}

}  // namespace engine_detail

// The names the engine's files use unqualified (this header is theirs alone).
using db_engine::Value;
using engine_detail::blob_of;
using engine_detail::db_err;
using engine_detail::now_ms;
using engine_detail::text_of;
namespace crypto = vevod_engine::crypto;

template <typename Body>
SessionResult<void> SessionEngine::in_transaction(Body&& body) {
  if (auto b = store_->begin(); !b.ok()) {
    // A BEGIN whose log write failed leaves its transaction open; roll it
    // back so that the next BEGIN of this store can succeed.
    if (store_->in_transaction()) (void)store_->rollback();
    return base::err(db_err(std::move(b).error()));
  }
  SessionResult<void> r;
  try {
    r = body();
  } catch (...) {
    (void)store_->rollback();
    throw;
  }
  if (r.ok()) {
    auto c = store_->commit();
    if (c.ok()) return {};
    r = base::err(db_err(std::move(c).error()));
  }
  (void)store_->rollback();
  return r;
}

}  // namespace session_engine
