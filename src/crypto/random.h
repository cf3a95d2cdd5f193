// Cryptographically secure random bytes from the operating system's
// generator (getrandom through libsodium). Safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace vevod_engine::crypto {

// Fills `out` with fresh random bytes. Never fails.
void random_fill(std::span<uint8_t> out);
base::Bytes random_bytes(size_t n);

// Random bytes handed out from a buffer that is refilled from the system
// generator a block at a time (for many small draws such as nonces, which
// would otherwise cost a system call each). Every byte handed out is fresh
// output of the generator and is handed out once; a child process created by
// fork() discards the buffer it inherited, so parent and child never hand out
// the same bytes. The buffer is wiped on destruction. Not thread-safe: one
// owner.
class RandomBuffer {
 public:
  RandomBuffer() = default;
  ~RandomBuffer();
  RandomBuffer(const RandomBuffer&) = delete;
  RandomBuffer& operator=(const RandomBuffer&) = delete;

  // Fills `out` with fresh random bytes. Never fails.
  void fill(std::span<uint8_t> out);

  static constexpr size_t kBlock = 4096;

 private:
  std::array<uint8_t, kBlock> buf_{};
  size_t pos_ = kBlock;  // bytes before pos_ are used up
  uint64_t generation_ = 0;
};

// Initialises libsodium once per process (idempotent, thread-safe); every
// function of this library that uses libsodium calls it.
void ensure_sodium();

}  // namespace vevod_engine::crypto
