// Encryption at rest of the catalog snapshot: AES-256-GCM under a 32-byte key
// supplied by a KeyProvider.
//
// Sealed blob (no header): 12-byte random nonce | ciphertext | 16-byte tag,
// no associated data; the blob is plaintext length + 28 bytes.
//
// Contract:
//  - encrypt_bytes() draws a fresh nonce from the system's secure random
//    source for every call.
//  - decrypt_bytes(): a blob shorter than 12 bytes is Encryption "Encrypted
//    payload too short"; a failed authentication (wrong key, altered bytes,
//    fewer than 16 bytes after the nonce) is Encryption with the AES-GCM
//    implementation's text, "AES-GCM authentication failed".
//  - A KeyProvider is shared (std::shared_ptr) by its creator and every handle
//    using it; the engine asks it for the key each time and never keeps it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "db/common/db_error.h"

namespace db_engine {

// A 32-byte key that wipes itself when destroyed.
class EncryptionKey {
 public:
  static constexpr size_t kSize = 32;
  EncryptionKey() : bytes_{} {}
  explicit EncryptionKey(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  EncryptionKey(const EncryptionKey&) = default;
  EncryptionKey& operator=(const EncryptionKey&) = default;
  ~EncryptionKey();

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  std::array<uint8_t, kSize>& bytes() { return bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual DbResult<EncryptionKey> get_key() = 0;
};

inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;

DbResult<base::Bytes> encrypt_bytes(const EncryptionKey& key, base::ByteView plaintext);
DbResult<base::Bytes> decrypt_bytes(const EncryptionKey& key, base::ByteView blob);
// Seals `plaintext` into `out` (resized to plaintext + 28 bytes), so that a
// caller that keeps the blob in a buffer of its own needs no copy.
DbResult<void> encrypt_bytes_into(const EncryptionKey& key, base::ByteView plaintext,
                                  std::string& out);
// Decrypts a blob where it lies: on success the plaintext is blob[12, 12 +
// returned length) (the ciphertext's place); errors as decrypt_bytes, and
// then the blob's ciphertext is wiped.
DbResult<size_t> decrypt_bytes_in_place(const EncryptionKey& key, std::span<uint8_t> blob);

}  // namespace db_engine
