// SQL texts the session store sends, its schema script and its statements,
// as realistic input for the front end's tests and benchmarks.
// They are the store's own texts (session/session_sql.h), not a copy, so they
// cannot drift from what the store sends. Only tests and benchmarks include
// this header: the SQL front end itself uses nothing of the session layer.
#pragma once

#include <string_view>

#include "session/session_sql.h"

namespace db_engine::samples {

namespace store = session_engine::sql;

inline constexpr std::string_view kSchema = store::kSchema;
inline constexpr std::string_view kInsertSignal = store::kInsertSignal;
inline constexpr std::string_view kSelectSignal = store::kSelectSignal;
inline constexpr std::string_view kDeleteSignal = store::kDeleteSignal;
inline constexpr std::string_view kInsertAccount = store::kInsertAccount;
inline constexpr std::string_view kSelectAccounts = store::kSelectAccounts;
inline constexpr std::string_view kInsertDevice = store::kInsertDevice;
inline constexpr std::string_view kDeleteDevice = store::kDeleteDevice;
inline constexpr std::string_view kInsertPrekey = store::kInsertPrekey;
inline constexpr std::string_view kDeletePrekey = store::kDeletePrekey;
inline constexpr std::string_view kDeleteAccount = store::kDeleteAccount;

inline constexpr std::string_view kStatements[] = {
    kInsertSignal, kSelectSignal, kDeleteSignal, kInsertAccount, kSelectAccounts, kInsertDevice,
    kDeleteDevice, kInsertPrekey, kDeletePrekey, kDeleteAccount, store::kBegin,   store::kCommit};

}  // namespace db_engine::samples
