/*
 * Places nonce, ciphertext and tag in a single buffer around the AES-GCM calls. The copying
 * functions return a new buffer, while the other two work in one the caller owns; both pairs share
 * the same layout. No state is kept between calls, and a cipher failure is passed on inside a
 * DbError.
 */
#include "db/storage/encryption.h"

#include "base/wipe.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"

namespace db_engine {

namespace crypto = vevod_engine::crypto;

EncryptionKey::~EncryptionKey() {
  // An ordinary fill of memory about to be released may be optimized away as a dead store, hence
  // the dedicated wipe.
  base::secure_wipe(bytes_.data(), bytes_.size());
}

DbResult<base::Bytes> encrypt_bytes(const EncryptionKey& key, base::ByteView plaintext) {
  base::Bytes blob(kSealNonceSize + plaintext.size() + kSealTagSize);
  // The nonce must be in place before encrypting, as the cipher reads it from the blob. Reusing
  // one under the same key breaks GCM.
  crypto::random_fill(std::span<uint8_t>(blob.data(), kSealNonceSize));
  auto r =
      crypto::aes_gcm_encrypt_into(key.bytes(), crypto::Nonce12View(blob.data(), kSealNonceSize),
                                   plaintext, {}, blob.data() + kSealNonceSize);
  if (!r.ok()) return base::err(DbError::encryption(std::move(r).error()));
  return blob;
}

DbResult<void> encrypt_bytes_into(const EncryptionKey& key, base::ByteView plaintext,
                                  std::string& out) {
  // Resizing may reallocate, so the pointer is taken only afterwards.
  out.resize(kSealNonceSize + plaintext.size() + kSealTagSize);
  uint8_t* blob = reinterpret_cast<uint8_t*>(out.data());
  crypto::random_fill(std::span<uint8_t>(blob, kSealNonceSize));
  auto r = crypto::aes_gcm_encrypt_into(key.bytes(), crypto::Nonce12View(blob, kSealNonceSize),
                                        plaintext, {}, blob + kSealNonceSize);
  if (!r.ok()) return base::err(DbError::encryption(std::move(r).error()));
  return {};
}

DbResult<size_t> decrypt_bytes_in_place(const EncryptionKey& key, std::span<uint8_t> blob) {
  // Keeps the subtraction below from wrapping around.
  if (blob.size() < kSealNonceSize)
    return base::err(DbError::encryption("Encrypted payload too short"));
  uint8_t* body = blob.data() + kSealNonceSize;
  const base::ByteView sealed(body, blob.size() - kSealNonceSize);
  // The cipher reads each block before it writes it, so the plaintext may
  // take the place of the ciphertext it comes from.
  auto r = crypto::aes_gcm_decrypt_into(
      key.bytes(), crypto::Nonce12View(blob.data(), kSealNonceSize), sealed, {}, body);
  if (!r.ok()) return base::err(DbError::encryption(std::move(r).error()));
  // Cannot wrap: authentication succeeded, so a full tag was present.
  return sealed.size() - kSealTagSize;
}

DbResult<base::Bytes> decrypt_bytes(const EncryptionKey& key, base::ByteView blob) {
  if (blob.size() < kSealNonceSize)
    return base::err(DbError::encryption("Encrypted payload too short"));
  auto r = crypto::aes_gcm_decrypt(key.bytes(), crypto::Nonce12View(blob.data(), kSealNonceSize),
                                   blob.subspan(kSealNonceSize), {});
  if (!r.ok()) return base::err(DbError::encryption(std::move(r).error()));
  return std::move(r).value();
}

}  // namespace db_engine
