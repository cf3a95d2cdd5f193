// Clocks: wall time as milliseconds since the Unix epoch (stored times) and a
// monotonic instant (cache expiry).
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

inline int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
inline MonoInstant mono_now() {
  return MonoClock::now();
}

}  // namespace base
