// Argon2id (version 1.3) password hashing through libsodium's
// crypto_pwhash: a 32-byte key from a passphrase, a 16-byte salt, a pass
// count and a memory size. One lane, as libsodium computes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace vevod_engine::crypto {

inline constexpr size_t kArgon2SaltBytes = 16;
// libsodium's "interactive" level.
inline constexpr uint64_t kArgon2InteractivePasses = 2;
inline constexpr uint64_t kArgon2InteractiveMemoryBytes = uint64_t(64) << 20;
// The largest pass count libsodium takes, and a memory size this system
// accepts at most (larger ones would exhaust the machines it runs on).
inline constexpr uint64_t kArgon2MaxPasses = 4294967295u;
inline constexpr uint64_t kArgon2MaxMemoryBytes = uint64_t(1) << 40;

// The key, or a message when the parameters are out of range or the memory
// cannot be had. The caller wipes the key.
base::Result<std::array<uint8_t, 32>, std::string> argon2id(std::string_view passphrase,
                                                            base::ByteView salt, uint64_t passes,
                                                            uint64_t memory_bytes);

}  // namespace vevod_engine::crypto
