// Fixed-size byte types shared by the crypto functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vevod_engine::crypto {

using Key32 = std::array<uint8_t, 32>;
using Key32View = std::span<const uint8_t, 32>;
using Digest32 = std::array<uint8_t, 32>;
using Digest64 = std::array<uint8_t, 64>;
using Nonce12View = std::span<const uint8_t, 12>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

}  // namespace vevod_engine::crypto
