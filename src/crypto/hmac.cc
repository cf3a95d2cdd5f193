#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

#include "base/wipe.h"
#include "crypto/openssl_objects.h"

namespace vevod_engine::crypto {

namespace {

// One HMAC-SHA256 context per thread; the digest is set when it is made and
// every call re-keys it.
EVP_MAC_CTX* thread_hmac_ctx() {
  struct Holder {
    EVP_MAC_CTX* ctx = nullptr;
    Holder() {
      ctx = EVP_MAC_CTX_new(detail::hmac_mac());
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      EVP_MAC_CTX_set_params(ctx, params);
    }
    ~Holder() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

const uint8_t kZeros[32] = {};

// HMAC over the concatenation of `parts`. With `reuse_key` the key of the
// previous call on this thread is kept, which skips the key set-up.
void hmac_into(base::ByteView key, std::initializer_list<base::ByteView> parts, uint8_t out[32],
               bool reuse_key = false) {
  EVP_MAC_CTX* ctx = thread_hmac_ctx();
  if (reuse_key) {
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
  } else {
    // A null key pointer would make OpenSSL keep the previous key, so an
    // empty key is passed as a valid pointer with length 0.
    const uint8_t* k = key.empty() ? kZeros : key.data();
    EVP_MAC_init(ctx, k, key.size(), nullptr);
  }
  for (base::ByteView p : parts)
    if (!p.empty()) EVP_MAC_update(ctx, p.data(), p.size());
  size_t len = 0;
  EVP_MAC_final(ctx, out, &len, 32);
}

}  // namespace

Digest32 hmac_sha256(base::ByteView key, base::ByteView data) {
  Digest32 out{};
  hmac_into(key, {data}, out.data());
  return out;
}

base::Result<void, CryptoError> hkdf_sha256_into(base::ByteView ikm, base::ByteView salt,
                                                 base::ByteView info, std::span<uint8_t> out) {
  if (out.empty() || out.size() > kHkdfMaxOutput)
    return base::err(CryptoError{CryptoError::Code::HkdfLength});
  // Extract. HMAC pads a short key with zeros, so the empty salt and 32 zero
  // bytes give the same key; the zeros are spelled out to match RFC 5869.
  uint8_t prk[32];
  hmac_into(salt.empty() ? base::ByteView(kZeros, 32) : salt, {ikm}, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  uint8_t t[32];
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    base::ByteView prev = i == 1 ? base::ByteView() : base::ByteView(t, 32);
    hmac_into(base::ByteView(prk, 32), {prev, info, base::ByteView(&i, 1)}, t, i > 1);
    size_t n = std::min<size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  base::secure_wipe(prk, sizeof prk);
  base::secure_wipe(t, sizeof t);
  return base::Ok{};
}

base::Result<base::Bytes, CryptoError> hkdf_sha256(base::ByteView ikm, base::ByteView salt,
                                                   base::ByteView info, size_t length) {
  if (length == 0 || length > kHkdfMaxOutput)
    return base::err(CryptoError{CryptoError::Code::HkdfLength});
  base::Bytes out(length);
  BASE_TRY(hkdf_sha256_into(ikm, salt, info, out));
  return out;
}

}  // namespace vevod_engine::crypto
