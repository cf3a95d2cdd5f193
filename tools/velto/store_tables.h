// The nine tables of a session store, in the order the schema creates them.
#pragma once

#include <array>
#include <string_view>

namespace velto {

inline constexpr std::array<std::string_view, 9> kStoreTables = {
    "accounts",    "device_state", "signal_sessions",    "identity_keys", "prekeys",
    "sender_keys", "app_state",    "app_state_versions", "retry_state",
};

}  // namespace velto
