// Compact JSON forms of the session store's records, with fixed member order:
//   account  {"id":..,"account_identifier":..,"status":..,"created_at":..,"updated_at":..}
//   metrics  the eleven SessionMetrics members in declaration order.
// Strings use standard JSON escaping: quote, backslash and control characters
// escaped, everything else written as the UTF-8 it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/session_types.h"

namespace session_engine {

void append_json_string(std::string& out, std::string_view s);
std::string account_json(const AccountMetadata& a);
std::string accounts_json(const std::vector<AccountMetadata>& list);  // "[]" when empty
std::string metrics_json(const SessionMetrics& m);

}  // namespace session_engine
