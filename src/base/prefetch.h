// prefetch_range: asks the processor to start loading every cache line of
// [p, p + n) at once, so that memory a caller is about to read loads side by
// side instead of one line after the other as it is reached. A hint only:
// it reads nothing and cannot fault.
#pragma once

#include <cstddef>

namespace base {

inline constexpr size_t kCacheLineBytes = 64;

inline void prefetch_range(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t at = 0; at < n; at += kCacheLineBytes) __builtin_prefetch(c + at);
}

}  // namespace base
