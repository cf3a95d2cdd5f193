/*
 * Checks salt length, pass count and memory size, in that order, before libsodium does the costly
 * derivation; each failure returns its own message and no key.
 */
#include "crypto/pwhash.h"

#include <sodium.h>

namespace vevod_engine::crypto {

base::Result<std::array<uint8_t, 32>, std::string> argon2id(std::string_view passphrase,
                                                            base::ByteView salt, uint64_t passes,
                                                            uint64_t memory_bytes) {
  if (salt.size() != crypto_pwhash_argon2id_SALTBYTES || salt.size() != kArgon2SaltBytes)
    return base::err(std::string("Argon2id salt must be 16 bytes"));
  if (passes < crypto_pwhash_argon2id_OPSLIMIT_MIN || passes > kArgon2MaxPasses)
    return base::err(std::string("Argon2id pass count out of range"));
  // libsodium's own maximum depends on the width of size_t; checking it here keeps the size_t cast
  // below from cutting off high bits.
  if (memory_bytes < crypto_pwhash_argon2id_MEMLIMIT_MIN || memory_bytes > kArgon2MaxMemoryBytes ||
      memory_bytes > crypto_pwhash_argon2id_MEMLIMIT_MAX)
    return base::err(std::string("Argon2id memory size out of range"));
  // sodium_init returns 1 when the library is already initialised, so only a negative value counts
  // as failure.
  if (sodium_init() < 0) return base::err(std::string("libsodium failed to initialise"));
  std::array<uint8_t, 32> key{};
  if (crypto_pwhash_argon2id(key.data(), key.size(), passphrase.data(), passphrase.size(),
                             salt.data(), passes, size_t(memory_bytes),
                             crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0)
    return base::err(std::string("Argon2id failed (not enough memory for the parameters)"));
  return key;
}

}  // namespace vevod_engine::crypto
