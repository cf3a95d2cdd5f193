// AES-256-GCM (NIST SP 800-38D) with a 96-bit nonce and a 128-bit tag
// placed after the ciphertext, on OpenSSL libcrypto. The cipher is fetched
// once per process and one context per thread is re-keyed for each call.
//
// Contract:
//  - Keys must be 32 bytes; any other length gives CryptoError KeySize (a
//    caller error: no caller of this system passes another).
//  - Decryption writes or returns no plaintext unless the tag verifies; an
//    input shorter than the tag or a tag mismatch gives AuthenticationFailed;
//    a failing library call gives CipherFailure.
//  - The *_into forms write into caller memory of the exact size
//    (plaintext + 16 for encryption, input - 16 for decryption); on a
//    failed decryption that memory is wiped.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/crypto_error.h"
#include "crypto/types.h"

namespace vevod_engine::crypto {

base::Result<base::Bytes, CryptoError> aes_gcm_encrypt(base::ByteView key, Nonce12View nonce,
                                                       base::ByteView plaintext,
                                                       base::ByteView aad);
base::Result<base::Bytes, CryptoError> aes_gcm_decrypt(base::ByteView key, Nonce12View nonce,
                                                       base::ByteView ciphertext_and_tag,
                                                       base::ByteView aad);

// Appends ciphertext || tag to `out`.
base::Result<void, CryptoError> aes_gcm_encrypt_append(base::ByteView key, Nonce12View nonce,
                                                       base::ByteView plaintext, base::ByteView aad,
                                                       base::Bytes& out);

// `out` must hold plaintext.size() + 16 bytes.
base::Result<void, CryptoError> aes_gcm_encrypt_into(base::ByteView key, Nonce12View nonce,
                                                     base::ByteView plaintext, base::ByteView aad,
                                                     uint8_t* out);
// `out` must hold ciphertext_and_tag.size() - 16 bytes (nothing when the
// input is shorter than the tag).
base::Result<void, CryptoError> aes_gcm_decrypt_into(base::ByteView key, Nonce12View nonce,
                                                     base::ByteView ciphertext_and_tag,
                                                     base::ByteView aad, uint8_t* out);

// AES-256-GCM encryption of data that arrives in pieces: begin with key,
// nonce and associated data, update with each piece (the ciphertext has the
// piece's length), finish for the 16-byte tag. One context per encryptor.
// A context bound to one key: the key schedule is set up once, and each
// call installs only its nonce, so sealing or opening many records under the
// same key skips the per-call key set-up of the functions above. Results are
// those of aes_gcm_encrypt_into / aes_gcm_decrypt_into. Not thread-safe (one
// owner at a time); destruction frees the context, which wipes the key.
class AesGcmKeyed {
 public:
  // The key size error of aes_gcm_encrypt, or a ready context.
  static base::Result<std::unique_ptr<AesGcmKeyed>, CryptoError> create(base::ByteView key);
  AesGcmKeyed(const AesGcmKeyed&) = delete;
  AesGcmKeyed& operator=(const AesGcmKeyed&) = delete;
  ~AesGcmKeyed();

  // `out` must hold plaintext.size() + 16 bytes.
  base::Result<void, CryptoError> encrypt_into(Nonce12View nonce, base::ByteView plaintext,
                                               base::ByteView aad, uint8_t* out);
  // `out` must hold ciphertext_and_tag.size() - 16 bytes; wiped on failure.
  base::Result<void, CryptoError> decrypt_into(Nonce12View nonce, base::ByteView ciphertext_and_tag,
                                               base::ByteView aad, uint8_t* out);

 private:
  AesGcmKeyed() = default;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

class AesGcmEncryptor {
 public:
  // The key size error of aes_gcm_encrypt, or a ready encryptor.
  static base::Result<std::unique_ptr<AesGcmEncryptor>, CryptoError> begin(base::ByteView key,
                                                                           Nonce12View nonce,
                                                                           base::ByteView aad);
  AesGcmEncryptor(const AesGcmEncryptor&) = delete;
  AesGcmEncryptor& operator=(const AesGcmEncryptor&) = delete;
  ~AesGcmEncryptor();
  // Writes in.size() ciphertext bytes to `out`.
  base::Result<void, CryptoError> update(base::ByteView in, uint8_t* out);
  base::Result<void, CryptoError> finish(uint8_t tag[16]);

 private:
  AesGcmEncryptor() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace vevod_engine::crypto
