// Cryptographically secure random bytes from the operating system's
// generator (getrandom through libsodium). Safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace vevod_engine::crypto {

// Fills `out` with fresh random bytes. Never fails.
void random_fill(std::span<uint8_t> out);
base::Bytes random_bytes(size_t n);

// Initialises libsodium once per process (idempotent, thread-safe); every
// function of this library that uses libsodium calls it.
void ensure_sodium();

}  // namespace vevod_engine::crypto
