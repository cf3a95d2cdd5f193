// Helpers shared by the crypto tests: hex literals and the test data folder.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/hex.h"

namespace vevod_engine::crypto::testing {

inline base::Bytes hex(std::string_view s) {
  auto b = base::decode_hex(s);
  return b ? *b : base::Bytes{};
}

template <typename C>
std::string to_hex(const C& bytes) {
  return base::encode_hex(base::ByteView(bytes.data(), bytes.size()));
}

// Absolute path of a file beside this header.
inline std::string source_path(std::string_view name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/') + 1) + std::string(name);
}

}  // namespace vevod_engine::crypto::testing
