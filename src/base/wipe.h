// Overwrites secret bytes in a way the compiler may not remove.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace base {

void secure_wipe(void* p, size_t n);

template <typename T>
void secure_wipe(std::vector<T>& v) {
  if (!v.empty()) secure_wipe(v.data(), v.size() * sizeof(T));
}
inline void secure_wipe(std::string& s) {
  if (!s.empty()) secure_wipe(s.data(), s.size());
}

}  // namespace base
