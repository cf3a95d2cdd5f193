/*
 * Seals and opens byte strings with AES-256-GCM, in one call or piece by piece. The one-shot
 * functions check the key length, borrow the calling thread's context and install key and nonce;
 * AesGcmKeyed owns two contexts that already hold the key and installs just the nonce. Both routes
 * meet in encrypt_with and decrypt_with, which feed associated data before text, because GCM
 * authenticates them in that order. AesGcmEncryptor splits the same sequence into begin, update
 * and finish. Nonces are taken as given: the caller must not encrypt twice with the same key and
 * nonce.
 */
#include "crypto/aes_gcm.h"

#include <algorithm>
#include <cstring>

#include "base/wipe.h"
#include "crypto/openssl_objects.h"

namespace vevod_engine::crypto {

namespace {

// One encryption and one decryption context per thread. The cipher is bound
// once; each call only installs its key and nonce, so nothing is allocated
// or looked up per message.
struct GcmContexts {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  GcmContexts() {
    EVP_EncryptInit_ex2(enc, detail::aes256_gcm_cipher(), nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, detail::aes256_gcm_cipher(), nullptr, nullptr, nullptr);
  }
  ~GcmContexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// Built on a thread's first call and freed when that thread ends. The reference must stay on the
// calling thread, since the contexts carry the state of the running message without a lock.
GcmContexts& contexts() {
  thread_local GcmContexts c;
  return c;
}

using Code = CryptoError::Code;

// The Err converts into a Result of any value type, so functions returning void, bytes or a
// pointer can all return it.
base::Err<CryptoError> fail(Code code) {
  return base::err(CryptoError{code});
}

using UpdateFn = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Feeds `in` through `update` in pieces that fit an int.
bool run_update(EVP_CIPHER_CTX* ctx, UpdateFn update, uint8_t* out, base::ByteView in) {
  size_t done = 0;
  while (done < in.size()) {
    // 2^30 is below the largest 32-bit int, 2^31 - 1. An input of 2.5 * 2^30 bytes goes in as two
    // full pieces and one of 2^29.
    int piece = int(std::min<size_t>(in.size() - done, size_t(1) << 30));
    int len = 0;
    if (update(ctx, out ? out + done : nullptr, &len, in.data() + done, piece) != 1) return false;
    // Advancing by `piece` rather than `len` works because GCM is a stream mode: output is as long
    // as input and no partial block is held back.
    done += size_t(piece);
  }
  return true;
}

// Encryption and decryption on a context bound to the cipher; `key` null
// keeps the key the context already holds.
base::Result<void, CryptoError> encrypt_with(EVP_CIPHER_CTX* ctx, const uint8_t* key,
                                             Nonce12View nonce, base::ByteView plaintext,
                                             base::ByteView aad, uint8_t* out) {
  int len = 0;
  // The || chain stops at the first failing step. The tag can be read after the final call, which
  // itself emits no bytes in GCM, so out + plaintext.size() is free to receive the tag.
  if (EVP_EncryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr) != 1 ||
      !run_update(ctx, EVP_EncryptUpdate, nullptr, aad) ||
      !run_update(ctx, EVP_EncryptUpdate, out, plaintext) ||
      EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize), out + plaintext.size()) != 1)
    return fail(Code::CipherFailure);
  return base::Ok{};
}

base::Result<void, CryptoError> decrypt_with(EVP_CIPHER_CTX* ctx, const uint8_t* key,
                                             Nonce12View nonce, base::ByteView ciphertext_and_tag,
                                             base::ByteView aad, uint8_t* out) {
  // Must precede the subtraction below, which would wrap around for a shorter input. `out` is not
  // touched on this path.
  if (ciphertext_and_tag.size() < kGcmTagSize) return fail(Code::AuthenticationFailed);
  // The tag is the last 16 bytes: an input of 116 bytes has n = 100 bytes of ciphertext, and one
  // of exactly 16 is an empty message.
  size_t n = ciphertext_and_tag.size() - kGcmTagSize;
  // The tag is handed over as a copy: OpenSSL's parameter is non-const.
  uint8_t tag[kGcmTagSize];
  std::memcpy(tag, ciphertext_and_tag.data() + n, kGcmTagSize);
  int len = 0;
  // Plaintext reaches `out` before the tag is checked. The expected tag has to be set before the
  // final call, because that call does the comparison and its result decides whether the plaintext
  // may be kept.
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr) == 1 &&
            run_update(ctx, EVP_DecryptUpdate, nullptr, aad) &&
            run_update(ctx, EVP_DecryptUpdate, out, ciphertext_and_tag.first(n)) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kGcmTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
  if (!ok) {
    // The bytes written so far are unauthenticated: nothing of them stays.
    if (n != 0) base::secure_wipe(out, n);
    return fail(Code::AuthenticationFailed);
  }
  return base::Ok{};
}

}  // namespace

base::Result<void, CryptoError> aes_gcm_encrypt_into(base::ByteView key, Nonce12View nonce,
                                                     base::ByteView plaintext, base::ByteView aad,
                                                     uint8_t* out) {
  if (key.size() != kKeySize) return fail(Code::KeySize);
  return encrypt_with(contexts().enc, key.data(), nonce, plaintext, aad, out);
}

base::Result<void, CryptoError> aes_gcm_decrypt_into(base::ByteView key, Nonce12View nonce,
                                                     base::ByteView ciphertext_and_tag,
                                                     base::ByteView aad, uint8_t* out) {
  if (key.size() != kKeySize) return fail(Code::KeySize);
  return decrypt_with(contexts().dec, key.data(), nonce, ciphertext_and_tag, aad, out);
}

base::Result<void, CryptoError> aes_gcm_encrypt_append(base::ByteView key, Nonce12View nonce,
                                                       base::ByteView plaintext, base::ByteView aad,
                                                       base::Bytes& out) {
  // With 2 bytes in `out` and 3 of plaintext, the string grows to 2 + 3 + 16 = 21 and sealing
  // starts at offset 2. Growing may move the buffer, so `plaintext` and `aad` must not point into
  // `out`. On an error the old length is restored.
  size_t at = out.size();
  out.resize(at + plaintext.size() + kGcmTagSize);
  auto r = aes_gcm_encrypt_into(key, nonce, plaintext, aad, out.data() + at);
  if (!r.ok()) out.resize(at);
  return r;
}

base::Result<base::Bytes, CryptoError> aes_gcm_encrypt(base::ByteView key, Nonce12View nonce,
                                                       base::ByteView plaintext,
                                                       base::ByteView aad) {
  base::Bytes out;
  BASE_TRY(aes_gcm_encrypt_append(key, nonce, plaintext, aad, out));
  return out;
}

base::Result<base::Bytes, CryptoError> aes_gcm_decrypt(base::ByteView key, Nonce12View nonce,
                                                       base::ByteView ciphertext_and_tag,
                                                       base::ByteView aad) {
  // Checked here as well as in decrypt_with, because the size of `out` is computed first and would
  // wrap around. A short input therefore reports AuthenticationFailed even when the key length is
  // wrong too.
  if (ciphertext_and_tag.size() < kGcmTagSize) return fail(Code::AuthenticationFailed);
  base::Bytes out(ciphertext_and_tag.size() - kGcmTagSize);
  BASE_TRY(aes_gcm_decrypt_into(key, nonce, ciphertext_and_tag, aad, out.data()));
  return out;
}

base::Result<std::unique_ptr<AesGcmEncryptor>, CryptoError> AesGcmEncryptor::begin(
    base::ByteView key, Nonce12View nonce, base::ByteView aad) {
  if (key.size() != kKeySize) return fail(Code::KeySize);
  // The constructor is private, which rules out std::make_unique. From here on each early return
  // frees the context through the destructor.
  std::unique_ptr<AesGcmEncryptor> e(new AesGcmEncryptor());
  e->ctx_ = EVP_CIPHER_CTX_new();
  // All associated data is absorbed here, before the first update can add text; there is no later
  // call to supply more.
  if (e->ctx_ == nullptr ||
      EVP_EncryptInit_ex2(e->ctx_, detail::aes256_gcm_cipher(), key.data(), nonce.data(),
                          nullptr) != 1 ||
      !run_update(e->ctx_, EVP_EncryptUpdate, nullptr, aad))
    return fail(Code::CipherFailure);
  return e;
}

base::Result<std::unique_ptr<AesGcmKeyed>, CryptoError> AesGcmKeyed::create(base::ByteView key) {
  if (key.size() != kKeySize) return fail(Code::KeySize);
  std::unique_ptr<AesGcmKeyed> k(new AesGcmKeyed());
  k->enc_ = EVP_CIPHER_CTX_new();
  k->dec_ = EVP_CIPHER_CTX_new();
  // The null nonce installs just the key, so each later call brings its own. If one of the two
  // allocations fails, the destructor frees the other, as freeing a null context does nothing.
  if (k->enc_ == nullptr || k->dec_ == nullptr ||
      EVP_EncryptInit_ex2(k->enc_, detail::aes256_gcm_cipher(), key.data(), nullptr, nullptr) !=
          1 ||
      EVP_DecryptInit_ex2(k->dec_, detail::aes256_gcm_cipher(), key.data(), nullptr, nullptr) != 1)
    return fail(Code::CipherFailure);
  return k;
}

// Freeing a context clears its key schedule.
AesGcmKeyed::~AesGcmKeyed() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

base::Result<void, CryptoError> AesGcmKeyed::encrypt_into(Nonce12View nonce,
                                                          base::ByteView plaintext,
                                                          base::ByteView aad, uint8_t* out) {
  // The null key keeps the installed one, while the new nonce restarts the message state, whatever
  // the previous call left behind.
  return encrypt_with(enc_, nullptr, nonce, plaintext, aad, out);
}

base::Result<void, CryptoError> AesGcmKeyed::decrypt_into(Nonce12View nonce,
                                                          base::ByteView ciphertext_and_tag,
                                                          base::ByteView aad, uint8_t* out) {
  return decrypt_with(dec_, nullptr, nonce, ciphertext_and_tag, aad, out);
}

AesGcmEncryptor::~AesGcmEncryptor() {
  EVP_CIPHER_CTX_free(ctx_);
}

// `out` must not be null for a non-empty piece, or run_update would pass the piece as associated
// data. Pieces continue one key stream: 10 bytes and then 20 give the same ciphertext as 30 at
// once.
base::Result<void, CryptoError> AesGcmEncryptor::update(base::ByteView in, uint8_t* out) {
  if (!run_update(ctx_, EVP_EncryptUpdate, out, in)) return fail(Code::CipherFailure);
  return base::Ok{};
}

// Call once, after the last update. The final call needs an output pointer but writes nothing in
// GCM, so `tag` serves for it and is then filled. Another message needs a new encryptor, since
// nothing here installs a second nonce.
base::Result<void, CryptoError> AesGcmEncryptor::finish(uint8_t tag[16]) {
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx_, tag, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize), tag) != 1)
    return fail(Code::CipherFailure);
  return base::Ok{};
}

}  // namespace vevod_engine::crypto
