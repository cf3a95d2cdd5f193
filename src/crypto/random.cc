#include "crypto/random.h"

#include <sodium.h>

#include <cstdlib>

namespace vevod_engine::crypto {

void ensure_sodium() {
  // sodium_init selects the fastest implementations for this CPU and opens
  // the system generator; it is safe to call repeatedly, but the magic
  // static keeps the hot paths at one load.
  static const bool ready = [] { return sodium_init() >= 0; }();
  (void)ready;
}

void random_fill(std::span<uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

base::Bytes random_bytes(size_t n) {
  base::Bytes out(n);
  random_fill(out);
  return out;
}

}  // namespace vevod_engine::crypto
