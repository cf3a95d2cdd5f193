#include "crypto/random.h"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/wipe.h"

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

namespace {

// Counts the fork() children this process descends from; a buffer filled
// under another count was inherited and may also be in use by the parent.
std::atomic<uint64_t> fork_generation{1};

uint64_t current_generation() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

RandomBuffer::~RandomBuffer() {
  base::secure_wipe(buf_.data(), buf_.size());
}

void RandomBuffer::fill(std::span<uint8_t> out) {
  const uint64_t gen = current_generation();
  if (gen != generation_) {
    generation_ = gen;
    pos_ = kBlock;
  }
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ == kBlock) {
      random_fill(buf_);
      pos_ = 0;
    }
    const size_t n = std::min(out.size() - done, kBlock - pos_);
    std::memcpy(out.data() + done, buf_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
}

base::Bytes random_bytes(size_t n) {
  base::Bytes out(n);
  random_fill(out);
  return out;
}

}  // namespace vevod_engine::crypto
